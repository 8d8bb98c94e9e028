// The window layer: the one program window on X11, made and driven through
// freeglut, wrapped so that the runtime sees what the toolkit alone does not
// give it.
//
// What the wrapper adds to stock freeglut:
//   - the loop: host_window_loop_run calls glutMainLoopEvent and sleeps in
//     poll() on the X connections and a wake-up descriptor until an event, a
//     command or the earliest timer (host_window_timer) is due; an idle
//     window costs no processor time beyond its timers;
//   - the hand-over: freeglut is not thread-safe, so every window statement
//     below may be called from any thread; off the window thread it is queued
//     and runs on the window thread between events (queries wait for their
//     answer, and give up when the hooks' wait_abandoned says so);
//   - a close request (WM_DELETE_WINDOW) no longer destroys the window: it
//     reaches the event hook (HOST_WINDOW_EVENT_CLOSE) instead;
//   - Pause, Scroll Lock and, with Ctrl held, either of them as Break, which
//     freeglut drops, reach the event hook (HOST_WINDOW_EVENT_KEY, codes
//     100019 / 100302 / 100318, +1 down, -1 up); the Scroll Lock toggle kept
//     by host_keys flips on a press without Ctrl (Ctrl+Scroll Lock is Break);
//   - the modifier keys reach freeglut by their key code: with Shift held X
//     names the left Alt key Meta_L, which freeglut reports as the Super
//     key, and a layout switch on a chord names a modifier ISO_Next_Group,
//     which it drops; freeglut sees them without the modifiers held, so it
//     reports Shift, Ctrl and Alt by their own names (a key whose own name
//     is none of them, as AltGr's ISO_Level3_Shift, stays unreported);
//   - the focus: when the window gains it (given to it, or where the focus
//     follows the pointer, the pointer coming in), every key it has down that
//     the server has up (let go while another window had the focus) is let go
//     as if the window had seen it, freeglut's callbacks included, and then
//     the event hook hears of the focus with the modifiers held
//     (HOST_WINDOW_EVENT_FOCUS); key events that come after the focus wait
//     until then, so none overtakes it;
//   - raw relative mouse motion (XInput2 raw events, selected on the first
//     mouse move) reaches the event hook (HOST_WINDOW_EVENT_RAW_MOTION);
//   - files dropped on the window (the XDND protocol) reach the event hook
//     (HOST_WINDOW_EVENT_DROP) with a HostDrop handle;
//   - a window destroyed by another X client (XDestroyWindow), which freeglut
//     lets pass, is said once on standard error ("the window was destroyed")
//     and reaches the event hook (HOST_WINDOW_EVENT_DESTROYED) once;
//   - every key event is shown to the message hook as the classic key
//     message (WM_KEYDOWN 256 / WM_KEYUP 257, WM_SYSKEYDOWN 260 / WM_SYSKEYUP
//     261 while Alt is held) with the PC set-1 scan code in lParam, once
//     before freeglut handles it (stage 1; a hook that answers stage 3 keeps
//     the event from freeglut) and once after (stage 2);
//   - a window that is not resizable gets minimum = maximum size hints
//     (lifted while full screen); a held key repeats without releases;
//     Expose and MapNotify ask the runtime for a redraw.
//
// Threads: host_window_create and host_window_loop_run run on the window
// thread (the process's first thread in the program); so do the hooks, the
// timers and every freeglut callback. The hooks may be called from inside
// Xlib (stage 1 of the message hook): they must make no Xlib or glut call.
// Xlib, freeglut and Mesa (with threads of its own) read the process
// environment at any time; nothing writes it once other threads run (the
// program's environment is a table of its own, host_env.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct _XDisplay;  // Xlib's Display

// ---- classic message numbers and event kinds ---------------------------------------------

enum HostWindowMessage : uint32_t {
  HOST_WM_KEYDOWN = 256,
  HOST_WM_KEYUP = 257,
  HOST_WM_SYSKEYDOWN = 260,
  HOST_WM_SYSKEYUP = 261,
};

// Stages of the message hook (passed by reference).
enum HostWindowHookStage : int32_t {
  HOST_HOOK_STAGE_BEFORE = 1,   // before the toolkit's own handling
  HOST_HOOK_STAGE_AFTER = 2,    // after it
  HOST_HOOK_STAGE_HANDLED = 3,  // set by the hook: the message is handled
};

// Kinds of the event hook.
enum HostWindowEventKind : int32_t {
  HOST_WINDOW_EVENT_CLOSE = 1,       // (0, 0)
  HOST_WINDOW_EVENT_KEY = 2,         // (code 100019 Pause / 100302 Scroll Lock / 100318 Break,
                                     //  +1 down / -1 up)
  HOST_WINDOW_EVENT_RAW_MOTION = 3,  // (dx, dy)
  HOST_WINDOW_EVENT_DROP = 4,        // (0, 0) and the drop
  HOST_WINDOW_EVENT_DESTROYED = 5,   // (0, 0): another client destroyed the window
  HOST_WINDOW_EVENT_FOCUS = 6,       // (HostHeldModifier bits, 0): the window gained the focus
};

