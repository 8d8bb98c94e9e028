// The window layer on X11: freeglut wrapped (see host_window.h).
//
// How the pieces fit:
//   - An event filter sits in Xlib's wire-to-event converters of freeglut's
//     connection (XESetWireToEvent, chained to the converters it replaces).
//     It sees every event as it is read from the server, before freeglut
//     does, and may drop it. It runs inside Xlib with the display locked, so
//     it makes no Xlib or glut call: it only records what it saw in
//     filter_ring (and runs stage 1 of the message hook, whose contract says
//     the same). The loop handles the records after glutMainLoopEvent.
//   - The loop (loop_turn) runs due timers and queued statements, lets
//     freeglut handle its events and work, handles the filter's records and
//     the raw-motion connection, and then sleeps in poll() on both X
//     connections and a wake-up eventfd until the earliest timer.
//   - Statements from other threads become Commands in command_queue; the
//     eventfd wakes the loop. Queries carry a shared reply record, so a
//     caller that gives up leaves nothing dangling.
#include "runtime/host/host_window.h"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Xlib's hook for the wire-to-event converters (declared in Xlibint.h, whose
// min/max macros clash with the standard library).
extern "C" Bool (*XESetWireToEvent(Display* display, int event_number,
                                   Bool (*proc)(Display*, XEvent*, xEvent*)))(Display*, XEvent*, xEvent*);
extern "C" Bool (*XESetWireToEventCookie(Display* display, int extension,
                                         Bool (*proc)(Display*, XGenericEventCookie*,
                                                      xEvent*)))(Display*, XGenericEventCookie*, xEvent*);

// ---- dropped files -------------------------------------------------------------------------

struct HostDrop {
  std::vector<std::string> names;
};

uint32_t host_drop_query_file(const HostDrop* drop, uint32_t index, char* buf, uint32_t capacity) {
  if (!drop) return 0;
  if (index == 0xFFFFFFFFu) return static_cast<uint32_t>(drop->names.size());
  if (index >= drop->names.size()) return 0;
  const std::string& name = drop->names[index];
  if (!buf) return static_cast<uint32_t>(name.size());
  if (capacity == 0) return 0;
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(name.size()), capacity - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = 0;
  return n;
}

void host_drop_finish(HostDrop* drop) { delete drop; }

