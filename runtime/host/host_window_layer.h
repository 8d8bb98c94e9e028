// The window layer's own record, shared by its files (never included above
// runtime/host). host_window.h is the interface; this is the inside.
//
// How the pieces fit:
//   - An event filter (host_window_filter.cpp) sits in Xlib's wire-to-event
//     converters of freeglut's connection (XESetWireToEvent, chained to the
//     converters it replaces). It sees every event as it is read from the
//     server, before freeglut does, and may drop it. It runs inside Xlib with
//     the display locked, so it makes no Xlib or glut call: it only records
//     what it saw in the ring (and runs stage 1 of the message hook, whose
//     contract says the same). The loop handles the records after
//     glutMainLoopEvent.
//   - The loop (host_window_loop.cpp) runs due timers and queued statements,
//     lets freeglut handle its events and work, handles the filter's records
//     (drops go to host_window_dnd.cpp, the focus to host_window_focus.cpp)
//     and the raw-motion connection (host_window_motion.cpp), and then sleeps
//     in poll() on both X connections and a wake-up eventfd until the
//     earliest timer.
//   - The focus (host_window_focus.cpp): when the window gains the focus (a
//     FocusIn, or where the focus follows the pointer an EnterNotify that
//     brings it) the server tells what keys are down (KeymapNotify). The filter records that
//     and holds back every key event after it, in the ring, so that no key
//     reaches freeglut ahead of it. The loop then gives freeglut and the
//     runtime the releases the window never saw (keys it had down that are
//     up now), tells the event hook which modifiers are held, and hands the
//     held-back keys on in their order.
//   - Statements from other threads become WindowCommands in the command queue
//     (host_window_commands.cpp); the eventfd wakes the loop. Queries carry a
//     shared reply record, so a caller that gives up leaves nothing dangling.
//   - host_window.cpp makes the window and holds the public calls;
//     host_window_xlib.cpp the process-wide Xlib set-up (a lost server).
//   - host_window_record.cpp holds the record below and the two calls on it
//     that every file makes (xwindow_on_thread, xwindow_wake). It calls
//     nothing of the layer, so the files that share the record do not use
//     each other through it.
//
// Threads: everything in XWindowLayer belongs to the window thread except the
// atomics, the ring (ring_mutex) and the command queue (command_mutex).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/host/host.h"
#include "runtime/host/host_hooks.h"
#include "runtime/host/host_window.h"

using WindowClock = std::chrono::steady_clock;

// What the filter saw, for the loop.
enum WindowFilterKind : int32_t {
  FILTER_KEY_AFTER = 1,      // stage 2 of a key message: message, wparam, lparam
  FILTER_KEY_CODE = 2,       // Pause, Break or Scroll Lock: code, +1 / -1
  FILTER_CLIENT_MESSAGE = 3, // an XDND message (event)
  FILTER_SELECTION = 4,      // SelectionNotify for the drop data (event)
  FILTER_KEYMAP = 5,         // the keys down as the window gained the focus (event: KeymapNotify)
  FILTER_KEY_HELD = 6,       // a key event held back behind a FILTER_KEYMAP (event)
};

struct WindowFilterRecord {
  int32_t kind;
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
  int32_t a, b;
  XEvent event;
};

constexpr size_t WINDOW_FILTER_RING_SIZE = 1024;

// A timer of host_window_timer; timers due at the same moment run in the
// order they were set.
struct WindowTimer {
  WindowClock::time_point due;
  uint64_t order;
  void (*fn)(int);
  int value;
};

// The answer of a query, shared by the asking thread and the command: done is
// stored (release) after value.
struct WindowReply {
  std::atomic<int32_t> done{0};
  int32_t value = 0;
};

