// The display callback's own state, and the texture upload it goes through:
// for the callback and for tests that look inside it.
//
// Threads: window thread only.
#pragma once

#include <cstdint>

#include "runtime/display/display_geometry.h"

struct DisplayCallbackState {
  int32_t in_display;              // no re-entry
  int32_t frame_texture;           // list index of the software frame's hardware image, 0 none
  int32_t bar_texture;             // list index of the 1 x 1 bar image, 0 until first used
  DisplayGeometry drawn_geometry;  // the geometry the projections were last set up for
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
  int64_t rows_drawn;              // frame rows drawn by the last display
};
extern DisplayCallbackState display_callback_state;

// Replaces rows first_row .. first_row + rows - 1 of the texture that shows
// the software frame with those of a new frame of the same size (`pixels` is
// the whole frame, `width` pixels a row; glTexSubImage2D). A seam: tests
// replace it to see what the display callback uploads;
// display_texture_update_reset puts glTexSubImage2D back.
extern void (*display_texture_update)(uint32_t texture, int32_t width, int32_t first_row,
                                      int32_t rows, const uint32_t* pixels);
void display_texture_update_reset();
