// Start-up without a window, the event thread's cycle and the end statement.
#include "runtime/program/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "app/session.h"
#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/statement.h"
#include "runtime/core/timing.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/key_input.h"
#include "runtime/display/line_input.h"
#include "runtime/display/window.h"
#include "runtime/files/file_statement.h"
#include "runtime/files/shell.h"
#include "runtime/host/host.h"
#include "runtime/host/host_hooks.h"
#include "runtime/host/host_process.h"
#include "runtime/program/event_cycle.h"
#include "runtime/program/shutdown.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_hooks.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

char arg0[] = "/opt/ovrinos/ovrinos";
char* test_argv[] = {arg0, nullptr};

class Startup : public testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
    fake_dialogs_install();
    runtime_static_init();
    runtime_startup(1, test_argv, ProgramHooks{program_options_apply, nullptr, nullptr});
  }
  void TearDown() override {
    program_stop = 1;
    host_api_reset();
  }

  static std::string bottom_row() {
    const ImageRecord* page = image_record(page_slot(0));
    const SharedMem<uint8_t> cells = page->pixels + ptrdiff_t(page->height - 1) * page->width * 2;
    std::string text;
    for (int c = 0; c < 25; c++) text += char(cells.load(size_t(c) * 2));
    return text;
  }
};

void trap_handler_stub(int32_t, uint64_t) {}

// Start-up fills every upward hook a lower layer calls: an installer left out
// of start-up, or an entry an installer forgets, leaves one null. Only the
// routine's trap handler may stay null (a routine without trap handlers).
TEST_F(Startup, FillsEveryUpwardHook) {
  host_hooks = {};
  core_hooks = {};
  screen_hooks = {};
  runtime_static_init();
  runtime_startup(1, test_argv, ProgramHooks{program_options_apply, program_thread_entry, nullptr});
  struct Entry {
    const char* name;
    bool filled;
  };
#define OVR_HOOK_ENTRY(table, field) {#table "." #field, table.field != nullptr}
  const Entry host[] = {
      OVR_HOOK_ENTRY(host_hooks, window_message),        OVR_HOOK_ENTRY(host_hooks, window_event),
      OVR_HOOK_ENTRY(host_hooks, window_handle_store),   OVR_HOOK_ENTRY(host_hooks, window_resizable_get),
      OVR_HOOK_ENTRY(host_hooks, window_redraw_request), OVR_HOOK_ENTRY(host_hooks, window_wait_abandoned),
      OVR_HOOK_ENTRY(host_hooks, lock_toggles_changed),
  };
  const Entry core[] = {
      OVR_HOOK_ENTRY(core_hooks, routine),
      OVR_HOOK_ENTRY(core_hooks, strig_controller_count),
      OVR_HOOK_ENTRY(core_hooks, random_seed_prompt),
      OVR_HOOK_ENTRY(core_hooks, time_sleep_console),
      OVR_HOOK_ENTRY(core_hooks, error_assert_console),
      OVR_HOOK_ENTRY(core_hooks, image_block_private),
      OVR_HOOK_ENTRY(core_hooks, string_field_detach),
      OVR_HOOK_ENTRY(core_hooks, string_field_store),
  };
  const Entry screen[] = {
      OVR_HOOK_ENTRY(screen_hooks, image_hardware_copy),
      OVR_HOOK_ENTRY(screen_hooks, image_hardware_free),
      OVR_HOOK_ENTRY(screen_hooks, image_attr_hardware_blend),
      OVR_HOOK_ENTRY(screen_hooks, image_attr_hardware_size),
      OVR_HOOK_ENTRY(screen_hooks, console_size),
      OVR_HOOK_ENTRY(screen_hooks, console_color),
      OVR_HOOK_ENTRY(screen_hooks, console_write),
      OVR_HOOK_ENTRY(screen_hooks, console_cursor_get),
      OVR_HOOK_ENTRY(screen_hooks, console_cursor_set),
      OVR_HOOK_ENTRY(screen_hooks, console_columns),
      OVR_HOOK_ENTRY(screen_hooks, console_clear),
      OVR_HOOK_ENTRY(screen_hooks, print_file_column),
      OVR_HOOK_ENTRY(screen_hooks, font_file_open),
      OVR_HOOK_ENTRY(screen_hooks, font_file_size),
      OVR_HOOK_ENTRY(screen_hooks, font_file_read),
      OVR_HOOK_ENTRY(screen_hooks, font_file_close),
      OVR_HOOK_ENTRY(screen_hooks, printer_page_output),
  };
#undef OVR_HOOK_ENTRY
  // Every entry of each table is listed (core_hooks.trap_handler apart): a
  // new entry must be added here too.
  static_assert(sizeof(HostHooks) == std::size(host) * sizeof(void*));
  static_assert(sizeof(CoreHooks) == (std::size(core) + 1) * sizeof(void*));
  static_assert(sizeof(ScreenHooks) == std::size(screen) * sizeof(void*));
  for (const Entry& e : host) EXPECT_TRUE(e.filled) << e.name;
  for (const Entry& e : core) EXPECT_TRUE(e.filled) << e.name;
  for (const Entry& e : screen) EXPECT_TRUE(e.filled) << e.name;
  EXPECT_EQ(core_hooks.routine, &program_thread_entry);
  EXPECT_EQ(core_hooks.trap_handler, nullptr) << "the session declares no trap handler";
  // A routine that declares trap handlers gets its switch called.
  runtime_static_init();
  runtime_startup(1, test_argv, ProgramHooks{program_options_apply, program_thread_entry, trap_handler_stub});
  EXPECT_EQ(core_hooks.trap_handler, &trap_handler_stub);
}

