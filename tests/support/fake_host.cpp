/*
 * Swaps host_api calls for test fakes. Dialogs are recorded and answered from a script under one
 * mutex. The clock is one atomic that sleeps and deadline waits move. Waits and sleeps are
 * counted, and an exit aborts. Each install function replaces host_api entries, and the state is
 * file-scope and shared by every thread, so a test installs first, then scripts answers or moves
 * the clock.
 */
#include "tests/support/fake_host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runtime/host/host.h"

namespace {

// Test programs never open a real dialog by accident: a stray critical error
// writes its box to standard error instead of waiting for an answer on the X
// display. Tests that want the display take it from test_display().
const std::string saved_display = [] {
  // Runs during static initialization, before main, so DISPLAY is gone before any test runs.
  const char* d = getenv("DISPLAY");
  std::string s = d ? d : "";
  unsetenv("DISPLAY");
  return s;
}();

}  // namespace

const char* test_display() { return saved_display.c_str(); }

namespace {

std::mutex fake_mutex;
std::vector<FakeBox> boxes;
std::deque<int> answers;
bool echo = false;

// Every box is recorded. Styles whose low four bits are not Yes/No get OK without using the
// script, and an empty script answers No.
int fake_message_box(const char* text, const char* title, uint32_t style) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  boxes.push_back({text ? text : "", title ? title : "", style});
  if (echo) {
    // One line per box; line ends in the text are written as "\\n".
    std::string flat;
    for (const char* p = text ? text : ""; *p; p++) flat += *p == '\n' ? std::string("\\n") : std::string(1, *p);
    fprintf(stderr, "BOX[%s|%s]\n", title ? title : "", flat.c_str());
    fflush(stderr);
  }
  if ((style & 0xF) != HOST_MB_YESNO) return HOST_ANSWER_OK;
  if (answers.empty()) return HOST_ANSWER_NO;
  int a = answers.front();
  answers.pop_front();
  return a;
}

}  // namespace

// Clears boxes, answers and echo so a previous test's script does not carry over.
void fake_dialogs_install() {
  std::lock_guard<std::mutex> lock(fake_mutex);
  boxes.clear();
  answers.clear();
  echo = false;
  host_api.message_box = fake_message_box;
}

void fake_dialogs_script(std::initializer_list<int> list) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  answers.assign(list.begin(), list.end());
}

std::vector<FakeBox> fake_dialogs_taken() {
  std::lock_guard<std::mutex> lock(fake_mutex);
  return boxes;
}

void fake_dialogs_echo_to_stderr(bool on) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  echo = on;
}

namespace {

std::atomic<uint32_t> fake_now{0};
std::atomic<void (*)(uint32_t)> sleep_observer{nullptr};

uint32_t fake_clock_ms() { return fake_now.load(); }
void fake_sleep_ms(uint32_t ms) {
  fake_now.fetch_add(ms);
  if (void (*observer)(uint32_t) = sleep_observer.load()) observer(ms);
  std::this_thread::yield();
}

std::atomic<uint64_t> waits_begun{0};
std::atomic<uint32_t> last_deadline{HOST_WAIT_FOREVER};
std::atomic<int32_t> waiters_now{0};

std::atomic<int32_t> wait_by_hand{0};

// Counts the wait and keeps its deadline before waiting, so a test sees it even while it is in
// progress.
void fake_wait(HostWakeWord* word, uint32_t seen, uint32_t deadline_ms) {
  waits_begun.fetch_add(1);
  last_deadline.store(deadline_ms);
  waiters_now.fetch_add(1);
  // The signed difference survives the 32-bit clock wrapping: deadline 5 at clock 0xFFFFFFFE gives
  // 7, not passed.
  auto passed = [&] { return int32_t(deadline_ms - host_api.clock_ms()) <= 0; };
  if (deadline_ms != HOST_WAIT_FOREVER && !wait_by_hand.load()) {
    if (word->load() == seen && !passed()) {
      uint32_t left = deadline_ms - host_api.clock_ms();
      // With the real clock installed nothing moves; the wait only yields and returns.
      if (host_api.clock_ms == fake_clock_ms) {
        fake_now.fetch_add(left);
        if (void (*observer)(uint32_t) = sleep_observer.load()) observer(left);
      }
    }
    std::this_thread::yield();
  } else {
    // By-hand mode or no deadline: polls every 100 microseconds of real time until woken or, with
    // a deadline, until the test moves the clock past it.
    while (word->load() == seen && (deadline_ms == HOST_WAIT_FOREVER || !passed()))
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  waiters_now.fetch_sub(1);
}

}  // namespace

void fake_wait_install(FakeWaitMode mode) {
  wait_by_hand.store(mode == FAKE_WAIT_BY_HAND ? 1 : 0);
  host_api.wait = fake_wait;
}
uint64_t fake_wait_count() { return waits_begun.load(); }
uint32_t fake_wait_last_deadline() { return last_deadline.load(); }
int32_t fake_waiters() { return waiters_now.load(); }

// Also puts the wait back into the clock-moving mode.
void fake_clock_install(uint32_t start_ms) {
  fake_now = start_ms;
  sleep_observer = nullptr;
  host_api.clock_ms = fake_clock_ms;
  host_api.sleep_ms = fake_sleep_ms;
  fake_wait_install(FAKE_WAIT_MOVES_CLOCK);
}

void fake_clock_advance(uint32_t ms) { fake_now.fetch_add(ms); }
void fake_clock_set(uint32_t now_ms) { fake_now = now_ms; }
uint32_t fake_clock_now() { return fake_now.load(); }
std::atomic<uint32_t>& fake_clock_word() { return fake_now; }
void fake_clock_on_sleep(void (*observer)(uint32_t ms)) { sleep_observer = observer; }

namespace {

std::atomic<uint64_t> sleeps_begun{0};
void counted_sleep_ms(uint32_t ms) {
  // Counted before sleeping, so the count grows as soon as a thread has begun its sleep.
  sleeps_begun.fetch_add(1);
  host_real_sleep_ms(ms);
}

}  // namespace

void fake_sleep_count_install() { host_api.sleep_ms = counted_sleep_ms; }
uint64_t fake_sleep_count() { return sleeps_begun.load(); }

// Lists the boxes so the dialog that led to the exit is visible, then aborts so the process cannot
// end with code 0.
void unexpected_exit(int code) {
  fprintf(stderr, "unexpected process exit with code %d\n", code);
  for (const FakeBox& box : fake_dialogs_taken())
    fprintf(stderr, "box [%s] %s\n", box.title.c_str(), box.text.c_str());
  abort();
}
