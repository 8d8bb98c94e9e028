// The window layer's event filter, inside Xlib's wire-to-event converters
// (see host_window_layer.h): no Xlib or glut calls here except installing it.
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

#include "runtime/host/host_keys.h"
#include "runtime/host/host_window_layer.h"

// Xlib's hook for the wire-to-event converters (declared in Xlibint.h, whose
// min/max macros clash with the standard library).
extern "C" Bool (*XESetWireToEvent(Display* display, int event_number,
                                   Bool (*proc)(Display*, XEvent*, xEvent*)))(Display*, XEvent*, xEvent*);
extern "C" Bool (*XESetWireToEventCookie(Display* display, int extension,
                                         Bool (*proc)(Display*, XGenericEventCookie*,
                                                      xEvent*)))(Display*, XGenericEventCookie*, xEvent*);

namespace {

constexpr uint32_t SCAN_BREAK = 0x146;  // Ctrl+Pause
constexpr uint32_t VK_CANCEL_CODE = 0x03;
constexpr uint32_t SCAN_ALT = 0x38;
constexpr uint32_t SCAN_F10 = 0x44;
// The codes of HOST_WINDOW_EVENT_KEY.
constexpr uint32_t CODE_PAUSE = 100019;
constexpr uint32_t CODE_SCROLL_LOCK = 100302;
constexpr uint32_t CODE_BREAK = 100318;

void ring_push(const WindowFilterRecord& r) {
  std::lock_guard<std::mutex> lock(xwindow.ring_mutex);
  // A flood of key events may overrun the ring; the oldest after-stage key
  // message goes first, never a Pause/Break or drop record.
  if (xwindow.ring.size() >= WINDOW_FILTER_RING_SIZE) {
    for (auto it = xwindow.ring.begin(); it != xwindow.ring.end(); ++it) {
      if (it->kind == FILTER_KEY_AFTER) {
        xwindow.ring.erase(it);
        break;
      }
    }
    if (xwindow.ring.size() >= WINDOW_FILTER_RING_SIZE) return;
  }
  xwindow.ring.push_back(r);
}

bool is_pause_keycode(uint32_t keycode) {
  for (uint32_t k : xwindow.pause_keycodes)
    if (k && k == keycode) return true;
  return false;
}

// The six modifier keys by their PC scan codes (which follow the key code).
bool is_modifier_scan(uint32_t scan) {
  switch (scan) {
    case 0x2A: case 0x36:    // left, right Shift
    case 0x1D: case 0x11D:   // left, right Ctrl
    case 0x38: case 0x138:   // left, right Alt
      return true;
    default:
      return false;
  }
}

constexpr unsigned int MODIFIER_STATE_BITS = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask |
                                             Mod4Mask | Mod5Mask;

// A key event after a focus change not yet handled waits in the ring behind
// it. True when it was held back (or lost to a full ring).
bool key_hold_back(const XKeyEvent& e) {
  std::lock_guard<std::mutex> lock(xwindow.ring_mutex);
  if (xwindow.held_records == 0) return false;
  if (xwindow.ring.size() < WINDOW_FILTER_RING_SIZE) {
    WindowFilterRecord r{};
    r.kind = FILTER_KEY_HELD;
    r.event.xkey = e;
    xwindow.ring.push_back(r);
    xwindow.held_records++;
  }
  return true;
}

void keymap_record(const XKeymapEvent& e) {
  std::lock_guard<std::mutex> lock(xwindow.ring_mutex);
  if (xwindow.ring.size() >= WINDOW_FILTER_RING_SIZE) return;  // the focus goes unseen, nothing is held
  WindowFilterRecord r{};
  r.kind = FILTER_KEYMAP;
  r.event.xkeymap = e;
  xwindow.ring.push_back(r);
  xwindow.held_records++;
}

// A key event of the window inside Xlib. False: drop the event.
bool filter_key(XKeyEvent* e) {
  if (e->window != xwindow.win) return true;
  if (key_hold_back(*e)) return false;
  KeyEventRecords out;
  bool keep = xwindow_key_event(e, &out);
  for (int32_t i = 0; i < out.count; i++) ring_push(out.records[i]);
  return keep;
}

// The focus events are the layer's own unless freeglut asked for them too.
Bool glut_selected(long mask) { return (xwindow.glut_event_mask & mask) ? True : False; }

}  // namespace