TEST_F(Startup, TheInitialScreenAndOptions) {
  const ImageRecord* page = image_record(page_slot(0));
  EXPECT_EQ(page->mode, 0);
  EXPECT_EQ(page->width, 80);
  EXPECT_EQ(page->height, 25);
  EXPECT_EQ(page->pixels, conventional_memory + 0xB8000);
  EXPECT_EQ(window_state.resizable.load(), 1);  // the session's option
  EXPECT_EQ(conventional_memory.load(0x41A), 0x1E);  // the BIOS keyboard ring is empty
  EXPECT_EQ(conventional_memory.load(0x41C), 0x1E);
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
  runtime_reset();
  fake_dialogs_install();
  runtime_static_init();
  runtime_startup(1, test_argv, ProgramHooks{program_options_apply, nullptr, nullptr});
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
  EXPECT_EQ(conventional_memory.load(0x46C) | conventional_memory.load(0x46D) << 8 |
                conventional_memory.load(0x46E) << 16,
            1572479);
  fake_clock_advance(1);
  EXPECT_EQ(bios_tick_count(), 0u);
}

TEST_F(Startup, EventCycleEndsOnCloseRequestUnlessTheProgramHandlesIt) {
  fake_clock_install(0);
  EventCycle cycle;
  EXPECT_TRUE(event_thread_cycle(&cycle));
  EXPECT_TRUE(cycle.turn);
  exit_request_bits = 1;
  exit_handled_by_program = 1;
  EXPECT_TRUE(event_thread_cycle(&cycle));
  exit_handled_by_program = 0;
  EXPECT_FALSE(event_thread_cycle(&cycle));
  exit_request_bits = 0;
  program_exit_requested = 1;
  EXPECT_FALSE(event_thread_cycle(&cycle));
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
      EventCycle cycle;
      cycle.turn = start_turn;
      int32_t skip = event_rest_cycles(start, start_turn);
      program_waiting = 1;
      uint64_t waits = fake_wait_count();
      ASSERT_TRUE(event_thread_cycle(&cycle));
      if (skip > 0) {
        EXPECT_EQ(fake_wait_count(), waits + 1) << "one wait for the whole rest";
        EXPECT_EQ(fake_clock_now(), 1000u + uint32_t(skip) * EVENT_CYCLE_MS);
        ASSERT_TRUE(event_thread_cycle(&cycle));  // the turn that must run
      }
      // That turn was a frame turn whose build read a clock of a new phase.
      EXPECT_TRUE(cycle.turn);
      EXPECT_EQ((frame_tick_counter.load() - 1) & 7, 0);
      EXPECT_EQ(((frame_tick_counter.load() - 1) >> 3) & 1, ((start + 7) >> 3) & 1);
    }
  }
  program_waiting = 0;
}

