// Clearing, locating, the print region and screen reads.
//
// The statements that position and clear text on the destination image
// (image_dest) and read it back: the clear statement, the cursor placement
// statement (which also shows, hides and shapes the text cursor), the print
// region statement, the cursor row and column functions, and the function
// that reads a character or its colour from a text cell of the source image
// (image_source). They use the text grid and PrintState conventions of the
// text output engine (text_output.h). On the console image they act on the
// console's cursor through screen_hooks (nothing, and reads of 0, while no
// console is linked); a console's cells cannot be read back (0).
//
// The clear, placement and region statements return at once while an error is
// pending. Program thread only.
#pragma once

#include <cstdint>

// screen_clear mask bits
constexpr int32_t SCREEN_CLEAR_METHOD = 1;  // method given
constexpr int32_t SCREEN_CLEAR_COLOUR = 2;  // colour given

// text_locate mask bits
constexpr int32_t LOCATE_ROW = 1;
constexpr int32_t LOCATE_COLUMN = 2;
constexpr int32_t LOCATE_VISIBLE = 4;
constexpr int32_t LOCATE_START = 8;
constexpr int32_t LOCATE_STOP = 16;

// The clear statement. Method (0 to 2) and colour are optional (mask). The
// fill colour is the background unless given; a colour above the image's
// colour mask (4-byte pixels: any value) or a method outside 0..2 is error 5.
// Homes the cursor to column 1 of the print region's top row and resets the
// draw angle and scale. Text image: no method blanks the print region and the
// bottom row, 0 every cell, 1 nothing more, 2 the print region only. Graphics:
// no method or 1 fills the whole image (the world box while a coordinate
// mapping is on), 0 the whole image, 2 the print region's pixel rows; methods
// 0, 1 and none then move the graphics cursor to the middle of the view. The
// function-key line is redrawn after clears that reach the bottom row.
void screen_clear(int32_t method, uint32_t colour, int32_t mask);

// The cursor placement statement (mask: LOCATE_*). A row must lie in the
// print region or be the screen's last row; while text_rows50_oneshot is set,
// one placement below the region switches the screen to 80 x 50 keeping the
// first 25 rows. A column must lie in 1..columns, the visible flag be 0 or 1,
// start and stop lines in 0..31; a failed check is error 5 and sets nothing.
// Row or column clear a pending wrap; with neither, a pending wrap of 1
// becomes 2. Visibility and cursor shape given on a screen page apply to
// every page that exists.
void text_locate(int32_t row, int32_t column, int32_t visible, int32_t start, int32_t stop,
                 int32_t mask);

// The print region statement: with given != 0, rows top..bottom
// (1 <= top <= bottom <= rows, else error 5) and the cursor to the top row;
// without, the whole screen (bottom row included) and the cursor to row 1.
// The cursor column becomes 1 and a pending wrap is cleared.
void text_region_set(int32_t top, int32_t bottom, int32_t given);

// 1-based row and column of the print position of the destination (a pending
// wrap counts as the start of the next line).
int32_t text_cursor_row();
int32_t text_cursor_column(int32_t ignored);

// The character code at (row, column) of the source image, or its colour when
// colour_given and colour_flag != 0. Text image: the cell's byte or attribute.
// Graphics image with font 8, 14 or 16: the glyph recognised from the cell's
// pixels (32 / colour 1 for an empty cell, 32 / colour 0 when no glyph
// matches). Outside the grid or any other font: error 5 and 0.
int32_t screen_cell_read(int32_t row, int32_t column, int32_t colour_flag, int32_t colour_given);
