// Coordinates, points, view and window (see view.h).
#include "runtime/screen/view.h"

#include <cmath>
#include <utility>

#include "runtime/core/error.h"
#include "runtime/core/numeric.h"
#include "runtime/core/saturate.h"
#include "runtime/screen/box_fill.h"
#include "runtime/screen/image.h"

namespace {

// a + b held inside the int32 range.
int32_t add_saturated(int32_t a, int32_t b) { return saturate_int32(int64_t(a) + int64_t(b)); }

// v * scale + offset, both operations in single precision, rounded.
int32_t window_round(float v, float scale, float offset) {
  float product = v * scale;
  float sum = product + offset;
  return round_single_saturated(sum);
}

bool inside_view(const ImageRecord* img, int32_t x, int32_t y) {
  return x >= img->view_x1 && x <= img->view_x2 && y >= img->view_y1 && y <= img->view_y2;
}

bool inside_image(const ImageRecord* img, int32_t x, int32_t y) {
  return img->pixels && x >= 0 && y >= 0 && x < int32_t(img->width) &&
         y < int32_t(img->height);
}

struct WindowMapping {
  float scale_x, scale_y, offset_x, offset_y;
};

// The window of world box (x1, y1, x2, y2) (stored order) on a view whose
// extents (x2 - x1, y2 - y1 of the view box) are given. Default form: y1 is
// the larger world y and lands on the top row, y2 on the bottom row.
WindowMapping window_compute(int32_t pixels_x, int32_t pixels_y, float x1, float y1, float x2,
                             float y2, bool screen_form) {
  WindowMapping m;
  float extent_x = float(pixels_x);
  float extent_y = float(pixels_y);
  m.scale_x = extent_x / (x2 - x1);
  m.offset_x = -x1 * m.scale_x;
  m.scale_y = extent_y / (y2 - y1);
  if (screen_form) {
    m.offset_y = -y1 * m.scale_y;
  } else {
    m.offset_y = extent_y - y2 * m.scale_y;
  }
  return m;
}

// True when a mapping takes world units onto a view with the given extents:
// scales and offsets finite, and a scale of 0 only where the view itself is
// one pixel wide or high (a world extent that overflows single precision
// gives 0 too).
bool window_usable(int32_t pixels_x, int32_t pixels_y, const WindowMapping& m) {
  if (!std::isfinite(m.scale_x) || !std::isfinite(m.scale_y) || !std::isfinite(m.offset_x) ||
      !std::isfinite(m.offset_y))
    return false;
  if (m.scale_x == 0.0f && pixels_x != 0) return false;
  if (m.scale_y == 0.0f && pixels_y != 0) return false;
  return true;
}

int32_t view_extent_x(const ImageRecord* img) { return img->view_x2 - img->view_x1; }
int32_t view_extent_y(const ImageRecord* img) { return img->view_y2 - img->view_y1; }

// Inverse of one window axis: the world value whose pixel is `pixel`
// (view-relative, a float). A scale of 0 (the view is one pixel wide or high)
// sends every world value to the same pixel; the inverse then answers the
// world box's first coordinate instead of dividing by zero.
float window_unmap(float pixel, float scale, float offset, float world_first) {
  if (scale == 0.0f) return world_first;
  return (pixel - offset) / scale;
}

void image_world_box_reset(ImageRecord* img) {
  img->world_x1 = 0.0f;
  img->world_y1 = 0.0f;
  img->world_x2 = float(int32_t(img->width) - 1);
  img->world_y2 = float(int32_t(img->height) - 1);
}

bool view_is_whole_image(const ImageRecord* img) {
  return img->view_x1 == 0 && img->view_y1 == 0 && img->view_x2 == int32_t(img->width) - 1 &&
         img->view_y2 == int32_t(img->height) - 1 && img->view_origin_x == 0 &&
         img->view_origin_y == 0;
}

}  // namespace

// ---- mapping --------------------------------------------------------------------------------