// A program that leaves its wait ends the rest at once; the cycles that
// passed are counted and no more, and the part of the cycle under way is
// kept: the next cycle ends a cycle after the last one counted.
TEST_F(Startup, EventRestEndsWhenTheProgramGoesOn) {
  fake_clock_install(1000);
  frame_tick_counter = 1;  // a whole phase away
  EventCycle cycle;
  program_waiting = 1;
  host_api.wait = [](HostWakeWord*, uint32_t, uint32_t) {
    fake_clock_advance(40);  // two and a half cycles
    program_waiting = 0;     // the program got its key
  };
  ASSERT_TRUE(event_thread_cycle(&cycle));
  EXPECT_EQ(fake_clock_now(), 1040u);
  EXPECT_FALSE(cycle.turn);                 // two cycles passed
  EXPECT_EQ(frame_tick_counter.load(), 2);  // one of them a frame turn
  // The next cycle runs as usual, through the rest of the third.
  fake_clock_install(1040);
  ASSERT_TRUE(event_thread_cycle(&cycle));
  EXPECT_EQ(fake_clock_now(), 1048u);
  EXPECT_TRUE(cycle.turn);
  EXPECT_EQ(frame_tick_counter.load(), 3);
}

// Keys at a steady rate while the program waits: each one ends the event
// thread's rest (the editor asks for a frame to show it), and the frame
// clock still advances every second cycle: at every return of the cycle it
// holds the frame steps whose time has come, a frame step at 1016, 1048, ...
// on a clock started at 1000.
struct KeyRate {
  uint32_t every_ms;  // 0: no keys
  uint32_t next_key;
};
KeyRate key_rate;

// A wait on the fake clock that moves it to its deadline, or to the next
// key when that comes first; a key asks for a frame and wakes the waiter,
// as the editor that takes it does.
void wait_for_key_or_deadline(HostWakeWord* word, uint32_t, uint32_t deadline) {
  if (key_rate.every_ms != 0 && int32_t(key_rate.next_key - deadline) < 0) {
    fake_clock_set(key_rate.next_key);
    key_rate.next_key += key_rate.every_ms;
    frame_build_soon();
    host_wake(word);
    return;
  }
  fake_clock_set(deadline);
}

TEST_F(Startup, FrameClockKeepsItsRateWhileKeysEndTheRests) {
  for (uint32_t every : {0u, 1u, 7u, 8u, 16u, 25u}) {
    SCOPED_TRACE(every == 0 ? std::string("no keys") : "a key every " + std::to_string(every) + " ms");
    fake_clock_install(1000);
    host_api.wait = wait_for_key_or_deadline;
    key_rate = {every, 1000 + every};
    frame_tick_counter = 0;
    frame_build_requested = 0;
    program_waiting = 1;
    EventCycle cycle;
    int32_t returns = 0;
    while (fake_clock_now() < 1800) {
      ASSERT_TRUE(event_thread_cycle(&cycle));
      returns++;
      const uint32_t now = fake_clock_now();
      const int32_t due_steps = now < 1016 ? 0 : int32_t(now - 1016) / 32 + 1;
      EXPECT_EQ(frame_tick_counter.load(), due_steps) << "at " << now;
      if (frame_tick_counter.load() != due_steps) break;
    }
    EXPECT_GE(frame_tick_counter.load(), 25);
    // Without keys the cycle returns 8 times in 800 ms; the keys cut the
    // rests short (a key during the wait of a cycle that runs does not).
    if (every != 0) {
      EXPECT_GE(returns, int32_t(800 / every / 2)) << "the keys did not cut the rests short";
    }
  }
  program_waiting = 0;
}

