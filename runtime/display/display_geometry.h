// The display geometry: where the frame lies in the window, and the helpers
// that map frame pixels to window pixels. The renderer maps the window
// corners of image rectangles through display_map_rect, which starts a
// rectangle where display_map_x and display_map_y place its first pixel;
// triangles are widened over the same scales and origin by
// gl_triangle_widen (renderer.h). The display callback takes the black bars
// from display_bar_rects. The mouse maps the other way, window pixels back
// to frame pixels, from display_geometry_snapshot
// (mouse_message_position). display_map_x_end, display_map_y_end,
// display_scaled_width and display_scaled_height answer the same geometry
// for a pixel's last window pixel and the rectangle's size; nothing in the
// runtime asks for those yet.
//
// Threads: the display callback (window thread) is the one writer of
// display_geometry and reads it directly, as do the renderer and the mapping
// helpers, which run on the window thread too. Other threads take
// display_geometry_snapshot. display_geometry_compute is pure.
#pragma once

#include <cstdint>

// Where the frame lies in the window.
struct DisplayGeometry {
  int32_t frame_width;    // the frame being shown
  int32_t frame_height;
  int32_t client_width;   // the window's client area
  int32_t client_height;
  int32_t x1, y1, x2, y2; // display rectangle, inclusive window pixels
  int32_t width;          // rectangle size: x2 - x1 + 1 (0 when empty)
  int32_t height;
  float scale_x;          // rectangle size / frame size; 0 when either is empty
  float scale_y;
  int32_t smoothing;      // 0 or 1
  int32_t bar_side;       // 0 none, 1 bars left and right, 2 bars top and bottom
};

extern DisplayGeometry display_geometry;

// A consistent copy of display_geometry (any thread).
DisplayGeometry display_geometry_snapshot();

// Back to the start: a 640 x 400 frame shown one to one in a 640 x 400 window.
void display_geometry_reset();

// Sets the frame size and the window's client size (the display callback,
// before display_geometry_update).
void display_geometry_sizes_set(int32_t frame_width, int32_t frame_height, int32_t client_width,
                                int32_t client_height);

// Recomputes display_geometry from its frame and client size and the scaling
// state (FullscreenState current mode and smoothing, WindowState scaling mode).
void display_geometry_update();

// The same from explicit inputs (pure): full_screen_mode 0 off, 1 stretched,
// 2 square pixels; scaling_mode 0 none, 1 stretch, 2 stretch with smoothing.
void display_geometry_compute(DisplayGeometry* g, int32_t full_screen_mode,
                              int32_t full_screen_smoothing, int32_t scaling_mode);

// Frame pixel -> window pixel where it starts: round(x x scale) + x1.
int32_t display_map_x(float x);
int32_t display_map_y(float y);
// Frame pixel -> window pixel where it ends: round(scale x (x + 1) - 1) + x1.
int32_t display_map_x_end(float x);
int32_t display_map_y_end(float y);

// A frame rectangle in window pixels: X1 = round(x1 x scale) + rect x1,
// width = trunc(0.99 + (|x2 - x1| + 1) x scale), X2 = X1 + width - 1; y alike.
struct DisplayRect {
  int32_t x1, y1, x2, y2;
};
DisplayRect display_map_rect(float x1, float y1, float x2, float y2);

int32_t display_scaled_width();
int32_t display_scaled_height();

// The black bars in window pixels (inclusive): the parts of the client area
// left and right of the display rectangle (bar side 1) or above and below it
// (bar side 2). Answers how many of the two are non-empty (0 without bars);
// an empty one is skipped, so first always holds a bar when the answer is 1.
int32_t display_bar_rects(DisplayRect* first, DisplayRect* second);
