// The host layer on Linux: clock, calendar, sleeps, dialogs, threads, paths,
// the floating-point control word and arithmetic faults.
#include "runtime/host/host.h"

#include "runtime/host/host_console.h"

#include "runtime/host/host_dialog.h"
#include "runtime/host/host_retry.h"

#include <fpu_control.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

static_assert(LDBL_MANT_DIG == 64, "long double must be the 80-bit x87 extended type");

// ---- clock --------------------------------------------------------------------

namespace {

// Whole milliseconds of the monotonic clock (host_retry.h, which a test may
// move by hand) at now_ns.
uint64_t monotonic_ms(int64_t now_ns) { return uint64_t(now_ns) / 1000000u; }

// The process start: fixed by the first call, which the static initialiser
// below makes before main runs.
uint64_t process_start_ms() {
  static const uint64_t start = monotonic_ms(host_retry_now_ns());
  return start;
}
const uint64_t process_start_fixed = process_start_ms();

// host_real_clock_ms() at now_ns.
uint32_t clock_ms_at(int64_t now_ns) { return uint32_t(monotonic_ms(now_ns) - process_start_ms()); }

}  // namespace

uint32_t host_real_clock_ms() { return clock_ms_at(host_retry_now_ns()); }

namespace {

int64_t real_time_now() {
  time_t t = time(nullptr);
  return t == time_t(-1) ? -1 : int64_t(t);
}

int64_t real_time_now_ms() {
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool real_local_time(int64_t t, HostLocalTime* out) {
  time_t tt = time_t(t);
  tm parts;
  if (!localtime_r(&tt, &parts)) return false;
  out->year = parts.tm_year;
  out->month = parts.tm_mon;
  out->day = parts.tm_mday;
  out->hour = parts.tm_hour;
  out->minute = parts.tm_min;
  out->second = parts.tm_sec;
  return true;
}

}  // namespace

void host_real_sleep_ms(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  // The sleep ends at a time on the monotonic clock, however often a signal
  // cuts it.
  host_retry_sleep_ns(int64_t(ms) * 1000000);
}

// ---- waits ---------------------------------------------------------------------------

static_assert(sizeof(HostWakeWord) == sizeof(uint32_t), "a wake word is one futex word");

void host_real_wait(HostWakeWord* word, uint32_t seen, uint32_t deadline_ms) {
  for (;;) {
    if (word->load() != seen) return;
    timespec rel;
    timespec* timeout = nullptr;
    if (deadline_ms != HOST_WAIT_FOREVER) {
      // Worked out from the deadline on every pass: a wait made again after
      // a signal waits only for what is left. The clock reads deadline_ms
      // from the start of that millisecond on, left_ms whole milliseconds
      // from the start of the present one.
      const int64_t now = host_retry_now_ns();
      const int32_t left_ms = int32_t(deadline_ms - clock_ms_at(now));
      if (left_ms <= 0) return;
      rel = host_retry_timespec(int64_t(left_ms) * 1000000 - now % 1000000);
      timeout = &rel;
    }
    // The wait's timeout runs on the monotonic clock, as the runtime's clock
    // does. A wake, a changed word (EAGAIN) and the time-out return; a
    // signal (EINTR) waits again.
    const long answer =
        host_sleep_calls.futex_wait.load(std::memory_order_relaxed)(reinterpret_cast<uint32_t*>(word), seen, timeout);
    if (!(answer < 0 && errno == EINTR)) return;
  }
}

void host_real_wake(HostWakeWord* word) {
  word->fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// ---- dialogs --------------------------------------------------------------------

namespace {

int console_answer(const char* text, const char* title, uint32_t style) {
  fprintf(stderr, "[%s] %s\n", title ? title : "", text ? text : "");
  return (style & 0xF) == HOST_MB_YESNO ? HOST_ANSWER_NO : HOST_ANSWER_OK;
}

}  // namespace

int host_real_message_box(const char* text, const char* title, uint32_t style) {
  const char* display = getenv("DISPLAY");
  if (!display || !*display) return console_answer(text, title, style);
  int answer = host_x11_message_box(text, title, style);
  return answer < 0 ? console_answer(text, title, style) : answer;
}

// ---- process ----------------------------------------------------------------------

void host_real_exit(int code) {
  host_console_restore();  // a console read may have the terminal in its input mode
  fflush(nullptr);
  _exit(code);
}

void host_exit(int code) {
  host_api.exit_process(code);
  // Only a test's exit comes back. The thread is then held for good on a word
  // nothing wakes, in real time and through no entry of host_api: a clock or
  // a sleep that a later test installs never sees it.
  static HostWakeWord never_woken{0};
  for (;;) host_real_wait(&never_woken, 0, HOST_WAIT_FOREVER);
}

void host_start_failed(const char* what, int error) {
  std::fprintf(stderr, "cannot start the %s: %s\n", what, std::strerror(error));
  host_exit(1);
}

// ---- threads ----------------------------------------------------------------------

namespace {

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

void* thread_begin(void* start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  s.fn(s.arg);
  return nullptr;
}

}  // namespace

int host_real_thread_start(void (*fn)(void*), void* arg, const char* name) {
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  if (!start) return ENOMEM;
  pthread_t thread;
  const int error = pthread_create(&thread, nullptr, thread_begin, start);
  if (error != 0) {
    delete start;
    return error;
  }
  // Named while it is still joinable, so the handle is valid whatever the
  // thread has done meanwhile.
  if (name) pthread_setname_np(thread, name);
  pthread_detach(thread);
  return 0;
}

namespace {

// Constant-initialised, so it is valid before any static constructor runs.
constexpr HostApi host_api_real = {
    host_real_clock_ms, real_time_now,  real_time_now_ms,      real_local_time, host_real_sleep_ms,
    host_real_wait,     host_real_wake, host_real_message_box, host_real_exit,  host_real_thread_start,
};

}  // namespace

HostApi host_api = host_api_real;

void host_api_reset() { host_api = host_api_real; }

size_t host_exe_path(char* buf, size_t capacity) {
  if (capacity == 0) return 0;
  ssize_t n = readlink("/proc/self/exe", buf, capacity - 1);
  if (n <= 0) {
    buf[0] = 0;
    return 0;
  }
  buf[n] = 0;
  return size_t(n);
}

std::string host_exe_folder() {
  static char path[65536];
  const std::string p(path, host_exe_path(path, sizeof path));
  const size_t cut = p.find_last_of('/');
  if (cut == std::string::npos) return std::string();
  return cut == 0 ? std::string("/") : p.substr(0, cut);
}

size_t host_current_dir(char* buf, size_t capacity) {
  if (capacity == 0 || !getcwd(buf, capacity)) {
    if (capacity) buf[0] = 0;
    return 0;
  }
  return strlen(buf);
}

bool host_change_dir(const char* path) { return chdir(path) == 0; }

// ---- floating point -------------------------------------------------------------------

void host_fpu_control_set() {
  fpu_control_t cw = 0x037F;
  _FPU_SETCW(cw);
}

uint16_t host_fpu_control_get() {
  fpu_control_t cw;
  _FPU_GETCW(cw);
  return uint16_t(cw);
}

// ---- arithmetic faults --------------------------------------------------------------------
//
// The signal handler writes one byte to a pipe and then holds the faulting
// thread in pause(): returning would run the faulting division again. A watcher
// thread reads the pipe and calls the runtime's callback outside signal context.

namespace {

std::atomic<void (*)()> fault_callback{nullptr};
int fault_pipe[2] = {-1, -1};

void fault_signal_handler(int) {
  char byte = 1;
  ssize_t ignored = write(fault_pipe[1], &byte, 1);
  (void)ignored;
  for (;;) pause();
}

void fault_watcher(void*) {
  for (;;) {
    char byte;
    const ssize_t n = host_retry([&] { return read(fault_pipe[0], &byte, 1); });
    if (n == 1) {
      void (*callback)() = fault_callback.load();
      if (callback) callback();
    } else if (n < 0) {
      return;
    }
  }
}

}  // namespace

int host_arith_fault_watch() {
  static std::mutex watch_mutex;
  static bool watching = false;
  std::lock_guard<std::mutex> lock(watch_mutex);
  if (watching) return 0;
  if (fault_pipe[0] < 0 && pipe(fault_pipe) != 0) return errno;
  const int error = host_thread_create(fault_watcher, nullptr, "ovr-faults");
  if (error != 0) return error;  // the pipe stays for the next try
  watching = true;
  return 0;
}

void host_arith_fault_install(void (*on_fault)()) {
  fault_callback.store(on_fault);
  if (host_arith_fault_watch() != 0) return;
  static std::once_flag handled;
  std::call_once(handled, [] {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = fault_signal_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGFPE, &action, nullptr);
  });
}