int32_t view_map_x(const ImageRecord* img, float x) {
  switch (img->coord_mode) {
    case COORD_PLAIN:
      return round_single_saturated(x);
    case COORD_VIEW:
      return add_saturated(round_single_saturated(x), img->view_origin_x);
    default:
      return add_saturated(window_round(x, img->window_scale_x, img->window_offset_x),
                           img->view_origin_x);
  }
}

int32_t view_map_y(const ImageRecord* img, float y) {
  switch (img->coord_mode) {
    case COORD_PLAIN:
      return round_single_saturated(y);
    case COORD_VIEW:
      return add_saturated(round_single_saturated(y), img->view_origin_y);
    default:
      return add_saturated(window_round(y, img->window_scale_y, img->window_offset_y),
                           img->view_origin_y);
  }
}

void view_map_point(const ImageRecord* img, float x, float y, int32_t* px, int32_t* py) {
  *px = view_map_x(img, x);
  *py = view_map_y(img, y);
}

int32_t view_relative_x(const ImageRecord* img, float x) {
  if (img->coord_mode >= COORD_WINDOW)
    return window_round(x, img->window_scale_x, img->window_offset_x);
  return round_single_saturated(x);
}

int32_t view_relative_y(const ImageRecord* img, float y) {
  if (img->coord_mode >= COORD_WINDOW)
    return window_round(y, img->window_scale_y, img->window_offset_y);
  return round_single_saturated(y);
}

void view_window_recompute(ImageRecord* img) {
  bool screen_form = !(img->world_y1 > img->world_y2);
  WindowMapping m = window_compute(view_extent_x(img), view_extent_y(img), img->world_x1,
                                   img->world_y1, img->world_x2, img->world_y2, screen_form);
  img->window_scale_x = m.scale_x;
  img->window_scale_y = m.scale_y;
  img->window_offset_x = m.offset_x;
  img->window_offset_y = m.offset_y;
}

// ---- pixel accessors --------------------------------------------------------------------------

void pixel_plot_clipped(int32_t x, int32_t y, uint32_t colour) {
  ImageRecord* img = image_dest;
  if (!inside_view(img, x, y) || !inside_image(img, x, y)) return;
  pixel_write_record(img, x, y, colour);
}

uint32_t pixel_read(int32_t x, int32_t y) {
  const ImageRecord* img = image_source;
  if (!inside_image(img, x, y)) return 0;
  size_t index = size_t(x) + size_t(y) * size_t(img->width);
  switch (img->bytes_per_pixel) {
    case 1:
      return img->pixels.load(index) & img->color_mask;
    case 2:
      return image_cells(img).load(index);
    case 4:
      return image_pixels32(img).load(index);
    default:
      return 0;
  }
}

// ---- the point function and statements -------------------------------------------------------

// Unlike the statements, the point function answers while an error is
// pending (raising nothing new: the first error wins).
double gfx_point_query(float a, float b, int32_t second_given) {
  if (!second_given) {
    const ImageRecord* img = image_dest;
    if (image_is_text(img)) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return 0.0;
    }
    int32_t n = round_single_to_int32(a);
    switch (n) {
      case 0: return double(view_relative_x(img, img->gcursor_x));
      case 1: return double(view_relative_y(img, img->gcursor_y));
      case 2: return double(img->gcursor_x);
      case 3: return double(img->gcursor_y);
      default:
        error_raise(ERR_ILLEGAL_FUNCTION_CALL);
        return 0.0;
    }
  }
  const ImageRecord* src = image_source;
  if (image_is_text(src)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0.0;
  }
  int32_t px, py;
  view_map_point(src, a, b, &px, &py);
  if (!inside_view(src, px, py) || !inside_image(src, px, py)) return -1.0;
  return double(pixel_read(px, py));
}

