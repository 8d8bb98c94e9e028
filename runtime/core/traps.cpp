#include "runtime/core/traps.h"

#include <cstring>
#include <mutex>

#include <cmath>
#include <cstdlib>
#include <new>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/timing.h"
#include "runtime/host/host.h"

constinit KeyDefinition key_definitions[KEY_TRAP_COUNT];
int32_t key_trap_guard = 0;

constinit StrigTrap strig_traps[STRIG_TRAP_COUNT];
int32_t strig_trap_guard = 0;

TimerTrap* timer_traps = nullptr;
int32_t timer_trap_count = 0;
std::atomic<int32_t> timer_table_handshake{0};
std::atomic<int32_t> timer_thread_running{0};
std::atomic<uint32_t> timer_thread_scans{0};
std::atomic<uint32_t> timer_wake_word{0};

void timer_thread_wake() { host_wake(&timer_wake_word); }

namespace {

// Freed timer numbers, most recent on top: timer_free_stack[0 .. top - 1].
int32_t* timer_free_stack = nullptr;
int32_t timer_free_capacity = 0;
int32_t timer_free_top = 0;

// ---- shared helpers ------------------------------------------------------------------------

// Counts one event for a trap that is on (one more, 8-bit) or stopped
// (exactly one held); an off trap counts nothing.
void trap_count(std::atomic<uint8_t>& state, std::atomic<uint8_t>& pending) {
  uint8_t s = state.load();
  if (s == TRAP_ON) {
    pending.fetch_add(1);
  } else if (s == TRAP_STOPPED) {
    pending.store(1);
  } else {
    return;
  }
  event_pending = 1;
}

// The on / off / stop kinds shared by key and button traps.
void trap_apply_kind(std::atomic<uint8_t>& state, std::atomic<uint8_t>& pending, int32_t kind) {
  switch (kind) {
    case TRAP_CONTROL_ON:
      state = TRAP_ON;
      if (pending.load()) event_pending = 1;
      break;
    case TRAP_CONTROL_OFF:
      state = TRAP_OFF;
      pending = 0;
      break;
    case TRAP_CONTROL_STOP:
      state = TRAP_STOPPED;
      if (pending.load()) pending = 1;
      break;
    default:
      break;
  }
}

void handler_run(int32_t handler_id, uint64_t target) {
  if (core_hooks.trap_handler) core_hooks.trap_handler(handler_id, target);
}

// ---- key traps ---------------------------------------------------------------------------------

void key_entry_clear(KeyDefinition& k) {
  k.handler_id = 0;
  k.target = 0;
  k.state = TRAP_OFF;
  k.pending = 0;
  k.key_code = 0;
  k.alternate_key_code = 0;
  k.scan_code = 0;
  k.shift_flags = 0;
  k.label = nullptr;
}

}  // namespace

void key_trap_defaults_set() {
  for (KeyDefinition& k : key_definitions) key_entry_clear(k);
  for (int32_t i = 0; i < KEY_TRAP_COUNT; i++) key_label_publish(i, nullptr, 0);
  for (int32_t i = 1; i <= 10; i++) key_definitions[i].key_code = 0x3B00 + (i - 1) * 0x100;
  static const int32_t arrows[4][2] = {
      {0x4800, 100264},  // 11 Up
      {0x4B00, 100260},  // 12 Left
      {0x4D00, 100262},  // 13 Right
      {0x5000, 100258},  // 14 Down
  };
  for (int32_t i = 0; i < 4; i++) {
    key_definitions[11 + i].key_code = arrows[i][0];
    key_definitions[11 + i].alternate_key_code = arrows[i][1];
  }
  key_definitions[30].key_code = 0x8500;  // F11
  key_definitions[31].key_code = 0x8600;  // F12
}

void key_trap_register(int32_t n, int32_t handler_id, uint64_t target) {
  if (error_is_pending()) return;
  if (n < 1 || n > 31) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  KeyDefinition& k = key_definitions[n];
  k.target = target;
  k.handler_id = handler_id;
  k.pending = 0;
}

