// The function-key label line: the labels of the function keys on the bottom
// text row of screen page 0, and the key statement that shows, hides and
// lists them and defines the labels and the user-defined trap keys.
//
// Twelve slots: slot i belongs to key i for i up to 10 and to key i + 19
// (keys 30 and 31, F11 and F12) for slots 11 and 12. Each shows the slot's
// number and the key's label (at most 15 characters, kept in the key trap
// table, KeyDefinition::label). On an 80-column page the slots are 8 columns
// wide and slots 1 to 10 fit; on 40 columns slots 1 to 5.
//
// Screen mode changes and clears redraw the line through
// screen_keyline_redraw_hook, which keyline_init installs.
//
// Program thread only.
#pragma once

#include <cstdint>

struct StringDescriptor;

constexpr int32_t KEYLINE_SLOTS = 12;
constexpr int32_t KEYLINE_LABEL_MAX = 15;

// 1 while the line is shown (0 at start).
extern int32_t keyline_visible;
// The value of keyline_visible when the line was last drawn or cleared.
extern int32_t keyline_drawn_state;
// Set by the screen statement, the clear statement and key_define; consumed
// by keyline_draw.
extern int32_t keyline_redraw_request;

// The key trap entry of slot 1..12 (1..10, 30, 31); 0 outside.
int32_t keyline_slot_key(int32_t slot);

// The slot layout of a row: slot width, drawing limit (the first column that
// starts no slot and that ends the drawing when reached) and the gap at a
// slot's end. Fixed-width grids count columns; proportional fonts count
// pixels and pass their font height.
struct KeylineLayout {
  int32_t width;
  int32_t limit;
  int32_t gap;
};
KeylineLayout keyline_layout(int32_t columns, int32_t proportional, int32_t font_height);

// Draws or clears the line when needed: with the redraw request set, clears
// the request and draws a shown line (a hidden one is left alone); otherwise
// acts only when keyline_visible differs from the last drawn state (drawing
// or blanking the row). Page 0's cursor, pending wrap and colours and the
// destination are left as they were.
void keyline_draw();

// Sets the redraw request and draws (the screen and clear statements).
void keyline_request_redraw();

// The key statement's on and off forms.
void keyline_on();
void keyline_off();

// The list form: every key's name and label, one per line, at the
// destination's cursor.
void keyline_list();

// Defines key n: 1..10, 30, 31 take a label of at most 15 characters (else
// error 5) and redraw the line; 15..29 (user-defined trap keys) take the
// text's last byte as scan code and the OR of the bytes before it as shift
// flags (an empty text sets the scan code to 0); any other n is error 5.
// A label is a copy kept in the key's own string (made on first use); the
// text itself, temporary or not, is left to the statement boundary.
void key_define(int32_t n, StringDescriptor* text);

// The line hidden, nothing drawn, no request; installs the redraw hook of
// the screen and clear statements. Labels stay in the key trap table.
void keyline_init();
