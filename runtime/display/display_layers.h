// The display layers: their drawing order and the overlay image drawn over
// all of them.
//
// Threads: display_order_set, display_order_gl_preset and
// display_overlay_image_set run on the program thread; they write words that
// the display callback (window thread) and the frame builder read.
#pragma once

#include <atomic>
#include <cstdint>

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

// Back to the start: software frame 1, hardware layer 2, GL layer 3, second
// hardware layer 4; no overlay.
void display_layers_reset();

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
