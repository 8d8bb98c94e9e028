// Emulated ports: the colour table, the blink switch, the retrace bit, the
// keyboard controller's data port with injected key presses, and the wait.
#include "runtime/legacy/ports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/traps.h"
#include "runtime/display/key_input.h"
#include "runtime/host/host.h"
#include "runtime/host/host_keys.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/text_output.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

void no_console_flush() {}

// The 80 x 25 text screen as destination (its 16-colour palette), fresh key
// views and fresh port state.
class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_text_screen_setup();
    host_keys_api_reset();
    host_keys_api.console_input_flush = no_console_flush;
    traps_init();
    key_trap_defaults_set();
    key_input_init();
    ports_reset();
    ASSERT_NE(image_dest, nullptr);
    ASSERT_TRUE(image_dest->palette);
  }
  void TearDown() override {
    vertical_retrace_latched = 0;
    vertical_retrace_active = 0;
    host_keys_api_reset();
    error_state_reset();
    program_state_reset();
    host_api_reset();
  }
  static uint32_t entry(int i) { return image_dest->palette.load(i); }
  static int32_t take_error() {
    int32_t e = error_pending.load();
    error_state_reset();
    return e;
  }
};

// ---- colour table -------------------------------------------------------------------------------------

TEST_F(PortsTest, WritingRedGreenBlueSetsTheEntryAndMovesTheIndexOn) {
  image_dest->palette.store(5, 0xFF123456);
  port_out(0x3C8, 5);
  port_out(0x3C9, 63);
  EXPECT_EQ(entry(5), 0xFFFF3456u);  // red replaced, the other bits kept
  port_out(0x3C9, 0);
  port_out(0x3C9, 0);
  EXPECT_EQ(entry(5), 0xFFFF0000u);
  EXPECT_EQ(port_dac.write_index, 6);
  EXPECT_EQ(port_dac.write_component, 0);
  port_out(0x3C9, 21);  // the next triple goes to entry 6
  EXPECT_EQ(entry(6) & 0x00FF0000u, 85u << 16);
  EXPECT_EQ(port_unsupported, 0);
}

TEST_F(PortsTest, ComponentScaling) {
  struct Row {
    int32_t value;
    uint32_t component;
  };
  const Row rows[] = {
      {0, 0}, {1, 4}, {2, 8}, {21, 85}, {31, 125}, {32, 130}, {42, 170}, {62, 251}, {63, 255},
      {64, 0},     // only the low 6 bits of the value count
      {127, 255},  //
      {0x13F, 255},  // only the low byte of the value counts
  };
  for (const Row& row : rows) {
    port_out(0x3C8, 9);
    port_out(0x3C9, 0);
    port_out(0x3C9, row.value);  // green
    EXPECT_EQ((entry(9) >> 8) & 0xFF, row.component) << row.value;
  }
}

TEST_F(PortsTest, EveryComponentReadsBackAsWritten) {
  for (int32_t v = 0; v < 64; ++v) {
    port_out(0x3C8, 200);
    port_out(0x3C9, v);
    port_out(0x3C9, 63 - v);
    port_out(0x3C9, v / 2);
    port_out(0x3C7, 200);
    EXPECT_EQ(port_in(0x3C9), v);
    EXPECT_EQ(port_in(0x3C9), 63 - v);
    EXPECT_EQ(port_in(0x3C9), v / 2);
  }
}

TEST_F(PortsTest, ReadingGivesRedGreenBlueAsSixBitValues) {
  image_dest->palette.store(5, 0xFFAA00AA);  // magenta
  image_dest->palette.store(6, 0xFF000000 | 0xFF8040);
  port_out(0x3C7, 5);
  EXPECT_EQ(port_in(0x3C9), 42);
  EXPECT_EQ(port_in(0x3C9), 0);
  EXPECT_EQ(port_in(0x3C9), 42);
  EXPECT_EQ(port_dac.read_index, 6);
  EXPECT_EQ(port_in(0x3C9), 63);
  EXPECT_EQ(port_in(0x3C9), 32);
  EXPECT_EQ(port_in(0x3C9), 16);
}