HostDrop* host_drop_make(const char* const* names, uint32_t count) {
  HostDrop* drop = new HostDrop;
  for (uint32_t i = 0; i < count; i++) drop->names.emplace_back(names[i] ? names[i] : "");
  return drop;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One URI of the list as a local path; false when it names no local file.
static bool uri_to_path(const std::string& uri, std::string* path) {
  if (uri.size() < 5 || strncasecmp(uri.c_str(), "file:", 5) != 0) return false;
  std::string rest = uri.substr(5);
  if (rest.compare(0, 2, "//") == 0) {
    size_t slash = rest.find('/', 2);
    if (slash == std::string::npos) return false;
    std::string host = rest.substr(2, slash - 2);
    if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0) {
      // Another machine's file is not ours to open, unless it names this one.
      char own[256] = {0};
      if (gethostname(own, sizeof own - 1) != 0 || strcasecmp(host.c_str(), own) != 0) return false;
    }
    rest = rest.substr(slash);
  }
  if (rest.empty() || rest[0] != '/') return false;
  std::string out;
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (c == '%' && i + 2 < rest.size()) {
      int h = hex_value(rest[i + 1]), l = hex_value(rest[i + 2]);
      if (h >= 0 && l >= 0) {
        char d = static_cast<char>(h * 16 + l);
        if (d == 0) return false;  // a zero byte cannot be part of a path
        out.push_back(d);
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  *path = out;
  return true;
}

HostDrop* host_drop_from_uri_list(const char* text, size_t length) {
  HostDrop* drop = new HostDrop;
  size_t i = 0;
  while (i < length) {
    size_t end = i;
    while (end < length && text[end] != '\n' && text[end] != '\r' && text[end] != 0) end++;
    std::string line(text + i, end - i);
    while (end < length && (text[end] == '\n' || text[end] == '\r' || text[end] == 0)) end++;
    i = end;
    // Surrounding blanks are not part of a URI.
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    size_t b = line.find_last_not_of(" \t");
    line = line.substr(a, b - a + 1);
    if (line[0] == '#') continue;
    std::string path;
    if (uri_to_path(line, &path)) drop->names.push_back(path);
  }
  return drop;
}

// ---- the key translation ------------------------------------------------------------------------

namespace {

// PC set-1 make code (+ 0x100 for an E0 key) and virtual-key code of each
// Linux key code (X keycode - 8) of a standard PC keyboard.
struct KeyRow {
  uint16_t scan;
  uint8_t vk;
};

struct KeyTable {
  KeyRow rows[256];
};

constexpr KeyTable key_table_make() {
  KeyTable t{};
  // The main block: Linux key codes 1..83 are the set-1 make codes.
  const uint8_t main_vk[84] = {
      0,    0x1B, '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9',  '0',  0xBD, 0xBB, 0x08, 0x09,
      'Q',  'W',  'E',  'R',  'T',  'Y',  'U',  'I',  'O',  'P',  0xDB, 0xDD, 0x0D, 0x11, 'A',  'S',
      'D',  'F',  'G',  'H',  'J',  'K',  'L',  0xBA, 0xDE, 0xC0, 0x10, 0xDC, 'Z',  'X',  'C',  'V',
      'B',  'N',  'M',  0xBC, 0xBE, 0xBF, 0x10, 0x6A, 0x12, 0x20, 0x14, 0x70, 0x71, 0x72, 0x73, 0x74,
      0x75, 0x76, 0x77, 0x78, 0x79, 0x90, 0x91, 0x67, 0x68, 0x69, 0x6D, 0x64, 0x65, 0x66, 0x6B, 0x61,
      0x62, 0x63, 0x60, 0x6E};
  for (int k = 1; k <= 83; k++) t.rows[k] = {static_cast<uint16_t>(k), main_vk[k]};
  t.rows[69] = {0x145, 0x90};  // Num Lock is reported as an E0 key
  struct Extra {
    int linux_code;
    uint16_t scan;
    uint8_t vk;
  };
  const Extra extra[] = {
      {86, 0x56, 0xE2},   // the 102nd key (< > |)
      {87, 0x57, 0x7A},   // F11
      {88, 0x58, 0x7B},   // F12
      {89, 0x73, 0xC1},   // RO
      {92, 0x79, 0x1C},   // Henkan (convert)
      {93, 0x70, 0x15},   // Katakana/Hiragana
      {94, 0x7B, 0x1D},   // Muhenkan (non-convert)
      {96, 0x11C, 0x0D},  // keypad Enter
      {97, 0x11D, 0x11},  // right Ctrl
      {98, 0x135, 0x6F},  // keypad /
      {99, 0x137, 0x2C},  // Print Screen
      {100, 0x138, 0x12}, // right Alt
      {102, 0x147, 0x24}, // Home
      {103, 0x148, 0x26}, // Up
      {104, 0x149, 0x21}, // Page Up
      {105, 0x14B, 0x25}, // Left
      {106, 0x14D, 0x27}, // Right
      {107, 0x14F, 0x23}, // End
      {108, 0x150, 0x28}, // Down
      {109, 0x151, 0x22}, // Page Down
      {110, 0x152, 0x2D}, // Insert
      {111, 0x153, 0x2E}, // Delete
      {113, 0x120, 0xAD}, // Mute
      {114, 0x12E, 0xAE}, // Volume Down
      {115, 0x130, 0xAF}, // Volume Up
      {116, 0x15E, 0},    // Power
      {117, 0x59, 0x92},  // keypad =
      {119, 0x45, 0x13},  // Pause
      {121, 0x7E, 0x6C},  // keypad , (separator)
      {122, 0x72, 0x15},  // Hangeul
      {123, 0x71, 0x19},  // Hanja
      {124, 0x7D, 0xDC},  // Yen
      {125, 0x15B, 0x5B}, // left Windows
      {126, 0x15C, 0x5C}, // right Windows
      {127, 0x15D, 0x5D}, // Menu
      {128, 0x168, 0xA9}, // browser Stop
      {140, 0x121, 0xB7}, // Calculator
      {142, 0x15F, 0x5F}, // Sleep
      {143, 0x163, 0},    // Wake
      {155, 0x16C, 0xB4}, // Mail
      {156, 0x166, 0xAB}, // Favourites
      {157, 0x16B, 0xB6}, // My Computer
      {158, 0x16A, 0xA6}, // browser Back
      {159, 0x169, 0xA7}, // browser Forward
      {163, 0x119, 0xB0}, // next track
      {164, 0x122, 0xB3}, // play / pause
      {165, 0x110, 0xB1}, // previous track
      {166, 0x124, 0xB2}, // stop
      {172, 0x132, 0xAC}, // browser Home
      {173, 0x167, 0xA8}, // browser Refresh
      {183, 0x64, 0x7C},  // F13 .. F24
      {184, 0x65, 0x7D},
      {185, 0x66, 0x7E},
      {186, 0x67, 0x7F},
      {187, 0x68, 0x80},
      {188, 0x69, 0x81},
      {189, 0x6A, 0x82},
      {190, 0x6B, 0x83},
      {191, 0x6C, 0x84},
      {192, 0x6D, 0x85},
      {193, 0x6E, 0x86},
      {194, 0x76, 0x87},
      {217, 0x165, 0xAA}, // browser Search
      {226, 0x16D, 0xB5}, // media select
  };
  for (const Extra& e : extra) t.rows[e.linux_code] = {e.scan, e.vk};
  return t;
}

constexpr KeyTable key_table = key_table_make();

constexpr uint32_t SCAN_BREAK = 0x146;  // Ctrl+Pause
constexpr uint32_t VK_CANCEL_CODE = 0x03;
constexpr uint32_t SCAN_ALT = 0x38;
constexpr uint32_t SCAN_F10 = 0x44;

}  // namespace

uint32_t host_window_scan_code(uint32_t x_keycode) {
  if (x_keycode < 8 || x_keycode > 255 + 8) return 0;
  uint32_t k = x_keycode - 8;
  return k < 256 ? key_table.rows[k].scan : 0;
}

uint32_t host_window_virtual_key(uint32_t x_keycode) {
  if (x_keycode < 8 || x_keycode > 255 + 8) return 0;
  uint32_t k = x_keycode - 8;
  return k < 256 ? key_table.rows[k].vk : 0;
}

intptr_t host_window_key_lparam(uint32_t scan, bool alt_held, bool was_down, bool up) {
  uint64_t l = 1;
  l |= static_cast<uint64_t>(scan & 0xFF) << 16;
  if (scan & 0x100) l |= 1ull << 24;
  if (alt_held) l |= 1ull << 29;
  if (was_down) l |= 1ull << 30;
  if (up) l |= 1ull << 31;
  return static_cast<intptr_t>(l);
}

// ---- state ---------------------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// What the filter saw, for the loop.
enum FilterKind : int32_t {
  FILTER_KEY_AFTER = 1,      // stage 2 of a key message: message, wparam, lparam
  FILTER_PAUSE_BREAK = 2,    // code, +1 / -1
  FILTER_CLIENT_MESSAGE = 3, // an XDND message (event)
  FILTER_SELECTION = 4,      // SelectionNotify for the drop data (event)
};

struct FilterRecord {
  int32_t kind;
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
  int32_t a, b;
  XEvent event;
};

constexpr size_t FILTER_RING_SIZE = 1024;

struct Timer {
  Clock::time_point due;
  uint64_t order;
  void (*fn)(int);
  int value;
};

struct Reply {
  std::atomic<int32_t> done{0};
  int32_t value = 0;
};

enum CommandKind : int32_t {
  CMD_TITLE,
  CMD_SHOW,
  CMD_HIDE,
  CMD_ICONIFY,
  CMD_POSITION,
  CMD_RESHAPE,
  CMD_FULLSCREEN,
  CMD_CURSOR,
  CMD_WARP,
  CMD_POST_REDISPLAY,
  CMD_DROP_ACCEPT,
  CMD_RAISE,
  CMD_GET,
  CMD_IS_ICONIC,
  CMD_HAS_FOCUS,
  CMD_FRAME_X,
  CMD_FRAME_Y,
  CMD_TIMER,
};

struct Command {
  CommandKind kind;
  int32_t a = 0, b = 0;
  std::string text;
  void (*timer_fn)(int) = nullptr;
  std::shared_ptr<Reply> reply;
};

struct Atoms {
  Atom wm_protocols, wm_delete_window, wm_state;
  Atom xdnd_aware, xdnd_enter, xdnd_position, xdnd_status, xdnd_leave, xdnd_drop, xdnd_finished;
  Atom xdnd_selection, xdnd_type_list, xdnd_action_copy, text_uri_list, drop_property;
};

struct Layer {
  HostWindowHooks hooks{};
  std::atomic<bool> exists{false};
  std::thread::id thread;
  Display* dpy = nullptr;
  Window win = 0;
  int glut_window = 0;
  bool resizable = false;
  bool fullscreen_hints_lifted = false;
  int wake_fd = -1;
  Atoms atoms{};

  // The filter's converters and what it saw (window thread; the filter runs
  // inside Xlib on the same thread, ring_mutex keeps it honest anyway).
  Bool (*previous_converter[LASTEvent])(Display*, XEvent*, xEvent*) = {};
  // freeglut takes pointer motion as XInput2 events on its connection when
  // the server has them: their converter is watched for the first move.
  Bool (*previous_cookie_converter)(Display*, XGenericEventCookie*, xEvent*) = nullptr;
  int glut_xi_opcode = -1;
  std::mutex ring_mutex;
  std::deque<FilterRecord> ring;
  uint32_t pause_keycodes[4] = {0, 0, 0, 0};
  uint32_t pause_code_down[256] = {};  // per keycode: the code its press reported
  bool key_down[256] = {};
  std::atomic<int32_t> close_requests{0};
  std::atomic<bool> redraw_wanted{false};
  std::atomic<bool> motion_seen{false};

  // Raw motion.
  Display* xi_dpy = nullptr;
  bool xi_tried = false;
  int xi_opcode = 0;

  // XDND.
  bool drop_accept = false;
  std::atomic<int32_t> drop_accept_wanted{-1};  // set before the window existed (-1 none)
  Window dnd_source = 0;
  int dnd_version = 0;
  bool dnd_uri_offered = false;
  bool dnd_waiting_data = false;

  // Timers and commands.
  std::vector<Timer> timers;
  uint64_t timer_order = 0;
  std::mutex command_mutex;
  std::deque<Command> commands;
  bool work_posted = false;
  bool pending_reshape = false;
  int32_t pending_reshape_width = 0, pending_reshape_height = 0;

  // Stopping: the loop parks for good (the process is ending).
  std::atomic<bool> stopping{false};
  std::atomic<bool> parked{false};

  std::atomic<uint64_t> loop_turns{0}, wakeups{0}, commands_run{0}, timers_run{0};
};

Layer layer;

bool on_window_thread() { return layer.exists.load() && std::this_thread::get_id() == layer.thread; }

void wake_loop() {
  if (layer.wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t r = write(layer.wake_fd, &one, sizeof one);
    (void)r;
  }
}

void ring_push(const FilterRecord& r) {
  std::lock_guard<std::mutex> lock(layer.ring_mutex);
  // A flood of key events may overrun the ring; the oldest after-stage key
  // message goes first, never a Pause/Break or drop record.
  if (layer.ring.size() >= FILTER_RING_SIZE) {
    for (auto it = layer.ring.begin(); it != layer.ring.end(); ++it) {
      if (it->kind == FILTER_KEY_AFTER) {
        layer.ring.erase(it);
        break;
      }
    }
    if (layer.ring.size() >= FILTER_RING_SIZE) return;
  }
  layer.ring.push_back(r);
}

// ---- the event filter (inside Xlib: no Xlib or glut calls) -----------------------------------------

bool is_pause_keycode(uint32_t keycode) {
  for (uint32_t k : layer.pause_keycodes)
    if (k && k == keycode) return true;
  return false;
}

// A key event: stage 1 of the message hook now, stage 2 after freeglut.
// False: drop the event.
bool filter_key(XKeyEvent* e) {
  if (e->window != layer.win) return true;
  uint32_t keycode = e->keycode & 0xFF;
  bool up = e->type == KeyRelease;
  bool was_down = layer.key_down[keycode];
  layer.key_down[keycode] = !up;
  bool alt = (e->state & Mod1Mask) != 0;
  bool pause = is_pause_keycode(keycode);
  uint32_t scan = host_window_scan_code(keycode);
  uint32_t vk = host_window_virtual_key(keycode);
  uint32_t code = 0;
  if (pause) {
    // Ctrl+Pause is Break. The release reports what the press did, whatever
    // the Ctrl key did meanwhile.
    if (!up) layer.pause_code_down[keycode] = (e->state & ControlMask) ? 100318 : 100019;
    code = layer.pause_code_down[keycode] ? layer.pause_code_down[keycode] : 100019;
    if (code == 100318) {
      scan = SCAN_BREAK;
      vk = VK_CANCEL_CODE;
    }
  }
  bool sys = alt || (scan & 0xFF) == SCAN_ALT || scan == SCAN_F10;
  uint32_t message = up ? (sys ? HOST_WM_SYSKEYUP : HOST_WM_KEYUP) : (sys ? HOST_WM_SYSKEYDOWN : HOST_WM_KEYDOWN);
  intptr_t lparam = host_window_key_lparam(scan, alt, was_down || up, up);
  bool keep = true;
  if (layer.hooks.message_hook) {
    int32_t stage = HOST_HOOK_STAGE_BEFORE;
    layer.hooks.message_hook(layer.win, message, vk, lparam, &stage);
    if (stage == HOST_HOOK_STAGE_HANDLED) keep = false;
  }
  if (pause) {
    FilterRecord r{};
    r.kind = FILTER_PAUSE_BREAK;
    r.a = static_cast<int32_t>(code);
    r.b = up ? -1 : 1;
    ring_push(r);
    keep = false;  // freeglut has no use for them
  }
  if (keep || pause) {
    FilterRecord r{};
    r.kind = FILTER_KEY_AFTER;
    r.message = message;
    r.wparam = vk;
    r.lparam = lparam;
    ring_push(r);
  }
  return keep;
}

Bool filter_event(Display* dpy, XEvent* re, xEvent* wire) {
  int type = wire->u.u.type & 0x7F;
  Bool (*previous)(Display*, XEvent*, xEvent*) = layer.previous_converter[type];
  if (!previous || !previous(dpy, re, wire)) return False;
  const Atoms& a = layer.atoms;
  switch (re->type) {
    case ClientMessage: {
      XClientMessageEvent* c = &re->xclient;
      if (c->window != layer.win) return True;
      if (c->message_type == a.wm_protocols && c->format == 32 &&
          static_cast<Atom>(c->data.l[0]) == a.wm_delete_window) {
        layer.close_requests.fetch_add(1);
        return False;  // the window stays
      }
      if (c->message_type == a.xdnd_enter || c->message_type == a.xdnd_position ||
          c->message_type == a.xdnd_leave || c->message_type == a.xdnd_drop) {
        FilterRecord r{};
        r.kind = FILTER_CLIENT_MESSAGE;
        r.event = *re;
        ring_push(r);
        return False;
      }
      return True;
    }
    case SelectionNotify:
      if (re->xselection.requestor == layer.win && re->xselection.selection == a.xdnd_selection) {
        FilterRecord r{};
        r.kind = FILTER_SELECTION;
        r.event = *re;
        ring_push(r);
        return False;
      }
      return True;
    case KeyPress:
    case KeyRelease:
      return filter_key(&re->xkey) ? True : False;
    case MotionNotify:
      layer.motion_seen.store(true);
      return True;
    case Expose:
      if (re->xexpose.window == layer.win && re->xexpose.count == 0) layer.redraw_wanted.store(true);
      return True;
    case MapNotify:
      if (re->xmap.window == layer.win) layer.redraw_wanted.store(true);
      return True;
    default:
      return True;
  }
}

Bool filter_cookie(Display* dpy, XGenericEventCookie* cookie, xEvent* wire) {
  if (!layer.previous_cookie_converter || !layer.previous_cookie_converter(dpy, cookie, wire)) return False;
  if (cookie->evtype == XI_Motion || cookie->evtype == XI_Enter) layer.motion_seen.store(true);
  return True;
}

void filter_install() {
  const int types[] = {ClientMessage, SelectionNotify, KeyPress, KeyRelease, MotionNotify, Expose, MapNotify};
  for (int t : types) {
    layer.previous_converter[t] = XESetWireToEvent(layer.dpy, t, filter_event);
  }
  int event = 0, error = 0;
  if (XQueryExtension(layer.dpy, "XInputExtension", &layer.glut_xi_opcode, &event, &error)) {
    layer.previous_cookie_converter = XESetWireToEventCookie(layer.dpy, layer.glut_xi_opcode, filter_cookie);
    // Without a converter of XInput's own the event stays unconverted: chain
    // nothing then.
    if (!layer.previous_cookie_converter) XESetWireToEventCookie(layer.dpy, layer.glut_xi_opcode, nullptr);
  }
}

// ---- X errors ------------------------------------------------------------------------------

// Xlib's default answer to a protocol error is to end the process. A request
// of ours can fail for reasons outside the program (a drag source that went
// away before its answer, a window the window manager destroyed): such
// errors on the layer's connections are counted and ignored. Errors of other
// connections go to the handler that was there before.
XErrorHandler previous_error_handler = nullptr;
std::atomic<uint64_t> x_errors_ignored{0};

int on_x_error(Display* dpy, XErrorEvent* e) {
  if (dpy == layer.dpy || (layer.xi_dpy && dpy == layer.xi_dpy)) {
    x_errors_ignored.fetch_add(1);
    return 0;
  }
  return previous_error_handler ? previous_error_handler(dpy, e) : 0;
}

// ---- size hints ---------------------------------------------------------------------------------

void size_hints_fix(int32_t width, int32_t height) {
  if (layer.resizable) return;
  XSizeHints* h = XAllocSizeHints();
  if (!h) return;
  long supplied = 0;
  XGetWMNormalHints(layer.dpy, layer.win, h, &supplied);
  h->flags |= PMinSize | PMaxSize;
  h->min_width = h->max_width = width;
  h->min_height = h->max_height = height;
  XSetWMNormalHints(layer.dpy, layer.win, h);
  XFree(h);
  layer.fullscreen_hints_lifted = false;
}

void size_hints_lift() {
  if (layer.resizable) return;
  XSizeHints* h = XAllocSizeHints();
  if (!h) return;
  long supplied = 0;
  XGetWMNormalHints(layer.dpy, layer.win, h, &supplied);
  h->flags &= ~(PMinSize | PMaxSize);
  XSetWMNormalHints(layer.dpy, layer.win, h);
  XFree(h);
  layer.fullscreen_hints_lifted = true;
}

// ---- XDND ------------------------------------------------------------------------------------------

void dnd_send(Window to, Atom type, long l1, long l2, long l3, long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = layer.dpy;
  ev.xclient.window = to;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(layer.win);
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(layer.dpy, to, False, NoEventMask, &ev);
}

void dnd_finish(bool success) {
  if (layer.dnd_source) {
    dnd_send(layer.dnd_source, layer.atoms.xdnd_finished, success ? 1 : 0,
             success ? static_cast<long>(layer.atoms.xdnd_action_copy) : 0, 0, 0);
  }
  layer.dnd_source = 0;
  layer.dnd_uri_offered = false;
  layer.dnd_waiting_data = false;
}

void dnd_aware_set(bool accept) {
  layer.drop_accept = accept;
  if (accept) {
    Atom version = 5;
    XChangeProperty(layer.dpy, layer.win, layer.atoms.xdnd_aware, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&version), 1);
  } else {
    XDeleteProperty(layer.dpy, layer.win, layer.atoms.xdnd_aware);
  }
}

bool dnd_accepting() { return layer.drop_accept && layer.dnd_uri_offered; }

void dnd_client_message(const XClientMessageEvent& c) {
  const Atoms& a = layer.atoms;
  Window source = static_cast<Window>(c.data.l[0]);

  if (c.message_type == a.xdnd_enter) {
    layer.dnd_source = source;
    layer.dnd_version = static_cast<int>((static_cast<unsigned long>(c.data.l[1]) >> 24) & 0xFF);
    layer.dnd_uri_offered = false;
    layer.dnd_waiting_data = false;
    if (c.data.l[1] & 1) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(layer.dpy, source, a.xdnd_type_list, 0, 1024, False, XA_ATOM, &type, &format,
                             &count, &after, &data) == Success &&
          data && format == 32) {
        const Atom* types = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; i++)
          if (types[i] == a.text_uri_list) layer.dnd_uri_offered = true;
      }
      if (data) XFree(data);
    } else {
      for (int i = 2; i <= 4; i++)
        if (static_cast<Atom>(c.data.l[i]) == a.text_uri_list) layer.dnd_uri_offered = true;
    }
  } else if (c.message_type == a.xdnd_position) {
    if (source != layer.dnd_source) return;
    bool ok = dnd_accepting();
    dnd_send(source, a.xdnd_status, ok ? 1 : 0, 0, 0, ok ? static_cast<long>(a.xdnd_action_copy) : 0);
  } else if (c.message_type == a.xdnd_leave) {
    if (source == layer.dnd_source) {
      layer.dnd_source = 0;
      layer.dnd_uri_offered = false;
      layer.dnd_waiting_data = false;
    }
  } else if (c.message_type == a.xdnd_drop) {
    if (source != layer.dnd_source) return;
    if (!dnd_accepting()) {
      dnd_finish(false);
      return;
    }
    Time t = layer.dnd_version >= 1 ? static_cast<Time>(c.data.l[2]) : CurrentTime;
    XConvertSelection(layer.dpy, a.xdnd_selection, a.text_uri_list, a.drop_property, layer.win, t);
    layer.dnd_waiting_data = true;
  }
}

