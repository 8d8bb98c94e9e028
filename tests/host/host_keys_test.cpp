/*
 * Tests the runtime's reading and setting of the keyboard's lock and key state against a real X
 * server, and its quiet behaviour without one. The fixture connects host_keys to the test display,
 * saves the Caps and Num Lock toggles, and opens a second client that fakes physical key presses
 * through XTest and reads server state through XKB. TearDown taps back any lock a test left
 * changed. The tests cover taps, the program's lock statements, held keys, an emulated Scroll
 * Lock, copying the locks into the runtime's key state and BIOS flags, and a follower that reports
 * lock changes made by any client.
 */
#include "runtime/host/host_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/display/key_callbacks.h"
#include "runtime/display/key_input.h"
#include "runtime/host/host.h"
#include "runtime/host/host_hooks.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

// The X headers last: they define macros that clash with the standard headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// Turns a missing display from a skip into a failure, so a run that should have an X server cannot
// pass by skipping every display test.
bool display_required() { return getenv("OVR_REQUIRE_DISPLAY") != nullptr; }

TEST(HostKeys, WithoutADisplayLocksReadOffAndTapsDoNothing) {
  // With an empty display name the connection fails; every key then reads 0, and taps change
  // nothing.
  EXPECT_FALSE(host_keys_connect(""));
  EXPECT_FALSE(host_keys_connected());
  for (int32_t vk : {HOST_VK_CAPITAL, HOST_VK_NUMLOCK, HOST_VK_SCROLL, HOST_VK_LSHIFT, HOST_VK_RETURN})
    EXPECT_EQ(host_real_key_state(vk), 0) << vk;
  host_real_key_tap(HOST_VK_CAPITAL);
  host_real_key_tap(HOST_VK_SCROLL);
  EXPECT_EQ(host_real_key_state(HOST_VK_CAPITAL), 0);
  EXPECT_EQ(host_real_key_state(HOST_VK_SCROLL), 0);
  EXPECT_FALSE(host_keys_scroll_lock_emulated());
}

// Against a real X server (Xvfb): the locks are read and set for real.
class HostKeysDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!*test_display()) {
      if (display_required()) FAIL() << "OVR_REQUIRE_DISPLAY is set but no display is given";
      GTEST_SKIP() << "no X display";
    }
    ASSERT_TRUE(host_keys_connect(test_display())) << test_display();
    host_keys_api_reset();
    // Only the toggled bit is saved, so a key that happens to be held does not count as a change
    // to undo.
    caps_before = host_real_key_state(HOST_VK_CAPITAL) & HOST_KEY_TOGGLED;
    num_before = host_real_key_state(HOST_VK_NUMLOCK) & HOST_KEY_TOGGLED;
    x = XOpenDisplay(test_display());
    ASSERT_NE(x, nullptr);
  }
  void TearDown() override {
    // A fixture that skipped or failed before connecting has nothing to restore.
    if (!host_keys_connected()) return;
    // Leave the server's locks as they were.
    if ((host_real_key_state(HOST_VK_CAPITAL) & HOST_KEY_TOGGLED) != caps_before) host_real_key_tap(HOST_VK_CAPITAL);
    if ((host_real_key_state(HOST_VK_NUMLOCK) & HOST_KEY_TOGGLED) != num_before) host_real_key_tap(HOST_VK_NUMLOCK);
    if (x) XCloseDisplay(x);
    host_keys_disconnect();
  }
  // Holds or lets go of a key on the server, as a person would.
  void physical(KeySym sym, bool down) {
    // XSync makes the server handle the faked event before the next state is read.
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), down ? True : False, CurrentTime);
    XSync(x, False);
  }
  int32_t caps_before = 0, num_before = 0;
  Display* x = nullptr;
};

TEST_F(HostKeysDisplay, CapsAndNumLockTapsToggleTheServersLocks) {
  for (int32_t vk : {HOST_VK_CAPITAL, HOST_VK_NUMLOCK}) {
    int32_t before = host_real_key_state(vk) & HOST_KEY_TOGGLED;
    host_real_key_tap(vk);
    // One tap flips the bit and a second flips it back: from 0 the first read is HOST_KEY_TOGGLED,
    // then 0 again.
    EXPECT_EQ(host_real_key_state(vk) & HOST_KEY_TOGGLED, before ^ HOST_KEY_TOGGLED) << vk;
    host_real_key_tap(vk);
    EXPECT_EQ(host_real_key_state(vk) & HOST_KEY_TOGGLED, before) << vk;
  }
}

