// The text output engine: printing, control codes, wrapping, scrolling,
// comma zones, tabs, the column and space functions, glyphs on graphics
// images and the printer line.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/screen/text_test_support.h"
#include "tests/support/runtime_setup.h"
#include "runtime/screen/screen_hooks.h"

namespace {

// ---- the case table --------------------------------------------------------------------------------------

enum class Op { Print, Zone };

// One expected run of characters: the 1-based row and column where it starts; the test reads
// strlen(text) cells from there and compares them.
struct Cell {
  int row;
  int col;
  const char* text;  // characters expected from col on
};

// One table row: the start state (mode, print region, cursor column, row and pending-wrap flag),
// the operation to run, and the cursor and cells expected afterwards.
struct PrintCase {
  const char* name;
  int mode;          // screen mode: 0 text 80x25, 12 graphics 80x30 font 16, 13 graphics 40x25
                     // font 8; TEXT30: a 30 x 10 text image (a grid that is no multiple of 8)
  int top, bottom;   // print region (0: the mode's default)
  // pending recreates a parked cursor. at() sets it, so a case can start as if the last column had
  // just been filled.
  int col, row, pending;
  // Print runs out(text, newline). Zone calls print_next_zone and ignores text and newline.
  Op op;
  std::string text;
  // Passed on as out's second argument. With 1 the line is ended: "short_line_end" leaves the
  // cursor at column 1 of row 2 instead of column 4 of row 1.
  int newline;
  int want_col, want_row, want_pending;
  std::vector<Cell> cells;
};

// Negative, so it never matches a mode number handed to mode(). The test builds a 30 x 10 image
// for it instead.
constexpr int TEXT30 = -30;

// Lets googletest show the case name instead of dumping the struct's bytes when a case fails.
void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

// k80 fills one 80-column row exactly and k40 one 40-column row of mode 13, so the cases can test
// the park-versus-wrap edge.
const std::string k80(80, 'x');
const std::string k40(40, 'y');

// Rows carry a mark in their last column before each case: 'A' + (row - 1).
// Row 24 is 'X', row 25 'Y'; on a 30-row grid row 29 is ']' and row 30 '^'.
std::vector<PrintCase> print_cases() {
  // Worked examples. Tab stops fall every 8 columns from column 1 (1, 9, 17, ...). In
  // "tab_blanks_cells", "ab" fills columns 1 and 2, the tab blanks 3 to 8, and "c" lands on 9,
  // leaving the cursor at 10. Comma zones step by 14 from 1. From 57 no further zone fits, so the
  // cursor goes to the last column, and from that column it parks. In "scroll_region_keeps_row25",
  // the newline on row 24 moves rows 1 to 24 up. Row 1 then shows 'B', row 23 shows "abc" with
  // mark 'X', and row 25 keeps 'Y'.
  return {
      // plain text and the right edge
      {"short", 0, 0, 0, 1, 1, 0, Op::Print, "abc", 0, 4, 1, 0, {{1, 1, "abc"}}},
      {"short_line_end", 0, 0, 0, 1, 1, 0, Op::Print, "abc", 1, 1, 2, 0, {{1, 1, "abc"}}},
      {"exactly_80_parks", 0, 0, 0, 1, 1, 0, Op::Print, k80, 0, 80, 1, 1, {{1, 79, "xx"}, {2, 1, " "}}},
      {"exactly_80_line_end_once", 0, 0, 0, 1, 1, 0, Op::Print, k80, 1, 1, 2, 0, {{2, 1, " "}}},
      {"81_wraps_once", 0, 0, 0, 1, 1, 0, Op::Print, k80 + "z", 0, 2, 2, 0, {{1, 80, "x"}, {2, 1, "z "}}},
      {"pending_then_text", 0, 0, 0, 80, 1, 1, Op::Print, "z", 0, 2, 2, 0, {{2, 1, "z"}}},
      {"pending_then_empty_line_end", 0, 0, 0, 80, 1, 1, Op::Print, "", 1, 1, 2, 0, {}},
      {"pending_then_empty", 0, 0, 0, 80, 1, 1, Op::Print, "", 0, 80, 1, 1, {}},
      {"cr_last_ends_line_once", 0, 0, 0, 1, 1, 0, Op::Print, "ab\r", 1, 1, 2, 0, {{1, 1, "ab"}}},
      {"lf_mid_text", 0, 0, 0, 5, 3, 0, Op::Print, "a\nb", 0, 2, 4, 0, {{3, 5, "a"}, {4, 1, "b"}}},
      {"other_low_codes_print", 0, 0, 0, 1, 1, 0, Op::Print, "\x01\x08\x1b", 0, 4, 1, 0, {{1, 1, "\x01\x08\x1b"}}},
      // tabs
      {"tab_from_1", 0, 0, 0, 1, 1, 0, Op::Print, "\t", 0, 9, 1, 0, {}},
      {"tab_from_8", 0, 0, 0, 8, 1, 0, Op::Print, "\t", 0, 9, 1, 0, {}},
      {"tab_from_9", 0, 0, 0, 9, 1, 0, Op::Print, "\t", 0, 17, 1, 0, {}},
      {"tab_blanks_cells", 0, 0, 0, 1, 1, 0, Op::Print, "ab\tc", 0, 10, 1, 0, {{1, 1, "ab      c"}}},
      {"tab_last_column_parks", 0, 0, 0, 80, 1, 0, Op::Print, "\t", 0, 80, 1, 1, {}},
      {"tab_to_edge_then_text", 0, 0, 0, 75, 1, 0, Op::Print, "\tq", 0, 2, 2, 0, {{2, 1, "q"}}},
      {"tab_ends_at_narrow_edge", TEXT30, 0, 0, 27, 2, 0, Op::Print, "\tq", 0, 2, 3, 0,
       {{2, 26, " "}, {2, 27, "   "}, {3, 1, "q "}}},
      {"tab_parks_at_narrow_edge", TEXT30, 0, 0, 27, 2, 0, Op::Print, "\t", 0, 30, 2, 1, {}},
      // control codes at the corners of the region (rows 1 to 24; row 25 below it)
      {"right_mid_row", 0, 0, 0, 10, 5, 0, Op::Print, "\x1c", 0, 11, 5, 0, {}},
      {"right_last_col_wraps", 0, 0, 0, 80, 5, 0, Op::Print, "\x1c", 0, 1, 6, 0, {}},
      {"right_region_bottom_corner", 0, 0, 0, 80, 24, 0, Op::Print, "\x1c", 0, 80, 24, 0, {}},
      {"right_below_region", 0, 0, 0, 80, 25, 0, Op::Print, "\x1c", 0, 80, 25, 0, {}},
      {"right_below_region_mid", 0, 0, 0, 5, 25, 0, Op::Print, "\x1c", 0, 6, 25, 0, {}},
      {"left_region_top_corner", 0, 0, 0, 1, 1, 0, Op::Print, "\x1d", 0, 1, 1, 0, {}},
      {"left_col1_wraps_up", 0, 0, 0, 1, 5, 0, Op::Print, "\x1d", 0, 80, 4, 0, {}},
      {"left_col1_below_region", 0, 0, 0, 1, 25, 0, Op::Print, "\x1d", 0, 1, 25, 0, {}},
      {"up_at_top", 0, 0, 0, 3, 1, 0, Op::Print, "\x1e", 0, 3, 1, 0, {}},
      {"up_at_bottom", 0, 0, 0, 3, 24, 0, Op::Print, "\x1e", 0, 3, 23, 0, {}},
      {"up_below_region", 0, 0, 0, 3, 25, 0, Op::Print, "\x1e", 0, 3, 25, 0, {}},
      {"down_at_bottom", 0, 0, 0, 3, 24, 0, Op::Print, "\x1f", 0, 3, 24, 0, {}},
      {"down_mid", 0, 0, 0, 3, 23, 0, Op::Print, "\x1f", 0, 3, 24, 0, {}},
      {"home", 0, 0, 0, 40, 20, 0, Op::Print, "\x0b", 0, 1, 1, 0, {}},
      {"home_region", 0, 5, 20, 40, 12, 0, Op::Print, "\x0b", 0, 1, 5, 0, {}},
      {"left_region_top_corner_5", 0, 5, 20, 1, 5, 0, Op::Print, "\x1d", 0, 1, 5, 0, {}},
      {"up_region_top_5", 0, 5, 20, 7, 5, 0, Op::Print, "\x1e", 0, 7, 5, 0, {}},
      {"down_region_bottom_20", 0, 5, 20, 7, 20, 0, Op::Print, "\x1f", 0, 7, 20, 0, {}},
      {"right_region_bottom_20", 0, 5, 20, 80, 20, 0, Op::Print, "\x1c", 0, 80, 20, 0, {}},
      // scrolling: only the region's rows move; row 25 keeps its mark
      {"scroll_region_keeps_row25", 0, 0, 0, 1, 24, 0, Op::Print, "abc", 1, 1, 24, 0,
       {{1, 80, "B"}, {23, 1, "abc"}, {23, 80, "X"}, {24, 1, "   "}, {24, 80, " "}, {25, 80, "Y"}}},
      {"scroll_by_wrap", 0, 0, 0, 79, 24, 0, Op::Print, "abc", 0, 2, 24, 0,
       {{23, 79, "ab"}, {24, 1, "c "}, {25, 80, "Y"}}},
      {"scroll_inner_region", 0, 5, 10, 1, 10, 0, Op::Print, "\n", 0, 1, 10, 0,
       {{4, 80, "D"}, {5, 80, "F"}, {9, 80, "J"}, {10, 80, " "}, {11, 80, "K"}}},
      {"newline_below_region", 0, 0, 0, 1, 25, 0, Op::Print, "q", 1, 1, 24, 0,
       {{23, 80, "X"}, {24, 80, " "}, {25, 1, "q"}, {25, 80, "Y"}}},
      {"graphics_exactly_80_parks", 12, 0, 0, 1, 1, 0, Op::Print, k80, 0, 80, 1, 1, {{1, 80, "x"}}},
      {"graphics_scroll_keeps_last_row", 12, 0, 0, 1, 29, 0, Op::Print, "ab", 1, 1, 29, 0,
       {{28, 1, "ab"}, {28, 80, "]"}, {29, 80, " "}, {30, 80, "^"}}},
      {"graphics_40_parks", 13, 0, 0, 1, 1, 0, Op::Print, k40, 0, 40, 1, 1, {{1, 40, "y"}}},
      {"graphics_tab", 13, 0, 0, 3, 2, 0, Op::Print, "\tw", 0, 10, 2, 0, {{2, 9, "w"}}},
      // comma zones (80 columns: zones at 15, 29, 43, 57)
      {"zone_from_1", 0, 0, 0, 1, 3, 0, Op::Zone, "", 0, 15, 3, 0, {}},
      {"zone_from_14", 0, 0, 0, 14, 3, 0, Op::Zone, "", 0, 15, 3, 0, {}},
      {"zone_from_zone_start", 0, 0, 0, 15, 3, 0, Op::Zone, "", 0, 29, 3, 0, {}},
      {"zone_from_43", 0, 0, 0, 43, 3, 0, Op::Zone, "", 0, 57, 3, 0, {}},
      {"zone_from_57_runs_to_end", 0, 0, 0, 57, 3, 0, Op::Zone, "", 0, 80, 3, 0, {}},
      {"zone_from_60", 0, 0, 0, 60, 3, 0, Op::Zone, "", 0, 80, 3, 0, {}},
      {"zone_from_last_parks", 0, 0, 0, 80, 3, 0, Op::Zone, "", 0, 80, 3, 1, {}},
      {"zone_pending_new_line", 0, 0, 0, 80, 3, 1, Op::Zone, "", 0, 1, 4, 0, {}},
      {"zone_40_columns", 13, 0, 0, 1, 3, 0, Op::Zone, "", 0, 15, 3, 0, {}},
      {"zone_40_from_2", 13, 0, 0, 2, 3, 0, Op::Zone, "", 0, 15, 3, 0, {}},
      {"zone_40_from_15_runs_to_end", 13, 0, 0, 15, 3, 0, Op::Zone, "", 0, 40, 3, 0, {}},
      {"zone_30_from_1", TEXT30, 0, 0, 1, 3, 0, Op::Zone, "", 0, 15, 3, 0, {}},
      {"zone_30_from_15_runs_to_end", TEXT30, 0, 0, 15, 3, 0, Op::Zone, "", 0, 30, 3, 0, {}},
  };
}

// Joins the text fixture with a PrintCase parameter, so each table row becomes its own test.
class PrintTable : public TextFixture, public ::testing::WithParamInterface<PrintCase> {};

// Order matters: set up the grid, mark every row, then set the region, place the cursor, run the
// operation and compare. The marks have to exist before any scroll so their movement can be
// checked.
TEST_P(PrintTable, CursorWrapAndCells) {
  const PrintCase& c = GetParam();
  // Image handles come back negative here. The new image becomes both destination and source.
  if (c.mode == TEXT30) {
    int32_t h = image_new(30, 10, 0, 1);
    ASSERT_LT(h, 0);
    image_dest_set(h);
    image_source_set(h);
  } else if (c.mode != 0) {
    mode(c.mode);
  }
  // Checked early because an error left pending makes later printing do nothing (see
  // ErrorPendingPrintsNothing), which would give misleading cursor failures.
  ASSERT_EQ(error_pending.load(), 0);
  TextGrid g = text_grid_of(dest());
  // Each row's last column gets 'A' + row - 1 (row 3 gets 'C'). After a scroll, the mark found on
  // a row tells which row's contents moved there.
  for (int row = 1; row <= g.rows; ++row) {
    at(g.columns, row);
    out(std::string(1, char('A' + row - 1)));
  }
  // A zero top keeps the mode's default region. Otherwise the case's top and bottom are applied
  // before the cursor is placed.
  if (c.top) text_region_set(c.top, c.bottom, 1);
  at(c.col, c.row, c.pending);
  if (c.op == Op::Print) {
    out(c.text, c.newline);
  } else {
    print_next_zone();
  }
  ASSERT_EQ(error_pending.load(), 0);
  EXPECT_EQ(dest()->cursor_col.load(), c.want_col);
  EXPECT_EQ(dest()->cursor_row.load(), c.want_row);
  EXPECT_EQ(dest()->pending_wrap.load(), c.want_pending);
  // Cell checks run after the cursor checks. Each failure message names the row and column.
  for (const Cell& cell : c.cells)
    EXPECT_EQ(read(cell.row, cell.col, int(std::strlen(cell.text))), cell.text)
        << "row " << cell.row << " col " << cell.col;
}

// The third argument names each test after its case. googletest accepts only letters, digits and
// underscores in these names, which is why the case names use underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PrintTable, ::testing::ValuesIn(print_cases()),
                         [](const ::testing::TestParamInfo<PrintCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- attributes and switches ------------------------------------------------------------------------

using TextOutput = TextFixture;

// Worked numbers: foreground 20 = 16 + 4 sets the blink bit 0x80 over colour 4, and background 1
// gives 0x10, so the cell attribute is 0x94. For the scroll attribute, 31 = 16 + 15 gives 0x80 |
// 15 and background 7 gives 0x70.
TEST_F(TextOutput, GlyphAndScrollAttributes) {
  // foreground 20 = blinking 4, background 1
  color_set(20, 1, 0, COLOR_FG_GIVEN | COLOR_BG_GIVEN);
  ASSERT_EQ(error_pending.load(), 0);
  // Printing "A" with a line end on row 24 scrolls the region. "A" ends up on row 23, and the new
  // blank row 24 must carry the same attribute.
  at(1, 24);
  out("A", 1);
  EXPECT_EQ(colour(23, 1), 0x80 | 0x10 | 4);
  EXPECT_EQ(colour(24, 1), 0x80 | 0x10 | 4);  // the row blanked by the scroll
  EXPECT_EQ(text_glyph_attribute(7, 0), 7);
  EXPECT_EQ(text_scroll_attribute(31, 7), 0x80 | 0x70 | 15);
}

// Runs of printable bytes take a fast path (eight bytes tested for control
// codes at a time, four cells stored at a time). Printed whole, a text must
// give the cells and cursor that printing it one byte at a time gives: texts
// that mix printable bytes, bytes above 127, low bytes that are no control
// codes and control codes at any place of an eight-byte group, from start
// columns of every alignment, with control codes on and off.
TEST_F(TextOutput, RunsOfTextPrintAsByteByByte) {
  // Two identical 80 x 25 text images. One receives each text whole and the other one byte per
  // out() call.
  const int32_t whole = image_new(80, 25, 0, 1);
  const int32_t single = image_new(80, 25, 0, 1);
  ASSERT_LT(whole, -1);
  ASSERT_LT(single, -1);
  // Tab, line feed, home (11), carriage return and the four cursor codes 28 to 31, as exercised by
  // the case table.
  const uint8_t controls[] = {9, 10, 11, 13, 28, 29, 30, 31};
  // Low bytes that the table shows printing as glyphs rather than acting as codes.
  const uint8_t low[] = {0, 1, 8, 27};
  // A fixed seed makes every failing round reproducible from its round number.
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    // Every fourth round turns control codes off, so the same bytes must then print as glyphs on
    // both paths.
    const bool codes_off = round % 4 == 3;
    // Start columns 1 to 24 cover every remainder mod 8 (and mod 4) three times, reaching each
    // alignment of the eight-byte test and four-cell store.
    const int col = 1 + round % 24;
    const int row = 3 + round % 10;
    // Lengths run from 8 to 47, so texts always reach at least one full eight-byte group and often
    // cross the right edge from the later start columns.
    std::string text(8 + rng() % 40, ' ');
    for (char& ch : text) {
      // Out of 20 draws: 1 control code, 1 low byte, 2 bytes above 127, and 16 printable ASCII
      // bytes from 32 to 126.
      const uint32_t kind = rng() % 20;
      if (kind == 0) ch = char(controls[rng() % sizeof controls]);
      else if (kind == 1) ch = char(low[rng() % sizeof low]);
      else if (kind <= 3) ch = char(128 + rng() % 128);
      else ch = char(32 + rng() % 95);
    }
    print_control_codes_set(codes_off ? 2 : 0);
    for (int32_t handle : {whole, single}) {
      image_dest_set(handle);
      const SharedMem<uint16_t> cells = image_cells(dest());
      // Both images start from the same non-blank pattern with attribute 0x07, so a cell written
      // on one path but not the other shows up in the comparison.
      for (int i = 0; i < 80 * 25; ++i) cells.store(size_t(i), uint16_t(0x0700 | ('a' + i % 26)));
      // The colour changes per round and is set again for each image, so both paths store the same
      // attribute.
      color_set(uint32_t(round % 32), uint32_t(round % 8), 0, COLOR_FG_GIVEN | COLOR_BG_GIVEN);
      at(col, row);
      if (handle == whole) {
        out(text);
      } else {
        for (char ch : text) out(std::string(1, ch));
      }
    }
    ASSERT_EQ(error_pending.load(), 0);
    // Records are looked up by the negated handle.
    const ImageRecord* a = image_record(-whole);
    const ImageRecord* b = image_record(-single);
    // 80 * 25 cells of two bytes each, matching the 16-bit cell array filled above.
    ASSERT_TRUE(pixel_bytes(a, 80 * 25 * 2) == pixel_bytes(b, 80 * 25 * 2))
        << "round " << round << " column " << col << " codes off " << codes_off;
    EXPECT_EQ(a->cursor_col.load(), b->cursor_col.load()) << "round " << round;
    EXPECT_EQ(a->cursor_row.load(), b->cursor_row.load()) << "round " << round;
    EXPECT_EQ(a->pending_wrap.load(), b->pending_wrap.load()) << "round " << round;
  }
  // Restores control codes for later tests, since the switch is global.
  print_control_codes_set(0);
}

// The fake clock starts at 1000. A bell advances it by 250 and leaves the cursor in column 1.
TEST_F(TextOutput, BellSleepsUnlessControlCodesAreOff) {
  fake_clock_install(1000);
  out("\a");
  EXPECT_EQ(fake_clock_now(), 1250u);
  EXPECT_EQ(dest()->cursor_col.load(), 1);

  // Setting 2 reads back as -1. Bell, carriage return and tab then print as glyphs in columns 1 to
  // 3 and the clock does not move. Setting 1 reads back as 0.
  print_control_codes_set(2);
  EXPECT_EQ(print_control_codes_get(), -1);
  out("\a\r\t");
  EXPECT_EQ(fake_clock_now(), 1250u);
  EXPECT_EQ(read(1, 1, 3), "\a\r\t");
  EXPECT_EQ(dest()->cursor_col.load(), 4);
  print_control_codes_set(1);
  EXPECT_EQ(print_control_codes_get(), 0);

  // With this global flag set, even cursor-right (28) prints as a glyph in column 4. It is cleared
  // again right away so later output acts normally.
  print_literal_glyphs = 1;
  out("\x1c");
  print_literal_glyphs = 0;
  EXPECT_EQ(read(1, 4, 1), "\x1c");
}

TEST_F(TextOutput, BlinkSwitch) {
  // The getter returns the negated stored value: storing 8 directly reads -8. text_blink_set(5)
  // leaves it reading 0, the same as 0.
  EXPECT_EQ(text_blink_get(), -1);
  text_blink_set(0);
  EXPECT_EQ(text_blink_get(), 0);
  text_blink_set(5);
  EXPECT_EQ(text_blink_get(), 0);
  text_blink_set(1);
  EXPECT_EQ(text_blink_get(), -1);
  text_blink.store(8);
  EXPECT_EQ(text_blink_get(), -8);
}

TEST_F(TextOutput, FormFeedClearsRegionAndBottomRowAndHomes) {
  // The hook lambda captures nothing, so it reaches the local counter through a static pointer set
  // just before.
  int redraws = 0;
  static int* counter;
  counter = &redraws;
  screen_keyline_redraw_hook = [] { ++*counter; };
  for (int row = 1; row <= 25; ++row) {
    at(1, row);
    out("m");
  }
  // Region 3 to 20. The form feed must blank rows 3 to 20 and row 25, keep rows 1, 2 and 21 to 24,
  // home to the region's top row, and call the key-line redraw hook exactly once.
  text_region_set(3, 20, 1);
  at(5, 10);
  out("\f");
  EXPECT_EQ(dest()->cursor_col.load(), 1);
  EXPECT_EQ(dest()->cursor_row.load(), 3);
  EXPECT_EQ(read(2, 1, 1), "m");
  EXPECT_EQ(read(3, 1, 1), " ");
  EXPECT_EQ(read(20, 1, 1), " ");
  EXPECT_EQ(read(21, 1, 1), "m");
  EXPECT_EQ(read(25, 1, 1), " ");
  EXPECT_EQ(redraws, 1);
}

TEST_F(TextOutput, ErrorPendingPrintsNothing) {
  // With an error raised, printing, zone moves and the column function all do nothing. The column
  // function returns an empty string.
  error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  out("abc", 1);
  print_next_zone();
  EXPECT_EQ(dest()->cursor_col.load(), 1);
  EXPECT_EQ(dest()->cursor_row.load(), 1);
  StringDescriptor* t = print_tab_string(10);
  EXPECT_EQ(t->length, 0);
  // The error is cleared before reading back, so the read confirms that nothing was written while
  // it was pending.
  error_state_reset();
  EXPECT_EQ(read(1, 1, 3), "   ");
}

TEST_F(TextOutput, PrintStringTakesRuntimeStrings) {
  // print_string takes a runtime string descriptor. Passing null with 1 only ends the line.
  StringDescriptor* s = string_new_copy_text("Password: ");
  print_string(s, 0);
  EXPECT_EQ(read(1, 1, 10), "Password: ");
  EXPECT_EQ(dest()->cursor_col.load(), 11);
  print_string(nullptr, 1);
  EXPECT_EQ(dest()->cursor_row.load(), 2);
}

// ---- print items ------------------------------------------------------------------------------------

TEST_F(TextOutput, WrapCheckOnTextAndGraphics) {
  // From column 78 three characters fit (78, 79, 80), so "abc" leaves the row alone. "abcd" does
  // not fit and moves to column 1 of row 3.
  at(78, 2);
  StringDescriptor* three = string_new_copy_text("abc");
  StringDescriptor* four = string_new_copy_text("abcd");
  print_wrap_check(three);
  EXPECT_EQ(dest()->cursor_row.load(), 2);
  print_wrap_check(four);
  EXPECT_EQ(dest()->cursor_row.load(), 3);
  EXPECT_EQ(dest()->cursor_col.load(), 1);
  print_wrap_check(four);  // column 1: nothing
  EXPECT_EQ(dest()->cursor_row.load(), 3);
  // A parked cursor already stands for the next line, so the check adds no second line break.
  at(80, 3, 1);
  print_wrap_check(four);  // pending wrap: nothing
  EXPECT_EQ(dest()->cursor_row.load(), 3);

  // Mode 12 has 80 cells of 8 pixels, so the same fit rule gives the same rows.
  mode(12);  // 80 columns of 8 pixels
  at(78, 2);
  print_wrap_check(three);
  EXPECT_EQ(dest()->cursor_row.load(), 2);
  print_wrap_check(four);
  EXPECT_EQ(dest()->cursor_row.load(), 3);
  EXPECT_EQ(error_pending.load(), 0);
}

// The double-width fonts on a graphics page: 16-pixel cells, every bitmap
// pixel drawn twice as wide, and the wrap check counts those cells instead
// of failing with error 258 on every print item.
TEST_F(TextOutput, DoubleWidthFontOnGraphicsPage) {
  // With 16-pixel cells on 640 x 480, the grid is 640/16 = 40 columns by 480/8 = 60 rows.
  mode(12);
  font_set(9, 0, 0);
  ASSERT_EQ(error_pending.load(), 0);
  TextGrid g = text_grid_of(dest());
  EXPECT_EQ(g.columns, 40);
  EXPECT_EQ(g.rows, 60);
  EXPECT_EQ(print_glyph_width('A'), 16);
  StringDescriptor* item = string_new_copy_text("ABC");
  // From column 39 only two cells remain, so "ABC" moves to row 2. The print then puts A, B and C
  // in columns 1 to 3, leaving the cursor at 4.
  at(39, 1);
  print_wrap_check(item);
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(dest()->cursor_row.load(), 2);
  print_string(item, 0);
  EXPECT_EQ(dest()->cursor_col.load(), 4);
  // 'B' sits in cell 2: pixels 16..31 of rows 8..15
  const uint8_t* glyph = font_glyph(8, 'B');
  // Row 2 covers pixel rows 8 to 15 and column 2 covers x 16 to 31. Each bitmap pixel x is written
  // at 16 + 2x and 16 + 2x + 1 of a 640-wide page.
  const SharedMem<uint8_t> px = dest()->pixels;
  int ink = 0;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      uint8_t want = glyph[y * 8 + x] ? uint8_t(dest()->fg_color) : uint8_t(dest()->bg_color);
      size_t base = size_t(8 + y) * 640 + 16 + 2 * x;
      ASSERT_EQ(px.load(base), want) << x << "," << y;
      ASSERT_EQ(px.load(base + 1), want) << x << "," << y;
      ink += glyph[y * 8 + x] != 0;
    }
  }
  // Guards against a blank glyph passing the loop trivially.
  EXPECT_GT(ink, 0);
  // a full line of 40 double-width characters parks on column 40
  at(1, 5);
  out(std::string(40, 'W'));
  EXPECT_EQ(dest()->cursor_col.load(), 40);
  EXPECT_EQ(dest()->pending_wrap.load(), 1);
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(TextOutput, PrintModesOnGraphics) {
  // Mode 13 is 320 x 200. Print mode 3 draws ink and background. Mode 1 draws only ink and keeps
  // the old pixel elsewhere. Mode 2 keeps the old pixel under ink and paints background 1
  // elsewhere.
  mode(13);
  color_set(14, 1, 0, COLOR_FG_GIVEN | COLOR_BG_GIVEN);
  dest()->bg_color = 1;
  const uint8_t* glyph = font_glyph(8, 'A');
  auto check = [&](uint8_t print_mode, uint8_t before, const char* what) {
    // The page is filled with 9, a value neither colour uses, so kept pixels can be told from
    // drawn ones.
    shared_fill8(dest()->pixels, 320 * 200, before);
    dest()->print_mode = print_mode;
    at(1, 1);
    out("A");
    for (int i = 0; i < 64; ++i) {
      uint8_t got = dest()->pixels.load((i / 8) * 320 + i % 8);
      bool ink = glyph[i] != 0;
      uint8_t want = print_mode == 1 ? (ink ? 14 : before)
                     : print_mode == 2 ? (ink ? before : 1)
                                       : (ink ? 14 : 1);
      ASSERT_EQ(got, want) << what << " pixel " << i;
    }
  };
  check(3, 9, "fill");
  check(1, 9, "keep background");
  check(2, 9, "only background");
}

