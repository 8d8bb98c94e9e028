// The interrupt calls and the mouse interrupt, with injected mouse messages.
#include "runtime/legacy/interrupts.h"
#include "runtime/files/file_statement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/display/display.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/input_device.h"
#include "runtime/display/mouse.h"
#include "runtime/display/window.h"
#include "runtime/host/host.h"
#include "runtime/legacy/x86_interpret.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "tests/support/runtime_setup.h"

namespace {

// Collects each cursor value the mouse code sets through the fake toolkit, in call order; SetUp
// clears it so each test sees only its own calls.
std::vector<int32_t> cursors;
void fake_cursor_set(int32_t cursor) { cursors.push_back(cursor); }
// Pointer warps are accepted and ignored, because no test here checks them.
void fake_warp_pointer(int32_t, int32_t) {}

// The 80 x 25 text screen (8 x 16 cells, 640 x 400 pixels) shown unscaled,
// the first mouse queue, a window that exists and the pointer calls recorded.
class InterruptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_text_screen_setup();
    frame_builder_init();
    display_init();
    window_state_reset();
    device_table_init();
    input_devices_register_builtin();
    mouse_init();
    // Sends the mouse code's pointer calls to the two fakes above, so show and hide can be checked
    // through cursors.
    mouse_toolkit = {fake_cursor_set, fake_warp_pointer};
    cursors.clear();
    window_state.exists = 1;
    window_state.handle = 1;
    // Gives the client area the text screen's own pixel size, so a pointer pixel maps straight to
    // a cell with no scaling.
    geometry(640, 400);
    // Zeroes every emulated register, so tests that check upper halves or untouched registers
    // start from known values.
    emulated_registers = EmulatedRegisters{};
    // Stops the test at once if any setup step left an error pending, because a pending error
    // makes the interrupt calls do nothing.
    ASSERT_EQ(error_pending.load(), 0);
  }
  void TearDown() override {
    // Resets the global mouse, window, device, font, error, program and host state, so the next
    // test starts clean.
    mouse_init();
    window_state_reset();
    device_table_init();
    font_tables_init();
    error_state_reset();
    program_state_reset();
    host_api_reset();
  }

  static void geometry(int w, int h) {
    DisplayGeometry g{};
    g.frame_width = w;
    g.frame_height = h;
    g.client_width = w;
    g.client_height = h;
    // The geometry is computed on a local copy and only then stored in the global
    // display_geometry.
    display_geometry_compute(&g, 0, 0, 0);
    display_geometry = g;
  }

  // A record of words AX BX CX DX BP SI DI FLAGS [DS ES].
  static std::vector<uint8_t> record(std::initializer_list<uint16_t> words) {
    // Each word is stored low byte first, so record({0x1234}) gives the bytes 0x34, 0x12.
    std::vector<uint8_t> r;
    for (uint16_t w : words) {
      r.push_back(uint8_t(w));
      r.push_back(uint8_t(w >> 8));
    }
    return r;
  }
  // Reads word n low byte first, so n = 1 joins bytes 2 and 3.
  static uint16_t word(const std::vector<uint8_t>& r, int n) { return uint16_t(r[2 * n] | r[2 * n + 1] << 8); }

  // Runs interrupt 0x33 with AX = function through the interrupt call.
  static std::vector<uint8_t> mouse_call(uint16_t function) {
    // Only AX holds a value; the 16-byte record carries no DS or ES.
    std::vector<uint8_t> in = record({function, 0, 0, 0, 0, 0, 0, 0});
    // Output bytes start as 0xEE, so any word the call does not write stays visible.
    std::vector<uint8_t> out(16, 0xEE);
    // Through the statement's form on views of the records' bytes.
    ByteElement in_view{}, out_view{};
    interrupt_call(0x33, byte_element_set(in.data(), int32_t(in.size()), &in_view),
                   byte_element_set(out.data(), int32_t(out.size()), &out_view));
    return out;
  }
};

// ---- the interrupt calls ------------------------------------------------------------------------------

TEST_F(InterruptsTest, CallCarriesTheSevenWordsBothWaysAndLeavesFlags) {
  // Upper halves are set so the test can show that only the low 16 bits of each register are
  // replaced.
  emulated_registers.eax = 0xAAAA0000;
  emulated_registers.ecx = 0xCCCC0000;
  emulated_registers.edi = 0x77770000;
  std::vector<uint8_t> in = record({0, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777});
  // The output FLAGS word is preset to 0xBEEF; the call keeps it rather than copying in the
  // input's 0x7777.
  std::vector<uint8_t> out = record({9, 9, 9, 9, 9, 9, 9, 0xBEEF});
  interrupt_call(0x33, in.data(), 16, out.data(), 16);
  ASSERT_EQ(error_pending.load(), 0);
  // Function 0 answered in AX and BX; the rest passed through.
  const uint16_t want[] = {0xFFFF, 2, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0xBEEF};
  for (int n = 0; n < 8; ++n) EXPECT_EQ(word(out, n), want[n]) << n;
  EXPECT_EQ(emulated_registers.eax, 0xAAAAFFFFu);  // upper halves keep their values
  EXPECT_EQ(emulated_registers.ecx, 0xCCCC2222u);
  EXPECT_EQ(emulated_registers.edi, 0x77776666u);
  // EBP started at zero, so after the call it holds exactly the input's BP word.
  EXPECT_EQ(emulated_registers.ebp, 0x4444u);
}

