// Window control without a window: the state the statements keep before and
// around the window (title, show and hide, full screen, resizing, close
// requests, dropped files), the hooks the window layer calls (close, Pause,
// Scroll Lock and Break into the key cores, raw motion into the mouse queue,
// drops, the key messages into the keyboard device), and the two places
// where threads meet: the close-request bits and the held drop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/input_device.h"
#include "runtime/display/key_input.h"
#include "runtime/display/mouse.h"
#include "runtime/display/window.h"
#include "runtime/host/host.h"
#include "runtime/host/host_window.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

StringDescriptor* temp_text(const char* t) { return string_new_copy_text(t); }

HostDrop* drop_of(std::vector<std::string> names) {
  std::vector<const char*> p;
  for (const std::string& n : names) p.push_back(n.c_str());
  return host_drop_make(p.data(), static_cast<uint32_t>(p.size()));
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
    fake_dialogs_install();
    input_devices_register_builtin();
    window_state_reset();  // links the key core to the window's words
  }
  void TearDown() override { runtime_reset(); }
};

// ---- start values and options -------------------------------------------------------------

TEST_F(Window, StartValuesAndStartUpOptions) {
  EXPECT_EQ(window_state.resize_blocked.load(), 1);
  EXPECT_EQ(window_state.wait_for_reshape.load(), 1);
  EXPECT_EQ(window_state.client_width.load(), 640);
  EXPECT_EQ(fullscreen_state.request.load(), -1);
  EXPECT_EQ(window_exists(), 0);
  EXPECT_EQ(window_is_hidden(), 0);
  EXPECT_EQ(string_text_take(window_title_get()), "");

  struct Case {
    int32_t resizable, scaling, hidden;
    int32_t want_blocked, want_scaling, want_hidden;
  } cases[] = {
      {0, 0, 0, 1, 0, 0},
      {1, 0, 0, 0, 0, 0},  // this application: a resizable window
      {0, 2, 0, 1, 2, 0},
      {1, 1, 1, 0, 1, -1},
  };
  for (const Case& c : cases) {
    option_resizable = c.resizable;
    option_scaling = c.scaling;
    option_start_hidden = c.hidden;
    window_init();
    EXPECT_EQ(window_state.resize_blocked.load(), c.want_blocked);
    EXPECT_EQ(window_resizable_get(), c.resizable);
    EXPECT_EQ(window_state.scaling_mode.load(), c.want_scaling);
    EXPECT_EQ(window_is_hidden(), c.want_hidden);
  }
}

// ---- title ---------------------------------------------------------------------------------

TEST_F(Window, TitleIsKeptAsAnOwnedCopy) {
  StringDescriptor* t = temp_text("First");
  window_title_set(t);  // the temporary is consumed
  EXPECT_EQ(string_text_take(window_title_get()), "First");
  // The text read is a copy: a later set frees the stored title under it.
  StringDescriptor* got = window_title_get();
  window_title_set(temp_text("Second, longer than the first"));
  EXPECT_EQ(string_text(got), "First");
  string_free(got);
  EXPECT_EQ(string_text_take(window_title_get()), "Second, longer than the first");
  // Every set counts, so start-up can tell a set made while it made the window.
  EXPECT_EQ(window_state.title_version, 2u);
  window_title_set(temp_text(""));
  EXPECT_EQ(string_text_take(window_title_get()), "");
  // While an error is pending nothing changes.
  error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  window_title_set(temp_text("ignored"));
  error_state_reset();
  EXPECT_EQ(string_text_take(window_title_get()), "");
}

// ---- show, hide and the statements before the window exists -----------------------------------