TEST_F(TextOutput, ThirtyTwoBitImageGlyphsAndScroll) {
  // 64 x 32 pixels at 32 bits with font 16 gives 8 columns by 2 rows. A new image's background is
  // opaque black.
  int32_t h = image_new(64, 32, 32, 1);  // 8 x 2 cells of font 16
  ASSERT_LT(h, 0);
  image_dest_set(h);
  image_source_set(h);
  EXPECT_EQ(dest()->bg_color, 0xFF000000u);
  dest()->fg_color = 0xFF112233;
  // A two-row region, so the second line end scrolls.
  text_region_set(1, 2, 1);
  out("Hi", 1);
  EXPECT_EQ(read(1, 1, 3), "Hi ");
  EXPECT_EQ(uint32_t(colour(1, 1)), 0xFF112233u);
  EXPECT_EQ(colour(1, 3), 1);  // opaque black background reads as an empty cell
  out("Yo", 1);               // scrolls: row 1 takes row 2, row 2 is blanked
  EXPECT_EQ(dest()->cursor_row.load(), 2);
  EXPECT_EQ(read(1, 1, 2), "Yo");
  EXPECT_EQ(read(2, 1, 2), "  ");
  // the blanked row holds the 32-bit background
  EXPECT_EQ(image_pixels32(dest()).load(31 * 64 + 63), 0xFF000000u);
}

