// Clock and calendar: seconds since midnight, the waits (delay, sleep, frame
// rate) on a hand-driven clock whose sleeps advance it, the display rate, the
// date and time texts on a fake calendar, and the start-up time base.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/timing.h"
#include "runtime/core/traps.h"
#include "runtime/host/host.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

std::atomic<uint32_t>& clock_now = fake_clock_word();  // the shared hand-driven clock
std::vector<uint32_t> sleeps;        // every sleep asked for, in order
void (*on_sleep)(uint32_t ms) = nullptr;

void sleep_seen(uint32_t ms) {
  sleeps.push_back(ms);
  if (on_sleep) on_sleep(ms);
}

// Fake calendar: one broken-down time answered for every calendar second.
int64_t calendar_now = 1000;
HostLocalTime calendar_fields{};
bool calendar_local_ok = true;
int64_t calendar_asked_for = -2;
int calendar_reads = 0;
int calendar_reads_before_tick = 0;  // time_now moves on by one after this many reads

int64_t calendar_ms_now = -1;  // -1: the calendar is unavailable
int64_t test_time_now_ms() { return calendar_ms_now; }
int64_t test_time_now() {
  calendar_reads++;
  if (calendar_now != -1 && calendar_reads_before_tick > 0 && calendar_reads > calendar_reads_before_tick)
    return calendar_now + 1;
  return calendar_now;
}
bool test_local_time(int64_t t, HostLocalTime* out) {
  calendar_asked_for = t;
  if (!calendar_local_ok) return false;
  *out = calendar_fields;
  return true;
}

class TimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
    timer_slot_zero_reserve();
    fake_clock_install(100000);
    fake_clock_on_sleep(sleep_seen);
    sleeps.clear();
    on_sleep = nullptr;
    calendar_now = 1000;
    calendar_fields = HostLocalTime{125, 2, 5, 12, 34, 56};  // 5 March 2025 12:34:56
    calendar_local_ok = true;
    calendar_asked_for = -2;
    calendar_reads = 0;
    calendar_reads_before_tick = 0;
    host_api.time_now = test_time_now;
    host_api.time_now_ms = test_time_now_ms;
    calendar_ms_now = 1000000;
    host_api.local_time = test_local_time;
  }
  void TearDown() override {
    on_sleep = nullptr;
    runtime_reset();
  }
  // Puts the time of day at ms since midnight.
  void at_time_of_day(uint32_t ms) {
    clock_base = clock_now;
    midnight_ms_at_base = ms;
  }
  uint32_t slept_total() {
    uint32_t total = 0;
    for (uint32_t s : sleeps) total += s;
    return total;
  }
};

// ---- seconds since midnight ----------------------------------------------------------------

TEST_F(TimingTest, SecondsSinceMidnightStepsOfATick) {
  struct Case {
    uint32_t ms;
    double want;
  };
  const Case cases[] = {
      {0, 0.0},
      {1000, double(float(18 / 18.2))},              // 18.2 ticks round to 18
      {45000, double(float(819 / 18.2))},
      {86399972, double(float(1572479 / 18.2))},    // below 86,400
      // The last ~27 ms of the day would round up to the next day's first
      // tick (round(86,399.973 x 18.2) = 1,572,480 ticks = 86,400 s): they
      // stay on the day's last tick.
      {86399973, double(float(1572479 / 18.2))},
      {86399999, double(float(1572479 / 18.2))},
  };
  for (const Case& c : cases) {
    at_time_of_day(c.ms);
    EXPECT_EQ(time_seconds(0, 0), c.want) << c.ms;
  }
}

TEST_F(TimingTest, WithoutAccuracyEveryValueIsAWholeTickInSinglePrecision) {
  for (uint32_t ms = 0; ms < 86400000u; ms += 7919u * 13u) {
    at_time_of_day(ms);
    double t = time_seconds(0, 0);
    EXPECT_EQ(t, double(float(t))) << ms;
    double ticks = t * 18.2;
    EXPECT_NEAR(ticks, std::nearbyint(ticks), 1e-6 * ticks + 1e-9) << ms;
    EXPECT_LE(std::fabs(t - ms / 1000.0), 0.5 / 18.2 + 0.01) << ms;
  }
}

