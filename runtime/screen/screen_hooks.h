// The screen's upward hooks: the calls by which screen code reaches the
// display (hardware images, the console window) and the file layer (file
// columns, font files, the printer output). Start-up fills the table in
// runtime/program (display_hooks_install, files_hooks_install; the README
// lists every table and its installers). A caller skips an entry that is
// null, as in a test that has not installed it; what it then does is said
// per entry.
//
// Threads: filled on the first thread before the worker threads start, read
// by every thread afterwards; tests fill and clear entries while no runtime
// thread runs.
#pragma once

#include <cstdint>

struct ImageRecord;

struct ScreenHooks {
  // -- the display's hardware images --
  // Makes a hardware image from a 32-bit record (deferred, private pixel
  // copy); answers its handle, or 0 / -1 as image_copy does. Null: no
  // hardware image can exist, and copying to mode 33 gives error 5.
  int32_t (*image_hardware_copy)(const ImageRecord* source);
  // Clears the valid flag and queues the free request; false when the handle
  // names no hardware image. Null: freeing a hardware handle gives error 258.
  bool (*image_hardware_free)(int32_t handle);
  // image_blend_on / image_blend_off / image_width / image_height try a
  // negative handle as a hardware image first: blend sets (1) or clears (0)
  // its blending-off flag, size answers its width and height; false when the
  // handle names no hardware image. Null: the images' own records answer.
  bool (*image_attr_hardware_blend)(int32_t handle, int32_t blend_off);
  bool (*image_attr_hardware_size)(int32_t handle, int32_t* width, int32_t* height);

  // -- the display's console window --
  // The size of the visible console window (right - left + 1, bottom - top
  // + 1), answered by image_width / image_height for the console image;
  // false when it cannot be read. Null: the console image's record answers.
  bool (*console_size)(int32_t* width, int32_t* height);
  // The console's text attribute (the colour statement on the console
  // image). Null: the colour statement does nothing there.
  void (*console_color)(int32_t attribute);
  // While the destination is the console image, text goes to the console
  // through these, and the cursor statements and functions (text_screen.h)
  // move and read the console's own cursor. While one is null, output to the
  // console image goes nowhere and its reads answer 0.
  // Writes length bytes; newline = 1 ends the line afterwards.
  void (*console_write)(const uint8_t* text, int32_t length, int32_t newline);
  // Cursor position, 0-based; false when the console cannot be asked.
  bool (*console_cursor_get)(int32_t* column, int32_t* row);
  void (*console_cursor_set)(int32_t column, int32_t row);
  int32_t (*console_columns)();  // width in columns
  void (*console_clear)();       // the console's own clear

  // -- the file layer --
  // For a bound file number: answers 2 when the file is the screen device, 1
  // for any other file with its current column in *column; 0 when the number
  // is not bound. Null: file columns count from 1.
  int32_t (*print_file_column)(int32_t file_number, int32_t* column);
  // How font_load reaches a font file. open answers 0 when the file cannot
  // be opened; size answers the size in bytes, -1 when unknown; read reads
  // count bytes from the start, false on failure. Null open: every open (and
  // so every load) fails.
  int64_t (*font_file_open)(const uint8_t* name, int32_t length);
  int64_t (*font_file_size)(int64_t file);
  bool (*font_file_read)(int64_t file, uint8_t* bytes, int64_t count);
  void (*font_file_close)(int64_t file);
  // The printer output: called with the printer page's image handle before
  // the page is wiped; it must leave the page unchanged. Called on the
  // program thread (page full, form feed, program reset) and on the event
  // thread (expiry, shutdown). Null: the hand-over only marks the page clean.
  void (*printer_page_output)(int32_t page_handle);
};
extern ScreenHooks screen_hooks;