void dnd_selection(const XSelectionEvent& s) {
  if (!layer.dnd_waiting_data) return;
  if (s.property == None) {
    dnd_finish(false);
    return;
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Up to 16 MB of names; the property is deleted as it is read.
  int rc = XGetWindowProperty(layer.dpy, layer.win, s.property, 0, 4 * 1024 * 1024, True, AnyPropertyType, &type,
                              &format, &count, &after, &data);
  bool ok = rc == Success && data && format == 8 && type != XInternAtom(layer.dpy, "INCR", True);
  HostDrop* drop = ok ? host_drop_from_uri_list(reinterpret_cast<const char*>(data), count) : nullptr;
  if (data) XFree(data);
  if (!drop) {
    dnd_finish(false);
    return;
  }
  dnd_finish(true);
  if (layer.hooks.event_hook)
    layer.hooks.event_hook(HOST_WINDOW_EVENT_DROP, 0, 0, drop);
  else
    host_drop_finish(drop);
}

// ---- raw motion ---------------------------------------------------------------------------------------

void raw_motion_select() {
  layer.xi_tried = true;
  Display* d = XOpenDisplay(DisplayString(layer.dpy));
  if (!d) return;
  int event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &layer.xi_opcode, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    XCloseDisplay(d);
    return;
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {0};
  XIEventMask mask;
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = sizeof mask_bits;
  mask.mask = mask_bits;
  XISetMask(mask_bits, XI_RawMotion);
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XFlush(d);
  layer.xi_dpy = d;
}

void raw_motion_drain() {
  Display* d = layer.xi_dpy;
  if (!d) return;
  while (XPending(d)) {
    XEvent ev;
    XNextEvent(d, &ev);
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != layer.xi_opcode) continue;
    if (!XGetEventData(d, cookie)) continue;
    if (cookie->evtype == XI_RawMotion) {
      const XIRawEvent* raw = static_cast<const XIRawEvent*>(cookie->data);
      double v[2] = {0, 0};
      int k = 0;
      for (int i = 0; i < raw->valuators.mask_len * 8 && i < 2; i++) {
        if (XIMaskIsSet(raw->valuators.mask, i)) v[i] = raw->raw_values[k++];
      }
      int32_t dx = static_cast<int32_t>(v[0]), dy = static_cast<int32_t>(v[1]);
      if ((dx || dy) && layer.hooks.event_hook) layer.hooks.event_hook(HOST_WINDOW_EVENT_RAW_MOTION, dx, dy, nullptr);
    }
    XFreeEventData(d, cookie);
  }
}

