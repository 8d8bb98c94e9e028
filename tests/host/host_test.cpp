#include "runtime/host/host.h"

#include "runtime/host/host_process.h"
#include "runtime/host/host_retry.h"
#include "tests/host/host_interrupt_support.h"
#include "tests/support/fake_host.h"
#include "tests/support/thread_times.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace {

// True when the tests must have an X display (the test script sets it).
bool display_required() { return getenv("OVR_REQUIRE_DISPLAY") != nullptr; }
bool display_present() { return *test_display() != 0; }

TEST(HostClock, CountsWallMillisecondsNotProcessorTime) {
  uint32_t before = host_clock_ms();
  // A sleeping thread uses no processor time; the clock must still move.
  host_sleep_ms(50);
  uint32_t after = host_clock_ms();
  EXPECT_GE(after - before, 50u);
  EXPECT_LT(after - before, 10000u);  // sanity only: a loaded machine may oversleep
}

TEST(HostClock, ZeroSleepOnlyYields) {
  // A sleep blocks the thread (a voluntary switch each time); a yield never
  // does. Counted, not timed, so a loaded machine cannot blur it.
  rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  for (int i = 0; i < 100; i++) host_sleep_ms(0);
  getrusage(RUSAGE_THREAD, &after);
  EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 5);
  getrusage(RUSAGE_THREAD, &before);
  for (int i = 0; i < 20; i++) host_sleep_ms(1);
  getrusage(RUSAGE_THREAD, &after);
  EXPECT_GE(after.ru_nvcsw - before.ru_nvcsw, 10);  // most of them (a preempted sleeper may not switch)
}

TEST(HostClock, CalendarAndLocalTime) {
  int64_t now = host_time_now();
  ASSERT_GT(now, 1700000000);
  HostLocalTime t;
  ASSERT_TRUE(host_local_time(now, &t));
  EXPECT_GE(t.year, 123);
  EXPECT_TRUE(t.month >= 0 && t.month <= 11);
  EXPECT_TRUE(t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.hour >= 0 && t.hour <= 23);
}

TEST(HostProcess, ExePathNamesThisTestProgram) {
  char buf[4096];
  size_t n = host_exe_path(buf, sizeof buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(strlen(buf), n);
  EXPECT_EQ(buf[0], '/');
  EXPECT_NE(std::string(buf).find("test_host"), std::string::npos);
  // A buffer too small is cut and still terminated.
  char tiny[4];
  host_exe_path(tiny, sizeof tiny);
  EXPECT_EQ(strlen(tiny), 3u);
}

TEST(HostProcess, ChangeDirectoryRoundTrip) {
  char start[4096];
  ASSERT_GT(host_current_dir(start, sizeof start), 0u);
  ASSERT_TRUE(host_change_dir("/"));
  char now[4096];
  host_current_dir(now, sizeof now);
  EXPECT_STREQ(now, "/");
  EXPECT_FALSE(host_change_dir("/no/such/dir/anywhere"));
  ASSERT_TRUE(host_change_dir(start));
}

TEST(HostThreads, StartsDetachedThread) {
  static std::promise<int> done;
  static int answer_value = 42;
  ASSERT_TRUE(host_thread_start([](void* arg) { done.set_value(*static_cast<int*>(arg)); },
                                &answer_value));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

TEST(HostFloatingPoint, ControlWordIsExtendedNearestMasked) {
  host_fpu_control_set();
  EXPECT_EQ(host_fpu_control_get(), 0x037F);
  // 64-bit mantissa: 1 + 2^-63 is representable.
  volatile long double one = 1.0L;
  volatile long double tiny = 1.0L / 9223372036854775808.0L;
  EXPECT_NE(one + tiny, one);
}

// A real hardware divide (the sanitizer would trap a C++ division by zero first).
int hardware_divide(int a, int b) {
  int result;
  asm volatile("cltd; idivl %2" : "=a"(result) : "a"(a), "r"(b) : "edx");
  return result;
}

// Installs a fault callback that says so and ends with 3, then divides by
// zero; ends with 4 if the handler returned past the division.
void divide_by_zero_into_the_callback() {
  host_arith_fault_install([] {
    fprintf(stderr, "fault callback\n");
    host_real_exit(3);
  });
  hardware_divide(10, 0);
  host_real_exit(4);
}

TEST(HostArithFaultDeathTest, DivisionByZeroReachesCallbackAndNeverReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(divide_by_zero_into_the_callback(), testing::ExitedWithCode(3), "fault callback");
}

// Without its watcher thread a handler would hold the faulting thread for
// good with nobody to answer: no handler is installed then, and the next
// install, with a thread to be had, starts the watcher and installs it.
int no_thread(void (*)(void*), void*, const char*) { return EAGAIN; }

TEST(HostArithFaultDeathTest, NoHandlerWithoutItsWatcherThreadAndTheNextInstallTriesAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction before;
        struct sigaction after;
        sigaction(SIGFPE, nullptr, &before);
        host_api.thread_start = no_thread;
        if (host_arith_fault_watch() != EAGAIN) host_real_exit(5);
        host_arith_fault_install([] { host_real_exit(6); });
        sigaction(SIGFPE, nullptr, &after);
        if (after.sa_handler != before.sa_handler) {
          fprintf(stderr, "a handler without a watcher\n");
          host_real_exit(7);
        }
        host_api_reset();
        divide_by_zero_into_the_callback();
      },
      testing::ExitedWithCode(3), "fault callback");
}

