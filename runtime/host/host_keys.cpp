// The host's lock and modifier keys on X11, over a display connection of
// this module's own (the toolkit keeps its own connection and thread).
#include "runtime/host/host_keys.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

// The X headers come last: they define macros (min, max, Bool, ...) that
// would break the standard headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Everything below runs under this lock: Xlib connections are not shared
// between threads without it, and the program thread (lock statements) and
// the event thread (lock-key sync) both ask.
static std::mutex keys_mutex;
static Display* keys_display = nullptr;
static bool keys_connect_tried = false;
static bool keys_have_xkb = false;
static bool keys_have_xtest = false;

// The Scroll Lock toggle kept here when no modifier is bound to the key.
static bool scroll_toggle = false;
static bool scroll_was_down = false;

static void close_locked() {
  if (keys_display) XCloseDisplay(keys_display);
  keys_display = nullptr;
  keys_have_xkb = false;
  keys_have_xtest = false;
  scroll_toggle = false;
  scroll_was_down = false;
}

static bool open_locked(const char* name) {
  close_locked();
  keys_connect_tried = true;
  if (!name || !*name) return false;
  Display* d = XOpenDisplay(name);
  if (!d) return false;
  int opcode, event, error;
  int major = XkbMajorVersion, minor = XkbMinorVersion;
  keys_have_xkb = XkbQueryExtension(d, &opcode, &event, &error, &major, &minor);
  int ev, er, tmaj, tmin;
  keys_have_xtest = XTestQueryExtension(d, &ev, &er, &tmaj, &tmin);
  keys_display = d;
  return true;
}

// The connection, opened from $DISPLAY on first use.
static Display* display_locked() {
  if (!keys_connect_tried) open_locked(getenv("DISPLAY"));
  return keys_display;
}

bool host_keys_connect(const char* display_name) {
  std::lock_guard<std::mutex> lock(keys_mutex);
  return open_locked(display_name ? display_name : getenv("DISPLAY"));
}

void host_keys_disconnect() {
  std::lock_guard<std::mutex> lock(keys_mutex);
  close_locked();
  keys_connect_tried = true;
}

bool host_keys_connected() {
  std::lock_guard<std::mutex> lock(keys_mutex);
  return keys_display != nullptr;
}

// ---- key names --------------------------------------------------------------------------

// The key symbols of a host key number (up to three; 0 ends the list).
static void keysyms_of(int32_t vk, KeySym out[3]) {
  out[0] = out[1] = out[2] = 0;
  if (vk >= HOST_VK_0 && vk <= HOST_VK_0 + 9) {
    out[0] = XK_0 + KeySym(vk - HOST_VK_0);
    return;
  }
  if (vk >= HOST_VK_A && vk <= HOST_VK_A + 25) {
    out[0] = XK_a + KeySym(vk - HOST_VK_A);
    return;
  }
  switch (vk) {
    case HOST_VK_BACK: out[0] = XK_BackSpace; break;
    case HOST_VK_TAB: out[0] = XK_Tab; out[1] = XK_ISO_Left_Tab; break;
    case HOST_VK_RETURN: out[0] = XK_Return; out[1] = XK_KP_Enter; break;
    case HOST_VK_CAPITAL: out[0] = XK_Caps_Lock; break;
    case HOST_VK_ESCAPE: out[0] = XK_Escape; break;
    case HOST_VK_SPACE: out[0] = XK_space; break;
    case HOST_VK_DELETE: out[0] = XK_Delete; out[1] = XK_KP_Delete; break;
    case HOST_VK_NUMLOCK: out[0] = XK_Num_Lock; break;
    case HOST_VK_SCROLL: out[0] = XK_Scroll_Lock; break;
    case HOST_VK_LSHIFT: out[0] = XK_Shift_L; break;
    case HOST_VK_RSHIFT: out[0] = XK_Shift_R; break;
    case HOST_VK_LCONTROL: out[0] = XK_Control_L; break;
    case HOST_VK_RCONTROL: out[0] = XK_Control_R; break;
    case HOST_VK_LMENU: out[0] = XK_Alt_L; out[1] = XK_Meta_L; break;
    case HOST_VK_RMENU: out[0] = XK_Alt_R; out[1] = XK_ISO_Level3_Shift; out[2] = XK_Meta_R; break;
    default: break;
  }
}