TEST_F(TextOutput, ColumnFunctionOnScreen) {
  // Each case runs print_tab_string(n) from row 3. If n is ahead of the column, the result is the
  // gap in spaces. If n is behind, the result is "\r" plus n - 1 spaces. n = 10 from column 10
  // gives nothing. Values below 1 act as 1, and n is taken mod 80.
  struct TabCase {
    int col;
    int pending;
    int64_t n;
    const char* want;
  };
  const TabCase cases[] = {
      {10, 0, 20, "          "},
      {10, 0, 10, ""},
      {10, 0, 5, "\r    "},
      {10, 0, 0, "\r"},
      {10, 0, -7, "\r"},
      {10, 0, 85, "\r    "},   // 85 mod 80 = 5
      {10, 0, 160, "\r"},      // 160 mod 80 = 0, taken as 1
      {80, 1, 5, "    "},      // a pending wrap stands for column 1 of the next line
  };
  for (const TabCase& c : cases) {
    at(c.col, 3, c.pending);
    StringDescriptor* s = print_tab_string(c.n);
    EXPECT_EQ(string_text(s), c.want)
        << "col " << c.col << " n " << c.n;
  }
  // 32768 is past the accepted range: the result is empty and an overflow error is raised.
  EXPECT_EQ(print_tab_string(32768)->length, 0);
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);
}

