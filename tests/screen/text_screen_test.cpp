// Clearing, locating, the print region and screen reads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/screen/view.h"
#include "tests/screen/text_test_support.h"

namespace {

using TextScreen = TextFixture;

// Each clear test resets this counter to 0 before calling screen_clear, so the hook's call count
// for that one clear can be compared with the case's expected count.
int keyline_redraws = 0;
void count_keyline_redraw() { ++keyline_redraws; }

// Puts "r<row>" at the start of every row of the destination's grid.
void mark_rows() {
  // The loop bound comes from the destination's current grid, so the labels cover every row that
  // exists when this is called; later reads use them to tell which rows were kept, blanked or
  // scrolled.
  TextGrid g = text_grid_of(image_dest);
  for (int row = 1; row <= g.rows; ++row) {
    image_cursor_put(image_dest, 1, int16_t(row), 0);
    std::string s = "r" + std::to_string(row);
    print_bytes(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()), 0);
  }
}

// ---- locate ----------------------------------------------------------------------------------------

TEST_F(TextScreen, LocateBelowRegionSwitchesTo80x50Once) {
  color_set(14, 1, 0, COLOR_FG_GIVEN | COLOR_BG_GIVEN);
  mark_rows();
  // Reaching row 25, below the print region, is allowed and leaves the one-shot armed at 1; only a
  // row past the grid's last row spends it.
  text_locate(25, 3, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);  // the screen's last row
  ASSERT_EQ(error_pending.load(), 0);
  EXPECT_EQ(dest()->cursor_row.load(), 25);
  EXPECT_EQ(text_rows50_oneshot, 1);

  // Row 30 does not exist on the 25-row grid, so with the one-shot armed the locate switches to
  // 80x50. The checks that follow show that the switch keeps the colours and the rows already
  // written (r1 to r25), leaves row 26 onward blank, and puts the cursor on the new row and
  // column.
  text_locate(30, 5, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);
  ASSERT_EQ(error_pending.load(), 0);
  EXPECT_EQ(text_rows50_oneshot, 0);
  TextGrid g = text_grid_of(dest());
  EXPECT_EQ(g.columns, 80);
  EXPECT_EQ(g.rows, 50);
  EXPECT_EQ(dest()->cursor_row.load(), 30);
  EXPECT_EQ(dest()->cursor_col.load(), 5);
  EXPECT_EQ(dest()->fg_color, 14u);
  EXPECT_EQ(dest()->bg_color, 1u);
  EXPECT_EQ(read(1, 1, 3), "r1 ");
  EXPECT_EQ(read(25, 1, 3), "r25");
  EXPECT_EQ(read(26, 1, 3), "   ");

  // Once the switch is spent, the 50-row grid is the limit: row 50 is accepted and row 51 fails
  // without moving the cursor.
  text_locate(50, 1, 0, 0, 0, LOCATE_ROW);  // the new last row
  EXPECT_EQ(error_pending.load(), 0);
  text_locate(51, 1, 0, 0, 0, LOCATE_ROW);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(dest()->cursor_row.load(), 50);
}

