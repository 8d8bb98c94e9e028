// Window control and the window-layer hooks: the statements that act on the
// one program window (title, position, desktop size, show, hide, minimise,
// focus, full screen, resizing, dropped files, close requests), the hooks
// the window layer (runtime/host/host_window.h) calls, and the start-up side
// of making the window. The window's and full screen's records live in
// window_state.h.
//
// Threads. The statements run on the program thread; the window layer runs
// what they ask of the toolkit on the window thread (host_window_*). The
// hooks and the reshape bookkeeping run on the window thread. The close
// request bits are atomic; the held drop has its own mutex (a drop is read
// by the program thread while the window thread may replace it).
//
// Statements that need the window wait in 100 ms sleeps until it exists and
// its handle is known, and give up (neutral result) when program_stop is set.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/display/window_state.h"

struct StringDescriptor;
struct HostDrop;

// ---- state words and codes ---------------------------------------------------------------

// Close requests: bit 0 (value 1) the window's close or Alt+F4, bit 1
// (value 2) Break or Ctrl+Break. Set with fetch_or by the window thread and
// the key-press core; taken and cleared in one exchange by exit_request_get.
extern std::atomic<int32_t> exit_request_bits;
enum : int32_t {
  EXIT_REQUEST_CLOSE = 1,
  EXIT_REQUEST_BREAK = 2,
};

// A close request the program does not handle itself, or the window gone
// (an exit code set): the program ends, also while an external command runs.
bool window_close_requested();

// The end of the program asked for: a close as above, the end asked for
// (program_exit_requested: the end statement, Alt+F4 and Break when the
// program handles no closing itself), or the shutdown under way.
bool window_end_requested();

// Stage word of window_message_hook (passed by reference).
enum WindowHookStage : int32_t {
  WINDOW_HOOK_BEFORE = 1,
  WINDOW_HOOK_AFTER = 2,
  WINDOW_HOOK_HANDLED = 3,
};

// Kinds of window_event_hook.
enum WindowEventKind : int32_t {
  WINDOW_EVENT_CLOSE = 1,
  WINDOW_EVENT_PAUSE_BREAK = 2,
  WINDOW_EVENT_RAW_MOTION = 3,
  WINDOW_EVENT_FILES_DROPPED = 4,
  WINDOW_EVENT_DESTROYED = 5,  // another program destroyed the window: the program ends with code 1
  WINDOW_EVENT_FOCUS = 6,      // the window gained the focus; a: the modifiers held (HostHeldModifier bits)
};

// Classic message numbers seen by window_message_hook.
enum : uint32_t {
  WINDOW_MSG_KEYDOWN = 256,
  WINDOW_MSG_KEYUP = 257,
};

// glutGet codes used here (the toolkit's published values).
enum : int32_t {
  WINDOW_GET_X = 100,
  WINDOW_GET_Y = 101,
  WINDOW_GET_WIDTH = 102,
  WINDOW_GET_HEIGHT = 103,
  WINDOW_GET_SCREEN_WIDTH = 200,
  WINDOW_GET_SCREEN_HEIGHT = 201,
  WINDOW_GET_BORDER_WIDTH = 506,
  WINDOW_GET_HEADER_HEIGHT = 507,
};

// ---- set-up and start-up ---------------------------------------------------------------------

// Puts WindowState, FullscreenState, exit_request_bits and the drop state
// back to their start values (the title is freed) and links the key cores
// to them (key_exit_request_bits, key_fullscreen_link). The window layer
// reaches this module through host_hooks (display_hooks_install). Tests;
// window_init calls it.
void window_state_reset();

// Start-up, first thread, after program_options_apply and before the worker
// threads start: window_state_reset, then the options: resizable (resize
// blocked cleared), option_scaling (scaling mode when non-zero),
// option_start_hidden (hidden; creation then waits for window_show).
void window_init();