TEST(HostDialog, WithoutDisplayWritesToStandardErrorAndAnswersNoOrOk) {
  unsetenv("DISPLAY");  // whatever a test before it in this program set
  testing::internal::CaptureStderr();
  int yes_no = host_real_message_box("Line: 1\nContinue?", "Unhandled Error #5 - x", HOST_MB_YESNO);
  int ok = host_real_message_box("Out of memory", "Critical Error #1", HOST_MB_OK);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(yes_no, HOST_ANSWER_NO);
  EXPECT_EQ(ok, HOST_ANSWER_OK);
  EXPECT_NE(err.find("Unhandled Error #5 - x"), std::string::npos);
  EXPECT_NE(err.find("Out of memory"), std::string::npos);
}

// What a shell command writes to its standard output.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Opens the real dialog on the X display and answers it with xdotool. The
// waits end as soon as the dialog shows and as soon as it answers; only a
// dialog that never does so takes their whole time.
int answer_real_box_with_key(const char* title, uint32_t style, const char* key) {
  auto answer = std::async(std::launch::async,
                           [&] { return host_real_message_box("Dialog test text", title, style); });
  // Match the dialog by its _NET_WM_NAME title.
  std::string find = std::string("for w in $(xdotool search --classname '.*'); do xprop -id $w _NET_WM_NAME "
                                 "2>/dev/null | grep -q '= \"") +
                     title + "\"$' && echo $w && break; done";
  std::string window;
  EXPECT_TRUE(wait_until([&] { return !(window = command_output(find)).empty(); }, 30000))
      << "dialog window not found";
  while (!window.empty() && (window.back() == '\n')) window.pop_back();
  // A key sent before the dialog takes the focus is lost: send it again
  // until the dialog answers.
  std::string cmd = "xdotool windowfocus --sync " + window + " && xdotool key --clearmodifiers " + key;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!window.empty() && std::chrono::steady_clock::now() < give_up &&
         answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    int rc = system(cmd.c_str());
    (void)rc;
    answer.wait_for(std::chrono::milliseconds(300));
  }
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "dialog was not answered";
    return -1;
  }
  return answer.get();
}

TEST(HostDialog, RealBoxOnXDisplayAnswersYesNoAndOk) {
  if (!display_present()) {
    if (display_required()) FAIL() << "DISPLAY is required for this test";
    GTEST_SKIP() << "no X display";
  }
  setenv("DISPLAY", test_display(), 1);
  EXPECT_EQ(answer_real_box_with_key("OvrTestYes", HOST_MB_YESNO | HOST_MB_SYSTEMMODAL, "Return"),
            HOST_ANSWER_YES);
  EXPECT_EQ(answer_real_box_with_key("OvrTestNo", HOST_MB_YESNO, "Escape"), HOST_ANSWER_NO);
  EXPECT_EQ(answer_real_box_with_key("OvrTestOk", HOST_MB_OK, "Return"), HOST_ANSWER_OK);
  unsetenv("DISPLAY");
}

