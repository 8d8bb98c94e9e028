// An image for the drawing fuzz targets whose pixels lie between two
// poisoned guard zones: AddressSanitizer reports any read or write that
// leaves the image's pixel memory, however close to it. The record comes
// from the runtime's image table (image_new_over_memory) and is made the
// destination and source.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/screen/image.h"

constexpr size_t FUZZ_GUARD = 256;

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
    slot = image_new_over_memory(block + FUZZ_GUARD, width, height, mode);
    if (slot == 0) return false;
    record = image_record(slot);
    if (mode == 32 && !blend_tables_build()) return false;
    image_select_dest(slot);
    image_select_source(slot);
    return true;
  }

  uint8_t* pixels() const { return block + FUZZ_GUARD; }

  ~FuzzImage() {
    if (block == nullptr) return;
    ASAN_UNPOISON_MEMORY_REGION(block, FUZZ_GUARD);
    ASAN_UNPOISON_MEMORY_REGION(block + FUZZ_GUARD + bytes, FUZZ_GUARD);
    free(block);
  }
};

// Aborts with a message when a check fails.
inline void fuzz_check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

// Every pixel outside the view box is as it was (all drawing is clipped
// to the view).
inline void fuzz_check_outside_view(const ImageRecord* img, const std::vector<uint8_t>& before) {
  size_t bpp = img->bytes_per_pixel;
  for (int32_t y = 0; y < img->height; ++y)
    for (int32_t x = 0; x < img->width; ++x) {
      if (x >= img->view_x1 && x <= img->view_x2 && y >= img->view_y1 && y <= img->view_y2)
        continue;
      size_t i = (size_t(y) * img->width + size_t(x)) * bpp;
      fuzz_check(std::memcmp(img->pixels + i, before.data() + i, bpp) == 0,
                 "a pixel outside the view changed");
    }
}
