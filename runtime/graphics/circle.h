// Circles, ellipses and arcs drawn into image_dest (the circle statement).
//
// A circle is traced one quadrant at a time by a unit vector turned by a
// fixed angle per step; each step's point is mirrored into the four
// quadrants and plotted through pixel_plot_clipped, so a clipped circle is
// exactly the full circle cut to the view. An arc keeps the pixels whose
// quadrant's angle counter lies between its start and end angle (or outside
// them when the start is the larger); a negative angle also draws a radius
// line from the centre to that end of the arc.
//
// All geometry is in double: the device centre and radius (the centre
// rounded half away from zero), the step count, each step's point and the
// radius-line ends. Any pixel coordinate that does not fit 32 bits is simply
// skipped (it lies far outside every view), so NaN, infinite and huge
// arguments cannot reach an integer conversion. The step count is held at
// CIRCLE_STEPS_MAX per quadrant; that only matters for radii above about
// 2.6 million pixels, whose points then lie further apart than a pixel.
//
// Program thread only. sin and cos come from the maths library.
#pragma once

#include <cstdint>

// gfx_circle mask bits
constexpr int32_t GFX_CIRCLE_RELATIVE = 1;  // centre relative to the graphics cursor
constexpr int32_t GFX_CIRCLE_COLOR = 2;     // colour given
constexpr int32_t GFX_CIRCLE_START = 4;     // start angle given
constexpr int32_t GFX_CIRCLE_END = 8;       // end angle given
constexpr int32_t GFX_CIRCLE_ASPECT = 16;   // aspect given

constexpr double GFX_TWO_PI = 6.283185307179586;
constexpr int64_t CIRCLE_STEPS_MAX = int64_t(1) << 22;

// The pixel aspect of a screen mode, used by circles and the drawing
// language when no aspect is given: 5/6 for modes 1, 7 and 13, 5/12 for 2
// and 8, 35/48 for 9 and 10, 1 for every other mode.
double gfx_mode_aspect(int32_t mode);

// Steps per quadrant for a device radius r (before the aspect is applied):
// trunc(2 pi r / 4 + 0.5), at most CIRCLE_STEPS_MAX; 0 for NaN or r < 0.
int64_t circle_steps(double r);

// The circle statement. Centre (x, y) and radius in the destination's
// coordinates, angles in radians (0 to 2 pi, a negative one drawing a radius
// line), aspect > 1 narrowing the ellipse, 0..1 flattening it. The graphics
// cursor moves to the centre; the colour (given or the foreground) becomes
// the drawing colour unless the ellipse lies wholly outside the view. A NaN
// radius or centre draws nothing. Error 5: text destination, an angle beyond
// 2 pi or NaN.
void gfx_circle(double x, double y, double radius, int32_t colour, double start, double end,
                double aspect, int32_t mask);
