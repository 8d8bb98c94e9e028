// The software triangle rasteriser with arbitrary vertices, sizes, edge
// exclusion and addressing, between two images or within one.
//
// Pixels are heap blocks of exactly their size (AddressSanitizer reports
// any access past them). On 32-bit images every source pixel holds a
// distinct opaque value and nothing blends, so each destination pixel
// afterwards holds its old value or a source value: a texel read outside
// the source would bring anything else. No pixel outside the box of the
// three destination vertices may change.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/numeric.h"
#include "runtime/graphics/triangle.h"
#include "runtime/screen/image.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t left;
  uint32_t u8() { return take(1); }
  uint32_t take(size_t n) {
    uint32_t v = 0;
    for (size_t k = 0; k < n && left > 0; ++k, --left) v |= uint32_t(*p++) << (8 * k);
    return v;
  }
  // Mostly small numbers in quarters around the images, sometimes any float.
  float coord(int32_t spread) {
    uint32_t kind = u8();
    if (kind < 220) return float(int32_t(take(2) % uint32_t(4 * spread)) - spread) * 0.25f;
    uint32_t bits = take(4);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
};

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "triangle_fuzz: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    blend_tables_build();
    return true;
  }();
  (void)ready;
  error_state_reset();
  image_table_init();
  Reader in{data, size};
  const uint32_t shape = in.u8();
  const int32_t mode = (shape & 1) ? 32 : 13;
  int32_t sw = 1 + int32_t(in.u8() % 40), sh = 1 + int32_t(in.u8() % 40);
  if (shape & 16) {  // wide sources: their size in 16.16 units needs more than 32 bits
    sw = 32768 + int32_t(in.take(2) % 8000);
    sh = 1 + sh % 3;
  }
  const int32_t src_slot = image_alloc(sw, sh, mode);
  const bool same = shape & 2;
  const int32_t dst_slot =
      same ? src_slot : image_alloc(1 + int32_t(in.u8() % 64), 1 + int32_t(in.u8() % 64), mode);
  if (!src_slot || !dst_slot) return 0;
  ImageRecord* src = image_record(src_slot);
  ImageRecord* dst = image_record(dst_slot);
  src->blend_off = 1;
  src->clear_color = (shape & 4) ? int32_t(in.u8()) : -1;
  const int64_t count = int64_t(src->width) * src->height;
  for (int64_t i = 0; i < count; ++i) {
    if (mode == 32) {
      uint32_t v = 0xFF000000u | uint32_t(i + 1);
      memcpy(src->pixels + i * 4, &v, 4);
    } else {
      src->pixels[i] = uint8_t(i * 7 + 1);
    }
  }
  int32_t dx[3], dy[3];
  float sx[3], sy[3];
  for (int i = 0; i < 3; ++i) {
    dx[i] = round_single_to_int32(in.coord(100));
    dy[i] = round_single_to_int32(in.coord(100));
  }
  const int32_t spread = (shape & 32) ? 20000 : 80;
  for (int i = 0; i < 3; ++i) {
    sx[i] = in.coord(spread);
    sy[i] = in.coord(spread);
  }
  const bool exclude = shape & 8;
  std::vector<uint8_t> before(dst->pixels, dst->pixels + image_pixel_bytes(dst));
  int32_t e = triangle_draw(src, dst, dx, dy, sx, sy, exclude);
  if (e != 0 && memcmp(before.data(), dst->pixels, before.size()) != 0)
    fail("a refused triangle drew");
  if (same) return 0;
  const int64_t x_lo = std::min({dx[0], dx[1], dx[2]}), x_hi = std::max({dx[0], dx[1], dx[2]});
  const int64_t y_lo = std::min({dy[0], dy[1], dy[2]}), y_hi = std::max({dy[0], dy[1], dy[2]});
  const size_t bpp = dst->bytes_per_pixel;
  for (int32_t y = 0; y < dst->height; ++y)
    for (int32_t x = 0; x < dst->width; ++x) {
      size_t at = (size_t(y) * dst->width + size_t(x)) * bpp;
      bool changed = memcmp(before.data() + at, dst->pixels + at, bpp) != 0;
      if (!changed) continue;
      if (x < x_lo || x > x_hi || y < y_lo || y > y_hi) fail("a pixel outside the vertices' box changed");
      if (mode == 32) {
        uint32_t v;
        memcpy(&v, dst->pixels + at, 4);
        // Source pixels are 0xFF000000 + 1 .. count; the destination starts at 0.
        if (v != 0 && !(v >> 24 == 0xFF && (v & 0xFFFFFF) >= 1 && int64_t(v & 0xFFFFFF) <= count))
          fail("a pixel holds a value no source pixel had");
      }
    }
  error_state_reset();
  return 0;
}