void key_trap_control(int32_t n, int32_t kind) {
  if (error_is_pending()) return;
  if (n < 0 || n > 31) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  int32_t first = n, last = n;
  if (n == 0) last = KEY_TRAP_COUNT - 1;
  for (int32_t i = first; i <= last; i++)
    trap_apply_kind(key_definitions[i].state, key_definitions[i].pending, kind);
}

void key_trap_event_count(int32_t n) {
  if (n < 0 || n >= KEY_TRAP_COUNT) return;
  trap_count(key_definitions[n].state, key_definitions[n].pending);
}

// ---- button traps -------------------------------------------------------------------------------

namespace {

// Works out the table entry of (n, controller): -1 with error 5 raised for
// bad arguments, -2 for a button or controller above 256 (ignored).
int32_t strig_entry(int32_t n, int32_t controller, bool controller_given) {
  if (n < 0 || n > 65535) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return -1;
  }
  if (!controller_given) {
    controller = 1;
    if (n & 2) {
      controller = 2;
      n -= 2;
    }
  } else if (controller < 1 || controller > 65535) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return -1;
  }
  if (n & 1) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return -1;
  }
  int32_t button = n / 4 + 1;
  if (controller > 256 || button > 256) return -2;
  return (controller - 1) * 256 + (button - 1);
}

}  // namespace

void strig_trap_register(int32_t n, int32_t controller, int32_t controller_given, int32_t handler_id,
                         uint64_t target) {
  if (error_is_pending()) return;
  int32_t e = strig_entry(n, controller, controller_given != 0);
  if (e < 0) return;
  StrigTrap& t = strig_traps[e];
  t.target = target;
  t.handler_id = handler_id;
  t.pending = 0;
}

void strig_trap_control(int32_t n, int32_t controller, int32_t kind, int32_t given_mask) {
  if (error_is_pending()) return;
  if (given_mask <= 0) {
    for (StrigTrap& t : strig_traps) trap_apply_kind(t.state, t.pending, kind);
    return;
  }
  int32_t e = strig_entry(n, controller, (given_mask & STRIG_GIVEN_CONTROLLER) != 0);
  if (e < 0) return;
  trap_apply_kind(strig_traps[e].state, strig_traps[e].pending, kind);
}

void strig_trap_event_count(int32_t entry) {
  if (entry < 0 || entry >= STRIG_TRAP_COUNT) return;
  trap_count(strig_traps[entry].state, strig_traps[entry].pending);
}

// ---- timer table ----------------------------------------------------------------------------------

namespace {

void timer_entry_clear(TimerTrap& t) {
  t.allocated = 0;
  t.handler_id = 0;
  t.target = 0;
  t.state = TRAP_OFF;
  t.pending = TIMER_PENDING_NONE;
  t.interval = 0.0;
  t.last_trigger = 0.0;
}

}  // namespace

void timer_slot_zero_reserve() {
  TimerTrap& t = timer_traps[0];
  timer_entry_clear(t);
  t.allocated = 1;
}

namespace {

// True when n names an allocated timer of the table.
bool timer_valid(int32_t n) {
  return n >= 0 && n < timer_trap_count && timer_traps[n].allocated.load();
}

// Waits until the timer thread stands still (handshake 2) or does not run.
// The request (handshake 1) is made by the caller. False when program_stop is
// set first.
bool timer_thread_wait_still() {
  for (;;) {
    if (timer_table_handshake.load() == 2 || !timer_thread_running.load()) return true;
    if (program_stop) return false;
    host_sleep_ms(0);
  }
}

// Replaces the table by one of count + 1 entries; the timer thread must stand
// still or not run.
void timer_table_grow() {
  int32_t old_count = timer_trap_count;
  TimerTrap* grown = new (std::nothrow) TimerTrap[size_t(old_count) + 1];
  if (!grown) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  for (int32_t i = 0; i < old_count; i++) {
    TimerTrap& from = timer_traps[i];
    TimerTrap& to = grown[i];
    to.allocated = from.allocated.load();
    to.handler_id = from.handler_id.load();
    to.target = from.target.load();
    to.state = from.state.load();
    to.pending = from.pending.load();
    to.interval = from.interval.load();
    to.last_trigger = from.last_trigger.load();
  }
  timer_entry_clear(grown[old_count]);
  delete[] timer_traps;
  timer_traps = grown;
  timer_trap_count = old_count + 1;
}

}  // namespace

