// Start-up without a window, the event thread's cycle and the end statement.
#include "runtime/program/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "app/session.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/timing.h"
#include "runtime/display/key_input.h"
#include "runtime/display/window.h"
#include "runtime/host/host.h"
#include "runtime/program/event_cycle.h"
#include "runtime/program/shutdown.h"
#include "runtime/screen/image.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

char arg0[] = "/opt/ovrinos/ovrinos";
char* test_argv[] = {arg0, nullptr};

class Startup : public testing::Test {
 protected:
  void SetUp() override {
    host_api_reset();
    fake_dialogs_install();
    error_state_reset();
    program_state_reset();
    runtime_static_init();
    runtime_startup(1, test_argv, ProgramHooks{program_options_apply, nullptr});
  }
  void TearDown() override {
    program_stop = 1;
    host_api_reset();
  }

  static std::string bottom_row() {
    const ImageRecord* page = image_record(page_slot(0));
    const uint8_t* cells = page->pixels + size_t(page->height - 1) * page->width * 2;
    std::string text;
    for (int c = 0; c < 25; c++) text += char(cells[c * 2]);
    return text;
  }
};

TEST_F(Startup, TheInitialScreenAndOptions) {
  const ImageRecord* page = image_record(page_slot(0));
  EXPECT_EQ(page->mode, 0);
  EXPECT_EQ(page->width, 80);
  EXPECT_EQ(page->height, 25);
  EXPECT_EQ(page->pixels, conventional_memory + 0xB8000);
  EXPECT_EQ(window_state.resizable.load(), 1);  // the session's option
  EXPECT_EQ(conventional_memory[0x41A], 0x1E);  // the BIOS keyboard ring is empty
  EXPECT_EQ(conventional_memory[0x41C], 0x1E);
}

// Start-up notes the directory the process started in, then changes into the
// executable's folder and notes that one: started elsewhere, the two differ.
TEST_F(Startup, NotesTheStartDirectoryThenEntersTheExecutablesFolder) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string exe_dir(exe, size_t(n));
  exe_dir.erase(exe_dir.rfind('/'));
  ASSERT_NE(exe_dir, "/");
  ASSERT_EQ(chdir("/"), 0);
  error_state_reset();
  program_state_reset();
  runtime_static_init();
  runtime_startup(1, test_argv, ProgramHooks{program_options_apply, nullptr});
  ASSERT_NE(start_directory, nullptr);
  ASSERT_NE(exe_directory, nullptr);
  EXPECT_EQ(string_text(start_directory), "/");
  EXPECT_EQ(string_text(exe_directory), exe_dir);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), exe_dir);
}

TEST_F(Startup, BiosTickCountFollowsTheTimeOfDay) {
  fake_clock_install(0);
  timing_reset();
  timing_base_fix();
  // The last millisecond of a day gives the highest count, midnight 0.
  midnight_ms_at_base = 86399999;
  clock_base = 0;
  EXPECT_EQ(bios_tick_count(), 1572479u);
  bios_tick_write();
  EXPECT_EQ(conventional_memory[0x46C] | conventional_memory[0x46D] << 8 | conventional_memory[0x46E] << 16,
            1572479);
  fake_clock_advance(1);
  EXPECT_EQ(bios_tick_count(), 0u);
}

TEST_F(Startup, EventCycleEndsOnCloseRequestUnlessTheProgramHandlesIt) {
  fake_clock_install(0);
  bool turn = false;
  EXPECT_TRUE(event_thread_cycle(&turn));
  EXPECT_TRUE(turn);
  exit_request_bits = 1;
  exit_handled_by_program = 1;
  EXPECT_TRUE(event_thread_cycle(&turn));
  exit_handled_by_program = 0;
  EXPECT_FALSE(event_thread_cycle(&turn));
  exit_request_bits = 0;
  program_exit_requested = 1;
  EXPECT_FALSE(event_thread_cycle(&turn));
}

