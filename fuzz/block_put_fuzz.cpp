// The block put (and get) on every pixel layout with arbitrary arrays,
// points, actions and masks.
//
// The image's pixels lie between poisoned guards and the array is a heap
// block of exactly its size, so AddressSanitizer reports any read or write
// past either. Besides, against a model of the block layout and the actions
// (rect_transfer.h): a get fails or succeeds as its corners and the array's
// length say, writes its header and rows as they are laid out and no byte
// past them (none at all when it fails), and leaves the image as it was; a
// put fails or succeeds as its point and header say, leaves every pixel
// outside its block unchanged (a failed put every pixel), and leaves each
// pixel inside as its action makes it of the array's pixel.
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
#include "runtime/core/saturate.h"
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

uint32_t depth_mask(int32_t bits) { return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

// The pixel value at (x, y) of the image, off for a point outside it.
uint32_t pixel_at(const FuzzImage& image, int64_t x, int64_t y, uint32_t off) {
  const ImageRecord* img = image.record;
  if (x < 0 || y < 0 || x >= img->width || y >= img->height) return off;
  const size_t at = size_t(y) * size_t(img->width) + size_t(x);
  if (img->bytes_per_pixel == 1) return image.pixels()[at];
  uint32_t v;
  memcpy(&v, image.pixels() + at * 4, 4);
  return v;
}

// Array bytes per row of a block w pixels wide: one plane's row for the four
// planes of 4 bits. Every depth is whole bytes per row.
int64_t row_bytes(int32_t bits, int64_t w) { return bits == 4 ? (w + 7) / 8 : (w * bits + 7) / 8; }

// The array a get of the pixel box left..right, top..bottom writes into want
// (of the array's length): header and rows. False, want untouched, when the
// get must fail: a corner outside the image without GFX_GET_OUTSIDE, or an
// array shorter than the block.
bool get_block(const FuzzImage& image, int64_t left, int64_t top, int64_t right, int64_t bottom,
               int32_t off_colour, int32_t mask, std::vector<uint8_t>& want) {
  const ImageRecord* img = image.record;
  if (!(mask & GFX_GET_OUTSIDE) && (left < 0 || top < 0 || right >= img->width || bottom >= img->height))
    return false;
  const int32_t bits = img->bits_per_pixel;
  const int64_t w = right - left + 1, h = bottom - top + 1;
  const int64_t planes = bits == 4 ? 4 : 1;
  if (w > int64_t(want.size()) * 8 || h > int64_t(want.size())) return false;  // far too long
  const int64_t row = row_bytes(bits, w) * planes;
  if (4 + row * h > int64_t(want.size())) return false;
  const uint32_t field = uint32_t(bits == 2 || bits == 8 ? w * bits : w) & 0xFFFFu;
  want[0] = uint8_t(field);
  want[1] = uint8_t(field >> 8);
  want[2] = uint8_t(h);
  want[3] = uint8_t(h >> 8);
  const uint32_t dmask = depth_mask(bits);
  const uint32_t off = uint32_t(off_colour) & dmask;
  for (int64_t r = 0; r < h; ++r) {
    uint8_t* out = want.data() + 4 + r * row;
    memset(out, 0, size_t(row));  // unused low bits of a row's last byte are 0
    for (int64_t i = 0; i < w; ++i) {
      const uint32_t v = pixel_at(image, left + i, top + r, off) & dmask;
      if (bits == 32) {
        memcpy(out + i * 4, &v, 4);
      } else if (bits == 4) {
        for (int64_t p = 0; p < 4; ++p)
          out[p * row_bytes(bits, w) + i / 8] |= uint8_t((v >> p & 1) << (7 - i % 8));
      } else {  // first pixel in the high bits of the byte
        out[i * bits / 8] |= uint8_t(v << (8 - bits - i * bits % 8));
      }
    }
  }
  return true;
}

// Pixel i of row r of a put's array whose width field is field (w pixels).
uint32_t put_pixel(const uint8_t* array, int32_t bits, int64_t field, int64_t w, int64_t i, int64_t r) {
  const int64_t bits_per_row = bits == 32 ? field * 32 : field;
  const int64_t record_row = bits == 4 ? row_bytes(4, w) * 4 : (bits_per_row + 7) / 8;
  const uint8_t* row = array + 4 + r * record_row;
  if (bits == 32) {
    uint32_t v;
    memcpy(&v, row + i * 4, 4);
    return v;
  }
  if (bits == 4) {
    uint32_t v = 0;
    for (int64_t p = 0; p < 4; ++p) v |= uint32_t(row[p * row_bytes(4, w) + i / 8] >> (7 - i % 8) & 1) << p;
    return v;
  }
  return uint32_t(row[i * bits / 8] >> (8 - bits - i * bits % 8)) & depth_mask(bits);
}

// One run of the input on images made with FuzzImage.
void run(const uint8_t* data, size_t size) {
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
    // The corners become the cursor in turn, so a relative second corner is
    // taken from the first.
    const float ax1 = (mask & GFX_GET_FIRST_RELATIVE) ? img->gcursor_x + x1 : x1;
    const float ay1 = (mask & GFX_GET_FIRST_RELATIVE) ? img->gcursor_y + y1 : y1;
    const float ax2 = (mask & GFX_GET_SECOND_RELATIVE) ? ax1 + x2 : x2;
    const float ay2 = (mask & GFX_GET_SECOND_RELATIVE) ? ay1 + y2 : y2;
    const int64_t px1 = round_single_saturated(ax1), py1 = round_single_saturated(ay1);
    const int64_t px2 = round_single_saturated(ax2), py2 = round_single_saturated(ay2);
    std::vector<uint8_t> want(length, 0xA5);
    const bool fits = get_block(image, std::min(px1, px2), std::min(py1, py2), std::max(px1, px2),
                                std::max(py1, py2), off, mask, want);
    gfx_block_get(x1, y1, x2, y2, array, int32_t(length), off, mask);
    fuzz_check(fuzz_pixel_bytes(img) == before, "a get changed the image");
    fuzz_check((error_pending.load() == 0) == fits,
               "a get failed on a block that fits, or took one that does not");
    fuzz_check(length == 0 || memcmp(want.data(), array, length) == 0,
               "a get wrote other bytes than its block's header and rows");
    free(array);
    error_state_reset();
    return;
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
  const int64_t px = round_single_saturated(at_x), py = round_single_saturated(at_y);
  const int32_t bits = img->bits_per_pixel;
  int64_t field = 0, bw = 0, bh = 0;
  bool refused = length < 4;
  if (!refused) {
    field = array[0] | array[1] << 8;
    bh = array[2] | array[3] << 8;
    bw = bits == 2 || bits == 8 ? field / bits : field;
    const int64_t bits_per_row = bits == 32 ? field * 32 : field;
    refused = field % (bits == 2 || bits == 8 ? bits : 1) != 0 ||
              (!(mask & GFX_PUT_CLIP) && (px < 0 || py < 0 || px + bw - 1 >= w || py + bh - 1 >= h)) ||
              int64_t(length) < 4 + (bits_per_row + 7) / 8 * bh * (bits == 4 ? 4 : 1);
  }
  fuzz_check(failed == refused, "a put failed on a block it can take, or took one it must refuse");
  // What the action makes of the pixel already there and the array's.
  const uint32_t dmask = depth_mask(bits);
  auto combined = [&](uint32_t old, uint32_t v) -> uint32_t {
    switch (action) {
      case GFX_PUT_PSET: return v;
      case GFX_PUT_PRESET: return ~v & img->color_mask;
      case GFX_PUT_AND: return old & v;
      case GFX_PUT_OR: return old | v;
      default: return old ^ v;  // GFX_PUT_XOR_DEFAULT and GFX_PUT_XOR
    }
  };
  const size_t bpp = img->bytes_per_pixel;
  for (int32_t yy = 0; yy < h; ++yy)
    for (int32_t xx = 0; xx < w; ++xx) {
      bool inside = !failed && xx >= px && xx < px + bw && yy >= py && yy < py + bh;
      size_t at = (size_t(yy) * size_t(w) + size_t(xx)) * bpp;
      uint32_t want = bpp == 1 ? before[at] : 0;
      if (bpp == 4) memcpy(&want, before.data() + at, 4);
      if (inside && action >= 0 && action <= 5) {
        const uint32_t v = put_pixel(array, bits, field, bw, xx - px, yy - py);
        if (!((mask & GFX_PUT_TRANSPARENT) && (v & dmask) == (uint32_t(transparent) & dmask)))
          want = bpp == 1 ? uint8_t(combined(want, v)) : combined(want, v);
      }
      fuzz_check(pixel_at(image, xx, yy, 0) == want,
                 inside ? "a put left a pixel inside its block other than its action makes it"
                        : "a put changed a pixel outside its block");
    }
  free(array);
  error_state_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_run_private_and_shared(data, size, run);
  return 0;
}