TEST_F(InterruptsTest, OtherInterruptsPassTheWordsThrough) {
  std::vector<uint8_t> in = record({0, 1, 2, 3, 4, 5, 6, 7});
  std::vector<uint8_t> out(16, 0);
  // Interrupt 0x10 returns AX through DI as given, and the output flags word keeps its 0.
  interrupt_call(0x10, in.data(), 16, out.data(), 16);
  for (int n = 0; n < 7; ++n) EXPECT_EQ(word(out, n), n) << n;
  EXPECT_EQ(word(out, 7), 0);
  // The number is compared in full, so 0x133 is not treated as 0x33: AX stays 0 instead of the
  // reset answer 0xFFFF.
  interrupt_call(0x133, in.data(), 16, out.data(), 16);  // not 0x33
  EXPECT_EQ(word(out, 0), 0);
}

TEST_F(InterruptsTest, TheSameRecordMayBeInputAndOutput) {
  std::vector<uint8_t> r = record({0, 0x1234, 0, 0, 0, 0, 0, 0x5678});
  // Passing one buffer as both input and output gives the same result that separate buffers would.
  interrupt_call(0x33, r.data(), 16, r.data(), 16);
  EXPECT_EQ(word(r, 0), 0xFFFF);
  EXPECT_EQ(word(r, 1), 2);
  EXPECT_EQ(word(r, 7), 0x5678);
}

TEST_F(InterruptsTest, ExtendedCallCarriesDsAndEs) {
  emulated_registers.ds = 0x9999;
  // A 20-byte record adds DS and ES as words 8 and 9; the extended call loads them into the
  // registers and writes them back out.
  std::vector<uint8_t> in = record({5, 1, 2, 3, 4, 5, 6, 0, 0x1111, 0x2222});
  std::vector<uint8_t> out(20, 0);
  interrupt_call_ext(0x33, in.data(), 20, out.data(), 20);
  EXPECT_EQ(emulated_registers.ds, 0x1111);
  EXPECT_EQ(emulated_registers.es, 0x2222);
  EXPECT_EQ(word(out, 8), 0x1111);
  EXPECT_EQ(word(out, 9), 0x2222);
  EXPECT_EQ(word(out, 0), 5);  // function 5 does nothing
  // The plain call leaves DS and ES alone.
  std::vector<uint8_t> in16 = record({5, 0, 0, 0, 0, 0, 0, 0});
  // The plain call with a 20-byte output buffer writes no words 8 and 9, so the earlier DS value
  // stays both in the register and in the output.
  interrupt_call(0x33, in16.data(), 16, out.data(), 20);
  EXPECT_EQ(emulated_registers.ds, 0x1111);
  EXPECT_EQ(word(out, 8), 0x1111);
}

TEST_F(InterruptsTest, ShortRecordsRaiseError5AndChangeNothing) {
  struct Row {
    bool ext;
    int32_t in_length, out_length;
  };
  // Plain calls need at least 16 bytes on each side and extended calls 20; every row falls short
  // on one side.
  const Row rows[] = {{false, 16, 14}, {false, 14, 16}, {false, 0, 0}, {true, 20, 19},
                      {true, 16, 20},  {true, 20, 16}};
  for (const Row& row : rows) {
    emulated_registers = EmulatedRegisters{};
    // EBX is marked so that any load of the input's BX value of 7 would show.
    emulated_registers.ebx = 0x42;
    std::vector<uint8_t> in = record({0, 7, 7, 7, 7, 7, 7, 7, 7, 7});
    std::vector<uint8_t> out(20, 0xEE);
    if (row.ext) {
      interrupt_call_ext(0x33, in.data(), row.in_length, out.data(), row.out_length);
    } else {
      interrupt_call(0x33, in.data(), row.in_length, out.data(), row.out_length);
    }
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL) << row.in_length << " " << row.out_length;
    EXPECT_EQ(emulated_registers.ebx, 0x42u);
    EXPECT_EQ(emulated_registers.eax, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(20, 0xEE));
    // The error is cleared before the next row, since a pending error makes the call a no-op.
    error_state_reset();
  }
}

TEST_F(InterruptsTest, NothingHappensWhileAnErrorIsPending) {
  // With an error already pending, the call writes nothing and does not replace that error.
  error_raise(ERR_OVERFLOW);
  std::vector<uint8_t> in = record({0, 0, 0, 0, 0, 0, 0, 0});
  std::vector<uint8_t> out(16, 0xEE);
  interrupt_call(0x33, in.data(), 16, out.data(), 16);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);
}