// The window statements, run on the window thread (a, b, text: their
// arguments; the queries answer through reply).
enum WindowCommandKind : int32_t {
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

struct WindowCommand {
  WindowCommandKind kind;
  int32_t a = 0, b = 0;
  std::string text;
  void (*timer_fn)(int) = nullptr;
  std::shared_ptr<WindowReply> reply;
};

// The atoms of the window manager and drag-and-drop protocols.
struct WindowAtoms {
  Atom wm_protocols, wm_delete_window, wm_state;
  Atom xdnd_aware, xdnd_enter, xdnd_position, xdnd_status, xdnd_leave, xdnd_drop, xdnd_finished;
  Atom xdnd_selection, xdnd_type_list, xdnd_action_copy, text_uri_list, drop_property;
};

// XDND: the drag the window takes part in (source 0: none), as the source's
// XdndEnter described it, and whether its data has been asked for.
struct WindowDndState {
  Window source = 0;
  int version = 0;
  bool uri_offered = false;
  bool waiting_data = false;
};

// The layer's one record (xwindow).
struct XWindowLayer {
  std::atomic<bool> exists{false};
  std::thread::id thread;
  Display* dpy = nullptr;
  Window win = 0;
  int glut_window = 0;
  bool resizable = false;
  bool fullscreen_hints_lifted = false;
  int wake_fd = -1;
  WindowAtoms atoms{};

  // The filter's converters and what it saw (window thread; the filter runs
  // inside Xlib on the same thread, ring_mutex keeps it honest anyway).
  Bool (*previous_converter[LASTEvent])(Display*, XEvent*, xEvent*) = {};
  // freeglut takes pointer motion as XInput2 events on its connection when
  // the server has them: their converter is watched for the first move.
  Bool (*previous_cookie_converter)(Display*, XGenericEventCookie*, xEvent*) = nullptr;
  int glut_xi_opcode = -1;
  std::mutex ring_mutex;
  std::deque<WindowFilterRecord> ring;
  uint32_t pause_keycodes[4] = {0, 0, 0, 0};
  uint32_t key_code_down[256] = {};  // per keycode: the code its press reported (Pause, Scroll Lock)
  bool key_down[256] = {};
  // The focus: the window's last FocusIn, or the pointer's coming in with
  // the focus, is waiting for its KeymapNotify;
  // the FILTER_KEYMAP and FILTER_KEY_HELD records in the ring (under
  // ring_mutex: while any is there, key events are held back); the event
  // mask freeglut chose (the focus events are the layer's own); the last key
  // event of the window, the model of a release made up for a key let go
  // out of the window's sight.
  bool focus_coming = false;
  int32_t held_records = 0;
  long glut_event_mask = 0;
  XKeyEvent last_key{};
  std::atomic<int32_t> close_requests{0};
  std::atomic<bool> destroyed{false};  // another client destroyed the window (DestroyNotify)
  bool destroyed_reported = false;     // the loop has said so and told the event hook
  std::atomic<bool> redraw_wanted{false};
  std::atomic<bool> motion_seen{false};

  // Raw motion.
  Display* xi_dpy = nullptr;
  bool xi_tried = false;
  int xi_opcode = 0;

  // XDND.
  bool drop_accept = false;
  std::atomic<int32_t> drop_accept_wanted{-1};  // set before the window existed (-1 none)
  WindowDndState dnd;

  // Timers and commands.
  std::vector<WindowTimer> timers;
  uint64_t timer_order = 0;
  std::mutex command_mutex;
  std::deque<WindowCommand> commands;
  bool work_posted = false;
  bool pending_reshape = false;
  int32_t pending_reshape_width = 0, pending_reshape_height = 0;

  // Stopping: the loop parks for good (the process is ending). Parked is a
  // wake word that turns 1 as the loop parks.
  std::atomic<bool> stopping{false};
  HostWakeWord parked{0};

