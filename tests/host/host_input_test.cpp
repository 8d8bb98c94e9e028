// Simulated input against a real X server (Xvfb): a test window records the
// events that simulated clicks and typing produce through XTest.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/string_engine.h"
#include "runtime/files/sim_input.h"
#include "runtime/host/host_input.h"
#include "tests/host/host_display_support.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

// Maps a 400x300 window for the runtime's input layer to aim at and opens a client of its own on
// the same display to record what arrives there.
class InputX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    HOST_TEST_NEEDS_DISPLAY();
    runtime_text_screen_setup();
    host_input_api_reset();
    ASSERT_TRUE(host_input_connect(test_display()));
    x = XOpenDisplay(test_display());
    ASSERT_NE(x, nullptr);
    XSetWindowAttributes a{};
    // Override-redirect keeps a window manager from moving the window; at root 0,0 its coordinates
    // equal the screen's, so a click at 60,60 is reported at 60,60.
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask |
                   StructureNotifyMask;
    w = XCreateWindow(x, DefaultRootWindow(x), 0, 0, 400, 300, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(x, w);
    XEvent ev;
    // Focus can only go to a viewable window, so this waits for MapNotify, which
    // StructureNotifyMask delivers.
    do XNextEvent(x, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(x, w, RevertToParent, CurrentTime);
    XSync(x, False);
    // Drops the map and configure events of setup so each test records only its own input.
    drain();
  }
  void TearDown() override {
    if (x) {
      XDestroyWindow(x, w);
      XCloseDisplay(x);
    }
    host_input_disconnect();
  }
  void drain() {
    // XSync first so every event the server has for this client is queued before XPending is read.
    XSync(x, False);
    while (XPending(x)) {
      XEvent ev;
      XNextEvent(x, &ev);
    }
  }
  // The recorded events, as "press a", "release Shift_L", "button+ 3 @50,60",
  // "motion 50,60"; modifiers held are written as [S] and [C].
  std::vector<std::string> recorded(bool with_motion) {
    XSync(x, False);
    std::vector<std::string> out;
    while (XPending(x)) {
      XEvent ev;
      XNextEvent(x, &ev);
      auto mods = [](unsigned state) {
        std::string m;
        if (state & ShiftMask) m += "[S]";
        if (state & ControlMask) m += "[C]";
        return m;
      };
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        // Group 0, level 0 gives the unshifted name, so a shifted key reads as its base key plus
        // [S]: "!" reads "1[S]".
        KeySym sym = XkbKeycodeToKeysym(x, KeyCode(ev.xkey.keycode), 0, 0);
        const char* name = XKeysymToString(sym);
        out.push_back(std::string(ev.type == KeyPress ? "press " : "release ") + (name ? name : "?") +
                      mods(ev.xkey.state));
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        out.push_back(std::string(ev.type == ButtonPress ? "button+ " : "button- ") + std::to_string(ev.xbutton.button) +
                      " @" + std::to_string(ev.xbutton.x) + "," + std::to_string(ev.xbutton.y));
      } else if (ev.type == MotionNotify && with_motion) {
        out.push_back("motion " + std::to_string(ev.xmotion.x) + "," + std::to_string(ev.xmotion.y));
      }
    }
    return out;
  }
  Display* x = nullptr;
  Window w = 0;
};

// Program button 2 becomes X button 3 and 3 becomes X 2; button 0 given 0 still clicks X button 1.
TEST_F(InputX11, ClickMovesAndUsesTheXButtonOfEachProgramButton) {
  const struct {
    int32_t button, given;
    int32_t x_button;
  } cases[] = {{1, 1, 1}, {2, 1, 3}, {3, 1, 2}, {0, 0, 1}};
  int32_t px = 50;
  for (auto& c : cases) {
    // Each click goes 10 pixels further right (60, 70, 80, 90), so every click moves the pointer
    // and yields one motion event.
    px += 10;
    input_simulate_click(px, 60, c.button, c.given);
    std::string at = " @" + std::to_string(px) + ",60";
    std::vector<std::string> want = {"motion " + std::to_string(px) + ",60",
                                     "button+ " + std::to_string(c.x_button) + at,
                                     "button- " + std::to_string(c.x_button) + at};
    // Exactly one move, press and release are expected, the two buttons at the click's point.
    EXPECT_EQ(recorded(true), want) << "program button " << c.button;
  }
}

// Capitals and "!" are typed under Shift_L, control code 3 under Control_L, and a NUL byte
// followed by a code gives a special key: "\0H" Up, "\0S" Delete.
TEST_F(InputX11, TypingPressesTheKeysWithShiftAndControl) {
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a", {"press a", "release a"}},
      {"A", {"press Shift_L", "press a[S]", "release a[S]", "release Shift_L[S]"}},
      {"!", {"press Shift_L", "press 1[S]", "release 1[S]", "release Shift_L[S]"}},
      {"\x03", {"press Control_L", "press c[C]", "release c[C]", "release Control_L[C]"}},
      {"\t\r", {"press Tab", "release Tab", "press Return", "release Return"}},
      {std::string("\0H\0S", 4), {"press Up", "release Up", "press Delete", "release Delete"}},
  };
  for (auto& c : cases) {
    input_simulate_typing(heap_var(c.text));
    // Motion is left out, so pointer events cannot disturb the key lists.
    std::vector<std::string> got = recorded(false);
    EXPECT_EQ(got, c.want);
  }
}

TEST(InputNoDisplay, EverythingIsQuietlyNothing) {
  host_input_disconnect();
  // No server answers on display 99, so the connection must fail.
  EXPECT_FALSE(host_input_connect(":9999"));
  host_input_api_reset();
  // With nothing connected these calls must return without effect, and no key reads as needing
  // Shift.
  host_input_api.pointer_move(1, 1);
  host_input_api.key('a', true);
  host_input_api.key('a', false);
  EXPECT_FALSE(host_input_api.key_needs_shift('A'));
  host_input_disconnect();
}

}  // namespace
