// The image-to-image transfer with arbitrary corners, masks, views, windows
// and sizes, between two images or within one.
//
// Pixels lie between poisoned guards (AddressSanitizer reports any access
// past them). 32-bit images carry a distinct opaque value in
// every source pixel and blend with nothing, so every destination pixel
// afterwards must hold its old value or a value that some source pixel held
// before the transfer: a read outside the source would bring anything else.
//
// Each input runs twice, on private images and on images flagged as screen
// pages, and both runs must leave the same pixels (fuzz_run_private_and_shared).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_image.h"
#include "runtime/core/error.h"
#include "runtime/graphics/image_transfer.h"
#include "runtime/screen/view.h"
#include "runtime/screen/image.h"

namespace {

// Mostly small numbers around the images, sometimes any double.
double coord(FuzzReader& in) {
  uint32_t kind = in.u8();
  if (kind < 220) return double(int32_t(in.u8()) - 100) * ((kind & 1) ? 0.5 : 1.0);
  return in.any_double();
}

// An image of a size from the input, its pixels 0.
ImageRecord* make(FuzzImage& image, FuzzReader& in, int32_t mode) {
  int32_t w = 1 + int32_t(in.u8() % 48), h = 1 + int32_t(in.u8() % 48);
  fuzz_check(image.make(w, h, mode, nullptr, 0), "image_new_over_memory");
  return image.record;
}

// One run of the input on images made with FuzzImage.
void run(const uint8_t* data, size_t size) {
  fuzz_images_fresh();
  FuzzReader in{data, size};
  const uint32_t shape = in.u8();
  const bool same = shape & 1;
  const bool wide = shape & 2;  // 32-bit images
  FuzzImage src_image, dst_image;
  ImageRecord* src = make(src_image, in, wide ? 32 : 13);
  ImageRecord* dst = same ? src : make(dst_image, in, wide || (shape & 4) ? 32 : 13);
  const int32_t src_slot = src_image.slot, dst_slot = same ? src_slot : dst_image.slot;
  src->blend_off = 1;
  src->clear_color = (shape & 8) ? int32_t(in.u8()) : -1;
  if (src->bytes_per_pixel == 4)
    fuzz_fill_distinct(src);
  else
    for (int32_t i = 0; i < int32_t(src->width) * src->height; ++i)
      src->pixels.store(size_t(i), uint8_t(in.u8()));
  if (!same && dst->bytes_per_pixel == 4)
    image_pixels_fill32(dst, image_pixels32(dst), image_pixel_bytes(dst) / 4, 0xFE000000u);
  // Views and windows on either image.
  for (ImageRecord* r : {src, dst}) {
    uint32_t v = in.u8();
    if (!(v & 3)) continue;
    image_dest = r;
    gfx_view_set(int32_t(in.u8() % r->width), int32_t(in.u8() % r->height),
                 int32_t(in.u8() % r->width), int32_t(in.u8() % r->height), 0, 0,
                 1 | int32_t(v & 2));
    if (v & 4)
      gfx_window_set(float(coord(in)), float(coord(in)), float(coord(in)), float(coord(in)),
                     1 | int32_t(v >> 3 & 2));
    error_state_reset();
  }
  image_select_dest(dst_slot);
  image_select_source(src_slot);
  // Source pixels are 0xFF000000 + 1 .. count; a destination of its own
  // starts at 0xFE000000.
  const bool check_values = dst->bytes_per_pixel == 4 && src->bytes_per_pixel == 4;
  const int64_t count = int64_t(src->width) * src->height;
  double c[8];
  for (double& v : c) v = coord(in);
  uint32_t given = in.u16() & 0x7FF;
  given &= ~uint32_t(0x8 | 0x20);  // the current source and destination
  if (in.u8() & 1) error_raise(5);  // the transfer runs while an error is pending
  image_put_scaled(c[0], c[1], c[2], c[3], 0, 0, c[4], c[5], c[6], c[7], given);
  if (check_values)
    for (size_t i = 0; i < image_pixel_bytes(dst) / 4; ++i) {
      const uint32_t v = image_pixels32(dst).load(i);
      fuzz_check(fuzz_is_distinct(v, count) || v == 0xFE000000u,
                 "a destination pixel holds a value no source pixel had");
    }
  error_state_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_run_private_and_shared(data, size, run);
  return 0;
}