TEST_F(TimingTest, MidnightRuleWrapsTheDayAndTheClock) {
  // A day after the base the time of day is the same again.
  clock_base = clock_now;
  midnight_ms_at_base = 86399000;
  clock_now += 1000;  // midnight
  EXPECT_EQ(time_ms_since_midnight(), 0u);
  EXPECT_EQ(time_seconds(0.001, 1), 0.0);
  clock_now += 86400000u + 1500;
  EXPECT_EQ(time_ms_since_midnight(), 1500u);

  // The 32-bit clock wrapped since the base: unsigned arithmetic carries on.
  clock_base = 0xFFFFFF00u;
  midnight_ms_at_base = 3600000;
  clock_now = 0x100;
  EXPECT_EQ(time_ms_since_midnight(), 3600000u + 0x200u);
}

TEST_F(TimingTest, SecondsWithAnAccuracy) {
  struct Case {
    uint32_t ms;
    double accuracy;
    double want;
  };
  const Case cases[] = {
      {12345, 0.001, 12.345},
      {86399999, 0.001, 86399.999},
      {1250, 0.5, 1.0},     // 2.5 steps: ties go to even
      {1750, 0.5, 2.0},     // 3.5 steps
      {1760, 0.5, 2.0},
      {59000, 60, 60.0},
      // Steps that would reach the next day stay on the day's last step.
      {86399999, 0.5, 86399.5},
      {86399999, 7, 86394.0},
      {12345, 1e-30, 12.345},  // finer than any clock: the time itself
  };
  for (const Case& c : cases) {
    at_time_of_day(c.ms);
    EXPECT_DOUBLE_EQ(time_seconds(c.accuracy, 1), c.want) << c.ms << " @ " << c.accuracy;
  }
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(TimingTest, ANonPositiveAccuracyIsRefused) {
  at_time_of_day(5000);
  for (double a : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    error_state_reset();
    EXPECT_EQ(time_seconds(a, 1), 0.0) << a;
    EXPECT_EQ(error_pending.load(), 5) << a;
  }
  // A pending error gives 0 and stays.
  error_state_reset();
  error_raise(52);
  EXPECT_EQ(time_seconds(0.001, 1), 0.0);
  EXPECT_EQ(error_pending.load(), 52);
}

// ---- delay -----------------------------------------------------------------------------------

TEST_F(TimingTest, DelaySleepsInNineMsStepsAndTheRestAtOnce) {
  uint32_t start = clock_now;
  time_delay(0.05);
  EXPECT_EQ(sleeps, (std::vector<uint32_t>{9, 9, 9, 9, 9, 5}));
  EXPECT_EQ(clock_now - start, 50u);

  sleeps.clear();
  time_delay(0.0005);  // below a millisecond: at least 1 ms
  EXPECT_EQ(sleeps, (std::vector<uint32_t>{1}));

  sleeps.clear();
  time_delay(0);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(TimingTest, DelayRangeIsChecked) {
  for (double x : {-0.001, 2147483.648, std::numeric_limits<double>::quiet_NaN()}) {
    error_state_reset();
    time_delay(x);
    EXPECT_EQ(error_pending.load(), 5) << x;
    EXPECT_TRUE(sleeps.empty());
  }
}

TEST_F(TimingTest, DelayHandlesEventsWhileItWaits) {
  static int handled = 0;
  handled = 0;
  core_hooks.trap_handler = [](int32_t, uint64_t) { handled++; };
  timer_trap_register(0, 1.0, 1, 0);
  timer_trap_control(0, TRAP_CONTROL_ON, 0);
  timer_traps[0].pending = TIMER_PENDING_DUE;
  time_delay(0.1);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(timer_traps[0].pending.load(), TIMER_PENDING_NONE);
}

bool clock_jumped = false;

TEST_F(TimingTest, DelayAbsorbsAClockThatRunsBackwards) {
  clock_jumped = false;
  on_sleep = [](uint32_t) {
    bool& jumped = clock_jumped;
    if (!jumped && clock_now > 100000) {
      jumped = true;
      clock_now = 5000;
    }
  };
  time_delay(0.02);
  // From the jump on, 20 ms are waited again.
  EXPECT_EQ(clock_now, 5020u);
}

// ---- sleep ---------------------------------------------------------------------------------------

TEST_F(TimingTest, SleepWaitsTheGivenSeconds) {
  uint32_t start = clock_now;
  sleep_interrupt = 1;  // an old key press does not end a new sleep
  time_sleep(1, 1);
  EXPECT_EQ(clock_now - start, 1000u);
  EXPECT_EQ(sleeps.back(), 1u);
  for (size_t i = 0; i + 1 < sleeps.size(); i++) EXPECT_EQ(sleeps[i], 9u);

  clock_now = 0xFFFFFF00u;  // the 32-bit clock wraps during the sleep
  time_sleep(2, 1);
  EXPECT_EQ(clock_now, 2000u - 0x100u);
}

uint32_t key_press_at = 0;  // clock value at which a key press arrives

TEST_F(TimingTest, SleepWithoutAPositiveTimeWaitsForAKeyPress) {
  on_sleep = [](uint32_t) {
    if (clock_now >= key_press_at) sleep_interrupt = 1;  // as the key-press core does
  };
  struct Case {
    int32_t seconds, given;
  };
  for (const Case& c : {Case{0, 0}, Case{0, 1}, Case{-3, 1}}) {
    uint32_t start = clock_now;
    key_press_at = start + 100;
    time_sleep(c.seconds, c.given);
    EXPECT_GE(clock_now - start, 100u) << c.seconds << " " << c.given;
    EXPECT_LT(clock_now - start, 110u) << c.seconds << " " << c.given;
  }
}

TEST_F(TimingTest, SleepEndsOnADispatchedTimer) {
  timer_trap_register(0, 1.0, 1, 0);
  timer_trap_control(0, TRAP_CONTROL_ON, 0);
  timer_traps[0].pending = TIMER_PENDING_DUE;
  uint32_t start = clock_now;
  time_sleep(5, 1);
  EXPECT_EQ(clock_now, start);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(TimingTest, SleepEndsOnTheShutdown) {
  // With the poll held off (as around the bound queries) the sleep itself
  // must notice the shutdown.
  event_poll_suppress = 1;
  on_sleep = [](uint32_t) {
    if (sleeps.size() == 3) program_stop = 1;
  };
  time_sleep(0, 0);
  EXPECT_EQ(sleeps.size(), 3u);
}

// ---- frame rate ---------------------------------------------------------------------------------

TEST_F(TimingTest, FrameRateArgumentsAreChecked) {
  for (double fps : {0.0, -60.0, 0.01, std::numeric_limits<double>::quiet_NaN()}) {
    error_state_reset();
    frame_rate_limit(fps);
    EXPECT_EQ(error_pending.load(), 5) << fps;
  }
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(TimingTest, FrameRatePacesATightLoop) {
  frame_rate_limit(60);  // the first call waits one period from now
  uint32_t first = clock_now;
  double first_deadline = frame_rate_deadline;
  for (int i = 1; i <= 60; i++) {
    clock_now += 3;  // the loop's own work
    frame_rate_limit(60);
    // Each turn returns on the grid of 1000 / 60 ms from the first.
    double grid = first_deadline + i * (1000.0 / 60.0);
    EXPECT_NEAR(frame_rate_deadline, grid, 1e-6) << i;
    EXPECT_GE(double(clock_now), grid) << i;
    EXPECT_LE(double(clock_now), grid + 1.0 + 1e-6) << i;  // whole-ms sleeps
  }
  EXPECT_NEAR(double(clock_now - first), 1000.0, 1.0);
}

TEST_F(TimingTest, FrameRateAbsorbsShortDelaysAndRestartsAfterAStall) {
  frame_rate_limit(60);
  double d = frame_rate_deadline;

  // 20 ms of work: late, but within a period + 32 ms: no wait, still on the grid.
  clock_now += 20;
  sleeps.clear();
  frame_rate_limit(60);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_NEAR(frame_rate_deadline, d + 1000.0 / 60.0, 1e-6);

  // A 100 ms stall: no catching up; the schedule restarts from now.
  clock_now += 100;
  uint32_t stalled = clock_now;
  sleeps.clear();
  frame_rate_limit(60);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(frame_rate_deadline, double(stalled));
  frame_rate_limit(60);
  EXPECT_EQ(clock_now - stalled, 17u);  // one whole period, not a burst
}

TEST_F(TimingTest, FrameRateDeadlineInTheFutureIsReset) {
  frame_rate_deadline = double(clock_now) + 50000;  // the clock wrapped
  uint32_t start = clock_now;
  frame_rate_limit(10);
  EXPECT_EQ(clock_now - start, 100u);
}

// ---- display rate -----------------------------------------------------------------------------

TEST_F(TimingTest, DisplayRateSetting) {
  struct Case {
    double rate;
    int32_t kind;
    int32_t error;
    double rate_after;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {30, 2, 0, 30},   {500, 2, 0, 200}, {1, 2, 0, 1},   {0.5, 2, 5, 60}, {nan, 2, 5, 60},
      {30, 1, 0, 60},   {0.5, 1, 0, 60},  {30, 0, 5, 60}, {30, 3, 5, 60},
  };
  for (const Case& c : cases) {
    error_state_reset();
    display_rate = 60;
    display_rate_set(c.rate, c.kind);
    EXPECT_EQ(error_pending.load(), c.error) << c.rate << " kind " << c.kind;
    EXPECT_EQ(display_rate.load(), c.rate_after) << c.rate << " kind " << c.kind;
  }
}

// ---- calendar -------------------------------------------------------------------------------

class CalendarTest : public TimingTest {};

TEST_F(CalendarTest, DateAndTimeTexts) {
  StringDescriptor* d = date_string();
  EXPECT_EQ(string_text(d), "03-05-2025");  // month first
  EXPECT_TRUE(d->temporary);
  calendar_fields = HostLocalTime{99, 11, 31, 0, 0, 7};
  EXPECT_EQ(string_text(date_string()), "12-31-1999");
  EXPECT_EQ(string_text(time_string()), "00:00:07");
  calendar_fields = HostLocalTime{125, 2, 5, 23, 59, 59};
  EXPECT_EQ(string_text(time_string()), "23:59:59");
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(CalendarTest, MissingCalendarGivesErrorAndEmptyText) {
  struct Case {
    int64_t now;
    bool local_ok;
  };
  for (const Case& c : {Case{-1, true}, Case{1000, false}}) {
    for (bool date : {true, false}) {
      error_state_reset();
      calendar_now = c.now;
      calendar_local_ok = c.local_ok;
      StringDescriptor* s = date ? date_string() : time_string();
      EXPECT_EQ(s->length, 0);
      EXPECT_EQ(error_pending.load(), 5);
    }
  }
  // A pending error: empty text, no new error.
  error_state_reset();
  error_raise(52);
  calendar_now = 1000;
  calendar_local_ok = true;
  EXPECT_EQ(date_string()->length, 0);
  EXPECT_EQ(error_pending.load(), 52);
}

TEST_F(CalendarTest, SettingDateOrTimeChangesNothing) {
  date_set(string_new_literal("01-01-2000"));
  time_set(string_new_literal("00:00:00"));
  EXPECT_EQ(string_text(date_string()), "03-05-2025");
  EXPECT_EQ(error_pending.load(), 0);
}

// ---- time base and drives ------------------------------------------------------------------

// The time base takes the calendar's millisecond at once: the time of day
// is what waiting for the next calendar second would have given, without
// the wait, whatever the fraction of the second at start.
TEST_F(TimingTest, TimeBaseTakesTheFractionOfTheSecond) {
  const struct {
    const char* name;
    int64_t calendar_ms;
    uint32_t midnight_ms;
  } cases[] = {
      {"on a whole second", 1000000, 86398000},
      {"just after it", 1000001, 86398001},
      {"late in the second", 1000999, 86398999},
  };
  for (const auto& c : cases) {
    calendar_ms_now = c.calendar_ms;
    calendar_fields = HostLocalTime{125, 2, 5, 23, 59, 58};
    clock_now = 777;
    calendar_asked_for = -2;
    timing_base_fix();
    EXPECT_EQ(calendar_asked_for, c.calendar_ms / 1000) << c.name;
    EXPECT_EQ(clock_base, 777u) << c.name;
    EXPECT_EQ(midnight_ms_at_base, c.midnight_ms) << c.name;
    // What the wait would have given: at the next calendar second the clock
    // would read 777 + (1000 - fraction) and the time of day 23:59:59.
    uint32_t fraction = uint32_t(c.calendar_ms % 1000);
    clock_now = 777 + (1000 - fraction);
    EXPECT_EQ(time_seconds(0.001, 1), 86399.0) << c.name;
  }
  // Before the epoch the fraction counts up from the second below.
  calendar_ms_now = -1500;
  calendar_asked_for = 0;
  calendar_fields = HostLocalTime{69, 11, 31, 23, 59, 58};
  timing_base_fix();
  EXPECT_EQ(calendar_asked_for, -2);
  EXPECT_EQ(midnight_ms_at_base, 86398500u);
  EXPECT_EQ(calendar_reads, 0) << "no wait reads the calendar over and over";
}

TEST_F(TimingTest, TimeBaseWithoutCalendar) {
  calendar_ms_now = -1;
  calendar_fields = HostLocalTime{70, 0, 1, 1, 0, 0};  // the epoch, one hour east
  timing_base_fix();
  EXPECT_EQ(calendar_asked_for, 0);
  EXPECT_EQ(midnight_ms_at_base, 3600000u);

  calendar_ms_now = 1000500;
  calendar_local_ok = false;
  timing_base_fix();
  EXPECT_EQ(midnight_ms_at_base, 0u);
}

}  // namespace
