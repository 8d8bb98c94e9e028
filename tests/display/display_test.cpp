// The display: geometry tables and the mapping helpers, the bars, the layer
// order statements, the redisplay timer, the window-size bookkeeping with
// its reshape time-out, the render-command walk of the two layer passes
// (with the drawing replaced by a recorder), the chain under a concurrent
// producer, and, under an X server with Mesa, the whole display callback in
// a real window read back with glReadPixels.
#include "runtime/display/display.h"
#include "runtime/display/display_callback_state.h"
#include "runtime/display/display_commands.h"
#include "runtime/display/display_toolkit.h"
#include "runtime/display/display_window_size.h"

#include <GL/glew.h>
#include <GL/freeglut.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/handle_list.h"
#include "runtime/core/program.h"
#include "runtime/core/timing.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/hardware_image.h"
#include "runtime/display/key_input.h"
#include "runtime/display/renderer.h"
#include "runtime/display/window.h"
#include "runtime/host/host.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

// Mesa's software renderer keeps some buffers to the end of the process.
// Its module is kept loaded (DisplayGlTest), so the reports can name it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:swrast_dri.so\nleak:libGLX_mesa.so\n";
}

namespace {

// ---- a toolkit that records ------------------------------------------------------------

struct ToolkitLog {
  int redisplays = 0;
  int full_screens = 0;
  int swaps = 0;
  std::vector<std::pair<int, int>> reshapes;
  std::vector<uint32_t> timer_ms;
  std::vector<int> timer_values;
  std::vector<uint32_t> clock_at_redisplay;
  std::vector<uint32_t> clock_at_timer;
  // put_pixels: answers present_works and records (x, y, width, height)
  // and the pixels, without alpha.
  bool present_works = false;
  std::vector<std::array<int32_t, 4>> presents;
  std::vector<std::vector<uint32_t>> presented_pixels;
  // window_gone: counts its calls and answers true from call gone_from on
  // (0: never).
  int gone_from = 0;
  int gone_asked = 0;
};
ToolkitLog toolkit_log;

void toolkit_fake_install() {
  toolkit_log = ToolkitLog{};
  display_toolkit.post_redisplay = [] {
    toolkit_log.redisplays++;
    toolkit_log.clock_at_redisplay.push_back(host_clock_ms());
  };
  display_toolkit.timer_arm = [](uint32_t ms, void (*)(int), int value) {
    toolkit_log.timer_ms.push_back(ms);
    toolkit_log.timer_values.push_back(value);
    toolkit_log.clock_at_timer.push_back(host_clock_ms());
  };
  display_toolkit.reshape_window = [](int w, int h) { toolkit_log.reshapes.emplace_back(w, h); };
  display_toolkit.full_screen = [] { toolkit_log.full_screens++; };
  display_toolkit.swap_buffers = [] { toolkit_log.swaps++; };
  display_toolkit.put_pixels = [](int32_t x, int32_t y, int32_t w, int32_t h, const uint32_t* px) {
    if (!toolkit_log.present_works) return false;
    toolkit_log.presents.push_back({x, y, w, h});
    std::vector<uint32_t> copy(px, px + size_t(w) * size_t(h));
    for (uint32_t& p : copy) p &= 0xFFFFFFu;
    toolkit_log.presented_pixels.push_back(std::move(copy));
    return true;
  };
  display_toolkit.window_gone = [] {
    ++toolkit_log.gone_asked;
    return toolkit_log.gone_from > 0 && toolkit_log.gone_asked >= toolkit_log.gone_from;
  };
}

void display_world_reset() {
  runtime_reset();
  fake_dialogs_install();
  hardware_image_init();
  toolkit_fake_install();
}

int32_t take_error() {
  int32_t e = error_pending.load();
  error_state_reset();
  return e;
}

// ---- geometry --------------------------------------------------------------------------

struct GeometryCase {
  const char* name;
  int32_t fw, fh, cw, ch;
  int32_t fs_mode, fs_smooth, scaling;
  int32_t x1, y1, x2, y2;
  float sx, sy;
  int32_t smoothing, bar_side;
};

TEST(DisplayGeometry, TableOfFramesWindowsAndModes) {
  const GeometryCase cases[] = {
      {"equal sizes", 640, 400, 640, 400, 2, 1, 0, 0, 0, 639, 399, 1.0f, 1.0f, 0, 0},
      {"no stretch, larger window", 640, 400, 800, 600, 0, 0, 0, 0, 0, 639, 399, 1.0f, 1.0f, 0, 0},
      {"no stretch, smaller window", 640, 400, 320, 200, 0, 0, 0, 0, 0, 639, 399, 1.0f, 1.0f, 0, 0},
      {"square pixels, wider screen", 640, 400, 1920, 1080, 2, 0, 0, 96, 0, 1823, 1079, 2.7f, 2.7f, 0, 1},
      {"square pixels, smoothing", 640, 400, 1920, 1080, 2, 1, 0, 96, 0, 1823, 1079, 2.7f, 2.7f, 1, 1},
      {"stretched full screen", 640, 400, 1920, 1080, 1, 0, 0, 0, 0, 1919, 1079, 3.0f, 2.7f, 0, 0},
      {"square pixels, taller screen", 640, 400, 1280, 1024, 2, 0, 0, 0, 112, 1279, 911, 2.0f, 2.0f, 0, 2},
      {"square pixels, same aspect", 640, 400, 1280, 800, 2, 0, 0, 0, 0, 1279, 799, 2.0f, 2.0f, 0, 0},
      {"window stretch", 320, 200, 800, 400, 0, 0, 1, 0, 0, 799, 399, 2.5f, 2.0f, 0, 0},
      {"window stretch smoothed", 320, 200, 800, 400, 0, 0, 2, 0, 0, 799, 399, 2.5f, 2.0f, 1, 0},
      {"full screen wins over window scaling", 320, 200, 800, 400, 2, 0, 1, 80, 0, 719, 399, 2.0f, 2.0f, 0, 1},
      {"minimised window", 640, 400, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0.0f, 0.0f, 0, 0},
      {"minimised, square pixels", 640, 400, 0, 0, 2, 0, 0, 0, 0, -1, -1, 0.0f, 0.0f, 0, 0},
      {"zero-height client", 640, 400, 800, 0, 2, 0, 0, 0, 0, 799, -1, 1.25f, 0.0f, 0, 0},
      {"empty frame", 0, 0, 640, 400, 1, 0, 0, 0, 0, 639, 399, 0.0f, 0.0f, 0, 0},
  };
  for (const GeometryCase& c : cases) {
    DisplayGeometry g{};
    g.frame_width = c.fw;
    g.frame_height = c.fh;
    g.client_width = c.cw;
    g.client_height = c.ch;
    display_geometry_compute(&g, c.fs_mode, c.fs_smooth, c.scaling);
    EXPECT_EQ(g.x1, c.x1) << c.name;
    EXPECT_EQ(g.y1, c.y1) << c.name;
    EXPECT_EQ(g.x2, c.x2) << c.name;
    EXPECT_EQ(g.y2, c.y2) << c.name;
    EXPECT_EQ(g.width, std::max(0, c.x2 - c.x1 + 1)) << c.name;
    EXPECT_EQ(g.height, std::max(0, c.y2 - c.y1 + 1)) << c.name;
    EXPECT_FLOAT_EQ(g.scale_x, c.sx) << c.name;
    EXPECT_FLOAT_EQ(g.scale_y, c.sy) << c.name;
    EXPECT_EQ(g.smoothing, c.smoothing) << c.name;
    EXPECT_EQ(g.bar_side, c.bar_side) << c.name;
    EXPECT_TRUE(std::isfinite(g.scale_x) && std::isfinite(g.scale_y)) << c.name;
  }
}

TEST(DisplayGeometry, UpdateReadsFullScreenAndScalingState) {
  display_world_reset();
  display_geometry.frame_width = 640;
  display_geometry.frame_height = 400;
  display_geometry.client_width = 1920;
  display_geometry.client_height = 1080;
  fullscreen_state.current_mode.store(2);
  fullscreen_state.smoothing.store(1);
  display_geometry_update();
  DisplayGeometry g = display_geometry_snapshot();
  EXPECT_EQ(g.x1, 96);
  EXPECT_EQ(g.x2, 1823);
  EXPECT_EQ(g.smoothing, 1);
  EXPECT_EQ(display_scaled_width(), 1728);
  EXPECT_EQ(display_scaled_height(), 1080);
  fullscreen_state.current_mode.store(0);
  window_state.scaling_mode.store(1);
  display_geometry_update();
  EXPECT_EQ(display_geometry.x1, 0);
  EXPECT_EQ(display_geometry.x2, 1919);
  EXPECT_FLOAT_EQ(display_geometry.scale_x, 3.0f);
  EXPECT_EQ(display_geometry.smoothing, 0);
}

void geometry_set(int32_t fw, int32_t fh, int32_t cw, int32_t ch, int32_t fs_mode) {
  display_geometry.frame_width = fw;
  display_geometry.frame_height = fh;
  display_geometry.client_width = cw;
  display_geometry.client_height = ch;
  display_geometry_compute(&display_geometry, fs_mode, 0, 0);
}

TEST(DisplayMapping, RectanglesAndPixelsAtNonIntegerScales) {
  display_world_reset();
  // Scale 1.5 from x1 = 0: a 10 x 10 frame rectangle covers 15 window pixels.
  geometry_set(100, 100, 150, 150, 1);
  ASSERT_FLOAT_EQ(display_geometry.scale_x, 1.5f);
  DisplayRect r = display_map_rect(0, 0, 9, 9);
  EXPECT_EQ(r.x1, 0);
  EXPECT_EQ(r.y1, 0);
  EXPECT_EQ(r.x2, 14);
  EXPECT_EQ(r.y2, 14);
  // Reversed corners give the same window rectangle size.
  r = display_map_rect(9, 9, 0, 0);
  EXPECT_EQ(r.x2 - r.x1, 14);

  // 2.7 with the rectangle at 96 (square pixels on 1920 x 1080).
  geometry_set(640, 400, 1920, 1080, 2);
  EXPECT_EQ(display_map_x(0), 96);
  EXPECT_EQ(display_map_x_end(0), 98);   // round(2.7 - 1) = 2
  EXPECT_EQ(display_map_x(1), 99);       // round(2.7) = 3
  EXPECT_EQ(display_map_x_end(639), 1823);
  EXPECT_EQ(display_map_y(0), 0);
  EXPECT_EQ(display_map_y_end(399), 1079);
  // A rectangle starts where its first pixel starts, each axis on its own
  // origin: x from 96 + round(1 x 2.7), y from 0 + round(2 x 2.7).
  r = display_map_rect(1.0f, 2.0f, 10.0f, 10.0f);
  EXPECT_EQ(r.x1, 99);
  EXPECT_EQ(r.y1, 5);
  EXPECT_EQ(r.x2, 125);  // 99 + trunc(0.99 + 10 x 2.7) - 1
  EXPECT_EQ(r.y2, 29);   // 5 + trunc(0.99 + 9 x 2.7) - 1
  // Ties go to even: 0.5 x 3 = 1.5 -> 2, 2.5 -> 2 (stretched 3.0 horizontally).
  geometry_set(640, 400, 1920, 1080, 1);
  EXPECT_EQ(display_map_x(0.5f), 2);  // 1.5 -> 2
  EXPECT_EQ(display_map_x(1.5f), 4);  // 4.5 -> 4, not 5
  r = display_map_rect(0, 0, 639, 399);
  EXPECT_EQ(r.x2, 1919);
  EXPECT_EQ(r.y2, 1079);
}

TEST(DisplayMapping, EmptyRectanglesAndHugeCoordinatesStayDefined) {
  display_world_reset();
  geometry_set(640, 400, 0, 0, 2);
  ASSERT_EQ(display_geometry.scale_x, 0.0f);
  DisplayRect r = display_map_rect(0, 0, 639, 399);
  EXPECT_LT(r.x2, r.x1 + 1);  // no window pixel
  EXPECT_EQ(display_map_x(123.0f), 0);
  geometry_set(640, 400, 640, 400, 0);
  r = display_map_rect(-1e30f, 1e30f, 1e30f, -1e30f);
  EXPECT_LT(r.x1, 0);
  EXPECT_LE(r.x1, r.x2);
  r = display_map_rect(-1e9f, 0, 1e9f, 0);
  EXPECT_LT(r.x1, 0);
  EXPECT_GT(r.x2, 640);
  EXPECT_GT(display_map_x(INFINITY), 640);
  EXPECT_EQ(display_map_x(NAN), 0);
}

// ---- bars ---------------------------------------------------------------------------------

TEST(DisplayBars, ExactlyTheClientAreaOutsideTheRectangle) {
  display_world_reset();
  geometry_set(640, 400, 1920, 1080, 2);
  DisplayRect a, b;
  ASSERT_EQ(display_bar_rects(&a, &b), 2);
  EXPECT_EQ(a.x1, 0);
  EXPECT_EQ(a.x2, 95);
  EXPECT_EQ(a.y2, 1079);
  EXPECT_EQ(b.x1, 1824);
  EXPECT_EQ(b.x2, 1919);
  geometry_set(640, 400, 1280, 1024, 2);
  ASSERT_EQ(display_bar_rects(&a, &b), 2);
  EXPECT_EQ(a.y1, 0);
  EXPECT_EQ(a.y2, 111);
  EXPECT_EQ(b.y1, 912);
  EXPECT_EQ(b.y2, 1023);
  EXPECT_EQ(b.x2, 1279);
  geometry_set(640, 400, 1920, 1080, 1);
  EXPECT_EQ(display_bar_rects(&a, &b), 0);
  geometry_set(640, 400, 0, 0, 2);
  EXPECT_EQ(display_bar_rects(&a, &b), 0);

  // Over many window sizes the bars and the rectangle tile the client area
  // without overlapping (the bars never cover a column of the picture).
  for (int32_t cw = 600; cw <= 2000; cw += 7) {
    for (int32_t ch = 300; ch <= 1200; ch += 53) {
      geometry_set(640, 400, cw, ch, 2);
      const DisplayGeometry& g = display_geometry;
      int32_t n = display_bar_rects(&a, &b);
      int64_t covered = int64_t(g.width) * g.height;
      for (int32_t i = 0; i < n; i++) {
        const DisplayRect& bar = i == 0 ? a : b;
        covered += int64_t(bar.x2 - bar.x1 + 1) * (bar.y2 - bar.y1 + 1);
        bool apart = bar.x2 < g.x1 || bar.x1 > g.x2 || bar.y2 < g.y1 || bar.y1 > g.y2;
        EXPECT_TRUE(apart) << cw << "x" << ch;
        EXPECT_GE(bar.x1, 0);
        EXPECT_LE(bar.x2, cw - 1);
      }
      EXPECT_EQ(covered, int64_t(cw) * ch) << cw << "x" << ch;
    }
  }
}

// ---- layer order ------------------------------------------------------------------------

struct OrderCase {
  int32_t p[4];
  int32_t error;
  int32_t position[5];  // by layer id (when no error)
};

TEST(DisplayOrder, SetRulesAndPresets) {
  const OrderCase cases[] = {
      {{1, 1, 0, 0}, 5, {}},
      {{0, 2, 0, 2}, 5, {}},
      {{5, 0, 0, 0}, 5, {}},
      {{-1, 0, 0, 0}, 5, {}},
      {{0, 0, 0, 0}, 0, {0, 0, 0, 0, 0}},
      {{2, 1, 0, 0}, 0, {0, 2, 1, 0, 0}},
      {{0, 0, 0, 3}, 0, {0, 0, 0, 4, 0}},
      {{4, 3, 2, 1}, 0, {0, 4, 3, 2, 1}},
  };
  for (const OrderCase& c : cases) {
    display_world_reset();
    display_order_set(c.p[0], c.p[1], c.p[2], c.p[3]);
    EXPECT_EQ(take_error(), c.error) << c.p[0] << c.p[1] << c.p[2] << c.p[3];
    const int32_t start[5] = {0, 1, 2, 4, 3};
    for (int32_t id = 1; id <= 4; id++)
      EXPECT_EQ(display_layer_position(id), c.error ? start[id] : c.position[id])
          << "id " << id << " case " << c.p[0] << c.p[1] << c.p[2] << c.p[3];
  }
  display_world_reset();
  display_order_gl_preset(1);
  EXPECT_EQ(display_layer_position(DISPLAY_LAYER_GL), 1);
  EXPECT_EQ(display_layer_position(DISPLAY_LAYER_SOFTWARE), 2);
  EXPECT_EQ(display_layer_position(DISPLAY_LAYER_HARDWARE), 3);
  EXPECT_EQ(display_layer_position(DISPLAY_LAYER_SECOND_HARDWARE), 4);
  display_order_gl_preset(2);
  EXPECT_EQ(display_layer_position(DISPLAY_LAYER_GL), 3);
  EXPECT_EQ(display_layer_position(DISPLAY_LAYER_SECOND_HARDWARE), 4);
  display_order_gl_preset(7);  // nothing
  EXPECT_EQ(display_layer_position(DISPLAY_LAYER_GL), 3);
  display_order_gl_preset(3);
  EXPECT_EQ(display_layer_position(DISPLAY_LAYER_GL), 1);
  for (int32_t id : {1, 2, 3}) EXPECT_EQ(display_layer_position(id), 0);
  EXPECT_EQ(display_layer_position(0), 0);
  EXPECT_EQ(display_layer_position(9), 0);
  // A pending error keeps everything.
  error_raise(ERR_OVERFLOW);
  display_order_set(1, 2, 3, 4);
  EXPECT_EQ(display_layer_position(DISPLAY_LAYER_SOFTWARE), 0);
  display_overlay_image_set(-16777215);
  EXPECT_EQ(display_overlay_image.load(), 0);
  error_state_reset();
  display_overlay_image_set(-16777215);
  EXPECT_EQ(display_overlay_image.load(), -16777215);
}

// ---- the redisplay timer ------------------------------------------------------------------

TEST(DisplayTimer, Periods) {
  const struct {
    double rate;
    int32_t period;
  } cases[] = {{60, 16}, {200, 5}, {1, 1000}, {30, 33}, {250, 4}, {0, 1000}, {NAN, 1000}, {70, 14}, {1000, 1}};
  for (const auto& c : cases) EXPECT_EQ(display_timer_period(c.rate), c.period) << c.rate;
}

// The timer posts a redisplay and re-arms only while something waits to be
// shown; otherwise it stops, and a wake starts it again no sooner than one
// period after the last redisplay it posted.
TEST(DisplayTimer, RunsOnlyWhileSomethingWaits) {
  display_world_reset();
  frame_builder_init();
  fake_clock_install(1000);
  display_rate.store(60.0);
  ASSERT_TRUE(display_redisplay_armed());  // start-up arms it

  // Nothing to show: the tick stops the timer, without a redisplay.
  on_glut_redisplay_timer(7);
  EXPECT_EQ(toolkit_log.redisplays, 0);
  EXPECT_TRUE(toolkit_log.timer_ms.empty());
  EXPECT_FALSE(display_redisplay_armed());

  // A wake long after the last redisplay: at once.
  display_redisplay_wake();
  ASSERT_EQ(toolkit_log.timer_ms.size(), 1u);
  EXPECT_EQ(toolkit_log.timer_ms[0], 0u);
  display_redisplay_wake();  // already armed: no second timer
  EXPECT_EQ(toolkit_log.timer_ms.size(), 1u);
  on_glut_redisplay_timer(0);
  EXPECT_EQ(toolkit_log.redisplays, 1);
  ASSERT_EQ(toolkit_log.timer_ms.size(), 2u);
  EXPECT_EQ(toolkit_log.timer_ms[1], 16u);  // one period at rate 60

  // The next tick finds nothing new and stops; a wake 5 ms after the
  // redisplay waits out the rest of the period.
  fake_clock_advance(3);
  on_glut_redisplay_timer(0);
  EXPECT_EQ(toolkit_log.redisplays, 1);
  EXPECT_FALSE(display_redisplay_armed());
  fake_clock_advance(2);
  display_redisplay_wake();
  ASSERT_EQ(toolkit_log.timer_ms.size(), 3u);
  EXPECT_EQ(toolkit_log.timer_ms[2], 11u);

  // Each kind of waiting work keeps it running.
  struct Case {
    const char* name;
    void (*make)();
    void (*undo)();
  } cases[] = {
      {"a full-screen request", [] { fullscreen_state.request.store(1); }, [] { fullscreen_state.request.store(-1); }},
      {"a redraw request", [] { window_state.redraw_request.store(1); }, [] { window_state.redraw_request.store(0); }},
      {"a ready frame not shown yet",
       [] {
         frame_ring.slots[0].order.store(5);
         frame_ring.slots[0].state.store(FRAME_SLOT_READY);
       },
       [] { frame_ring.slots[0].state.store(FRAME_SLOT_FREE); }},
      {"a render command not run yet", [] { hardware_commands.last.store(3); },
       [] { hardware_commands.last.store(0); }},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_TRUE(display_redisplay_work_waiting()) << c.name;
    c.undo();
    EXPECT_FALSE(display_redisplay_work_waiting()) << c.name;
  }
  // A built frame wakes it; a skipped one only when commands wait.
  on_glut_redisplay_timer(0);
  ASSERT_FALSE(display_redisplay_armed());
  display_frame_serial_advanced(false);
  EXPECT_FALSE(display_redisplay_armed());
  display_frame_serial_advanced(true);
  EXPECT_TRUE(display_redisplay_armed());
  host_api_reset();
  display_rate.store(60.0);
}

// A full-screen request wakes a stopped timer at once, like every other
// request the display serves: the statement and Alt+Enter alike, also when
// only the smoothing changes (the frame is forced all the same). What
// requests nothing wakes nothing.
TEST(DisplayTimer, FullScreenRequestsWakeItAtOnce) {
  const struct {
    const char* name;
    void (*request)();
    bool wakes;
  } cases[] = {
      {"full screen, stretched", [] { fullscreen_set(0, 0); }, true},
      {"full screen, square pixels smoothed", [] { fullscreen_set(3, 1); }, true},
      {"back to a window", [] { fullscreen_state.current_mode.store(1), fullscreen_set(1, 0); }, true},
      {"the mode already on, smoothing changed",
       [] { fullscreen_state.current_mode.store(2), fullscreen_set(3, 1); }, true},
      {"Alt+Enter", [] { key_press_special(KEY_LEFT_ALT), key_press(KEY_ENTER); }, true},
      {"Alt+Enter back to a window",
       [] { fullscreen_state.current_mode.store(2), key_press_special(KEY_LEFT_ALT), key_press(KEY_ENTER); }, true},
      {"Alt+Enter switched off", [] { fullscreen_allow(3, 0), key_press_special(KEY_LEFT_ALT), key_press(KEY_ENTER); },
       false},
      {"a mode code outside 0..4", [] { fullscreen_set(5, 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    display_world_reset();
    window_state_reset();  // links the key cores to the full-screen words
    fake_clock_install(1000);
    on_glut_redisplay_timer(0);  // nothing waits: the timer stops
    ASSERT_FALSE(display_redisplay_armed());
    ASSERT_TRUE(toolkit_log.timer_ms.empty());
    c.request();
    EXPECT_EQ(display_redisplay_armed(), c.wakes);
    if (c.wakes) {
      ASSERT_EQ(toolkit_log.timer_ms.size(), 1u);
      EXPECT_EQ(toolkit_log.timer_ms[0], 0u);  // the last redisplay is long past
      EXPECT_EQ(frame_force.load(), 1);
      // The tick that follows posts the redisplay the request is served in.
      on_glut_redisplay_timer(0);
      EXPECT_EQ(toolkit_log.redisplays, 1);
    } else {
      EXPECT_TRUE(toolkit_log.timer_ms.empty());
    }
    error_state_reset();
  }
  host_api_reset();
}

// Redisplays never come faster than display_rate however often the timer
// is woken: driven with a wake every millisecond for one second.
TEST(DisplayTimer, NeverFasterThanTheRate) {
  for (double rate : {60.0, 200.0, 7.0}) {
    display_world_reset();
    fake_clock_install(5000);
    display_rate.store(rate);
    // The timer as the window layer would run it: due ticks run in order.
    static std::vector<uint32_t> due;
    due.clear();
    display_toolkit.timer_arm = [](uint32_t ms, void (*)(int), int) { due.push_back(host_clock_ms() + ms); };
    display_toolkit.post_redisplay = [] { toolkit_log.clock_at_redisplay.push_back(host_clock_ms()); };
    on_glut_redisplay_timer(0);
    for (int ms = 0; ms < 1000; ms++) {
      display_redisplay_wake();
      while (!due.empty() && int32_t(due.front() - host_clock_ms()) <= 0) {
        due.erase(due.begin());
        on_glut_redisplay_timer(0);
      }
      fake_clock_advance(1);
    }
    const std::vector<uint32_t>& at = toolkit_log.clock_at_redisplay;
    ASSERT_GE(at.size(), 2u) << rate;
    int32_t period = display_timer_period(rate);
    for (size_t i = 1; i < at.size(); i++) EXPECT_GE(int32_t(at[i] - at[i - 1]), period) << rate;
    EXPECT_GE(at.size(), size_t(1000 / period) - 1) << rate;  // and it keeps up with the rate
  }
  host_api_reset();
  display_rate.store(60.0);
}

// ---- window size and full screen ---------------------------------------------------------

struct WindowSyncTest : ::testing::Test {
  void SetUp() override {
    display_world_reset();
    fake_clock_install(5000);
    on_glut_reshape(640, 400);  // the toolkit's first reshape
    toolkit_log = ToolkitLog{};
  }
  void TearDown() override { host_api_reset(); }
};

TEST_F(WindowSyncTest, ReshapeCallbackRecordsTheEvent) {
  window_state.redraw_request.store(0);
  window_state.wait_for_reshape.store(1);
  on_glut_reshape(800, 500);
  EXPECT_EQ(window_state.resize_event_flag.load(), -1);
  EXPECT_EQ(window_state.resize_event_width.load(), 800);
  EXPECT_EQ(window_state.resize_event_height.load(), 500);
  EXPECT_EQ(window_state.client_width.load(), 800);
  EXPECT_EQ(window_state.previous_client_width.load(), 640);
  EXPECT_EQ(window_state.previous_client_height.load(), 400);
  EXPECT_EQ(window_state.wait_for_reshape.load(), 0);
  EXPECT_EQ(window_state.redraw_request.load(), 1);
}

TEST_F(WindowSyncTest, BlockedResizeSnapsBackToTheFrame) {
  on_glut_reshape(800, 600);  // the user dragged the frame
  display_window_sync(640, 400);
  ASSERT_EQ(toolkit_log.reshapes.size(), 1u);
  EXPECT_EQ(toolkit_log.reshapes[0], std::make_pair(640, 400));
  EXPECT_EQ(window_state.wait_for_reshape.load(), 1);
  on_glut_reshape(640, 400);
  display_window_sync(640, 400);
  EXPECT_EQ(toolkit_log.reshapes.size(), 1u);
  EXPECT_EQ(window_state.wait_for_reshape.load(), 0);
}

TEST_F(WindowSyncTest, UnansweredRequestTimesOutAndIsNotRepeated) {
  on_glut_reshape(800, 600);
  display_window_sync(640, 400);
  ASSERT_EQ(toolkit_log.reshapes.size(), 1u);
  fullscreen_state.request.store(2);
  fake_clock_advance(DISPLAY_RESHAPE_TIMEOUT_MS - 1);
  display_window_sync(640, 400);
  EXPECT_EQ(window_state.wait_for_reshape.load(), 1);
  EXPECT_EQ(toolkit_log.full_screens, 0);  // still waiting for the reshape
  EXPECT_EQ(fullscreen_state.request.load(), 2);
  fake_clock_advance(1);
  display_window_sync(640, 400);
  EXPECT_EQ(window_state.wait_for_reshape.load(), 0);
  EXPECT_EQ(toolkit_log.full_screens, 1);
  EXPECT_EQ(fullscreen_state.current_mode.load(), 2);
  EXPECT_EQ(fullscreen_state.request.load(), -1);
  // Back to windowed: leaving full screen always asks for the frame size.
  fullscreen_state.request.store(0);
  display_window_sync(640, 400);
  EXPECT_EQ(toolkit_log.reshapes.size(), 2u);
  EXPECT_EQ(fullscreen_state.current_mode.load(), 0);
  on_glut_reshape(800, 600);  // the window system kept it at 800 x 600
  toolkit_log = ToolkitLog{};
  for (int i = 0; i < 3; i++) display_window_sync(640, 400);
  EXPECT_TRUE(toolkit_log.reshapes.empty());
  EXPECT_EQ(window_state.wait_for_reshape.load(), 0);
  // A new frame size is asked for again.
  display_window_sync(720, 400);
  ASSERT_EQ(toolkit_log.reshapes.size(), 1u);
  EXPECT_EQ(toolkit_log.reshapes[0], std::make_pair(720, 400));
}

TEST_F(WindowSyncTest, ClampedAnswerIsNotAskedForAgain) {
  on_glut_reshape(800, 600);
  display_window_sync(1024, 768);
  ASSERT_EQ(toolkit_log.reshapes.size(), 1u);
  on_glut_reshape(1024, 700);  // clamped by the screen
  fullscreen_state.request.store(1);
  display_window_sync(1024, 768);
  EXPECT_EQ(toolkit_log.reshapes.size(), 1u);
  EXPECT_EQ(toolkit_log.full_screens, 1);
  EXPECT_EQ(fullscreen_state.current_mode.load(), 1);
}

TEST_F(WindowSyncTest, FirstReshapeGatesFullScreenRequests) {
  display_world_reset();  // wait-for-reshape starts at 1 with no request of ours
  fullscreen_state.request.store(1);
  fake_clock_advance(10000);
  display_window_sync(640, 400);
  EXPECT_EQ(toolkit_log.full_screens, 0);
  on_glut_reshape(640, 400);
  display_window_sync(640, 400);
  EXPECT_EQ(toolkit_log.full_screens, 1);
}

TEST_F(WindowSyncTest, StretchingSnapsToTheFrameAspect) {
  window_state.scaling_mode.store(1);
  window_state.resize_blocked.store(0);
  display_window_sync(640, 400);
  on_glut_reshape(700, 400);  // only the width changed
  display_window_sync(640, 400);
  ASSERT_EQ(toolkit_log.reshapes.size(), 1u);
  EXPECT_EQ(toolkit_log.reshapes[0], std::make_pair(700, 437));
  EXPECT_FLOAT_EQ(window_state.kept_aspect.load(), 700.0f / 437.0f);
  on_glut_reshape(700, 437);
  display_window_sync(640, 400);
  EXPECT_EQ(toolkit_log.reshapes.size(), 1u);
  on_glut_reshape(700, 500);  // only the height changed
  display_window_sync(640, 400);
  ASSERT_EQ(toolkit_log.reshapes.size(), 2u);
  EXPECT_EQ(toolkit_log.reshapes[1], std::make_pair(800, 500));
  on_glut_reshape(800, 500);
  // Both changed: the height changed less, so the width is kept.
  on_glut_reshape(1000, 520);
  display_window_sync(640, 400);
  ASSERT_EQ(toolkit_log.reshapes.size(), 3u);
  EXPECT_EQ(toolkit_log.reshapes[2], std::make_pair(1000, 625));
  // A snap that lands on the current size asks nothing (no reshape would come).
  on_glut_reshape(1000, 625);
  on_glut_reshape(1001, 625);
  display_window_sync(640, 400);
  EXPECT_EQ(toolkit_log.reshapes.size(), 3u);
  EXPECT_EQ(window_state.wait_for_reshape.load(), 0);
}

// ---- the render-command walk ---------------------------------------------------------------

struct Drawn {
  int32_t index;
  int64_t kind;
  int32_t destination;
  int32_t pass;
};
std::vector<Drawn> drawn;

void record_draw(const HardwareCommand* c) {
  drawn.push_back({int32_t(list_index_of(hardware_command_list, c)), c->kind, c->destination,
                   display_commands_state.pass_count});
}

struct CommandWalkTest : ::testing::Test {
  int32_t image = 0;  // a hardware image (list index)
  void SetUp() override {
    display_world_reset();
    hardware_command_draw = record_draw;
    drawn.clear();
    image = hardware_image_new(4, 4, nullptr, HARDWARE_IMAGE_DEFERRED);
    ASSERT_GT(image, 0);
  }
  void TearDown() override { hardware_command_draw_reset(); }

  int32_t queue(int64_t kind, int32_t destination, int64_t order, int32_t source = -1) {
    if (source < 0) source = image;
    HardwareCommand* c = nullptr;
    int32_t i = hardware_command_new(&c);
    c->kind = kind;
    c->destination = destination;
    c->source = source;
    c->order = order;
    hardware_command_append(i);
    return i;
  }
  // The two layer passes of one display showing `latest`.
  void display(int64_t latest) {
    display_commands_state.pass_count = 0;
    display_commands_run(HARDWARE_DEST_LAYER, latest);
    display_commands_run(HARDWARE_DEST_SECOND_LAYER, latest);
  }
  std::vector<int32_t> drawn_indices() {
    std::vector<int32_t> v;
    for (const Drawn& d : drawn) v.push_back(d.index);
    return v;
  }
};

TEST_F(CommandWalkTest, AppendLinksInQueueOrder) {
  EXPECT_EQ(hardware_commands.first.load(), 0);
  int32_t a = queue(HARDWARE_CMD_PUT_RECT, 0, 1);
  EXPECT_EQ(hardware_commands.first.load(), a);
  EXPECT_EQ(hardware_commands.last.load(), a);
  int32_t b = queue(HARDWARE_CMD_PUT_RECT, 0, 1);
  auto* ca = static_cast<HardwareCommand*>(list_get(hardware_command_list, a));
  EXPECT_EQ(ca->next.load(), b);
  EXPECT_EQ(hardware_commands.first.load(), a);
  EXPECT_EQ(hardware_commands.last.load(), b);
}

TEST_F(CommandWalkTest, LayerPassesRunTheirDestinationsInQueueOrder) {
  int32_t a = queue(HARDWARE_CMD_PUT_RECT, -1, 5);
  int32_t b = queue(HARDWARE_CMD_PUT_RECT, 0, 5);
  int32_t c = queue(HARDWARE_CMD_TRIANGLE_2D, image, 5);
  int32_t d = queue(HARDWARE_CMD_FREE_REQUEST, 0, 5);
  int32_t e = queue(HARDWARE_CMD_TRIANGLE_3D, -1, 5);
  int32_t f = queue(HARDWARE_CMD_PUT_RECT, 0, 6);  // a later frame: waits
  display(5);
  // Pass 1 (layer 0): its own commands and the image destination; pass 2
  // (layer -1): its own; free requests draw nothing.
  ASSERT_EQ(drawn.size(), 4u);
  EXPECT_EQ(drawn_indices(), (std::vector<int32_t>{b, c, a, e}));
  EXPECT_EQ(drawn[0].pass, 1);
  EXPECT_EQ(drawn[1].pass, 1);
  EXPECT_EQ(drawn[2].pass, 2);
  EXPECT_EQ(drawn[3].pass, 2);
  EXPECT_EQ(hardware_commands.last_rendered.load(), e);
  EXPECT_EQ(hardware_commands.oldest_kept.load(), a);
  for (int32_t i : {a, b, c, d, e})
    EXPECT_EQ(static_cast<HardwareCommand*>(list_get(hardware_command_list, i))->rendered.load(), 1);
  EXPECT_EQ(static_cast<HardwareCommand*>(list_get(hardware_command_list, f))->rendered.load(), 0);
  // The same serial again draws nothing more; the next one draws f.
  drawn.clear();
  display(5);
  EXPECT_TRUE(drawn.empty());
  display(6);
  EXPECT_EQ(drawn_indices(), std::vector<int32_t>{f});
}

TEST_F(CommandWalkTest, CatchUpDropsOldWindowCommandsAndRunsImageOnes) {
  int32_t a = queue(HARDWARE_CMD_PUT_RECT, 0, 1);
  int32_t b = queue(HARDWARE_CMD_PUT_RECT, image, 1);
  int32_t c = queue(HARDWARE_CMD_DEPTH_CLEAR, -1, 2);
  int32_t d = queue(HARDWARE_CMD_DEPTH_CLEAR, image, 2);
  int32_t e = queue(HARDWARE_CMD_PUT_RECT, -1, 3);
  display(3);  // frames 1 and 2 were never shown
  EXPECT_EQ(drawn_indices(), (std::vector<int32_t>{b, d, e}));
  EXPECT_EQ(drawn[0].pass, 1);
  EXPECT_EQ(drawn[1].pass, 1);
  EXPECT_EQ(drawn[2].pass, 2);
  EXPECT_EQ(hardware_commands.last_rendered.load(), e);
  EXPECT_EQ(hardware_commands.oldest_kept.load(), a);
  (void)c;
}

TEST_F(CommandWalkTest, SecondPassStopsWhereTheFirstStopped) {
  int32_t a = queue(HARDWARE_CMD_PUT_RECT, -1, 4);
  display_commands_state.pass_count = 0;
  display_commands_run(HARDWARE_DEST_LAYER, 4);
  // Queued between the two passes (same serial): pass 2 must not mark it
  // rendered, because pass 1 has not run its image destination.
  int32_t late_image = queue(HARDWARE_CMD_PUT_RECT, image, 4);
  int32_t late_layer = queue(HARDWARE_CMD_PUT_RECT, -1, 4);
  display_commands_run(HARDWARE_DEST_SECOND_LAYER, 4);
  EXPECT_EQ(drawn_indices(), std::vector<int32_t>{a});
  EXPECT_EQ(hardware_commands.last_rendered.load(), a);
  drawn.clear();
  display(4);  // a redraw of the same frame picks them up
  EXPECT_EQ(drawn_indices(), (std::vector<int32_t>{late_image, late_layer}));
}

TEST_F(CommandWalkTest, NoLayerPassStillMovesTheChain) {
  // The display runs a pass for no window layer when neither hardware layer
  // is drawn: image destinations run, window commands are dropped.
  int32_t a = queue(HARDWARE_CMD_PUT_RECT, 0, 2);
  int32_t b = queue(HARDWARE_CMD_PUT_RECT, image, 2);
  display_commands_state.pass_count = 0;
  display_commands_run(INT32_MIN, 2);
  EXPECT_EQ(drawn_indices(), std::vector<int32_t>{b});
  EXPECT_EQ(hardware_commands.last_rendered.load(), b);
  (void)a;
}

TEST_F(CommandWalkTest, PruneKeepsTheLastCommandBeforeTheRenderedFrame) {
  int32_t a = queue(HARDWARE_CMD_PUT_RECT, 0, 1);
  int32_t b = queue(HARDWARE_CMD_PUT_RECT, 0, 1);
  int32_t c = queue(HARDWARE_CMD_PUT_RECT, 0, 2);
  hardware_command_prune();  // nothing rendered yet: nothing happens
  EXPECT_NE(list_get(hardware_command_list, a), nullptr);
  display(2);
  EXPECT_EQ(hardware_commands.last_rendered.load(), c);
  hardware_command_prune();
  EXPECT_EQ(list_get(hardware_command_list, a), nullptr);
  EXPECT_NE(list_get(hardware_command_list, b), nullptr);
  EXPECT_NE(list_get(hardware_command_list, c), nullptr);
  EXPECT_EQ(hardware_commands.oldest_kept.load(), b);
  // The freed index is reused by the next command, zeroed.
  int32_t d = queue(HARDWARE_CMD_PUT_RECT, 0, 3);
  EXPECT_EQ(d, a);
  display(3);
  hardware_command_prune();
  EXPECT_EQ(list_get(hardware_command_list, b), nullptr);
  EXPECT_NE(list_get(hardware_command_list, c), nullptr);  // its next is of the rendered frame
  EXPECT_EQ(hardware_commands.oldest_kept.load(), c);
  // Nothing newer: the chain never loses its last commands.
  display(9);
  hardware_command_prune();
  EXPECT_NE(list_get(hardware_command_list, c), nullptr);
  EXPECT_NE(list_get(hardware_command_list, d), nullptr);
  EXPECT_EQ(hardware_commands.last.load(), d);
}

TEST_F(CommandWalkTest, FreedImageGoesOnlyAfterItsFramesWereShown) {
  const int32_t handle = image - HARDWARE_INDEX_BIAS;
  frame_ring.next_serial.store(10);
  int32_t use = queue(HARDWARE_CMD_PUT_RECT, 0, 10);
  ASSERT_TRUE(hardware_image_free_request(handle));
  EXPECT_EQ(hardware_image_get(handle), nullptr);  // invalid for the program at once
  EXPECT_NE(list_get(hardware_image_list, image), nullptr);  // the record stays
  display(10);
  EXPECT_EQ(drawn_indices(), std::vector<int32_t>{use});
  queue(HARDWARE_CMD_PUT_RECT, 0, 11);
  display(11);
  hardware_command_prune();  // removes `use`; the request is kept (its next is of frame 11)
  EXPECT_EQ(list_get(hardware_command_list, use), nullptr);
  auto* kept = static_cast<HardwareCommand*>(
      list_get(hardware_command_list, hardware_commands.oldest_kept.load()));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->kind, HARDWARE_CMD_FREE_REQUEST);
  queue(HARDWARE_CMD_PUT_RECT, 0, 12);
  display(12);
  frame_ring.next_serial.store(13);
  hardware_command_prune();  // the request becomes a free of frame 13
  auto* last = static_cast<HardwareCommand*>(
      list_get(hardware_command_list, hardware_commands.last.load()));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->kind, HARDWARE_CMD_FREE);
  EXPECT_EQ(last->source, image);
  EXPECT_EQ(last->order, 13);
  EXPECT_NE(list_get(hardware_image_list, image), nullptr);
  display(12);
  EXPECT_NE(list_get(hardware_image_list, image), nullptr);
  display(14);  // frame 13 was skipped: caught up
  EXPECT_EQ(list_get(hardware_image_list, image), nullptr);
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

TEST_F(CommandWalkTest, MissingCommandIsReportedAndTheWalkStops) {
  int32_t a = queue(HARDWARE_CMD_PUT_RECT, 0, 1);
  int32_t b = queue(HARDWARE_CMD_PUT_RECT, 0, 1);
  queue(HARDWARE_CMD_PUT_RECT, 0, 1);
  list_remove(hardware_command_list, b);  // a broken chain
  display(1);
  EXPECT_EQ(drawn_indices(), std::vector<int32_t>{a});
  std::vector<FakeBox> boxes = fake_dialogs_taken();
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].text, "1");
  EXPECT_EQ(boxes[2].text, std::to_string(b));
  EXPECT_EQ(boxes[3].text, "Renderer: Command does not exist.");
  EXPECT_EQ(boxes[3].title, "Alert");
}

// ---- the chain with a concurrent producer --------------------------------------------------

// The program thread queues (and prunes) while the display walks: every
// command the display draws must be completely filled in.
std::atomic<int64_t> torn{0};
std::atomic<int64_t> drawn_count{0};
void check_draw(const HardwareCommand* c) {
  if (c->source_xy[0] != float(c->order % 1000) || c->destination_xyz[8] != 7.0f ||
      c->kind != HARDWARE_CMD_PUT_RECT)
    torn++;
  drawn_count++;
}

TEST(DisplayChainThreads, ProducerAndDisplayAgree) {
  display_world_reset();
  hardware_command_draw = check_draw;
  torn = 0;
  drawn_count = 0;
  const int32_t image = hardware_image_new(2, 2, nullptr, HARDWARE_IMAGE_DEFERRED);
  constexpr int kCommands = 20000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kCommands; i++) {
      hardware_command_prune();
      HardwareCommand* c = nullptr;
      int32_t index = hardware_command_new(&c);
      c->kind = HARDWARE_CMD_PUT_RECT;
      c->order = hardware_command_serial();
      c->source = image;
      c->destination = i % 3 == 0 ? image : -(i % 2);
      c->source_xy[0] = float(c->order % 1000);
      c->destination_xyz[8] = 7.0f;
      hardware_command_append(index);
    }
    done = true;
  });
  // The display thread also plays the frame builder: it takes serials.
  int64_t shown = 0;
  while (!done.load() || hardware_commands.last_rendered.load() != hardware_commands.last.load()) {
    int64_t latest = frame_ring.next_serial.fetch_add(1);
    display_commands_state.pass_count = 0;
    display_commands_run(HARDWARE_DEST_LAYER, latest);
    display_commands_run(HARDWARE_DEST_SECOND_LAYER, latest);
    shown = latest;
  }
  producer.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(drawn_count.load(), 0);
  EXPECT_GT(shown, 0);
  // One more frame: its first queue prunes everything older than the last
  // rendered frame but the one command the chain keeps before it.
  frame_ring.next_serial.fetch_add(1);
  HardwareCommand* c = nullptr;
  hardware_command_prune();
  int32_t index = hardware_command_new(&c);
  c->kind = HARDWARE_CMD_PUT_RECT;
  c->order = hardware_command_serial();
  c->source = image;
  c->source_xy[0] = float(c->order % 1000);
  c->destination_xyz[8] = 7.0f;
  hardware_command_append(index);
  display_commands_state.pass_count = 0;
  display_commands_run(HARDWARE_DEST_LAYER, c->order);
  hardware_command_prune();
  int64_t live = 0;
  for (int64_t i = 1; i <= hardware_command_list->highest.load(); i++)
    if (list_get(hardware_command_list, i)) live++;
  EXPECT_EQ(live, 2);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(fake_dialogs_taken().empty());
  hardware_command_draw_reset();
}

