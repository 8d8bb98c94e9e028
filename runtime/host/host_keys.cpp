// The host's lock and modifier keys on X11, over a display connection of
// this module's own (the toolkit keeps its own connection and thread).
#include "runtime/host/host_keys.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "runtime/host/host.h"
#include "runtime/host/host_hooks.h"
#include "runtime/host/host_window.h"

// The X headers come last: they define macros (min, max, Bool, ...) that
// would break the standard headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// Everything below runs under this lock: Xlib connections are not shared
// between threads without it, and the program thread (lock statements) and
// the event thread (lock-key sync) both ask.
std::mutex keys_mutex;
Display* keys_display = nullptr;
bool keys_connect_tried = false;
bool keys_have_xkb = false;
bool keys_have_xtest = false;

// The Scroll Lock toggle kept here when no modifier is bound to the key
// (written by the window thread's key filter and by taps).
std::atomic<bool> scroll_toggle{false};
// True once a connection found no modifier bound to Scroll Lock.
std::atomic<bool> scroll_emulated{false};
// Wakes the follower thread (an eventfd), -1 while none runs.
std::atomic<int> follow_wake_fd{-1};
std::atomic<uint32_t> follow_reports{0};

void follow_wake() {
  int fd = follow_wake_fd.load();
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
}

void close_locked() {
  if (keys_display) XCloseDisplay(keys_display);
  keys_display = nullptr;
  keys_have_xkb = false;
  keys_have_xtest = false;
  scroll_toggle = false;
}

// Opens the named display (null: $DISPLAY).
bool open_locked(const char* name) {
  close_locked();
  keys_connect_tried = true;
  host_window_xlib_init();
  if (!name) name = getenv("DISPLAY");
  Display* d = name && *name ? XOpenDisplay(name) : nullptr;
  if (!d) return false;
  host_window_xlib_watch(d);
  int opcode, event, error;
  int major = XkbMajorVersion, minor = XkbMinorVersion;
  keys_have_xkb = XkbQueryExtension(d, &opcode, &event, &error, &major, &minor);
  int ev, er, tmaj, tmin;
  keys_have_xtest = XTestQueryExtension(d, &ev, &er, &tmaj, &tmin);
  keys_display = d;
  scroll_emulated = !keys_have_xkb || XkbKeysymToModifiers(d, XK_Scroll_Lock) == 0;
  return true;
}

// The connection, opened from $DISPLAY on first use.
Display* display_locked() {
  if (!keys_connect_tried) open_locked(nullptr);
  return keys_display;
}

}  // namespace

