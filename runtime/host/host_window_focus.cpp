// The window layer and the focus: keys let go while another window had the
// focus, the modifiers held as it comes back, and the key events that wait
// behind it (see host_window_layer.h). Runs in the loop, on the window
// thread, outside Xlib's converters.
#include <GL/freeglut.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "runtime/host/host_window_layer.h"

namespace {

bool key_in(const char vector[32], uint32_t keycode) { return (vector[keycode / 8] >> (keycode % 8)) & 1; }

// A key event as the filter would have taken it: freeglut's turn (at once:
// the event goes back at the head of Xlib's queue, and the loop's own queue
// is empty by then), then the records the filter leaves after it.
void key_event_deliver(XKeyEvent key) {
  KeyEventRecords out;
  bool keep = xwindow_key_event(&key, &out);
  if (keep) {
    XEvent e{};
    e.xkey = key;
    XPutBackEvent(xwindow.dpy, &e);
    glutMainLoopEvent();
  }
  for (int32_t i = 0; i < out.count; i++) xwindow_record_handle(out.records[i]);
}

// The modifier held on a key, by its key code, when freeglut reports the key
// by the name of a modifier (AltGr, ISO_Level3_Shift on many layouts, is no
// Alt to the program, since freeglut never reports it); 0 for other keys.
int32_t held_modifier(uint32_t keycode) {
  int32_t bit = 0;
  switch (host_window_scan_code(keycode)) {
    case 0x2A: bit = HOST_HELD_LEFT_SHIFT; break;
    case 0x36: bit = HOST_HELD_RIGHT_SHIFT; break;
    case 0x1D: bit = HOST_HELD_LEFT_CTRL; break;
    case 0x11D: bit = HOST_HELD_RIGHT_CTRL; break;
    case 0x38: bit = HOST_HELD_LEFT_ALT; break;
    case 0x138: bit = HOST_HELD_RIGHT_ALT; break;
    case 0x46: return HOST_HELD_SCROLL_LOCK;
    default: return 0;
  }
  switch (XkbKeycodeToKeysym(xwindow.dpy, KeyCode(keycode), 0, 0)) {
    case XK_Shift_L: case XK_Shift_R:
    case XK_Control_L: case XK_Control_R:
    case XK_Alt_L: case XK_Alt_R:
      return bit;
    default:
      return 0;
  }
}

}  // namespace

void xwindow_focus_keymap(const XKeymapEvent& keymap) {
  // Whatever freeglut has read before the focus came goes first.
  glutMainLoopEvent();
  int32_t held = 0;
  for (uint32_t keycode = 8; keycode < 256; keycode++) {
    if (key_in(keymap.key_vector, keycode)) {
      held |= held_modifier(keycode);
      continue;
    }
    if (!xwindow.key_down[keycode]) continue;
    // Let go while the window did not have the focus.
    XKeyEvent release = xwindow.last_key;
    release.type = KeyRelease;
    release.send_event = False;
    release.display = xwindow.dpy;
    release.window = xwindow.win;
    release.keycode = keycode;
    release.state = 0;
    key_event_deliver(release);
  }
  if (host_hooks.window_event) host_hooks.window_event(HOST_WINDOW_EVENT_FOCUS, held, 0, nullptr);
}

void xwindow_focus_key_held(const XKeyEvent& key) { key_event_deliver(key); }