TEST_F(Window, ShowAndHideBeforeTheWindowOnlyRecord) {
  window_state.hidden = 1;
  EXPECT_EQ(window_state.create_allowed.load(), 0);
  window_show();
  EXPECT_EQ(window_state.create_allowed.load(), 1);  // a hidden start's first show makes it
  EXPECT_EQ(window_is_hidden(), 0);
  window_hide();
  EXPECT_EQ(window_is_hidden(), -1);
  // Hidden: the handle is 0 at once and "minimised?" is an error.
  EXPECT_EQ(window_handle_get(), 0);
  EXPECT_EQ(window_is_minimized(), 0);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

TEST_F(Window, WaitsForTheWindowGiveUpWhenTheProgramStops) {
  fake_clock_install(1000);  // the 100 ms sleeps advance a fake clock
  program_stop = 1;
  EXPECT_EQ(window_handle_get(), 0);
  EXPECT_EQ(window_x(), 0);
  EXPECT_EQ(desktop_width(), 0);
  EXPECT_EQ(window_has_focus(), 0);
  window_minimize();
  window_move(1, 2, 2);
  EXPECT_EQ(error_pending.load(), 0);
  program_stop = 0;
  // A wait goes on in 100 ms steps until the window and its handle are there.
  std::atomic<int32_t> done{0};
  std::atomic<int64_t> handle{0};
  std::thread waiter([&] {
    handle = window_handle_get();
    done = 1;
  });
  ASSERT_TRUE(wait_until([] { return fake_clock_now() >= 1300; }));
  EXPECT_EQ(done.load(), 0);
  window_state.exists = 1;
  EXPECT_EQ(done.load(), 0);  // the handle is not known yet
  window_handle_store(0x4A00007);
  ASSERT_TRUE(wait_until([&] { return done.load() != 0; }));
  waiter.join();
  EXPECT_EQ(handle.load(), 0x4A00007);
  EXPECT_EQ(window_exists(), -1);
}

TEST_F(Window, MoveChecksItsOptionFirstAndIgnoresFullScreen) {
  for (int32_t option : {0, 3}) {
    error_state_reset();
    window_move(10, 10, option);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL) << option;
  }
  error_state_reset();
  // During full screen the statement returns without waiting for the window.
  fullscreen_state.current_mode = 1;
  window_move(10, 10, 2);
  window_move(10, 10, 1);
  EXPECT_EQ(error_pending.load(), 0);
}

// ---- full screen ------------------------------------------------------------------------------

TEST_F(Window, FullscreenSetMapsItsCodesAndForcesAFrame) {
  struct Case {
    int32_t code, smoothing_bits, current, request_before;
    int32_t want_request, want_get, want_smooth;
  } cases[] = {
      {0, 0, 0, -1, 1, 1, 0},     // 0 and 2: stretched
      {2, 1, 0, -1, 1, 1, -1},    // smoothing from bit 0
      {2, 2, 0, -1, 1, 1, 0},     // bit 1 is not smoothing
      {3, 1, 0, -1, 2, 2, -1},    // 3: square pixels
      {1, 0, 1, -1, 0, 0, 0},     // 1 and 4: off
      {4, 0, 2, -1, 0, 0, 0},
      {3, 1, 2, -1, -1, 2, -1},   // already in that mode: no request
      {1, 0, 0, 1, 1, 1, 0},      // the current mode leaves a pending request in place
  };
  for (const Case& c : cases) {
    fullscreen_state.current_mode = c.current;
    fullscreen_state.request = c.request_before;
    frame_force = 0;
    fullscreen_set(c.code, c.smoothing_bits);
    EXPECT_EQ(fullscreen_state.request.load(), c.want_request) << c.code << " from " << c.current;
    EXPECT_EQ(fullscreen_get(), c.want_get) << c.code;
    EXPECT_EQ(fullscreen_smooth_get(), c.want_smooth) << c.code;
    EXPECT_EQ(frame_force.load(), 1) << c.code;
  }
  // Other codes name no mode.
  fullscreen_state.request = -1;
  frame_force = 0;
  fullscreen_set(5, 1);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(fullscreen_state.request.load(), -1);
  EXPECT_EQ(frame_force.load(), 0);
}