// ---- the display callback in a real window ---------------------------------------------------

constexpr int kWinW = 800;
constexpr int kWinH = 400;

int gl_window = 0;
bool gl_ready = false;
std::string gl_skip_reason;

void noop_display() {}
void noop_reshape(int, int) {}

struct DisplayGlTest : ::testing::Test {
  static void SetUpTestSuite() {
    if (gl_ready || !gl_skip_reason.empty()) return;
    const char* display = test_display();
    if (!display || !*display) {
      gl_skip_reason = "no X display";
      return;
    }
    setenv("DISPLAY", display, 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    dlopen("swrast_dri.so", RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL) ||
        dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
    if (!glutGet(GLUT_INIT_STATE)) {
      int argc = 1;
      char name[] = "display_test";
      char* argv[] = {name, nullptr};
      glutInit(&argc, argv);
    }
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_CONTINUE_EXECUTION);
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGBA | GLUT_DEPTH);
    glutInitWindowSize(kWinW, kWinH);
    gl_window = glutCreateWindow("display test");
    glutDisplayFunc(noop_display);
    glutReshapeFunc(noop_reshape);
    for (int i = 0; i < 20; i++) glutMainLoopEvent();
    if (!gl_renderer_glew_start()) {
      gl_skip_reason = "glewInit failed";
      return;
    }
    gl_ready = true;
  }
  static void TearDownTestSuite() {
    if (gl_ready) {
      frame_builder_init();
      hardware_image_init();
      glutDestroyWindow(gl_window);
      glutMainLoopEvent();
      glutExit();  // closes the display: the driver releases the context's buffers
      gl_ready = false;
      gl_skip_reason = "window closed";
    }
    unsetenv("DISPLAY");
  }
  void SetUp() override {
    if (!gl_ready) {
      if (getenv("OVR_REQUIRE_DISPLAY")) FAIL() << "display required: " << gl_skip_reason;
      GTEST_SKIP() << gl_skip_reason;
    }
    glutSetWindow(gl_window);
    display_world_reset();
    gl_renderer_glew_start();
    gl_render_mode_set(3);
    ASSERT_EQ(glutGet(GLUT_WINDOW_WIDTH), kWinW);
    ASSERT_EQ(glutGet(GLUT_WINDOW_HEIGHT), kWinH);
    on_glut_reshape(kWinW, kWinH);
    window_state.resize_blocked.store(0);
    program_paused.store(0);
  }
  void TearDown() override {
    if (!gl_ready) return;
    // Textures of this test go with its lists; the context stays.
    frame_builder_init();
    hardware_image_init();
    hardware_texture_upload_reset();
    display_texture_update_reset();
    program_paused.store(0);
  }

  // Puts a ready frame of serial `serial` into slot 0 (the builder's part).
  void frame_put(const std::vector<uint32_t>& pixels, int32_t w, int32_t h, int64_t serial) {
    DisplayFrame& f = frame_ring.slots[serial % FRAME_RING_SLOTS];
    if (f.capacity < pixels.size() * 4) {
      free(f.pixels);
      f.pixels = static_cast<uint32_t*>(malloc(pixels.size() * 4));
      f.capacity = pixels.size() * 4;
    }
    memcpy(f.pixels, pixels.data(), pixels.size() * 4);
    f.width = w;
    f.height = h;
    f.order.store(serial);
    f.state.store(FRAME_SLOT_READY);
    frame_ring.latest_ready_serial.store(serial);
    frame_ring.next_serial.store(serial + 1);
  }
  // The back buffer as 0x00RRGGBB, row 0 at the top.
  std::vector<uint32_t> read_back() {
    std::vector<uint32_t> raw(size_t(kWinW) * kWinH);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, kWinW, kWinH, GL_BGRA, GL_UNSIGNED_BYTE, raw.data());
    std::vector<uint32_t> top_down(raw.size());
    for (int y = 0; y < kWinH; y++)
      for (int x = 0; x < kWinW; x++)
        top_down[size_t(y) * kWinW + x] = raw[size_t(kWinH - 1 - y) * kWinW + x] & 0xFFFFFFu;
    return top_down;
  }
  static uint32_t at(const std::vector<uint32_t>& px, int x, int y) {
    return px[size_t(y) * kWinW + x];
  }
  int32_t solid_image(int32_t w, int32_t h, uint32_t colour) {
    uint32_t* pixels = static_cast<uint32_t*>(malloc(size_t(w) * h * 4));
    for (int32_t i = 0; i < w * h; i++) pixels[i] = colour;
    return hardware_image_new(w, h, pixels, HARDWARE_IMAGE_DEFERRED);
  }
  void queue_rect(int32_t source, int32_t destination, float dx1, float dy1, float dx2, float dy2,
                  float sx1, float sy1, float sx2, float sy2, int64_t order) {
    hardware_command_prune();
    HardwareCommand* c = nullptr;
    int32_t i = hardware_command_new(&c);
    c->kind = HARDWARE_CMD_PUT_RECT;
    c->source = source;
    c->destination = destination;
    c->destination_xyz[0] = dx1;
    c->destination_xyz[1] = dy1;
    c->destination_xyz[3] = dx2;
    c->destination_xyz[4] = dy2;
    c->source_xy[0] = sx1;
    c->source_xy[1] = sy1;
    c->source_xy[2] = sx2;
    c->source_xy[3] = sy2;
    c->blend = 1;
    c->order = order;
    hardware_command_append(i);
  }
};

