// Lines and boxes (see line_box.h).
#include "runtime/graphics/line_box.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "runtime/core/error.h"
#include "runtime/core/numeric.h"
#include "runtime/screen/box_fill.h"
#include "runtime/screen/image.h"
#include "runtime/screen/view.h"

namespace {

// ---- clipping helpers ------------------------------------------------------------------------

// numerator / |divisor|, with a zero divisor giving an infinity of the
// numerator's sign (the numerator is never 0 then: single points are
// handled before any slope is taken).
double slope_of(double numerator, double divisor) {
  double d = std::fabs(divisor);
  if (d == 0.0) return std::copysign(std::numeric_limits<double>::infinity(), numerator);
  return numerator / d;
}

// A clipped coordinate: narrowed to single precision, rounded to nearest
// (ties to even) and held inside lo..hi (the value already lies in lo..hi;
// the hold keeps the narrowing from stepping over a bound).
int32_t clip_round(double v, int32_t lo, int32_t hi) {
  int32_t r = round_single_to_int32(float(v));
  return std::clamp(r, lo, hi);
}

bool in_range(double v, int32_t lo, int32_t hi) {
  return v >= double(lo) && v <= double(hi);
}

// Moves the point (px, py), outside the rectangle, onto the first edge (in
// the order right, left, top, bottom) through which the segment towards the
// other point enters it. sx and sy are the slopes of the segment from the
// other point towards (px, py) read backwards, as the clipper defines them.
// False when no edge is crossed inside the rectangle.
bool clip_move(int32_t* px, int32_t* py, double sx, double sy, int32_t left, int32_t top,
               int32_t right, int32_t bottom) {
  double x = *px, y = *py;
  if (x > right && sx < 0) {
    double yc = sy * (x - right) + y;
    if (in_range(yc, top, bottom)) {
      *px = right;
      *py = clip_round(yc, top, bottom);
      return true;
    }
  }
  if (x < left && sx > 0) {
    double yc = sy * (left - x) + y;
    if (in_range(yc, top, bottom)) {
      *px = left;
      *py = clip_round(yc, top, bottom);
      return true;
    }
  }
  if (y < top && sy > 0) {
    double xc = sx * (top - y) + x;
    if (in_range(xc, left, right)) {
      *px = clip_round(xc, left, right);
      *py = top;
      return true;
    }
  }
  if (y > bottom && sy < 0) {
    double xc = sx * (y - bottom) + x;
    if (in_range(xc, left, right)) {
      *px = clip_round(xc, left, right);
      *py = bottom;
      return true;
    }
  }
  return false;
}

bool outside(int32_t x, int32_t y, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  return x < left || x > right || y < top || y > bottom;
}

// ---- drawing helpers ---------------------------------------------------------------------------

// Rounds half away from zero, as line stepping does.
int32_t round_half_away(float v) {
  return v >= 0.0f ? int32_t(v + 0.5f) : int32_t(v - 0.5f);
}

// Steps the clipped line c on img. Each pixel first rotates the pattern left
// by one and is drawn when bit 0 is then set (solid lines pass all ones).
// The minor coordinate is held inside the end points' range, so a pixel can
// never land outside the box of the clipped end points (and so outside the
// view), however the single-precision sum drifts.
void line_step(ImageRecord* img, const LineClip& c, uint32_t colour, uint32_t pattern) {
  int32_t dx = std::abs(c.x1 - c.x2);
  int32_t dy = std::abs(c.y1 - c.y2);
  if (dy < dx) {
    int32_t lo = std::min(c.y1, c.y2), hi = std::max(c.y1, c.y2);
    float y = float(c.y1);
    float slope = float(c.y2 - c.y1) / float(dx);
    int32_t step = c.x2 < c.x1 ? -1 : 1;
    int32_t x = c.x1;
    for (int32_t i = 0; i <= dx; ++i) {
      pattern = bits_rotate_left(pattern, 1);
      if (pattern & 1) pixel_write_record(img, x, std::clamp(round_half_away(y), lo, hi), colour);
      x += step;
      y += slope;
    }
  } else {
    int32_t lo = std::min(c.x1, c.x2), hi = std::max(c.x1, c.x2);
    float x = float(c.x1);
    float slope = dy == 0 ? 0.0f : float(c.x2 - c.x1) / float(dy);
    int32_t step = c.y2 < c.y1 ? -1 : 1;
    int32_t y = c.y1;
    for (int32_t i = 0; i <= dy; ++i) {
      pattern = bits_rotate_left(pattern, 1);
      if (pattern & 1) pixel_write_record(img, std::clamp(round_half_away(x), lo, hi), y, colour);
      y += step;
      x += slope;
    }
  }
}

}  // namespace