// ---- interrupted calls ------------------------------------------------------------------

// The system calls under the sleeps and waits (host_sleep_calls), scripted
// for the thread that installs the script: a clock that moves only in the
// calls, and calls that a signal cuts short `interruptions` times, the clock
// moving on `step_ns` in each, and then end as `end` says. Every call is
// noted with what it asked for and the clock when it was made. The calls of
// other threads (the process reaper's sleeps, say) go to the system.
enum ScriptEnd {
  END_TIME_UP,       // the sleep's time, or the time-out, is reached
  END_WOKEN,         // a wait is woken (its word left as it was: a wait may also come back for no reason)
  END_WORD_CHANGED,  // a wait finds its word changed (EAGAIN)
  END_READY,         // a poll finds an fd ready
};

struct ScriptCall {
  char kind;         // 's' sleep until, 'w' futex wait, 'p' poll
  int64_t clock_ns;  // when it was made
  int64_t asked_ns;  // the sleep's end, the wait's or poll's time-out; -1: none
  bool well_formed;  // the time's nanoseconds lie in [0, 1e9)
};

struct SleepScript {
  int64_t clock_ns = 0;
  int interruptions = 0;
  int64_t step_ns = 0;
  ScriptEnd end = END_TIME_UP;
  std::vector<ScriptCall> calls;
};

SleepScript script;
std::atomic<pid_t> scripted_thread{0};

bool scripted() { return pid_t(syscall(SYS_gettid)) == scripted_thread.load(); }

// Notes a call, and answers whether a signal cuts it short (the first
// `interruptions` calls do, each moving the clock on).
bool script_call_interrupted(char kind, const timespec* asked) {
  const bool well_formed = !asked || (asked->tv_nsec >= 0 && asked->tv_nsec < 1000000000);
  const int64_t ns = asked ? int64_t(asked->tv_sec) * 1000000000 + asked->tv_nsec : -1;
  script.calls.push_back({kind, script.clock_ns, ns, well_formed});
  if (int(script.calls.size()) > script.interruptions) return false;
  script.clock_ns += script.step_ns;
  return true;
}
// Over 100 calls past the script's: a wait that calls again for good is let
// go by a change of its word, so it shows as too many calls, not as a hang.
bool script_runs_away() { return int(script.calls.size()) > script.interruptions + 100; }

int64_t scripted_now_ns() { return scripted() ? script.clock_ns : host_real_now_ns(); }

int scripted_sleep_until(const timespec* at) {
  if (!scripted()) return host_real_sleep_until(at);
  if (script_call_interrupted('s', at)) return EINTR;
  script.clock_ns = std::max(script.clock_ns, script.calls.back().asked_ns);
  return 0;
}

long scripted_futex_wait(uint32_t* word, uint32_t seen, const timespec* timeout) {
  if (!scripted()) return host_real_futex_wait(word, seen, timeout);
  errno = EINTR;
  if (script_call_interrupted('w', timeout)) return -1;
  if (script_runs_away()) reinterpret_cast<HostWakeWord*>(word)->store(seen + 1);
  if (script.end == END_WOKEN) return 0;
  errno = EAGAIN;
  if (script.end == END_WORD_CHANGED || !timeout) return -1;
  script.clock_ns += script.calls.back().asked_ns;
  errno = ETIMEDOUT;
  return -1;
}

int scripted_poll(pollfd* fds, nfds_t count, const timespec* timeout) {
  if (!scripted()) return host_real_poll(fds, count, timeout);
  errno = EINTR;
  if (script_call_interrupted('p', timeout)) return -1;
  if (script.end == END_READY || !timeout) return 1;
  script.clock_ns += script.calls.back().asked_ns;
  return 0;
}