// Start-up, on the first thread (which becomes the window thread): allows
// creation unless hidden, waits (100 ms) until it is allowed, makes the
// window through the layer (640 x 400, double buffer, depth, multisample; the
// title set so far, else "Untitled"), marks it existing and applies a title
// set meanwhile. No display or no such display mode: the process ends with
// exit code 1. The caller then initialises GLEW and registers the toolkit
// callbacks (the redisplay timer through host_window_timer) and calls
// window_loop_run.
void window_create(int* argc, char** argv);
// Allows creation unless the program starts hidden; true once the window
// may be made (a hidden start: once the program shows it).
bool window_create_allowed();
// Waits (100 ms sleeps) until window_create_allowed(), as window_create does
// first.
void window_create_wait();

// The window layer's loop, for good: the last thing start-up does on the
// first thread.
[[noreturn]] void window_loop_run();

// Waits in 100 ms sleeps until the window exists (and, with need_handle,
// its handle is known). False when the program is being stopped meanwhile.
bool window_wait_ready(bool need_handle);

// ---- statements (program thread) ---------------------------------------------------------------
//
// Each returns at once with a neutral value while an error is pending; error
// 5 is "Illegal function call".

void window_title_set(StringDescriptor* title);
// A temporary copy of the stored title ("" when none was set).
StringDescriptor* window_title_get();
// 0 while hidden; else waits and answers the handle.
int64_t window_handle_get();
// Raises and focuses the program window when the handle is its own.
void window_foreground_set(int64_t handle);
// Waits; -1 when the window has the input focus, else 0.
int32_t window_has_focus();
int32_t desktop_width();
int32_t desktop_height();
void window_minimize();
// -1 when the handle is known and the window exists, else 0.
int32_t window_exists();
// Waits; error 5 (0) while hidden; -1 when minimised, else 0.
int32_t window_is_minimized();
// Waits; the outer frame's left and top edges.
int32_t window_x();
int32_t window_y();
// option 1 centre, 2 position (x, y); 0 and 3 error 5; nothing while full screen.
void window_move(int32_t x, int32_t y, int32_t option);
void window_show();
void window_hide();
int32_t window_is_hidden();
// Declares that the program handles closing itself; answers the close
// request bits and clears them.
int32_t exit_request_get();
void fullscreen_set(int32_t mode_code, int32_t smoothing_bits);
void fullscreen_allow(int32_t mode_code, int32_t smoothing_code);
int32_t fullscreen_get();
int32_t fullscreen_smooth_get();
void resize_mode_set(int32_t kind, int32_t scaling_mode);
int32_t resize_event_take();
int32_t resize_width();
int32_t resize_height();
void file_drop_accept_set(int32_t kind);
int32_t file_drop_accepted();
int32_t file_drop_count();
void file_drop_finish();
StringDescriptor* file_drop_name(int32_t number, int32_t number_given);

// A toolkit timer callback that posts a redisplay and re-arms itself with the
// same period (nothing arms it).
void display_redisplay_timer(int period);

// ---- the window layer's side (window thread) -------------------------------------------------------

void window_handle_store(uint64_t handle);
int32_t window_resizable_get();
// Acts at stage 1 only and never sets stage 3; answers 0. WM_KEYDOWN /
// WM_KEYUP move the keyboard device's button (scan code of lParam bits
// 16-24) down / up, once per edge (auto-repeat makes no new event).
intptr_t window_message_hook(uint64_t handle, uint32_t message, uintptr_t wparam, intptr_t lparam,
                             int32_t* stage);
// 1 close (exit bit 0); 2 Pause (100019), Scroll Lock (100302) or Break
// (100318) to the key cores, a > 0 down (Scroll Lock pressed under its host
// code: its toggle state is the host's and follows through the lock-key
// sync); 3 raw motion (a, b) to the mouse; 4 a new drop (the old one is
// finished; the hook takes over `drop`); 5 the window destroyed (exit code
// 1); 6 the window gained the focus, with the modifiers held in a
// (HostHeldModifier bits): the held modifiers follow the host's
// (key_modifiers_take_over). 0 handled, -1 not.
int32_t window_event_hook(int32_t kind, int32_t a, int32_t b, HostDrop* drop);
// Expose / MapNotify: redraw-request := 1.
void window_redraw_request();
// True once the program must stop (program_stop): a thread waiting for the
// window thread gives up.
bool window_wait_abandoned();
