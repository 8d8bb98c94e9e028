// The text output engine: text at the text cursor of the destination image
// (image_dest).
//
// Text goes into the character cells of a text page, as glyph pixels into a
// graphics image, or onto the printer page. Output to the console image goes
// to the console (screen_hooks), nowhere while no console is linked.
// The engine handles the print statement's control codes, wrapping at the
// right edge with a pending wrap, scrolling of the print region, comma zones,
// and the column and space functions of print items.
//
// All cursor state lives in the destination's ImageRecord (its PrintState
// fields: colours, font, print region, cursor, pending wrap, print mode), so it
// survives changes of destination. The engine itself keeps only the switches
// below.
//
// Text grid of an image (also used by text_screen.h and the function-key
// line):
//   text image                    columns = width, rows = height (cells)
//   graphics, fixed-width font w  columns = width / w, rows = height / font
//                                 height; cell (c, r) has its top-left pixel at
//                                 (w * (c - 1), font height * (r - 1))
//   graphics, proportional font   the column counts pixels (x = column - 1),
//                                 columns = width; rows as above
// The double-width fonts 9, 15 and 17 have a 16-pixel cell on graphics images
// and draw each bitmap pixel two pixels wide.
//
// Program thread only. The frame builder reads the cells, cursor and pixels
// written here without a lock (a frame may show a half-printed text) and
// reads text_blink: cells and pixels are reached through the record's
// SharedMem (image_cells, image.h), runs of cells stored as aligned 8-byte
// words and scrolled and blanked with the bulk moves and fills; the cursor
// words are SharedWords. No lock is taken.
#pragma once

#include <atomic>
#include <cstdint>

struct StringDescriptor;
struct ImageRecord;

// ---- switches and print target -------------------------------------------------------

// 1 while print_string prints every byte as a glyph (no control code acts).
extern int32_t print_control_codes_off;
// 1 while the next characters print as glyphs whatever their code (set by the
// function-key line around each label character).
extern int32_t print_literal_glyphs;
// 1 at start: while non-zero, attribute bit 7 blinks; while 0 it selects a
// bright background. The attribute port stores 8 in it. Read by the frame
// builder on the event thread.
extern std::atomic<int32_t> text_blink;

// Print target of the print-item functions, set by the calling code around a
// print statement.
constexpr int32_t PRINT_TARGET_SCREEN = 1;
constexpr int32_t PRINT_TARGET_FILE = 2;
extern int32_t print_target_kind;     // PRINT_TARGET_*, 1 at start
extern int32_t print_target_file;     // file number for kind 2
extern int32_t print_target_printer;  // 1 while the statement prints to the printer

// 1 while print_string writes onto the printer page (set by the printer page
// around its print_string call). The engine then keeps the printer column,
// marks the page dirty and hands a full page over (see PrintLinks).
extern int32_t print_printer_active;

// ---- links to the printer page --------------------------------------------------------------

// The printer page sits on the engine and calls it; where the engine must
// call back into it it goes through this table, a link inside the screen
// layer that printer_page_init fills. While an entry is null the engine
// leaves out what only the printer page could do (no printer column). The
// function-key line is redrawn through screen_keyline_redraw_hook
// (screen_mode.h); the file layer and the console window are reached
// through screen_hooks (screen_hooks.h).
struct PrintLinks {
  // -- printer page, consulted while print_printer_active is set --
  int32_t* printer_column;        // printer head column, 1-based
  const int32_t* printer_width;   // printer width, 1..255
  void (*printer_mark_dirty)();   // the page holds output not yet handed over
  void (*printer_handover)();     // hand the page to the printer output, mark it clean
  // Makes the printer page when it does not exist yet (by printing an empty
  // text to the printer) and answers its image-table slot, 0 when none.
  int32_t (*printer_page_slot)();
};
extern PrintLinks print_links;

// ---- text grid ---------------------------------------------------------------------------

// The text grid of an image (see the top of this file).
struct TextGrid {
  int32_t columns;      // cells across; pixels across for a proportional font
  int32_t rows;         // text rows
  int32_t cell_width;   // pixels per column (1 for a proportional font, 0 on text images)
  int32_t cell_height;  // font height in pixel rows (0 on text images)
  int32_t glyph_scale;  // 2 for the double-width fonts 9, 15, 17 on graphics, else 1
  int32_t text;         // 1 for a text image
  int32_t proportional; // 1 for a graphics image whose font has no fixed width
};
TextGrid text_grid_of(const ImageRecord* img);

// Attribute of a cell written by a glyph: (fg AND 16) * 8 + bg * 16 + (fg AND 15),
// low 8 bits.
uint8_t text_glyph_attribute(uint32_t foreground, uint32_t background);
// Attribute of the row that scrolling blanks:
// ((bg * 16) AND 0x70) OR (fg AND 15) OR ((fg / 16 * 128) AND 0xFF).
uint8_t text_scroll_attribute(uint32_t foreground, uint32_t background);

// ---- output ------------------------------------------------------------------------------

// Prints a string at the destination's cursor; newline = 1 ends the line
// afterwards (a print item without a trailing separator). Temporaries are not
// consumed (the statement boundary releases them).
void print_string(StringDescriptor* text, int32_t newline);
// The same for raw bytes (internal callers: the line editor, the function-key
// line, the end-of-program pause).
void print_bytes(const uint8_t* text, int32_t length, int32_t newline);

// Width of a text in pixels in the image's font (characters for a text image);
// a proportional font's text is printed into a scratch image and measured.
// Does not test for a pending error.
int32_t print_text_width(StringDescriptor* text, int32_t image, int32_t given);

// Draws one character at the cursor without moving it. A cell that does not
// lie wholly inside the image is not drawn.
void print_glyph(uint32_t code);
// Advance width of one character in pixels: the font's fixed width (16 for
// the double-width fonts); for a proportional font what the font engine
// reports (0 when it renders nothing).
int32_t print_glyph_width(uint32_t code);

// Column 1 of the next row, scrolling the print region when the row passes
// its bottom.
void print_newline();

// Before a print item: starts a new line when the item does not fit into the
// rest of the line (nothing with a pending wrap or in column 1).
void print_wrap_check(StringDescriptor* text);

// Moves to the next 14-column comma zone (or the next 112-pixel stop).
void print_next_zone();

// Texts of the column function (move to column n) and the space function
// (n spaces) of print items for the current print target, as new temporaries.
// n outside -32768..32767: error 6 and an empty text.
StringDescriptor* print_tab_string(int64_t n);
StringDescriptor* print_spaces_string(int64_t n);

// Control-code handling: off for a = 2, on for any other value; the query
// answers -1 while off, else 0.
void print_control_codes_set(int32_t a);
int32_t print_control_codes_get();

// text_blink = 1 for a = 1, else 0; the query answers -text_blink.
void text_blink_set(int32_t a);
int32_t text_blink_get();

// Puts the switches and the print target back to their start values
// (start-up and tests). The links are left as installed.
void text_output_reset();
// Empties the printer page links (tests that installed fakes).
void print_links_clear();
