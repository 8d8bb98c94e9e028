// The event thread (see event_cycle.h).
#include "runtime/program/event_cycle.h"

#include <algorithm>
#include <atomic>

#include "runtime/core/program.h"
#include "runtime/core/timing.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/window.h"
#include "runtime/host/host.h"
#include "runtime/program/shutdown.h"
#include "runtime/screen/printer_page.h"

namespace {

// The frame step: a frame when automatic display is on, then the frame clock.
void frame_step() {
  frame_build_auto();
  frame_tick_counter.fetch_add(1);
}

// A frame asked for outside the turns (frame_build_soon): built at once; the
// frame clock stays.
void frame_soon_take() {
  if (frame_build_requested.exchange(0) != 0) frame_build_auto();
}

// The cycle ends at its next test on a close request (window_close_requested,
// also while an external command runs) or on any end asked for
// (window_end_requested, tested only while no external command runs).

// The idle of a running command ends early: on a close request, and once the
// command is over when the end was asked for meanwhile (the program thread
// then starts no further command and wakes the cycle).
bool command_idle_ends() {
  return window_close_requested() || (shell_running.load() == 0 && window_end_requested());
}

// Waits until the clock reaches `until`, building a frame at once whenever
// one is asked for meanwhile; returns early when ends() holds.
void cycle_wait_until(uint32_t until, bool (*ends)()) {
  for (;;) {
    uint32_t seen = event_wake_word.load();
    frame_soon_take();
    if (ends()) return;
    if (int32_t(until - host_clock_ms()) <= 0) return;
    host_wait(&event_wake_word, seen, until);
  }
}

}  // namespace

void event_cycle_wait_until(uint32_t until) { cycle_wait_until(until, window_end_requested); }

namespace {

// While an external command runs the cycle idles: the first turn after it
// starts builds one last frame and marks the command as seen (-1); later
// turns only wait. Answers false when no command runs.
bool shell_idle() {
  int32_t shell = shell_running.load();
  // Only a 1 becomes -1: a command that ended meanwhile has written 0, and
  // that 0 must not be overwritten, or the cycle would idle for good.
  if (shell == 1 && shell_running.compare_exchange_strong(shell, -1)) {
    frame_step();
    vertical_retrace_active = 0;
    return true;
  }
  if (shell == -1) {
    // The end of the program is not tested while the command runs (its
    // thread cannot stop before the command ends): only a close request, or
    // the end of the command when an end is asked for, cuts the idle short,
    // so an end request never makes the cycle spin.
    cycle_wait_until(host_deadline_in(64), command_idle_ends);
    return true;
  }
  return false;
}

// A time on the clock as a wait's deadline (never the no-deadline value).
uint32_t deadline_at(uint32_t ms) { return ms == HOST_WAIT_FOREVER ? ms - 1 : ms; }

// Waits out the cycle under way, ending at `due`, with the retrace flags
// raised for its last millisecond, as a program polling the retrace expects.
// A cycle already late waits for nothing.
void retrace_wait(uint32_t due) {
  event_cycle_wait_until(deadline_at(due - 1));
  vertical_retrace_latched = 1;
  vertical_retrace_active = 1;
  event_cycle_wait_until(deadline_at(due));
}

// Places the cycle about to run on the clock: it ends at cycle->due, one
// cycle after the last one ended however long that one's work or rest took,
// so no part of a cycle is lost. The first cycle, the first after an
// external command, and one that finds itself more than EVENT_CATCH_UP_MS
// behind (the thread was held up: a dialog, a stopped process) start the
// count anew from now; a lag within it is made up by cycles that do not
// wait.
void cycle_place(EventCycle* cycle) {
  uint32_t now = host_clock_ms();
  int32_t late = int32_t(now - cycle->due);
  if (!cycle->placed || late > int32_t(EVENT_CATCH_UP_MS) || late < -int32_t(EVENT_CYCLE_MS)) {
    cycle->due = now + EVENT_CYCLE_MS;
    cycle->placed = true;
  }
}

// The cycle under way has ended: the next one ends a cycle later.
void cycle_passed(EventCycle* cycle) {
  cycle->turn = !cycle->turn;
  cycle->due += EVENT_CYCLE_MS;
}

}  // namespace