TEST_F(TextOutput, SpaceFunctionOnScreenAndFile) {
  // Kind 2 gets no line-length check: 12 spaces from column 70 come back as they are. Kind 1 from
  // column 10 has room for 80 - 10 + 1 = 71, so 75 gives "\r" plus 75 - 71 = 4 spaces. From column
  // 80 with n = 2, room is 1, giving "\r" plus one space.
  struct SpcCase {
    int kind;
    int col;
    int64_t n;
    const char* want;
  };
  const SpcCase cases[] = {
      {1, 10, 5, "     "},
      {1, 10, -3, ""},
      {1, 10, 75, "\r    "},  // room 71
      {1, 10, 85, "     "},   // 85 mod 80
      {1, 80, 2, "\r "},
      {2, 70, 12, "            "},
  };
  for (const SpcCase& c : cases) {
    print_target_kind = c.kind;
    at(c.col, 3);
    StringDescriptor* s = print_spaces_string(c.n);
    EXPECT_EQ(string_text(s), c.want)
        << "kind " << c.kind << " col " << c.col << " n " << c.n;
  }
  print_target_kind = PRINT_TARGET_SCREEN;
  // -32769 is below the accepted range: empty result and an overflow error.
  EXPECT_EQ(print_spaces_string(-32769)->length, 0);
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);
}

