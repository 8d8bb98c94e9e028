// The event thread (see event_cycle.h).
#include "runtime/program/event_cycle.h"

#include <atomic>

#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/timing.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/key_callbacks.h"
#include "runtime/display/key_input.h"
#include "runtime/display/window.h"
#include "runtime/host/host.h"
#include "runtime/program/shutdown.h"
#include "runtime/screen/printer_page.h"

uint32_t bios_tick_count() {
  uint32_t t = time_ms_since_midnight();
  return uint32_t(double(t) * 0.0182);
}

void bios_tick_write() {
  uint32_t ticks = bios_tick_count();
  uint8_t* p = conventional_memory + 0x46C;
  std::atomic_ref<uint8_t>(p[0]).store(uint8_t(ticks));
  std::atomic_ref<uint8_t>(p[1]).store(uint8_t(ticks >> 8));
  std::atomic_ref<uint8_t>(p[2]).store(uint8_t(ticks >> 16));
}

// The frame step: a frame when automatic display is on, then the frame clock.
static void frame_step() {
  frame_build_auto();
  frame_tick_counter.fetch_add(1);
}

// While an external command runs the cycle idles: the first turn after it
// starts builds one last frame and marks the command as seen (-1); later
// turns only sleep. Answers false when no command runs.
static bool shell_idle() {
  int32_t shell = shell_running.load();
  // Only a 1 becomes -1: a command that ended meanwhile has written 0, and
  // that 0 must not be overwritten, or the cycle would idle for good.
  if (shell == 1 && shell_running.compare_exchange_strong(shell, -1)) {
    frame_step();
    vertical_retrace_active = 0;
    return true;
  }
  if (shell == -1) {
    host_sleep_ms(64);
    return true;
  }
  return false;
}

// About one frame time with the retrace flags raised for its last
// millisecond, as a program polling the retrace expects.
static void retrace_wait() {
  host_sleep_ms(15);
  vertical_retrace_latched = 1;
  vertical_retrace_active = 1;
  host_sleep_ms(1);
}

bool event_thread_cycle(bool* turn) {
  // A close request ends the program unless the program handles it itself.
  if (exit_request_bits.load() != 0 && exit_handled_by_program.load() == 0) return false;
  bios_tick_write();
  if (shell_idle()) return true;
  retrace_wait();
  if (program_exit_requested.load()) return false;
  *turn = !*turn;
  printer_page_expire(double(time_ms_since_midnight()) / 1000.0);
  if (*turn) frame_step();
  vertical_retrace_active = 0;
  if (!*turn) lock_keys_sync();
  return true;
}

void event_thread_run() {
  bool turn = false;
  while (event_thread_cycle(&turn)) {
  }
  runtime_shutdown();
}

void event_thread_entry(void*) { event_thread_run(); }
