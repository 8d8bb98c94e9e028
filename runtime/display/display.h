// The display: the callback that puts the newest ready frame on the window,
// the display layers and their order, the redisplay timer and the reshape
// callback. The display geometry is display_geometry.h's.
//
// Everything here runs on the window thread except display_order_set,
// display_order_gl_preset and display_overlay_image_set (program thread:
// they write words the display callback and the frame builder read).
//
// The window-size bookkeeping lives in WindowState (window.h); the display
// callback writes it together with the reshape callback. Every size request
// made here (glutReshapeWindow) sets the wait-for-reshape flag; a request
// that the window system refuses or clamps would otherwise leave it set, so
// a request gets no answer after DISPLAY_RESHAPE_TIMEOUT_MS of waiting clears
// it again, and a size the window system refused is not asked for again
// until the frame size changes.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/display/display_geometry.h"

// ---- layers -------------------------------------------------------------------------------

enum : int32_t {
  DISPLAY_LAYER_SOFTWARE = 1,         // the software frame
  DISPLAY_LAYER_HARDWARE = 2,         // render commands with destination 0
  DISPLAY_LAYER_SECOND_HARDWARE = 3,  // render commands with destination -1
  DISPLAY_LAYER_GL = 4,               // has a position, draws nothing
};

// Drawing position (1..4, 0 = not drawn) of each layer, indexed by layer id.
struct DisplayLayerOrder {
  std::atomic<int32_t> position[5];  // [0] unused
};

extern DisplayLayerOrder display_layer_order;

// Position of a layer id (0 for ids outside 1..4).
int32_t display_layer_position(int32_t layer_id);

// Each argument is 0 or a layer id for drawing positions 1..4; an id outside
// 0..4 or a non-zero id given twice: error 5 and nothing changes.
void display_order_set(int32_t p1, int32_t p2, int32_t p3, int32_t p4);
// 1 = (4, 1, 2, 3), 2 = (1, 2, 4, 3), 3 = (4, 0, 0, 0); other kinds nothing.
void display_order_gl_preset(int32_t kind);

// A hardware-image handle drawn over everything (0 = none). A handle that
// names no live hardware image draws nothing.
extern std::atomic<int32_t> display_overlay_image;
void display_overlay_image_set(int32_t handle);

// ---- callbacks (window thread) ----------------------------------------------------------------

void on_glut_display();
void on_glut_redisplay_timer(int value);
void on_glut_reshape(int width, int height);

// The redisplay timer. It runs only while something waits to be shown: a
// tick posts a redisplay and re-arms itself after one period when a new
// frame, a render command, a full-screen or redraw request or a wake is
// waiting; otherwise it stops. display_redisplay_wake (the frame builder, a
// reshape, an expose) starts it again, no sooner than one period after the
// last redisplay it posted, so redisplays never come faster than
// display_rate. Start-up arms it first after 8 ms.
//
// The period: max(1, trunc(1000 / rate)) ms.
int32_t display_timer_period(double rate);
// Any thread.
void display_redisplay_wake();
// The frame builder after every build or skip (event or program thread):
// wakes the timer for a built frame, or for a new serial when render
// commands wait for it.
void display_frame_serial_advanced(bool built);
// True when a tick would post a redisplay now (clears the wake). Window thread.
bool display_redisplay_work_waiting();
// Replaces rows first_row .. first_row + rows - 1 of the texture that shows
// the software frame with those of a new frame of the same size (`pixels` is
// the whole frame, `width` pixels a row; glTexSubImage2D). Tests replace it.
extern void (*display_texture_update)(uint32_t texture, int32_t width, int32_t first_row,
                                      int32_t rows, const uint32_t* pixels);

// True while the timer is armed (tests).
bool display_redisplay_armed();

// A size request without a reshape answer is given up after this long.
constexpr uint32_t DISPLAY_RESHAPE_TIMEOUT_MS = 500;

// The toolkit calls of the display, a seam for tests without a window.
// display_toolkit_reset puts freeglut back.
struct DisplayToolkit {
  void (*post_redisplay)();
  void (*timer_arm)(uint32_t ms, void (*callback)(int), int value);
  void (*reshape_window)(int width, int height);
  void (*full_screen)();
  void (*swap_buffers)();
  // Puts width x height pixels (0xAARRGGBB, the top row first; alpha is not
  // shown) on the window's client area at x, y from its top-left corner,
  // leaving the back buffer as it is; false when the window system cannot
  // take them, and the display swaps (null: never).
  bool (*put_pixels)(int32_t x, int32_t y, int32_t width, int32_t height, const uint32_t* pixels);
};
extern DisplayToolkit display_toolkit;
void display_toolkit_reset();

// State of the display callback (window thread only; readable by tests).
struct DisplayCallbackState {
  int32_t in_display;            // no re-entry
  int32_t frame_texture;         // list index of the software frame's hardware image, 0 none
  int32_t bar_texture;           // list index of the 1 x 1 bar image, 0 until first used
  int32_t pass_count;            // hardware-layer passes run in this display
  int32_t pass2_start;           // first command of serial latest (pass 1 remembers it)
  int32_t pass1_end;             // last command handled by pass 1 (pass 2 stops after it)
  uint32_t reshape_request_ms;   // clock when wait-for-reshape was last set here
  int32_t reshape_request_w;     // the size last asked for
  int32_t reshape_request_h;
  int32_t refused_w;             // a size the window system refused or clamped, 0 none
  int32_t refused_h;
  DisplayGeometry drawn_geometry;  // the geometry the projections were last set up for
  int32_t window_commands_drawn;   // render commands drawn on a window layer by the last display
  // The back buffer holds the software frame kept in shown_pixels and
  // nothing else, and the screen shows it: the next frame of that size only
  // redraws and shows the rows that differ. Set only after a present that
  // keeps the back buffer (rows read back and put on the window); a swap
  // leaves it undefined.
  int32_t back_holds_frame;
  uint32_t* shown_pixels;          // the frame the back buffer holds (grows, kept)
  int64_t shown_serial;            // its serial
  int64_t shown_capacity;          // pixels allocated
  int32_t shown_width, shown_height;
  uint32_t* read_pixels;           // rows read back for put_pixels (grows, kept)
  int64_t read_capacity;           // pixels allocated
  int64_t rows_drawn;              // frame rows drawn by the last display (tests)
};
extern DisplayCallbackState display_callback_state;

// Puts the geometry, layer order, overlay, toolkit seam and callback state
// back to their start values (start-up defaults; tests). No OpenGL call.
void display_init();

// ---- pieces of the display callback (exposed for tests) ---------------------------------

// The callback's window step: keeps the window size in step with the frame and acts on a
// pending full-screen request (toolkit calls through display_toolkit).
void display_window_sync(int32_t frame_width, int32_t frame_height);

// Runs the render commands at a hardware layer's position: layer_value 0 or
// -1; the first pass of a display also catches up older serials, runs image
// destinations and frees. latest is the serial being shown.
void display_commands_run(int32_t layer_value, int64_t latest);
