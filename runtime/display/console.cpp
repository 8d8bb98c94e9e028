/*
 * Keeps the console program's console state (shown flag, ownership, the last input event, font and
 * cursor bookkeeping) and passes console work to the host terminal API. Each statement does
 * nothing while an error is pending, and those that need a console also require option_console and
 * a console image. Input events read from the host go through event_record, which fills
 * console_input for console_key_code_take and the mouse hook to read later. console_startup
 * installs the mouse and read-char hooks and, for console programs, makes the 80 x 25 console
 * image that the statements check.
 */
#include "runtime/display/console.h"

#include <string>

#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/timing.h"
#include "runtime/display/mouse.h"
#include "runtime/host/host.h"
#include "runtime/host/host_console.h"
#include "runtime/screen/image.h"
#include "runtime/display/line_input.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"

int32_t console_visible = 1;
int32_t console_owned = 0;
ConsoleInputState console_input = {};
int32_t console_font_set_before = 0;

namespace {

// Set by console_cursor_set only when a size in 0..100 is given; console_state_reset puts it back
// to 25.
int32_t console_cursor_size = 25;

}  // namespace

void console_state_reset() {
  console_visible = 1;
  console_owned = 0;
  console_input = {};
  console_font_set_before = 0;
  console_cursor_size = 25;
}

namespace {

// Both are needed: the option alone, without an image made at start-up, is not a console program.
bool is_console_program() { return option_console != 0 && console_image != -1; }

std::string text_of(const StringDescriptor* s) {
  if (!s || s->length == 0) return std::string();
  // Copies exactly length bytes and then cuts at the first NUL, so the bytes "ab\0c" give "ab".
  std::string t(reinterpret_cast<const char*>(s->data), s->length);
  size_t zero = t.find('\0');
  if (zero != std::string::npos) t.resize(zero);
  return t;
}

}  // namespace

// ---- statements ----------------------------------------------------------------------------

int32_t console_image_handle() {
  if (error_pending) return -1;
  return console_image;
}

int32_t console_window_show(int32_t kind) {
  if (error_pending || !is_console_program()) return 0;
  // A terminal stays where it is: only the bookkeeping changes.
  console_visible = kind == 1 ? 1 : 0;
  return 0;
}

void console_title_set(StringDescriptor* title) {
  if (error_pending || !is_console_program() || !console_visible) return;
  host_console_api.title_set(text_of(title).c_str());
  host_sleep_ms(40);
}

void console_echo(StringDescriptor* text) {
  if (error_pending || console_image == -1) return;
  // The destination is switched to the console image so print_string writes there, and the
  // previous destination is restored afterwards.
  int32_t previous = image_dest_get();
  image_dest_set(console_image);
  if (error_pending) return;
  // The console image's record does not follow the terminal's cursor, so the
  // fit is judged on the terminal itself.
  int32_t column = 0, row = 0, columns = 80, rows = 25;
  // A line is broken only when the cursor is past column 0 and the text overruns the width: at
  // column 70 with 15 characters and 80 columns, 85 > 80, so an empty line is printed first. The
  // sum is widened to 64 bits before comparing.
  if (host_console_api.cursor_get(&column, &row) && host_console_api.size_get(&columns, &rows) && column > 0 &&
      int64_t(column) + (text ? text->length : 0) > columns)
    print_string(string_empty, 1);
  print_string(text, 0);
  print_string(string_empty, 1);
  image_dest_set(previous);
}

void console_font_set(StringDescriptor* face, int32_t height) {
  (void)face;
  (void)height;
  if (error_pending) return;
  if (!console_font_set_before) {
    console_font_set_before = 1;  // the first setting waits for the console
    host_sleep_ms(500);
  }
}

void console_cursor_set(int32_t kind, int32_t size, int32_t size_given) {
  if (error_pending) return;
  if (kind == 1) host_console_api.cursor_show(true);
  else if (kind == 2) host_console_api.cursor_show(false);
  if (size_given && size >= 0 && size <= 100) console_cursor_size = size;
}

namespace {

// Records an event in the console input state; answers 1 key, 2 mouse, 0 other.
int32_t event_record(const HostConsoleEvent& ev) {
  if (ev.kind == HOST_CONSOLE_KEY) {
    // A release is stored negated, so releasing scan code 30 records -30.
    console_input.key_code = ev.release ? -ev.scan_code : ev.scan_code;
    return 1;
  }
  if (ev.kind == HOST_CONSOLE_MOUSE) {
    // Host positions are 0-based; the stored ones are 1-based.
    console_input.mouse_column = ev.column + 1;
    console_input.mouse_row = ev.row + 1;
    console_input.mouse_buttons = ev.buttons;
    return 2;
  }
  return 0;
}

}  // namespace