// A cycle that finds itself late makes the lost cycles up without waiting,
// as long as the lag is within a blink phase; later than that it starts
// anew from now.
TEST_F(Startup, EventCycleMakesUpALagWithinItsBound) {
  const struct {
    uint32_t stall;       // how long the thread was held up after a cycle
    int32_t made_up;      // cycles then run without waiting
    uint32_t next_end;    // when the first cycle that waits ends
  } cases[] = {
      {10, 0, 1032},    // within the cycle under way
      {100, 6, 1128},   // six cycles ended meanwhile
      {272, 17, 1304},  // a blink phase late (EVENT_CATCH_UP_MS): still made up
      {273, 0, 1305},   // later: the count starts anew
      {5000, 0, 6032},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("held up " + std::to_string(c.stall) + " ms");
    fake_clock_install(1000);
    EventCycle cycle;
    ASSERT_TRUE(event_thread_cycle(&cycle));
    ASSERT_EQ(fake_clock_now(), 1016u);
    fake_clock_advance(c.stall);
    const uint32_t held_until = fake_clock_now();
    int32_t made_up = 0;
    for (;;) {
      ASSERT_TRUE(event_thread_cycle(&cycle));
      if (fake_clock_now() != held_until) break;
      made_up++;
      ASSERT_LE(made_up, 100) << "the cycles never waited again";
    }
    EXPECT_EQ(made_up, c.made_up);
    EXPECT_EQ(fake_clock_now(), c.next_end);
  }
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
            EventCycle cycle;
            cycle.turn = start_turn;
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
              ASSERT_TRUE(event_thread_cycle(&cycle));
              EXPECT_EQ(fake_clock_now(), 1000u + uint32_t(std::max(rest, 1)) * EVENT_CYCLE_MS);
              EXPECT_NE(exit_request_bits.load(), 0);
              continue;
            }
            int32_t cycles = 0;
            while (cycles < 3 && event_thread_cycle(&cycle)) cycles++;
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
    EventCycle cycle;
    shell_running = 1;
    ASSERT_TRUE(event_thread_cycle(&cycle));  // the command's first cycle: one last frame
    ASSERT_EQ(shell_running.load(), -1);
    c.make();
    bool ended = false;
    for (int i = 0; i < 5 && !ended; i++) {
      uint32_t before = fake_clock_now();
      if (!event_thread_cycle(&cycle)) {
        ended = true;
        break;
      }
      EXPECT_EQ(fake_clock_now() - before, 64u) << "cycle " << i;
    }
    EXPECT_EQ(ended, c.ends_during_the_command);
    if (ended) continue;
    shell_running = 0;  // the command is over
    EXPECT_EQ(!event_thread_cycle(&cycle), c.ends_after_it);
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
        EventCycle cycle;
        for (;;) {
          begun++;
          if (!event_thread_cycle(&cycle)) break;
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

// The input statement waits for a key on the program's thread while the
// cycles run on a thread of their own with the real clock, and the test's
// thread (as the window's would) presses a key every 1, 8 or 25 ms for
// 800 ms, then Enter: the frame clock advances once every frame cycle
// (2 x EVENT_CYCLE_MS) through the wait as without keys. After each cycle
// the event thread notes the clock with its own time when the cycle ended
// on time (a cycle that ran late, or made up a lag, has counted the steps of
// an earlier time than its note's, however loaded the machine). The steps
// between the last note before the wait and the first after it must match
// the time between the two notes within one step (and the lateness a note
// may have).
namespace key_clock {

constexpr int32_t ON_TIME_MS = 1;

struct Note {
  uint64_t serial = 0;  // the cycles returned so far
  uint32_t ms = 0;
  int32_t steps = 0;
};
std::atomic<uint64_t> cycles{0};
std::mutex mutex;
Note on_time;

Note latest() {
  std::lock_guard<std::mutex> lock(mutex);
  return on_time;
}

}  // namespace key_clock

TEST_F(EventCycleThreads, FrameClockKeepsItsRateWhileKeysArriveAtAWaitingInput) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  const struct {
    const char* name;
    int every_ms;  // 0: no keys
  } rates[] = {{"no keys", 0}, {"a key every 25 ms", 25}, {"every 8 ms", 8}, {"every 1 ms", 1}};
  for (const auto& rate : rates) {
    SCOPED_TRACE(rate.name);
    key_input_init();
    program_exit_requested = 0;
    exit_request_bits = 0;
    key_clock::on_time = {};
    key_clock::cycles = 0;
    StringDescriptor* line = string_new(0, false);
    void* address[2] = {nullptr, line};
    TypeDescriptor type[2] = {0, INPUT_TYPE_STRING};
    input_slots = {address, type, 1};
    std::atomic<bool> stop{false};
    std::atomic<bool> input_done{false};
    std::thread event, program;
    // Whatever ends the row, both threads end before it does: a row that
    // fails stops the program, whose wait then ends.
    struct Ending {
      std::atomic<bool>& stop;
      std::thread& event;
      std::thread& program;
      ~Ending() {
        if (program.joinable()) {
          program_stop = 1;
          program_wake();
          program.join();
        }
        stop = true;
        if (event.joinable()) event.join();
      }
    } ending{stop, event, program};
    event = std::thread([&stop] {
      EventCycle cycle;
      while (!stop.load() && event_thread_cycle(&cycle)) {
        const uint32_t ms = host_clock_ms();
        const uint64_t serial = ++key_clock::cycles;
        // The cycle that ended is the one before cycle.due.
        if (int32_t(ms - (cycle.due - EVENT_CYCLE_MS)) > key_clock::ON_TIME_MS) continue;
        std::lock_guard<std::mutex> lock(key_clock::mutex);
        key_clock::on_time = {serial, ms, frame_tick_counter.load()};
      }
    });
    // The cycles run on their clock before the wait begins.
    ASSERT_TRUE(wait_until([] { return key_clock::latest().serial >= 2; }));
    const key_clock::Note before = key_clock::latest();
    program = std::thread([&input_done] {
      input_read_variables(1, 1);
      input_done = true;
    });
    ASSERT_TRUE(wait_until([] { return program_waiting.load() != 0; }));
    int pressed = 0;
    const steady_clock::time_point end = steady_clock::now() + milliseconds(800);
    if (rate.every_ms == 0) {
      std::this_thread::sleep_until(end);
    } else {
      // Keys at the rate; one held up comes late, not with others at once,
      // and none while the last one is still in the ring (none is lost).
      for (steady_clock::time_point next = steady_clock::now(); next < end;) {
        if (conventional_memory.load_acquire(BIOS_KEY_HEAD) == conventional_memory.load_acquire(BIOS_KEY_TAIL)) {
          key_press_ascii('a');
          key_release_ascii('a');
          pressed++;
        }
        next = std::max(next + milliseconds(rate.every_ms), steady_clock::now());
        std::this_thread::sleep_until(next);
      }
    }
    key_press_ascii('\r');
    key_release_ascii('\r');
    ASSERT_TRUE(wait_until([&input_done] { return input_done.load(); })) << "the input statement never took Enter";
    program.join();
    // The first note after the wait ended (and the rest's catch-up).
    const uint64_t serial = key_clock::cycles.load();
    ASSERT_TRUE(wait_until([serial] { return key_clock::latest().serial > serial; }));
    const key_clock::Note after = key_clock::latest();
    const uint32_t elapsed = after.ms - before.ms;
    ASSERT_GE(elapsed, 800u);
    EXPECT_NEAR(after.steps - before.steps, double(elapsed) / (2 * EVENT_CYCLE_MS),
                1.0 + 2.0 * key_clock::ON_TIME_MS / (2 * EVENT_CYCLE_MS))
        << "over " << elapsed << " ms with " << pressed << " keys";
    // The keys reached the waiting statement: its line holds them all.
    EXPECT_EQ(int32_t(string_text(line).size()), pressed);
    // Enough keys came to cut the rests short: a quarter of the rate, and
    // for the fast rows at least one a cycle on average.
    if (rate.every_ms != 0) {
      EXPECT_GE(pressed, std::min(800 / rate.every_ms / 4, 800 / int(EVENT_CYCLE_MS))) << "too few keys came";
    }
  }
  input_slots = {nullptr, nullptr, 0};
}