TEST_F(PortsTest, IndicesWrapFrom255To0) {
  port_out(0x3C8, 255);
  for (int i = 0; i < 3; ++i) port_out(0x3C9, 63);
  EXPECT_EQ(port_dac.write_index, 0);
  EXPECT_EQ(entry(255) & 0xFFFFFF, 0xFFFFFFu);
  port_out(0x3C7, 255);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(port_in(0x3C9), 63);
  EXPECT_EQ(port_dac.read_index, 0);
  // Writing the index restarts the component counter.
  port_out(0x3C8, 7);
  port_out(0x3C9, 1);
  port_out(0x3C8, 7);
  EXPECT_EQ(port_dac.write_component, 0);
}

TEST_F(PortsTest, WithoutAPaletteWritesOnlyCountAndReadsGiveZero) {
  int32_t handle = image_new(8, 8, 32, 1);
  ASSERT_LT(handle, 0);
  image_dest_set(handle);
  ASSERT_FALSE(image_dest->palette);
  port_out(0x3C8, 10);
  port_out(0x3C9, 63);
  port_out(0x3C9, 63);
  port_out(0x3C9, 63);
  EXPECT_EQ(port_dac.write_index, 11);
  port_out(0x3C7, 10);
  EXPECT_EQ(port_in(0x3C9), 0);
  EXPECT_EQ(port_dac.read_index, 10);  // the read counter stands still
  EXPECT_EQ(port_dac.read_component, 0);
  EXPECT_EQ(error_pending.load(), 0);
}

// ---- blink switch and retrace -----------------------------------------------------------------------

TEST_F(PortsTest, AttributePortSetsTheBlinkSwitchToBit3) {
  struct Row {
    int32_t port;
    int32_t value;
    int32_t blink;
  };
  const Row rows[] = {
      {0x3C0, 0x08, 8}, {0x3C0, 0xF7, 0}, {0x3C0, 0x108, 8}, {0x3C0, 0x100, 0},
      {0x3C0 + 65536, 0xFF, 8},  // the port is taken modulo 65536
      {0x3C0 - 65536, 0x00, 0},
  };
  for (const Row& row : rows) {
    port_out(row.port, row.value);
    EXPECT_EQ(text_blink.load(), row.blink) << row.port << " " << row.value;
    EXPECT_EQ(port_unsupported, 0);
  }
  EXPECT_EQ(text_blink_get(), 0);
  port_out(0x3C0, 8);
  EXPECT_EQ(text_blink_get(), -8);
}

TEST_F(PortsTest, StatusPortShowsTheRetraceAndClearsTheLatch) {
  vertical_retrace_latched = 1;
  EXPECT_EQ(port_in(0x3DA), 8);
  EXPECT_EQ(vertical_retrace_latched.load(), 0);
  EXPECT_EQ(port_in(0x3DA), 0);
  vertical_retrace_active = 1;
  EXPECT_EQ(port_in(0x3DA), 8);
  EXPECT_EQ(port_in(0x3DA), 8);  // active lasts until the event thread clears it
  EXPECT_EQ(vertical_retrace_active.load(), 1);
}

// ---- keyboard port ----------------------------------------------------------------------------------

TEST_F(PortsTest, KeyboardPortGivesMakeThenBreakThenRepeatsTheLast) {
  EXPECT_EQ(port_in(0x60), 0x81);  // before any key
  key_press_ascii('a');
  key_release_ascii('a');
  EXPECT_EQ(port_in(0x60), 30);
  EXPECT_EQ(port_in(0x60), 30 + 128);
  EXPECT_EQ(port_in(0x60), 30 + 128);
  key_press_special(KEY_F1);
  key_press_ascii('1');
  EXPECT_EQ(port_in(0x60), 59);
  EXPECT_EQ(port_in(0x60), 2);
  EXPECT_EQ(port_in(0x60 + 65536 - 65536), 2);
}

// ---- other ports and errors ------------------------------------------------------------------------------

