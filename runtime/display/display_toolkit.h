// The toolkit calls of the display (redisplay, timer, window size, full
// screen, presenting the picture): a seam for tests without a window.
//
// Threads: the display's callbacks call them on the window thread;
// display_redisplay_wake arms the timer from any thread.
#pragma once

#include <cstdint>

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
  // True once another client has destroyed the window: the display then
  // draws and shows nothing (null: never).
  bool (*window_gone)();
};
extern DisplayToolkit display_toolkit;

// Puts freeglut back.
void display_toolkit_reset();
