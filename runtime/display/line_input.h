// The input statement's keyboard line editor.
//
// input_read_variables lets the user type one line at the text cursor of the
// destination image and fills the statement's targets from its
// comma-separated fields. The line is checked against the targets' types one
// keystroke at a time: a key that would make the line invalid is shown and
// at once taken back (the line is redrawn from an untouched copy of the
// screen), so the line on screen is always a valid, perhaps incomplete,
// entry and every target already holds the value of its field. Enter ends
// the edit. There is no redo prompt and typing never raises an error.
//
// Layers, bottom to top (the upper ones call the lower ones; tests and the
// fuzz target drive each layer directly):
//   input_radix_parse, input_field_check   one field against one target
//                                           (core/input_field.h)
//   input_line_check                        a whole line against the targets
//   InputEdit, input_edit_*                 the line and its take-backs
//   InputEditor, input_editor_*             the same on the screen: echo,
//                                           redraw, cursor, start and end
//   input_read_variables                    the statement: the key wait
//
// Program thread only. Keys come through the emulated BIOS keyboard ring
// (bios_keyboard_read) that the window thread fills; the frame builder reads
// the screen on the event thread while the editor prints.
#pragma once

#include <cstdint>

#include "runtime/core/input_field.h"

// ---- targets --------------------------------------------------------------------------------

// The targets of an input statement. The translated routine owns two arrays,
// indexed from 1 to the number of targets of its largest input statement (so
// entry 0 is unused), and points this record at them in its prologue; before
// each input statement it fills entries 1..n with the address of each target
// variable and its TypeDescriptor.
struct InputSlots {
  void** address;        // address[1..capacity]
  TypeDescriptor* type;  // type[1..capacity]
  int32_t capacity;      // highest usable index
};
extern InputSlots input_slots;

// ---- a whole line -----------------------------------------------------------------------------

// Where input_line_fields found the last field of a line.
struct InputLineFields {
  int32_t field;   // 1-based number of the last field
  int32_t start;   // its text: line[start .. start + length)
  int32_t length;
};

// Splits a line into fields for count targets: a comma outside quotes ends a
// field; a double quote at a field's start opens a quote that the next one
// closes (neither is part of the field; after the closing quote only a comma
// may follow); elsewhere a quote is an ordinary character. In whole-line
// mode the whole line is field 1. False when the line is invalid (a
// character after a closing quote, more fields than targets).
bool input_line_fields(const uint8_t* line, int32_t length, int32_t count, bool whole_line,
                       InputLineFields* out);

// Splits the line and checks its last field against its target of
// input_slots, storing it when valid. Answers 1 when valid, else 0.
int32_t input_line_check(const uint8_t* line, int32_t length, int32_t count, bool whole_line);

// ---- the line and its take-backs ------------------------------------------------------------------

// The line of one edit. bytes[0 .. valid_length) is the last valid line;
// bytes[0 .. length) the line being checked (the last valid line plus one
// typed character, or shorter after take-backs).
struct InputEdit {
  uint8_t* bytes;        // growable buffer, freed by input_edit_free
  int32_t length;
  int32_t capacity;
  int32_t valid_length;
  int32_t count;         // number of targets (input_slots entries 1..count)
  uint8_t whole_line;    // target 1 is a whole-line string
  int32_t tab_owed;      // spaces still owed to a Tab
};

// What a key did to the line (input_edit_key).
enum InputKeyOutcome : int32_t {
  INPUT_KEY_IGNORED = 0,  // 10, 11, 12, 28..31, Backspace on an empty line
  INPUT_KEY_BELL = 1,     // 7: printed (the bell), not added
  INPUT_KEY_TAB = 2,      // 9: spaces are now owed (tab_owed)
  INPUT_KEY_ENTER = 3,    // 13: the edit ends
  INPUT_KEY_TYPED = 4,    // a character was appended and kept
  INPUT_KEY_TAKEN = 5,    // a character was appended and taken back again
  INPUT_KEY_BACKSPACE = 6,  // 8: the last character was taken back
};