int32_t event_rest_cycles(int32_t tick_counter, bool turn) {
  // Frame turns until bit 3 of the frame clock flips (the blink and cursor
  // phase change): the cycle of that turn must run.
  // The k-th frame turn from now builds with the clock at tick_counter + k - 1;
  // the phase changes when that is a multiple of 8.
  int32_t frame_turns = 1 + ((8 - (tick_counter & 7)) & 7);
  // The turn bit flips every cycle and a frame turn is one that sets it.
  int32_t cycles = 2 * frame_turns - (turn ? 0 : 1);
  return cycles - 1;  // the cycles before it
}

namespace {

// Rests while nobody can see the cycle: the program thread waits (it reads
// neither the tick count nor the retrace flags then, and draws nothing), no
// external command runs and the printer page holds nothing to hand over.
// The cycles that pass meanwhile are counted as if run (a frame turn that
// could change nothing advances only the frame clock), so the blink phases
// keep their times; the thread wakes for the cycle that changes the phase,
// or when woken. A rest cut short counts the cycles whose end has passed;
// the one under way goes on where it stands, rested or run. Answers false
// when it did not rest.
bool rest(EventCycle* cycle) {
  if (!program_waiting.load() || shell_running.load() != 0 || printer_page.dirty.load() != 0) return false;
  int32_t cycles = event_rest_cycles(frame_tick_counter.load(), cycle->turn);
  if (cycles <= 0) return false;
  uint32_t seen = event_wake_word.load();
  event_thread_resting.store(1);
  if (!program_waiting.load()) {  // it left its wait meanwhile
    event_thread_resting.store(0);
    return false;
  }
  // What the program drew before it began to wait shows now, not after the
  // rest (a frame that finds nothing new is skipped); not when the clock
  // stands at a phase boundary, whose new phase belongs to the next turn.
  if ((frame_tick_counter.load() & 7) != 0) frame_build_auto();
  // The rested cycles end at due, due + one cycle, ..., the last at until.
  uint32_t until = cycle->due + uint32_t(cycles - 1) * EVENT_CYCLE_MS;
  uint32_t now = host_clock_ms();
  while (!window_end_requested() && !frame_build_requested.load() && program_waiting.load() &&
         int32_t(until - now) > 0) {
    host_wait(&event_wake_word, seen, deadline_at(until));
    seen = event_wake_word.load();
    now = host_clock_ms();
  }
  event_thread_resting.store(0);
  int32_t ended = int32_t(now - cycle->due);
  int32_t passed = ended < 0 ? 0 : std::min(cycles, ended / int32_t(EVENT_CYCLE_MS) + 1);
  for (int32_t i = 0; i < passed; i++) {
    cycle_passed(cycle);
    if (cycle->turn) frame_tick_counter.fetch_add(1);
  }
  vertical_retrace_active = 0;
  frame_soon_take();
  return true;
}

}  // namespace

bool event_thread_cycle(EventCycle* cycle) {
  // A close request ends the program unless the program handles it itself.
  if (window_close_requested()) return false;
  bios_tick_write();
  if (shell_idle()) {
    cycle->placed = false;  // the cycles start anew once the command is over
    return true;
  }
  cycle_place(cycle);
  // A rest ends early on an end request, which must end the cycle here: the
  // next cycle would rest again and find it at once, again and again.
  if (rest(cycle)) return !window_end_requested();
  retrace_wait(cycle->due);
  // The wait ended early for an end request: this cycle is the last.
  if (window_end_requested()) return false;
  cycle_passed(cycle);
  printer_page_expire(double(time_ms_since_midnight()) / 1000.0);
  if (cycle->turn) frame_step();
  vertical_retrace_active = 0;
  return true;
}

void event_thread_run() {
  EventCycle cycle;
  while (event_thread_cycle(&cycle)) {
  }
  runtime_shutdown();
}

void event_thread_entry(void*) { event_thread_run(); }