// The shutdown's exit has begun: the test's thread, which made the
// request, waits for it with a time-out only a hang reaches, then lets the
// exit finish the process.
std::atomic<bool> exit_begun{false};

[[noreturn]] void exit_awaited(const char* hang, int hang_code) {
  if (wait_until([] { return exit_begun.load(); }, 60000))
    for (;;) pause();
  fprintf(stderr, "%s\n", hang);
  _exit(hang_code);
}

// A routine that runs hidden external commands back to back, the real
// program, timer and event threads, and the real shutdown. Commands 1 and 2
// end at once; command 3 runs until the test ends it; a start of command 4
// fails the row at once. The request comes while command 3 runs, or once it
// has ended and before the routine goes on to command 4 (made on the test's
// thread, as the window's would, while the routine waits for it between the
// two statements). The program must end with code 0 and no further command
// started, and because the command ended: from the moment the test lets
// the command end, no wait of the runtime may end on its deadline (each
// waits until it is woken, and one that has had nothing for 10 s fails the
// row) and nothing may sleep. A program that ends on a later cycle's time,
// or that looks for its end now and then, fails at once, however loaded
// the machine is; the time the end takes is left to the threads' wakes.
namespace back_to_back {

constexpr int64_t REQUEST_COMMAND = 3;
constexpr uint32_t WAKE_AWAITED_MS = 10000;
std::atomic<int64_t> spawned{0};
std::atomic<int64_t> released{0};  // command 3 may end once this reaches 3
std::atomic<bool> request_made{false};
std::atomic<bool> routine_between{false};  // the routine waits between commands 3 and 4
std::atomic<bool> command_over{false};     // command 3 is let go: from here on the end comes by wakes
bool between_row = false;

int64_t spawn(const HostSpawn*) {
  const int64_t pid = ++spawned;
  if (pid > REQUEST_COMMAND) {
    fprintf(stderr, "command %lld started after the request\n", (long long)pid);
    _exit(11);
  }
  return pid;
}

int32_t wait(int64_t pid) {
  if (pid < REQUEST_COMMAND) return 0;
  for (int64_t seen = released.load(); seen < pid; seen = released.load()) released.wait(seen);
  return 0;
}

// The runtime's waits: once the command is over, a wait with a deadline
// waits for its wake alone.
void wait_for_wake(HostWakeWord* word, uint32_t seen, uint32_t deadline_ms) {
  if (!command_over.load() || deadline_ms == HOST_WAIT_FOREVER) {
    host_real_wait(word, seen, deadline_ms);
    return;
  }
  host_real_wait(word, seen, host_real_clock_ms() + WAKE_AWAITED_MS);
  if (word->load() == seen) {
    fprintf(stderr, "a wait was not woken after the command ended: the end waited on its deadline\n");
    _exit(16);
  }
}

void sleep_checked(uint32_t ms) {
  if (ms > 0 && command_over.load()) {
    fprintf(stderr, "a sleep of %u ms after the command ended\n", ms);
    _exit(17);
  }
  host_real_sleep_ms(ms);
}

// The shutdown's exit: the code goes out as it is only when the program
// ended after the command and started nothing after the request.
void exit_checked(int code) {
  exit_begun = true;
  if (!request_made.load()) {
    fprintf(stderr, "ended before the request\n");
    _exit(10);
  }
  if (spawned.load() > REQUEST_COMMAND) {
    fprintf(stderr, "%lld commands started after the request\n", (long long)(spawned.load() - REQUEST_COMMAND));
    _exit(11);
  }
  if (!command_over.load()) {
    fprintf(stderr, "ended before the command\n");
    _exit(12);
  }
  _exit(code);
}

void routine(void*) {
  program_start_hook();
  const uint32_t mark = string_temp_count;
  for (;;) {
    statement_run(mark, 10, [] { shell_run_hidden(string_new_literal("sleep 1.5"), SHELL_COMMAND_GIVEN); });
    statement_run(mark, 20, [] {
      if (between_row && spawned.load() == REQUEST_COMMAND && !request_made.load()) {
        routine_between = true;
        while (!request_made.load()) std::this_thread::yield();
      }
    });
  }
}

// Runs one row to the end of the process.
[[noreturn]] void run(void (*make_request)(), bool between) {
  between_row = between;
  shell_cmd_cache = 1;  // no probe: every start is one of the routine's commands
  host_process_api.spawn = spawn;
  host_process_api.wait = wait;
  host_api.exit_process = exit_checked;
  host_api.wait = wait_for_wake;
  host_api.sleep_ms = sleep_checked;
  runtime_threads_start(ProgramHooks{nullptr, routine, nullptr});
  // The event thread has seen command 3 run and idles through it.
  if (!wait_until([] { return spawned.load() == REQUEST_COMMAND && shell_running.load() == -1; }, 10000)) {
    fprintf(stderr, "command 3 never ran under an idle event thread (%lld started, shell word %d)\n",
            (long long)spawned.load(), int(shell_running.load()));
    _exit(13);
  }
  if (!between) {
    make_request();
    request_made = true;
  }
  command_over = true;
  released = REQUEST_COMMAND;
  released.notify_all();
  if (between) {
    if (!wait_until([] { return routine_between.load(); }, 10000)) {
      fprintf(stderr, "the routine never came between the commands\n");
      _exit(14);
    }
    make_request();
    request_made = true;
  }
  exit_awaited("the program did not end", 15);
}

}  // namespace back_to_back

