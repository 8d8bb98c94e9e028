// The mouse: message queues, callbacks, queries, pointer shape and position.
#include "runtime/display/mouse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/display.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/input_device.h"
#include "runtime/display/window.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

// ---- fakes and helpers ------------------------------------------------------------------------

struct ToolkitCalls {
  std::vector<int32_t> cursors;
  std::vector<std::pair<int32_t, int32_t>> warps;
};
ToolkitCalls toolkit_calls;

void fake_cursor_set(int32_t cursor) { toolkit_calls.cursors.push_back(cursor); }
void fake_warp_pointer(int32_t x, int32_t y) { toolkit_calls.warps.push_back({x, y}); }

MouseConsoleState console_fake{};
void fake_console_state(MouseConsoleState* out) { *out = console_fake; }

// A runtime with the 80 x 25 text screen (font 16: 640 x 400 pixels) shown,
// the two built-in input devices, the first mouse queue, a window that
// exists, and the pointer calls recorded instead of reaching a toolkit.
class MouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_text_screen_setup();
    input_devices_register_builtin();
    mouse_init();
    mouse_toolkit = {fake_cursor_set, fake_warp_pointer};
    toolkit_calls = {};
    console_fake = {};
    window_state.exists = 1;
    window_state.handle = 1;
    geometry(640, 400, 640, 400);
    ASSERT_EQ(error_pending.load(), 0);
  }
  void TearDown() override {
    mouse_console_state_hook = nullptr;
    runtime_reset();
  }

  // The display geometry of a frame in a client area: full-screen mode (0
  // off, 1 stretched, 2 square pixels) or window scaling mode (0 none, 1
  // stretch).
  static void geometry(int fw, int fh, int cw, int ch, int full_screen = 0, int scaling = 0) {
    DisplayGeometry g{};
    g.frame_width = fw;
    g.frame_height = fh;
    g.client_width = cw;
    g.client_height = ch;
    display_geometry_compute(&g, full_screen, 0, scaling);
    display_geometry = g;
  }

  static MouseQueue* queue(int n = 1) { return mouse_queue_get(n); }

  static int32_t next() { return mouse_queue_next(0, 0); }
  static float mx() { return mouse_x(0, 0); }
  static float my() { return mouse_y(0, 0); }
  static int32_t button(int n) { return mouse_button(n, 0, 0); }
  static int32_t wheel() { return mouse_wheel(0, 0); }

  static int32_t take_error() {
    int32_t e = error_pending.load();
    error_state_reset();
    return e;
  }

  static MouseMessage msg(int16_t x, int16_t y, uint32_t buttons, int16_t dx = 0, int16_t dy = 0) {
    MouseMessage m{};
    m.x = x;
    m.y = y;
    m.buttons = buttons;
    m.dx = dx;
    m.dy = dy;
    return m;
  }

  static StringDescriptor* text(const char* s) { return string_new_copy_text(s); }
};

// ---- queues -------------------------------------------------------------------------------------

TEST_F(MouseTest, StartsWithOneZeroedQueueThatIsInputAndReadQueue) {
  EXPECT_EQ(mouse_input_queue.load(), 1);
  EXPECT_EQ(mouse_read_queue.load(), 1);
  MouseQueue* q = queue();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->last, 65535);
  EXPECT_EQ(q->read.load(), 0);
  EXPECT_EQ(q->write.load(), 0);
  EXPECT_EQ(q->parent, 0);
  EXPECT_EQ(mouse_pointer_shape.load(), MOUSE_CURSOR_DEFAULT);
  // Before any event: window pixel (0, 0), nothing to step to.
  EXPECT_EQ(mx(), 1.0f);
  EXPECT_EQ(my(), 1.0f);
  EXPECT_EQ(button(1), 0);
  EXPECT_EQ(wheel(), 0);
  EXPECT_EQ(next(), 0);
  EXPECT_EQ(mouse_queue_get(2), nullptr);
}

TEST_F(MouseTest, OneMotionMakesTwoMessagesAtTheSamePosition) {
  mouse_input_motion(100, 50);
  EXPECT_EQ(mouse_queue_pending(queue()), 2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(next(), -1) << i;
    EXPECT_EQ(mx(), 13.0f);  // pixel 100 of 8-pixel cells
    EXPECT_EQ(my(), 4.0f);   // pixel 50 of 16-pixel cells
  }
  EXPECT_EQ(next(), 0);
  EXPECT_EQ(mx(), 13.0f);  // the current message stays
}

TEST_F(MouseTest, MessagesComeOutInOrderAndCarryTheButtonsHeld) {
  on_glut_passive_motion(8, 0);
  on_glut_mouse_button(0, 0, 16, 0);  // left down
  mouse_input_motion(24, 0);          // dragging
  on_glut_mouse_button(2, 0, 32, 0);  // right down
  on_glut_mouse_button(0, 1, 40, 0);  // left up
  on_glut_mouse_button(2, 1, 48, 0);  // right up
  struct Expect {
    float column;
    int left, right;
  };
  const Expect expect[] = {{2, 0, 0},  {2, 0, 0},  {3, -1, 0}, {4, -1, 0},
                           {4, -1, 0}, {5, -1, -1}, {6, 0, -1}, {7, 0, 0}};
  for (const Expect& e : expect) {
    ASSERT_EQ(next(), -1);
    EXPECT_EQ(mx(), e.column);
    EXPECT_EQ(button(1), e.left) << e.column;
    EXPECT_EQ(button(2), e.right) << e.column;
  }
  EXPECT_EQ(next(), 0);
}