void gfx_point_plot(float x, float y, int32_t colour, int32_t mask) {
  if (error_is_pending()) return;
  ImageRecord* img = image_dest;
  if (image_is_text(img)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  if (mask & GFX_POINT_RELATIVE) {
    img->gcursor_x = img->gcursor_x + x;
    img->gcursor_y = img->gcursor_y + y;
  } else {
    img->gcursor_x = x;
    img->gcursor_y = y;
  }
  uint32_t c = (mask & GFX_POINT_COLOR) ? uint32_t(colour) : img->fg_color;
  img->last_color = c;
  int32_t px, py;
  view_map_point(img, img->gcursor_x, img->gcursor_y, &px, &py);
  if (img->coord_mode == COORD_PLAIN) {
    // Plain pixels: the view is the whole image, so the image bounds clip.
    if (inside_image(img, px, py)) pixel_write_record(img, px, py, c);
  } else {
    pixel_plot_clipped(px, py, c);
  }
}

void gfx_point_plot_bg(float x, float y, int32_t colour, int32_t mask) {
  if (error_is_pending()) return;
  if (!(mask & GFX_POINT_COLOR)) colour = int32_t(image_dest->bg_color);
  gfx_point_plot(x, y, colour, mask | GFX_POINT_COLOR);
}

// ---- the window statement ---------------------------------------------------------------------

void gfx_window_set(float x1, float y1, float x2, float y2, int32_t mask) {
  if (error_is_pending()) return;
  ImageRecord* img = image_dest;
  if (image_is_text(img) ||
      ((mask & GFX_WINDOW_SCREEN) && !(mask & GFX_WINDOW_COORDS))) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }

  // The cursor's place in view-relative pixels, kept as floats.
  float saved_x = img->gcursor_x;
  float saved_y = img->gcursor_y;
  if (img->coord_mode >= COORD_WINDOW) {
    saved_x = img->window_offset_x + img->gcursor_x * img->window_scale_x;
    saved_y = img->window_offset_y + img->gcursor_y * img->window_scale_y;
  }

  if (mask & GFX_WINDOW_COORDS) {
    if (x1 == x2 || y1 == y2) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    bool screen_form = (mask & GFX_WINDOW_SCREEN) != 0;
    if (!screen_form) std::swap(y1, y2);  // default form: y1 is the larger
    WindowMapping m = window_compute(view_extent_x(img), view_extent_y(img), x1, y1, x2, y2,
                                     screen_form);
    // A world box too small, too large or not finite gives no usable mapping
    // (an infinite or NaN scale or offset, or a scale of 0 on a view wider
    // than one pixel): refused, nothing changes. It must also stay usable
    // on the largest view, the whole image, since a later view statement
    // maps the same world box onto its new view.
    int32_t full_x = int32_t(img->width) - 1, full_y = int32_t(img->height) - 1;
    WindowMapping full = window_compute(full_x, full_y, x1, y1, x2, y2, screen_form);
    if (!window_usable(view_extent_x(img), view_extent_y(img), m) ||
        !window_usable(full_x, full_y, full)) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    img->coord_mode = COORD_WINDOW;
    img->window_scale_x = m.scale_x;
    img->window_scale_y = m.scale_y;
    img->window_offset_x = m.offset_x;
    img->window_offset_y = m.offset_y;
    img->world_x1 = x1;
    img->world_y1 = y1;
    img->world_x2 = x2;
    img->world_y2 = y2;
    bool pixel_grid = x1 == 0.0f && y1 == 0.0f && x2 == float(int32_t(img->width) - 1) &&
                      y2 == float(int32_t(img->height) - 1) && m.scale_x == 1.0f &&
                      m.scale_y == 1.0f && m.offset_x == 0.0f && m.offset_y == 0.0f;
    if (!pixel_grid) {
      img->gcursor_x = window_unmap(saved_x, m.scale_x, m.offset_x, x1);
      img->gcursor_y = window_unmap(saved_y, m.scale_y, m.offset_y, y1);
      return;
    }
  }

  // Reset path: pixels relative to the view (or plain pixels when the view
  // is the whole image).
  img->coord_mode = view_is_whole_image(img) ? COORD_PLAIN : COORD_VIEW;
  img->window_scale_x = 1.0f;
  img->window_scale_y = 1.0f;
  img->window_offset_x = 0.0f;
  img->window_offset_y = 0.0f;
  image_world_box_reset(img);
  img->gcursor_x = saved_x;
  img->gcursor_y = saved_y;
}