// ---- commands ---------------------------------------------------------------------------------------

int32_t query_iconic() {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int32_t result = 0;
  if (XGetWindowProperty(layer.dpy, layer.win, layer.atoms.wm_state, 0, 2, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32 && count >= 1) {
    if (reinterpret_cast<const long*>(data)[0] == IconicState) result = -1;
  }
  if (data) XFree(data);
  return result;
}

// The outer frame's position: the window's ancestor below the root (the
// window manager's frame, or the window itself without one), in root
// coordinates.
int32_t query_frame(bool want_y) {
  Window w = layer.win;
  for (int depth = 0; depth < 64; depth++) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(layer.dpy, w, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    w = parent;
  }
  XWindowAttributes a{};
  if (!XGetWindowAttributes(layer.dpy, w, &a)) return 0;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(layer.dpy, w, a.root, 0, 0, &x, &y, &child);
  // The translation is of the inside corner; the frame's own border is outside.
  return want_y ? y - a.border_width : x - a.border_width;
}

int32_t query_focus() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(layer.dpy, &focus, &revert);
  return focus == layer.win ? -1 : 0;
}

// Runs one statement on the window thread.
void command_run(Command& c) {
  glutSetWindow(layer.glut_window);
  int32_t value = 0;
  switch (c.kind) {
    case CMD_TITLE:
      glutSetWindowTitle(c.text.c_str());
      break;
    case CMD_SHOW:
      glutShowWindow();
      break;
    case CMD_HIDE:
      glutHideWindow();
      break;
    case CMD_ICONIFY:
      glutIconifyWindow();
      break;
    case CMD_POSITION:
      glutPositionWindow(c.a, c.b);
      break;
    case CMD_RESHAPE:
      if (glutGet(GLUT_FULL_SCREEN)) {
        // freeglut gives a reshape during full screen the size from before
        // full screen instead: leave first, ask for the size once left.
        glutLeaveFullScreen();
        layer.pending_reshape_width = c.a;
        layer.pending_reshape_height = c.b;
        layer.pending_reshape = true;
        break;
      }
      layer.pending_reshape = false;
      size_hints_fix(c.a, c.b);
      glutReshapeWindow(c.a, c.b);
      break;
    case CMD_FULLSCREEN:
      size_hints_lift();
      glutFullScreen();
      break;
    case CMD_CURSOR:
      glutSetCursor(c.a);
      break;
    case CMD_WARP:
      glutWarpPointer(c.a, c.b);
      break;
    case CMD_POST_REDISPLAY:
      glutPostRedisplay();
      break;
    case CMD_DROP_ACCEPT:
      dnd_aware_set(c.a != 0);
      break;
    case CMD_RAISE:
      XRaiseWindow(layer.dpy, layer.win);
      XSetInputFocus(layer.dpy, layer.win, RevertToParent, CurrentTime);
      break;
    case CMD_GET:
      value = glutGet(static_cast<GLenum>(c.a));
      break;
    case CMD_IS_ICONIC:
      value = query_iconic();
      break;
    case CMD_HAS_FOCUS:
      value = query_focus();
      break;
    case CMD_FRAME_X:
      value = query_frame(false);
      break;
    case CMD_FRAME_Y:
      value = query_frame(true);
      break;
    case CMD_TIMER:
      host_window_timer(static_cast<uint32_t>(c.a), c.timer_fn, c.b);
      break;
  }
  layer.work_posted = true;
  layer.commands_run.fetch_add(1);
  if (c.reply) {
    c.reply->value = value;
    c.reply->done.store(1, std::memory_order_release);
  }
}

