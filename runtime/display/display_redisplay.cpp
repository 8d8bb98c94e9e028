// The redisplay timer.
#include "runtime/display/display_redisplay.h"

#include <algorithm>
#include <atomic>

#include "runtime/core/timing.h"
#include "runtime/display/display_commands.h"
#include "runtime/display/display_toolkit.h"
#include "runtime/display/frame_state.h"
#include "runtime/display/window_state.h"
#include "runtime/host/host.h"

// The redisplay timer runs only while something waits to be shown. Its three
// words: armed (a timer is on its way or running), wanted (a waker saw
// something new since the last tick) and the clock of the last redisplay it
// posted, which keeps redisplays at least one period apart.
namespace {
std::atomic<int32_t> redisplay_armed{1};
std::atomic<int32_t> redisplay_wanted{0};
std::atomic<uint32_t> redisplay_last_ms{0};
}  // namespace

void display_redisplay_reset() {
  redisplay_armed.store(1);  // start-up arms the timer first
  redisplay_wanted.store(0);
  redisplay_last_ms.store(0);
}

int32_t display_timer_period(double rate) {
  if (!(rate >= 1.0)) rate = 1.0;  // the rate statement keeps it within 1..200
  int32_t d = static_cast<int32_t>(1000.0 / rate);
  return std::max(1, d);
}

bool display_redisplay_work_waiting() {
  if (redisplay_wanted.exchange(0) != 0) return true;
  if (fullscreen_state.request.load() != -1 || window_state.redraw_request.load() != 0) return true;
  if (display_commands_appended()) return true;
  int64_t presented = frame_ring.last_presented_serial.load();
  for (const DisplayFrame& f : frame_ring.slots)
    if (f.state.load(std::memory_order_acquire) == FRAME_SLOT_READY && f.order.load() > presented) return true;
  // Commands drawn on a window layer last time vanish with the next serial.
  return display_commands_state.window_commands_drawn != 0 &&
         frame_ring.latest_ready_serial.load() != presented;
}

void on_glut_redisplay_timer(int value) {
  if (display_redisplay_work_waiting()) {
    display_toolkit.post_redisplay();
    redisplay_last_ms.store(host_clock_ms());
    display_toolkit.timer_arm(static_cast<uint32_t>(display_timer_period(display_rate.load())),
                              on_glut_redisplay_timer, value);
    return;
  }
  redisplay_armed.store(0);
  // A wake that came while this tick looked finds the timer still armed and
  // leaves it: it is taken up here.
  if (redisplay_wanted.load() != 0 && redisplay_armed.exchange(1) == 0)
    display_toolkit.timer_arm(0, on_glut_redisplay_timer, value);
}

void display_redisplay_wake() {
  redisplay_wanted.store(1);
  if (redisplay_armed.exchange(1) != 0) return;
  uint32_t period = static_cast<uint32_t>(display_timer_period(display_rate.load()));
  uint32_t since = host_clock_ms() - redisplay_last_ms.load();
  display_toolkit.timer_arm(since >= period ? 0 : period - since, on_glut_redisplay_timer, 0);
}

void display_frame_serial_advanced(bool built) {
  if (built || display_commands_appended()) display_redisplay_wake();
}

bool display_redisplay_armed() { return redisplay_armed.load() != 0; }