TEST_F(TextOutput, ColumnFunctionForFiles) {
  // File target number 3. Without a column hook the file's column counts as 1, so the column
  // function for 5 gives 4 spaces.
  print_target_kind = PRINT_TARGET_FILE;
  print_target_file = 3;
  StringDescriptor* s = print_tab_string(5);  // no file layer: column 1
  EXPECT_EQ(s->length, 4);
  // Static so the captureless hook lambda can read values the test changes between calls.
  static int32_t file_col;
  static int32_t file_kind;
  screen_hooks.print_file_column = [](int32_t n, int32_t* col) {
    // The hook returns a kind and writes the column. It returns 0 for any file other than 3.
    if (n != 3) return 0;
    *col = file_col;
    return file_kind;
  };
  // Kind 1 at column 12: 5 is behind, so the result starts "\r\n" and then pads 4 spaces. For 20
  // it pads 20 - 12 = 8.
  file_kind = 1;
  file_col = 12;
  s = print_tab_string(5);
  EXPECT_EQ(string_text(s), "\r\n    ");
  s = print_tab_string(20);
  EXPECT_EQ(s->length, 8);
  file_kind = 2;  // the screen device: the screen's cursor counts
  at(30, 4);
  s = print_tab_string(5);
  EXPECT_EQ(string_text(s), "\r    ");
}