static bool held_in(Display* d, const char keys[32], int32_t vk) {
  KeySym syms[3];
  keysyms_of(vk, syms);
  for (KeySym s : syms) {
    if (!s) break;
    KeyCode kc = XKeysymToKeycode(d, s);
    if (kc && (keys[kc / 8] & (1 << (kc % 8)))) return true;
  }
  return false;
}

// The Xkb modifier bound to a lock key, 0 when none.
static unsigned lock_mask_locked(Display* d, int32_t vk) {
  if (!keys_have_xkb) return 0;
  KeySym s = vk == HOST_VK_CAPITAL ? XK_Caps_Lock : vk == HOST_VK_NUMLOCK ? XK_Num_Lock : XK_Scroll_Lock;
  return XkbKeysymToModifiers(d, s);
}

static bool is_lock_key(int32_t vk) {
  return vk == HOST_VK_CAPITAL || vk == HOST_VK_NUMLOCK || vk == HOST_VK_SCROLL;
}

// Flips the kept Scroll Lock toggle on each new press of the key seen here.
static void scroll_sample_locked(Display* d, const char keys[32]) {
  if (lock_mask_locked(d, HOST_VK_SCROLL) != 0) return;
  bool down = held_in(d, keys, HOST_VK_SCROLL);
  if (down && !scroll_was_down) scroll_toggle = !scroll_toggle;
  scroll_was_down = down;
}

// ---- the real services ----------------------------------------------------------------------

int32_t host_real_key_state(int32_t vk) {
  std::lock_guard<std::mutex> lock(keys_mutex);
  Display* d = display_locked();
  if (!d) return 0;
  char keys[32];
  XQueryKeymap(d, keys);
  scroll_sample_locked(d, keys);
  int32_t state = held_in(d, keys, vk) ? HOST_KEY_DOWN : 0;
  if (is_lock_key(vk)) {
    unsigned mask = lock_mask_locked(d, vk);
    if (mask) {
      XkbStateRec xkb;
      if (XkbGetState(d, XkbUseCoreKbd, &xkb) == Success && (xkb.locked_mods & mask)) state |= HOST_KEY_TOGGLED;
    } else if (vk == HOST_VK_SCROLL && scroll_toggle) {
      state |= HOST_KEY_TOGGLED;
    }
  }
  return state;
}

static void xtest_tap_locked(Display* d, int32_t vk) {
  if (!keys_have_xtest) return;
  KeySym syms[3];
  keysyms_of(vk, syms);
  if (!syms[0]) return;
  KeyCode kc = XKeysymToKeycode(d, syms[0]);
  if (!kc) return;
  XTestFakeKeyEvent(d, kc, True, CurrentTime);
  XTestFakeKeyEvent(d, kc, False, CurrentTime);
  XSync(d, False);
}

void host_real_key_tap(int32_t vk) {
  std::lock_guard<std::mutex> lock(keys_mutex);
  Display* d = display_locked();
  if (!d) return;
  if (is_lock_key(vk)) {
    unsigned mask = lock_mask_locked(d, vk);
    if (mask) {
      XkbStateRec xkb;
      if (XkbGetState(d, XkbUseCoreKbd, &xkb) != Success) return;
      XkbLockModifiers(d, XkbUseCoreKbd, mask, (xkb.locked_mods & mask) ? 0 : mask);
      XSync(d, False);
      return;
    }
    if (vk == HOST_VK_SCROLL) {
      scroll_toggle = !scroll_toggle;
      return;
    }
  }
  xtest_tap_locked(d, vk);
}

bool host_keys_scroll_lock_emulated() {
  std::lock_guard<std::mutex> lock(keys_mutex);
  Display* d = display_locked();
  return d && lock_mask_locked(d, HOST_VK_SCROLL) == 0;
}

void host_real_console_input_flush() {
  if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

static constexpr HostKeysApi host_keys_api_real = {
    host_real_key_state,
    host_real_key_tap,
    host_real_console_input_flush,
};
HostKeysApi host_keys_api = host_keys_api_real;

void host_keys_api_reset() { host_keys_api = host_keys_api_real; }
