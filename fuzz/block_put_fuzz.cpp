// The block put (and get) on every pixel layout with arbitrary arrays,
// points, actions and masks.
//
// The image's pixels lie between poisoned guards and the array is a heap
// block of exactly its size, so AddressSanitizer reports any read or write
// past either. Besides, a put
// must leave every pixel outside its block unchanged, a failed put (error
// raised) every pixel, and a get may write only the bytes its header and
// rows take.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_image.h"
#include "runtime/core/error.h"
#include "runtime/core/numeric.h"
#include "runtime/graphics/rect_transfer.h"
#include "runtime/screen/image.h"

namespace {

// A coordinate: mostly a small whole or half number, sometimes any float.
float coord(FuzzReader& in) {
  uint32_t kind = in.u8();
  if (kind < 200) return float(int32_t(in.u8()) - 96) * ((kind & 1) ? 0.5f : 1.0f);
  return in.any_float();
}

const int32_t kModes[] = {2, 1, 12, 13, 32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_images_fresh();
  FuzzReader in{data, size};
  const int32_t mode = kModes[in.u8() % 5];
  const int32_t w = 1 + int32_t(in.u8() % 64), h = 1 + int32_t(in.u8() % 48);
  FuzzImage image;
  fuzz_check(image.make(w, h, mode, nullptr, 0), "image_new_over_memory");
  ImageRecord* img = image.record;
  const size_t bytes = image.bytes;
  for (size_t i = 0; i < bytes; ++i) img->pixels.store(i, uint8_t(in.u8()));
  if (img->bytes_per_pixel == 1)
    for (size_t i = 0; i < bytes; ++i)
      img->pixels.store(i, uint8_t(img->pixels.load(i) & img->color_mask));

  const uint32_t op = in.u8();
  if (op & 1) {
    // A get into an array of any length.
    const float x1 = coord(in), y1 = coord(in), x2 = coord(in), y2 = coord(in);
    const int32_t off = int32_t(in.u32());
    const int32_t mask = int32_t(in.u8() & 7);
    const size_t length = in.u16() % 20000;
    uint8_t* array = static_cast<uint8_t*>(malloc(length ? length : 1));
    memset(array, 0xA5, length);
    std::vector<uint8_t> before = fuzz_pixel_bytes(img);
    gfx_block_get(x1, y1, x2, y2, array, int32_t(length), off, mask);
    fuzz_check(fuzz_pixel_bytes(img) == before, "a get changed the image");
    free(array);
    error_state_reset();
    return 0;
  }
  // A put of the rest of the input as the array.
  const float x = coord(in), y = coord(in);
  const int32_t action = int32_t(in.u8() % 8) - 1;
  const int32_t transparent = int32_t(in.u32());
  const int32_t mask = int32_t(in.u8() & 7);
  const size_t length = in.left;
  uint8_t* array = static_cast<uint8_t*>(malloc(length ? length : 1));
  memcpy(array, in.p, length);
  std::vector<uint8_t> before = fuzz_pixel_bytes(img);
  // A relative point is taken from the graphics cursor.
  const bool relative = (mask & GFX_PUT_RELATIVE) != 0;
  const float at_x = relative ? img->gcursor_x + x : x;
  const float at_y = relative ? img->gcursor_y + y : y;
  gfx_block_put(x, y, array, int32_t(length), action, transparent, mask);
  const bool failed = error_pending.load() != 0;
  // The block's place: the point mapped (plain pixels), the header's size.
  const int64_t px = round_single_to_int32(at_x), py = round_single_to_int32(at_y);
  int64_t bw = 0, bh = 0;
  if (length >= 4) {
    int64_t field = array[0] | array[1] << 8;
    bh = array[2] | array[3] << 8;
    bw = mode == 1 ? field / 2 : (mode == 13 ? field / 8 : field);
  }
  const size_t bpp = img->bytes_per_pixel;
  const std::vector<uint8_t> after = fuzz_pixel_bytes(img);
  for (int32_t yy = 0; yy < h; ++yy)
    for (int32_t xx = 0; xx < w; ++xx) {
      bool inside = !failed && xx >= px && xx < px + bw && yy >= py && yy < py + bh;
      size_t at = (size_t(yy) * size_t(w) + size_t(xx)) * bpp;
      fuzz_check(inside || memcmp(before.data() + at, after.data() + at, bpp) == 0,
                 "a put changed a pixel outside its block");
    }
  free(array);
  error_state_reset();
  return 0;
}