// Runs the script on this thread for a scope.
struct ScriptedCalls {
  ScriptedCalls(int64_t clock_ns, int interruptions, int64_t step_ns, ScriptEnd end) {
    script = SleepScript{clock_ns, interruptions, step_ns, end, {}};
    scripted_thread = pid_t(syscall(SYS_gettid));
    host_sleep_calls.now_ns = scripted_now_ns;
    host_sleep_calls.sleep_until = scripted_sleep_until;
    host_sleep_calls.futex_wait = scripted_futex_wait;
    host_sleep_calls.poll = scripted_poll;
  }
  ~ScriptedCalls() {
    host_sleep_calls_reset();
    scripted_thread = 0;
  }
};

constexpr int64_t MS = 1000000;
// A clock of whole seconds to start the scripts from, near the real one.
int64_t script_start_ns() { return (host_real_now_ns() / 1000000000 + 1) * 1000000000; }

// What the scripted calls asked, one entry per call: its kind and the time
// it asked for in nanoseconds, less `origin` ("none": no time-out), or
// "ill-formed" (nanoseconds outside [0, 1e9)).
std::vector<std::string> calls_asked(int64_t origin) {
  std::vector<std::string> out;
  for (const ScriptCall& call : script.calls)
    out.push_back(std::string(1, call.kind) + " " +
                  (!call.well_formed  ? "ill-formed"
                   : call.asked_ns < 0 ? "none"
                                       : std::to_string(call.asked_ns - origin)));
  return out;
}
// What `calls` calls of that kind ought to have asked, the clock at
// start + i * step at call i: asked(clock), less origin (negative: none).
template <typename Asked>
std::vector<std::string> calls_expected(char kind, int calls, int64_t start, int64_t step, int64_t origin,
                                        Asked asked) {
  std::vector<std::string> out;
  for (int i = 0; i < calls; i++) {
    const int64_t time = asked(start + i * step);
    out.push_back(std::string(1, kind) + " " + (time < 0 ? "none" : std::to_string(time - origin)));
  }
  return out;
}