// With the one-shot armed, a locate that fails its checks still disarms it, keeps the 25-row grid
// and leaves the cursor where it was.
TEST_F(TextScreen, FailedSwitchClearsTheOneShotAndSetsNothing) {
  struct Case {
    int row, col, mask;
  };
  const Case cases[] = {
      {60, 1, LOCATE_ROW},                  // above 50
      {30, 81, LOCATE_ROW | LOCATE_COLUMN},  // column outside the grid
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // Each failed case spends the one-shot, so it is armed again for every case.
    text_rows50_oneshot = 1;
    at(7, 3);
    text_locate(c.row, c.col, 0, 0, 0, c.mask);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    error_state_reset();
    EXPECT_EQ(text_rows50_oneshot, 0);
    EXPECT_EQ(text_grid_of(dest()).rows, 25);
    EXPECT_EQ(dest()->cursor_col.load(), 7);
    EXPECT_EQ(dest()->cursor_row.load(), 3);
  }
  // Row 26 is the first row past the 25-row grid and would have switched to 50 rows if the
  // one-shot were still armed.
  text_locate(26, 1, 0, 0, 0, LOCATE_ROW);  // the switch is spent
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

TEST_F(TextScreen, LocateChecksSetNothing) {
  text_region_set(5, 20, 1);
  // The one-shot is disarmed so that no out-of-range row in the cases below can be rescued by a
  // switch to 50 rows.
  text_rows50_oneshot = 0;
  struct Case {
    const char* name;
    int row, col, visible, start, stop, mask;
  };
  // Rows 4 and 21 lie outside the region 5..20 and are rejected; visible must be 0 or 1, and start
  // 32 and stop -1 are both refused.
  const Case cases[] = {
      {"row above region", 4, 1, 0, 0, 0, LOCATE_ROW},
      {"row below region", 21, 1, 0, 0, 0, LOCATE_ROW},
      {"column 0", 6, 0, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN},
      {"column 81", 6, 81, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN},
      {"visible 2", 6, 1, 2, 0, 0, LOCATE_ROW | LOCATE_VISIBLE},
      {"start 32", 6, 1, 0, 32, 0, LOCATE_ROW | LOCATE_START},
      {"stop -1", 6, 1, 0, 0, -1, LOCATE_ROW | LOCATE_STOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at(9, 10, 1);
    text_locate(c.row, c.col, c.visible, c.start, c.stop, c.mask);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    error_state_reset();
    // Every case fails before anything is stored: position, pending wrap (1, from the third
    // argument of at), visibility and the fixture's cursor start of 4 all stay unchanged.
    EXPECT_EQ(dest()->cursor_row.load(), 10);
    EXPECT_EQ(dest()->cursor_col.load(), 9);
    EXPECT_EQ(dest()->pending_wrap.load(), 1);
    EXPECT_EQ(dest()->cursor_visible.load(), 0);
    EXPECT_EQ(dest()->cursor_start.load(), 4);
  }
  // Row 25 is outside the region 5..20 but is accepted, while row 21 was not; a successful locate
  // also clears the pending wrap.
  text_locate(25, 80, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);  // the last row stays reachable
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(dest()->cursor_row.load(), 25);
  EXPECT_EQ(dest()->pending_wrap.load(), 0);
}

TEST_F(TextScreen, PendingWrapAndTheCursorFunctions) {
  at(5, 7);
  EXPECT_EQ(text_cursor_row(), 7);
  EXPECT_EQ(text_cursor_column(0), 5);
  // Eighty characters from column 1 fill row 7 exactly, so the cursor waits in column 80 with
  // pending_wrap 1, and the cursor functions report where the next character will go: row 8,
  // column 1.
  at(1, 7);
  out(std::string(80, 'w'));
  ASSERT_EQ(dest()->pending_wrap.load(), 1);
  EXPECT_EQ(text_cursor_row(), 8);
  EXPECT_EQ(text_cursor_column(0), 1);
  // Setting only the visibility changes pending_wrap from 1 to 2 rather than clearing it, and the
  // next character still lands at row 8, column 1.
  text_locate(0, 0, 1, 0, 0, LOCATE_VISIBLE);  // visibility only: shown on the next line
  EXPECT_EQ(dest()->pending_wrap.load(), 2);
  EXPECT_EQ(dest()->cursor_visible.load(), 1);
  out("n");
  EXPECT_EQ(read(8, 1, 1), "n");
  // on the region's bottom row the next line is the bottom row itself (it scrolls)
  at(80, 24, 1);
  EXPECT_EQ(text_cursor_row(), 24);
  // Giving only a column clears the pending wrap and keeps the row at 24.
  text_locate(0, 12, 0, 0, 0, LOCATE_COLUMN);
  EXPECT_EQ(dest()->pending_wrap.load(), 0);
  EXPECT_EQ(dest()->cursor_col.load(), 12);
  EXPECT_EQ(dest()->cursor_row.load(), 24);
}

TEST_F(TextScreen, CursorShapeAndVisibilityReachEveryPage) {
  // On the screen destination the visibility and the start and stop lines are copied to all eight
  // pages that page_slot 0 to 7 return, not only to the active page.
  text_locate(0, 0, 1, 2, 9, LOCATE_VISIBLE | LOCATE_START | LOCATE_STOP);
  ASSERT_EQ(error_pending.load(), 0);
  int pages = 0;
  for (int page = 0; page < 8; ++page) {
    ImageRecord* p = image_record(page_slot(page));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->cursor_visible.load(), 1) << page;
    EXPECT_EQ(p->cursor_start.load(), 2) << page;
    EXPECT_EQ(p->cursor_stop.load(), 9) << page;
    ++pages;
  }
  EXPECT_EQ(pages, 8);
  text_locate(0, 0, 0, 0, 0, LOCATE_VISIBLE);
  for (int page = 0; page < 8; ++page)
    EXPECT_EQ(image_record(page_slot(page))->cursor_visible.load(), 0);
  // only the stop line given: every page takes the destination's start and stop
  text_locate(0, 0, 0, 0, 12, LOCATE_STOP);
  EXPECT_EQ(image_record(page_slot(5))->cursor_start.load(), 2);
  EXPECT_EQ(image_record(page_slot(5))->cursor_stop.load(), 12);

  // a program image changes alone
  int32_t h = image_new(20, 5, 0, 1);
  image_dest_set(h);
  text_locate(0, 0, 1, 0, 0, LOCATE_VISIBLE);
  EXPECT_EQ(dest()->cursor_visible.load(), 1);
  EXPECT_EQ(image_record(page_slot(0))->cursor_visible.load(), 0);
}

// ---- print region -----------------------------------------------------------------------------------

TEST_F(TextScreen, RegionArguments) {
  struct Case {
    int top, bottom;
    bool ok;
  };
  // Top must be at least 1, bottom at most 25 and top not above bottom; a one-row region such as
  // 25..25 is valid.
  const Case cases[] = {{0, 5, false}, {6, 5, false}, {1, 26, false}, {-1, 3, false},
                        {3, 10, true}, {25, 25, true}, {1, 25, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.top) + ".." + std::to_string(c.bottom));
    // The region is reset to 1..24 for each case, so a rejected call can be detected by the bottom
    // still being 24.
    text_region_set(1, 24, 1);
    at(9, 12, 1);
    text_region_set(c.top, c.bottom, 1);
    if (!c.ok) {
      EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
      error_state_reset();
      // A rejected region changes neither the region nor the cursor; an accepted one moves the
      // cursor to column 1 of the new top row and clears the pending wrap.
      EXPECT_EQ(dest()->region_bottom, 24);
      EXPECT_EQ(dest()->cursor_row.load(), 12);
      continue;
    }
    EXPECT_EQ(error_pending.load(), 0);
    EXPECT_EQ(dest()->region_top, c.top);
    EXPECT_EQ(dest()->region_bottom, c.bottom);
    EXPECT_EQ(dest()->cursor_row.load(), c.top);
    EXPECT_EQ(dest()->cursor_col.load(), 1);
    EXPECT_EQ(dest()->pending_wrap.load(), 0);
  }
}

