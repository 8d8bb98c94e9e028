// Screen modes and pages: the screen statement (mode, active and visual
// page, a program image as the screen), the width statement, the colour and
// palette statements' per-mode rules, the default colours, and the requester
// side of the screen-change handshake with the frame builder. The default
// palettes of the modes are palette.h's.
//
// Screen modes (page 0's size):
//   0    text, 80 or 40 columns by 25, 43 or 50 rows (others through width);
//        8 pages, in emulated video memory from 0xB8000 as far as they fit
//   1    320 x 200, 2 bits      2    640 x 200, 1 bit
//   7    320 x 200, 4 bits      8    640 x 200, 4 bits
//   9    640 x 350, 4 bits      10   640 x 350, 2 bits (monochrome)
//   11   640 x 480, 1 bit       12   640 x 480, 4 bits
//   13   320 x 200, 8 bits, in emulated memory at 0xA0000
//   256, 32: program images only, which the screen statement can make the
//        screen (a negative mode is an image handle).
// Graphics modes make page 0 only; other pages are made on first use.
//
// All of it runs on the program thread.
#pragma once

#include <atomic>
#include <cstdint>

// The words shared with the frame builder (auto_display,
// screen_change_handshake, frame_previous_valid); included so that users of
// the screen statements keep seeing them.
#include "runtime/screen/frame_handshake.h"

struct ImageRecord;

// ---- the screen-change handshake, requester side ----------------------------------------

// Requests the handshake when automatic display is on and the display runs:
// writes 1 (when 0) and yields until the builder answers 2. Answers true
// when the change may go ahead (also when no pause was needed), false when
// the program is stopping (program_stop) before the builder answered; the
// caller then abandons its change (the request has been withdrawn).
bool screen_change_pause();

// Ends the handshake (writes 0) when automatic display is on and the display
// runs.
void screen_change_release();

// ---- state --------------------------------------------------------------------------------

// Left by the width statement for the next text-mode rebuild; -1 when unset.
struct ScreenPendingWidth {
  int32_t columns;
  int32_t rows;
  int32_t font;
};
extern ScreenPendingWidth screen_pending_width;

// 1 after start-up: the first cursor placement below the print region
// switches the text screen to 80 x 50 (cleared by the screen and width
// statements).
extern int32_t text_rows50_oneshot;

// 1 while a program image serves as page 0.
extern int32_t screen_is_image;

// The page number last made active (0 after a mode change).
extern int32_t active_page_previous;

// Links inside the screen layer, set by the printer page and the
// function-key line in their own set-up (printer_page_init, keyline_init);
// null until then: the printer width (width statement, kind 2) and the
// function-key line's redraw after a mode change. The width statement on the
// console image does nothing (a terminal's size is its user's). The colour
// statement on the console image sets the console's attribute through
// screen_hooks.console_color (screen_hooks.h).
extern void (*screen_printer_width_hook)(int32_t columns);
extern void (*screen_keyline_redraw_hook)();

// ---- set-up ---------------------------------------------------------------------------------

// Puts the words above back to their start-up values (pending width unset,
// switches 0, hooks kept) and the frame builder words to auto_display 1,
// handshake 0. Tests and start-up.
void screen_state_reset();

// Start-up: the 80 x 25 text screen (screen_set with mode 0 alone), then the
// one-shot 80 x 50 switch. Needs image_table_init and the font table.
void screen_init();

// ---- helpers ---------------------------------------------------------------------------------

// Bytes a text page occupies in video memory: columns x rows x 2, except
// 2048 for 40 x 25 and 4096 for 80 x 25.
int32_t screen_text_page_bytes(int32_t columns, int32_t rows);

// Size in pixels of page 0 of a graphics mode (1, 2, 7 to 13); false for
// other modes.
bool screen_mode_size(int32_t mode, int32_t* width, int32_t* height);

// The destination's foreground, background and last drawing colour become
// its mode's defaults.
void screen_colors_default();

// ---- statements ----------------------------------------------------------------------------

// Mask bits of screen_set.
enum : int32_t {
  SCREEN_MODE_GIVEN = 1,
  SCREEN_ACTIVE_GIVEN = 4,
  SCREEN_VISUAL_GIVEN = 8,
};

// The screen statement. A negative mode makes the program image in slot
// -mode the screen. Error 5: modes 3 to 6 and above 13, negative pages,
// pages above the page limit, a screen page other than page 0 as the image;
// error 258: a negative mode that names no image in use.
void screen_set(int32_t mode, int32_t ignored2, int32_t active_page, int32_t visual_page,
                int32_t ignored5, int32_t mask);

// Kinds and mask bits of screen_width_set.
enum : int32_t {
  WIDTH_KIND_SCREEN = 0,
  WIDTH_KIND_PRINTER = 2,
  WIDTH_COLUMNS_GIVEN = 1,
  WIDTH_ROWS_GIVEN = 2,
};

// The width statement: changes the text grid of the screen (rebuilding the
// text screen, changing a graphics page's font or resizing a 32-bit or
// 256-colour page) or the printer's width. The buffer sizes are a console
// window's; on the console image the statement does nothing while no console
// window exists.
void screen_width_set(int32_t kind, int32_t columns, int32_t rows, int32_t buffer_columns,
                      int32_t buffer_rows, int32_t mask);

// Mask bits of color_set.
enum : int32_t {
  COLOR_FG_GIVEN = 1,
  COLOR_BG_GIVEN = 2,
  COLOR_BORDER_GIVEN = 4,
};

// The colour statement by the destination's mode (values unsigned 32-bit).
void color_set(uint32_t foreground, uint32_t background, uint32_t border, int32_t mask);

// The palette statement; given = 0 restores the destination's default
// palette.
void palette_set(int32_t attribute, int64_t colour, int32_t given);