// The cycles a rest skips: up to the frame turn whose build first shows the
// next blink phase (the build reads the frame clock before it advances).
TEST(EventRest, CyclesUpToTheNextPhaseChange) {
  const struct {
    int32_t counter;
    bool turn;
    int32_t cycles;
  } cases[] = {
      {0, false, 0},   // the very next frame turn builds with 0: a new phase
      {0, true, 1},    // a turn without a frame comes first
      {1, false, 14},  // 8 frame turns away: 15 cycles, 14 before it
      {1, true, 15},
      {7, false, 2},   // the second frame turn builds with 8
      {8, false, 0},
      {-1, false, 2},  // the clock wraps like any other count
  };
  for (const auto& c : cases)
    EXPECT_EQ(event_rest_cycles(c.counter, c.turn), c.cycles) << c.counter << " " << c.turn;
}

// While the program waits for a key the event thread rests through the
// cycles nobody can see, in one wait, and counts them as run: the blink
// phase then changes at the same turn and time as without the rest.
TEST_F(Startup, EventThreadRestsWhileTheProgramWaits) {
  for (int32_t start : {1, 3, 7, 8, 12}) {
    for (bool start_turn : {false, true}) {
      SCOPED_TRACE(std::to_string(start) + (start_turn ? " turn" : " no turn"));
      fake_clock_install(1000);
      frame_tick_counter = start;
      bool turn = start_turn;
      int32_t skip = event_rest_cycles(start, start_turn);
      program_waiting = 1;
      uint64_t waits = fake_wait_count();
      ASSERT_TRUE(event_thread_cycle(&turn));
      if (skip > 0) {
        EXPECT_EQ(fake_wait_count(), waits + 1) << "one wait for the whole rest";
        EXPECT_EQ(fake_clock_now(), 1000u + uint32_t(skip) * EVENT_CYCLE_MS);
        ASSERT_TRUE(event_thread_cycle(&turn));  // the turn that must run
      }
      // That turn was a frame turn whose build read a clock of a new phase.
      EXPECT_TRUE(turn);
      EXPECT_EQ((frame_tick_counter.load() - 1) & 7, 0);
      EXPECT_EQ(((frame_tick_counter.load() - 1) >> 3) & 1, ((start + 7) >> 3) & 1);
    }
  }
  program_waiting = 0;
}

// A program that leaves its wait ends the rest at once; the cycles that
// passed are counted and no more.
TEST_F(Startup, EventRestEndsWhenTheProgramGoesOn) {
  fake_clock_install(1000);
  frame_tick_counter = 1;  // a whole phase away
  bool turn = false;
  program_waiting = 1;
  host_api.wait = [](HostWakeWord*, uint32_t, uint32_t) {
    fake_clock_advance(40);  // two and a half cycles
    program_waiting = 0;     // the program got its key
  };
  ASSERT_TRUE(event_thread_cycle(&turn));
  EXPECT_EQ(fake_clock_now(), 1040u);
  EXPECT_FALSE(turn);                       // two cycles passed
  EXPECT_EQ(frame_tick_counter.load(), 2);  // one of them a frame turn
  // The next cycle runs as usual.
  fake_clock_install(1040);
  ASSERT_TRUE(event_thread_cycle(&turn));
  EXPECT_TRUE(turn);
  EXPECT_EQ(frame_tick_counter.load(), 3);
}

// The end requests a user makes while the program waits for a key: the
// close and break hot keys through the key cores, and the window's close.
struct EndRequest {
  const char* name;
  void (*make)();
};
const EndRequest end_requests[] = {
    {"Alt+F4", [] { key_press_special(KEY_LEFT_ALT), key_press_special(KEY_F4); }},
    {"Break", [] { key_press_special(KEY_BREAK); }},
    {"Ctrl+Scroll Lock", [] { key_press_special(KEY_LEFT_CTRL), key_press_special(KEY_SCROLL_LOCK); }},
    {"close request", [] { window_event_hook(WINDOW_EVENT_CLOSE, 0, 0, nullptr); }},
};

