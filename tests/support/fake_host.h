// Test doubles for the host layer: scripted dialogs, a hand-driven clock and
// an exit that ends the test program loudly. Nothing here needs GoogleTest.
//
// The dialog script and box list are guarded by a mutex; the clock is one
// atomic word, so any thread may read and move it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// The X display the test program was started with (empty when none). Test
// programs run without DISPLAY, so no real dialog opens by accident.
const char* test_display();

// One dialog the runtime showed.
struct FakeBox {
  std::string text;
  std::string title;
  uint32_t style;
};

// Replaces host_api.message_box: records every box and answers from a script
// (HOST_ANSWER_OK for OK boxes, the next scripted answer for Yes/No boxes,
// HOST_ANSWER_NO when the script is empty).
void fake_dialogs_install();
void fake_dialogs_script(std::initializer_list<int> answers);
std::vector<FakeBox> fake_dialogs_taken();
// Also writes each box as one line "BOX[title|text]" to standard error, with
// the text's line ends written as "\\n" (for death-test matchers).
void fake_dialogs_echo_to_stderr(bool on);

// Replaces host_api.clock_ms with a clock that moves only when told, and
// host_api.sleep_ms with one that advances that clock instead of sleeping
// (then calls the sleep observer, if one is set). Installing clears the
// observer.
void fake_clock_install(uint32_t start_ms);
void fake_clock_advance(uint32_t ms);
void fake_clock_set(uint32_t now_ms);
uint32_t fake_clock_now();
// The clock's word itself, for tests that move it as a variable.
std::atomic<uint32_t>& fake_clock_word();
// Replaces host_api.wait with one on the fake clock (fake_clock_install
// installs the first kind). Either kind returns at once when woken.
//   FAKE_WAIT_MOVES_CLOCK: a wait with a deadline moves the clock to it (as a
//     fake sleep would) and returns;
//   FAKE_WAIT_BY_HAND: a wait with a deadline returns once the test has moved
//     the clock to it (fake_clock_set / fake_clock_advance).
// A wait without a deadline returns only when woken. Every wait is counted
// and its deadline kept, so a test sees how a thread waits without watching
// real time.
enum FakeWaitMode { FAKE_WAIT_MOVES_CLOCK, FAKE_WAIT_BY_HAND };
void fake_wait_install(FakeWaitMode mode);
// Waits begun so far (any thread), and the deadline of the latest one
// (HOST_WAIT_FOREVER for a wait without one).
uint64_t fake_wait_count();
uint32_t fake_wait_last_deadline();
// Threads inside a fake wait now.
int32_t fake_waiters();

// Called on the sleeping thread after each fake sleep of ms has moved the
// clock (nullptr: none).
void fake_clock_on_sleep(void (*observer)(uint32_t ms));

// Replaces host_api.sleep_ms with the real sleep, counted: the sleeps begun
// so far (any thread). A runtime loop that waits for something sleeps
// between its looks, so a test that must act only once another thread is
// waiting reads the count and waits until it has grown.
void fake_sleep_count_install();
uint64_t fake_sleep_count();

// An exit_process for tests that never expect the process to end: writes the
// code and every dialog box taken so far to standard error and aborts, so a
// critical error cannot end a test program with code 0 as if all passed.
void unexpected_exit(int code);

// Waits up to timeout_ms (real time) for pred() to hold; it returns as soon
// as it does, so the time-out is one that only a hang reaches.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = 30000);

#include <chrono>
#include <thread>
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