// ---- the mouse interrupt --------------------------------------------------------------------------------

TEST_F(InterruptsTest, ShowAndHideSetThePointer) {
  // Function 2 hides the pointer and function 1 shows it; functions 7 and 0xFFFF make no pointer
  // call.
  mouse_call(2);
  mouse_call(1);
  EXPECT_EQ(cursors, (std::vector<int32_t>{MOUSE_CURSOR_NONE, MOUSE_CURSOR_DEFAULT}));
  mouse_call(7);  // nothing
  mouse_call(0xFFFF);
  EXPECT_EQ(cursors.size(), 2u);
}

TEST_F(InterruptsTest, PositionOnATextPageIsInEighthsOfACell) {
  struct Row {
    int x, y;
    uint16_t cx, dx;
  };
  // A cell counts as 8 units and the value is the cell's centre: x = 639 is 0-based column 79, 79
  // * 8 + 4 = 636. Points beyond the screen clamp to the last cell.
  const Row rows[] = {
      {0, 0, 4, 4},          // column 1, row 1
      {7, 15, 4, 4},         // still column 1, row 1
      {8, 16, 12, 12},       // column 2, row 2
      {639, 399, 636, 196},  // column 80, row 25
      {2000, 2000, 636, 196},
  };
  for (const Row& row : rows) {
    mouse_input_motion(row.x, row.y);
    std::vector<uint8_t> out = mouse_call(3);
    EXPECT_EQ(word(out, 2), row.cx) << row.x;
    EXPECT_EQ(word(out, 3), row.dx) << row.y;
    EXPECT_EQ(word(out, 1), 0);
  }
}

// The buttons form a mask with left as 1 and right as 2, so both held gives 3. x = 16 is 0-based
// column 2, which gives 2 * 8 + 4 = 20.
TEST_F(InterruptsTest, ButtonsComeFromTheNewestMessageAndTheQueueStaysPut) {
  MouseQueue* q = mouse_queue_get(1);
  mouse_input_button_down(MOUSE_BUTTON_LEFT, 8, 0);
  EXPECT_EQ(word(mouse_call(3), 1), 1);
  mouse_input_button_down(MOUSE_BUTTON_RIGHT, 16, 0);
  std::vector<uint8_t> out = mouse_call(3);
  EXPECT_EQ(word(out, 1), 3);
  EXPECT_EQ(word(out, 2), 20);  // column 3
  mouse_input_button_down(MOUSE_BUTTON_MIDDLE, 16, 0);
  EXPECT_EQ(word(mouse_call(3), 1), 3);  // the middle button is not reported
  mouse_input_button_up(MOUSE_BUTTON_LEFT, 16, 0);
  EXPECT_EQ(word(mouse_call(3), 1), 2);
  // Function 3 reads the newest message without consuming it: the read index stays at 0.
  EXPECT_EQ(q->read.load(), 0);  // the current message did not move
  EXPECT_EQ(mouse_queue_next(0, 0), -1);
}

TEST_F(InterruptsTest, PositionOnGraphicsPagesIsInPixelsDoubledAcrossInModes1_7_13) {
  struct Row {
    int32_t mode;
    int width, height;
    uint16_t cx, dx;
  };
  // In modes 13, 7 and 1, x = 100 is reported as 200; in the other modes x comes back as the pixel
  // value. y is never doubled.
  const Row rows[] = {
      {13, 320, 200, 200, 50},
      {7, 320, 200, 200, 50},
      {1, 320, 200, 200, 50},
      {12, 640, 480, 100, 50},
      {2, 640, 200, 100, 50},
  };
  for (const Row& row : rows) {
    screen_set(row.mode, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
    ASSERT_EQ(error_pending.load(), 0) << row.mode;
    // The client size matches each mode's pixel size, so pointer pixels map one to one.
    geometry(row.width, row.height);
    mouse_input_motion(100, 50);
    std::vector<uint8_t> out = mouse_call(3);
    EXPECT_EQ(word(out, 2), row.cx) << row.mode;
    EXPECT_EQ(word(out, 3), row.dx) << row.mode;
  }
}

TEST_F(InterruptsTest, TheInterpreterReachesTheMouseInterrupt) {
  // The message is at pixel (24, 32): 0-based column 3 and row 2.
  mouse_input_button_down(MOUSE_BUTTON_RIGHT, 24, 32);  // column 4, row 3
  const uint8_t code[] = {0xB8, 0x03, 0x00, 0xCD, 0x33, 0xCB};
  shared_copy(conventional_memory + 0x500, code, sizeof code);
  // After the code runs, BX = 2 (right button), CX = 3 * 8 + 4 = 28 and DX = 2 * 8 + 4 = 20 show
  // that function 3 was reached.
  machine_code_call(0, 0);
  EXPECT_EQ(emulated_registers.ebx, 2u);
  EXPECT_EQ(emulated_registers.ecx, 28u);
  EXPECT_EQ(emulated_registers.edx, 20u);
}

}  // namespace
