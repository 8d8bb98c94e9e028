// Window control and the window-layer hooks (see window.h).
#include "runtime/display/window.h"

#include "runtime/display/display.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/timing.h"
#include "runtime/core/record.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/frame_state.h"
#include "runtime/display/input_device.h"
#include "runtime/display/key_input.h"
#include "runtime/display/mouse.h"
#include "runtime/host/host.h"
#include "runtime/host/host_window.h"

std::atomic<int32_t> exit_request_bits{0};

namespace {

// The drop state. The program thread reads the held drop while the window
// thread may finish it and take a new one: every use holds drop_mutex.
struct DropState {
  std::mutex mutex;
  std::atomic<int32_t> accepted{0};  // -1 accepted, 0 not
  HostDrop* held = nullptr;
  int32_t count = 0;                 // files in the held drop, 0 = none held
  int32_t last_read = -1;            // index of the last name read, -1 none
};

DropState drop_state;

constexpr uint32_t WINDOW_WAIT_MS = 100;

// A temporary argument is consumed by the statement that takes it.
void string_arg_release(StringDescriptor* s) {
  if (s && s->temporary) string_free(s);
}

void drop_release_locked() {
  if (drop_state.held) host_drop_finish(drop_state.held);
  drop_state.held = nullptr;
  drop_state.count = 0;
}

}  // namespace

bool window_wait_abandoned() { return program_stop.load() != 0; }

bool window_wait_ready(bool need_handle) {
  for (;;) {
    if (window_state.exists.load() && (!need_handle || window_state.handle.load() != 0)) return true;
    if (window_wait_abandoned()) return false;
    host_sleep_ms(WINDOW_WAIT_MS);
  }
}

// ---- set-up and start-up -----------------------------------------------------------------------

void window_state_reset() {
  delete[] window_state.title;
  record_reset(window_state);
  FullscreenState& f = fullscreen_state;
  record_reset(f);
  exit_request_bits = 0;

  {
    std::lock_guard<std::mutex> lock(drop_state.mutex);
    drop_release_locked();
    drop_state.last_read = -1;
    drop_state.accepted = 0;
  }

  // The key cores set the close and break bits and run the Alt+Enter cycle
  // on these words.
  key_exit_request_bits = &exit_request_bits;
  key_fullscreen_link = {&f.current_mode, &f.request, &f.smoothing, &f.mode_rule, &f.smoothing_rule,
                         &frame_force, display_redisplay_wake};
}

void window_init() {
  window_state_reset();
  if (option_resizable) {
    window_state.resizable = 1;
    window_state.resize_blocked = 0;
  }
  if (option_scaling) window_state.scaling_mode = option_scaling;
  if (option_start_hidden) window_state.hidden = 1;
}

bool window_create_allowed() {
  WindowState& w = window_state;
  if (!w.hidden.load()) w.create_allowed = 1;
  return w.create_allowed.load() != 0;
}

void window_create_wait() {
  while (!window_create_allowed()) host_sleep_ms(WINDOW_WAIT_MS);
}

void window_create(int* argc, char** argv) {
  WindowState& w = window_state;
  window_create_wait();

  // The title is copied under the lock, so a set on the program thread
  // meanwhile can neither free it under us nor be lost (see below).
  std::string title = "Untitled";
  uint64_t version = 0;
  {
    std::lock_guard<std::mutex> lock(w.title_mutex);
    if (w.title) title.assign(w.title, w.title_length);
    version = w.title_version;
  }
  HostWindowCreateResult made = host_window_create(argc, argv, title.c_str(), 640, 400);
  if (made == HOST_WINDOW_NO_DISPLAY || made == HOST_WINDOW_MODE_IMPOSSIBLE) host_exit(1);

  // From here on the statements call the layer themselves. A title set or a
  // hide while the window was being made is applied now, under the same lock
  // that those statements take to look at the exists flag.
  std::lock_guard<std::mutex> lock(w.title_mutex);
  w.exists = 1;
  if (w.title_version != version) host_window_title_set(w.title ? w.title : "");
  if (w.hidden.load()) host_window_hide();
}

void window_loop_run() { host_window_loop_run(); }

// ---- the window layer's side ----------------------------------------------------------------------

void window_handle_store(uint64_t handle) { window_state.handle = handle; }

int32_t window_resizable_get() { return window_state.resizable.load(); }

void window_redraw_request() {
  window_state.redraw_request = 1;
  display_redisplay_wake();
}