TEST_F(TextScreen, RegionWithoutArgumentsMakesTheBottomRowScroll) {
  mark_rows();
  // With the flag argument 0 the region becomes the whole 25-row grid, so row 25 is now inside the
  // region and scrolls.
  text_region_set(0, 0, 0);
  EXPECT_EQ(dest()->region_top, 1);
  EXPECT_EQ(dest()->region_bottom, 25);
  EXPECT_EQ(dest()->cursor_row.load(), 1);
  at(1, 25);
  out("end", 1);
  // Ending the line on row 25 scrolls the whole grid up by one: "end" moves to row 24, row 25
  // comes up blank and row 1 now holds r2.
  EXPECT_EQ(dest()->cursor_row.load(), 25);
  EXPECT_EQ(read(24, 1, 3), "end");
  EXPECT_EQ(read(25, 1, 3), "   ");
  EXPECT_EQ(read(1, 1, 3), "r2 ");
}

// ---- clear ------------------------------------------------------------------------------------------

TEST_F(TextScreen, ClearMethodsOnTextPage) {
  struct Case {
    const char* name;
    int method;
    int mask;
    bool row2_blank, row3_blank, row21_blank, row25_blank;
    int redraws;
  };
  // Without a method, rows 3..20 and row 25 are blanked but rows 2 and 21 are kept. Method 0
  // blanks everything, method 1 leaves every text row as it was, and method 2 blanks only the
  // region. The keyline hook fires only in the cases that blank row 25.
  const Case cases[] = {
      {"no method", 0, 0, false, true, false, true, 1},
      {"method 0", 0, SCREEN_CLEAR_METHOD, true, true, true, true, 1},
      {"method 1", 1, SCREEN_CLEAR_METHOD, false, false, false, false, 0},
      {"method 2", 2, SCREEN_CLEAR_METHOD, false, true, false, false, 0},
  };
  screen_keyline_redraw_hook = count_keyline_redraw;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    text_region_set(3, 20, 1);
    mark_rows();
    at(40, 10, 1);
    dest()->draw_angle = 30.0;
    dest()->draw_scale = 4.0;
    keyline_redraws = 0;
    screen_clear(c.method, 0, c.mask);
    ASSERT_EQ(error_pending.load(), 0);
    EXPECT_EQ(read(2, 1, 2) == "  ", c.row2_blank);
    EXPECT_EQ(read(3, 1, 2) == "  ", c.row3_blank);
    // Row 20 is the region's last row, so it follows the same flag as row 3, the region's first
    // row.
    EXPECT_EQ(read(20, 1, 2) == "  ", c.row3_blank);
    EXPECT_EQ(read(21, 1, 2) == "  ", c.row21_blank);
    EXPECT_EQ(read(25, 1, 2) == "  ", c.row25_blank);
    EXPECT_EQ(keyline_redraws, c.redraws);
    // In every case the cursor goes to column 1 of the region's top row (3), the pending wrap is
    // cleared, and the draw angle and scale return to 0 and 1.
    EXPECT_EQ(dest()->cursor_row.load(), 3);
    EXPECT_EQ(dest()->cursor_col.load(), 1);
    EXPECT_EQ(dest()->pending_wrap.load(), 0);
    EXPECT_EQ(dest()->draw_angle, 0.0);
    EXPECT_EQ(dest()->draw_scale, 1.0);
  }
}