bool xwindow_key_event(XKeyEvent* e, KeyEventRecords* out) {
  out->count = 0;
  uint32_t keycode = e->keycode & 0xFF;
  bool up = e->type == KeyRelease;
  bool was_down = xwindow.key_down[keycode];
  xwindow.key_down[keycode] = !up;
  bool alt = (e->state & Mod1Mask) != 0;
  bool ctrl = (e->state & ControlMask) != 0;
  bool pause = is_pause_keycode(keycode);
  uint32_t scan = host_window_scan_code(keycode);
  uint32_t vk = host_window_virtual_key(keycode);
  bool scroll = vk == HOST_VK_SCROLL;
  uint32_t code = 0;
  // The emulated Scroll Lock toggle follows the key's presses, except
  // Ctrl+Scroll Lock, which is Break.
  if (!up && !was_down && scroll && !ctrl) host_keys_scroll_key_pressed();
  if (pause || scroll) {
    // Ctrl+Pause and Ctrl+Scroll Lock are Break. Ctrl is taken from the
    // event itself: the runtime learns of the Ctrl key through freeglut,
    // which handles a whole batch of events (Ctrl down, Scroll Lock down and
    // up, Ctrl up) before these records are handed on, so the cores may no
    // longer hold Ctrl by the time this key reaches them. The release
    // reports what the press did, whatever the Ctrl key did meanwhile.
    uint32_t plain = pause ? CODE_PAUSE : CODE_SCROLL_LOCK;
    if (!up) xwindow.key_code_down[keycode] = ctrl ? CODE_BREAK : plain;
    code = xwindow.key_code_down[keycode] ? xwindow.key_code_down[keycode] : plain;
    if (code == CODE_BREAK && pause) {
      scan = SCAN_BREAK;
      vk = VK_CANCEL_CODE;
    }
  }
  bool sys = alt || (scan & 0xFF) == SCAN_ALT || scan == SCAN_F10;
  uint32_t message = up ? (sys ? HOST_WM_SYSKEYUP : HOST_WM_KEYUP) : (sys ? HOST_WM_SYSKEYDOWN : HOST_WM_KEYDOWN);
  intptr_t lparam = host_window_key_lparam(scan, alt, was_down || up, up);
  bool keep = true;
  if (host_hooks.window_message) {
    int32_t stage = HOST_HOOK_STAGE_BEFORE;
    host_hooks.window_message(xwindow.win, message, vk, lparam, &stage);
    if (stage == HOST_HOOK_STAGE_HANDLED) keep = false;
  }
  if (pause || scroll) {
    WindowFilterRecord& r = out->records[out->count++];
    r = {};
    r.kind = FILTER_KEY_CODE;
    r.a = static_cast<int32_t>(code);
    r.b = up ? -1 : 1;
    keep = false;  // freeglut has no use for them
  }
  if (keep || pause || scroll) {
    WindowFilterRecord& r = out->records[out->count++];
    r = {};
    r.kind = FILTER_KEY_AFTER;
    r.message = message;
    r.wparam = vk;
    r.lparam = lparam;
  }
  xwindow.last_key = *e;
  // freeglut names a key by the symbol its state gives it, and knows Shift,
  // Ctrl and Alt only by their own names: without the modifiers it looks up
  // the key's own symbol.
  if (keep && is_modifier_scan(scan)) e->state &= ~MODIFIER_STATE_BITS;
  return keep;
}

