#include "runtime/host/host.h"

#include "runtime/host/host_process.h"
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

// How long past its deadline a sleep or a wait may sleep: the timer's slack
// (50 us for a thread of normal priority) and the odd moment blocked on
// something else, with room to spare. A busy machine does not stretch it:
// the time a thread spends on or waiting for a processor is not sleep.
constexpr int64_t kOversleepNs = 15 * 1000000;

// Sleeps of each length, cut by a signal every millisecond, end at their
// deadline: not before it, not made again after a signal, and not slept on
// past it. A sleep made again for its whole length would need that length
// without a signal, and so would last until the signals stop, 10 s on. The
// signals come from a timer of the kernel, at its pace however busy the
// machine is; a run that took none (the thread got no processor before its
// deadline) shows nothing and is made again. The time the thread slept is
// its time in the call less its time on and waiting for a processor, as the
// kernel counts them: a sleep that ends late sleeps past its length, while a
// loaded machine only keeps a thread waiting for a processor.
TEST(HostInterrupted, SleepsEndOnTime) {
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
    ASSERT_NE(seen.taken, -1) << "no timer";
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
  ASSERT_NE(seen.taken, -1) << "no timer";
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
