// Start-up plugs the console and the host services in: a console program
// gets its console image, the printer hand-over is installed, and a hidden
// console program's end statement waits for a key on the console.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>

#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/display/console.h"
#include "runtime/display/window.h"
#include "runtime/files/host_services.h"
#include "runtime/host/host.h"
#include "runtime/host/host_console.h"
#include "runtime/program/shutdown.h"
#include "runtime/program/startup.h"
#include "runtime/screen/image.h"
#include "runtime/screen/printer_page.h"
#include "runtime/screen/screen_hooks.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

// The argument list holds only the program path and a null end, so `start()` passes an argument
// count of 1.
char arg0[] = "/opt/ovrinos/ovrinos";
char* test_argv[] = {arg0, nullptr};

// Atomics that `options_apply` copies into the runtime's options when start-up calls it;
// `TearDown` puts both back to 0.
std::atomic<int32_t> console_option{0};
std::atomic<int32_t> hidden_option{0};
void options_apply() {
  option_console = console_option;
  option_start_hidden = hidden_option;
}

// The terminal: what was written, and one key once the prompt is out.
std::string written;
std::atomic<int32_t> reads{0};
// Appends every write, so a test compares the whole console output at once.
void t_write(const uint8_t* text, size_t length, bool) { written.append(reinterpret_cast<const char*>(text), length); }
// Each call returns at once with one key event of scan code 28, and counts itself in `reads`.
bool t_read(HostConsoleEvent* ev, int32_t) {
  reads++;
  *ev = HostConsoleEvent{};
  ev->kind = HOST_CONSOLE_KEY;
  ev->scan_code = 28;
  return true;
}
void t_flush() {}
bool t_owned() { return false; }

class StartupServices : public testing::Test {
 protected:
  // `runtime_reset` comes first, so the console stubs put in after it are the ones start-up sees.
  void SetUp() override {
    runtime_reset();
    fake_dialogs_install();
    host_console_api.write = t_write;
    host_console_api.input_read = t_read;
    host_console_api.input_flush = t_flush;
    host_console_api.owned = t_owned;
    written.clear();
    reads = 0;
  }
  void TearDown() override {
    program_stop = 1;
    console_option = 0;
    hidden_option = 0;
    host_console_api_reset();
    host_api_reset();
  }
  // Static initialisation has to run before `runtime_startup`, which gets the argument list and
  // `options_apply` as its option hook.
  void start() {
    runtime_static_init();
    runtime_startup(1, test_argv, ProgramHooks{options_apply, nullptr, nullptr});
  }
};

TEST_F(StartupServices, AConsoleProgramGetsItsConsoleImage) {
  console_option = 1;
  start();
  // The console image is kept as a negative number below -1; negating it gives its record slot.
  ASSERT_LT(console_image, -1);
  const ImageRecord* r = image_record(-console_image);
  EXPECT_TRUE(r->in_use);
  EXPECT_TRUE(r->is_console);
  EXPECT_TRUE(r->is_text);
  EXPECT_EQ(r->width, 80);
  EXPECT_EQ(r->height, 25);
  EXPECT_FALSE(image_dest->is_console) << "page 0 stays the destination";
  EXPECT_EQ(console_owned, 0);
  EXPECT_EQ(screen_hooks.printer_page_output, printer_page_output);
}

TEST_F(StartupServices, OtherProgramsHaveNoConsoleButThePrinterHandOver) {
  start();
  EXPECT_EQ(console_image, -1);
  EXPECT_EQ(screen_hooks.printer_page_output, printer_page_output);
}

TEST_F(StartupServices, HiddenConsoleProgramEndsOnAConsoleKey) {
  console_option = 1;
  hidden_option = 1;
  start();
  ASSERT_TRUE(window_state.hidden.load());
  // The end pause blocks until a key, so it runs on its own thread; the test waits for
  // `THREAD_DONE_PROGRAM` to show that it ended.
  host_thread_start([](void*) { program_end_pause(); }, nullptr);
  ASSERT_TRUE(wait_until([] { return (thread_done_mask.load() & THREAD_DONE_PROGRAM) != 0; }));
  EXPECT_EQ(written, "\nPress any key to continue");
  // A single read was enough, since the stub's first event is already a key.
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(program_exit_requested.load(), 1);
}

TEST_F(StartupServices, HiddenProgramWithoutConsoleDoesNotWait) {
  hidden_option = 1;
  start();
  host_thread_start([](void*) { program_end_pause(); }, nullptr);
  ASSERT_TRUE(wait_until([] { return (thread_done_mask.load() & THREAD_DONE_PROGRAM) != 0; }));
  // Without a console the end pause writes no prompt and reads nothing.
  EXPECT_EQ(written, "");
  EXPECT_EQ(reads.load(), 0);
}

}  // namespace