int32_t console_input_read() {
  if (error_pending) return 0;
  HostConsoleEvent ev{};
  if (!host_console_api.input_read(&ev, -1)) return 0;
  return event_record(ev);
}

int32_t console_key_code_take(int32_t argument, int32_t given) {
  if (error_pending) return 0;
  int32_t code = console_input.key_code;
  console_input.key_code = 0;
  // With the argument given as 0, a release of scan code 30 (-30) is answered as 128 + 30 = 158.
  if (given && argument == 0 && code < 0) return 128 - code;
  return code;
}

// ---- the waits of other statements ---------------------------------------------------------

namespace {

// Reads console events until a key; false when the input has ended.
bool key_wait() {
  for (;;) {
    if (program_stop) program_thread_stop();
    HostConsoleEvent ev{};
    // The 100 ms timeout makes sure program_stop is checked at least that often, even when no
    // input arrives.
    if (!host_console_api.input_read(&ev, 100)) {
      if (!host_console_api.present()) return false;  // no terminal: nothing will come
      continue;
    }
    if (event_record(ev) == 1) return true;
  }
}

}  // namespace

void console_end_wait() {
  static const char text[] = "\nPress any key to continue";
  host_console_api.write(reinterpret_cast<const uint8_t*>(text), sizeof text - 1, false);
  // Flushing first means that keys pressed before the prompt do not end the wait.
  host_console_api.input_flush();
  key_wait();
}

bool console_sleep(int32_t seconds, int32_t seconds_given) {
  if (!image_dest || !image_dest->is_console) return false;
  // A missing or non-positive seconds value waits for a key with no time limit.
  int64_t target = seconds_given ? int64_t(seconds) * 1000 : 0;
  host_console_api.input_flush();
  bool key = false;
  if (target > 0) {
    uint32_t start = host_clock_ms();
    for (;;) {
      if (program_stop) program_thread_stop();
      // The elapsed time is taken as an unsigned difference, so it stays correct when the
      // millisecond clock wraps around.
      int64_t rest = target - int64_t(uint32_t(host_clock_ms() - start));
      if (rest <= 0) break;
      HostConsoleEvent ev{};
      if (!host_console_api.input_read(&ev, int32_t(rest > 100 ? 100 : rest))) continue;
      if (event_record(ev) == 1) {
        key = true;
        break;
      }
      // Events that are not keys are dropped so they do not pile up during the wait.
      host_console_api.input_flush();
    }
  } else {
    key = key_wait();
  }
  if (key) {
    // After a key, the events that arrive within the next 100 ms are discarded.
    host_sleep_ms(100);
    host_console_api.input_flush();
  }
  // Answers true whenever the destination is the console, whether the sleep ended by a key or by
  // the timeout.
  return true;
}

// ---- the screen layer's side (screen_hooks) and the links inside the display ---------------

void console_link_write(const uint8_t* text, int32_t length, int32_t newline) {
  // A negative length writes nothing.
  host_console_api.write(text, length > 0 ? size_t(length) : 0, newline != 0);
}

bool console_link_cursor_get(int32_t* column, int32_t* row) { return host_console_api.cursor_get(column, row); }
void console_link_cursor_set(int32_t column, int32_t row) { host_console_api.cursor_set(column, row); }

int32_t console_link_columns() {
  int32_t c = 80, r = 25;
  return host_console_api.size_get(&c, &r) ? c : 80;
}

void console_link_clear() { host_console_api.clear(); }

bool console_size_get(int32_t* width, int32_t* height) { return host_console_api.size_get(width, height); }

void console_color_set(int32_t attribute) { host_console_api.attribute_set(attribute); }

namespace {

void mouse_state(MouseConsoleState* out) {
  out->column = console_input.mouse_column;
  out->row = console_input.mouse_row;
  out->buttons = console_input.mouse_buttons;
}

int32_t console_read_char() { return host_console_api.read_char(); }

}  // namespace

void console_startup() {
  mouse_console_state_hook = mouse_state;
  input_console_read_char = console_read_char;
  if (!option_console) return;
  console_owned = host_console_api.owned() ? 1 : 0;
  int32_t handle = image_new(80, 25, 0, 0);
  // Only a handle below -1 is taken; its record index is the negation, so -3 uses record 3.
  if (handle >= -1) return;
  image_record(-handle)->is_console = 1;
  console_image = handle;
}