// A picture whose every pixel tells where it is.
std::vector<uint32_t> pattern(int32_t w, int32_t h) {
  std::vector<uint32_t> p(size_t(w) * h);
  for (int32_t y = 0; y < h; y++)
    for (int32_t x = 0; x < w; x++)
      p[size_t(y) * w + x] = 0xFF000000u | uint32_t(x & 0xFF) << 16 | uint32_t(y & 0xFF) << 8 |
                             uint32_t((x >> 8) | (y >> 8) << 4 | 0x80);
  return p;
}

TEST_F(DisplayGlTest, FrameAppearsOneToOneAndIsSwapped) {
  std::vector<uint32_t> frame = pattern(kWinW, kWinH);
  frame_put(frame, kWinW, kWinH, 1);
  program_paused.store(1);  // keep the back buffer for reading
  on_glut_display();
  EXPECT_EQ(toolkit_log.swaps, 0);
  std::vector<uint32_t> px = read_back();
  int wrong = 0;
  for (int y = 0; y < kWinH; y++)
    for (int x = 0; x < kWinW; x++)
      if (at(px, x, y) != (frame[size_t(y) * kWinW + x] & 0xFFFFFFu)) wrong++;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(frame_ring.last_presented_serial.load(), 1);
  EXPECT_EQ(frame_ring.slots[1].state.load(), FRAME_SLOT_ON_SCREEN);
  EXPECT_TRUE(toolkit_log.reshapes.empty());
  // Nothing new: no drawing, no swap. A redraw request draws and swaps.
  program_paused.store(0);
  on_glut_display();
  EXPECT_EQ(toolkit_log.swaps, 0);
  window_state.redraw_request.store(1);
  on_glut_display();
  EXPECT_EQ(toolkit_log.swaps, 1);
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

// Frames of one size go into the texture of the frame before; each shows
// its own pixels, and a frame of another size gets a texture of its own.
// Once another client has destroyed the window, a display draws nothing
// and shows nothing; a destroy found only as the picture is about to be
// shown keeps it in the back buffer (neither swapped nor put on the window).
TEST_F(DisplayGlTest, AWindowAnotherClientDestroyedIsNeitherDrawnNorShown) {
  toolkit_log.present_works = true;  // the one-to-one frame is put, not swapped
  const std::vector<uint32_t> first = pattern(kWinW, kWinH);
  std::vector<uint32_t> second(first.size());
  for (size_t i = 0; i < second.size(); i++) second[i] = 0xFF000000u | (~first[i] & 0xFFFFFFu);
  const auto differing = [&](const std::vector<uint32_t>& want) {
    const std::vector<uint32_t> px = read_back();
    int wrong = 0;
    for (size_t i = 0; i < px.size(); i++)
      if (px[i] != (want[i] & 0xFFFFFFu)) wrong++;
    return wrong;
  };
  frame_put(first, kWinW, kWinH, 1);
  on_glut_display();
  ASSERT_EQ(toolkit_log.presents.size(), 1u);
  ASSERT_EQ(differing(first), 0);

  frame_put(second, kWinW, kWinH, 2);
  window_state.redraw_request.store(1);
  toolkit_log.gone_from = toolkit_log.gone_asked + 1;  // known as the display begins
  on_glut_display();
  EXPECT_EQ(toolkit_log.swaps, 0);
  EXPECT_EQ(toolkit_log.presents.size(), 1u);
  EXPECT_EQ(differing(first), 0) << "pixels drawn onto a window that is gone";
  EXPECT_EQ(frame_ring.last_presented_serial.load(), 1);

  toolkit_log.gone_from = toolkit_log.gone_asked + 2;  // found just before the picture is shown
  on_glut_display();
  EXPECT_EQ(differing(second), 0) << "the frame is drawn into the back buffer";
  EXPECT_EQ(toolkit_log.swaps, 0);
  EXPECT_EQ(toolkit_log.presents.size(), 1u) << "a picture shown on a window that is gone";
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

TEST_F(DisplayGlTest, EachNewFrameShowsItsOwnPixels) {
  program_paused.store(1);  // keep the back buffer for reading
  auto wrong_pixels = [&](const std::vector<uint32_t>& frame, int w, int h) {
    std::vector<uint32_t> px = read_back();
    int wrong = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        if (at(px, x, y) != (frame[size_t(y) * w + x] & 0xFFFFFFu)) wrong++;
    return wrong;
  };
  std::vector<uint32_t> first = pattern(kWinW, kWinH);
  frame_put(first, kWinW, kWinH, 1);
  on_glut_display();
  int32_t texture = display_callback_state.frame_texture;
  ASSERT_NE(texture, 0);
  EXPECT_EQ(wrong_pixels(first, kWinW, kWinH), 0);
  std::vector<uint32_t> second(first.size());
  for (size_t i = 0; i < second.size(); i++) second[i] = 0xFF000000u | (~first[i] & 0xFFFFFFu);
  frame_put(second, kWinW, kWinH, 2);
  on_glut_display();
  EXPECT_EQ(display_callback_state.frame_texture, texture) << "the same texture, new pixels";
  EXPECT_EQ(wrong_pixels(second, kWinW, kWinH), 0);
  std::vector<uint32_t> small = pattern(kWinW / 2, kWinH / 2);
  frame_put(small, kWinW / 2, kWinH / 2, 3);
  on_glut_display();
  EXPECT_NE(display_callback_state.frame_texture, 0);
  EXPECT_EQ(wrong_pixels(small, kWinW / 2, kWinH / 2), 0);
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

TEST_F(DisplayGlTest, NewSerialWithNothingNewToShowIsNotDrawnAgain) {
  frame_put(pattern(kWinW, kWinH), kWinW, kWinH, 1);
  on_glut_display();
  EXPECT_EQ(toolkit_log.swaps, 1);
  // A skipped frame's serial: the same picture, no command waiting.
  auto advance = [](int64_t serial) {
    frame_ring.latest_ready_serial.store(serial);
    frame_ring.next_serial.store(serial + 1);
  };
  advance(2);
  on_glut_display();
  EXPECT_EQ(toolkit_log.swaps, 1);
  EXPECT_EQ(frame_ring.last_presented_serial.load(), 2);
  // A command on the window layer at serial 3 is drawn; at serial 4 the
  // window is drawn again without it; serial 5 brings nothing new.
  int32_t red = solid_image(8, 8, 0xFFFF0000u);
  queue_rect(red, 0, 0, 0, 7, 7, 0, 0, 7, 7, 3);
  advance(3);
  on_glut_display();
  EXPECT_EQ(toolkit_log.swaps, 2);
  advance(4);
  on_glut_display();
  EXPECT_EQ(toolkit_log.swaps, 3);
  advance(5);
  on_glut_display();
  EXPECT_EQ(toolkit_log.swaps, 3);
  EXPECT_EQ(frame_ring.last_presented_serial.load(), 5);
}

TEST_F(DisplayGlTest, SmallFrameSitsTopLeftUnscaled) {
  std::vector<uint32_t> frame = pattern(320, 200);
  frame_put(frame, 320, 200, 1);
  program_paused.store(1);
  on_glut_display();
  std::vector<uint32_t> px = read_back();
  for (int y : {0, 1, 100, 199})
    for (int x : {0, 1, 160, 319}) EXPECT_EQ(at(px, x, y), frame[size_t(y) * 320 + x] & 0xFFFFFFu);
  EXPECT_EQ(at(px, 320, 0), 0u);
  EXPECT_EQ(at(px, 0, 200), 0u);
  EXPECT_EQ(at(px, 799, 399), 0u);
  // The frame changed size while the window is not resized by the program:
  // the window is asked for the frame size.
  ASSERT_EQ(toolkit_log.reshapes.size(), 1u);
  EXPECT_EQ(toolkit_log.reshapes[0], std::make_pair(320, 200));
}

TEST_F(DisplayGlTest, SquarePixelsFullScreenScalesWithBars) {
  fullscreen_state.current_mode.store(2);
  std::vector<uint32_t> frame = pattern(320, 200);
  frame_put(frame, 320, 200, 1);
  // A white hardware-layer picture larger than the frame: only the bars
  // (drawn after it) keep the outside black.
  int32_t white = solid_image(2, 2, 0xFFFFFFFFu);
  queue_rect(white, 0, -100, -100, 419, 299, 0, 0, 1, 1, 1);
  display_order_set(2, 1, 0, 0);  // hardware layer first, frame over it
  program_paused.store(1);
  on_glut_display();
  EXPECT_EQ(display_geometry.x1, 80);
  EXPECT_EQ(display_geometry.x2, 719);
  EXPECT_FLOAT_EQ(display_geometry.scale_x, 2.0f);
  std::vector<uint32_t> px = read_back();
  int wrong = 0;
  for (int y = 0; y < 200; y++)
    for (int x = 0; x < 320; x++)
      for (int d = 0; d < 4; d++)
        if (at(px, 80 + 2 * x + (d & 1), 2 * y + (d >> 1)) != (frame[size_t(y) * 320 + x] & 0xFFFFFFu))
          wrong++;
  EXPECT_EQ(wrong, 0);
  for (int y : {0, 200, 399}) {
    EXPECT_EQ(at(px, 0, y), 0u);
    EXPECT_EQ(at(px, 79, y), 0u);
    EXPECT_EQ(at(px, 720, y), 0u);
    EXPECT_EQ(at(px, 799, y), 0u);
  }
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

TEST_F(DisplayGlTest, StretchedFullScreenFillsTheWindow) {
  fullscreen_state.current_mode.store(1);
  std::vector<uint32_t> frame = pattern(320, 200);
  frame_put(frame, 320, 200, 1);
  program_paused.store(1);
  on_glut_display();
  EXPECT_FLOAT_EQ(display_geometry.scale_x, 2.5f);
  std::vector<uint32_t> px = read_back();
  // The middle of every frame pixel's window span shows that pixel.
  int wrong = 0;
  for (int y = 0; y < 200; y += 7)
    for (int x = 0; x < 320; x++)
      if (at(px, int(2.5 * x + 1.25), 2 * y + 1) != (frame[size_t(y) * 320 + x] & 0xFFFFFFu))
        wrong++;
  EXPECT_EQ(wrong, 0);
  EXPECT_NE(at(px, 799, 399), 0u);
}

TEST_F(DisplayGlTest, RenderCommandsDrawInLayerOrder) {
  std::vector<uint32_t> frame(size_t(kWinW) * kWinH, 0xFF202020u);
  frame_put(frame, kWinW, kWinH, 1);
  int32_t red = solid_image(8, 8, 0xFFFF0000u);
  int32_t green = solid_image(8, 8, 0xFF00FF00u);
  queue_rect(red, 0, 10, 10, 59, 59, 0, 0, 7, 7, 1);
  queue_rect(green, -1, 30, 30, 79, 79, 0, 0, 7, 7, 1);
  program_paused.store(1);
  on_glut_display();  // default order: frame, layer 0, GL, layer -1
  std::vector<uint32_t> px = read_back();
  EXPECT_EQ(at(px, 5, 5), 0x202020u);
  EXPECT_EQ(at(px, 15, 15), 0xFF0000u);
  EXPECT_EQ(at(px, 45, 45), 0x00FF00u);  // layer -1 above layer 0
  EXPECT_EQ(at(px, 75, 75), 0x00FF00u);
  EXPECT_EQ(at(px, 80, 80), 0x202020u);

  // The next frame queues the same and puts layer 0 above layer -1.
  frame_put(frame, kWinW, kWinH, 2);
  queue_rect(red, 0, 10, 10, 59, 59, 0, 0, 7, 7, 2);
  queue_rect(green, -1, 30, 30, 79, 79, 0, 0, 7, 7, 2);
  display_order_set(1, 3, 0, 2);
  on_glut_display();
  px = read_back();
  EXPECT_EQ(at(px, 45, 45), 0xFF0000u);
  EXPECT_EQ(at(px, 75, 75), 0x00FF00u);

  // The software frame above the hardware layer is drawn with blending: a
  // transparent frame lets the layer below show.
  std::vector<uint32_t> clear(size_t(kWinW) * kWinH, 0x00000000u);
  frame_put(clear, kWinW, kWinH, 3);
  queue_rect(red, 0, 10, 10, 59, 59, 0, 0, 7, 7, 3);
  display_order_set(2, 1, 0, 0);
  on_glut_display();
  px = read_back();
  EXPECT_EQ(at(px, 20, 20), 0xFF0000u);
  EXPECT_EQ(at(px, 5, 5), 0u);
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

TEST_F(DisplayGlTest, ImageDestinationsDrawThroughFramebuffers) {
  ASSERT_EQ(gl_renderer.framebuffer_objects, 1);
  std::vector<uint32_t> frame(size_t(kWinW) * kWinH, 0xFF000000u);
  frame_put(frame, kWinW, kWinH, 1);
  int32_t target = solid_image(64, 32, 0xFF0000FFu);
  int32_t red = solid_image(4, 4, 0xFFFF0000u);
  queue_rect(red, target, 0, 0, 15, 7, 0, 0, 3, 3, 1);       // top-left corner of the image
  queue_rect(target, 0, 100, 50, 163, 81, 0, 0, 63, 31, 1);  // the image onto layer 0
  program_paused.store(1);
  on_glut_display();
  std::vector<uint32_t> px = read_back();
  EXPECT_EQ(at(px, 100, 50), 0xFF0000u);
  EXPECT_EQ(at(px, 115, 57), 0xFF0000u);
  EXPECT_EQ(at(px, 116, 57), 0x0000FFu);
  EXPECT_EQ(at(px, 100, 58), 0x0000FFu);
  EXPECT_EQ(at(px, 163, 81), 0x0000FFu);
  EXPECT_EQ(at(px, 164, 82), 0u);

  // Mirrored: x2 < x1 draws the picture the other way round.
  frame_put(frame, kWinW, kWinH, 2);
  queue_rect(target, 0, 163, 100, 100, 131, 0, 0, 63, 31, 2);
  on_glut_display();
  px = read_back();
  EXPECT_EQ(at(px, 163, 100), 0xFF0000u);
  EXPECT_EQ(at(px, 100, 100), 0x0000FFu);

  // With only the GL layer shown nothing reaches the window, yet commands
  // for images still run and the chain moves on.
  display_order_gl_preset(3);
  frame_put(frame, kWinW, kWinH, 3);
  int32_t green = solid_image(2, 2, 0xFF00FF00u);
  queue_rect(green, target, 0, 0, 63, 31, 0, 0, 1, 1, 3);
  on_glut_display();
  EXPECT_EQ(hardware_commands.last_rendered.load(), hardware_commands.last.load());
  px = read_back();
  EXPECT_EQ(at(px, 120, 60), 0u);
  display_order_set(0, 2, 0, 0);
  frame_put(frame, kWinW, kWinH, 4);
  queue_rect(target, 0, 100, 50, 163, 81, 0, 0, 63, 31, 4);
  on_glut_display();
  px = read_back();
  EXPECT_EQ(at(px, 100, 50), 0x00FF00u);
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

TEST_F(DisplayGlTest, FreedImageIsDeletedWhenItsFrameIsShown) {
  std::vector<uint32_t> frame(size_t(kWinW) * kWinH, 0xFF000000u);
  int32_t red = solid_image(4, 4, 0xFFFF0000u);
  int32_t blue = solid_image(4, 4, 0xFF0000FFu);
  const int32_t handle = red - HARDWARE_INDEX_BIAS;
  frame_put(frame, kWinW, kWinH, 1);
  queue_rect(red, 0, 0, 0, 9, 9, 0, 0, 3, 3, 1);
  ASSERT_TRUE(hardware_image_free_request(handle));  // stamped 2
  program_paused.store(1);
  on_glut_display();
  auto* r = static_cast<HardwareImage*>(list_get(hardware_image_list, red));
  ASSERT_NE(r, nullptr);
  const GLuint texture = r->texture;
  EXPECT_NE(texture, 0u);
  EXPECT_EQ(at(read_back(), 5, 5), 0xFF0000u);  // drawn in its own frame
  // The program keeps drawing other things, one frame after the other.
  for (int64_t serial = 2; serial <= 4; serial++) {
    queue_rect(blue, 0, 0, 0, 9, 9, 0, 0, 3, 3, serial);
    frame_put(frame, kWinW, kWinH, serial);
    on_glut_display();
    EXPECT_EQ(at(read_back(), 5, 5), 0x0000FFu);
    if (serial < 4) {
      EXPECT_NE(list_get(hardware_image_list, red), nullptr) << serial;
      EXPECT_TRUE(glIsTexture(texture)) << serial;
    }
  }
  // The free was queued by the prune of frame 4's command, stamped 4.
  EXPECT_EQ(list_get(hardware_image_list, red), nullptr);
  EXPECT_FALSE(glIsTexture(texture));
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

TEST_F(DisplayGlTest, OverlayAndTriangles) {
  std::vector<uint32_t> frame(size_t(kWinW) * kWinH, 0xFF000000u);
  frame_put(frame, kWinW, kWinH, 1);
  // A half-transparent white overlay over everything.
  int32_t overlay = solid_image(1, 1, 0x80FFFFFFu);
  display_overlay_image_set(overlay - HARDWARE_INDEX_BIAS);
  // A 2-D triangle from a yellow image on layer 0.
  int32_t yellow = solid_image(4, 4, 0xFFFFFF00u);
  HardwareCommand* c = nullptr;
  int32_t i = hardware_command_new(&c);
  c->kind = HARDWARE_CMD_TRIANGLE_2D;
  c->source = yellow;
  c->destination = 0;
  const float d[9] = {200, 100, 0, 300, 100, 0, 200, 200, 0};
  memcpy(c->destination_xyz, d, sizeof d);
  const float s[6] = {0, 0, 3, 0, 0, 3};
  memcpy(c->source_xy, s, sizeof s);
  c->blend = 1;
  c->order = 1;
  hardware_command_append(i);
  program_paused.store(1);
  on_glut_display();
  std::vector<uint32_t> px = read_back();
  auto near = [](uint32_t got, uint32_t want) {
    for (int sh = 0; sh < 24; sh += 8)
      if (std::abs(int((got >> sh) & 0xFF) - int((want >> sh) & 0xFF)) > 2) return false;
    return true;
  };
  EXPECT_TRUE(near(at(px, 210, 110), 0xFFFF80u)) << std::hex << at(px, 210, 110);
  EXPECT_TRUE(near(at(px, 290, 190), 0x808080u)) << std::hex << at(px, 290, 190);
  // An overlay handle that names no image draws nothing.
  display_overlay_image_set(-16777000);
  frame_put(frame, kWinW, kWinH, 2);
  on_glut_display();
  EXPECT_EQ(at(read_back(), 5, 5), 0u);
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

// A 3-D triangle command (destination x, y, z of three vertices).
void queue_triangle_3d(int32_t source, int32_t destination, const float xyz[9], int32_t cull,
                       int32_t depth, int64_t order) {
  HardwareCommand* c = nullptr;
  int32_t i = hardware_command_new(&c);
  c->kind = HARDWARE_CMD_TRIANGLE_3D;
  c->source = source;
  c->destination = destination;
  memcpy(c->destination_xyz, xyz, 9 * sizeof(float));
  const float s[6] = {0, 0, 1, 0, 0, 1};
  memcpy(c->source_xy, s, sizeof s);
  c->cull_mode = cull;
  c->depth_mode = depth;
  c->blend = 0;
  c->order = order;
  hardware_command_append(i);
}

void queue_depth_clear(int32_t destination, int64_t order) {
  HardwareCommand* c = nullptr;
  int32_t i = hardware_command_new(&c);
  c->kind = HARDWARE_CMD_DEPTH_CLEAR;
  c->destination = destination;
  c->order = order;
  hardware_command_append(i);
}

TEST_F(DisplayGlTest, ThreeDTrianglesDepthAndCulling) {
  std::vector<uint32_t> frame(size_t(kWinW) * kWinH, 0xFF000000u);
  int32_t red = solid_image(2, 2, 0xFFFF0000u);
  int32_t green = solid_image(2, 2, 0xFF00FF00u);
  // Counter-clockwise as seen, around the middle of the window.
  const float near_tri[9] = {-1, -1, -5, 1, -1, -5, 0, 1, -5};
  const float far_tri[9] = {-4, -4, -10, 4, -4, -10, 0, 4, -10};  // twice as large on screen
  frame_put(frame, kWinW, kWinH, 1);
  queue_triangle_3d(red, 0, near_tri, 0, 1, 1);
  queue_triangle_3d(green, 0, far_tri, 0, 1, 1);  // behind: hidden where red is
  program_paused.store(1);
  on_glut_display();
  std::vector<uint32_t> px = read_back();
  EXPECT_EQ(at(px, 400, 200), 0xFF0000u);
  EXPECT_EQ(at(px, 400, 350), 0x00FF00u);  // below the red one, inside the green one
  EXPECT_EQ(at(px, 5, 5), 0u);

  // A depth clear between them lets the far one cover the near one.
  frame_put(frame, kWinW, kWinH, 2);
  queue_triangle_3d(red, 0, near_tri, 0, 1, 2);
  queue_depth_clear(0, 2);
  queue_triangle_3d(green, 0, far_tri, 0, 1, 2);
  on_glut_display();
  EXPECT_EQ(at(read_back(), 400, 200), 0x00FF00u);

  // Culling: mode 1 takes clockwise faces as the front, so this one goes;
  // mode 2 keeps it.
  frame_put(frame, kWinW, kWinH, 3);
  queue_triangle_3d(red, 0, far_tri, 1, 0, 3);
  on_glut_display();
  EXPECT_EQ(at(read_back(), 400, 200), 0u);
  frame_put(frame, kWinW, kWinH, 4);
  queue_triangle_3d(red, 0, far_tri, 2, 0, 4);
  on_glut_display();
  EXPECT_EQ(at(read_back(), 400, 200), 0xFF0000u);

  // Into an image (with its own depth texture): the picture is upright and
  // the cull modes mean the same as on the window.
  for (int32_t cull : {1, 2}) {
    int32_t target = solid_image(64, 64, 0xFF0000FFu);
    const float tri[9] = {-5, -5, -10, 5, -5, -10, 0, 5, -10};
    int64_t serial = 5 + cull;
    frame_put(frame, kWinW, kWinH, serial);
    queue_triangle_3d(red, target, tri, cull, 1, serial);
    queue_rect(target, 0, 100, 50, 163, 113, 0, 0, 63, 63, serial);
    on_glut_display();
    px = read_back();
    if (cull == 1) {
      EXPECT_EQ(at(px, 132, 80), 0x0000FFu);
    } else {
      EXPECT_EQ(at(px, 132, 70), 0xFF0000u);  // near the apex, at the top
      EXPECT_EQ(at(px, 120, 70), 0x0000FFu);
      EXPECT_EQ(at(px, 120, 95), 0xFF0000u);  // the wide base below
      EXPECT_EQ(at(px, 100, 50), 0x0000FFu);
    }
  }
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

// Where the window system takes pixels put on the window, a frame shown one
// to one over the frame the back buffer holds draws only the rows that
// differ and shows them by putting them, read back, on the window. A
// picture with anything else in it (a render command) is swapped; that, a
// redraw request or a refused put makes the next display draw and show all
// of it. After every step the back buffer is exactly the picture, and what
// was put on the window is those rows of it.
using Pixels = std::vector<uint32_t>;

void rows_set_fn(Pixels& f, int first, int last, uint32_t colour) {
  for (int y = first; y <= last; y++)
    for (int x = 0; x < kWinW; x++) f[size_t(y) * kWinW + x] = colour;
}

TEST_F(DisplayGlTest, KeptBackBufferRedrawsOnlyTheRowsThatChanged) {
  struct Step {
    const char* what;
    void (*change)(Pixels& frame);
    bool present_works;
    bool red_command;            // a render command on the hardware layer at this serial
    bool redraw_request;
    int64_t rows_drawn;
    std::array<int32_t, 4> shown;  // the rectangle presented; width 0: nothing; -1: swapped
  };
  const std::array<int32_t, 4> all{0, 0, kWinW, kWinH}, none{0, 0, 0, 0}, swapped{-1, -1, -1, -1};
  const Step steps[] = {
      {"first frame", [](Pixels&) {}, true, false, false, kWinH, all},
      {"rows 100..115", [](Pixels& f) { rows_set_fn(f, 100, 115, 0xFF123456u); }, true, false, false,
       16, {0, 100, kWinW, 16}},
      {"the same pixels again", [](Pixels&) {}, true, false, false, 0, none},
      {"one row at the bottom", [](Pixels& f) { rows_set_fn(f, kWinH - 1, kWinH - 1, 0xFF00FF00u); },
       true, false, false, 1, {0, kWinH - 1, kWinW, 1}},
      {"first and last row", [](Pixels& f) {
         rows_set_fn(f, 0, 0, 0xFF0000FFu);
         rows_set_fn(f, kWinH - 1, kWinH - 1, 0xFFFFFF00u);
       }, true, false, false, kWinH, all},
      {"a redraw request", [](Pixels&) {}, true, false, true, kWinH, all},
      {"a render command on the window", [](Pixels& f) { rows_set_fn(f, 5, 5, 0xFF808080u); }, true,
       true, false, 1, swapped},
      {"the frame after a command", [](Pixels&) {}, true, false, false, kWinH, all},
      {"a present the window system refuses", [](Pixels& f) { rows_set_fn(f, 7, 7, 0xFFFFFFFFu); },
       false, false, false, 1, swapped},
      {"the frame after a swap", [](Pixels& f) { rows_set_fn(f, 9, 9, 0xFF00FFFFu); }, true, false,
       false, kWinH, all},
  };
  int32_t red = solid_image(8, 8, 0xFFFF0000u);
  Pixels frame = pattern(kWinW, kWinH);
  int64_t serial = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    serial++;
    step.change(frame);
    frame_put(frame, kWinW, kWinH, serial);
    if (step.red_command) queue_rect(red, HARDWARE_DEST_LAYER, 0, 0, 7, 7, 0, 0, 7, 7, serial);
    if (step.redraw_request) window_state.redraw_request.store(1);
    toolkit_log.present_works = step.present_works;
    toolkit_log.presents.clear();
    toolkit_log.presented_pixels.clear();
    const int swaps_before = toolkit_log.swaps;
    on_glut_display();
    EXPECT_EQ(frame_ring.last_presented_serial.load(), serial);
    EXPECT_EQ(display_callback_state.rows_drawn, step.rows_drawn);
    if (step.shown == swapped) {
      EXPECT_EQ(toolkit_log.swaps, swaps_before + 1);
    } else {
      EXPECT_EQ(toolkit_log.swaps, swaps_before);
      if (step.shown == none) {
        EXPECT_TRUE(toolkit_log.presents.empty());
      } else {
        ASSERT_EQ(toolkit_log.presents.size(), 1u);
        EXPECT_EQ(toolkit_log.presents[0], step.shown);
        // What went on the window: those rows of the frame, top row first.
        const std::vector<uint32_t>& put = toolkit_log.presented_pixels[0];
        int wrong_put = 0;
        for (int y = 0; y < step.shown[3]; y++)
          for (int x = 0; x < kWinW; x++)
            wrong_put += put[size_t(y) * kWinW + x] !=
                         (frame[size_t(step.shown[1] + y) * kWinW + x] & 0xFFFFFFu);
        EXPECT_EQ(wrong_put, 0);
      }
    }
    Pixels px = read_back();
    int wrong = 0;
    for (int y = 0; y < kWinH; y++)
      for (int x = 0; x < kWinW; x++) {
        uint32_t want = frame[size_t(y) * kWinW + x] & 0xFFFFFFu;
        if (step.red_command && x < 8 && y < 8) want = 0xFF0000u;
        if (at(px, x, y) != want) wrong++;
      }
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

// What the ring recorded a serial changed decides which rows are redrawn,
// without comparing pixels; a serial it knows nothing of is compared.
TEST_F(DisplayGlTest, RecordedRowChangesDecideTheRowsRedrawn) {
  struct Step {
    const char* what;
    int32_t changed_row;              // a row painted anew, -1 none
    int32_t recorded_first, recorded_last;  // what the ring says; first > last: nothing recorded
    int64_t rows_drawn;
  };
  const Step steps[] = {
      {"the first frame", -1, 0, kWinH - 1, kWinH},
      {"rows recorded as changed", 120, 112, 127, 16},
      {"recorded rows wider than the change are all drawn", -1, 0, kWinH - 1, kWinH},
      {"no record: the rows are compared", 5, 1, 0, 1},
  };
  Pixels frame = pattern(kWinW, kWinH);
  toolkit_log.present_works = true;
  int64_t serial = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    serial++;
    if (step.changed_row >= 0) rows_set_fn(frame, step.changed_row, step.changed_row, 0xFF00AA55u);
    frame_put(frame, kWinW, kWinH, serial);
    if (step.recorded_first <= step.recorded_last)
      frame_row_change_record(serial, step.recorded_first, step.recorded_last);
    on_glut_display();
    EXPECT_EQ(display_callback_state.rows_drawn, step.rows_drawn);
    Pixels px = read_back();
    int wrong = 0;
    for (size_t i = 0; i < px.size(); i++) wrong += px[i] != (frame[i] & 0xFFFFFFu);
    EXPECT_EQ(wrong, 0);
  }
}

// What the display callback puts into the texture of the frame shown.
struct TextureUpload {
  uint32_t texture;
  int32_t width, first_row, rows;
  Pixels pixels;  // the rows uploaded
};
std::vector<TextureUpload> texture_uploads;
void (*texture_update_real)(uint32_t, int32_t, int32_t, int32_t, const uint32_t*) = nullptr;

void texture_update_recorded(uint32_t texture, int32_t width, int32_t first_row, int32_t rows,
                             const uint32_t* pixels) {
  texture_uploads.push_back({texture, width, first_row, rows,
                             Pixels(pixels + int64_t(first_row) * width,
                                    pixels + int64_t(first_row + rows) * width)});
  texture_update_real(texture, width, first_row, rows, pixels);
}

// A frame of the size of the last one goes into that frame's texture: only
// the rows to be redrawn are uploaded there, from the new frame (all of them
// once the back buffer no longer holds the frame); a frame with nothing new
// uploads nothing, and the first frame and one of another size get a new
// texture instead.
TEST_F(DisplayGlTest, OnlyTheRowsRedrawnAreUploadedIntoTheFramesTexture) {
  struct Step {
    const char* what;
    int32_t changed_first, changed_last;  // rows painted anew; first > last: none
    bool present_works;
    int32_t width, height;
    int32_t upload_first, upload_rows;  // rows 0: no upload
  };
  const Step steps[] = {
      {"the first frame", 1, 0, true, kWinW, kWinH, 0, 0},
      {"rows 40..47", 40, 47, true, kWinW, kWinH, 40, 8},
      {"the same pixels again", 1, 0, true, kWinW, kWinH, 0, 0},
      {"row 7, whose present is refused", 7, 7, false, kWinW, kWinH, 7, 1},
      {"row 9 after the swap", 9, 9, true, kWinW, kWinH, 0, kWinH},
      {"a frame of another size", 1, 0, true, kWinW / 2, kWinH / 2, 0, 0},
  };
  display_texture_update_reset();
  texture_update_real = display_texture_update;
  display_texture_update = texture_update_recorded;
  Pixels frame = pattern(kWinW, kWinH);
  int64_t serial = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    serial++;
    if (step.width != kWinW) frame = pattern(step.width, step.height);
    if (step.changed_first <= step.changed_last)
      rows_set_fn(frame, step.changed_first, step.changed_last, 0xFF000000u | uint32_t(serial * 0x102030));
    frame_put(frame, step.width, step.height, serial);
    toolkit_log.present_works = step.present_works;
    texture_uploads.clear();
    on_glut_display();
    ASSERT_NE(display_callback_state.frame_texture, 0);
    if (step.upload_rows == 0) {
      EXPECT_TRUE(texture_uploads.empty());
      continue;
    }
    ASSERT_EQ(texture_uploads.size(), 1u);
    const TextureUpload& u = texture_uploads[0];
    EXPECT_EQ(u.texture, hardware_image_at(display_callback_state.frame_texture)->texture);
    EXPECT_EQ(u.width, step.width);
    EXPECT_EQ(u.first_row, step.upload_first);
    EXPECT_EQ(u.rows, step.upload_rows);
    EXPECT_TRUE(u.pixels == Pixels(frame.begin() + int64_t(u.first_row) * step.width,
                                   frame.begin() + int64_t(u.first_row + u.rows) * step.width));
    if (!step.present_works) continue;  // swapped: the back buffer holds nothing defined
    // The texture so updated is what shows.
    Pixels px = read_back();
    int wrong = 0;
    for (size_t i = 0; i < px.size(); i++) wrong += px[i] != (frame[i] & 0xFFFFFFu);
    EXPECT_EQ(wrong, 0);
  }
}

// The window's colour is cleared where the frame leaves it, its depth
// before the first draw of a frame that tests depth: what the last frame
// left in either shows nowhere.
TEST_F(DisplayGlTest, WhatTheLastPictureLeftIsCleared) {
  program_paused.store(1);  // keep the back buffer for reading
  // Colour: a full-window frame, then a smaller one; the window round it is black.
  std::vector<uint32_t> white(size_t(kWinW) * kWinH, 0xFFFFFFFFu);
  frame_put(white, kWinW, kWinH, 1);
  on_glut_display();
  EXPECT_EQ(at(read_back(), 700, 300), 0xFFFFFFu);
  window_state.resize_blocked.store(0);
  frame_put(pattern(320, 200), 320, 200, 2);
  on_glut_display();
  std::vector<uint32_t> px = read_back();
  EXPECT_EQ(at(px, 700, 300), 0u);
  EXPECT_EQ(at(px, 320, 0), 0u);
  EXPECT_EQ(at(px, 0, 200), 0u);

  // Depth: a near triangle in one frame does not hide a far one in the next.
  std::vector<uint32_t> black(size_t(kWinW) * kWinH, 0xFF000000u);
  int32_t red = solid_image(2, 2, 0xFFFF0000u);
  int32_t green = solid_image(2, 2, 0xFF00FF00u);
  const float near_tri[9] = {-1, -1, -5, 1, -1, -5, 0, 1, -5};
  const float far_tri[9] = {-4, -4, -10, 4, -4, -10, 0, 4, -10};
  frame_put(black, kWinW, kWinH, 3);
  queue_triangle_3d(red, 0, near_tri, 0, 1, 3);
  on_glut_display();
  EXPECT_EQ(at(read_back(), 400, 200), 0xFF0000u);
  for (int32_t depth_mode : {1, 2}) {
    SCOPED_TRACE(depth_mode);
    int64_t serial = 2 + 2 * depth_mode;
    frame_put(black, kWinW, kWinH, serial);
    queue_triangle_3d(red, 0, near_tri, 0, 1, serial);  // writes depth again
    on_glut_display();
    frame_put(black, kWinW, kWinH, serial + 1);
    queue_triangle_3d(green, 0, far_tri, 0, depth_mode, serial + 1);
    on_glut_display();
    EXPECT_EQ(at(read_back(), 400, 200), 0x00FF00u);
  }
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

TEST_F(DisplayGlTest, UploadLadder) {
  // A stale error of an earlier call must not be taken for a refused upload.
  glEnable(0x7FFF);
  uint32_t pixels[9] = {};
  int32_t exact = hardware_image_new(3, 3, pixels, 0);
  ASSERT_GT(exact, 0);
  auto* r = static_cast<HardwareImage*>(list_get(hardware_image_list, exact));
  EXPECT_EQ(r->upload_mode, HARDWARE_UPLOAD_EXACT);
  EXPECT_NE(r->texture, 0u);

  // A driver that refuses sizes that are not powers of two.
  hardware_texture_upload = [](int32_t w, int32_t h, const void* p) {
    bool pow2 = (w & (w - 1)) == 0 && (h & (h - 1)) == 0;
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, pow2 ? w : -1, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, p);
  };
  std::vector<uint32_t> picture = pattern(640, 400);
  int32_t padded = hardware_image_new(640, 400, picture.data(), 0);
  r = static_cast<HardwareImage*>(list_get(hardware_image_list, padded));
  EXPECT_EQ(r->upload_mode, HARDWARE_UPLOAD_PADDED);
  EXPECT_EQ(r->texture_width, 1024);
  EXPECT_EQ(r->texture_height, 512);
  std::vector<uint32_t> texture(1024 * 512);
  glBindTexture(GL_TEXTURE_2D, r->texture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, texture.data());
  gl_renderer.state.bound_image = -1;
  EXPECT_EQ(texture[5 * 1024 + 640], picture[5 * 640 + 639]);
  EXPECT_EQ(texture[400 * 1024 + 17], picture[399 * 640 + 17]);
  EXPECT_EQ(texture[400 * 1024 + 640], picture[399 * 640 + 639]);
  // Drawn 1:1 it shows the picture exactly: its coordinates use 1024 x 512.
  std::vector<uint32_t> black(size_t(kWinW) * kWinH, 0xFF000000u);
  frame_put(black, kWinW, kWinH, 1);
  queue_rect(padded, 0, 0, 0, 639, 399, 0, 0, 639, 399, 1);
  program_paused.store(1);
  on_glut_display();
  std::vector<uint32_t> px = read_back();
  int wrong = 0;
  for (int y = 0; y < 400; y++)
    for (int x = 0; x < 640; x++)
      if (at(px, x, y) != (picture[size_t(y) * 640 + x] & 0xFFFFFFu)) wrong++;
  EXPECT_EQ(wrong, 0);
  hardware_texture_upload_reset();

  // Too wide for any texture: mipmaps of a scaled picture.
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  if (max_size < (1 << 20)) {
    std::vector<uint32_t> wide(size_t(max_size) + 1, 0xFF123456u);
    int32_t huge = hardware_image_new(max_size + 1, 1, wide.data(), 0);
    r = static_cast<HardwareImage*>(list_get(hardware_image_list, huge));
    EXPECT_EQ(r->upload_mode, HARDWARE_UPLOAD_MIPMAPPED);
    EXPECT_EQ(r->texture_width, max_size + 1);
  }
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

}  // namespace