TEST_F(Window, FullscreenAllowSetsTheAltEnterRules) {
  struct Case {
    int32_t mode_code, smoothing_code, want_mode, want_smoothing;
  } cases[] = {
      {5, 4, -1, -1}, {3, 2, -1, -1}, {0, 0, 0, 0}, {4, 3, 0, 0},
      {1, 1, 1, 1},   {2, 1, 2, 1},   {7, 9, 7, 9},
  };
  for (const Case& c : cases) {
    fullscreen_allow(c.mode_code, c.smoothing_code);
    EXPECT_EQ(fullscreen_state.mode_rule.load(), c.want_mode) << c.mode_code;
    EXPECT_EQ(fullscreen_state.smoothing_rule.load(), c.want_smoothing) << c.smoothing_code;
  }
}

TEST_F(Window, AltEnterInTheKeyCoreWorksOnTheseWords) {
  // The key core reaches the full-screen words through the link set here.
  fullscreen_allow(2, 0);  // square pixels only
  key_press_special(KEY_LEFT_ALT);
  key_press(KEY_ENTER);
  key_release(KEY_ENTER);
  EXPECT_EQ(fullscreen_state.request.load(), 2);
  EXPECT_EQ(frame_force.load(), 1);
  fullscreen_allow(3, 0);  // Alt+Enter does nothing
  fullscreen_state.request = -1;
  key_press(KEY_ENTER);
  EXPECT_EQ(fullscreen_state.request.load(), -1);
}

// ---- resizing ----------------------------------------------------------------------------------

TEST_F(Window, ResizeEventIsTakenOnceAndOnlyWhileResizingIsAllowed) {
  auto reshape = [](int32_t w, int32_t h) {
    window_state.resize_event_width = w;
    window_state.resize_event_height = h;
    window_state.resize_event_flag = -1;
  };
  reshape(800, 500);
  EXPECT_EQ(resize_event_take(), 0);  // blocked (the start value)
  resize_mode_set(1, 2);
  EXPECT_EQ(window_state.resize_blocked.load(), 0);
  EXPECT_EQ(window_state.scaling_mode.load(), 2);
  EXPECT_EQ(resize_event_take(), -1);
  EXPECT_EQ(resize_width(), 800);
  EXPECT_EQ(resize_height(), 500);
  EXPECT_EQ(resize_event_take(), 0);
  reshape(1024, 768);
  EXPECT_EQ(resize_event_take(), -1);
  EXPECT_EQ(resize_event_take(), 0);
  resize_mode_set(7, 1);  // other kinds keep the blocking, store the scaling
  EXPECT_EQ(window_state.resize_blocked.load(), 0);
  EXPECT_EQ(window_state.scaling_mode.load(), 1);
  resize_mode_set(2, 0);
  reshape(640, 400);
  EXPECT_EQ(resize_event_take(), 0);
}

// ---- close requests ----------------------------------------------------------------------------

TEST_F(Window, CloseRequestsAndExitRequestGet) {
  EXPECT_EQ(window_event_hook(WINDOW_EVENT_CLOSE, 0, 0, nullptr), 0);
  EXPECT_EQ(exit_request_bits.load(), EXIT_REQUEST_CLOSE);
  EXPECT_EQ(exit_handled_by_program.load(), 0);
  EXPECT_EQ(exit_request_get(), 1);
  EXPECT_EQ(exit_handled_by_program.load(), 1);  // from now on requests only set bits
  EXPECT_EQ(exit_request_get(), 0);
  // A close while the program handles closing: only the bit.
  window_event_hook(WINDOW_EVENT_CLOSE, 0, 0, nullptr);
  EXPECT_EQ(program_exit_requested.load(), 0);
  // The key core's Break and Alt+F4 set their bits through the same word.
  key_press_special(KEY_BREAK);
  key_release_special(KEY_BREAK);
  EXPECT_EQ(exit_request_get(), EXIT_REQUEST_CLOSE | EXIT_REQUEST_BREAK);
  key_press_special(KEY_RIGHT_ALT);
  key_press(KEY_F4);
  EXPECT_EQ(exit_request_get(), EXIT_REQUEST_CLOSE);
  EXPECT_EQ(program_exit_requested.load(), 0);
  // The window destroyed by another program is no request the routine could
  // take: it sets the exit code, which ends the program whatever it handles.
  EXPECT_EQ(program_exit_code.load(), 0);
  EXPECT_EQ(window_event_hook(WINDOW_EVENT_DESTROYED, 0, 0, nullptr), 0);
  EXPECT_EQ(program_exit_code.load(), 1);
  EXPECT_EQ(exit_request_get(), 0);
}

