// The software triangle rasteriser with arbitrary vertices, sizes, edge
// exclusion and addressing, between two images or within one.
//
// Pixels lie between poisoned guards (AddressSanitizer reports any access
// past them). On 32-bit images every source pixel holds a
// distinct opaque value and nothing blends, so each destination pixel
// afterwards holds its old value or a source value: a texel read outside
// the source would bring anything else. No pixel outside the box of the
// three destination vertices may change.
//
// Each input runs twice, on private images and on images flagged as screen
// pages, and both runs must leave the same pixels (fuzz_run_private_and_shared).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_image.h"
#include "runtime/core/error.h"
#include "runtime/core/numeric.h"
#include "runtime/graphics/triangle.h"
#include "runtime/screen/image.h"

namespace {

// Mostly small numbers in quarters around the images, sometimes any float.
float coord(FuzzReader& in, int32_t spread) {
  uint32_t kind = in.u8();
  if (kind < 220) return float(int32_t(in.u16() % uint32_t(4 * spread)) - spread) * 0.25f;
  return in.any_float();
}

// One run of the input on images made with FuzzImage.
void run(const uint8_t* data, size_t size) {
  fuzz_images_fresh();
  FuzzReader in{data, size};
  const uint32_t shape = in.u8();
  const int32_t mode = (shape & 1) ? 32 : 13;
  int32_t sw = 1 + int32_t(in.u8() % 40), sh = 1 + int32_t(in.u8() % 40);
  if (shape & 16) {  // wide sources: their size in 16.16 units needs more than 32 bits
    sw = 32768 + int32_t(in.u16() % 8000);
    sh = 1 + sh % 3;
  }
  FuzzImage src_image, dst_image;
  fuzz_check(src_image.make(sw, sh, mode, nullptr, 0), "image_new_over_memory");
  const bool same = shape & 2;
  if (!same)
    fuzz_check(dst_image.make(1 + int32_t(in.u8() % 64), 1 + int32_t(in.u8() % 64), mode, nullptr, 0),
               "image_new_over_memory");
  ImageRecord* src = src_image.record;
  ImageRecord* dst = same ? src : dst_image.record;
  src->blend_off = 1;
  src->clear_color = (shape & 4) ? int32_t(in.u8()) : -1;
  const int64_t count = int64_t(src->width) * src->height;
  if (mode == 32)
    fuzz_fill_distinct(src);
  else
    for (int64_t i = 0; i < count; ++i) src->pixels.store(size_t(i), uint8_t(i * 7 + 1));
  int32_t dx[3], dy[3];
  float sx[3], sy[3];
  for (int i = 0; i < 3; ++i) {
    dx[i] = round_single_to_int32(coord(in, 100));
    dy[i] = round_single_to_int32(coord(in, 100));
  }
  const int32_t spread = (shape & 32) ? 20000 : 80;
  for (int i = 0; i < 3; ++i) {
    sx[i] = coord(in, spread);
    sy[i] = coord(in, spread);
  }
  const bool exclude = shape & 8;
  const std::vector<uint8_t> before = fuzz_pixel_bytes(dst);
  int32_t e = triangle_draw(src, dst, dx, dy, sx, sy, exclude);
  const std::vector<uint8_t> after = fuzz_pixel_bytes(dst);
  fuzz_check(e == 0 || after == before, "a refused triangle drew");
  if (same) return;
  const int64_t x_lo = std::min({dx[0], dx[1], dx[2]}), x_hi = std::max({dx[0], dx[1], dx[2]});
  const int64_t y_lo = std::min({dy[0], dy[1], dy[2]}), y_hi = std::max({dy[0], dy[1], dy[2]});
  const size_t bpp = dst->bytes_per_pixel;
  for (int32_t y = 0; y < dst->height; ++y)
    for (int32_t x = 0; x < dst->width; ++x) {
      size_t at = (size_t(y) * dst->width + size_t(x)) * bpp;
      bool changed = memcmp(before.data() + at, after.data() + at, bpp) != 0;
      if (!changed) continue;
      fuzz_check(x >= x_lo && x <= x_hi && y >= y_lo && y <= y_hi,
                 "a pixel outside the vertices' box changed");
      if (mode == 32) {
        uint32_t v;
        memcpy(&v, after.data() + at, 4);
        // Source pixels are 0xFF000000 + 1 .. count; the destination starts at 0.
        fuzz_check(v == 0 || fuzz_is_distinct(v, count), "a pixel holds a value no source pixel had");
      }
    }
  error_state_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_run_private_and_shared(data, size, run);
  return 0;
}