// ---- the clipper ----------------------------------------------------------------------------

LineClip line_clip(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t left, int32_t top,
                   int32_t right, int32_t bottom) {
  LineClip c{0, x1, y1, x2, y2, 0};
  bool single = x1 == x2 && y1 == y2;
  if (outside(x1, y1, left, top, right, bottom)) {
    if (single) return c;
    if ((x1 < left && x2 < left) || (x1 > right && x2 > right) || (y1 < top && y2 < top) ||
        (y1 > bottom && y2 > bottom))
      return c;
    double sx = slope_of(double(x2) - double(x1), double(y2) - double(y1));
    double sy = slope_of(double(y2) - double(y1), double(x2) - double(x1));
    if (!clip_move(&c.x1, &c.y1, sx, sy, left, top, right, bottom)) return c;
    c.skipped = std::max(std::llabs(int64_t(x1) - c.x1), std::llabs(int64_t(y1) - c.y1));
  } else if (single) {
    c.visible = 1;
    return c;
  }
  if (outside(c.x2, c.y2, left, top, right, bottom)) {
    double sx = slope_of(double(c.x1) - double(c.x2), double(c.y1) - double(c.y2));
    double sy = slope_of(double(c.y1) - double(c.y2), double(c.x1) - double(c.x2));
    if (!clip_move(&c.x2, &c.y2, sx, sy, left, top, right, bottom)) return c;
  }
  c.visible = 1;
  return c;
}

// ---- lines --------------------------------------------------------------------------------------

void line_plot_device(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t colour) {
  ImageRecord* img = image_dest;
  int32_t left, top, right, bottom;
  if (!box_drawable_area(img, &left, &top, &right, &bottom)) return;
  LineClip c = line_clip(x1, y1, x2, y2, left, top, right, bottom);
  if (!c.visible) return;
  line_step(img, c, colour, 0xFFFFFFFFu);
}

void line_plot_styled(float x1, float y1, float x2, float y2, uint32_t colour, int32_t style) {
  ImageRecord* img = image_dest;
  int32_t left, top, right, bottom;
  if (!box_drawable_area(img, &left, &top, &right, &bottom)) return;
  int32_t px1, py1, px2, py2;
  view_map_point(img, x1, y1, &px1, &py1);
  view_map_point(img, x2, y2, &px2, &py2);
  LineClip c = line_clip(px1, py1, px2, py2, left, top, right, bottom);
  if (!c.visible) return;
  uint32_t s = uint32_t(style);
  uint32_t pattern = bits_rotate_left((s & 0xFFFFu) + (s << 16), int32_t(c.skipped & 15));
  line_step(img, c, colour, pattern);
}

// ---- the line statement -----------------------------------------------------------------------

void gfx_line(float x1, float y1, float x2, float y2, int32_t colour, int32_t type,
              int32_t style, int32_t mask) {
  if (error_is_pending()) return;
  ImageRecord* img = image_dest;
  if (image_is_text(img)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  if (mask & GFX_LINE_FIRST) {
    if (mask & GFX_LINE_FIRST_RELATIVE) {
      x1 = x1 + img->gcursor_x;
      y1 = y1 + img->gcursor_y;
    }
    img->gcursor_x = x1;
    img->gcursor_y = y1;
  } else {
    x1 = img->gcursor_x;
    y1 = img->gcursor_y;
  }
  if (mask & GFX_LINE_SECOND_RELATIVE) {
    x2 = x2 + img->gcursor_x;
    y2 = y2 + img->gcursor_y;
  }
  img->gcursor_x = x2;
  img->gcursor_y = y2;
  if (type < GFX_LINE_TYPE_LINE || type > GFX_LINE_TYPE_FILLED) return;

  int32_t pattern = (mask & GFX_LINE_STYLE) ? style : int32_t(LINE_STYLE_SOLID);
  uint32_t c = (mask & GFX_LINE_COLOR) ? uint32_t(colour) : img->fg_color;
  img->last_color = c;
  switch (type) {
    case GFX_LINE_TYPE_LINE:
      line_plot_styled(x1, y1, x2, y2, c, pattern);
      break;
    case GFX_LINE_TYPE_BOX:
      line_plot_styled(x1, y1, x2, y1, c, pattern);
      line_plot_styled(x2, y1, x2, y2, c, pattern);
      line_plot_styled(x2, y2, x1, y2, c, pattern);
      line_plot_styled(x1, y2, x1, y1, c, pattern);
      break;
    default:
      box_fill(x1, y1, x2, y2, c);
      break;
  }
}