TEST_F(EventCycleThreads, EndRequestAmongBackToBackCommandsEndsTheProgramWhenTheCommandEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EndRequest requests[] = {
      end_requests[0],  // Alt+F4
      {"Break", [] { window_event_hook(WINDOW_EVENT_PAUSE_BREAK, KEY_BREAK, 1, nullptr); }},
      {"Ctrl+Break", [] { key_press_special(KEY_LEFT_CTRL), key_press_special(KEY_CTRL_BREAK); }},
      end_requests[3],  // close request
  };
  for (const EndRequest& request : requests) {
    for (bool between : {false, true}) {
      SCOPED_TRACE(std::string(request.name) + (between ? ", between commands" : ", during a command"));
      EXPECT_EXIT(back_to_back::run(request.make, between), testing::ExitedWithCode(0), "");
    }
  }
}

// The window destroyed by another program: the program ends in order
// (the program thread parked, its files closed) with exit code 1, also when
// the routine handles closing itself, and while an external command runs
// (as soon as that ends).
namespace window_gone {

std::atomic<int64_t> spawned{0};
std::atomic<bool> routine_ready{false};
std::atomic<bool> command_released{false};  // the running command may end
bool in_command = false;

int64_t spawn(const HostSpawn*) { return ++spawned; }
int32_t wait(int64_t) {
  command_released.wait(false);
  return 0;
}

void exit_checked(int code) {
  exit_begun = true;
  if (file_free_number() != 1) {
    fprintf(stderr, "a file was left open\n");
    _exit(20);
  }
  _exit(code);
}

void routine(void*) {
  program_start_hook();
  const uint32_t mark = string_temp_count;
  statement_run(mark, 10, [] {
    file_open(string_new_literal("/dev/null"), FILE_OPEN_OUTPUT, FILE_ACCESS_NONE, FILE_LOCK_NONE, 1, 0, 0);
    file_print_string(1, string_new_literal("kept"), 0, 0, 1);
    exit_request_get();  // from now on the routine handles closing itself
  });
  routine_ready = true;
  for (;;) {
    statement_run(mark, 20, [] {
      if (in_command) {
        shell_run_hidden(string_new_literal("sleep 1.5"), SHELL_COMMAND_GIVEN);
        return;
      }
      // A prompt: the program thread waits for a key.
      const uint32_t seen = program_wake_word.load();
      if (program_stop.load()) program_thread_stop();
      program_wait(seen, HOST_WAIT_FOREVER);
    });
  }
}

[[noreturn]] void run(bool command) {
  in_command = command;
  shell_cmd_cache = 1;
  host_process_api.spawn = spawn;
  host_process_api.wait = wait;
  host_api.exit_process = exit_checked;
  runtime_threads_start(ProgramHooks{nullptr, routine, nullptr});
  if (!wait_until([] { return routine_ready.load() && (!in_command || shell_running.load() == -1); }, 10000)) {
    fprintf(stderr, "the routine never reached its prompt or command\n");
    _exit(21);
  }
  window_event_hook(WINDOW_EVENT_DESTROYED, 0, 0, nullptr);
  // The command runs on meanwhile; the program ends once it is over.
  command_released = true;
  command_released.notify_all();
  exit_awaited("the program did not end", 22);
}

}  // namespace window_gone