TEST_F(TextScreen, ClearColourAndBadArguments) {
  color_set(20, 0, 0, COLOR_FG_GIVEN);
  screen_clear(0, 0x1A, SCREEN_CLEAR_METHOD | SCREEN_CLEAR_COLOUR);
  ASSERT_EQ(error_pending.load(), 0);
  // With 0x1A and foreground 20: 0x1A AND 7 is 2, giving 0x20; 20 AND 15 is 4; adding 0x80 gives
  // 0xA4.
  EXPECT_EQ(colour(1, 1), (2 << 4) | 0x80 | 4);  // (colour AND 7) x 16, blink bit, fg AND 15
  EXPECT_EQ(read(1, 1, 1), " ");

  at(9, 9);
  // Methods 3 and -1 are both rejected without moving the cursor.
  screen_clear(3, 0, SCREEN_CLEAR_METHOD);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  error_state_reset();
  screen_clear(-1, 0, SCREEN_CLEAR_METHOD);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  error_state_reset();
  EXPECT_EQ(dest()->cursor_row.load(), 9);

  // Mode 12 stores one byte per pixel over 640 x 480, so index 0 and index 640 * 480 - 1 are the
  // first and last pixels.
  mode(12);
  shared_fill8(dest()->pixels, 640 * 480, 3);
  at(9, 9);
  // There, colour 16 is refused before any pixel is written, while 15 is accepted and fills up to
  // the last pixel.
  screen_clear(0, 16, SCREEN_CLEAR_COLOUR);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  error_state_reset();
  EXPECT_EQ(dest()->pixels.load(0), 3);
  EXPECT_EQ(dest()->cursor_row.load(), 9);
  screen_clear(0, 15, SCREEN_CLEAR_COLOUR);
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(dest()->pixels.load(640 * 480 - 1), 15);
}

TEST_F(TextScreen, ClearGraphicsPage) {
  mode(12);  // 640 x 480, font 16: region rows 1..29, row 30 below it
  screen_keyline_redraw_hook = count_keyline_redraw;
  keyline_redraws = 0;
  shared_fill8(dest()->pixels, 640 * 480, 3);
  dest()->gcursor_x = 5;
  screen_clear(2, 0, SCREEN_CLEAR_METHOD);
  EXPECT_EQ(dest()->pixels.load(0), 0);
  // 29 * 16 * 640 is the first pixel of text row 30, since each of the first 29 rows takes 16
  // lines of 640 pixels. Method 2 clears exactly up to that point, leaves the graphics cursor
  // alone and skips the keyline redraw.
  EXPECT_EQ(dest()->pixels.load(29 * 16 * 640 - 1), 0);
  EXPECT_EQ(dest()->pixels.load(29 * 16 * 640), 3);  // the last text row stays
  EXPECT_EQ(dest()->gcursor_x, 5.0f);
  EXPECT_EQ(keyline_redraws, 0);

  // A clear given only a colour fills the whole page, row 30 included, moves the graphics cursor
  // to the middle (320, 240) and redraws the keyline once.
  screen_clear(0, 9, SCREEN_CLEAR_COLOUR);
  EXPECT_EQ(dest()->pixels.load(29 * 16 * 640), 9);
  EXPECT_EQ(dest()->pixels.load(640 * 480 - 1), 9);
  EXPECT_EQ(dest()->gcursor_x, 320.0f);
  EXPECT_EQ(dest()->gcursor_y, 240.0f);
  EXPECT_EQ(keyline_redraws, 1);
}