void command_submit(Command c) {
  if (!layer.exists.load()) return;
  if (on_window_thread()) {
    command_run(c);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(layer.command_mutex);
    layer.commands.push_back(std::move(c));
  }
  wake_loop();
}

int32_t command_query(CommandKind kind, int32_t a, int32_t fallback) {
  if (!layer.exists.load()) return fallback;
  Command c;
  c.kind = kind;
  c.a = a;
  if (on_window_thread()) {
    c.reply = std::make_shared<Reply>();
    command_run(c);
    return c.reply->value;
  }
  std::shared_ptr<Reply> reply = std::make_shared<Reply>();
  c.reply = reply;
  command_submit(std::move(c));
  // Poll for the answer; the reply record outlives an abandoned wait.
  for (uint32_t spins = 0;; spins++) {
    if (reply->done.load(std::memory_order_acquire)) return reply->value;
    if (layer.hooks.wait_abandoned && layer.hooks.wait_abandoned()) return fallback;
    std::this_thread::sleep_for(std::chrono::microseconds(spins < 100 ? 100 : 1000));
  }
}

void commands_run_all() {
  std::deque<Command> batch;
  {
    std::lock_guard<std::mutex> lock(layer.command_mutex);
    batch.swap(layer.commands);
  }
  for (Command& c : batch) command_run(c);
}