intptr_t window_message_hook(uint64_t handle, uint32_t message, uintptr_t wparam, intptr_t lparam,
                             int32_t* stage) {
  (void)handle;
  (void)wparam;
  if (!stage || *stage != WINDOW_HOOK_BEFORE) return 0;
  if (message != WINDOW_MSG_KEYDOWN && message != WINDOW_MSG_KEYUP) return 0;
  if (device_table.count.load() == 0) return 0;
  InputDevice* keyboard = device_get(DEVICE_KEYBOARD);
  if (!keyboard) return 0;
  int32_t scan = static_cast<int32_t>((static_cast<uint64_t>(lparam) >> 16) & 0x1FF);
  // One event per edge: a key held with auto-repeat is already down.
  device_button_record(keyboard, scan, message == WINDOW_MSG_KEYDOWN ? 1 : 0);
  return 0;
}

bool window_close_requested() {
  return program_exit_code.load() != 0 ||
         (exit_request_bits.load() != 0 && exit_handled_by_program.load() == 0);
}

bool window_end_requested() {
  return window_close_requested() || program_exit_requested.load() != 0 || program_stop.load() != 0;
}

int32_t window_event_hook(int32_t kind, int32_t a, int32_t b, HostDrop* drop) {
  switch (kind) {
    case WINDOW_EVENT_CLOSE:
      exit_request_bits.fetch_or(EXIT_REQUEST_CLOSE);
      event_thread_wake();  // a resting event thread starts the shutdown at once
      return 0;
    case WINDOW_EVENT_DESTROYED:
      // Nothing can be shown any more: the program ends in order, whatever
      // it handles itself, with exit code 1.
      program_exit_code = 1;
      event_thread_wake();
      return 0;
    case WINDOW_EVENT_PAUSE_BREAK:
      if (a != KEY_PAUSE && a != KEY_BREAK && a != KEY_SCROLL_LOCK) return -1;
      if (b > 0 && a == KEY_SCROLL_LOCK)
        key_press_host(KEY_SCROLL_LOCK, KEY_HOST_SCROLL_LOCK);  // the host keeps its toggle
      else if (b > 0)
        key_press_special(static_cast<uint32_t>(a));
      else
        key_release_special(static_cast<uint32_t>(a));
      return 0;
    case WINDOW_EVENT_FOCUS: {
      // The keys the window saw let go are released by now; the modifiers
      // follow the host's (key_modifiers_take_over).
      KeyHostLocks held{};
      held.left_shift = a & HOST_HELD_LEFT_SHIFT;
      held.right_shift = a & HOST_HELD_RIGHT_SHIFT;
      held.left_ctrl = a & HOST_HELD_LEFT_CTRL;
      held.right_ctrl = a & HOST_HELD_RIGHT_CTRL;
      held.left_alt = a & HOST_HELD_LEFT_ALT;
      held.right_alt = a & HOST_HELD_RIGHT_ALT;
      held.scroll_down = a & HOST_HELD_SCROLL_LOCK;
      key_modifiers_take_over(held);
      return 0;
    }
    case WINDOW_EVENT_RAW_MOTION:
      mouse_input_raw_motion(a, b);
      return 0;
    case WINDOW_EVENT_FILES_DROPPED: {
      std::lock_guard<std::mutex> lock(drop_state.mutex);
      drop_release_locked();
      drop_state.held = drop;
      drop_state.count = static_cast<int32_t>(host_drop_query_file(drop, 0xFFFFFFFFu, nullptr, 0));
      // A new drop is read from its first name.
      drop_state.last_read = -1;
      if (drop_state.count == 0) drop_release_locked();
      return 0;
    }
    default:
      return -1;
  }
}

// ---- title ----------------------------------------------------------------------------------------

void window_title_set(StringDescriptor* title) {
  if (error_is_pending()) {
    string_arg_release(title);
    return;
  }
  uint32_t length = title ? static_cast<uint32_t>(title->length) : 0;
  char* copy = new char[length + 1];
  if (length) std::memcpy(copy, title->data, length);
  copy[length] = 0;
  string_arg_release(title);
  WindowState& w = window_state;
  std::lock_guard<std::mutex> lock(w.title_mutex);
  delete[] w.title;
  w.title = copy;
  w.title_length = length;
  w.title_version++;
  if (w.exists.load()) host_window_title_set(copy);
}

StringDescriptor* window_title_get() {
  if (error_is_pending()) return string_new_copy(nullptr, 0);
  WindowState& w = window_state;
  std::lock_guard<std::mutex> lock(w.title_mutex);
  // A copy, not a view: the stored title is freed by the next set.
  return string_new_copy(w.title, w.title ? w.title_length : 0);
}