// A hand-made proportional font (no fixed width). The font engine of this
// build renders nothing, so only the pixel stops of tab and comma move.
TEST_F(TextOutput, ProportionalFontStops) {
  // Font slot 40 is made by hand with width 0. This makes the grid proportional, measuring columns
  // in pixels (640 on mode 12).
  mode(12);
  font_table.handle[40] = 1;
  font_table.height[40] = 16;
  font_table.width[40] = 0;
  font_table.options[40] = 0;
  image_font_assign(40, dest());
  TextGrid g = text_grid_of(dest());
  EXPECT_EQ(g.proportional, 1);
  EXPECT_EQ(g.columns, 640);
  at(1, 2);
  // The row is filled with 5 first, so pixels the tab fills with background 0 can be told from
  // untouched ones. Row 2 of font 16 starts at y 16.
  shared_fill8(dest()->pixels, 640 * 480, 5);
  // Two 64-pixel tab stops from column 1: 65, then 129. Pixel x = 127 (column 128) is filled and x
  // = 128 stays 5.
  out("\t\t");
  EXPECT_EQ(dest()->cursor_col.load(), 129);  // the second 64-pixel stop
  EXPECT_EQ(dest()->pixels.load(16 * 640 + 127), 0);  // filled with the background
  EXPECT_EQ(dest()->pixels.load(16 * 640 + 128), 5);
  print_next_zone();
  EXPECT_EQ(dest()->cursor_col.load(), 225);  // next multiple of 112 after 128
  // From column 600 the next 112-pixel stop is 672, past 640. The zone move instead fills to the
  // row's last pixel and starts a new line.
  at(600, 2);
  print_next_zone();  // 672 lies outside: rest of the row filled, new line
  EXPECT_EQ(dest()->cursor_col.load(), 1);
  EXPECT_EQ(dest()->cursor_row.load(), 3);
  EXPECT_EQ(dest()->pixels.load(16 * 640 + 639), 0);
}