void timers_run_due() {
  Clock::time_point now = Clock::now();
  for (;;) {
    auto it = std::min_element(layer.timers.begin(), layer.timers.end(), [](const Timer& x, const Timer& y) {
      return x.due < y.due || (x.due == y.due && x.order < y.order);
    });
    if (it == layer.timers.end() || it->due > now) return;
    Timer t = *it;
    layer.timers.erase(it);
    glutSetWindow(layer.glut_window);
    t.fn(t.value);
    layer.timers_run.fetch_add(1);
    layer.work_posted = true;  // timers post redisplays
  }
}

void filtered_handle() {
  int32_t closes = layer.close_requests.exchange(0);
  for (int32_t i = 0; i < closes; i++)
    if (layer.hooks.event_hook) layer.hooks.event_hook(HOST_WINDOW_EVENT_CLOSE, 0, 0, nullptr);
  if (layer.redraw_wanted.exchange(false)) {
    if (layer.hooks.redraw_request) layer.hooks.redraw_request();
    glutSetWindow(layer.glut_window);
    glutPostRedisplay();
    layer.work_posted = true;
  }
  if (layer.motion_seen.load() && !layer.xi_tried) raw_motion_select();
  for (;;) {
    FilterRecord r;
    {
      std::lock_guard<std::mutex> lock(layer.ring_mutex);
      if (layer.ring.empty()) break;
      r = layer.ring.front();
      layer.ring.pop_front();
    }
    switch (r.kind) {
      case FILTER_KEY_AFTER:
        if (layer.hooks.message_hook) {
          int32_t stage = HOST_HOOK_STAGE_AFTER;
          layer.hooks.message_hook(layer.win, r.message, r.wparam, r.lparam, &stage);
        }
        break;
      case FILTER_PAUSE_BREAK:
        if (layer.hooks.event_hook) layer.hooks.event_hook(HOST_WINDOW_EVENT_KEY, r.a, r.b, nullptr);
        break;
      case FILTER_CLIENT_MESSAGE:
        dnd_client_message(r.event.xclient);
        break;
      case FILTER_SELECTION:
        dnd_selection(r.event.xselection);
        break;
    }
  }
}