// The modifier keys held as the window gained the focus, by key code (the
// server's, whatever symbol a shift level gives them), and the Scroll Lock key.
enum HostHeldModifier : int32_t {
  HOST_HELD_LEFT_SHIFT = 0x01,
  HOST_HELD_RIGHT_SHIFT = 0x02,
  HOST_HELD_LEFT_CTRL = 0x04,
  HOST_HELD_RIGHT_CTRL = 0x08,
  HOST_HELD_LEFT_ALT = 0x10,
  HOST_HELD_RIGHT_ALT = 0x20,
  HOST_HELD_SCROLL_LOCK = 0x40,
};

// ---- dropped files ---------------------------------------------------------------------------

// The files of one drop (the names as the host spells them, full paths).
// Made by the layer, handed to the event hook, read with host_drop_query_file
// and freed with host_drop_finish by whoever holds it. Opaque.
struct HostDrop;

// With index 0xFFFFFFFF: the number of files. Otherwise the length of name
// `index` (without its terminator) when buf is null; else copies as much of
// the name as fits into buf (always terminated when capacity > 0) and
// answers the number of bytes copied. 0 for a bad index or a null drop.
uint32_t host_drop_query_file(const HostDrop* drop, uint32_t index, char* buf, uint32_t capacity);

// Frees the drop (null: nothing).
void host_drop_finish(HostDrop* drop);

// Makes a drop from names (tests and the layer). Never null.
HostDrop* host_drop_make(const char* const* names, uint32_t count);

// The names of a text/uri-list (RFC 2483): one URI per CR LF (or LF) ended
// line, "#" lines skipped; "file:" URIs with an empty or "localhost" host
// become local paths with their %XX escapes decoded; other URIs and names
// with an escaped zero byte are skipped. Never null (possibly 0 files).
HostDrop* host_drop_from_uri_list(const char* text, size_t length);

// ---- hooks ------------------------------------------------------------------------------------

// The layer reaches the runtime through the window entries of host_hooks
// (host_hooks.h), filled before host_window_create.

// ---- creation and the loop (window thread) ------------------------------------------------------

// The answers of host_window_create.
enum HostWindowCreateResult : int32_t {
  HOST_WINDOW_CREATED = 0,
  HOST_WINDOW_NO_DISPLAY = 1,    // no X display could be opened
  HOST_WINDOW_MODE_IMPOSSIBLE = 2,  // GLUT_DISPLAY_MODE_POSSIBLE was 0
  HOST_WINDOW_ALREADY = 3,       // the window exists already
};

// Xlib's thread support (XInitThreads) and the process's answer to a lost X
// server: the first thread whose connection finds the server gone says "lost
// the X display" on standard error, puts the terminal back as the console
// layer found it and ends the process with code 1 at once, without the exit
// handlers; any other thread that finds it meanwhile stops where it is. Must
// come before any other Xlib call of the process (message boxes, the
// lock-key host layer): start-up calls it first thing. Any number of calls.
void host_window_xlib_init();

// A connection of the process (Display*) that must end the process that way
// even if the process-wide handler was replaced by one that returns; calls
// host_window_xlib_init. The window's, the raw-motion, the lock keys', the
// clipboard's and simulated input's connections are watched.
void host_window_xlib_watch(struct _XDisplay* dpy);

// Mesa's settings for the window's software renderer, in the process
// environment unless the user set it: one drawing thread (LP_NUM_THREADS=1).
// The shader cache on disk is left to the user's settings (but on a full
// disk: host_shader_cache.h). Before any other
// thread starts (the C library's environment is read without a lock), and
// after the program's environment table is taken (host_env.h), so neither
// the program nor the commands it starts see it.
void host_window_renderer_settings();

// Makes the window: host_window_xlib_init, glutInit(argc, argv) (freeglut takes its
// own options out of argv), double buffer + depth + multisample, the given
// size, the display-mode check, glutCreateWindow(title), then the wrapper's
// set-up (event filter, detectable auto-repeat, size hints, drop atoms) and
// handle_store. The calling thread becomes the window thread. Once per
// process.
HostWindowCreateResult host_window_create(int* argc, char** argv, const char* title, int32_t width,
                                          int32_t height);

// Runs the loop for good (never returns).
[[noreturn]] void host_window_loop_run();

// One turn of the loop: waits at most max_wait_ms (-1: until something is
// due) and handles what came. Tests that drive the loop themselves.
void host_window_loop_turn(int32_t max_wait_ms);

