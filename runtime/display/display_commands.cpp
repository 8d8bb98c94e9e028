// The render-command runner of the display callback.
#include "runtime/display/display_commands.h"

#include "runtime/core/alert.h"
#include "runtime/core/handle_list.h"
#include "runtime/display/hardware_image.h"
#include "runtime/display/renderer.h"

// Carries pass_count, pass2_start and pass1_end from the first hardware-layer pass of a display to
// the second; window_commands_drawn is counted here and read by the redisplay timer.
DisplayCommandsState display_commands_state;

namespace {

// Reports a broken chain: the serial being shown, the order of the oldest kept command (0 when
// that handle resolves to nothing) and the handle that failed. Callers return right after, leaving
// the rest of the chain for a later display.
void command_missing(int64_t latest, int32_t index) {
  HardwareCommand* kept = static_cast<HardwareCommand*>(
      list_get(hardware_command_list, hardware_commands.oldest_kept.load()));
  alert_number(latest);
  alert_number(kept ? kept->order : 0);
  alert_number(index);
  alert_text("Renderer: Command does not exist.");
}

// The four kinds that go through hardware_command_draw; any other kind except HARDWARE_CMD_FREE is
// only marked done.
bool is_drawing(int64_t kind) {
  return kind == HARDWARE_CMD_PUT_RECT || kind == HARDWARE_CMD_TRIANGLE_2D ||
         kind == HARDWARE_CMD_TRIANGLE_3D || kind == HARDWARE_CMD_DEPTH_CLEAR;
}

// The release store of last_rendered publishes the rendered flag to acquire readers. The
// compare-exchange fills oldest_kept only while it is still 0, so the first command ever run
// becomes the oldest kept and later calls leave it alone.
void command_done(int32_t index, HardwareCommand* c) {
  c->rendered.store(1, std::memory_order_relaxed);
  hardware_commands.last_rendered.store(index, std::memory_order_release);
  int32_t unset = 0;
  hardware_commands.oldest_kept.compare_exchange_strong(unset, index);
}

}  // namespace

// Example with latest 7 and chain orders 5, 6, 7, 7, 8: the first pass catches up 5 and 6,
// remembers the first 7 in pass2_start, runs both 7s, sets pass1_end to the second 7 and stops at
// 8. The second pass walks from the first 7 and stops after the second.
void display_commands_run(int32_t layer_value, int64_t latest) {
  DisplayCommandsState& st = display_commands_state;
  // Without a list, pass_count is not advanced, so the next call is still treated as a first pass.
  if (!hardware_command_list) return;
  bool first_pass = st.pass_count == 0;
  st.pass_count++;
  int32_t cur;
  if (first_pass) {
    st.pass2_start = 0;
    st.pass1_end = 0;
    int32_t last = hardware_commands.last_rendered.load(std::memory_order_acquire);
    // last_rendered 0 means nothing has run yet, so the walk starts at the chain's head.
    if (last == 0) {
      cur = hardware_commands.first.load(std::memory_order_acquire);
    } else {
      HardwareCommand* l = static_cast<HardwareCommand*>(list_get(hardware_command_list, last));
      if (l) {
        cur = l->next.load(std::memory_order_acquire);
      } else {
        // Cannot happen while the pruner keeps the last rendered command;
        // walk from the oldest kept one and skip what was rendered.
        alert_text("Rendering: Last HGC is NULL!");
        cur = hardware_commands.oldest_kept.load(std::memory_order_acquire);
        if (cur == 0) cur = hardware_commands.first.load(std::memory_order_acquire);
      }
    }
    // Catch-up: commands of frames older than the one shown.
    while (cur != 0) {
      HardwareCommand* c = static_cast<HardwareCommand*>(list_get(hardware_command_list, cur));
      if (!c) {
        command_missing(latest, cur);
        return;
      }
      if (c->order >= latest) break;
      // The rendered flag keeps a command from running twice, for example when the fallback start
      // revisits commands already run.
      if (!c->rendered.load(std::memory_order_relaxed)) {
        if (c->kind == HARDWARE_CMD_FREE) free_hardware_img(c->source);
        else if (is_drawing(c->kind) && c->destination > 0) hardware_command_draw(c);
        command_done(cur, c);
      }
      cur = c->next.load(std::memory_order_acquire);
    }
    // pass2_start is set only when the stopping command belongs exactly to latest; a newer serial
    // or the chain's end leaves it 0, so this pass returns and the second pass returns too.
    if (cur != 0) {
      HardwareCommand* c = static_cast<HardwareCommand*>(list_get(hardware_command_list, cur));
      if (c && c->order == latest) st.pass2_start = cur;
    }
    if (st.pass2_start == 0) return;
  } else {
    cur = st.pass2_start;
    // pass1_end 0 means the first pass ran no command of latest.
    if (cur == 0 || st.pass1_end == 0) return;
  }
  // The commands of the serial shown.
  while (cur != 0) {
    HardwareCommand* c = static_cast<HardwareCommand*>(list_get(hardware_command_list, cur));
    if (!c) {
      command_missing(latest, cur);
      return;
    }
    if (c->order != latest) break;
    if (first_pass) {
      if (c->kind == HARDWARE_CMD_FREE) free_hardware_img(c->source);
      else if (is_drawing(c->kind) && (c->destination > 0 || c->destination == layer_value)) {
        hardware_command_draw(c);
        if (c->destination == layer_value) st.window_commands_drawn++;
      }
      command_done(cur, c);
      st.pass1_end = cur;
    } else {
      if (is_drawing(c->kind) && c->destination == layer_value) {
        hardware_command_draw(c);
        st.window_commands_drawn++;
      }
      // Commands queued after the first pass belong to the next display: the
      // first pass has not run their image destinations and frees.
      if (cur == st.pass1_end) break;
    }
    cur = c->next.load(std::memory_order_acquire);
  }
}

// A last_rendered handle that no longer resolves also counts as waiting, so the display runs and
// takes the fallback start.
bool display_commands_waiting() {
  if (!hardware_command_list) return false;
  int32_t last = hardware_commands.last_rendered.load(std::memory_order_acquire);
  if (last == 0) return hardware_commands.first.load(std::memory_order_acquire) != 0;
  auto* l = static_cast<HardwareCommand*>(list_get(hardware_command_list, last));
  return !l || l->next.load(std::memory_order_acquire) != 0;
}

// Compares only the tail handle with last_rendered and resolves no handle, which keeps it callable
// from any thread; a tail of 0 means an empty chain.
bool display_commands_appended() {
  int32_t last = hardware_commands.last.load(std::memory_order_acquire);
  return last != 0 && last != hardware_commands.last_rendered.load(std::memory_order_acquire);
}
