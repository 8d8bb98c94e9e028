// Shared pieces of the graphics tests: a fixture that starts from a clean
// image table, small images made the destination and source, and pictures
// (one string per pixel row) to compare whole images against.
//
// Picture characters: '.' is pixel value 0; '1' to '9' stand for the test
// colours pic_colour(img, 1..9); anything else shows as '?'.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/host/host.h"
#include "runtime/screen/image.h"
#include "tests/support/runtime_setup.h"

using Picture = std::vector<std::string>;

class GraphicsFixture : public testing::Test {
 protected:
  void SetUp() override { runtime_reset(); }
  void TearDown() override { runtime_reset(); }
};

// A new image of the given size and mode, made the destination and source.
inline ImageRecord* gfx_test_image(int32_t width, int32_t height, int32_t mode) {
  int32_t slot = image_alloc(width, height, mode);
  EXPECT_NE(slot, 0) << "image_alloc " << width << "x" << height << " mode " << mode;
  image_select_dest(slot);
  image_select_source(slot);
  return image_record(slot);
}

// Test colour n (1..9) of an image: the palette index n, or an opaque 32-bit
// colour whose channels all carry n.
inline uint32_t pic_colour(const ImageRecord* img, int n) {
  if (img->bytes_per_pixel == 4) return 0xFF000000u | uint32_t(n) * 0x111111u;
  return uint32_t(n);
}

// One pixel read or written through the record's shared pixels (4-byte
// pixels are aligned).
inline uint32_t pic_pixel(const ImageRecord* img, int32_t x, int32_t y) {
  size_t i = size_t(x) + size_t(y) * img->width;
  if (img->bytes_per_pixel == 4) return image_pixels32(img).load(i);
  return img->pixels.load(i);
}

inline void pic_set(ImageRecord* img, int32_t x, int32_t y, uint32_t v) {
  size_t i = size_t(x) + size_t(y) * img->width;
  if (img->bytes_per_pixel == 4)
    image_pixels32(img).store(i, v);
  else
    img->pixels.store(i, uint8_t(v));
}

// All pixel bytes of an image, as the program thread reads them.
inline std::vector<uint8_t> pixel_bytes_of(const ImageRecord* img) {
  std::vector<uint8_t> bytes(image_pixel_bytes(img));
  shared_read_by_writer(bytes.data(), img->pixels, bytes.size());
  return bytes;
}

// The 256 entries of an image's palette (loaded as the program loads them:
// atomically, the builder may write them); empty without a palette.
inline std::vector<uint32_t> palette_of(const ImageRecord* img) {
  if (!img->palette) return {};
  std::vector<uint32_t> entries(PALETTE_ENTRIES);
  shared_read(entries.data(), img->palette, PALETTE_BYTES);
  return entries;
}

// Every pixel byte of an image set to 0.
inline void pixels_clear(ImageRecord* img) {
  image_pixels_fill8(img, img->pixels, image_pixel_bytes(img), 0);
}

inline Picture pic_read(const ImageRecord* img) {
  Picture p(img->height, std::string(img->width, '?'));
  for (int32_t y = 0; y < img->height; ++y)
    for (int32_t x = 0; x < img->width; ++x) {
      uint32_t v = pic_pixel(img, x, y);
      if (v == 0) {
        p[y][x] = '.';
        continue;
      }
      for (int n = 1; n <= 9; ++n)
        if (v == pic_colour(img, n)) p[y][x] = char('0' + n);
    }
  return p;
}

// A blank picture with the given pixels set to character c.
inline Picture pic_with(int32_t width, int32_t height,
                        const std::vector<std::pair<int32_t, int32_t>>& points, char c) {
  Picture p(height, std::string(width, '.'));
  for (auto [x, y] : points) p[y][x] = c;
  return p;
}

// Both depths the drawing tests run on.
struct Depth {
  const char* name;
  int32_t mode;
};
inline const Depth kDepths[] = {{"8bit", 256}, {"32bit", 32}};