// ---- printer line -------------------------------------------------------------------------------------

// The printer page as the printer module composes it: a 640 x 960 image in
// mode 13 with font 16 (80 columns by 60 rows), black on white, region 1..60.
class PrinterLine : public TextFixture {
 protected:
  // Static because print_links stores pointers to them and its hooks are captureless. SetUp resets
  // them so each test starts fresh.
  static inline int32_t column = 1;
  static inline int32_t width = 80;
  static inline int handovers = 0;
  static inline int dirty = 0;

  void SetUp() override {
    TextFixture::SetUp();
    column = 1;
    width = 80;
    handovers = 0;
    dirty = 0;
    // Wires the printer column, width and callbacks before printing, so the output engine reports
    // into these counters.
    print_links.printer_column = &column;
    print_links.printer_width = &width;
    print_links.printer_mark_dirty = [] { ++dirty; };
    print_links.printer_handover = [] { ++handovers; };
    int32_t h = image_new(640, 960, 13, 1);
    ASSERT_LT(h, 0);
    image_dest_set(h);
    image_source_set(h);
    font_set(16, 0, 0);
    color_set(0, 15, 0, COLOR_FG_GIVEN | COLOR_BG_GIVEN);
    text_region_set(1, 60, 1);
    // Clears to colour 15, making a blank cell all white, which cell_is relies on.
    screen_clear(0, 15, SCREEN_CLEAR_COLOUR);
    ASSERT_EQ(error_pending.load(), 0);
    // Set last, after the page is ready, so the setup's own output is not treated as printer
    // output.
    print_printer_active = 1;
  }

  // The page is black on white, so cells are compared by hand: every pixel
  // of the cell is the foreground exactly where the glyph of ch has ink.
  static bool cell_is(int row, int col, char ch) {
    // Glyphs of font 16 are 16 rows of 8 one-byte pixels. Any pixel other than 0 or 15 also fails
    // the match.
    const uint8_t* glyph = font_glyph(16, uint8_t(ch));
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 8; ++x) {
        uint8_t p =
            dest()->pixels.load(size_t((row - 1) * 16 + y) * 640 + size_t((col - 1) * 8 + x));
        if ((p == 0) != (glyph[y * 8 + x] != 0) || (p != 0 && p != 15)) return false;
      }
    return true;
  }
  // Compares s cell by cell from (row, col) and stops at the first mismatch.
  static bool cells_are(int row, int col, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i)
      if (!cell_is(row, col + int(i), s[i])) return false;
    return true;
  }
};

TEST_F(PrinterLine, EightyOneCharactersGiveTwoLines) {
  // 80 'p's fill row 1, 'q' wraps to row 2, and the line end moves to row 3. The printer column
  // returns to 1, the page is marked dirty, and no page is handed over.
  out(std::string(80, 'p') + "q", 1);
  EXPECT_TRUE(cells_are(1, 79, "pp"));
  EXPECT_TRUE(cells_are(2, 1, "q "));
  EXPECT_TRUE(cells_are(3, 1, " "));
  EXPECT_EQ(dest()->cursor_row.load(), 3);
  EXPECT_EQ(dest()->cursor_col.load(), 1);
  EXPECT_EQ(column, 1);
  EXPECT_GE(dirty, 1);
  EXPECT_EQ(handovers, 0);
}

TEST_F(PrinterLine, NarrowPrinterWidthWrapsBeforeThePageEdge) {
  // With a printer width of 40, 45 characters wrap after column 40. Row 2 gets 5 'n's and the
  // column becomes 6.
  width = 40;
  out(std::string(45, 'n'), 0);
  EXPECT_TRUE(cells_are(1, 40, "n "));
  EXPECT_TRUE(cells_are(2, 1, "nnnnn "));
  EXPECT_EQ(column, 6);
  EXPECT_EQ(dest()->cursor_col.load(), 6);
  at(1, 5);
  column = 1;
  // 40 characters exactly fill the printer width and park. The next 'k' wraps to row 6, column 1,
  // leaving the column at 2.
  out(std::string(40, 'k'), 0);  // exactly the printer width: parked
  EXPECT_EQ(dest()->pending_wrap.load(), 1);
  EXPECT_EQ(dest()->cursor_col.load(), 40);
  out("k", 0);
  EXPECT_TRUE(cells_are(6, 1, "k "));
  EXPECT_EQ(column, 2);
}

TEST_F(PrinterLine, CursorCodesKeepThePrinterColumnInRange) {
  // Width 3: cursor-right stops at 3 and cursor-left at 1. "ab" from column 1 ends at 3, and
  // carriage return goes back to 1.
  width = 3;
  out("\x1c\x1c\x1c\x1c");
  EXPECT_EQ(column, 3);
  out("\x1d\x1d\x1d\x1d");
  EXPECT_EQ(column, 1);
  out("ab");
  EXPECT_EQ(column, 3);
  out("\r");
  EXPECT_EQ(column, 1);
}

