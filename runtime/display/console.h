// The console window of a console program: the image that stands for it
// (console_image, image.h), showing and hiding it, its title, font and
// cursor, reading one console input event, echoing a line to it, and the
// console's parts of the sleep statement, the end statement's key wait and
// the assertion text.
//
// The console is the process's terminal (host_console.h). A terminal cannot
// be shown or hidden, nor its font chosen: those operations keep their
// bookkeeping and change nothing on the screen. In a program that is not a
// console program console_image is -1 and the operations that need a console
// do nothing.
//
// Program thread only; the console reads block that thread.
#pragma once

#include <cstdint>

struct StringDescriptor;

// The console is shown (starts 1).
extern int32_t console_visible;
// The console belongs to this process alone (start-up records it).
extern int32_t console_owned;

// The console input state: the last key code (a scan code, negative for a
// release, 0 none), the mouse column and row (1-based) and the button bits
// of the last mouse event (the wheel in the upper half).
struct ConsoleInputState {
  int32_t key_code;
  int32_t mouse_column;
  int32_t mouse_row;
  int32_t mouse_buttons;
};
extern ConsoleInputState console_input;

// The font was set once before.
extern int32_t console_font_set_before;

// ---- statements ----------------------------------------------------------------------------

// console_image, or -1 while an error is pending.
int32_t console_image_handle();
// kind 1 shows the console, anything else hides it; console programs only.
// Answers 0.
int32_t console_window_show(int32_t kind);
// The console's title (a visible console of a console program).
void console_title_set(StringDescriptor* title);
// Prints the text on the console on a line of its own (a new line first when
// it would not fit into the rest of the current one), then ends the line.
void console_echo(StringDescriptor* text);
// The console font: a terminal's font is the terminal's own; only the
// bookkeeping of the first setting is kept.
void console_font_set(StringDescriptor* face, int32_t height);
// kind 1 shows the cursor, 2 hides it; a size 0..100 is kept (a terminal
// draws its cursor in its own size).
void console_cursor_set(int32_t kind, int32_t size, int32_t size_given);
// Reads one console input event, waiting for it: 1 for a key (its scan code
// becomes the last key code, negated for a release), 2 for a mouse event
// (column, row and buttons recorded), 0 for anything else.
int32_t console_input_read();
// The last key code, cleared; with the argument given as 0 a release gives
// 128 + scan code instead of the negative code.
int32_t console_key_code_take(int32_t argument, int32_t given);

// ---- start-up and the statements of other layers that have a console form ------------------

// Console programs: records console_owned and makes the 80 x 25 console text
// image. Every program: links the mouse's console state and the input
// editor's console reader (mouse_console_state_hook, input_console_read_char,
// links inside the display). The layers below reach the console through
// core_hooks and screen_hooks, which display_hooks_install fills.
void console_startup();

// The screen layer's side of the console (screen_hooks): text written at the
// console's cursor (newline = 1 ends the line), the cursor (0-based; false
// when it cannot be asked), the width in columns (80 when unknown), the
// console's own clear, the size of the visible window (false when it cannot
// be read) and the text attribute.
void console_link_write(const uint8_t* text, int32_t length, int32_t newline);
bool console_link_cursor_get(int32_t* column, int32_t* row);
void console_link_cursor_set(int32_t column, int32_t row);
int32_t console_link_columns();
void console_link_clear();
bool console_size_get(int32_t* width, int32_t* height);
void console_color_set(int32_t attribute);

// The end statement's wait of a console program: "\nPress any key to
// continue" on standard output, the input flushed, then console events until
// a key.
void console_end_wait();

// The sleep statement on a console destination: true when the destination
// is the console and the sleep has been done here.
bool console_sleep(int32_t seconds, int32_t seconds_given);

// Back to the start-up values (tests).
void console_state_reset();