int32_t timer_handle_new() {
  if (error_is_pending()) return 0;
  int32_t n;
  if (timer_free_top > 0) {
    n = timer_free_stack[--timer_free_top];
  } else {
    timer_table_handshake = 1;
    timer_thread_wake();
    if (!timer_thread_wait_still()) {
      timer_table_handshake = 0;
      return 0;
    }
    timer_table_grow();
    n = timer_trap_count - 1;
    timer_table_handshake = 0;
    timer_thread_wake();
  }
  TimerTrap& t = timer_traps[n];
  timer_entry_clear(t);
  t.allocated = 1;
  return n;
}

void timer_handle_free(int32_t n) {
  if (error_is_pending()) return;
  // Timer 0 is reserved, and a number already free must not be pushed again:
  // two later timer_handle_new calls would hand out the same timer.
  if (n == 0 || !timer_valid(n)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  TimerTrap& t = timer_traps[n];
  t.allocated = 0;
  t.handler_id = 0;
  if (timer_free_top == timer_free_capacity) {
    int32_t capacity = timer_free_capacity * 2;
    auto* grown = static_cast<int32_t*>(realloc(timer_free_stack, sizeof(int32_t) * size_t(capacity)));
    if (!grown) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
    timer_free_stack = grown;
    timer_free_capacity = capacity;
  }
  timer_free_stack[timer_free_top++] = n;
  timer_thread_wake();
}

namespace {

// Clears a due event; one being dispatched (2) is left to the dispatcher.
void timer_due_clear(TimerTrap& t) {
  uint8_t due = TIMER_PENDING_DUE;
  t.pending.compare_exchange_strong(due, TIMER_PENDING_NONE);
}

}  // namespace

void timer_trap_register(int32_t n, double interval, int32_t handler_id, uint64_t target) {
  if (error_is_pending()) return;
  if (!timer_valid(n)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  TimerTrap& t = timer_traps[n];
  timer_due_clear(t);
  t.interval = interval;
  t.target = target;
  t.last_trigger = 0.0;
  t.handler_id = handler_id;
  timer_thread_wake();
}

void timer_trap_control(int32_t n, int32_t kind, int32_t n_given) {
  if (error_is_pending()) return;
  if (!n_given) n = 0;
  if (!timer_valid(n)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  TimerTrap& t = timer_traps[n];
  switch (kind) {
    case TRAP_CONTROL_ON:
      t.state = TRAP_ON;
      break;
    case TRAP_CONTROL_OFF:
      t.state = TRAP_OFF;
      timer_due_clear(t);
      t.last_trigger = 0.0;
      break;
    case TRAP_CONTROL_STOP:
      t.state = TRAP_STOPPED;
      break;
    case TRAP_CONTROL_FREE:
      if (n == 0) {
        error_raise(ERR_ILLEGAL_FUNCTION_CALL);
        return;
      }
      t.state = TRAP_OFF;
      timer_due_clear(t);
      timer_handle_free(n);
      break;
    default:
      break;
  }
  timer_thread_wake();
}

bool timer_thread_pause() {
  timer_table_handshake = 1;
  timer_thread_wake();
  return timer_thread_wait_still();
}

void timer_thread_resume() {
  timer_table_handshake = 0;
  timer_thread_wake();
}

// ---- the timer thread ----------------------------------------------------------------------------

void timer_thread_entry(void*) { timer_thread_run(); }

namespace {

void timer_thread_end() {
  timer_thread_running = 0;
  thread_done_set(THREAD_DONE_TIMER);
}

// Answers a stand-still request (1 becomes 2; a plain store could overwrite a
// 0 written meanwhile and park the thread for good).
void timer_handshake_answer() {
  int32_t request = 1;
  timer_table_handshake.compare_exchange_strong(request, 2);
}

}  // namespace

uint32_t timer_next_due_ms(const TimerTrap& t, uint32_t now_ms) {
  uint8_t state = t.state.load();
  if (!t.allocated.load() || !t.handler_id.load() || (state != TRAP_ON && state != TRAP_STOPPED) ||
      t.pending.load() != TIMER_PENDING_NONE)
    return HOST_WAIT_FOREVER;
  double interval = t.interval.load();
  double last = t.last_trigger.load();
  auto passes = [&](double c) { return 0.001 * c - last > interval; };
  constexpr double FAR = double(1u << 30);
  double now = double(now_ms);
  double target = (last + interval) * 1000.0;
  if (std::isnan(target)) return HOST_WAIT_FOREVER;
  if (target >= now + FAR) return now_ms + (1u << 30);
  // The first whole millisecond after now that passes the scan's own test
  // (the test in seconds may round either way at the boundary).
  double c = target <= now ? now + 1 : std::floor(target) + 1;
  while (c > now + 1 && passes(c - 1)) c -= 1;
  while (!passes(c) && c < now + FAR) c += 1;
  return now_ms + uint32_t(c - now);
}

void timer_thread_run() {
  timer_thread_running = 1;
  for (;;) {
    uint32_t seen = timer_wake_word.load();
    // Stand still while the program thread works on the table.
    timer_handshake_answer();
    if (timer_table_handshake.load() != 0) {
      if (program_stop) {
        timer_thread_end();
        return;
      }
      host_wait(&timer_wake_word, seen, HOST_WAIT_FOREVER);  // the resume wakes it
      continue;
    }

    uint32_t clock = host_clock_ms();
    double now = 0.001 * double(clock);
    bool asked = false;
    uint32_t deadline = HOST_WAIT_FOREVER;
    for (int32_t i = 0; i < timer_trap_count && !asked; i++) {
      TimerTrap& t = timer_traps[i];
      uint8_t state = t.state.load();
      if (t.allocated.load() && t.handler_id.load() && (state == TRAP_ON || state == TRAP_STOPPED) &&
          t.pending.load() == TIMER_PENDING_NONE) {
        double interval = t.interval.load();
        double last = t.last_trigger.load();
        if (now - last > interval) {
          if (last == 0.0) {
            t.last_trigger = now;  // armed: the first event comes one interval later
          } else {
            last += interval;
            // Fallen behind by a whole interval: re-base instead of firing once
            // per missed interval.
            if (fabs(now - last) >= interval) last = now;
            t.last_trigger = last;
            t.pending = TIMER_PENDING_DUE;
            event_pending = 1;
          }
        }
      }
      uint32_t due = timer_next_due_ms(t, clock);
      if (due != HOST_WAIT_FOREVER && (deadline == HOST_WAIT_FOREVER || int32_t(due - deadline) < 0))
        deadline = due;
      asked = timer_table_handshake.load() == 1;
    }
    if (asked) continue;
    timer_thread_scans.fetch_add(1);

    if (program_stop) {
      timer_thread_end();
      return;
    }
    host_wait(&timer_wake_word, seen, deadline);
    if (program_stop) {
      timer_thread_end();
      return;
    }
  }
}

// ---- dispatch ---------------------------------------------------------------------------------------

namespace {

// Runs the first waiting button trap, if any; false when none qualifies.
bool strig_dispatch_one() {
  if (strig_trap_guard || !core_hooks.strig_controller_count) return false;
  int32_t controllers = core_hooks.strig_controller_count();
  if (controllers > 256) controllers = 256;
  for (int32_t e = 0; e < controllers * 256; e++) {
    StrigTrap& t = strig_traps[e];
    if (t.handler_id.load() && t.state.load() == TRAP_ON && t.pending.load()) {
      strig_trap_guard = 1;
      t.pending.fetch_sub(1);
      handler_run(t.handler_id.load(), t.target);
      strig_trap_guard = 0;
      return true;
    }
  }
  return false;
}

bool key_dispatch_one() {
  if (key_trap_guard) return false;
  for (int32_t i = 1; i < KEY_TRAP_COUNT; i++) {
    KeyDefinition& k = key_definitions[i];
    if (k.handler_id.load() && k.state.load() == TRAP_ON && k.pending.load()) {
      key_trap_guard = 1;
      k.pending.fetch_sub(1);
      handler_run(k.handler_id.load(), k.target);
      key_trap_guard = 0;
      return true;
    }
  }
  return false;
}

}  // namespace

void event_traps_dispatch() {
  if (error_in_handler) return;
  // Each pass starts again from the first entry, so an earlier trap that got
  // a new event while a handler ran goes first.
  while (strig_dispatch_one()) {
  }
  while (key_dispatch_one()) {
  }
  // A handler may grow the timer table: index it afresh every time.
  for (int32_t i = 0; i < timer_trap_count; i++) {
    TimerTrap& t = timer_traps[i];
    if (!t.allocated.load() || !t.handler_id.load() || t.state.load() != TRAP_ON ||
        t.pending.load() != TIMER_PENDING_DUE)
      continue;
    t.pending = TIMER_PENDING_DISPATCHING;
    handler_run(t.handler_id.load(), t.target.load());
    timer_traps[i].pending = TIMER_PENDING_NONE;
    timer_thread_wake();  // the timer counts again from now on
    sleep_interrupt = 1;
  }
}

// ---- set-up -------------------------------------------------------------------------------------------

void traps_init() {
  for (KeyDefinition& k : key_definitions) key_entry_clear(k);
  // Only entries that were used are written: the table is large, and at
  // start-up none has been, so its memory is read, not taken.
  for (StrigTrap& t : strig_traps) {
    if (t.handler_id.load() == 0 && t.target == 0 && t.state.load() == TRAP_OFF && t.pending.load() == 0)
      continue;
    t.handler_id = 0;
    t.target = 0;
    t.state = TRAP_OFF;
    t.pending = 0;
  }
  key_trap_guard = 0;
  strig_trap_guard = 0;

  free(timer_free_stack);
  timer_free_capacity = 8;
  timer_free_stack = static_cast<int32_t*>(malloc(sizeof(int32_t) * size_t(timer_free_capacity)));
  if (!timer_free_stack) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  timer_free_top = 0;

  delete[] timer_traps;
  timer_traps = new (std::nothrow) TimerTrap[1];
  if (!timer_traps) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  timer_entry_clear(timer_traps[0]);
  timer_trap_count = 1;
  timer_table_handshake = 0;
}

// ---- function-key texts -------------------------------------------------------------------------

namespace {
struct KeyLabelCopy {
  uint8_t bytes[KEY_LABEL_MAX];
  int32_t length;
};
std::mutex key_label_mutex;
KeyLabelCopy key_label_copies[KEY_TRAP_COUNT];
}  // namespace

void key_label_publish(int32_t key, const uint8_t* bytes, int32_t length) {
  if (key < 0 || key >= KEY_TRAP_COUNT) return;
  if (length < 0 || !bytes) length = 0;
  if (length > KEY_LABEL_MAX) length = KEY_LABEL_MAX;
  std::lock_guard<std::mutex> lock(key_label_mutex);
  if (length) memcpy(key_label_copies[key].bytes, bytes, size_t(length));
  key_label_copies[key].length = length;
}

int32_t key_label_read(int32_t key, uint8_t* out) {
  if (key < 0 || key >= KEY_TRAP_COUNT) return 0;
  std::lock_guard<std::mutex> lock(key_label_mutex);
  int32_t length = key_label_copies[key].length;
  if (length) memcpy(out, key_label_copies[key].bytes, size_t(length));
  return length;
}