// ---- the event hook -----------------------------------------------------------------------------

TEST_F(Window, PauseAndBreakGoToTheKeyCores) {
  EXPECT_EQ(window_event_hook(WINDOW_EVENT_PAUSE_BREAK, KEY_PAUSE, 1, nullptr), 0);
  EXPECT_NE(program_paused.load() & 1, 0);
  EXPECT_EQ(key_held_contains(KEY_PAUSE), 1);
  EXPECT_EQ(window_event_hook(WINDOW_EVENT_PAUSE_BREAK, KEY_PAUSE, -1, nullptr), 0);
  EXPECT_EQ(key_held_contains(KEY_PAUSE), 0);
  // Break without a program that handles closing ends the program.
  EXPECT_EQ(window_event_hook(WINDOW_EVENT_PAUSE_BREAK, KEY_BREAK, 1, nullptr), 0);
  EXPECT_EQ(program_exit_requested.load(), 1);
  // Other codes and kinds are not handled.
  EXPECT_EQ(window_event_hook(WINDOW_EVENT_PAUSE_BREAK, 'a', 1, nullptr), -1);
  EXPECT_EQ(key_held_contains('a'), 0);
  EXPECT_EQ(window_event_hook(0, 0, 0, nullptr), -1);
  EXPECT_EQ(window_event_hook(7, 0, 0, nullptr), -1);
}

// The window gained the focus: each modifier the window layer reports held
// (by its bit) is held afterwards under its host code, and one it does not
// report is let go.
TEST_F(Window, TheFocusHandsTheHeldModifiersToTheKeyCores) {
  const struct {
    int32_t bit;
    int32_t code, host_code;
  } keys[] = {
      {HOST_HELD_LEFT_SHIFT, KEY_LEFT_SHIFT, KEY_HOST_LEFT_SHIFT},
      {HOST_HELD_RIGHT_SHIFT, KEY_RIGHT_SHIFT, KEY_HOST_RIGHT_SHIFT},
      {HOST_HELD_LEFT_CTRL, KEY_LEFT_CTRL, KEY_HOST_LEFT_CTRL},
      {HOST_HELD_RIGHT_CTRL, KEY_RIGHT_CTRL, KEY_HOST_RIGHT_CTRL},
      {HOST_HELD_LEFT_ALT, KEY_LEFT_ALT, KEY_HOST_LEFT_ALT},
      {HOST_HELD_RIGHT_ALT, KEY_RIGHT_ALT, KEY_HOST_RIGHT_ALT},
      {HOST_HELD_SCROLL_LOCK, KEY_SCROLL_LOCK, KEY_HOST_SCROLL_LOCK},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.code);
    key_press(KEY_LEFT_ALT);  // held in the window before the focus went away
    EXPECT_EQ(window_event_hook(WINDOW_EVENT_FOCUS, k.bit, 0, nullptr), 0);
    std::vector<std::pair<int32_t, int32_t>> held;
    int32_t code, host_code;
    for (int32_t i = 0; key_held_at(i, &code, &host_code); i++) held.push_back({code, host_code});
    using Held = std::vector<std::pair<int32_t, int32_t>>;
    // The left Alt is let go unless reported held; then it stays as pressed.
    const Held want = k.code == KEY_LEFT_ALT ? Held{{KEY_LEFT_ALT, 0}} : Held{{k.code, k.host_code}};
    EXPECT_EQ(held, want);
    EXPECT_EQ(window_event_hook(WINDOW_EVENT_FOCUS, 0, 0, nullptr), 0);
    EXPECT_EQ(key_held_count(), 0);
  }
}