TEST_F(MouseTest, ToolkitButtonsMapToBitsAndQueryNumbers) {
  // toolkit button -> message bit; query number 1 left, 2 right, 3 middle.
  struct Case {
    int toolkit;
    uint32_t bit;
    int query;
  };
  const Case cases[] = {{0, MOUSE_BIT_LEFT, 1}, {1, MOUSE_BIT_MIDDLE, 3}, {2, MOUSE_BIT_RIGHT, 2}};
  for (const Case& c : cases) {
    on_glut_mouse_button(c.toolkit, 0, 1, 1);
    ASSERT_EQ(next(), -1);
    EXPECT_EQ(mouse_queue_current(queue()).buttons, c.bit) << c.toolkit;
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(button(n), n == c.query ? -1 : 0) << c.toolkit << n;
    EXPECT_EQ(button(4), 0);
    EXPECT_EQ(button(99), 0);
    on_glut_mouse_button(c.toolkit, 1, 1, 1);
    ASSERT_EQ(next(), -1);
    EXPECT_EQ(mouse_queue_current(queue()).buttons, 0u);
  }
  EXPECT_EQ(take_error(), 0);
}

TEST_F(MouseTest, OtherToolkitButtonsAndStatesMakeNoMessage) {
  on_glut_mouse_button(3, 0, 1, 1);
  on_glut_mouse_button(7, 0, 1, 1);
  on_glut_mouse_button(-1, 0, 1, 1);
  on_glut_mouse_button(0, 2, 1, 1);
  mouse_input_button_down(0, 1, 1);
  mouse_input_button_down(6, 1, 1);
  mouse_input_button_down(40, 1, 1);
  mouse_input_button_up(-3, 1, 1);
  EXPECT_EQ(mouse_queue_pending(queue()), 0);
}

TEST_F(MouseTest, WheelNotchesPulseTheWheelBits) {
  on_glut_mouse_wheel(0, 1, 5, 5);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(wheel(), -1);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(wheel(), 0);
  on_glut_mouse_wheel(1, -2, 5, 5);  // the wheel number plays no part
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(wheel(), 1);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(wheel(), 0);
  on_glut_mouse_wheel(0, 0, 5, 5);
  EXPECT_EQ(next(), 0);
  // Both wheel bits at once count as no wheel.
  mouse_input_button_down(MOUSE_BUTTON_WHEEL_UP, 5, 5);
  mouse_input_button_down(MOUSE_BUTTON_WHEEL_DOWN, 5, 5);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(wheel(), -1);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(wheel(), 0);
  EXPECT_EQ(mouse_queue_current(queue()).buttons, MOUSE_BIT_WHEEL_UP | MOUSE_BIT_WHEEL_DOWN);
}

TEST_F(MouseTest, RawMotionAddsMovementAtTheNewestPosition) {
  on_glut_mouse_button(0, 0, 40, 32);  // left down at (40, 32)
  mouse_input_raw_motion(5, -3);
  ASSERT_EQ(mouse_queue_pending(queue()), 3);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(mouse_movement_x(0, 0), 0.0f);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(mouse_movement_x(0, 0), 5.0f);
  EXPECT_EQ(mouse_movement_y(0, 0), -3.0f);
  EXPECT_EQ(mx(), 6.0f);
  EXPECT_EQ(my(), 3.0f);
  EXPECT_EQ(button(1), -1);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(mouse_movement_x(0, 0), 0.0f);
  EXPECT_EQ(mouse_movement_y(0, 0), 0.0f);
  EXPECT_EQ(button(1), -1);
  // The window-event hook's raw motion reaches the same queue.
  EXPECT_EQ(window_event_hook(WINDOW_EVENT_RAW_MOTION, -7, 9, nullptr), 0);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(mouse_movement_x(0, 0), -7.0f);
  EXPECT_EQ(mouse_movement_y(0, 0), 9.0f);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(mouse_movement_x(0, 0), 0.0f);
}

TEST_F(MouseTest, PositionsAndMovementBeyondSixteenBitsAreClamped) {
  mouse_input_motion(100000, -100000);
  mouse_input_raw_motion(-70000, 70000);
  MouseMessage m = mouse_queue_newest(queue());
  EXPECT_EQ(m.x, 32767);
  EXPECT_EQ(m.y, -32768);
  ASSERT_EQ(next(), -1);
  ASSERT_EQ(next(), -1);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(mouse_movement_x(0, 0), -32768.0f);
  EXPECT_EQ(mouse_movement_y(0, 0), 32767.0f);
  EXPECT_EQ(mx(), 80.0f);  // clamped to the page as well
  EXPECT_EQ(my(), 1.0f);
}