// ---- handle, focus, desktop, position ---------------------------------------------------------------

int64_t window_handle_get() {
  if (error_is_pending()) return 0;
  if (window_state.hidden.load()) return 0;
  if (!window_wait_ready(true)) return 0;
  return static_cast<int64_t>(window_state.handle.load());
}

void window_foreground_set(int64_t handle) {
  if (error_is_pending()) return;
  // Only the program's own window can be brought forward on this host.
  uint64_t own = window_state.handle.load();
  if (own != 0 && static_cast<uint64_t>(handle) == own && window_state.exists.load()) host_window_raise();
}

int32_t window_has_focus() {
  if (error_is_pending()) return 0;
  if (!window_wait_ready(true)) return 0;
  return host_window_has_focus();
}

int32_t desktop_width() {
  if (error_is_pending()) return 0;
  if (!window_wait_ready(true)) return 0;
  return host_window_get(WINDOW_GET_SCREEN_WIDTH, 0);
}

int32_t desktop_height() {
  if (error_is_pending()) return 0;
  if (!window_wait_ready(true)) return 0;
  return host_window_get(WINDOW_GET_SCREEN_HEIGHT, 0);
}

void window_minimize() {
  if (error_is_pending()) return;
  if (!window_wait_ready(true)) return;
  host_window_iconify();
}

int32_t window_exists() {
  return window_state.handle.load() != 0 && window_state.exists.load() ? -1 : 0;
}

int32_t window_is_minimized() {
  if (error_is_pending()) return 0;
  if (window_state.hidden.load()) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  if (!window_wait_ready(true)) return 0;
  return host_window_is_iconic();
}

// The left and top edges of the outer frame: asked of the window layer
// directly (the toolkit's position minus its border and header sizes on
// other hosts).
int32_t window_x() {
  if (error_is_pending()) return 0;
  if (!window_wait_ready(false)) return 0;
  return host_window_frame_x();
}

int32_t window_y() {
  if (error_is_pending()) return 0;
  if (!window_wait_ready(false)) return 0;
  return host_window_frame_y();
}

void window_move(int32_t x, int32_t y, int32_t option) {
  if (error_is_pending()) return;
  if (option == 0 || option == 3) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  if (fullscreen_state.current_mode.load() != 0) return;
  if (!window_wait_ready(false)) return;
  if (option != 2) {
    int32_t desktop = -1;
    for (;;) {
      desktop = host_window_get(WINDOW_GET_SCREEN_WIDTH, -1);
      if (desktop != -1) break;
      if (window_wait_abandoned()) return;
      host_sleep_ms(1);
    }
    int32_t desktop_h = host_window_get(WINDOW_GET_SCREEN_HEIGHT, 0);
    x = (desktop - host_window_get(WINDOW_GET_WIDTH, 0)) / 2;
    y = (desktop_h - host_window_get(WINDOW_GET_HEIGHT, 0)) / 2;
  }
  host_window_position(x, y);
}

// ---- show, hide ---------------------------------------------------------------------------------

void window_show() {
  if (error_is_pending()) return;
  WindowState& w = window_state;
  std::lock_guard<std::mutex> lock(w.title_mutex);
  if (w.exists.load())
    host_window_show();
  else
    w.create_allowed = 1;
  w.hidden = 0;
}

void window_hide() {
  if (error_is_pending()) return;
  WindowState& w = window_state;
  std::lock_guard<std::mutex> lock(w.title_mutex);
  if (w.exists.load()) host_window_hide();
  w.hidden = 1;
}

int32_t window_is_hidden() { return window_state.hidden.load() ? -1 : 0; }

// ---- close requests -------------------------------------------------------------------------------

int32_t exit_request_get() {
  if (error_is_pending()) return 0;
  exit_handled_by_program = 1;
  // Taken and cleared in one step: a request arriving meanwhile is never lost.
  return exit_request_bits.exchange(0);
}

// ---- full screen ----------------------------------------------------------------------------------

void fullscreen_set(int32_t mode_code, int32_t smoothing_bits) {
  if (error_is_pending()) return;
  int32_t mode;
  switch (mode_code) {
    case 0:
    case 2:
      mode = 1;
      break;
    case 1:
    case 4:
      mode = 0;
      break;
    case 3:
      mode = 2;
      break;
    default:
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
  }
  FullscreenState& f = fullscreen_state;
  f.smoothing = smoothing_bits & 1;
  // Only a mode other than the current one is requested; an earlier request
  // stays as it is otherwise.
  if (mode != f.current_mode.load()) f.request = mode;
  frame_force = 1;
  // The display serves the request now, not at the next frame it is woken for.
  display_redisplay_wake();
}