// The window's Scroll Lock key: a key of its own for the cores and the key
// traps (scan code 70), pressed under its host code, so that its toggle
// state stays the host's (the lock-key sync brings that); with Ctrl it is
// Break.
TEST_F(Window, ScrollLockGoesToTheKeyCoresAndLeavesItsToggleToTheHost) {
  auto key_hits = [] {
    std::vector<int32_t> out;
    for (int32_t v; (v = key_hit_next()) != 0;) out.push_back(v);
    return out;
  };
  auto scroll = [](int32_t edge) { return window_event_hook(WINDOW_EVENT_PAUSE_BREAK, KEY_SCROLL_LOCK, edge, nullptr); };
  key_trap_defaults_set();
  EXPECT_EQ(scroll(1), 0);
  EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK), 1);
  EXPECT_EQ(conventional_memory.load(BIOS_KEY_FLAGS_2) & 0x10, 0x10);
  EXPECT_EQ(keyboard_port_read(), 70);
  EXPECT_EQ(scroll(-1), 0);
  EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK), 0);
  EXPECT_EQ(keyboard_port_read(), 70 + 128);
  EXPECT_EQ(key_hits(), (std::vector<int32_t>{KEY_SCROLL_LOCK, -KEY_SCROLL_LOCK}));
  EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK_STATE), 0) << "the toggle is the host's";
  EXPECT_EQ(conventional_memory.load(BIOS_KEY_FLAGS_1) & 0x10, 0);

  // A trap on scan code 70 takes the press, and the release with it.
  key_definitions[15].scan_code = 70;
  key_definitions[15].shift_flags = 0;
  key_trap_register(15, 9, 0);
  key_trap_control(15, TRAP_CONTROL_ON);
  scroll(1);
  scroll(-1);
  EXPECT_EQ(key_definitions[15].pending.load(), 1);
  EXPECT_TRUE(key_hits().empty());
  key_trap_control(15, TRAP_CONTROL_OFF);

  // Under a held Ctrl it is Break: the program is asked to end.
  EXPECT_EQ(program_exit_requested.load(), 0);
  key_press_special(KEY_RIGHT_CTRL);
  scroll(1);
  EXPECT_EQ(program_exit_requested.load(), 1);
}

TEST_F(Window, RawMotionBecomesTwoMouseMessages) {
  mouse_input_motion(100, 50);  // two plain messages at (100, 50)
  EXPECT_EQ(window_event_hook(WINDOW_EVENT_RAW_MOTION, 5, -3, nullptr), 0);
  MouseQueue* q = mouse_queue_get(mouse_read_queue.load());
  ASSERT_EQ(mouse_queue_pending(q), 4);
  mouse_queue_next(0, 0);
  mouse_queue_next(0, 0);
  ASSERT_EQ(mouse_queue_next(0, 0), -1);
  MouseMessage m = mouse_queue_current(q);
  EXPECT_EQ(m.x, 100);
  EXPECT_EQ(m.y, 50);
  EXPECT_EQ(mouse_movement_x(0, 0), 5.0f);
  EXPECT_EQ(mouse_movement_y(0, 0), -3.0f);
  ASSERT_EQ(mouse_queue_next(0, 0), -1);
  EXPECT_EQ(mouse_movement_x(0, 0), 0.0f);
  EXPECT_EQ(mouse_queue_current(q).x, 100);
}

// ---- key messages into the keyboard device ------------------------------------------------------------

intptr_t key_lparam(uint32_t scan, bool repeat, bool up) { return host_window_key_lparam(scan, false, repeat || up, up); }

int32_t send(uint32_t message, intptr_t lparam, int32_t stage = WINDOW_HOOK_BEFORE) {
  int32_t s = stage;
  EXPECT_EQ(window_message_hook(0x1234, message, 0, lparam, &s), 0);
  EXPECT_EQ(s, stage);  // the hook never marks a message handled
  return s;
}