// Under a world window the clear fills the window and puts the graphics
// cursor on the world point of the view's middle.
TEST_F(TextScreen, ClearUnderWorldWindowCentresTheCursor) {
  mode(12);
  // The window runs from -100 to 100 across and from -50 to 50 down, so the middle of the view is
  // the world point (0, 0).
  gfx_window_set(-100.0f, -50.0f, 100.0f, 50.0f, GFX_WINDOW_COORDS);
  ASSERT_EQ(error_pending.load(), 0);
  shared_fill8(dest()->pixels, 640 * 480, 3);
  screen_clear(0, 6, SCREEN_CLEAR_COLOUR);
  ASSERT_EQ(error_pending.load(), 0);
  EXPECT_EQ(dest()->pixels.load(0), 6);
  EXPECT_EQ(dest()->pixels.load(640 * 480 - 1), 6);
  EXPECT_NEAR(dest()->gcursor_x, 0.0f, 0.5f);
  EXPECT_NEAR(dest()->gcursor_y, 0.0f, 0.5f);
  int32_t px, py;
  view_map_point(dest(), dest()->gcursor_x, dest()->gcursor_y, &px, &py);
  EXPECT_NEAR(px, 320, 1);
  EXPECT_NEAR(py, 240, 1);
}

TEST_F(TextScreen, ClearThirtyTwoBitImageStoresTheColourWithBlendingOff) {
  // A 16 x 16 image holds 256 pixels, so index 255 is the last one.
  int32_t h = image_new(16, 16, 32, 1);
  image_dest_set(h);
  ASSERT_EQ(dest()->blend_off, 0);
  image_pixels32(dest()).store(0, 0xFFFFFFFF);
  // The half-transparent colour replaces the white pixels unchanged instead of being blended over
  // them, and blend_off reads 0 both before and after the clear.
  screen_clear(0, 0x80FF0000u, SCREEN_CLEAR_COLOUR);
  EXPECT_EQ(image_pixels32(dest()).load(0), 0x80FF0000u);
  EXPECT_EQ(image_pixels32(dest()).load(255), 0x80FF0000u);
  EXPECT_EQ(dest()->blend_off, 0);
}

// ---- reading cells ------------------------------------------------------------------------------------

TEST_F(TextScreen, ReadGraphicsCell) {
  mode(12);
  color_set(14, 0, 0, COLOR_FG_GIVEN);
  at(10, 3);
  out("A");
  // Arguments run row, then column; with the third and fourth flags both 1 the call returns the
  // cell's colour (14) instead of its character.
  EXPECT_EQ(screen_cell_read(3, 10, 0, 0), 65);
  EXPECT_EQ(screen_cell_read(3, 10, 1, 1), 14);
  EXPECT_EQ(screen_cell_read(3, 10, 0, 1), 65);  // colour flag 0: the character
  EXPECT_EQ(screen_cell_read(3, 11, 0, 0), 32);
  EXPECT_EQ(screen_cell_read(3, 11, 1, 1), 1);
  // a lone pixel matches no glyph
  dest()->pixels.store((4 * 16 + 3) * 640 + 4 * 8 + 5, 7);
  EXPECT_EQ(screen_cell_read(5, 5, 0, 0), 32);
  EXPECT_EQ(screen_cell_read(5, 5, 1, 1), 0);
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(TextScreen, ReadOutsideTheGridOrWithAnotherFont) {
  struct Case {
    const char* name;
    int mode;
    int font;
    int row, col;
  };
  // The text page is 25 x 80 and mode 12 has 30 rows, so row 31 is the first row outside it;
  // reading with font 9 set also fails, and every case returns 0 together with the error.
  const Case cases[] = {
      {"text row 0", 0, 0, 0, 1},   {"text row 26", 0, 0, 26, 1}, {"text col 81", 0, 0, 1, 81},
      {"gfx row 31", 12, 0, 31, 1}, {"gfx col 0", 12, 0, 1, 0},   {"gfx font 9", 12, 9, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode) mode(c.mode);
    if (c.font) font_set(c.font, 0, 0);
    ASSERT_EQ(error_pending.load(), 0);
    EXPECT_EQ(screen_cell_read(c.row, c.col, 0, 0), 0);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    error_state_reset();
  }
}

TEST_F(TextScreen, ReadsTheSourceNotTheDestination) {
  out("src");
  // "src" was written to page 0 before the switch; from here on, output goes to page 1 while page
  // 0 stays on show.
  screen_set(0, 0, 1, 0, 0, SCREEN_ACTIVE_GIVEN | SCREEN_VISUAL_GIVEN);  // page 1 active, page 0 shown
  ASSERT_EQ(error_pending.load(), 0);
  image_source_set(0);
  out("dst");
  // read() follows the source image, so it sees page 0's "src" until the source is set to page 1.
  EXPECT_EQ(read(1, 1, 3), "src");
  image_source_set(1);
  EXPECT_EQ(read(1, 1, 3), "dst");
}

}  // namespace
