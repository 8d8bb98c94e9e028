// Start-up without a window, the event thread's cycle and the end statement.
#include "runtime/program/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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

TEST_F(Startup, EndPauseShowsItsLineWaitsForAKeyAndGetsPastAPendingError) {
  fake_dialogs_script({HOST_ANSWER_YES});
  error_raise(5);  // left pending by the last statement
  host_thread_start([](void*) { program_end_pause(); }, nullptr);
  ASSERT_TRUE(wait_until([] { return bottom_row() == "Press any key to continue"; }));
  ASSERT_TRUE(wait_until([] { return fake_dialogs_taken().size() == 1; }));
  EXPECT_EQ(fake_dialogs_taken()[0].title, "Unhandled Error #5 - ovrinos");
  host_sleep_ms(150);
  EXPECT_EQ(thread_done_mask.load() & THREAD_DONE_PROGRAM, 0);
  key_press_ascii('k');
  key_release_ascii('k');
  ASSERT_TRUE(wait_until([] { return (thread_done_mask.load() & THREAD_DONE_PROGRAM) != 0; }));
  EXPECT_EQ(program_exit_requested.load(), 1);
}

}  // namespace