TEST_F(Window, KeyMessagesMakeOneDeviceEventPerEdge) {
  InputDevice* keyboard = device_get(DEVICE_KEYBOARD);
  const int32_t base = device_slot_count(keyboard);
  send(WINDOW_MSG_KEYDOWN, key_lparam(0x1E, false, false));
  send(WINDOW_MSG_KEYDOWN, key_lparam(0x1E, true, false));  // auto-repeat
  send(WINDOW_MSG_KEYDOWN, key_lparam(0x1E, true, false));
  EXPECT_EQ(device_slot_count(keyboard), base + 1);
  EXPECT_EQ(device_newest_button(keyboard, 0x1E), 1);
  send(WINDOW_MSG_KEYUP, key_lparam(0x1E, false, true));
  EXPECT_EQ(device_slot_count(keyboard), base + 2);
  EXPECT_EQ(device_newest_button(keyboard, 0x1E), 0);
  // A release of a key that is not down makes nothing.
  send(WINDOW_MSG_KEYUP, key_lparam(0x1E, false, true));
  EXPECT_EQ(device_slot_count(keyboard), base + 2);
  // An extended key is button scan + 256.
  send(WINDOW_MSG_KEYDOWN, key_lparam(0x148, false, false));
  EXPECT_EQ(device_newest_button(keyboard, 0x148), 1);
  EXPECT_EQ(device_newest_button(keyboard, 0x48), 0);
  EXPECT_EQ(device_slot_count(keyboard), base + 3);
  // Only stage 1 counts; system keys and other messages are not seen.
  send(WINDOW_MSG_KEYDOWN, key_lparam(0x2C, false, false), WINDOW_HOOK_AFTER);
  send(HOST_WM_SYSKEYDOWN, key_lparam(0x2C, false, false));
  send(0x0200, key_lparam(0x2C, false, false));
  EXPECT_EQ(device_slot_count(keyboard), base + 3);
  // The program stepping through the events sees press, release, press.
  EXPECT_EQ(device_input_next(0, 0), DEVICE_KEYBOARD);
  EXPECT_EQ(device_button_change(0x1E + 1, 1), -1);
}

TEST_F(Window, KeyMessagesBeforeTheDevicesExistAreIgnored) {
  device_table_init();  // no devices registered
  send(WINDOW_MSG_KEYDOWN, key_lparam(0x1E, false, false));
  input_devices_register_builtin();
  EXPECT_EQ(device_slot_count(device_get(DEVICE_KEYBOARD)), 2);
}

// ---- dropped files ---------------------------------------------------------------------------

class WindowDrop : public Window {
 protected:
  void drop(std::vector<std::string> names) {
    EXPECT_EQ(window_event_hook(WINDOW_EVENT_FILES_DROPPED, 0, 0, drop_of(names)), 0);
  }
  std::string name(int32_t n = 0, bool given = false) { return string_text_take(file_drop_name(n, given ? 1 : 0)); }
};

TEST_F(WindowDrop, NamesWithoutANumberReadOnThenFinish) {
  EXPECT_EQ(name(), "");  // nothing held
  drop({"/tmp/one.txt", "/tmp/two.txt"});
  EXPECT_EQ(file_drop_count(), 2);
  EXPECT_EQ(name(), "/tmp/one.txt");
  EXPECT_EQ(name(), "/tmp/two.txt");  // the last one finishes the drop
  EXPECT_EQ(file_drop_count(), 0);
  EXPECT_EQ(name(), "");
}

TEST_F(WindowDrop, NamesByNumberKeepTheDrop) {
  drop({"/tmp/one.txt", "/tmp/two.txt"});
  EXPECT_EQ(name(3, true), "");  // out of range: "" and the drop stays
  EXPECT_EQ(file_drop_count(), 2);
  EXPECT_EQ(name(0, true), "");
  EXPECT_EQ(name(2, true), "/tmp/two.txt");
  EXPECT_EQ(name(1, true), "/tmp/one.txt");
  EXPECT_EQ(file_drop_count(), 2);
  // Reading on without a number continues after the last number read.
  EXPECT_EQ(name(), "/tmp/two.txt");
  EXPECT_EQ(file_drop_count(), 0);
}

