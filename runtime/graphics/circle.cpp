// Circles, ellipses and arcs (see circle.h).
#include "runtime/graphics/circle.h"

#include <cmath>
#include <utility>

#include "runtime/core/error.h"
#include "runtime/graphics/line_box.h"
#include "runtime/screen/view.h"
#include "runtime/screen/image.h"

#if defined(__FAST_MATH__) || (defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0)
#error "circles need IEEE double arithmetic without fast-math or wider intermediates"
#endif

namespace {

constexpr double kPi = 3.141592653589793;

// v rounded half away from zero, kept in double.
double round_half_away(double v) { return v >= 0.0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5); }

// A whole-valued double as a pixel coordinate; false when it does not fit
// (or is not a number).
bool pixel_of(double v, int32_t* out) {
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) return false;
  *out = int32_t(v);
  return true;
}

// One coordinate mapped to device pixels without rounding.
double device_x(const ImageRecord* img, double v) {
  switch (img->coord_mode) {
    case COORD_PLAIN: return v;
    case COORD_VIEW: return double(img->view_origin_x) + v;
    default:
      return double(img->view_origin_x) + double(img->window_scale_x) * v +
             double(img->window_offset_x);
  }
}

double device_y(const ImageRecord* img, double v) {
  switch (img->coord_mode) {
    case COORD_PLAIN: return v;
    case COORD_VIEW: return double(img->view_origin_y) + v;
    default:
      return double(img->view_origin_y) + double(img->window_scale_y) * v +
             double(img->window_offset_y);
  }
}

struct Arc {
  double start, end;
  bool wrapping;
  bool contains(double counter) const {
    return wrapping ? (counter <= start || counter >= end) : (start <= counter && counter <= end);
  }
};

void plot(double x, double y, uint32_t colour) {
  int32_t px, py;
  if (pixel_of(x, &px) && pixel_of(y, &py)) pixel_plot_clipped(px, py, colour);
}

// The radius line from the centre pixel to the ellipse point at angle a.
void radius_line(double cx, double cy, double rx, double ry, double a, uint32_t colour) {
  double ex = cx + std::trunc(rx * std::cos(a) + 0.5);
  double ey = cy - std::trunc(ry * std::sin(a) - 0.5);
  int32_t x1, y1, x2, y2;
  if (pixel_of(cx, &x1) && pixel_of(cy, &y1) && pixel_of(ex, &x2) && pixel_of(ey, &y2))
    line_plot_device(x1, y1, x2, y2, colour);
}

}  // namespace

double gfx_mode_aspect(int32_t mode) {
  switch (mode) {
    case 1:
    case 7:
    case 13: return 5.0 / 6.0;
    case 2:
    case 8: return 5.0 / 12.0;
    case 9:
    case 10: return 35.0 / 48.0;
    default: return 1.0;
  }
}

int64_t circle_steps(double r) {
  double n = std::trunc(2.0 * kPi * r / 4.0 + 0.5);
  if (!(n >= 0.0)) return 0;
  if (n >= double(CIRCLE_STEPS_MAX)) return CIRCLE_STEPS_MAX;
  return int64_t(n);
}