// A wait on the fake clock that, at its first call, lets 3 ms pass and then
// has the request made (which wakes it); every later wait moves the clock
// to its deadline unless woken.
void (*end_request_pending)() = nullptr;
uint32_t end_request_made_at = 0;
void (*clock_wait)(HostWakeWord*, uint32_t, uint32_t) = nullptr;
void wait_then_request(HostWakeWord* word, uint32_t seen, uint32_t deadline) {
  if (void (*make)() = end_request_pending) {
    end_request_pending = nullptr;
    fake_clock_advance(3);
    end_request_made_at = fake_clock_now();
    make();
    return;
  }
  clock_wait(word, seen, deadline);
}

// An end request made while the program waits for a key ends the event
// cycle within one cycle, whatever the frame clock's phase and the turn,
// whether it came before the cycle began or while it waited; the cycle
// never comes back without having waited. A program that handles closing
// itself only gets the bits: the cycle goes on and rests as before.
TEST_F(Startup, EndRequestWhileTheProgramWaitsEndsTheCycle) {
  for (bool handled : {false, true}) {
    for (const EndRequest& request : end_requests) {
      for (bool during : {false, true}) {
        for (int32_t phase = 0; phase < 16; phase++) {
          for (bool start_turn : {false, true}) {
            SCOPED_TRACE(std::string(request.name) + (handled ? ", handled" : "") +
                         (during ? ", during the wait" : ", before the cycle") + ", clock " +
                         std::to_string(phase) + (start_turn ? ", turn" : ", no turn"));
            key_input_init();
            program_exit_requested = 0;
            exit_request_bits = 0;
            exit_handled_by_program = handled ? 1 : 0;
            fake_clock_install(1000);
            clock_wait = host_api.wait;
            host_api.wait = wait_then_request;
            frame_tick_counter = phase;
            program_waiting = 1;
            bool turn = start_turn;
            end_request_pending = nullptr;
            if (during) {
              end_request_pending = request.make;
            } else {
              end_request_made_at = fake_clock_now();
              request.make();
            }
            if (handled) {
              // Not the end: the cycle rests (or runs) through its time as usual.
              int32_t rest = event_rest_cycles(phase, start_turn);
              ASSERT_TRUE(event_thread_cycle(&turn));
              EXPECT_EQ(fake_clock_now(), 1000u + uint32_t(std::max(rest, 1)) * EVENT_CYCLE_MS);
              EXPECT_NE(exit_request_bits.load(), 0);
              continue;
            }
            int32_t cycles = 0;
            while (cycles < 3 && event_thread_cycle(&turn)) cycles++;
            EXPECT_EQ(cycles, 0) << "cycles run after the request";
            EXPECT_EQ(end_request_pending, nullptr) << "the request was made";
            EXPECT_LE(fake_clock_now() - end_request_made_at, EVENT_CYCLE_MS);
          }
        }
      }
    }
  }
  program_waiting = 0;
  exit_handled_by_program = 0;
  key_input_init();
}