TEST_F(WindowDrop, ANewDropReplacesTheHeldOneAndStartsAtItsFirstName) {
  drop({"/a", "/b", "/c"});
  EXPECT_EQ(name(), "/a");
  EXPECT_EQ(name(), "/b");
  drop({"/x", "/y"});  // the old drop is finished (no leak)
  EXPECT_EQ(file_drop_count(), 2);
  EXPECT_EQ(name(), "/x");
  file_drop_finish();
  EXPECT_EQ(file_drop_count(), 0);
  EXPECT_EQ(name(), "");
  drop({});
  EXPECT_EQ(file_drop_count(), 0);
}

TEST_F(WindowDrop, LongNamesAreNotCut) {
  std::string long_name = "/tmp/" + std::string(600, 'n') + ".txt";
  drop({long_name});
  EXPECT_EQ(name(), long_name);
}

TEST_F(WindowDrop, AcceptFlagFollowsTheKind) {
  // The window is hidden, so nothing waits for it; the layer keeps the wish.
  window_state.hidden = 1;
  file_drop_accept_set(0);
  EXPECT_EQ(file_drop_accepted(), -1);
  file_drop_accept_set(2);
  EXPECT_EQ(file_drop_accepted(), 0);
  file_drop_accept_set(1);
  EXPECT_EQ(file_drop_accepted(), -1);
  file_drop_accept_set(9);  // other kinds change nothing
  EXPECT_EQ(file_drop_accepted(), -1);
}

// ---- threads meeting ------------------------------------------------------------------------------

TEST(WindowThreads, NoCloseRequestIsLostBetweenReadAndClear) {
  window_state_reset();
  program_state_reset();
  // Two writers, as in the program: the window thread's close requests and
  // the key core's break requests. Each raises its bit, waits until the
  // program has taken it, and raises it again, while the program takes the
  // bits in a tight loop. A take that read and cleared in two steps would
  // wipe a bit raised between them, and its writer would wait for good.
  //
  // A writer looks for the take for a short while (on a machine with
  // processors to spare it comes at once, and the next bit is raised while
  // the program is still taking), then sleeps until it is woken: on a single
  // processor the program thread runs only when the writers sleep.
  //
  // The rounds: with processors to spare, a take in two steps loses a bit
  // within the first few dozen; on a single processor it takes a preemption
  // between the two steps, which this many rounds bring about in most runs.
  constexpr int kRounds = 20000;
  std::mutex mutex;
  std::condition_variable taken;
  std::atomic<int> seen_close{0}, seen_break{0};  // stored under the mutex
  std::atomic<bool> give_up{false};               // set under the mutex
  auto writer = [&](int32_t bit, const std::atomic<int>& seen) {
    for (int i = 0; i < kRounds; i++) {
      // A varying pause, so that the raise falls at every point of the
      // program's take.
      for (int pause = (i * 37) % 1009; pause > 0 && !give_up.load(); pause--) {
      }
      if (bit == EXIT_REQUEST_CLOSE)
        window_event_hook(WINDOW_EVENT_CLOSE, 0, 0, nullptr);
      else
        exit_request_bits.fetch_or(EXIT_REQUEST_BREAK);
      for (int look = 0; look < 500 && seen.load() <= i; look++) {
      }
      std::unique_lock<std::mutex> lock(mutex);
      taken.wait(lock, [&] { return seen.load() > i || give_up; });
      if (give_up) return;
    }
  };
  std::thread close_writer(writer, EXIT_REQUEST_CLOSE, std::cref(seen_close));
  std::thread break_writer(writer, EXIT_REQUEST_BREAK, std::cref(seen_break));
  // A lost bit stops its writer for good: the rounds stop moving. The limit
  // is on the time without progress, not on the whole run, so a loaded
  // machine that runs the rounds slowly does not fail the test.
  auto stalled_since = std::chrono::steady_clock::now();
  int closes = 0, breaks = 0, idle = 0, last_total = 0;
  while (closes < kRounds || breaks < kRounds) {
    int32_t bits = exit_request_get();
    if (bits & (EXIT_REQUEST_CLOSE | EXIT_REQUEST_BREAK)) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (bits & EXIT_REQUEST_CLOSE) seen_close = ++closes;
        if (bits & EXIT_REQUEST_BREAK) seen_break = ++breaks;
      }
      taken.notify_all();
    } else if (++idle % 1024 == 0) {
      // Nothing raised for a while: on a single processor the writers run
      // only when this thread lets them (or when it is preempted, perhaps
      // between reading and clearing).
      std::this_thread::yield();
      auto now = std::chrono::steady_clock::now();
      if (closes + breaks != last_total) {
        last_total = closes + breaks;
        stalled_since = now;
      } else if (now - stalled_since > std::chrono::seconds(10)) {
        break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    give_up = true;
  }
  taken.notify_all();
  close_writer.join();
  break_writer.join();
  EXPECT_EQ(closes, kRounds);
  EXPECT_EQ(breaks, kRounds);
  program_state_reset();
}

