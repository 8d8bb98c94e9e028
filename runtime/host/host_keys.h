// The host's keyboard state for the lock keys: the toggle and held state of
// the lock and modifier keys, pressing a lock key, and flushing pending
// console input.
//
// On Linux this talks to the X server over a connection of its own (not the
// toolkit's): toggles through Xkb's locked modifiers, held keys through the
// server's key map, lock changes through Xkb (or an XTest tap). The default
// Xkb key map binds no modifier to Scroll Lock, so the Scroll Lock toggle is
// then kept here: it flips on every press of the key the window reports
// (host_keys_scroll_key_pressed: a press without Ctrl, since Ctrl+Scroll Lock
// is Break) and on every tap. Without a display every lock reads off, no key
// is held and taps do nothing. A follower thread with
// a third connection reports lock changes as they happen (host_keys_follow).
//
// Every service goes through the function table host_keys_api so tests can
// fake it; host_keys_api_reset() puts the real host back.
#pragma once

#include <cstdint>

// Host key numbers (the classic virtual-key numbering).
enum HostVirtualKey : int32_t {
  HOST_VK_BACK = 8,
  HOST_VK_TAB = 9,
  HOST_VK_RETURN = 13,
  HOST_VK_CAPITAL = 20,
  HOST_VK_ESCAPE = 27,
  HOST_VK_SPACE = 32,
  HOST_VK_DELETE = 0x2E,
  HOST_VK_0 = 0x30,  // the digit keys 0x30..0x39 of the main block
  HOST_VK_8 = 0x38,
  HOST_VK_A = 0x41,  // the letter keys 0x41..0x5A
  HOST_VK_NUMLOCK = 144,
  HOST_VK_SCROLL = 145,
  HOST_VK_LSHIFT = 160,
  HOST_VK_RSHIFT = 161,
  HOST_VK_LCONTROL = 162,
  HOST_VK_RCONTROL = 163,
  HOST_VK_LMENU = 164,
  HOST_VK_RMENU = 165,
};

// Bits of a key state.
enum : int32_t {
  HOST_KEY_TOGGLED = 0x1,    // a lock key is on
  HOST_KEY_DOWN = 0x8000,    // the key is held down
};

struct HostKeysApi {
  // The state of a key: HOST_KEY_TOGGLED when a lock is on, HOST_KEY_DOWN
  // while the key is held. 0 for unknown keys and without a display.
  int32_t (*key_state)(int32_t vk);
  // Presses and releases the key (for the lock keys: toggles the lock).
  void (*key_tap)(int32_t vk);
  // Throws away console input not yet read (a no-op without a terminal).
  void (*console_input_flush)();
};

extern HostKeysApi host_keys_api;

// Puts the real implementations back.
void host_keys_api_reset();

inline int32_t host_key_state(int32_t vk) { return host_keys_api.key_state(vk); }
inline void host_key_tap(int32_t vk) { host_keys_api.key_tap(vk); }
inline void host_console_input_flush() { host_keys_api.console_input_flush(); }

// Opens the keyboard connection to the named display (null: $DISPLAY),
// closing an earlier one; false when it cannot be opened. Without a call the
// first query opens $DISPLAY once. The emulated Scroll Lock toggle starts off.
bool host_keys_connect(const char* display_name);
// Closes the connection; later queries answer as without a display.
void host_keys_disconnect();
// True while a connection is open.
bool host_keys_connected();
// True when the Scroll Lock toggle is kept here (no Xkb modifier for it).
bool host_keys_scroll_lock_emulated();

// ---- following the host's locks -------------------------------------------------------

// The three lock toggles as the host holds them.
struct HostLockToggles {
  bool caps;
  bool num;
  bool scroll;
};

// Starts following the host's lock toggles: host_hooks.lock_toggles_changed
// (host_hooks.h, read once here) runs with the new toggles whenever one changes, on a thread of this module's own that sleeps
// in the X connection until Xkb reports a change of the locked modifiers
// (state-notify events), or until the emulated Scroll Lock flips (a press of
// the key reported by host_keys_scroll_key_pressed, or a tap). It runs once
// at the start with the toggles as they are then. False without a display or
// without Xkb, without the hook, and when a follower runs already (nothing
// more follows then), and when its thread could not start: then
// *thread_error (when given) gets the host error number, else 0.
// display_name null: $DISPLAY. Start-up calls it once.
bool host_keys_follow(const char* display_name = nullptr, int* thread_error = nullptr);
// The window layer saw a press (not a repeat) of the Scroll Lock key without
// Ctrl (Ctrl+Scroll Lock is Break and leaves the toggle). Flips the emulated
// toggle when no modifier is bound to the key. No Xlib call and no lock:
// safe inside the window layer's event filter.
void host_keys_scroll_key_pressed();
// Changes reported to the follower's callback so far (tests).
uint32_t host_keys_follow_reports();

// The real implementations, for tests that wrap them.
int32_t host_real_key_state(int32_t vk);
void host_real_key_tap(int32_t vk);
void host_real_console_input_flush();