namespace {

Bool filter_event(Display* dpy, XEvent* re, xEvent* wire) {
  int type = wire->u.u.type & 0x7F;
  Bool (*previous)(Display*, XEvent*, xEvent*) = xwindow.previous_converter[type];
  if (!previous || !previous(dpy, re, wire)) return False;
  const WindowAtoms& a = xwindow.atoms;
  switch (re->type) {
    case ClientMessage: {
      XClientMessageEvent* c = &re->xclient;
      if (c->window != xwindow.win) return True;
      if (c->message_type == a.wm_protocols && c->format == 32 &&
          static_cast<Atom>(c->data.l[0]) == a.wm_delete_window) {
        xwindow.close_requests.fetch_add(1);
        return False;  // the window stays
      }
      if (c->message_type == a.xdnd_enter || c->message_type == a.xdnd_position ||
          c->message_type == a.xdnd_leave || c->message_type == a.xdnd_drop) {
        WindowFilterRecord r{};
        r.kind = FILTER_CLIENT_MESSAGE;
        r.event = *re;
        ring_push(r);
        return False;
      }
      return True;
    }
    case SelectionNotify:
      if (re->xselection.requestor == xwindow.win && re->xselection.selection == a.xdnd_selection) {
        WindowFilterRecord r{};
        r.kind = FILTER_SELECTION;
        r.event = *re;
        ring_push(r);
        return False;
      }
      return True;
    case KeyPress:
    case KeyRelease:
      return filter_key(&re->xkey) ? True : False;
    case FocusIn:
      // The server sends the keys down right after it (KeymapNotify).
      if (re->xfocus.window == xwindow.win) xwindow.focus_coming = true;
      return glut_selected(FocusChangeMask);
    case FocusOut:
      return glut_selected(FocusChangeMask);
    case EnterNotify:
      // Where the focus follows the pointer (no window manager), the pointer
      // coming in brings the focus with no FocusIn: the crossing says so
      // (focus: the window is the focus or inside it), and the keys down
      // follow as after a FocusIn. The pointer leaving takes the focus away
      // unseen, as a FocusOut would: nothing needs that.
      if (re->xcrossing.window == xwindow.win && re->xcrossing.focus) xwindow.focus_coming = true;
      return glut_selected(EnterWindowMask);
    case KeymapNotify:
      if (xwindow.focus_coming) {
        xwindow.focus_coming = false;
        keymap_record(re->xkeymap);
      }
      return glut_selected(KeymapStateMask);
    case MotionNotify:
      xwindow.motion_seen.store(true);
      return True;
    case Expose:
      if (re->xexpose.window == xwindow.win && re->xexpose.count == 0) xwindow.redraw_wanted.store(true);
      return True;
    case MapNotify:
      if (re->xmap.window == xwindow.win) xwindow.redraw_wanted.store(true);
      return True;
    case DestroyNotify:
      if (re->xdestroywindow.window == xwindow.win) xwindow.destroyed.store(true);
      return True;
    default:
      return True;
  }
}

Bool filter_cookie(Display* dpy, XGenericEventCookie* cookie, xEvent* wire) {
  if (!xwindow.previous_cookie_converter || !xwindow.previous_cookie_converter(dpy, cookie, wire)) return False;
  if (cookie->evtype == XI_Motion || cookie->evtype == XI_Enter) xwindow.motion_seen.store(true);
  return True;
}

}  // namespace

void xwindow_filter_install() {
  const int types[] = {ClientMessage, SelectionNotify, KeyPress, KeyRelease, MotionNotify, Expose, MapNotify,
                       DestroyNotify, FocusIn, FocusOut, EnterNotify, KeymapNotify};
  for (int t : types) {
    xwindow.previous_converter[t] = XESetWireToEvent(xwindow.dpy, t, filter_event);
  }
  int event = 0, error = 0;
  if (XQueryExtension(xwindow.dpy, "XInputExtension", &xwindow.glut_xi_opcode, &event, &error)) {
    xwindow.previous_cookie_converter = XESetWireToEventCookie(xwindow.dpy, xwindow.glut_xi_opcode, filter_cookie);
    // Without a converter of XInput's own the event stays unconverted: chain
    // nothing then.
    if (!xwindow.previous_cookie_converter) XESetWireToEventCookie(xwindow.dpy, xwindow.glut_xi_opcode, nullptr);
  }
}
