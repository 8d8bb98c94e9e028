// The host layer: the one narrow interface between the runtime and the
// operating system. Nothing above runtime/host calls the OS directly.
//
// Every service goes through the function table `host_api`. The defaults talk
// to Linux, X11 and POSIX; tests replace single entries with fakes (a clock
// that only moves when told, scripted dialog answers, an exit that records the
// code) and put the defaults back with host_api_reset().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Answers of host_message_box, the classic dialog answer codes.
enum HostAnswer : int {
  HOST_ANSWER_OK = 1,
  HOST_ANSWER_YES = 6,
  HOST_ANSWER_NO = 7,
};

// Style bits of host_message_box (the classic values).
enum HostBoxStyle : uint32_t {
  HOST_MB_OK = 0x0,
  HOST_MB_YESNO = 0x4,
  HOST_MB_SYSTEMMODAL = 0x1000,
};

// Broken-down local time (fields as in struct tm: year since 1900, month 0-11).
struct HostLocalTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// A wake word: a counter that a waker bumps (host_wake) and a waiter watches
// (host_wait). The waiter reads the word first, then tests what it waits for,
// then waits while the word still holds what it read: a wake that comes
// between the test and the wait is never lost.
using HostWakeWord = std::atomic<uint32_t>;

// The deadline of a wait without one.
constexpr uint32_t HOST_WAIT_FOREVER = 0xFFFFFFFFu;

// The host function table. Every entry is always set.
struct HostApi {
  // Wall milliseconds since the process started (monotonic, wraps at 2^32).
  uint32_t (*clock_ms)();
  // Calendar seconds since the epoch, -1 when unavailable.
  int64_t (*time_now)();
  // Calendar milliseconds since the epoch (the second's fraction included),
  // -1 when unavailable.
  int64_t (*time_now_ms)();
  // Local broken-down time of calendar second t; false when unavailable.
  bool (*local_time)(int64_t t, HostLocalTime* out);
  // Sleeps ms milliseconds, signals or not; 0 yields the processor once.
  void (*sleep_ms)(uint32_t ms);
  // Waits while *word holds `seen`, until host_wake(word) or until clock_ms
  // reaches deadline_ms (HOST_WAIT_FOREVER: no deadline; a deadline already
  // passed returns at once). A signal does not end the wait; it may still
  // return early, so callers test again.
  void (*wait)(HostWakeWord* word, uint32_t seen, uint32_t deadline_ms);
  // Bumps *word and wakes every thread waiting on it. Any thread.
  void (*wake)(HostWakeWord* word);
  // Shows a dialog and answers HOST_ANSWER_*. Blocks the calling thread.
  int (*message_box)(const char* text, const char* title, uint32_t style);
  // Ends the process with the exit code. A test fake may return; host_exit
  // then holds the calling thread for good, without calling any entry of
  // this table again, so callers never go on.
  void (*exit_process)(int code);
  // Starts fn(arg) on a new detached thread at normal priority, named `name`
  // for the system's tools (at most 15 characters; null: unnamed): 0, or
  // the host error number when no thread could be made (EAGAIN at the
  // user's process limit).
  int (*thread_start)(void (*fn)(void*), void* arg, const char* name);
};

extern HostApi host_api;

// Puts every entry of host_api back to the real host.
void host_api_reset();

inline uint32_t host_clock_ms() { return host_api.clock_ms(); }
inline int64_t host_time_now() { return host_api.time_now(); }
inline int64_t host_time_now_ms() { return host_api.time_now_ms(); }
inline bool host_local_time(int64_t t, HostLocalTime* out) { return host_api.local_time(t, out); }
inline void host_sleep_ms(uint32_t ms) { host_api.sleep_ms(ms); }
inline void host_wait(HostWakeWord* word, uint32_t seen, uint32_t deadline_ms) {
  host_api.wait(word, seen, deadline_ms);
}
inline void host_wake(HostWakeWord* word) { host_api.wake(word); }
// The deadline ms milliseconds from now (never the no-deadline value).
inline uint32_t host_deadline_in(uint32_t ms) {
  uint32_t d = host_api.clock_ms() + ms;
  return d == HOST_WAIT_FOREVER ? d - 1 : d;
}
inline int host_message_box(const char* text, const char* title, uint32_t style) {
  return host_api.message_box(text, title, style);
}
[[noreturn]] void host_exit(int code);
// Ends the process with exit code 1 when start-up cannot go on, after one
// line on standard error: "cannot start the " + what + ": " + the text of
// the host error number (as strerror gives it).
[[noreturn]] void host_start_failed(const char* what, int error);

// The real implementations, for tests that wrap them.
uint32_t host_real_clock_ms();
void host_real_sleep_ms(uint32_t ms);
void host_real_wait(HostWakeWord* word, uint32_t seen, uint32_t deadline_ms);
void host_real_wake(HostWakeWord* word);
int host_real_message_box(const char* text, const char* title, uint32_t style);
[[noreturn]] void host_real_exit(int code);
int host_real_thread_start(void (*fn)(void*), void* arg, const char* name);

// ---- threads ----------------------------------------------------------------

// Starts fn(arg) on a new thread (host_api.thread_start): 0, or the host
// error number of the failure.
inline int host_thread_create(void (*fn)(void*), void* arg, const char* name = nullptr) {
  return host_api.thread_start(fn, arg, name);
}
// The same, answering only whether the thread started.
inline bool host_thread_start(void (*fn)(void*), void* arg, const char* name = nullptr) {
  return host_thread_create(fn, arg, name) == 0;
}

// ---- process and paths -------------------------------------------------------

// Full path of the running executable into buf (NUL-terminated); answers the
// length, 0 when it cannot be had.
size_t host_exe_path(char* buf, size_t capacity);
// The folder of the running executable: its path cut at the last "/" ("/"
// for a program in the root); empty when the path cannot be had.
std::string host_exe_folder();

// Current directory into buf (NUL-terminated); answers the length, 0 on failure.
size_t host_current_dir(char* buf, size_t capacity);

// Changes the current directory; false on failure.
bool host_change_dir(const char* path);

// ---- floating point and faults -------------------------------------------------

// Sets the x87 control word to 0x037F: all exceptions masked, 64-bit extended
// precision, round to nearest even.
void host_fpu_control_set();

// Reads the x87 control word (tests).
uint16_t host_fpu_control_get();

// Arranges for on_fault() to run after an arithmetic fault (SIGFPE). The signal
// handler itself only wakes a watcher thread and then holds the faulting thread
// for good (returning would repeat the faulting division); on_fault runs on the
// watcher thread, where it may show dialogs and end the process. Installing
// again replaces the callback. Without a watcher (host_arith_fault_watch
// failed) no handler is installed: a fault then ends the process at once
// instead of holding its thread with nobody to answer it.
void host_arith_fault_install(void (*on_fault)());

// Starts the watcher thread ("ovr-faults") and its pipe, once per process;
// later calls answer 0 at once. 0, or the host error number when the pipe
// or the thread could not be made (a later call tries again). Start-up calls
// it before the routine runs; host_arith_fault_install calls it too.
int host_arith_fault_watch();