TEST_F(HostKeysDisplay, LockStatementsSetAndReadTheRealLocks) {
  error_state_reset();
  // As the expectations show, 1 turns the lock on and 2 turns it off; 0 from off and 3 from on
  // each read as a change; a state of -1 is on and 0 is off.
  caps_lock_set(1);
  EXPECT_EQ(caps_lock_state(), -1);
  caps_lock_set(1);
  EXPECT_EQ(caps_lock_state(), -1);
  caps_lock_set(2);
  EXPECT_EQ(caps_lock_state(), 0);
  caps_lock_set(0);
  EXPECT_EQ(caps_lock_state(), -1);
  num_lock_set(2);
  EXPECT_EQ(num_lock_state(), 0);
  num_lock_set(1);
  EXPECT_EQ(num_lock_state(), -1);
  num_lock_set(3);
  EXPECT_EQ(num_lock_state(), 0);
  // Another client sees the same state: the change happened on the server.
  XkbStateRec state;
  ASSERT_EQ(XkbGetState(x, XkbUseCoreKbd, &state), Success);
  // Caps was left on by the last caps_lock_set, so this separate client must see its modifier
  // locked.
  EXPECT_NE(state.locked_mods & XkbKeysymToModifiers(x, XK_Caps_Lock), 0u);
}

TEST_F(HostKeysDisplay, ALockReadsOnWhileItsKeyIsHeld) {
  // Starts with Caps off, so the held press reads toggled and down, and after the release only
  // toggled remains.
  caps_lock_set(2);
  physical(XK_Caps_Lock, true);  // the press turns Caps Lock on
  int32_t state = host_real_key_state(HOST_VK_CAPITAL);
  physical(XK_Caps_Lock, false);
  EXPECT_EQ(state, HOST_KEY_TOGGLED | HOST_KEY_DOWN);
  EXPECT_EQ(host_real_key_state(HOST_VK_CAPITAL), HOST_KEY_TOGGLED);
}

TEST_F(HostKeysDisplay, HeldModifiersAndKeysReadDown) {
  physical(XK_Shift_L, true);
  physical(XK_Return, true);
  EXPECT_EQ(host_real_key_state(HOST_VK_LSHIFT), HOST_KEY_DOWN);
  // Left and right Shift are told apart: only Shift_L is held, so the right one reads 0.
  EXPECT_EQ(host_real_key_state(HOST_VK_RSHIFT), 0);
  EXPECT_EQ(host_real_key_state(HOST_VK_RETURN), HOST_KEY_DOWN);
  physical(XK_Return, false);
  physical(XK_Shift_L, false);
  EXPECT_EQ(host_real_key_state(HOST_VK_LSHIFT), 0);
  EXPECT_EQ(host_real_key_state(HOST_VK_RETURN), 0);
}

TEST_F(HostKeysDisplay, ScrollLockBehavesAsALockKey) {
  // Scroll Lock's toggle is kept by the host only while no modifier is bound to it; otherwise
  // there is nothing emulated to test.
  if (!host_keys_scroll_lock_emulated()) GTEST_SKIP() << "the key map binds a modifier to Scroll Lock";
  int32_t before = host_real_key_state(HOST_VK_SCROLL) & HOST_KEY_TOGGLED;
  host_real_key_tap(HOST_VK_SCROLL);
  EXPECT_EQ(host_real_key_state(HOST_VK_SCROLL) & HOST_KEY_TOGGLED, before ^ HOST_KEY_TOGGLED);
  // A press of the key, as the window reports it, toggles it back; the key
  // reads down while held, and queries toggle nothing.
  physical(XK_Scroll_Lock, true);
  // Stands for the window reporting the press; the lock flips back to its first state, and the
  // second read shows a query does not flip it again.
  host_keys_scroll_key_pressed();
  EXPECT_EQ(host_real_key_state(HOST_VK_SCROLL), before | HOST_KEY_DOWN);
  EXPECT_EQ(host_real_key_state(HOST_VK_SCROLL), before | HOST_KEY_DOWN) << "one press toggles once";
  physical(XK_Scroll_Lock, false);
  EXPECT_EQ(host_real_key_state(HOST_VK_SCROLL), before);
  error_state_reset();
  scroll_lock_set(1);
  EXPECT_EQ(scroll_lock_state(), -1);
  scroll_lock_set(2);
  EXPECT_EQ(scroll_lock_state(), 0);
}

