#include "runtime/core/timing.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/numeric.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"

uint32_t clock_base = 0;
uint32_t midnight_ms_at_base = 0;
double frame_rate_deadline = 0;
std::atomic<double> display_rate{60.0};

namespace {

constexpr uint32_t MS_PER_DAY = 86400000u;
constexpr double DELAY_MAX_SECONDS = 2147483.647;

}  // namespace

// ---- time base ------------------------------------------------------------------------------

void timing_base_fix() {
  int64_t now_ms = host_time_now_ms();
  clock_base = host_clock_ms();
  int64_t second = 0;
  uint32_t fraction = 0;
  if (now_ms != -1) {
    second = now_ms / 1000;
    int64_t rest = now_ms % 1000;
    if (rest < 0) {  // before the epoch: the fraction counts up from the second below
      second -= 1;
      rest += 1000;
    }
    fraction = uint32_t(rest);
  }
  HostLocalTime lt{};
  if (host_local_time(second, &lt))
    midnight_ms_at_base = uint32_t(lt.hour * 3600 + lt.minute * 60 + lt.second) * 1000u + fraction;
  else
    midnight_ms_at_base = 0;
}

uint32_t time_ms_since_midnight() {
  return (host_clock_ms() - clock_base + midnight_ms_at_base) % MS_PER_DAY;
}

uint32_t bios_tick_count() {
  uint32_t t = time_ms_since_midnight();
  return uint32_t(double(t) * 0.0182);
}

void bios_tick_write() {
  uint32_t ticks = bios_tick_count();
  // BIOS data: the event and program threads both write it, and machine code
  // or a peek may read it meanwhile.
  const SharedMem<uint8_t> p = conventional_memory + 0x46C;
  p.store(0, uint8_t(ticks));
  p.store(1, uint8_t(ticks >> 8));
  p.store(2, uint8_t(ticks >> 16));
}

// ---- the program thread's waits ---------------------------------------------------------------------

HostWakeWord program_wake_word{0};
std::atomic<int32_t> program_waiting{0};
HostWakeWord event_wake_word{0};
std::atomic<int32_t> event_thread_resting{0};

void program_wake() { host_wake(&program_wake_word); }
void event_thread_wake() { host_wake(&event_wake_word); }

void thread_done_set(int32_t bit) {
  thread_done_mask.fetch_or(bit);
  // The real wake, not the host table's: the thread that marks itself done
  // parks or ends next, and a test may put its own table back as soon as
  // it sees the bit.
  host_real_wake(&event_wake_word);
}

void program_wait(uint32_t seen, uint32_t deadline_ms) {
  program_waiting.store(1);
  host_wait(&program_wake_word, seen, deadline_ms);
  program_waiting.store(0);
  // The program reads the machine again: a resting event thread takes up its
  // cycle, and the tick count is brought up to date at once.
  if (event_thread_resting.load()) event_thread_wake();
  if (conventional_memory) bios_tick_write();
}

// ---- seconds since midnight ----------------------------------------------------------------------

double time_seconds(double accuracy, int32_t accuracy_given) {
  if (error_is_pending()) return 0;
  double s = double(time_ms_since_midnight()) / 1000.0;
  double steps_per_second = 18.2;  // the PC timer tick rate
  if (accuracy_given) {
    if (!(accuracy > 0)) {  // NaN included
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return 0;
    }
    steps_per_second = 1.0 / accuracy;
  }
  long double scaled = (long double)s * steps_per_second;
  // An accuracy finer than the clock can need more steps than a 64-bit count
  // holds; the time is then already a multiple of it.
  if (fabsl(scaled) < 9.2e18L) {
    int64_t steps = round_extended_to_int64(&scaled);
    s = double((long double)steps / steps_per_second);
    // The last moments of a day would round up to the next day's midnight:
    // a time of day stays below 86,400 seconds, on the last step of the day.
    if (s >= 86400.0 && steps > 0) s = double((long double)(steps - 1) / steps_per_second);
  }
  if (!accuracy_given) s = double(float(s));
  return s;
}

// ---- waits ----------------------------------------------------------------------------------------