void gfx_circle(double x, double y, double radius, int32_t colour, double start, double end,
                double aspect, int32_t mask) {
  if (error_is_pending()) return;
  ImageRecord* img = image_dest;
  if (image_is_text(img)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }

  // The arc: negative angles are made positive and marked for a radius line.
  double a0 = (mask & GFX_CIRCLE_START) ? start : 0.0;
  double a1 = (mask & GFX_CIRCLE_END) ? end : GFX_TWO_PI;
  bool line0 = false, line1 = false;
  if (a0 < 0.0) {
    a0 = -a0;
    line0 = true;
  }
  if (a1 < 0.0) {
    a1 = -a1;
    line1 = true;
  }
  if (!(a0 <= GFX_TWO_PI) || !(a1 <= GFX_TWO_PI)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  Arc arc{a0, a1, false};
  if (a0 > a1) {
    std::swap(arc.start, arc.end);
    std::swap(line0, line1);
    arc.wrapping = true;
  }

  // The centre moves the graphics cursor; centre and radius in device pixels.
  double cx = x, cy = y;
  if (mask & GFX_CIRCLE_RELATIVE) {
    cx += double(img->gcursor_x);
    cy += double(img->gcursor_y);
  }
  img->gcursor_x = float(cx);
  img->gcursor_y = float(cy);
  double dcx = device_x(img, cx);
  double dcy = device_y(img, cy);
  double r = std::fabs(device_x(img, cx + radius) - dcx);

  double a = (mask & GFX_CIRCLE_ASPECT) ? aspect : gfx_mode_aspect(img->mode);
  double rx = r, ry = r;
  if (a >= 0.0) {
    if (a < 1.0)
      ry = r * a;
    else if (a > 1.0)
      rx = r / a;
  } else if (a > -1.0) {
    ry = r * (a + 1.0);
  }

  // Nothing when the ellipse's box misses the view (or is not a number).
  // Every pixel lies within rx + 1 of the unrounded centre (the centre pixel
  // is up to half a pixel off it, a point's offset up to rx + 0.5), so this
  // margin never drops a pixel that would land in the view: a clipped circle
  // stays the full circle cut to the view.
  bool overlaps = double(img->view_x1) <= dcx + rx + 1.0 &&
                  double(img->view_y1) <= dcy + ry + 1.0 &&
                  dcx - rx - 1.0 <= double(img->view_x2) &&
                  dcy - ry - 1.0 <= double(img->view_y2);
  if (!overlaps) return;

  uint32_t c = (mask & GFX_CIRCLE_COLOR) ? uint32_t(colour) : img->fg_color;
  img->last_color = c;

  double px = round_half_away(dcx);
  double py = round_half_away(dcy);
  int64_t n = circle_steps(r);
  double d = n > 0 ? (kPi / 2.0) / double(n) : 0.0;
  double cos_d = std::cos(d), sin_d = std::sin(d);

  if (line0) radius_line(px, py, rx, ry, arc.start, c);

  // counters[q]: the angle of quadrant q's point, moved after every step.
  double counters[4] = {0.0, kPi, kPi, 2.0 * kPi};
  const double moves[4] = {d, -d, d, -d};
  auto draw = [&](double qx, double qy) {
    if (arc.contains(counters[0])) plot(px + qx, py + qy, c);
    if (arc.contains(counters[1])) plot(px - qx, py + qy, c);
    if (arc.contains(counters[2])) plot(px - qx, py - qy, c);
    if (arc.contains(counters[3])) plot(px + qx, py - qy, c);
  };

  // Each step's point waits as pending; it is dropped when the next point
  // is within a pixel of the last one drawn, else drawn.
  double ux = 1.0, uy = 0.0;
  double last_x = 0.0, last_y = 0.0, pending_x = 0.0, pending_y = 0.0;
  for (int64_t k = 0; k <= n; ++k) {
    double qx = std::trunc(ux * rx + 0.5);
    double qy = std::trunc(ry * uy - 0.5);
    if (k == 0) {
      draw(qx, qy);
      last_x = qx;
      last_y = qy;
    } else if (!(std::fabs(qx - last_x) < 2.0 && std::fabs(qy - last_y) < 2.0)) {
      draw(pending_x, pending_y);
      last_x = pending_x;
      last_y = pending_y;
    }
    pending_x = qx;
    pending_y = qy;
    if (k == n) break;
    double next_x = ux * cos_d + uy * sin_d;
    double next_y = uy * cos_d - ux * sin_d;
    ux = next_x;
    uy = next_y;
    for (int q = 0; q < 4; ++q) counters[q] += moves[q];
  }
  draw(pending_x, pending_y);

  if (line1) radius_line(px, py, rx, ry, arc.end, c);
}
