// The display layers' order and the overlay image.
#include "runtime/display/display_layers.h"

#include "runtime/core/error.h"

// position[id] is layer id's drawing position; the entries are atomic because the window thread
// and the frame builder read them.
DisplayLayerOrder display_layer_order;
std::atomic<int32_t> display_overlay_image{0};

void display_layers_reset() {
  display_layer_order.position[0].store(0);
  display_layer_order.position[DISPLAY_LAYER_SOFTWARE].store(1);
  display_layer_order.position[DISPLAY_LAYER_HARDWARE].store(2);
  display_layer_order.position[DISPLAY_LAYER_GL].store(3);
  display_layer_order.position[DISPLAY_LAYER_SECOND_HARDWARE].store(4);
  display_overlay_image.store(0);
}

// Ids outside 1..4, including 0, answer 0, the same as an undrawn layer.
int32_t display_layer_position(int32_t layer_id) {
  if (layer_id < 1 || layer_id > 4) return 0;
  return display_layer_order.position[layer_id].load(std::memory_order_relaxed);
}

// Every id is checked before any store, so an error changes nothing; 0 may repeat. Example (4, 1,
// 2, 3): GL gets 1, software 2, hardware 3, second hardware 4. An id left out is set to 0 and not
// drawn.
void display_order_set(int32_t p1, int32_t p2, int32_t p3, int32_t p4) {
  if (error_is_pending()) return;
  const int32_t ids[4] = {p1, p2, p3, p4};
  bool seen[5] = {};
  for (int32_t id : ids) {
    if (id < 0 || id > 4 || (id != 0 && seen[id])) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    seen[id] = true;
  }
  int32_t position[5] = {};
  for (int32_t i = 0; i < 4; i++)
    if (ids[i] != 0) position[ids[i]] = i + 1;
  for (int32_t id = 1; id <= 4; id++) display_layer_order.position[id].store(position[id]);
}

void display_order_gl_preset(int32_t kind) {
  if (error_is_pending()) return;
  // Preset 3 leaves only the GL layer with a position; the other layers get 0.
  if (kind == 1) display_order_set(4, 1, 2, 3);
  else if (kind == 2) display_order_set(1, 2, 4, 3);
  else if (kind == 3) display_order_set(4, 0, 0, 0);
}

void display_overlay_image_set(int32_t handle) {
  if (error_is_pending()) return;
  // The handle is stored without checking that it names a hardware image.
  display_overlay_image.store(handle);
}