TEST_F(PortsTest, UnemulatedPortsReadZeroAndSetTheFlag) {
  EXPECT_EQ(port_in(0x1234), 0);
  EXPECT_EQ(port_unsupported, 1);
  vertical_retrace_latched = 1;
  EXPECT_EQ(port_in(0x3DA), 8);
  EXPECT_EQ(port_unsupported, 0);  // cleared by every access
  port_out(0x61, 1);
  EXPECT_EQ(port_unsupported, 1);
  port_out(0x3C8, 1);
  EXPECT_EQ(port_unsupported, 0);
  EXPECT_EQ(port_in(-1), 0);  // 0xFFFF
  EXPECT_EQ(port_unsupported, 1);
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(PortsTest, PortNumbersOutOfRangeOverflow) {
  const int32_t bad[] = {65536, -65537, 1 << 30, INT32_MIN};
  for (int32_t port : bad) {
    EXPECT_EQ(port_in(port), 0);
    EXPECT_EQ(take_error(), ERR_OVERFLOW) << port;
  }
  EXPECT_EQ(port_in(-65536), 0);  // port 0, not emulated
  EXPECT_EQ(take_error(), 0);
}

TEST_F(PortsTest, NothingHappensWhileAnErrorIsPending) {
  key_press_ascii('a');
  error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  port_out(0x3C8, 9);
  port_out(0x3C0, 0);
  EXPECT_EQ(port_dac.write_index, 0);
  EXPECT_EQ(text_blink.load(), 1);
  EXPECT_EQ(port_in(0x60), 0);
  port_wait(0x60, 0, 0, 0);  // would wait for good
  error_state_reset();
  EXPECT_EQ(port_in(0x60), 30);  // the byte was not taken meanwhile
}

// ---- wait ----------------------------------------------------------------------------------------------

// Waits until the waiting thread has looked at the port and gone to sleep
// again at least twice since the call (the wait sleeps between its looks).
bool seen_waiting_twice() {
  const uint64_t sleeps = fake_sleep_count();
  return wait_until([sleeps] { return fake_sleep_count() >= sleeps + 2; });
}

TEST_F(PortsTest, WaitOnTheStatusPortReturnsAtTheNextRetrace) {
  fake_sleep_count_install();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    port_wait(0x3DA, 8, 0, 0);
    done = true;
  });
  EXPECT_TRUE(seen_waiting_twice());
  EXPECT_FALSE(done.load());
  vertical_retrace_latched = 1;  // what the event thread does every turn
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(vertical_retrace_latched.load(), 0);
}

TEST_F(PortsTest, WaitWithXorMaskWaitsForTheBitToClear) {
  vertical_retrace_active = 1;
  fake_sleep_count_install();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    port_wait(0x3DA, 8, 8, 1);
    done = true;
  });
  EXPECT_TRUE(seen_waiting_twice());
  EXPECT_FALSE(done.load());
  vertical_retrace_latched = 0;
  vertical_retrace_active = 0;
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST_F(PortsTest, WaitOnTheKeyboardPortEndsAtAKeyPress) {
  key_buffers_clear(3, 1);
  port_in(0x60);  // empty now: the last code read repeats
  fake_sleep_count_install();
  std::atomic<bool> done{false};
  // Wait for a code with bit 5 set (0x20): 'd' has make code 32.
  std::thread waiter([&] {
    port_wait(0x60, 0x20, 0, 0);
    done = true;
  });
  EXPECT_TRUE(seen_waiting_twice());
  key_press_ascii('a');  // 30: bit 5 clear, the wait goes on
  EXPECT_TRUE(seen_waiting_twice());
  EXPECT_FALSE(done.load());
  key_press_ascii('d');
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST_F(PortsTest, WaitEndsAtOnceOnAnUnemulatedPortAndAtShutdown) {
  port_wait(0x201, 0xFF, 0, 0);  // returns: the port is not emulated
  EXPECT_EQ(port_unsupported, 1);
  program_stop = 1;
  port_wait(0x3DA, 8, 0, 0);  // returns: the program is stopping
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(PortsTest, WaitArgumentsOutOfRangeOverflow) {
  struct Row {
    int32_t port, and_mask, xor_mask, xor_given;
    int32_t error;
  };
  const Row rows[] = {
      {65536, 1, 0, 0, ERR_OVERFLOW},     {-65537, 1, 0, 0, ERR_OVERFLOW},
      {0x201, 65536, 0, 0, ERR_OVERFLOW}, {0x201, -32769, 0, 0, ERR_OVERFLOW},
      {0x201, 1, 65536, 1, ERR_OVERFLOW}, {0x201, 1, -32769, 1, ERR_OVERFLOW},
      {0x201, 1, -32769, 0, 0},  // an xor mask not passed is not checked
      {0x201, -32768, 65535, 1, 0},
  };
  for (const Row& row : rows) {
    port_wait(row.port, row.and_mask, row.xor_mask, row.xor_given);
    EXPECT_EQ(take_error(), row.error) << row.port << " " << row.and_mask << " " << row.xor_mask;
  }
}

}  // namespace