// A reshape that waited for full screen to end.
void pending_reshape_apply() {
  if (!layer.pending_reshape) return;
  glutSetWindow(layer.glut_window);
  if (glutGet(GLUT_FULL_SCREEN)) return;
  layer.pending_reshape = false;
  size_hints_fix(layer.pending_reshape_width, layer.pending_reshape_height);
  glutReshapeWindow(layer.pending_reshape_width, layer.pending_reshape_height);
  layer.work_posted = true;
}

[[noreturn]] void loop_park() {
  layer.parked.store(true);
  for (;;) pause();
}

void stop_at_exit() { host_window_stop(); }

int32_t wait_budget_ms() {
  if (layer.work_posted || layer.pending_reshape) return 0;
  {
    std::lock_guard<std::mutex> lock(layer.command_mutex);
    if (!layer.commands.empty()) return 0;
  }
  {
    std::lock_guard<std::mutex> lock(layer.ring_mutex);
    if (!layer.ring.empty()) return 0;
  }
  if (layer.close_requests.load() || layer.redraw_wanted.load()) return 0;
  if (layer.motion_seen.load() && !layer.xi_tried) return 0;
  // Events may already have left the socket: the connection library reads
  // ahead while it writes. Take in what it holds (without blocking) so that
  // poll() never sleeps on events that are no longer on the socket.
  if (XEventsQueued(layer.dpy, QueuedAfterReading) > 0) return 0;
  if (layer.xi_dpy && XEventsQueued(layer.xi_dpy, QueuedAfterReading) > 0) return 0;
  {
    // Reading may have run the filter.
    std::lock_guard<std::mutex> lock(layer.ring_mutex);
    if (!layer.ring.empty()) return 0;
  }
  if (layer.close_requests.load() || layer.redraw_wanted.load()) return 0;
  if (layer.motion_seen.load() && !layer.xi_tried) return 0;
  if (layer.timers.empty()) return -1;
  Clock::time_point first = layer.timers.front().due;
  for (const Timer& t : layer.timers) first = std::min(first, t.due);
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(first - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int32_t>((left + 999) / 1000);  // round up: never wake before due
}

}  // namespace

// ---- public ------------------------------------------------------------------------------------

void host_window_hooks_set(const HostWindowHooks& hooks) { layer.hooks = hooks; }

bool host_window_on_thread() { return on_window_thread(); }
bool host_window_exists() { return layer.exists.load(); }
uint64_t host_window_handle() { return layer.win; }

void host_window_xlib_init() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

// The display named by a -display option of argv, else null (the environment's).
static const char* display_argument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "-display") == 0) return argv[i + 1];
  return nullptr;
}

HostWindowCreateResult host_window_create(int* argc, char** argv, const char* title, int32_t width,
                                          int32_t height) {
  if (layer.exists.load()) return HOST_WINDOW_ALREADY;
  host_window_xlib_init();
  // freeglut ends the process itself when it cannot open the display; ask first.
  const char* name = display_argument(*argc, argv);
  Display* probe = XOpenDisplay(name);
  if (!probe) {
    std::fprintf(stderr, "cannot open the X display \"%s\"\n", XDisplayName(name));
    return HOST_WINDOW_NO_DISPLAY;
  }
  XCloseDisplay(probe);

  glutInit(argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE | GLUT_DEPTH | GLUT_MULTISAMPLE | GLUT_RGBA);
  glutInitWindowSize(width, height);
  if (glutGet(GLUT_DISPLAY_MODE_POSSIBLE) == 0) return HOST_WINDOW_MODE_IMPOSSIBLE;
  layer.resizable = layer.hooks.resizable_get ? layer.hooks.resizable_get() != 0 : false;
  layer.glut_window = glutCreateWindow(title ? title : "Untitled");
  layer.dpy = glXGetCurrentDisplay();
  layer.win = static_cast<Window>(glXGetCurrentDrawable());
  layer.thread = std::this_thread::get_id();
  layer.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  previous_error_handler = XSetErrorHandler(on_x_error);

  Atoms& a = layer.atoms;
  a.wm_protocols = XInternAtom(layer.dpy, "WM_PROTOCOLS", False);
  a.wm_delete_window = XInternAtom(layer.dpy, "WM_DELETE_WINDOW", False);
  a.wm_state = XInternAtom(layer.dpy, "WM_STATE", False);
  a.xdnd_aware = XInternAtom(layer.dpy, "XdndAware", False);
  a.xdnd_enter = XInternAtom(layer.dpy, "XdndEnter", False);
  a.xdnd_position = XInternAtom(layer.dpy, "XdndPosition", False);
  a.xdnd_status = XInternAtom(layer.dpy, "XdndStatus", False);
  a.xdnd_leave = XInternAtom(layer.dpy, "XdndLeave", False);
  a.xdnd_drop = XInternAtom(layer.dpy, "XdndDrop", False);
  a.xdnd_finished = XInternAtom(layer.dpy, "XdndFinished", False);
  a.xdnd_selection = XInternAtom(layer.dpy, "XdndSelection", False);
  a.xdnd_type_list = XInternAtom(layer.dpy, "XdndTypeList", False);
  a.xdnd_action_copy = XInternAtom(layer.dpy, "XdndActionCopy", False);
  a.text_uri_list = XInternAtom(layer.dpy, "text/uri-list", False);
  a.drop_property = XInternAtom(layer.dpy, "OVR_DROP_DATA", False);
  // The close request must reach us (freeglut asks for it too; make sure).
  Atom protocols[1] = {a.wm_delete_window};
  XSetWMProtocols(layer.dpy, layer.win, protocols, 1);

  layer.pause_keycodes[0] = XKeysymToKeycode(layer.dpy, XK_Pause);
  layer.pause_keycodes[1] = XKeysymToKeycode(layer.dpy, XK_Break);
  layer.pause_keycodes[2] = 127;  // evdev's Pause, whatever the keymap says
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(layer.dpy, True, &detectable);
  filter_install();
  layer.exists.store(true);
  // A normal exit runs freeglut's own clean-up; the loop must not run under it.
  std::atexit(stop_at_exit);
  int32_t wanted = layer.drop_accept_wanted.exchange(-1);
  if (wanted >= 0) dnd_aware_set(wanted != 0);
  size_hints_fix(width, height);
  XSync(layer.dpy, False);
  if (layer.hooks.handle_store) layer.hooks.handle_store(layer.win);
  return HOST_WINDOW_CREATED;
}