TEST(WindowThreads, DropsReplacedWhileTheProgramReadsThem) {
  runtime_reset();
  // The window thread keeps replacing the held drop (finishing the old one);
  // the program reads names meanwhile. Every name read must belong to a drop
  // that was made, whole: never freed memory or a torn name. The window
  // thread goes on until the program has read enough names while it was
  // still dropping, whichever of the two the scheduler runs first; only a
  // hang reaches the time limit. Both let the other run now and then, so
  // that on a single processor they take turns instead of whole time slices.
  constexpr int kDropsAtLeast = 3000;
  constexpr int kNamesWanted = 300;
  std::atomic<int> names{0};
  std::atomic<bool> done{false};
  std::thread window([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kDropsAtLeast || (names.load() < kNamesWanted && std::chrono::steady_clock::now() < give_up);
         i++) {
      std::string a = "/drop/" + std::to_string(i) + "/first-name-of-some-length";
      std::string b = "/drop/" + std::to_string(i) + "/second";
      const char* made[] = {a.c_str(), b.c_str()};
      window_event_hook(WINDOW_EVENT_FILES_DROPPED, 0, 0, host_drop_make(made, 2));
      if (i % 8 == 7) std::this_thread::yield();
    }
    done = true;
  });
  for (int reads = 0; !done.load(); reads++) {
    uint32_t mark = string_temp_count;
    std::string n = string_text_take(file_drop_name((reads % 3) + 1, reads % 2));
    if (!n.empty()) {
      names++;
      EXPECT_EQ(n.rfind("/drop/", 0), 0u) << n;
      bool first = n.size() > 26 && n.compare(n.size() - 26, 26, "/first-name-of-some-length") == 0;
      bool second = n.size() > 7 && n.compare(n.size() - 7, 7, "/second") == 0;
      EXPECT_TRUE(first || second) << n;
    }
    file_drop_count();
    if (reads % 7 == 0) file_drop_finish();
    string_temps_release(mark, 0);
    if (reads % 8 == 7) std::this_thread::yield();
  }
  window.join();
  EXPECT_GE(names.load(), kNamesWanted);
  window_state_reset();
}

TEST(WindowThreads, TitleSetWhileStartUpReadsIt) {
  runtime_reset();
  // Start-up copies the title under the lock while the program keeps
  // replacing it: every copy is one whole title that was set.
  std::atomic<bool> done{false};
  std::thread startup([&] {
    for (int i = 0; i < 20000; i++) {
      std::lock_guard<std::mutex> lock(window_state.title_mutex);
      if (window_state.title) {
        std::string copy(window_state.title, window_state.title_length);
        EXPECT_TRUE(copy == "short" || copy == std::string(300, 'L')) << copy.size();
      }
    }
    done = true;
  });
  for (int i = 0; !done.load(); i++) {
    uint32_t mark = string_temp_count;
    window_title_set(string_new_copy_text(i & 1 ? "short" : std::string(300, 'L').c_str()));
    string_temps_release(mark, 0);
  }
  startup.join();
  window_state_reset();
}

}  // namespace
