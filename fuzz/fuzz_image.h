// An image for the drawing fuzz targets whose pixels lie between two
// poisoned guard zones: AddressSanitizer reports any read or write that
// leaves the image's pixel memory, however close to it. The record comes
// from the runtime's image table (image_new_over_memory) and is made the
// destination and source. No frame builder runs in a fuzz target, so the
// harness may read and fill its own block plainly (pixels()) even on an
// image flagged as a screen page; the checks below read through the record.
//
// Private and shared: a drawing statement reaches a private image's pixels
// with plain accesses and the library's moves, and a screen page's with the
// shared words' atomic stores, 8-byte moves and fills (image_pixels_visit,
// image_pixels_move). fuzz_run_private_and_shared runs one input twice, on
// private images and on images flagged as screen pages, and requires the
// same pixels of every image afterwards.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "runtime/core/error.h"
#include "runtime/screen/image.h"

constexpr size_t FUZZ_GUARD = 256;

// True while FuzzImage::make flags its images as screen pages (IMAGE_SCREEN_PAGE).
inline bool fuzz_images_shared = false;

// Where each FuzzImage leaves its pixels as it is freed, in the order of
// freeing, while fuzz_run_private_and_shared runs an input; null otherwise.
inline std::vector<std::vector<uint8_t>>* fuzz_images_left = nullptr;

struct FuzzImage {
  uint8_t* block = nullptr;  // guard, pixels, guard
  size_t bytes = 0;
  int32_t slot = 0;
  ImageRecord* record = nullptr;

  // False when the record cannot be made (a finding for the caller).
  bool make(int32_t width, int32_t height, int32_t mode, const uint8_t* fill, size_t fill_size) {
    int32_t bpp = mode == 32 ? 4 : (mode == 0 ? 2 : 1);
    bytes = size_t(width) * size_t(height) * size_t(bpp);
    block = static_cast<uint8_t*>(malloc(bytes + 2 * FUZZ_GUARD));
    for (size_t i = 0; i < bytes; ++i) block[FUZZ_GUARD + i] = fill_size ? fill[i % fill_size] : 0;
    ASAN_POISON_MEMORY_REGION(block, FUZZ_GUARD);
    ASAN_POISON_MEMORY_REGION(block + FUZZ_GUARD + bytes, FUZZ_GUARD);
    slot = image_new_over_memory(shared_mem(block + FUZZ_GUARD), width, height, mode);
    if (slot == 0) return false;
    record = image_record(slot);
    if (fuzz_images_shared) record->flags |= IMAGE_SCREEN_PAGE;
    if (mode == 32 && !blend_tables_build()) return false;
    image_select_dest(slot);
    image_select_source(slot);
    return true;
  }

  uint8_t* pixels() const { return block + FUZZ_GUARD; }

  ~FuzzImage() {
    if (block == nullptr) return;
    if (fuzz_images_left) fuzz_images_left->emplace_back(pixels(), pixels() + bytes);
    ASAN_UNPOISON_MEMORY_REGION(block, FUZZ_GUARD);
    ASAN_UNPOISON_MEMORY_REGION(block + FUZZ_GUARD + bytes, FUZZ_GUARD);
    free(block);
  }
};

// The start of a run that makes its own images: no error pending, an empty
// image table (the records of earlier runs gone; FuzzImage frees their
// pixels), the blend tables built (once).
inline void fuzz_images_fresh() {
  static const bool blend_tables = blend_tables_build();
  (void)blend_tables;
  error_state_reset();
  image_table_init();
}

// Runs run(data, size) on private images, then again on images flagged as
// screen pages, and aborts when any image's pixels differ between the two.
// run makes its images with FuzzImage and starts with fuzz_images_fresh.
inline void fuzz_run_private_and_shared(const uint8_t* data, size_t size,
                                        void (*run)(const uint8_t*, size_t)) {
  std::vector<std::vector<uint8_t>> private_pixels, shared_pixels;
  fuzz_images_shared = false;
  fuzz_images_left = &private_pixels;
  run(data, size);
  fuzz_images_shared = true;
  fuzz_images_left = &shared_pixels;
  run(data, size);
  fuzz_images_shared = false;
  fuzz_images_left = nullptr;
  fuzz_check(shared_pixels == private_pixels,
             "the pixels drawn on screen pages differ from those drawn on private images");
}

// All pixel bytes of an image, read through its record.
inline std::vector<uint8_t> fuzz_pixel_bytes(const ImageRecord* img) {
  std::vector<uint8_t> bytes(image_pixel_bytes(img));
  shared_read_by_writer(bytes.data(), img->pixels, bytes.size());
  return bytes;
}

// Every pixel outside the view box is as it was (all drawing is clipped
// to the view).
inline void fuzz_check_outside_view(const ImageRecord* img, const std::vector<uint8_t>& before) {
  size_t bpp = img->bytes_per_pixel;
  const std::vector<uint8_t> now = fuzz_pixel_bytes(img);
  for (int32_t y = 0; y < img->height; ++y)
    for (int32_t x = 0; x < img->width; ++x) {
      if (x >= img->view_x1 && x <= img->view_x2 && y >= img->view_y1 && y <= img->view_y2)
        continue;
      size_t i = (size_t(y) * img->width + size_t(x)) * bpp;
      fuzz_check(std::memcmp(now.data() + i, before.data() + i, bpp) == 0,
                 "a pixel outside the view changed");
    }
}

// Gives the pixels of a 32-bit image distinct opaque values, 0xFF000001 on
// (first pixel) to 0xFF000000 + the pixel count, so that a copy of them can
// tell where each of its pixels came from.
inline void fuzz_fill_distinct(ImageRecord* img) {
  const int64_t count = int64_t(img->width) * img->height;
  const SharedMem<uint32_t> pixels = image_pixels32(img);
  for (int64_t i = 0; i < count; ++i) pixels.store(size_t(i), 0xFF000000u | uint32_t(i + 1));
}

// True when v is one of the values fuzz_fill_distinct gave an image of
// count pixels.
inline bool fuzz_is_distinct(uint32_t v, int64_t count) {
  return v >> 24 == 0xFF && (v & 0xFFFFFF) >= 1 && int64_t(v & 0xFFFFFF) <= count;
}