// ---- the view statement -----------------------------------------------------------------------

void gfx_view_set(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t fill_colour,
                  int32_t border_colour, int32_t mask) {
  if (error_is_pending()) return;
  ImageRecord* img = image_dest;
  if (image_is_text(img) || !img->pixels) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  int32_t w = int32_t(img->width);
  int32_t h = int32_t(img->height);
  bool coords = (mask & GFX_VIEW_COORDS) != 0;
  if (coords) {
    if (x1 < 0 || x1 > w - 1 || x2 < 0 || x2 > w - 1 || y1 < 0 || y1 > h - 1 || y2 < 0 ||
        y2 > h - 1) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
  } else if (mask & (GFX_VIEW_SCREEN | GFX_VIEW_FILL | GFX_VIEW_BORDER)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }

  img->draw_angle = 0.0;
  img->draw_scale = 1.0;

  if (coords) {
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    img->view_x1 = x1;
    img->view_y1 = y1;
    img->view_x2 = x2;
    img->view_y2 = y2;
    if (mask & GFX_VIEW_SCREEN) {
      img->view_origin_x = 0;
      img->view_origin_y = 0;
    } else {
      img->view_origin_x = x1;
      img->view_origin_y = y1;
    }
    if (img->coord_mode == COORD_PLAIN) img->coord_mode = COORD_VIEW;
  } else {
    img->view_x1 = 0;
    img->view_y1 = 0;
    img->view_x2 = w - 1;
    img->view_y2 = h - 1;
    img->view_origin_x = 0;
    img->view_origin_y = 0;
    if (img->coord_mode == COORD_VIEW) img->coord_mode = COORD_PLAIN;
  }

  if (img->coord_mode >= COORD_WINDOW) view_window_recompute(img);

  if (mask & GFX_VIEW_FILL) {
    box_fill(img->world_x1, img->world_y1, img->world_x2, img->world_y2, uint32_t(fill_colour));
  }

  if (mask & GFX_VIEW_BORDER) {
    uint32_t c = uint32_t(border_colour);
    int32_t vx1 = img->view_x1, vy1 = img->view_y1, vx2 = img->view_x2, vy2 = img->view_y2;
    auto put = [img, c](int32_t x, int32_t y) {
      if (inside_image(img, x, y)) pixel_write_record(img, x, y, c);
    };
    for (int32_t x = vx1 - 1; x <= vx2; ++x) put(x, vy1 - 1);
    for (int32_t x = vx1 - 1; x <= vx2; ++x) put(x, vy2 + 1);
    for (int32_t y = vy1 - 1; y <= vy2; ++y) put(vx1 - 1, y);
    for (int32_t y = vy1 - 1; y <= vy2 + 1; ++y) put(vx2 + 1, y);
  }
}

// ---- the coordinate conversion function -------------------------------------------------------

float gfx_coord_map(float value, int32_t direction) {
  if (error_is_pending()) return 0.0f;
  const ImageRecord* img = image_dest;
  if (image_is_text(img)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0.0f;
  }
  switch (direction) {
    case GFX_MAP_WORLD_X_TO_PIXEL:
      return float(window_round(value, img->window_scale_x, img->window_offset_x));
    case GFX_MAP_WORLD_Y_TO_PIXEL:
      return float(window_round(value, img->window_scale_y, img->window_offset_y));
    case GFX_MAP_PIXEL_X_TO_WORLD:
    case GFX_MAP_PIXEL_Y_TO_WORLD: {
      bool x_axis = direction == GFX_MAP_PIXEL_X_TO_WORLD;
      double scale = x_axis ? img->window_scale_x : img->window_scale_y;
      double offset = x_axis ? img->window_offset_x : img->window_offset_y;
      if (scale == 0.0) return x_axis ? img->world_x1 : img->world_y1;
      return float((double(round_single_saturated(value)) - offset) / scale);
    }
    default:
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return 0.0f;
  }
}