namespace {

// Sleeps the rest of a wait of `total` ms of which `elapsed` have passed:
// below 10 ms in one piece (true: the wait is over), otherwise 9 ms followed
// by an event poll (false: test again).
bool wait_step(double total, double elapsed) {
  double rest = total - elapsed;
  if (rest < 10) {
    uint32_t ms = rest < 1 ? 1u : uint32_t(rest);
    host_sleep_ms(ms);
    return true;
  }
  host_sleep_ms(9);
  event_poll(0, 0, nullptr);
  return false;
}

}  // namespace

void time_delay(double seconds) {
  if (error_is_pending()) return;
  if (!(seconds >= 0 && seconds <= DELAY_MAX_SECONDS)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  double total = seconds * 1000.0;
  uint32_t start = host_clock_ms();
  for (;;) {
    uint32_t now = host_clock_ms();
    if (now < start) start = now;  // the clock wrapped: count from here
    double elapsed = double(now - start);
    if (elapsed >= total) return;
    if (wait_step(total, elapsed)) return;
  }
}

void time_sleep(int32_t seconds, int32_t seconds_given) {
  if (error_is_pending()) return;
  sleep_interrupt = 0;
  int64_t target = seconds_given ? int64_t(seconds) * 1000 : 0;
  // A console destination waits on console input instead.
  if (core_hooks.time_sleep_console && core_hooks.time_sleep_console(seconds, seconds_given)) return;
  // Elapsed time is summed step by step in 64 bits: a sleep may outlast the
  // 49.7 days after which the 32-bit clock wraps.
  uint32_t last = host_clock_ms();
  int64_t elapsed = 0;
  for (;;) {
    event_poll(0, 0, nullptr);
    if (sleep_interrupt || program_stop) return;
    if (target > 0) {
      uint32_t now = host_clock_ms();
      elapsed += int64_t(uint32_t(now - last));
      last = now;
      if (elapsed >= target) return;
      int64_t rest = target - elapsed;
      if (rest < 10) {
        host_sleep_ms(uint32_t(rest));
        return;
      }
    }
    host_sleep_ms(9);
  }
}

void frame_rate_limit(double fps) {
  if (error_is_pending()) return;
  if (!(fps > 0)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  double period = 1000.0 / fps;
  if (period > 60000.0) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  for (;;) {
    double now = double(host_clock_ms());
    if (frame_rate_deadline == 0 || frame_rate_deadline > now) frame_rate_deadline = now;
    double since = now - frame_rate_deadline;
    if (since < period) {
      wait_step(period, since);
      continue;
    }
    if (since > period + 32)
      frame_rate_deadline = now;  // a stall: restart the schedule instead of catching up
    else
      frame_rate_deadline += period;
    return;
  }
}

void display_rate_set(double rate, int32_t kind) {
  if (error_is_pending()) return;
  if (kind == 1) return;
  if (kind != 2 || !(rate >= 1)) {  // NaN included
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  display_rate = rate > 200 ? 200.0 : rate;
}

// ---- calendar --------------------------------------------------------------------------------------

namespace {

// The local calendar now; false when the calendar or local time is missing.
bool local_now(HostLocalTime* out) {
  int64_t t = host_time_now();
  return t != -1 && host_local_time(t, out);
}

// The local calendar now as text of three two-or-four-digit fields; error 5
// and an empty string when the calendar or local time is missing.
StringDescriptor* calendar_text(bool date) {
  if (error_is_pending()) return string_new(0, true);
  HostLocalTime lt{};
  if (!local_now(&lt)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return string_new(0, true);
  }
  char text[32];
  if (date)
    snprintf(text, sizeof text, "%02d-%02d-%04d", lt.month + 1, lt.day, lt.year + 1900);
  else
    snprintf(text, sizeof text, "%02d:%02d:%02d", lt.hour, lt.minute, lt.second);
  return string_new_copy(text, date ? 10 : 8);
}

}  // namespace

StringDescriptor* date_string() { return calendar_text(true); }
StringDescriptor* time_string() { return calendar_text(false); }

void date_set(StringDescriptor*) {}
void time_set(StringDescriptor*) {}

void timing_reset() {
  clock_base = 0;
  midnight_ms_at_base = 0;
  frame_rate_deadline = 0;
  display_rate = 60.0;
  program_waiting = 0;
  event_thread_resting = 0;
}