TEST_F(MouseTest, FullQueueDropsTheCurrentMessageAndKeeps65535Pending) {
  MouseQueue* q = queue();
  for (uint32_t i = 1; i <= 65535; ++i) mouse_queue_append(q, msg(int16_t(i & 0x7FFF), 0, i));
  EXPECT_EQ(mouse_queue_pending(q), 65535);
  EXPECT_EQ(mouse_queue_current(q).buttons, 0u);  // still the zero slot
  // The 65,536th message: the oldest one (the current zero message) is
  // dropped and message 1 becomes current.
  mouse_queue_append(q, msg(0, 0, 65536));
  EXPECT_EQ(mouse_queue_pending(q), 65535);
  EXPECT_EQ(mouse_queue_current(q).buttons, 1u);
  // Ten more: each drops one more, the index wraps around.
  for (uint32_t i = 65537; i <= 65546; ++i) mouse_queue_append(q, msg(0, 0, i));
  EXPECT_EQ(mouse_queue_pending(q), 65535);
  EXPECT_EQ(mouse_queue_current(q).buttons, 11u);
  EXPECT_EQ(q->write.load(), 10);
  EXPECT_EQ(q->read.load(), 11);
  for (uint32_t expect = 12; expect <= 65546; ++expect) {
    ASSERT_EQ(next(), -1) << expect;
    ASSERT_EQ(mouse_queue_current(q).buttons, expect);
  }
  EXPECT_EQ(next(), 0);
  EXPECT_EQ(mouse_queue_pending(q), 0);
  // Reading and writing go on across the wrap.
  mouse_queue_append(q, msg(0, 0, 7));
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(mouse_queue_current(q).buttons, 7u);
  EXPECT_EQ(q->read.load(), 11);
}

TEST_F(MouseTest, FullQueueThroughTheCallbacks) {
  // 32,768 motions make 65,536 messages: the first one gives way.
  for (int i = 0; i < 32768; ++i) mouse_input_motion(i % 640, 0);
  EXPECT_EQ(mouse_queue_pending(queue()), 65535);
  EXPECT_EQ(mx(), 1.0f);  // motion 0's first message is current
  int steps = 0;
  while (next()) ++steps;
  EXPECT_EQ(steps, 65535);
  EXPECT_EQ(mx(), float((32767 % 640) / 8 + 1));
}

// ---- chained queues --------------------------------------------------------------------------------

TEST_F(MouseTest, NewQueueTakesTheInputAndForwardsToItsParent) {
  int32_t second = mouse_queue_new();
  EXPECT_EQ(second, 2);
  EXPECT_EQ(mouse_input_queue.load(), 2);
  EXPECT_EQ(mouse_read_queue.load(), 1);
  EXPECT_EQ(queue(2)->parent, 1);
  EXPECT_EQ(queue(1)->child, 2);
  EXPECT_EQ(queue(2)->last, 65535);

  on_glut_mouse_button(0, 0, 80, 48);
  EXPECT_EQ(next(), 0);  // the read queue saw nothing
  ASSERT_EQ(mouse_queue_next(2, 1), -1);
  EXPECT_EQ(mouse_x(2, 1), 11.0f);
  EXPECT_EQ(mouse_button(1, 2, 1), -1);

  mouse_queue_forward(2);
  EXPECT_EQ(take_error(), 0);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(mx(), 11.0f);
  EXPECT_EQ(my(), 4.0f);
  EXPECT_EQ(button(1), -1);

  // A third queue forwards to the second, not to the read queue.
  int32_t third = mouse_queue_new();
  EXPECT_EQ(third, 3);
  EXPECT_EQ(queue(3)->parent, 2);
  EXPECT_EQ(queue(2)->child, 3);
  on_glut_mouse_button(2, 0, 8, 8);  // right down, in queue 3
  mouse_input_raw_motion(4, 4);
  ASSERT_EQ(mouse_queue_next(3, 1), -1);
  ASSERT_EQ(mouse_queue_next(3, 1), -1);
  mouse_queue_forward(3);
  EXPECT_EQ(next(), 0);
  ASSERT_EQ(mouse_queue_next(2, 1), -1);
  EXPECT_EQ(mouse_queue_next(2, 1), 0);
  // The forwarded message is a whole copy: movement and buttons.
  EXPECT_EQ(mouse_movement_x(2, 1), 4.0f);
  EXPECT_EQ(mouse_button(2, 2, 1), -1);
  EXPECT_EQ(mouse_button(1, 2, 1), 0);
  EXPECT_EQ(mouse_x(2, 1), 2.0f);
}

TEST_F(MouseTest, QueueArgumentErrors) {
  mouse_queue_new();
  struct Case {
    const char* what;
    int32_t (*run)();
    int32_t error;
  };
  const Case cases[] = {
      {"forward unknown", [] { mouse_queue_forward(9); return 0; }, 258},
      {"forward 0", [] { mouse_queue_forward(0); return 0; }, 258},
      {"forward read queue", [] { mouse_queue_forward(1); return 0; }, 5},
      {"check unknown", [] { mouse_queue_check(-1); return 0; }, 258},
      {"check read queue", [] { mouse_queue_check(1); return 0; }, 5},
      {"check chained", [] { mouse_queue_check(2); return 0; }, 0},
      {"next unknown", [] { return mouse_queue_next(5, 1); }, 258},
      {"x unknown", [] { return int32_t(mouse_x(5, 1)); }, 258},
      {"y unknown", [] { return int32_t(mouse_y(0, 1)); }, 258},
      {"movement x unknown", [] { return int32_t(mouse_movement_x(5, 1)); }, 258},
      {"movement y unknown", [] { return int32_t(mouse_movement_y(5, 1)); }, 258},
      {"button unknown", [] { return mouse_button(1, 5, 1); }, 258},
      {"wheel unknown", [] { return mouse_wheel(5, 1); }, 258},
      {"button 0", [] { return mouse_button(0, 1, 1); }, 5},
      {"button -1", [] { return mouse_button(-1, 5, 1); }, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), 0) << c.what;
    EXPECT_EQ(take_error(), c.error) << c.what;
  }
}