void host_window_stop() {
  if (!layer.exists.load()) return;
  layer.stopping.store(true);
  if (on_window_thread()) return;  // the loop parks when control comes back to it
  wake_loop();
  auto end = Clock::now() + std::chrono::seconds(1);
  while (!layer.parked.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void host_window_loop_turn(int32_t max_wait_ms) {
  if (!layer.exists.load()) return;
  if (layer.stopping.load()) loop_park();
  layer.loop_turns.fetch_add(1);
  timers_run_due();
  commands_run_all();
  layer.work_posted = false;
  glutMainLoopEvent();
  filtered_handle();
  raw_motion_drain();
  pending_reshape_apply();
  // Flush first: writing may read events ahead, which the budget then sees.
  XFlush(layer.dpy);
  if (layer.xi_dpy) XFlush(layer.xi_dpy);
  int32_t wait = wait_budget_ms();
  if (max_wait_ms >= 0 && (wait < 0 || wait > max_wait_ms)) wait = max_wait_ms;
  if (wait != 0) {
    pollfd fds[3];
    int n = 0;
    fds[n++] = {ConnectionNumber(layer.dpy), POLLIN, 0};
    fds[n++] = {layer.wake_fd, POLLIN, 0};
    if (layer.xi_dpy) fds[n++] = {ConnectionNumber(layer.xi_dpy), POLLIN, 0};
    poll(fds, n, wait);
    layer.wakeups.fetch_add(1);
  }
  uint64_t drained = 0;
  ssize_t r = read(layer.wake_fd, &drained, sizeof drained);
  (void)r;
  if (layer.stopping.load()) loop_park();
}

void host_window_loop_run() {
  for (;;) host_window_loop_turn(-1);
}

void host_window_timer(uint32_t ms, void (*fn)(int), int value) {
  if (!fn) return;
  if (!on_window_thread()) {
    Command c;
    c.kind = CMD_TIMER;
    c.a = static_cast<int32_t>(ms);
    c.b = value;
    c.timer_fn = fn;
    command_submit(std::move(c));
    return;
  }
  layer.timers.push_back({Clock::now() + std::chrono::milliseconds(ms), layer.timer_order++, fn, value});
}

static void submit_simple(CommandKind kind, int32_t a = 0, int32_t b = 0) {
  Command c;
  c.kind = kind;
  c.a = a;
  c.b = b;
  command_submit(std::move(c));
}

void host_window_title_set(const char* title) {
  Command c;
  c.kind = CMD_TITLE;
  c.text = title ? title : "";
  command_submit(std::move(c));
}
void host_window_show() { submit_simple(CMD_SHOW); }
void host_window_hide() { submit_simple(CMD_HIDE); }
void host_window_iconify() { submit_simple(CMD_ICONIFY); }
void host_window_position(int32_t x, int32_t y) { submit_simple(CMD_POSITION, x, y); }
void host_window_reshape(int32_t width, int32_t height) { submit_simple(CMD_RESHAPE, width, height); }
void host_window_fullscreen() { submit_simple(CMD_FULLSCREEN); }
void host_window_cursor_set(int32_t cursor) { submit_simple(CMD_CURSOR, cursor); }
void host_window_warp_pointer(int32_t x, int32_t y) { submit_simple(CMD_WARP, x, y); }
void host_window_post_redisplay() { submit_simple(CMD_POST_REDISPLAY); }
void host_window_drop_accept(bool accept) {
  // Before the window exists the wish is kept and applied when it is made.
  if (!layer.exists.load()) {
    layer.drop_accept_wanted.store(accept ? 1 : 0);
    return;
  }
  submit_simple(CMD_DROP_ACCEPT, accept ? 1 : 0);
}
void host_window_raise() { submit_simple(CMD_RAISE); }

int32_t host_window_get(int32_t what, int32_t fallback) { return command_query(CMD_GET, what, fallback); }
int32_t host_window_is_iconic() { return command_query(CMD_IS_ICONIC, 0, 0); }
int32_t host_window_has_focus() { return command_query(CMD_HAS_FOCUS, 0, 0); }
int32_t host_window_frame_x() { return command_query(CMD_FRAME_X, 0, 0); }
int32_t host_window_frame_y() { return command_query(CMD_FRAME_Y, 0, 0); }

HostWindowCounters host_window_counters() {
  return {layer.loop_turns.load(), layer.wakeups.load(), layer.commands_run.load(), layer.timers_run.load(),
          x_errors_ignored.load()};
}