// Starts a line for count targets (empty, nothing owed).
void input_edit_start(InputEdit* e, int32_t count, bool whole_line);
void input_edit_free(InputEdit* e);

// Checks the line and, while it is invalid and not empty, takes its last
// character back and checks again. The line that passes becomes the last
// valid line (its last field stored). Answers the number of characters
// taken back.
int32_t input_edit_settle(InputEdit* e);

// Acts on one character key: see InputKeyOutcome. A typed character is
// appended to the last valid line and the line settles. When the buffer
// cannot grow, the character counts as taken back.
int32_t input_edit_key(InputEdit* e, uint8_t ch);

// Takes one owed Tab space: true (and one fewer owed) when a space is owed.
bool input_edit_owed_space(InputEdit* e);

// ---- the editor on the screen --------------------------------------------------------------------

// Working state of one input statement besides the line.
struct InputEditor {
  InputEdit edit;
  int32_t dest_slot;            // the caller's destination
  int32_t source_slot_saved;    // the caller's source, made current again at the end
  int32_t untouched;            // handle of the copy of the screen at the start
  int32_t scratch;              // handle of the scratch copy for redraws
  int16_t start_col;            // destination cursor and pending wrap at the start
  int16_t start_row;
  uint8_t start_wrap;
  uint8_t cursor_visible_saved;
  int32_t auto_display_saved;
  uint32_t temp_mark;           // temporary-string mark at the start
  uint8_t cursor_drawn;         // the graphics cursor block is drawn
  int32_t cursor_x, cursor_y;   // where it is drawn (top-left pixel)
  int32_t cursor_w, cursor_h;
};

// The start of the statement and the check of the empty line: automatic
// display on, the destination made the source, two copies of it (a failure
// ends the process with 516 or 517), the start cursor remembered, the
// cursor shown, the targets cleared. False (and nothing started) while an
// error is pending or for a count outside 1..input_slots.capacity (error 5).
bool input_editor_begin(InputEditor* ed, int32_t count);

// Acts on one character key on the screen: echoes a typed character
// (except on the console) and redraws the line when characters were taken
// back. Answers the InputKeyOutcome.
int32_t input_editor_key(InputEditor* ed, uint8_t ch);

// Draws or erases the graphics cursor block (nothing on text pages and the
// console). show: the wanted state; only a change is drawn.
void input_editor_cursor(InputEditor* ed, bool show);

// The end of the statement: frees the working state, prints the line end when newline is set
// (not on the console), restores the cursor-visible flag and the source,
// frees both copies, and when automatic display was off asks the frame
// builder for one more frame and waits for it (giving up when program_stop
// is set; without a running display there is nothing to wait for).
void input_editor_end(InputEditor* ed, int32_t newline);

// ---- the statement -----------------------------------------------------------------------------

// The input statement: count targets of input_slots (1..capacity, else error
// 5); newline's low byte non-zero moves the cursor to the next line after
// Enter. Returns when Enter ends the edit, at once while an error is pending,
// when an error arises during the edit (after cleaning up), or when
// program_stop is set (then nothing is restored; the caller tests
// program_stop and parks).
void input_read_variables(int32_t count, int32_t newline);

// On a console destination the editor reads its keys here instead of the
// BIOS keyboard: the next character of the console's standard input, or -1
// when none is waiting (end of input). The console module installs it; null
// while there is none (a console destination then never delivers a key).
extern int32_t (*input_console_read_char)();

// ---- set-up ----------------------------------------------------------------------------------

// Puts input_slots and input_radix_value back to empty. Start-up calls it once
// the screen exists; tests call it for a clean state.
void line_input_init();

// The random-seed prompt (core_hooks.random_seed_prompt): prints "Random-number seed (-32768 to 32767)? " and
// reads one signed 16-bit number through the editor (its own one-entry
// InputSlots, the caller's slots are kept). False when the program stops or
// an error is pending, so nothing was read.
bool input_seed_prompt(int32_t* n);