TEST_F(PrinterLine, FullPageIsHandedOverAndPrintingGoesOnAtTheTop) {
  // The 60th line end runs past the 60-row page. That hands the page over once, clears it and
  // resumes at row 1, column 1.
  for (int i = 1; i <= 60; ++i) out("line", 1);
  EXPECT_EQ(handovers, 1);
  EXPECT_EQ(dest()->cursor_row.load(), 1);
  EXPECT_EQ(dest()->cursor_col.load(), 1);
  EXPECT_TRUE(cells_are(1, 1, "    "));  // the page was cleared
  EXPECT_TRUE(cells_are(60, 1, "    "));
  out("next", 0);
  EXPECT_TRUE(cells_are(1, 1, "next"));
  // A form feed also hands over the page and clears it.
  out("\f");
  EXPECT_EQ(handovers, 2);
  EXPECT_TRUE(cells_are(1, 1, "    "));
  EXPECT_EQ(dest()->cursor_row.load(), 1);
}

// ---- round trip through the cell reader ------------------------------------------------------------------

// The code the cell reader gives back for code c in a built-in font: the
// first code with the same bitmap, 32 for a blank one.
int canonical_code(int font, int c) {
  // Graphics cells are read back by bitmap. A blank glyph maps to 32. Otherwise the result is the
  // first code k ≤ c whose ink pattern matches, comparing ink versus no ink rather than byte
  // values.
  int rows = font_table.height[font];
  const uint8_t* g = font_glyph(font, uint8_t(c));
  bool blank = true;
  for (int i = 0; i < rows * 8; ++i) blank = blank && g[i] == 0;
  if (blank) return 32;
  for (int k = 0; k <= c; ++k) {
    const uint8_t* h = font_glyph(font, uint8_t(k));
    bool same = true;
    for (int i = 0; i < rows * 8 && same; ++i) same = (g[i] != 0) == (h[i] != 0);
    if (same) return k;
  }
  return c;
}

// The font field means rows for text mode and a font number for graphics.
struct RoundTripCase {
  const char* name;
  int screen_mode;  // 0 text, graphics mode, or 32 for a 32-bit program image
  int font;         // graphics: 0 keeps the page's font; text: rows (25, 43, 50)
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public TextFixture, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, RandomCodesReadBack) {
  const RoundTripCase& c = GetParam();
  // 32 is taken as a 640 x 480 32-bit image rather than a mode number.
  if (c.screen_mode == 32) {
    int32_t h = image_new(640, 480, 32, 1);
    ASSERT_LT(h, 0);
    image_dest_set(h);
    image_source_set(h);
  } else if (c.screen_mode != 0) {
    mode(c.screen_mode);
  }
  // Text modes other than 25 rows are set through the row count of the screen width. Graphics
  // switch font only when one is given.
  if (c.screen_mode == 0 && c.font != 25) {
    screen_width_set(WIDTH_KIND_SCREEN, 0, c.font, 0, 0, WIDTH_ROWS_GIVEN);
  } else if (c.screen_mode != 0 && c.font) {
    font_set(c.font, 0, 0);
  }
  ASSERT_EQ(error_pending.load(), 0);
  TextGrid g = text_grid_of(dest());
  int font = int(dest()->font);
  if (c.screen_mode == 0) {
    EXPECT_EQ(g.rows, c.font);
    // Rows map to font heights: 25 to 16, 43 to 14, 50 to 8.
    EXPECT_EQ(font, c.font == 25 ? 16 : c.font == 43 ? 14 : 8);
  }
  // Codes are off so all 256 byte values print as glyphs.
  print_control_codes_set(2);
  // The seed differs per case, so each font sees its own random codes.
  std::mt19937 rng(1234 + c.screen_mode * 100 + c.font);
  // Text uses attribute 14. 32-bit images use a fixed opaque colour. Other graphics use
  // color_mask.
  uint32_t fg = dest()->is_text ? 14 : (dest()->bytes_per_pixel == 4 ? 0xFF80FF40u : dest()->color_mask);
  dest()->fg_color = fg;
  int rows = g.rows - 1;  // the region; the last row stays free
  // Entry 0 is unused so the index equals the row.
  std::vector<std::string> lines(size_t(rows + 1));
  at(1, 1);
  for (int row = 1; row <= rows; ++row) {
    std::string line;
    for (int col = 1; col <= g.columns; ++col) line += char(rng() & 0xFF);
    lines[size_t(row)] = line;
    out(line, 0);  // a full line wraps (or parks on the last row)
  }
  ASSERT_EQ(error_pending.load(), 0);
  for (int row = 1; row <= rows; ++row) {
    for (int col = 1; col <= g.columns; ++col) {
      int code = uint8_t(lines[size_t(row)][size_t(col - 1)]);
      // Text cells must return the exact code and colour 14. Graphics cells return the canonical
      // code, and colour 1 when that code is blank.
      if (dest()->is_text) {
        ASSERT_EQ(screen_cell_read(row, col, 0, 0), code) << row << "," << col;
        ASSERT_EQ(screen_cell_read(row, col, 1, 1), 14) << row << "," << col;
      } else {
        int want = canonical_code(font, code);
        ASSERT_EQ(screen_cell_read(row, col, 0, 0), want) << "code " << code << " at " << row << "," << col;
        uint32_t want_colour = want == 32 ? 1u : fg;
        ASSERT_EQ(uint32_t(screen_cell_read(row, col, 1, 1)), want_colour) << row << "," << col;
      }
    }
  }
}

// Covers the three text heights, several graphics modes with their own or a chosen font, and
// 32-bit images with fonts 16 and 8.
INSTANTIATE_TEST_SUITE_P(
    Fonts, RoundTrip,
    ::testing::Values(RoundTripCase{"text_80x25_font16", 0, 25},
                      RoundTripCase{"text_80x43_font14", 0, 43},
                      RoundTripCase{"text_80x50_font8", 0, 50},
                      RoundTripCase{"mode12_font16", 12, 0}, RoundTripCase{"mode12_font14", 12, 14},
                      RoundTripCase{"mode12_font8", 12, 8}, RoundTripCase{"mode9_font14", 9, 0},
                      RoundTripCase{"mode13_font8", 13, 0}, RoundTripCase{"mode1_font8", 1, 0},
                      RoundTripCase{"mode2_font16", 2, 16}, RoundTripCase{"image32_font16", 32, 0},
                      RoundTripCase{"image32_font8", 32, 8}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

}  // namespace
