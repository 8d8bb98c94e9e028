// Runs the tiled fill with tile strings from the input on small images of
// every 1-byte mode (and refusals on 32-bit and text images), with an
// optional view.
//
// Checks: the image's pixel memory lies between poisoned guards and the tile
// is an exact-size copy, so every read and write of the fill must land
// inside the image and the string; the painted pixels are exactly the
// 4-connected region around the start (found here by a plain search), each
// holding the tile's pixel by a decoder written here from the tile rules;
// every other pixel is unchanged; refused fills change nothing.
//
// Input: 10 header bytes (mode and switches, size, view, start, border),
// then the tile; the image's first contents repeat the whole input.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "fuzz/fuzz_image.h"
#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/graphics/flood_fill.h"
#include "runtime/screen/view.h"
#include "runtime/host/host.h"
#include "tests/support/runtime_setup.h"

namespace {

const int32_t kModes[] = {1, 2, 7, 9, 11, 12, 13, 256, 10, 8, 32, 0};

// The tile's pixel (c, r) by the rules of each mode, from the bytes alone.
uint32_t model_pixel(int32_t mode, const std::vector<uint8_t>& t, int64_t x, int64_t y) {
  auto byte = [&t](int64_t i) -> uint32_t { return i < int64_t(t.size()) ? t[size_t(i)] : 0; };
  int64_t n = int64_t(t.size());
  switch (mode) {
    case 2: return byte(y % n) >> (7 - x % 8) & 1;
    case 1: return byte(y % n) >> (6 - 2 * (x % 4)) & 3;
    case 13: return byte(y % n);
    default: {
      int64_t rows = (n + 3) / 4;
      int64_t r = y % rows;
      uint32_t v = 0;
      for (int plane = 0; plane < 4; ++plane) v |= (byte(4 * r + plane) >> (7 - x % 8) & 1) << plane;
      return v;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    runtime_reset();
    host_api.message_box = fuzz_message_box;
    return true;
  }();
  (void)ready;
  if (size < 10) return 0;
  const uint8_t* h = data;
  int32_t mode = kModes[h[0] % 12];
  int32_t width = 1 + h[1] % 40, height = 1 + h[2] % 40;
  std::vector<uint8_t> tile(data + 10, data + size);

  FuzzImage image;
  fuzz_check(image.make(width, height, mode, data, size), "image_new_over_memory");
  ImageRecord* img = image.record;
  if (h[0] & 0x40) {
    gfx_view_set(h[3] % width, h[4] % height, h[5] % width, h[6] % height, 0, 0,
                 GFX_VIEW_COORDS | ((h[0] & 0x80) ? GFX_VIEW_SCREEN : 0));
    error_state_reset();  // a text image refuses the view
  }
  std::vector<uint8_t> before(image.pixels(), image.pixels() + image.bytes);
  int32_t sx = int8_t(h[7]) % 48, sy = int8_t(h[8]) % 48;
  int32_t border = int32_t(h[9]);

  uint8_t* copy = new uint8_t[tile.empty() ? 1 : tile.size()];
  if (!tile.empty()) std::memcpy(copy, tile.data(), tile.size());
  const uint32_t mark = string_temp_count;
  StringDescriptor* arg = string_new_fixed(copy, uint32_t(tile.size()), true);
  gfx_paint_tiled(float(sx), float(sy), arg, border, 0, GFX_PAINT_TILE);
  int32_t error = error_pending.load();

  bool refused = mode == 32 || mode == 0 || tile.empty();
  if (refused) {
    fuzz_check(error == ERR_ILLEGAL_FUNCTION_CALL, "a refused fill raised no error 5");
    fuzz_check(std::memcmp(before.data(), image.pixels(), image.bytes) == 0,
               "a refused fill changed the image");
  } else {
    fuzz_check(error == 0, "the fill raised an error");
    fuzz_check_outside_view(img, before);
    // The region by a plain search over the pixels as they were.
    int32_t x0 = sx + img->view_origin_x, y0 = sy + img->view_origin_y;
    uint32_t mask = img->color_mask, b = uint32_t(border) & mask;
    std::vector<uint8_t> in(size_t(width) * height, 0), seen(in.size(), 0);
    std::vector<std::pair<int32_t, int32_t>> stack{{x0, y0}};
    while (!stack.empty()) {
      auto [x, y] = stack.back();
      stack.pop_back();
      if (x < img->view_x1 || x > img->view_x2 || y < img->view_y1 || y > img->view_y2) continue;
      size_t i = size_t(y) * width + x;
      if (seen[i]) continue;
      seen[i] = 1;
      if ((before[i] & mask) == b) continue;
      in[i] = 1;
      stack.insert(stack.end(), {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}});
    }
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        size_t i = size_t(y) * width + x;
        uint32_t want = in[i] ? (model_pixel(mode, tile, x, y) & mask) : before[i];
        fuzz_check(image.pixels()[i] == want, "a pixel differs from the model");
      }
  }
  string_temps_release(mark, 0);
  error_state_reset();
  image_release(image.slot);
  delete[] copy;
  if (const char* why = string_engine_check()) fuzz_check(false, why);
  return 0;
}