// Parks the loop for good before the process ends (the window stays as it
// is; nothing of freeglut runs any more). Waits up to a second for the loop
// to park, unless called on the window thread. Also run at a normal exit.
void host_window_stop();

// True on the window thread (after host_window_create).
bool host_window_on_thread();

// The X window id (0 before creation).
uint64_t host_window_handle();

// Window thread: true once the window is known to be destroyed by another
// client. It first takes in, without waiting, what the server has sent (so
// a DestroyNotify already on the connection counts): the display draws and
// swaps nothing onto a window that is gone, and asks just before it shows.
// False before the window exists and off the window thread.
bool host_window_destroyed();

// ---- timers (the wrapped glutTimerFunc) --------------------------------------------------------

// Calls fn(value) on the window thread after ms milliseconds. The loop sleeps
// until the earliest timer is due. Use this, not glutTimerFunc.
void host_window_timer(uint32_t ms, void (*fn)(int), int value);

// ---- window statements (any thread) ---------------------------------------------------------------
//
// Off the window thread the statement is queued and runs on the window thread
// (the caller does not wait); on it, it runs at once. Before the window exists
// they do nothing (the runtime records their effect itself).

void host_window_title_set(const char* title);   // glutSetWindowTitle (copied)
void host_window_show();                          // glutShowWindow
void host_window_hide();                          // glutHideWindow
void host_window_iconify();                       // glutIconifyWindow
void host_window_position(int32_t x, int32_t y);  // glutPositionWindow
// glutReshapeWindow; a window that is not resizable gets its size hints set
// to the new size first (and leaves full screen, as freeglut does).
void host_window_reshape(int32_t width, int32_t height);
// glutFullScreen, with the size hints lifted first.
void host_window_fullscreen();
void host_window_cursor_set(int32_t cursor);              // glutSetCursor
void host_window_warp_pointer(int32_t x, int32_t y);      // glutWarpPointer
void host_window_post_redisplay();                        // glutPostRedisplay
// Window thread: puts width x height pixels (0xAARRGGBB, the top row
// first; alpha is not shown) on the window at x, y from the top-left corner
// of its client area, past OpenGL, whose back buffer stays as it is. What
// falls outside the window is cut off. False, and nothing put, off the
// window thread, without a window, or when the window's visual is not
// 24-bit true colour with 32-bit pixels: the caller swaps instead.
bool host_window_put_pixels(int32_t x, int32_t y, int32_t width, int32_t height,
                            const uint32_t* pixels);
// The drop target: announces XdndAware (accept) or takes it away.
void host_window_drop_accept(bool accept);
// Raises and focuses the window (the foreground request).
void host_window_raise();

// glutGet(what) on the window thread; the caller waits for the answer.
// `fallback` when the window does not exist or the wait was abandoned.
int32_t host_window_get(int32_t what, int32_t fallback);

// -1 when the window is minimised (iconic: WM_STATE IconicState, or not
// viewable while not withdrawn on purpose), 0 otherwise; waits like
// host_window_get.
int32_t host_window_is_iconic();

// The left and top edges of the window's outer frame (the window manager's
// frame around it, or the window itself without one) on the screen; waits
// like host_window_get (0 when abandoned). freeglut's border and header
// sizes are not dependable on X11 (without a window manager they may echo
// the window's position), so the frame is looked up directly.
int32_t host_window_frame_x();
int32_t host_window_frame_y();

// -1 when the window has the input focus, else 0; waits like host_window_get.
int32_t host_window_has_focus();

// ---- the key translation (tests and the runtime) ------------------------------------------------

// PC set-1 scan code of an X keycode of a standard PC keyboard under evdev
// (keycode = Linux key code + 8): the make code, + 0x100 for an extended
// (E0) key; 0 for keys without one. As in the classic key messages, Pause
// is 0x45 and Num Lock 0x145, Ctrl+Pause (Break) 0x146, Print Screen 0x137.
uint32_t host_window_scan_code(uint32_t x_keycode);

// The classic virtual-key code of an X keycode (0 for none).
uint32_t host_window_virtual_key(uint32_t x_keycode);

// lParam of a key message: repeat count 1, scan code bits 16-23, extended bit
// 24, context bit 29 (Alt held), previous-state bit 30, transition bit 31.
intptr_t host_window_key_lparam(uint32_t scan, bool alt_held, bool was_down, bool up);

// ---- counters (tests) --------------------------------------------------------------------------------

struct HostWindowCounters {
  uint64_t loop_turns;     // turns of the loop
  uint64_t wakeups;        // poll() returns
  uint64_t commands_run;   // queued statements run on the window thread
  uint64_t timers_run;     // timer callbacks run
  uint64_t x_errors;       // protocol errors of the layer's requests, ignored
};
HostWindowCounters host_window_counters();