TEST_F(EventCycleThreads, DestroyedWindowEndsTheProgramInOrderWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool command : {false, true}) {
    SCOPED_TRACE(command ? "during a command" : "at a prompt");
    EXPECT_EXIT(window_gone::run(command), testing::ExitedWithCode(1), "");
  }
}

// Each thread start-up makes, unable to start in turn (as at the user's
// process limit): the process says which thread in one line on standard
// error, with the reason, and ends with exit code 1 before any of the
// routine has run; the threads started before it do not hold the exit up.
namespace thread_fails {

const char* failing = nullptr;  // the name of the thread that cannot start
std::atomic<bool> routine_ran{false};

int start(void (*fn)(void*), void* arg, const char* name) {
  if (name && std::strcmp(name, failing) == 0) return EAGAIN;
  return host_real_thread_start(fn, arg, name);
}

void routine(void*) {
  routine_ran = true;
  for (;;) pause();
}

void exit_checked(int code) {
  if (routine_ran.load()) {
    fprintf(stderr, "the routine ran\n");
    _exit(4);
  }
  host_real_exit(code);
}

[[noreturn]] void run(const char* name) {
  failing = name;
  setenv("DISPLAY", test_display(), 1);  // the lock key follower needs one
  host_api.thread_start = start;
  host_api.exit_process = exit_checked;
  runtime_threads_start(ProgramHooks{nullptr, routine, nullptr});
  fprintf(stderr, "start-up went on\n");
  _exit(3);
}

}  // namespace thread_fails