TEST_F(HostKeysDisplay, SyncBringsTheServersLocksIntoTheKeyCores) {
  // Clears the runtime's key state so the sync alone sets what is read below.
  runtime_reset();
  caps_lock_set(1);
  num_lock_set(2);
  lock_keys_sync();
  EXPECT_EQ(key_held_contains(KEY_CAPS_LOCK), 1);
  EXPECT_EQ(key_held_contains(KEY_NUM_LOCK), 0);
  // In the BIOS keyboard flag byte 0x40 is Caps Lock and 0x20 Num Lock: Caps on and Num off gives
  // 0x40, the reverse 0x20.
  EXPECT_EQ(conventional_memory.load(BIOS_KEY_FLAGS_1) & 0x60, 0x40);
  caps_lock_set(2);
  num_lock_set(1);
  lock_keys_sync();
  EXPECT_EQ(key_held_contains(KEY_CAPS_LOCK), 0);
  EXPECT_EQ(key_held_contains(KEY_NUM_LOCK), 1);
  EXPECT_EQ(conventional_memory.load(BIOS_KEY_FLAGS_1) & 0x60, 0x20);
}

// The follower reports the toggles once at its start and then every change
// made on the server, by anyone, without being asked.
std::mutex follow_mutex;
// Written by the follower's hook and read by the test's waits, so both go through follow_mutex.
std::vector<HostLockToggles> follow_seen;
void follow_record(HostLockToggles t) {
  std::lock_guard<std::mutex> lock(follow_mutex);
  follow_seen.push_back(t);
}
// True only when the newest report matches both locks, so an older matching report does not count.
bool follow_last_is(bool caps, bool num) {
  std::lock_guard<std::mutex> lock(follow_mutex);
  return !follow_seen.empty() && follow_seen.back().caps == caps && follow_seen.back().num == num;
}

TEST_F(HostKeysDisplay, FollowerReportsLockChangesAsTheyHappen) {
  caps_lock_set(2);
  num_lock_set(2);
  // With no hook set the follower has nowhere to report and refuses to start.
  host_hooks.lock_toggles_changed = nullptr;
  EXPECT_FALSE(host_keys_follow(test_display())) << "nobody to report to";
  host_hooks.lock_toggles_changed = follow_record;
  ASSERT_TRUE(host_keys_follow(test_display()));
  EXPECT_FALSE(host_keys_follow(test_display())) << "one follower per process";
  // The report made at the start must show both locks off, as set above.
  ASSERT_TRUE(wait_until([] { return follow_last_is(false, false); }));
  const struct {
    bool caps, num;
  } steps[] = {{true, false}, {true, true}, {false, true}, {false, false}};
  for (const auto& step : steps) {
    // Counted before each change so that exactly one new report can be required.
    uint32_t reports = host_keys_follow_reports();
    // Another client changes the locks, as a user's keyboard would.
    unsigned caps = XkbKeysymToModifiers(x, XK_Caps_Lock), num = XkbKeysymToModifiers(x, XK_Num_Lock);
    // Only the Caps and Num modifiers are touched; each step changes exactly one lock from the
    // step before, so each step yields a single report.
    XkbLockModifiers(x, XkbUseCoreKbd, caps | num, (step.caps ? caps : 0) | (step.num ? num : 0));
    XSync(x, False);
    EXPECT_TRUE(wait_until([&] { return follow_last_is(step.caps, step.num); }))
        << step.caps << " " << step.num;
    EXPECT_EQ(host_keys_follow_reports(), reports + 1) << "one report per change";
  }
}

}  // namespace
