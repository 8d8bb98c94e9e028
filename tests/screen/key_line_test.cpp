// The function-key label line: slot layout, the drawn line for the key
// definitions, on, off and list, the key statement's definitions, and the
// redraw after clears and mode changes.
#include "runtime/screen/key_line.h"

#include <string>

#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/display/key_input.h"
#include "runtime/screen/font.h"
#include "tests/screen/text_test_support.h"
#include "tests/support/runtime_setup.h"

namespace {

class KeyLine : public TextFixture {
 protected:
  void SetUp() override {
    TextFixture::SetUp();
    key_trap_defaults_set();
    keyline_init();
  }
  void TearDown() override {
    key_trap_defaults_set();  // no label outlives this test's string engine
    TextFixture::TearDown();
  }

  static void define(int n, const std::string& text) {
    key_define(n, string_new_copy(text.data(), uint32_t(text.size())));
  }

  // Page 0's text cells, whatever the destination is.
  static ImageRecord* page0() { return image_record(page_slot(0)); }
  static uint16_t cell(int row, int col) {
    const ImageRecord* p = page0();
    return image_cells(p).load(size_t(row - 1) * p->width + size_t(col - 1));
  }
  static std::string text_of(int row, int col, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(cell(row, col + i) & 0xFF);
    return s;
  }
  static std::string attrs_of(int row, int col, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (cell(row, col + i) >> 8) == 0x70 ? 'R' : ((cell(row, col + i) >> 8) == 0x07 ? 'n' : '?');
    return s;
  }
};

TEST(KeyLineLayout, SlotWidthAndLimit) {
  struct Case {
    int columns, proportional, font_height;
    int width, limit, gap;
  } cases[] = {
      {80, 0, 0, 8, 80, 0},     // 10 slots of 8
      {40, 0, 0, 8, 40, 0},     // 5 slots
      {100, 0, 0, 8, 96, 0},    // 8 * (100 / 8)
      {96, 0, 0, 8, 96, 0},     // 96 / 12 = 8: twelve slots
      {120, 0, 0, 10, 120, 0},  // wide grids share out the columns
      {5, 0, 0, 5, 5, 0},       // narrower than one slot
      {0, 0, 0, 0, 0, 0},
      {640, 1, 16, 80, 624, 16},   // 8 * 8 + 16 pixels per slot
      {2000, 1, 16, 166, 1976, 16},
      {50, 1, 16, 50, 34, 16},     // one slot no wider than the row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << " " << c.proportional);
    KeylineLayout lay = keyline_layout(c.columns, c.proportional, c.font_height);
    EXPECT_EQ(lay.width, c.width);
    EXPECT_EQ(lay.limit, c.limit);
    EXPECT_EQ(lay.gap, c.gap);
  }
  EXPECT_EQ(keyline_slot_key(10), 10);
  EXPECT_EQ(keyline_slot_key(11), 30);
  EXPECT_EQ(keyline_slot_key(12), 31);
  EXPECT_EQ(keyline_slot_key(13), 0);
}

TEST_F(KeyLine, OnShowsTheNumbersOfTheSlotsThatFit) {
  std::string expected = std::string(80, ' ');
  for (int i = 1; i <= 10; ++i) {
    std::string n = std::to_string(i);
    expected.replace(size_t((i - 1) * 8), n.size(), n);
  }
  // The program's print position and colours survive the drawing, and so
  // does the destination (here page 1).
  image_dest_set(1);
  int32_t dest = image_dest_slot;
  ImageRecord* p = page0();
  image_cursor_put(p, 17, 3, 1);
  p->fg_color = 14;
  p->bg_color = 1;
  keyline_on();
  EXPECT_EQ(text_of(25, 1, 80), expected);
  EXPECT_EQ(cell(25, 73), 0x1E31);  // "1" of "10" in the page's colours (14 on 1)
  EXPECT_EQ(p->cursor_col.load(), 17);
  EXPECT_EQ(p->cursor_row.load(), 3);
  EXPECT_EQ(p->pending_wrap.load(), 1);
  EXPECT_EQ(p->fg_color, 14u);
  EXPECT_EQ(p->bg_color, 1u);
  EXPECT_EQ(image_dest_slot, dest);
  EXPECT_EQ(text_of(24, 1, 80), std::string(80, ' '));
  EXPECT_EQ(keyline_visible, 1);
}

TEST_F(KeyLine, LabelsShowReversedAndCutToTheirSlot) {
  define(1, "LIST");
  define(2, "RUN\r");
  define(10, "ABCDEFGHIJKLMNO");  // 15 characters: accepted, shows 5
  define(31, "F12");              // slot 12 does not fit on 80 columns
  define(4, "");                  // an empty label still shows its padding
  ASSERT_EQ(error_pending.load(), 0);
  keyline_on();
  EXPECT_EQ(text_of(25, 25, 8), "4       ");
  EXPECT_EQ(attrs_of(25, 25, 8), "nRRRRRRn");
  EXPECT_EQ(text_of(25, 1, 8), "1LIST   ");
  EXPECT_EQ(attrs_of(25, 1, 8), "nRRRRRRn");
  EXPECT_EQ(text_of(25, 9, 8), "2RUN\x1b   ");  // the carriage return shows glyph 27
  EXPECT_EQ(attrs_of(25, 9, 8), "nRRRRRRn");
  EXPECT_EQ(text_of(25, 17, 8), "3       ");
  EXPECT_EQ(attrs_of(25, 17, 8), "nnnnnnnn");
  EXPECT_EQ(text_of(25, 73, 8), "10ABCDE ");
  EXPECT_EQ(attrs_of(25, 73, 8), "nnRRRRRn");
  // On a coloured background the label takes 7 on 0.
  color_set(7, 1, 0, COLOR_FG_GIVEN | COLOR_BG_GIVEN);
  define(1, "X");
  EXPECT_EQ(cell(25, 2), 0x0758);
  EXPECT_EQ(cell(25, 1) >> 8, 0x17);
}

TEST_F(KeyLine, ControlCharactersInLabelsShowAsGlyphs) {
  define(1, std::string("\x07\x08\x09\x0a\x0b\x0c", 6));
  define(2, std::string("\x0d\x1c\x1d\x1e\x1f\x01", 6));
  keyline_on();
  EXPECT_EQ(text_of(25, 2, 6), std::string("\x0e\xfe\x1a\x3c\x7f\x16", 6));
  EXPECT_EQ(text_of(25, 10, 6), std::string("\x1b\x10\x11\x18\x19\x01", 6));
  EXPECT_EQ(text_of(24, 1, 80), std::string(80, ' '));  // no code acted
}

TEST_F(KeyLine, KeyDefinitionsAndTheirErrors) {
  struct Case {
    int n;
    int length;
    int error;
  } cases[] = {{1, 15, 0}, {1, 16, 5}, {10, 0, 0}, {30, 3, 0}, {31, 3, 0}, {0, 1, 5},
               {11, 1, 5}, {12, 1, 5},  {14, 1, 5}, {32, 1, 5},  {-1, 1, 5}, {15, 2, 0},
               {29, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    error_state_reset();
    define(c.n, std::string(size_t(c.length), 'k'));
    EXPECT_EQ(int(error_pending.load()), c.error);
  }
  error_state_reset();
  ASSERT_NE(key_definitions[31].label, nullptr);  // key 31 is slot 12
  EXPECT_EQ(key_definitions[31].label->length, 3);
  EXPECT_EQ(key_definitions[1].label->length, 15);  // the refused 16 changed nothing
  EXPECT_EQ(key_definitions[11].label, nullptr);
  // Redefining reuses the key's string and copies the text.
  StringDescriptor* s = key_definitions[1].label;
  StringDescriptor* text = string_new_copy("NEW", 3);
  key_define(1, text);
  EXPECT_EQ(key_definitions[1].label, s);
  EXPECT_EQ(string_text(s), "NEW");
  EXPECT_NE(s->data, text->data);
  // Keys 15 to 29: scan code from the last byte, shift flags from the rest.
  define(20, std::string("\x04\x08\x2e", 3));
  EXPECT_EQ(key_definitions[20].scan_code.load(), 0x2E);
  EXPECT_EQ(key_definitions[20].shift_flags.load(), 0x0C);
  define(20, "");
  EXPECT_EQ(key_definitions[20].scan_code.load(), 0);
  EXPECT_EQ(key_definitions[20].shift_flags.load(), 0x0C);
  define(21, "\x3b");
  EXPECT_EQ(key_definitions[21].scan_code.load(), 0x3B);
  EXPECT_EQ(key_definitions[21].shift_flags.load(), 0);
  // A pending error leaves everything alone.
  error_raise(ERR_OVERFLOW);
  define(2, "NOPE");
  EXPECT_EQ(key_definitions[2].label, nullptr);
  keyline_on();
  EXPECT_EQ(keyline_visible, 0);
}

TEST_F(KeyLine, OffBlanksTheRowOnceAndHiddenRedrawsLeaveIt) {
  define(1, "LIST");
  EXPECT_EQ(text_of(25, 1, 8), std::string(8, ' '));  // hidden: defining draws nothing
  keyline_on();
  EXPECT_EQ(text_of(25, 1, 8), "1LIST   ");
  keyline_off();
  EXPECT_EQ(text_of(25, 1, 80), std::string(80, ' '));
  EXPECT_EQ(attrs_of(25, 1, 8), "nnnnnnnn");
  // The program may write the row now; neither a second off, a redraw
  // request nor a redefinition touches it while the line is hidden.
  text_locate(25, 1, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);
  print_bytes(reinterpret_cast<const uint8_t*>("MINE"), 4, 0);
  keyline_off();
  keyline_request_redraw();
  define(2, "RUN");
  EXPECT_EQ(text_of(25, 1, 5), "MINE ");
  // A clear without a method blanks the row itself and draws no line.
  screen_clear(0, 0, 0);
  EXPECT_EQ(text_of(25, 1, 80), std::string(80, ' '));
  // On again when already on: no redraw (the row is left as it is).
  keyline_on();
  text_locate(25, 1, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);
  print_bytes(reinterpret_cast<const uint8_t*>("OWN"), 3, 0);
  keyline_on();
  EXPECT_EQ(text_of(25, 1, 3), "OWN");
}

TEST_F(KeyLine, ClearsRedrawTheShownLine) {
  keyline_on();
  define(3, "SAVE");
  EXPECT_EQ(text_of(25, 17, 8), "3SAVE   ");
  struct Case {
    int method;
    int mask;
    bool redrawn;
  } cases[] = {{0, 0, true}, {0, SCREEN_CLEAR_METHOD, true}, {2, SCREEN_CLEAR_METHOD, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method * 10 + c.mask);
    for (int col = 1; col <= 80; ++col)
      image_cells(page0()).store(size_t(24 * 80 + col - 1), 0x0758);  // "X" everywhere
    screen_clear(c.method, 0, c.mask);
    if (c.redrawn) {
      EXPECT_EQ(text_of(25, 17, 8), "3SAVE   ");
      EXPECT_EQ(text_of(25, 25, 8), "4       ");
    } else {
      EXPECT_EQ(text_of(25, 17, 8), "XXXXXXXX");  // method 2 leaves the bottom row
    }
  }
  // With the whole screen printable, drawing the row must not scroll it.
  text_region_set(0, 0, 0);
  text_locate(1, 1, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);
  print_bytes(reinterpret_cast<const uint8_t*>("TOP"), 3, 0);
  keyline_request_redraw();
  EXPECT_EQ(text_of(1, 1, 3), "TOP");
  EXPECT_EQ(text_of(25, 1, 2), "1 ");
}

TEST_F(KeyLine, ModeAndWidthChangesRedrawOnTheNewBottomRow) {
  define(1, "LIST");
  keyline_on();
  // 40 columns: slots 1 to 5.
  screen_width_set(WIDTH_KIND_SCREEN, 40, 25, 0, 0, WIDTH_COLUMNS_GIVEN | WIDTH_ROWS_GIVEN);
  ASSERT_EQ(error_pending.load(), 0);
  ASSERT_EQ(page0()->width, 40);
  EXPECT_EQ(text_of(25, 1, 40), "1LIST   2       3       4       5       ");
  // A graphics mode: the row of 16-pixel glyphs at the bottom of 640 x 480.
  mode(12);
  ASSERT_EQ(error_pending.load(), 0);
  ASSERT_EQ(text_grid_of(page0()).rows, 30);
  EXPECT_EQ(read(30, 1, 10), "1LIST   2 ");
  EXPECT_EQ(read(30, 73, 3), "10 ");
  EXPECT_EQ(read(29, 1, 5), "     ");
  // Hiding it fills the row's pixels with the background.
  page0()->bg_color = 4;
  keyline_off();
  const ImageRecord* p = page0();
  for (int y = 464; y < 480; ++y)
    for (int x = 0; x < 640; x += 7)
      ASSERT_EQ(p->pixels.load(size_t(y) * 640 + size_t(x)), 4) << x << "," << y;
  EXPECT_EQ(p->pixels.load(size_t(463) * 640), 0);
  // And on 320 x 200 with 8-pixel glyphs: 40 columns, slots 1 to 5.
  keyline_on();
  mode(13);
  EXPECT_EQ(read(25, 1, 12), "1LIST   2   ");
  EXPECT_EQ(read(25, 33, 8), "5       ");
}

// A proportional font whose glyphs have no width (a loaded font the engine
// cannot render): the drawing must end and leave page 0 as it was.
TEST_F(KeyLine, GlyphsWithoutWidthEndTheDrawing) {
  mode(12);
  constexpr int32_t kFont = FONT_FIRST_LOADED;
  font_table.handle[kFont] = 1;
  font_table.height[kFont] = 16;
  font_table.width[kFont] = 0;
  font_table.options[kFont] = 0;
  ImageRecord* p = page0();
  p->font = kFont;
  ASSERT_TRUE(text_grid_of(p).proportional);
  define(1, "LIST");
  keyline_on();
  EXPECT_EQ(p->cursor_col.load(), 1);
  EXPECT_EQ(p->cursor_row.load(), 1);
  EXPECT_EQ(p->pending_wrap.load(), 0);
  for (size_t i = 0; i < image_pixel_bytes(p); ++i) ASSERT_EQ(p->pixels.load(i), 0) << i;
}

TEST_F(KeyLine, ListPrintsNameAndLabelPerLine) {
  define(1, "LIST");
  define(2, "A\rB\x1f");
  define(10, "TEN");
  define(30, "Z");
  ASSERT_EQ(error_pending.load(), 0);
  keyline_list();
  const char* expected[12] = {"F1  LIST", "F2  A B ", "F3      ", "F4      ",
                              "F5      ", "F6      ", "F7      ", "F8      ",
                              "F9      ", "F10 TEN ", "F11 Z   ", "F12     "};
  for (int row = 1; row <= 12; ++row) EXPECT_EQ(read(row, 1, 8), expected[row - 1]) << row;
  EXPECT_EQ(dest()->cursor_row.load(), 13);
  EXPECT_EQ(dest()->cursor_col.load(), 1);
}

}  // namespace

// The key-press core types a function key's text from the copy the key
// statement publishes, not from the program's movable string.
TEST_F(KeyLine, DefinedTextReachesTheKeyPressCore) {
  key_input_init();
  key_define(2, string_new_literal("dir"));
  uint8_t copy[KEY_LABEL_MAX];
  ASSERT_EQ(key_label_read(2, copy), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy), 3), "dir");
  // The program's string moves (and is changed) afterwards; the copy holds.
  string_heap_compact(1 << 20);
  key_press(KEY_F1 + 0x100);
  key_release(KEY_F1 + 0x100);
  std::string typed;
  for (;;) {
    StringDescriptor* pair = bios_keyboard_read();
    if (pair->length == 0) break;
    typed += char(pair->data[0]);
  }
  EXPECT_EQ(typed, "dir");
  key_define(2, string_new_literal(""));
  EXPECT_EQ(key_label_read(2, copy), 0);
}
