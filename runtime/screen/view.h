// Coordinates, points, view and window of the graphics statements.
//
// Every image carries its own coordinate state (fields of ImageRecord, see
// runtime/screen/image.h): a view box that clips all drawing, a view origin,
// a coordinate mode, a world window (scale and offset per axis, the world box
// as last set) and the graphics cursor. This file owns that state's rules:
//
//   coordinate mode 0  coordinates are absolute pixels; the view is the whole
//                      image and the origin (0, 0)
//   coordinate mode 1  coordinates are pixels relative to the view origin
//   coordinate mode 2  coordinates are world units: round(v * scale + offset)
//                      (single precision), then the view origin is added
//
// The world-to-device mapping below is the one every graphics statement, text
// at pixel positions and the image transfers use. All rounding from float to
// whole pixels is round_single_to_int32 (nearest, ties to even). The mapped
// result saturates to the int32 range instead of wrapping when the origin is
// added, so absurd coordinates are simply far outside the view.
//
// Drawing goes to image_dest, reads come from image_source. Hardware images
// are never drawn here. Everything runs on the program thread. The rules sit
// with the images, below the display and graphics areas, because the text
// screen maps and clips through them too (text at pixel positions, the clear
// of a graphics page, the width statement's font change).
#pragma once

#include <cstdint>

struct ImageRecord;

// ---- mask bits of the statements ----------------------------------------------------

// gfx_point_plot, gfx_point_plot_bg
constexpr int32_t GFX_POINT_RELATIVE = 1;     // (x, y) is added to the graphics cursor
constexpr int32_t GFX_POINT_COLOR = 2;        // the colour argument is given

// gfx_window_set
constexpr int32_t GFX_WINDOW_COORDS = 1;      // x1, y1, x2, y2 given (else: reset)
constexpr int32_t GFX_WINDOW_SCREEN = 2;      // screen form: world y grows downwards

// gfx_view_set
constexpr int32_t GFX_VIEW_COORDS = 1;        // x1, y1, x2, y2 given (else: whole image)
constexpr int32_t GFX_VIEW_SCREEN = 2;        // screen form: the origin stays (0, 0)
constexpr int32_t GFX_VIEW_FILL = 4;          // fill colour given
constexpr int32_t GFX_VIEW_BORDER = 8;        // border colour given

// gfx_coord_map directions
constexpr int32_t GFX_MAP_WORLD_X_TO_PIXEL = 0;
constexpr int32_t GFX_MAP_WORLD_Y_TO_PIXEL = 1;
constexpr int32_t GFX_MAP_PIXEL_X_TO_WORLD = 2;
constexpr int32_t GFX_MAP_PIXEL_Y_TO_WORLD = 3;

// ---- world-to-device mapping ----------------------------------------------------------

// One coordinate of image `img` as a device pixel, by its coordinate mode
// (see above). Pure: reads only the record.
int32_t view_map_x(const ImageRecord* img, float x);
int32_t view_map_y(const ImageRecord* img, float y);
// Both coordinates at once.
void view_map_point(const ImageRecord* img, float x, float y, int32_t* px, int32_t* py);

// A view-relative pixel (window applied, origin NOT added) of a coordinate of
// image `img`: round(v * scale + offset) in mode 2, round(v) otherwise. The
// point function's cursor forms and gfx_coord_map use it.
int32_t view_relative_x(const ImageRecord* img, float x);
int32_t view_relative_y(const ImageRecord* img, float y);

// Recomputes the window scale and offset of `img` from its stored world box
// for its current view box (default form when world y1 > world y2, screen
// form otherwise). Used by the view statement while a window is in force.
void view_window_recompute(ImageRecord* img);

// ---- pixel accessors -----------------------------------------------------------------------

// Writes one pixel of image_dest at absolute (x, y) with the pixel write rule
// (pixel_write_blended), only when (x, y) lies inside the destination's view
// box (and inside the image). No pending-error test: a drawing primitive.
void pixel_plot_clipped(int32_t x, int32_t y, uint32_t colour);

// Reads one pixel of image_source at absolute (x, y): on 1-byte pixels the
// byte AND the colour mask, on 4-byte pixels the stored 32-bit value, on text
// cells the 16-bit cell. Coordinates outside the image give 0 (callers are
// meant to stay inside; the check keeps a stray read from leaving the pixel
// memory). No pending-error test.
uint32_t pixel_read(int32_t x, int32_t y);

// ---- statements and functions -----------------------------------------------------------

// The point function. second_given == 0: cursor selector n = round(a):
// 0 / 1 the cursor's view-relative pixel x / y (destination), 2 / 3 the
// cursor as stored; other n: error 5. second_given != 0: the pixel of the
// source at world point (a, b), as an unsigned 32-bit number, -1.0 outside
// the source's view. Text destination (one argument) or text source (two
// arguments): error 5. Failures give 0, and so does a call while an error
// is pending (like every statement entry).
double gfx_point_query(float a, float b, int32_t second_given);

// The point statement: moves the graphics cursor to (x, y) (or by (x, y)
// with GFX_POINT_RELATIVE) and plots it in the given colour (GFX_POINT_COLOR)
// or the foreground colour, which becomes the drawing colour. Text
// destination: error 5.
void gfx_point_plot(float x, float y, int32_t colour, int32_t mask);
// The same with the background colour as the default colour.
void gfx_point_plot_bg(float x, float y, int32_t colour, int32_t mask);

// The window statement on image_dest (mask: GFX_WINDOW_*). Keeps the graphics
// cursor on the same pixel. Errors 5: text destination, screen form without
// coordinates, x1 == x2 or y1 == y2.
void gfx_window_set(float x1, float y1, float x2, float y2, int32_t mask);

// The view statement on image_dest (mask: GFX_VIEW_*). Errors 5: text
// destination, coordinates outside the image, screen form / fill / border
// without coordinates. Fills the view (box_fill) and draws a border one pixel
// outside it when asked. Resets the draw angle (0) and draw scale (1).
void gfx_view_set(int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                  int32_t fill_colour, int32_t border_colour, int32_t mask);

// The coordinate conversion function on image_dest (direction GFX_MAP_*).
// Pixel values are view-relative. Text destination or a bad direction:
// error 5, result 0. A window whose scale is 0 (a view one pixel wide or
// high) maps every pixel back to the world box's first coordinate.
float gfx_coord_map(float value, int32_t direction);