void fullscreen_allow(int32_t mode_code, int32_t smoothing_code) {
  if (error_is_pending()) return;
  int32_t mode_rule = mode_code;
  if (mode_code == 3 || mode_code == 5) mode_rule = -1;
  if (mode_code == 0 || mode_code == 4) mode_rule = 0;
  int32_t smoothing_rule = smoothing_code;
  if (smoothing_code == 2 || smoothing_code == 4) smoothing_rule = -1;
  if (smoothing_code == 0 || smoothing_code == 3) smoothing_rule = 0;
  fullscreen_state.mode_rule = mode_rule;
  fullscreen_state.smoothing_rule = smoothing_rule;
}

int32_t fullscreen_get() {
  if (error_is_pending()) return 0;
  int32_t request = fullscreen_state.request.load();
  return request != -1 ? request : fullscreen_state.current_mode.load();
}

int32_t fullscreen_smooth_get() {
  if (error_is_pending()) return 0;
  return fullscreen_state.smoothing.load() ? -1 : 0;
}

// ---- resizing -------------------------------------------------------------------------------------

void resize_mode_set(int32_t kind, int32_t scaling_mode) {
  if (error_is_pending()) return;
  if (kind == 1) window_state.resize_blocked = 0;
  if (kind == 2) window_state.resize_blocked = 1;
  window_state.scaling_mode = scaling_mode;
}

int32_t resize_event_take() {
  if (error_is_pending()) return 0;
  if (window_state.resize_blocked.load()) return 0;
  return window_state.resize_event_flag.exchange(0) != 0 ? -1 : 0;
}

int32_t resize_width() {
  if (error_is_pending()) return 0;
  return window_state.resize_event_width.load();
}

int32_t resize_height() {
  if (error_is_pending()) return 0;
  return window_state.resize_event_height.load();
}

// ---- dropped files --------------------------------------------------------------------------------

void file_drop_accept_set(int32_t kind) {
  if (error_is_pending()) return;
  if (kind != 0 && kind != 1 && kind != 2) return;
  bool accept = kind != 2;
  window_handle_get();  // waits for the window (nothing while hidden)
  host_window_drop_accept(accept);
  drop_state.accepted = accept ? -1 : 0;
}

int32_t file_drop_accepted() { return drop_state.accepted.load(); }

int32_t file_drop_count() {
  if (error_is_pending()) return 0;
  std::lock_guard<std::mutex> lock(drop_state.mutex);
  return drop_state.count;
}

void file_drop_finish() {
  if (error_is_pending()) return;
  std::lock_guard<std::mutex> lock(drop_state.mutex);
  drop_release_locked();
  drop_state.last_read = -1;
}

StringDescriptor* file_drop_name(int32_t number, int32_t number_given) {
  if (error_is_pending()) return string_new_copy(nullptr, 0);
  std::lock_guard<std::mutex> lock(drop_state.mutex);
  DropState& d = drop_state;
  if (d.count == 0) {
    d.last_read = -1;
    return string_new_copy(nullptr, 0);
  }
  int64_t index = number_given ? static_cast<int64_t>(number) - 1 : static_cast<int64_t>(d.last_read) + 1;
  if (index >= 0 && index < d.count) {
    uint32_t i = static_cast<uint32_t>(index);
    // The whole name, however long (no fixed buffer cuts it short).
    uint32_t length = host_drop_query_file(d.held, i, nullptr, 0);
    std::vector<char> buf(length + 1);
    uint32_t got = length ? host_drop_query_file(d.held, i, buf.data(), length + 1) : 0;
    if (got > 0) {
      StringDescriptor* name = string_new_copy(buf.data(), got);
      d.last_read = static_cast<int32_t>(i);
      if (!number_given && i + 1 == static_cast<uint32_t>(d.count)) {
        drop_release_locked();
        d.last_read = -1;
      }
      return name;
    }
    drop_release_locked();
  } else if (!number_given) {
    drop_release_locked();
  }
  d.last_read = -1;
  return string_new_copy(nullptr, 0);
}

// ---- redisplay timer ---------------------------------------------------------------------------------

void display_redisplay_timer(int period) {
  host_window_post_redisplay();
  host_window_timer(static_cast<uint32_t>(period > 0 ? period : 1), display_redisplay_timer, period);
}