// While an external command runs every cycle after the first idles 64 ms,
// also after an end request: Alt+F4 or Break during a command ends the
// program once the command is over, a close request ends it at once. No
// cycle comes back without having waited.
TEST_F(Startup, CommandCyclesIdleThroughAnEndRequest) {
  const struct {
    const char* name;
    void (*make)();
    bool ends_during_the_command;
    bool ends_after_it;
  } cases[] = {
      {"no request", [] {}, false, false},
      {"Alt+F4", end_requests[0].make, false, true},
      {"Break", end_requests[1].make, false, true},
      {"close request", end_requests[3].make, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    key_input_init();
    program_exit_requested = 0;
    exit_request_bits = 0;
    fake_clock_install(1000);
    bool turn = false;
    shell_running = 1;
    ASSERT_TRUE(event_thread_cycle(&turn));  // the command's first cycle: one last frame
    ASSERT_EQ(shell_running.load(), -1);
    c.make();
    bool ended = false;
    for (int i = 0; i < 5 && !ended; i++) {
      uint32_t before = fake_clock_now();
      if (!event_thread_cycle(&turn)) {
        ended = true;
        break;
      }
      EXPECT_EQ(fake_clock_now() - before, 64u) << "cycle " << i;
    }
    EXPECT_EQ(ended, c.ends_during_the_command);
    if (ended) continue;
    shell_running = 0;  // the command is over
    EXPECT_EQ(!event_thread_cycle(&turn), c.ends_after_it);
  }
  key_input_init();
}

// The cycles on a thread of their own with the real clock while the program
// waits for a key, and the request made on another thread (the window's) as
// the k-th cycle begins: the cycles end, running at most the one under way
// when the request came.
class EventCycleThreads : public Startup {};

TEST_F(EventCycleThreads, EndRequestEndsTheCyclesOnTheirThread) {
  for (const EndRequest& request : end_requests) {
    for (int k = 1; k <= 4; k++) {
      SCOPED_TRACE(std::string(request.name) + ", cycle " + std::to_string(k));
      key_input_init();
      program_exit_requested = 0;
      exit_request_bits = 0;
      program_waiting = 1;
      std::atomic<int> begun{0}, run{0};
      std::atomic<bool> ended{false};
      std::thread event([&] {
        bool turn = false;
        for (;;) {
          begun++;
          if (!event_thread_cycle(&turn)) break;
          run++;
        }
        ended = true;
      });
      ASSERT_TRUE(wait_until([&] { return begun.load() >= k; }));
      int run_at_request = run.load();
      request.make();
      bool done = wait_until([&] { return ended.load(); }, 10000);
      if (!done) {
        exit_request_bits = 1;  // no spin to hold the test up: this ends it
        program_exit_requested = 1;
      }
      event.join();
      EXPECT_TRUE(done) << "the cycles went on after the request";
      EXPECT_LE(run.load() - run_at_request, 1) << "cycles run after the request";
    }
  }
  program_waiting = 0;
  key_input_init();
}

TEST_F(Startup, EndPauseShowsItsLineWaitsForAKeyAndGetsPastAPendingError) {
  fake_dialogs_script({HOST_ANSWER_YES});
  fake_wait_install(FAKE_WAIT_BY_HAND);  // counted, and woken as the real one
  error_raise(5);  // left pending by the last statement
  host_thread_start([](void*) { program_end_pause(); }, nullptr);
  ASSERT_TRUE(wait_until([] { return bottom_row() == "Press any key to continue"; }));
  ASSERT_TRUE(wait_until([] { return fake_dialogs_taken().size() == 1; }));
  EXPECT_EQ(fake_dialogs_taken()[0].title, "Unhandled Error #5 - ovrinos");
  // Past the dialog, the thread waits for a key and has not ended.
  ASSERT_TRUE(wait_until([] { return fake_waiters() > 0; }));
  EXPECT_EQ(thread_done_mask.load() & THREAD_DONE_PROGRAM, 0);
  // A press of Shift, Ctrl or Alt alone wakes the thread, which looks and
  // waits again.
  for (auto code : {KEY_LEFT_SHIFT, KEY_RIGHT_SHIFT, KEY_LEFT_CTRL, KEY_RIGHT_CTRL, KEY_LEFT_ALT, KEY_RIGHT_ALT}) {
    SCOPED_TRACE(code);
    const uint64_t waits = fake_wait_count();
    key_press(code);
    ASSERT_TRUE(wait_until([&] { return fake_wait_count() > waits && fake_waiters() > 0; }))
        << "the end pause did not wait again after a modifier alone";
    EXPECT_EQ(thread_done_mask.load() & THREAD_DONE_PROGRAM, 0);
    key_release(code);
  }
  key_press_ascii('k');
  key_release_ascii('k');
  ASSERT_TRUE(wait_until([] { return (thread_done_mask.load() & THREAD_DONE_PROGRAM) != 0; }));
  EXPECT_EQ(program_exit_requested.load(), 1);
}

}  // namespace