bool host_keys_connect(const char* display_name) {
  std::lock_guard<std::mutex> lock(keys_mutex);
  return open_locked(display_name);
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

namespace {

// The key symbols of a host key number (up to three; 0 ends the list).
void keysyms_of(int32_t vk, KeySym out[3]) {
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

bool held_in(Display* d, const char keys[32], int32_t vk) {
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
unsigned lock_mask_locked(Display* d, int32_t vk) {
  if (!keys_have_xkb) return 0;
  KeySym s = vk == HOST_VK_CAPITAL ? XK_Caps_Lock : vk == HOST_VK_NUMLOCK ? XK_Num_Lock : XK_Scroll_Lock;
  return XkbKeysymToModifiers(d, s);
}

bool is_lock_key(int32_t vk) {
  return vk == HOST_VK_CAPITAL || vk == HOST_VK_NUMLOCK || vk == HOST_VK_SCROLL;
}

}  // namespace

// ---- the real services ----------------------------------------------------------------------

int32_t host_real_key_state(int32_t vk) {
  std::lock_guard<std::mutex> lock(keys_mutex);
  Display* d = display_locked();
  if (!d) return 0;
  char keys[32];
  XQueryKeymap(d, keys);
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

namespace {

void xtest_tap_locked(Display* d, int32_t vk) {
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

}  // namespace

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
      follow_wake();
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

// ---- the follower ------------------------------------------------------------------------

void host_keys_scroll_key_pressed() {
  if (!scroll_emulated.load()) return;
  scroll_toggle = !scroll_toggle;
  follow_wake();
}

uint32_t host_keys_follow_reports() { return follow_reports.load(); }

namespace {

struct Follower {
  Display* d;
  int wake_fd;
  unsigned caps_mask, num_mask, scroll_mask;
  void (*on_change)(HostLockToggles);
};

HostLockToggles toggles_from(const Follower& f, unsigned locked) {
  HostLockToggles t;
  t.caps = f.caps_mask && (locked & f.caps_mask);
  t.num = f.num_mask && (locked & f.num_mask);
  t.scroll = f.scroll_mask ? (locked & f.scroll_mask) != 0 : scroll_toggle.load();
  return t;
}

bool toggles_equal(HostLockToggles a, HostLockToggles b) {
  return a.caps == b.caps && a.num == b.num && a.scroll == b.scroll;
}

// Sleeps in poll() on the connection and the wake descriptor; every Xkb
// state notification and every wake is one look at the toggles, and a change
// is reported.
void follower_run(void* arg) {
  Follower f = *static_cast<Follower*>(arg);
  delete static_cast<Follower*>(arg);
  unsigned locked = 0;
  XkbStateRec st;
  if (XkbGetState(f.d, XkbUseCoreKbd, &st) == Success) locked = st.locked_mods;
  HostLockToggles last = toggles_from(f, locked);
  follow_reports.fetch_add(1);
  f.on_change(last);
  for (;;) {
    pollfd fds[2] = {{ConnectionNumber(f.d), POLLIN, 0}, {f.wake_fd, POLLIN, 0}};
    if (XPending(f.d) == 0 && poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t drained;
      ssize_t n = read(f.wake_fd, &drained, sizeof drained);
      (void)n;
    }
    while (XPending(f.d) > 0) {
      XEvent e;
      XNextEvent(f.d, &e);
      XkbEvent* xkb = reinterpret_cast<XkbEvent*>(&e);
      if (xkb->any.xkb_type == XkbStateNotify) locked = xkb->state.locked_mods;
    }
    HostLockToggles now = toggles_from(f, locked);
    if (toggles_equal(now, last)) continue;
    last = now;
    follow_reports.fetch_add(1);
    f.on_change(now);
  }
}

}  // namespace

bool host_keys_follow(const char* display_name, int* thread_error) {
  if (thread_error) *thread_error = 0;
  void (*on_change)(HostLockToggles) = host_hooks.lock_toggles_changed;
  if (!on_change || follow_wake_fd.load() >= 0) return false;
  {
    std::lock_guard<std::mutex> lock(keys_mutex);
    display_locked();  // fixes whether Scroll Lock is emulated
  }
  const char* name = display_name ? display_name : getenv("DISPLAY");
  Display* d = name && *name ? XOpenDisplay(name) : nullptr;
  if (!d) return false;
  host_window_xlib_watch(d);
  int opcode, event, error;
  int major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    return false;
  }
  // Only changes of the locked modifiers wake the follower.
  XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask, XkbModifierLockMask);
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    XCloseDisplay(d);
    return false;
  }
  auto* f = new Follower{d, fd, XkbKeysymToModifiers(d, XK_Caps_Lock), XkbKeysymToModifiers(d, XK_Num_Lock),
                         XkbKeysymToModifiers(d, XK_Scroll_Lock), on_change};
  XFlush(d);
  follow_wake_fd = fd;
  const int started = host_thread_create(follower_run, f, "ovr-locks");
  if (started != 0) {
    if (thread_error) *thread_error = started;
    follow_wake_fd = -1;
    close(fd);
    XCloseDisplay(d);
    delete f;
    return false;
  }
  return true;
}

void host_real_console_input_flush() {
  if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

namespace {

constexpr HostKeysApi host_keys_api_real = {
    host_real_key_state,
    host_real_key_tap,
    host_real_console_input_flush,
};

}  // namespace

HostKeysApi host_keys_api = host_keys_api_real;

void host_keys_api_reset() { host_keys_api = host_keys_api_real; }
