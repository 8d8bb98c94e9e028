// Filled boxes of image_dest (see box_fill.h).
#include "runtime/screen/box_fill.h"

#include <algorithm>
#include <utility>

#include "runtime/screen/image.h"
#include "runtime/screen/view.h"

namespace {

// Fills the rectangle (x1, y1)-(x2, y2) of img, which lies inside the image,
// by the pixel write rule: whole rows where the result does not depend on
// the old pixels, pixel by pixel only for translucent 32-bit colours (plain
// accesses on an image no other thread reads, image_pixels_visit). Text
// cells are left alone.
void fill_rect(ImageRecord* img, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
               uint32_t colour) {
  size_t count = size_t(x2 - x1 + 1);
  size_t width = img->width;
  if (img->bytes_per_pixel == 1) {
    uint8_t value = uint8_t(colour & img->color_mask);
    if (count == width) {  // whole rows: one run
      image_pixels_fill8(img, img->pixels + ptrdiff_t(size_t(y1) * width),
                         size_t(y2 - y1 + 1) * width, value);
      return;
    }
    for (int32_t y = y1; y <= y2; ++y)
      image_pixels_fill8(img, img->pixels + ptrdiff_t(size_t(y) * width + size_t(x1)), count, value);
    return;
  }
  if (img->bytes_per_pixel != 4) return;
  uint32_t alpha = colour >> 24;
  if (img->blend_off || alpha == 255) {
    const SharedMem<uint32_t> pixels = image_pixels32(img);
    if (count == width) {
      image_pixels_fill32(img, pixels + ptrdiff_t(size_t(y1) * width), size_t(y2 - y1 + 1) * width,
                          colour);
      return;
    }
    for (int32_t y = y1; y <= y2; ++y)
      image_pixels_fill32(img, pixels + ptrdiff_t(size_t(y) * width + size_t(x1)), count, colour);
    return;
  }
  if (alpha == 0) return;
  image_pixels_visit(img, [&](auto bytes) {
    const auto pixels = bytes.template as<uint32_t>();
    for (int32_t y = y1; y <= y2; ++y) {
      const size_t row = size_t(y) * width;
      for (size_t i = row + size_t(x1), end = row + size_t(x2); i <= end; ++i) {
        // As pixel_write_record: without memory for the tables the colour
        // is drawn opaque rather than not at all.
        if (!blend_tables.mix && !blend_tables_build()) pixels.store(i, colour);
        else pixels.store(i, pixel_blend(pixels.load(i), colour));
      }
    }
  });
}

}  // namespace

bool box_drawable_area(const ImageRecord* img, int32_t* left, int32_t* top, int32_t* right,
                       int32_t* bottom) {
  if (!img->pixels || img->width == 0 || img->height == 0) return false;
  *left = std::max(img->view_x1, 0);
  *top = std::max(img->view_y1, 0);
  *right = std::min(img->view_x2, int32_t(img->width) - 1);
  *bottom = std::min(img->view_y2, int32_t(img->height) - 1);
  return *left <= *right && *top <= *bottom;
}

// ---- the fills --------------------------------------------------------------------------------------

void box_fill(float x1, float y1, float x2, float y2, uint32_t colour) {
  ImageRecord* img = image_dest;
  int32_t left, top, right, bottom;
  if (!box_drawable_area(img, &left, &top, &right, &bottom)) return;
  int32_t px1, py1, px2, py2;
  view_map_point(img, x1, y1, &px1, &py1);
  view_map_point(img, x2, y2, &px2, &py2);
  if (px1 > px2) std::swap(px1, px2);
  if (py1 > py2) std::swap(py1, py2);
  if (px2 < left || px1 > right || py2 < top || py1 > bottom) return;
  fill_rect(img, std::max(px1, left), std::max(py1, top), std::min(px2, right),
            std::min(py2, bottom), colour);
}

void rect_fill_device(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t colour) {
  ImageRecord* img = image_dest;
  if (!img->pixels) return;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, int32_t(img->width) - 1);
  y2 = std::min(y2, int32_t(img->height) - 1);
  if (x1 > x2 || y1 > y2) return;
  fill_rect(img, x1, y1, x2, y2, colour);
}