// A sleep cut short by signals asks every time to sleep until the deadline
// its first call worked out (its start plus its length, on the monotonic
// clock), however far the clock has moved meanwhile, even past it; it ends
// when the sleep answers that the time has come, and calls no more. A
// sleep of 0 only yields.
TEST(HostInterrupted, SleepsAskForTheDeadlineOfTheirFirstCall) {
  const struct {
    const char* name;
    uint32_t ms;
    int64_t clock_ns;  // past a whole second
    int interruptions;
    int64_t step_ns;
  } cases[] = {
      {"not cut", 1, 0, 0, 0},
      {"cut short three times", 50, 123456, 3, 1300000},
      {"cut short past its deadline", 1000, 999999, 20, 70 * MS},
      {"cut short with the clock still", 300, 500000, 10, 0},
      {"cut short in a sleep of 49 days", 0xFFFFFFFFu, 1, 2, 1000 * MS},
      {"of no time", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t start = script_start_ns() + c.clock_ns;
    {
      ScriptedCalls scripted(start, c.interruptions, c.step_ns, END_TIME_UP);
      host_real_sleep_ms(c.ms);
    }
    const int calls = c.ms == 0 ? 0 : c.interruptions + 1;
    EXPECT_EQ(calls_asked(start), calls_expected('s', calls, start, c.step_ns, start,
                                                 [&](int64_t) { return start + int64_t(c.ms) * MS; }))
        << "the sleep's end less its start, in ns, in each call";
  }
}

// A wait cut short by signals asks every time for just what is left until
// its deadline, the moment the runtime's clock reads deadline_ms; once that
// has come it returns without waiting again. A wake, or a word no longer
// holding what the waiter saw, ends it at once. A wait without a deadline
// waits again with no time-out.
TEST(HostInterrupted, WaitsAskForWhatIsLeftOfTheirDeadline) {
  const struct {
    const char* name;
    uint32_t clock_ms;  // the runtime's clock at the start...
    int64_t clock_ns;   // ...and nanoseconds past it
    uint32_t wait_ms;   // the deadline: clock_ms + wait_ms; HOST_WAIT_FOREVER: none
    int interruptions;
    int64_t step_ns;
    ScriptEnd end;
    int calls;  // the waits made
    bool word_changed;
  } cases[] = {
      {"cut short, then its time runs out", 5000, 400000, 300, 5, 7 * MS, END_TIME_UP, 6, false},
      {"cut short past its deadline", 5000, 250000, 20, 50, 3 * MS, END_TIME_UP, 7, false},
      {"cut short up to its deadline", 5000, 0, 10, 50, 2500000, END_TIME_UP, 4, false},
      {"cut short with the clock still", 5000, 999999, 40, 30, 0, END_TIME_UP, 31, false},
      {"woken after signals", 5000, 1, 300, 3, 2 * MS, END_WOKEN, 4, false},
      {"finding its word changed after signals", 5000, 0, 300, 2, 2 * MS, END_WORD_CHANGED, 3, false},
      {"its word changed before", 5000, 0, 300, 0, 0, END_TIME_UP, 0, true},
      {"its deadline now", 5000, 700000, 0, 0, 0, END_TIME_UP, 0, false},
      {"its deadline passed", 5000, 0, uint32_t(-5), 0, 0, END_TIME_UP, 0, false},
      {"across the clock's wrap", 0xFFFFFFF0u, 999999, 40, 4, 9 * MS, END_TIME_UP, 5, false},
      {"24 days away", 1000, 0, 0x7FFFFFF0u, 1, 1000 * MS, END_TIME_UP, 2, false},
      {"with no deadline", 5000, 300000, HOST_WAIT_FOREVER, 25, 1000 * MS, END_WOKEN, 26, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t whole = script_start_ns();
    HostWakeWord word{c.word_changed ? 8u : 7u};
    int64_t start = 0, deadline_ns = 0;
    {
      ScriptedCalls scripted(whole, 0, 0, c.end);
      // The clock where the runtime's reads clock_ms, c.clock_ns on.
      script.clock_ns = whole + int64_t(uint32_t(c.clock_ms - host_real_clock_ms())) * MS + c.clock_ns;
      ASSERT_EQ(host_real_clock_ms(), c.clock_ms);
      start = script.clock_ns;
      deadline_ns = start - c.clock_ns + int64_t(c.wait_ms) * MS;
      script.interruptions = c.interruptions;
      script.step_ns = c.step_ns;
      const uint32_t deadline_ms = c.wait_ms == HOST_WAIT_FOREVER ? HOST_WAIT_FOREVER : c.clock_ms + c.wait_ms;
      host_real_wait(&word, 7, deadline_ms);
    }
    EXPECT_EQ(word.load(), c.word_changed ? 8u : 7u);
    EXPECT_EQ(calls_asked(0), calls_expected('w', c.calls, start, c.step_ns, 0, [&](int64_t clock) {
                return c.wait_ms == HOST_WAIT_FOREVER ? -1 : deadline_ns - clock;
              }))
        << "the time-out in ns of each call";
  }
}

// A poll cut short by signals asks every time for what is left of its
// time-out (nothing, once that has passed: one more look each time), and
// answers what its last call answered. A poll without a time-out polls
// again with none.
TEST(HostInterrupted, PollsAskForWhatIsLeftOfTheirTimeOut) {
  const struct {
    const char* name;
    int timeout_ms;
    int64_t clock_ns;
    int interruptions;
    int64_t step_ns;
    ScriptEnd end;
    int answer;
  } cases[] = {
      {"cut short, then its time runs out", 200, 300000, 4, 30 * MS, END_TIME_UP, 0},
      {"cut short past its time-out", 20, 0, 6, 7 * MS, END_TIME_UP, 0},
      {"cut short, then ready", 100, 999999, 2, 1, END_READY, 1},
      {"of no time", 0, 5, 0, 0, END_TIME_UP, 0},
      {"with no time-out", -1, 0, 10, 1000 * MS, END_READY, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t start = script_start_ns() + c.clock_ns;
    int answer = -2;
    {
      ScriptedCalls scripted(start, c.interruptions, c.step_ns, c.end);
      pollfd none{-1, POLLIN, 0};
      answer = host_retry_poll(&none, 1, c.timeout_ms);
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(calls_asked(0), calls_expected('p', c.interruptions + 1, start, c.step_ns, 0, [&](int64_t clock) {
                return c.timeout_ms < 0 ? -1 : std::max<int64_t>(0, start + int64_t(c.timeout_ms) * MS - clock);
              }))
        << "the time-out in ns of each call";
  }
}

// The same sleeps and waits in real time, under real signals: these see
// what the scripts cannot, the system's own lateness. They bound the time a
// thread slept by the kernel's counts (thread_times.h), and skip on a kernel
// that keeps none or has no timers to send the signals.
//
// How long past its deadline a sleep or a wait may sleep: the timer's slack
// (50 us for a thread of normal priority) and the odd moment blocked on
// something else, with room to spare. A busy machine does not stretch it:
// the time a thread spends on or waiting for a processor is not sleep.
constexpr int64_t kOversleepNs = 15 * 1000000;

// Why the tests that bound a sleep by the kernel's counts skip without them.
constexpr const char* kNoCounts =
    "the kernel counts no time on a processor for this thread (no /proc schedstat: a kernel without "
    "CONFIG_SCHED_INFO), so the time it slept cannot be told from a busy machine's delay; the scripted "
    "HostInterrupted tests of the calls under the sleeps and waits give the verdict";
// And why they skip without a timer to send the signals.
constexpr const char* kNoTimer =
    "no timer of the kernel can signal this thread (timer_create failed: a kernel without "
    "CONFIG_POSIX_TIMERS); the scripted HostInterrupted tests of the calls under the sleeps and waits give "
    "the verdict";

// Sleeps of each length, cut by a signal every millisecond, end at their
// deadline: not before it, not made again after a signal, and not slept on
// past it. A sleep made again for its whole length would need that length
// without a signal, and so would last until the signals stop, 10 s on. The
// signals come from a timer of the kernel, at its pace however busy the
// machine is; a run that took none (the thread got no processor before its
// deadline) shows nothing and is made again. The time the thread slept is
// its time in the call less its time on and waiting for a processor, as the
// kernel counts them, and the time a hypervisor stole: a sleep that ends
// late sleeps past its length, while a loaded machine only keeps a thread
// waiting for a processor.
TEST(HostInterrupted, SleepsEndOnTime) {
  if (!thread_times_kept()) GTEST_SKIP() << kNoCounts;
  using namespace std::chrono;
  for (const uint32_t ms : {50u, 300u, 1000u}) {
    SignalStream seen;
    steady_clock::duration slept{};
    int64_t asleep_ns = 0;
    for (int attempt = 0; attempt < 10 && seen.taken == 0; attempt++) {
      const auto start = steady_clock::now();
      seen = while_signalled_every(microseconds(1000), milliseconds(10000),
                                   [&] { asleep_ns = thread_asleep_ns([&] { host_real_sleep_ms(ms); }); });
      slept = steady_clock::now() - start;
    }
    if (seen.taken == -1) GTEST_SKIP() << kNoTimer;
    ASSERT_GE(asleep_ns, 0) << "the kernel counts no time on a processor for this thread";
    EXPECT_GT(seen.taken, 0) << ms << " ms: no signal cut the sleep";
    EXPECT_GE(slept, milliseconds(ms)) << ms << " ms";
    EXPECT_FALSE(seen.outlived) << ms << " ms: the sleep outlived the signals, "
                                << duration_cast<milliseconds>(slept).count() << " ms";
    EXPECT_LE(asleep_ns, int64_t(ms) * 1000000 + kOversleepNs)
        << ms << " ms: slept " << asleep_ns / 1000000 << " ms of " << duration_cast<milliseconds>(slept).count()
        << " ms in the call";
  }
}

// A wait on a wake word sits through the signals: with a deadline it ends on
// time, and without one only a wake ends it. The wait with a deadline is cut
// by a signal every millisecond from a timer of the kernel, as the sleeps
// are: it ends no earlier than its deadline, and while the signals still
// come, which a wait made again for its whole time after a signal never
// does (it would need 300 ms without a signal); and it sleeps no longer than
// its time, counted as the sleeps' is. The wait without one is let go by a
// wake once it has taken 20 signals.
TEST(HostInterrupted, WaitsKeepTheirDeadline) {
  if (!thread_times_kept()) GTEST_SKIP() << kNoCounts;
  using namespace std::chrono;
  HostWakeWord word{0};
  SignalStream seen;
  steady_clock::duration waited{};
  int64_t asleep_ns = 0;
  for (int attempt = 0; attempt < 10 && seen.taken == 0; attempt++) {
    const auto start = steady_clock::now();
    seen = while_signalled_every(microseconds(1000), milliseconds(10000), [&] {
      asleep_ns = thread_asleep_ns([&] { host_real_wait(&word, 0, host_real_clock_ms() + 300); });
    });
    waited = steady_clock::now() - start;
  }
  if (seen.taken == -1) GTEST_SKIP() << kNoTimer;
  ASSERT_GE(asleep_ns, 0) << "the kernel counts no time on a processor for this thread";
  EXPECT_GT(seen.taken, 0) << "no signal cut the wait";
  // The deadline counts whole milliseconds of a clock that may be up to one
  // short of the time.
  EXPECT_GE(waited, milliseconds(299));
  EXPECT_FALSE(seen.outlived) << "the wait outlived the signals, " << duration_cast<milliseconds>(waited).count()
                              << " ms";
  EXPECT_LE(asleep_ns, 300 * 1000000 + kOversleepNs)
      << "slept " << asleep_ns / 1000000 << " ms of " << duration_cast<milliseconds>(waited).count()
      << " ms in the wait";
  EXPECT_EQ(word.load(), 0u);

  const int taken = while_interrupted([&] { host_real_wait(&word, 0, HOST_WAIT_FOREVER); }, 20,
                                      [&] { host_real_wake(&word); });
  EXPECT_GE(taken, 20);
  EXPECT_EQ(word.load(), 1u);
}

TEST(HostInterrupted, ProcessWaitWaitsForTheExit) {
  // The child ends when its gate closes, which the sender does only after the
  // wait has been interrupted many times.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(gate[1]);
    char c;
    while (read(gate[0], &c, 1) != 0) {
    }
    _exit(7);
  }
  close(gate[0]);
  std::atomic<bool> gate_closed{false};
  int32_t code = -2;
  const int taken = while_interrupted([&] { code = host_real_process_wait(child); }, 20, [&] {
    close(gate[1]);
    gate_closed = true;
  });
  EXPECT_GE(taken, 20);
  EXPECT_EQ(code, 7);
  if (code != 7) {  // a wait that gave up leaves the child to collect here
    if (!gate_closed.load()) close(gate[1]);
    int status;
    waitpid(child, &status, 0);
  }
}

// A test's exit that comes back leaves host_exit holding the thread for good.
// The held thread calls no entry of the table again: a thread that slept on
// it would move the hand-driven clock of every test after it in the program.
TEST(HostApi, AnExitThatComesBackHoldsTheThreadOffTheTable) {
  static std::atomic<int> exit_code{-1};
  static std::atomic<int> calls_after_exit{0};
  static std::atomic<pid_t> tid{0};
  exit_code = -1;
  calls_after_exit = 0;
  host_api.exit_process = [](int code) { exit_code = code; };
  host_api.sleep_ms = [](uint32_t ms) {
    calls_after_exit++;
    host_real_sleep_ms(ms);
  };
  host_api.wait = [](HostWakeWord* word, uint32_t seen, uint32_t deadline_ms) {
    calls_after_exit++;
    host_real_wait(word, seen, deadline_ms);
  };
  host_api.clock_ms = [] {
    calls_after_exit++;
    return host_real_clock_ms();
  };
  std::thread([] {
    tid = pid_t(syscall(SYS_gettid));
    host_exit(9);
  }).detach();
  // Seen blocked once its exit came back: in the hold, or in whatever the
  // table gave it to sleep in, which it counted first.
  ASSERT_TRUE(wait_until([] { return exit_code.load() != -1 && thread_is_blocked(tid.load()); }));
  EXPECT_EQ(exit_code.load(), 9);
  EXPECT_EQ(calls_after_exit.load(), 0);
  host_api_reset();
}

TEST(HostApi, TableCanBeReplacedAndReset) {
  host_api.clock_ms = [] { return 12345u; };
  EXPECT_EQ(host_clock_ms(), 12345u);
  host_api_reset();
  EXPECT_NE(host_clock_ms(), 12345u);
}

}  // namespace