TEST_F(MouseTest, PendingErrorLeavesEverythingAlone) {
  mouse_input_motion(100, 100);
  error_raise(ERR_OVERFLOW);
  EXPECT_EQ(next(), 0);
  EXPECT_EQ(mouse_queue_new(), 0);
  mouse_queue_forward(1);
  mouse_show(text("WAIT"), 1);
  mouse_hide();
  mouse_move_to(1, 1);
  EXPECT_EQ(mx(), 0.0f);
  EXPECT_EQ(button(0), 0);
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);
  EXPECT_EQ(mouse_queue_pending(queue()), 2);
  EXPECT_EQ(mouse_input_queue.load(), 1);
  EXPECT_EQ(mouse_pointer_shape.load(), MOUSE_CURSOR_DEFAULT);
  EXPECT_TRUE(toolkit_calls.cursors.empty());
  EXPECT_TRUE(toolkit_calls.warps.empty());
}

// ---- position mapping ------------------------------------------------------------------------------

// Window pixel -> frame pixel (through the display geometry) -> page units.
struct MapCase {
  const char* what;
  int mode;                  // screen mode of the shown page (0 text 80 x 25, font 16)
  int fw, fh, cw, ch;        // frame and client size
  int full_screen, scaling;  // geometry state
  int wx, wy;                // window pixel of the message
  float x, y;                // mouse_x, mouse_y
};

// Test listings name the case instead of dumping its bytes.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.what; }