  std::atomic<uint64_t> loop_turns{0}, wakeups{0}, commands_run{0}, timers_run{0};
};

// ---- the record (host_window_record.cpp) ----

extern XWindowLayer xwindow;

// True on the window thread once the window exists.
bool xwindow_on_thread();

// Wakes the loop from its poll().
void xwindow_wake();

// ---- the event filter (host_window_filter.cpp) ----

// Chains the filter into freeglut's connection; the pause keycodes are set.
void xwindow_filter_install();

// What a key event of the window leaves for the loop besides freeglut's
// turn: the Pause, Scroll Lock or Break code and the stage 2 key message.
struct KeyEventRecords {
  WindowFilterRecord records[2];
  int32_t count;
};

// The filter's work on one key event of the window, wherever it runs (inside
// Xlib, or in the loop for a held-back event or a made-up release; no Xlib
// or glut call): stage 1 of the message hook, the key's down state, the
// emulated Scroll Lock toggle, and the records it leaves. A modifier key
// (by its key code) gets a state without modifiers, so that freeglut names
// it by its own symbol, not the one a shift level gives it (X names the left
// Alt key Meta_L with Shift held). True when freeglut gets the event.
bool xwindow_key_event(XKeyEvent* e, KeyEventRecords* out);

// ---- the loop's side of the records (host_window_loop.cpp) ----

// Handles one record of the filter (key messages, key codes, drops).
void xwindow_record_handle(const WindowFilterRecord& r);

// ---- the focus (host_window_focus.cpp) ----

// The window gained the focus with these keys down (FILTER_KEYMAP): first
// freeglut takes what it has read so far, then every key the window has
// down and the server up is let go (a release made up and handled like a
// real one, freeglut's turn included), then the event hook hears of the
// focus with the modifiers held (HOST_WINDOW_EVENT_FOCUS).
void xwindow_focus_keymap(const XKeymapEvent& keymap);
// A key event held back behind it (FILTER_KEY_HELD), handled now as the
// filter would have, freeglut's turn included.
void xwindow_focus_key_held(const XKeyEvent& key);

// ---- drag and drop (host_window_dnd.cpp) ----

// Announces XdndAware (accept) or takes it away.
void xwindow_dnd_aware_set(bool accept);
// An XDND client message or the SelectionNotify of the drop data, recorded
// by the filter.
void xwindow_dnd_message(const XClientMessageEvent& c);
void xwindow_dnd_selection(const XSelectionEvent& s);

// What the window sends after an XDND message.
enum WindowDndActionKind : int32_t {
  DND_SEND_NOTHING = 0,
  DND_SEND_STATUS,    // XdndStatus to `to`: the drop is taken (accept) or not
  DND_SEND_FINISHED,  // XdndFinished to `to`: the drop was refused
  DND_CONVERT_DATA,   // ask the XDND selection for text/uri-list at `time`
};
struct WindowDndAction {
  WindowDndActionKind kind;
  Window to;
  bool accept;
  Time time;
};

// One XDND message (XdndEnter, XdndPosition, XdndLeave or XdndDrop) applied
// to the drag's state, without any X call: accept says whether the window
// takes drops; types and type_count are the source's XdndTypeList when an
// XdndEnter says it has more than three types (bit 0), read by the caller.
// A drop is taken when the window accepts and the source offered
// text/uri-list. Messages from a window other than the drag's source change
// nothing; an XdndEnter starts a new drag. Messages that name None as their
// sender are no drag's and change nothing. Answers what to send.
WindowDndAction xwindow_dnd_step(WindowDndState* state, const WindowAtoms& atoms, bool accept,
                                 const XClientMessageEvent& c, const Atom* types, unsigned long type_count);

// ---- raw motion (host_window_motion.cpp) ----

// Opens the raw-motion connection and selects raw motion on the root.
void xwindow_motion_select();
// Hands the raw motion read so far to the event hook.
void xwindow_motion_drain();

// ---- commands (host_window_commands.cpp) ----

// Minimum = maximum size hints of a window that is not resizable; lifted
// while full screen.
void xwindow_size_hints_fix(int32_t width, int32_t height);
void xwindow_size_hints_lift();
// Runs c now on the window thread, else queues it and wakes the loop.
void xwindow_command_submit(WindowCommand c);
// Runs a query and waits for its answer; fallback without a window or when
// the wait is abandoned.
int32_t xwindow_command_query(WindowCommandKind kind, int32_t a, int32_t fallback);
// Runs every queued statement (the loop).
void xwindow_commands_run_all();