class StartupThreads : public Startup {};

TEST_F(StartupThreads, AThreadThatCannotStartEndsTheProgramWithOneAndSaysWhich) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;  // as the host is asked for it
    const char* line;  // on standard error
  } threads[] = {
      {"ovr-faults", "cannot start the arithmetic fault thread: Resource temporarily unavailable"},
      {"ovr-locks", "cannot start the lock key thread: Resource temporarily unavailable"},
      {"ovr-timer", "cannot start the timer thread: Resource temporarily unavailable"},
      {"ovr-event", "cannot start the event thread: Resource temporarily unavailable"},
      {"ovr-program", "cannot start the program thread: Resource temporarily unavailable"},
  };
  // Each row's process starts afresh and takes the display from the
  // environment, as this one did.
  if (*test_display()) setenv("DISPLAY", test_display(), 1);
  for (const auto& thread : threads) {
    SCOPED_TRACE(thread.name);
    if (std::strcmp(thread.name, "ovr-locks") == 0 && !*test_display()) {
      // The follower starts only where the host can report lock changes.
      if (getenv("OVR_REQUIRE_DISPLAY")) ADD_FAILURE() << "OVR_REQUIRE_DISPLAY is set but no display is given";
      continue;
    }
    EXPECT_EXIT(thread_fails::run(thread.name), testing::ExitedWithCode(1), std::string("^") + thread.line + "\n$");
  }
  unsetenv("DISPLAY");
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