class MouseMapping : public MouseTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MouseMapping, WindowPixelToPageUnits) {
  const MapCase& c = GetParam();
  if (c.mode != 0) {
    screen_set(c.mode, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
    ASSERT_EQ(error_pending.load(), 0);
  }
  geometry(c.fw, c.fh, c.cw, c.ch, c.full_screen, c.scaling);
  mouse_input_motion(c.wx, c.wy);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(mx(), c.x);
  EXPECT_EQ(my(), c.y);
}

INSTANTIATE_TEST_SUITE_P(
    Scales, MouseMapping,
    ::testing::Values(
        // Unscaled text page: 8 x 16 cells.
        MapCase{"text 1:1 first cell", 0, 640, 400, 640, 400, 0, 0, 7, 15, 1, 1},
        MapCase{"text 1:1 second cell", 0, 640, 400, 640, 400, 0, 0, 8, 16, 2, 2},
        MapCase{"text 1:1 last cell", 0, 640, 400, 640, 400, 0, 0, 639, 399, 80, 25},
        MapCase{"text 1:1 right of the frame", 0, 640, 400, 700, 450, 0, 0, 680, 420, 80, 25},
        MapCase{"text 1:1 left of the window", 0, 640, 400, 640, 400, 0, 0, -5, -1, 1, 1},
        // Stretched x2: frame pixel round((x + 0.5) / 2 - 0.5).
        MapCase{"text x2 end of first cell", 0, 640, 400, 1280, 800, 0, 1, 15, 31, 1, 1},
        MapCase{"text x2 second cell", 0, 640, 400, 1280, 800, 0, 1, 16, 32, 2, 2},
        MapCase{"text x2 last", 0, 640, 400, 1280, 800, 0, 1, 1279, 799, 80, 25},
        // Full screen with square pixels: bars left and right, x1 = 96, scale 2.7.
        MapCase{"bars: left bar", 0, 640, 400, 1920, 1080, 2, 0, 40, 0, 1, 1},
        MapCase{"bars: first pixel", 0, 640, 400, 1920, 1080, 2, 0, 96, 0, 1, 1},
        MapCase{"bars: second cell", 0, 640, 400, 1920, 1080, 2, 0, 96 + 22, 44, 2, 2},
        MapCase{"bars: last pixel", 0, 640, 400, 1920, 1080, 2, 0, 1823, 1079, 80, 25},
        MapCase{"bars: right bar", 0, 640, 400, 1920, 1080, 2, 0, 1900, 1079, 80, 25},
        // Full screen stretched (scale 3.0 x 2.7): no bars.
        MapCase{"stretched full screen", 0, 640, 400, 1920, 1080, 1, 0, 24, 43, 2, 2},
        // Bars top and bottom: 640 x 600 window, rectangle 640 x 400 from y 100.
        MapCase{"top bar", 0, 640, 400, 640, 600, 2, 0, 0, 99, 1, 1},
        MapCase{"below the top bar", 0, 640, 400, 640, 600, 2, 0, 0, 115, 1, 1},
        MapCase{"second row under the bar", 0, 640, 400, 640, 600, 2, 0, 0, 116, 1, 2},
        MapCase{"bottom bar", 0, 640, 400, 640, 600, 2, 0, 0, 599, 1, 25},
        // Graphics pages give pixels.
        MapCase{"mode 13 stretched x2", 13, 320, 200, 640, 400, 0, 1, 3, 5, 1, 2},
        MapCase{"mode 13 stretched x2 last", 13, 320, 200, 640, 400, 0, 1, 639, 399, 319, 199},
        // Shrunk to half: (x + 0.5) x 2 - 0.5 is always a tie, rounded to even.
        MapCase{"mode 12 halved, 0", 12, 640, 480, 320, 240, 0, 1, 0, 0, 0, 0},
        MapCase{"mode 12 halved, tie 2.5", 12, 640, 480, 320, 240, 0, 1, 1, 1, 2, 2},
        MapCase{"mode 12 halved, tie 4.5", 12, 640, 480, 320, 240, 0, 1, 2, 3, 4, 6},
        // A frame larger than the page (the builder has not caught up with a
        // mode change yet): the page's size wins.
        MapCase{"page smaller than the frame", 13, 640, 400, 640, 400, 0, 0, 500, 300, 319, 199},
        // No frame shown yet: the page alone limits.
        MapCase{"no frame yet", 0, 0, 0, 640, 400, 0, 0, 300, 100, 38, 7}),
    [](const ::testing::TestParamInfo<MapCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(MouseTest, SmallerFontsGiveMoreRows) {
  // 80 x 50 with the 8 x 8 font: the same 640 x 400 frame.
  screen_width_set(WIDTH_KIND_SCREEN, 80, 50, 0, 0, WIDTH_COLUMNS_GIVEN | WIDTH_ROWS_GIVEN);
  ASSERT_EQ(take_error(), 0);
  ImageRecord* page = image_display.load();
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->height, 50);
  ASSERT_EQ(font_table.height[page->font], 8);
  mouse_input_motion(639, 8);
  ASSERT_EQ(next(), -1);
  EXPECT_EQ(mx(), 80.0f);
  EXPECT_EQ(my(), 2.0f);
}

// ---- console source -----------------------------------------------------------------------------------

TEST_F(MouseTest, ConsoleSourceReadsTheConsoleMouseState) {
  mouse_console_state_hook = fake_console_state;
  ASSERT_NE(image_source, nullptr);
  image_source->is_console = 1;
  console_fake = {12, 7, 1 | 4 | 16};
  mouse_input_motion(300, 300);  // the queue is not consulted
  EXPECT_EQ(mx(), 12.0f);
  EXPECT_EQ(my(), 7.0f);
  const int32_t bits[] = {1, 0, 4, 0, 16, 0};  // n = 1..6: the bit's value, not -1
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(button(n), bits[n - 1]) << n;
  EXPECT_EQ(button(0), 0);
  EXPECT_EQ(take_error(), 5);
  // The wheel rides in the upper half of the button bits.
  struct W {
    int32_t buttons;
    int32_t wheel;
  };
  const W wheels[] = {{0x00780000, 1}, {int32_t(0xFF880000u), -1}, {256, 0}, {-256, 0}, {257, 1},
                      {-257, -1}};
  for (const W& w : wheels) {
    console_fake.buttons = w.buttons;
    EXPECT_EQ(wheel(), w.wheel) << w.buttons;
  }
  // Without a console layer nothing can have been recorded.
  mouse_console_state_hook = nullptr;
  EXPECT_EQ(mx(), 0.0f);
  EXPECT_EQ(button(1), 0);
  image_source->is_console = 0;
}

// ---- the mouse input device ----------------------------------------------------------------------------

TEST_F(MouseTest, ButtonsAndWheelReachTheMouseDevice) {
  on_glut_mouse_button(0, 0, 1, 1);
  on_glut_mouse_button(0, 1, 1, 1);
  EXPECT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  EXPECT_EQ(device_button_change(1, 1), -1);
  EXPECT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  EXPECT_EQ(device_button_change(1, 1), 1);
  EXPECT_EQ(device_input_next(0, 0), 0);

  on_glut_mouse_button(1, 0, 1, 1);  // middle: device button 2 (index 1)
  on_glut_mouse_button(2, 0, 1, 1);  // right: device button 3 (index 2)
  ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  EXPECT_EQ(device_button_state(2, 1), -1);
  EXPECT_EQ(device_button_state(3, 1), 0);
  ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  EXPECT_EQ(device_button_state(3, 1), -1);

  // A notch up is a pulse of -1 on wheel 3, a notch down +1; the wheel's
  // "up" makes no device event.
  on_glut_mouse_wheel(0, 1, 1, 1);
  on_glut_mouse_wheel(0, -1, 1, 1);
  const float pulses[] = {-1, 0, 1, 0};
  for (float p : pulses) {
    ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
    EXPECT_EQ(device_wheel_value(3, 1), p);
  }
  EXPECT_EQ(device_input_next(0, 0), 0);
  EXPECT_EQ(take_error(), 0);
}

TEST_F(MouseTest, MotionGivesOneDeviceEventWithNormalisedAxes) {
  frame_pixel_size.store({640, 400});
  struct Case {
    int x, y;
    float ax, ay;
  };
  const Case cases[] = {
      {0, 0, -1, -1}, {639, 399, 1, 1}, {-50, 1000, -1, 1}, {320, 200, 320.0f / 639 * 2 - 1, 200.0f / 399 * 2 - 1}};
  for (const Case& c : cases) {
    mouse_input_motion(c.x, c.y);
    ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
    EXPECT_FLOAT_EQ(device_axis_value(1, 1), c.ax) << c.x;
    EXPECT_FLOAT_EQ(device_axis_value(2, 1), c.ay) << c.y;
    EXPECT_EQ(device_input_next(0, 0), 0) << "one event per motion";
  }
}

TEST_F(MouseTest, AxesOfTinyOrUnbuiltFramesStayFinite) {
  // A 1-pixel or not-yet-built frame has no second pixel to normalise over.
  const FramePixelSize sizes[] = {{1, 1}, {0, 0}, {1, 400}, {-3, 0}};
  for (FramePixelSize s : sizes) {
    frame_pixel_size.store(s);
    mouse_input_motion(5, 5);
    ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
    float ax = device_axis_value(1, 1);
    float ay = device_axis_value(2, 1);
    EXPECT_TRUE(std::isfinite(ax) && std::isfinite(ay)) << s.width << " x " << s.height;
    EXPECT_EQ(ax, 0.0f);
    EXPECT_EQ(ay, s.height == 400 ? 5.0f / 399 * 2 - 1 : 0.0f);
  }
  EXPECT_EQ(mouse_axis_normalise(0, 2), -1.0f);
  EXPECT_EQ(mouse_axis_normalise(1, 2), 1.0f);
}

TEST_F(MouseTest, WithoutDevicesOnlyMessagesAreMade) {
  device_table_init();
  on_glut_mouse_button(0, 0, 1, 1);
  on_glut_mouse_wheel(0, 1, 1, 1);
  mouse_input_motion(3, 3);
  EXPECT_EQ(device_count(), 0);
  EXPECT_EQ(mouse_queue_pending(queue()), 5);
}

// ---- pointer shape and position ---------------------------------------------------------------------

TEST_F(MouseTest, ShowTakesShapeNamesInAnyCase) {
  struct Case {
    const char* name;
    int32_t cursor;
  };
  const Case cases[] = {{"crosshair", 9},          {"DEFAULT", 1},
                        {"Link", 2},               {"help", 4},
                        {"CYCLE", 5},              {"move", 5},
                        {"wait", 7},               {"TEXT", 8},
                        {"vertical", 10},          {"Horizontal", 11},
                        {"topleft_bottomright", 16}, {"TOPRIGHT_BOTTOMLEFT", 17}};
  for (const Case& c : cases) {
    toolkit_calls = {};
    mouse_show(text(c.name), 1);
    EXPECT_EQ(take_error(), 0) << c.name;
    EXPECT_EQ(mouse_pointer_shape.load(), c.cursor) << c.name;
    EXPECT_EQ(toolkit_calls.cursors, std::vector<int32_t>{c.cursor}) << c.name;
  }
}

TEST_F(MouseTest, UnknownShapeNameKeepsThePreviousShape) {
  mouse_show(text("wait"), 1);
  toolkit_calls = {};
  const char* bad[] = {"ARROW", "", "CROSSHAIR ", "WAITWAITWAITWAITWAITWAITWAITWAITWAIT", "wai"};
  for (const char* name : bad) {
    mouse_show(text(name), 1);
    EXPECT_EQ(take_error(), 5) << name;
    EXPECT_EQ(mouse_pointer_shape.load(), 7) << name;
  }
  // A name with a zero byte inside is not a table name either.
  StringDescriptor* zero = string_new_copy("TEXT\0", 5);
  mouse_show(zero, 1);
  EXPECT_EQ(take_error(), 5);
  EXPECT_TRUE(toolkit_calls.cursors.empty());
  // Without a name the remembered shape is shown again.
  mouse_show(nullptr, 0);
  EXPECT_EQ(toolkit_calls.cursors, std::vector<int32_t>{7});
}

TEST_F(MouseTest, HideAndShowDoNothingToAHiddenWindow) {
  mouse_hide();
  EXPECT_EQ(toolkit_calls.cursors, std::vector<int32_t>{MOUSE_CURSOR_NONE});
  window_state.hidden = 1;
  toolkit_calls = {};
  mouse_hide();
  mouse_show(text("HELP"), 1);
  EXPECT_TRUE(toolkit_calls.cursors.empty());
  EXPECT_EQ(mouse_pointer_shape.load(), 4);  // remembered for later
  window_state.hidden = 0;
  mouse_show(nullptr, 0);
  EXPECT_EQ(toolkit_calls.cursors, std::vector<int32_t>{4});
}

TEST_F(MouseTest, PointerCallsGiveUpWhenTheProgramStopsBeforeTheWindowExists) {
  window_state.exists = 0;
  fake_clock_install(0);
  program_stop = 1;
  mouse_hide();
  mouse_show(text("TEXT"), 1);
  mouse_move_to(1, 1);
  EXPECT_TRUE(toolkit_calls.cursors.empty());
  EXPECT_TRUE(toolkit_calls.warps.empty());
  EXPECT_EQ(take_error(), 0);
}

struct MoveCase {
  const char* what;
  int mode;
  float x, y;
  int32_t error;
  int32_t wx, wy;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.what; }

class MouseMoveTo : public MouseTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MouseMoveTo, CellsOrPixelsOfTheShownPage) {
  const MoveCase& c = GetParam();
  if (c.mode != 0) {
    screen_set(c.mode, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
    ASSERT_EQ(error_pending.load(), 0);
  }
  mouse_move_to(c.x, c.y);
  EXPECT_EQ(take_error(), c.error);
  if (c.error) {
    EXPECT_TRUE(toolkit_calls.warps.empty());
  } else {
    ASSERT_EQ(toolkit_calls.warps.size(), 1u);
    EXPECT_EQ(toolkit_calls.warps[0].first, c.wx);
    EXPECT_EQ(toolkit_calls.warps[0].second, c.wy);
  }
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Pages, MouseMoveTo,
    ::testing::Values(
        // Text 80 x 25, 8 x 16 cells: pixel = cell size x (v - 0.5).
        MoveCase{"text cell 1 1", 0, 1, 1, 0, 4, 8},
        MoveCase{"text lowest", 0, 0.5f, 0.5f, 0, 0, 0},
        MoveCase{"text highest clamped", 0, 80.5f, 25.5f, 0, 639, 399},
        MoveCase{"text tie to even", 0, 1.0625f, 1, 0, 4, 8},
        MoveCase{"text 0.4", 0, 0.4f, 1, 5, 0, 0},
        MoveCase{"text row 25.6", 0, 1, 25.6f, 5, 0, 0},
        MoveCase{"text column 80.6", 0, 80.6f, 1, 5, 0, 0},
        MoveCase{"text NaN", 0, kNaN, 1, 5, 0, 0},
        MoveCase{"text infinity", 0, 1, kInf, 5, 0, 0},
        // Graphics 320 x 200: rounded pixels inside the page.
        MoveCase{"mode 13 corner", 13, 0, 0, 0, 0, 0},
        MoveCase{"mode 13 rounds", 13, 319.4f, 199.4f, 0, 319, 199},
        MoveCase{"mode 13 slightly negative", 13, -0.4f, -0.5f, 0, 0, 0},
        MoveCase{"mode 13 tie to even", 13, 2.5f, 3.5f, 0, 2, 4},
        MoveCase{"mode 13 rounds out", 13, 319.6f, 0, 5, 0, 0},
        MoveCase{"mode 13 negative", 13, 0, -0.6f, 5, 0, 0},
        MoveCase{"mode 13 huge", 13, 3e9f, 0, 5, 0, 0},
        MoveCase{"mode 13 NaN", 13, 0, kNaN, 5, 0, 0}),
    [](const ::testing::TestParamInfo<MoveCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// ---- threads ---------------------------------------------------------------------------------------

class MouseThreads : public MouseTest {};

// A message that carries its own sequence number in every field, so a torn
// copy shows.
MouseMessage sequenced(uint32_t seq) {
  MouseMessage m{};
  m.x = int16_t(seq & 0x7FFF);
  m.y = int16_t((seq >> 15) & 0x7FFF);
  m.buttons = seq;
  m.dx = int16_t(~seq & 0x7FFF);
  m.dy = int16_t(seq % 30011);
  return m;
}

bool consistent(const MouseMessage& m) {
  uint32_t seq = m.buttons;
  return m.x == int16_t(seq & 0x7FFF) && m.y == int16_t((seq >> 15) & 0x7FFF) &&
         m.dx == int16_t(~seq & 0x7FFF) && m.dy == int16_t(seq % 30011);
}

TEST_F(MouseThreads, ReaderSeesWholeMessagesInOrderWhileTheWriterWraps) {
  // The writer appends far more than the ring holds, so the queue is full
  // most of the time and the current message is overwritten under the reader.
  constexpr uint32_t total = 400000;
  MouseQueue* q = queue();
  std::atomic<bool> done{false};
  std::thread window([&] {
    for (uint32_t seq = 1; seq <= total; ++seq) mouse_queue_append(q, sequenced(seq));
    done = true;
  });
  uint32_t last = 0;
  uint64_t steps = 0;
  bool ordered = true;
  bool whole = true;
  bool bounded = true;
  for (;;) {
    bool finished = done.load();
    int32_t pending = mouse_queue_pending(q);
    if (pending < 0 || pending > 65535) bounded = false;
    if (mouse_queue_next(0, 0)) {
      ++steps;
      MouseMessage m = mouse_queue_current(q);
      if (!consistent(m)) whole = false;
      if (m.buttons <= last) ordered = false;
      last = m.buttons;
    } else if (finished) {
      break;
    }
  }
  window.join();
  EXPECT_TRUE(whole);
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(bounded);
  EXPECT_EQ(last, total);
  EXPECT_GT(steps, 0u);
  EXPECT_EQ(mouse_queue_pending(q), 0);
}

TEST_F(MouseThreads, CallbacksAndQueriesRunSideBySide) {
  // The window thread feeds every kind of event while the program thread
  // steps and asks; afterwards every message has been seen once.
  constexpr int rounds = 5000;  // 8 messages a round: no overflow
  std::atomic<bool> done{false};
  std::thread window([&] {
    for (int i = 0; i < rounds; ++i) {
      mouse_input_motion(i % 640, i % 400);
      on_glut_mouse_button(0, 0, i % 640, 0);
      mouse_input_raw_motion(1, 2);
      on_glut_mouse_button(0, 1, i % 640, 0);
      on_glut_mouse_wheel(0, 1, 0, 0);
    }
    done = true;
  });
  int64_t seen = 0;
  int64_t wheel_ups = 0;
  int64_t moved = 0;
  for (;;) {
    bool finished = done.load();
    if (next()) {
      ++seen;
      if (wheel() == -1) ++wheel_ups;
      if (mouse_movement_x(0, 0) == 1.0f) ++moved;
      float x = mx();
      EXPECT_TRUE(x >= 1 && x <= 80);
    } else if (finished) {
      break;
    }
    while (device_input_next(0, 0)) {
    }
  }
  window.join();
  EXPECT_EQ(seen, int64_t(rounds) * 8);
  EXPECT_EQ(wheel_ups, rounds);
  EXPECT_EQ(moved, rounds);
  EXPECT_EQ(take_error(), 0);
}

TEST_F(MouseThreads, ForwardAndWindowAppendShareAParentQueue) {
  // The program thread forwards into queue 1 while the window thread still
  // appends to it: no message is lost or mixed.
  int32_t second = mouse_queue_new();
  MouseQueue* q2 = queue(second);
  for (uint32_t i = 1; i <= 3000; ++i) mouse_queue_append(q2, sequenced(0x100000 + i));
  MouseQueue* q1 = queue(1);
  std::thread window([&] {
    for (uint32_t seq = 1; seq <= 30000; ++seq) mouse_queue_append(q1, sequenced(seq));
  });
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(mouse_queue_next(second, 1), -1);
    mouse_queue_forward(second);
  }
  window.join();
  uint32_t last_window = 0;
  uint32_t last_forwarded = 0x100000;
  int window_count = 0;
  int forwarded_count = 0;
  while (next()) {
    MouseMessage m = mouse_queue_current(q1);
    ASSERT_TRUE(consistent(m));
    if (m.buttons >= 0x100000) {
      EXPECT_EQ(m.buttons, last_forwarded + 1);
      last_forwarded = m.buttons;
      ++forwarded_count;
    } else {
      EXPECT_EQ(m.buttons, last_window + 1);
      last_window = m.buttons;
      ++window_count;
    }
  }
  EXPECT_EQ(window_count, 30000);
  EXPECT_EQ(forwarded_count, 3000);
}

TEST_F(MouseThreads, NewQueueWhileTheWindowThreadAppends) {
  // The program makes a new queue after every 400 appends of the window
  // thread, which runs on meanwhile (never more than 1000 appends ahead, so
  // no queue fills up): whichever of the two the scheduler runs first, every
  // queue is made while the appends go on, and no message is lost or kept
  // twice.
  constexpr int kQueues = 50, kPerQueue = 400, kAppends = kQueues * kPerQueue;
  std::atomic<int> appended{0}, made_count{0};
  std::atomic<bool> give_up{false};
  std::thread window([&] {
    for (int i = 0; i < kAppends; ++i) {
      while (i >= (made_count.load() + 1) * kPerQueue + 1000 && !give_up.load()) std::this_thread::yield();
      mouse_input_motion(1, 1);
      appended.store(i + 1);
    }
  });
  std::vector<int32_t> made;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (int(made.size()) < kQueues) {
    const int due = (int(made.size()) + 1) * kPerQueue;
    while (appended.load() < due && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (appended.load() < due) break;
    made.push_back(mouse_queue_new());
    made_count.store(int(made.size()));
  }
  give_up = true;
  window.join();
  ASSERT_EQ(int(made.size()), kQueues) << "the window thread stopped appending";
  int64_t total = 0;
  for (int32_t n = 1; n <= int32_t(made.size()) + 1; ++n) {
    while (mouse_queue_next(n, 1)) ++total;
  }
  EXPECT_EQ(total, 2 * kAppends);
  EXPECT_EQ(mouse_input_queue.load(), int32_t(made.size()) + 1);
  EXPECT_EQ(take_error(), 0);
}

TEST_F(MouseThreads, PointerCallsWaitForTheWindow) {
  window_state.exists = 0;
  window_state.handle = 0;
  // The window appears only once the call is seen waiting for it.
  fake_sleep_count_install();
  const uint64_t sleeps = fake_sleep_count();
  std::thread window([sleeps] {
    wait_until([sleeps] { return fake_sleep_count() > sleeps; });
    window_state.handle = 77;
    window_state.exists = 1;
  });
  mouse_show(text("crosshair"), 1);
  window.join();
  EXPECT_GT(fake_sleep_count(), sleeps) << "the call did not wait";
  EXPECT_EQ(toolkit_calls.cursors, std::vector<int32_t>{9});
}

}  // namespace
