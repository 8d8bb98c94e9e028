// Fonts, code pages, the font statements, text widths and text at pixel
// positions.

#include "runtime/screen/font.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/frame_builder.h"
#include "runtime/host/host.h"
#include "runtime/screen/font_statement.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_hooks.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_at_pixel.h"
#include "runtime/screen/text_output.h"
#include "runtime/screen/view.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

// Row `row` of a built-in glyph as a byte, bit 7 the leftmost pixel.
uint8_t glyph_row(const uint8_t* bitmap, int height, int ch, int row) {
  // Each glyph takes 8 * height bytes, one byte per pixel and 8 bytes per row. In the 8-row set,
  // 'A' (65) starts at byte 65 * 64 = 4160 and its row 2 starts 16 bytes later. Any nonzero byte
  // counts as a set pixel, so pixel 0 gives 0x80 and pixel 7 gives 0x01.
  const uint8_t* p = bitmap + size_t(ch) * 8 * size_t(height) + size_t(row) * 8;
  uint8_t bits = 0;
  for (int x = 0; x < 8; ++x)
    if (p[x] != 0) bits |= uint8_t(0x80 >> x);
  return bits;
}

// ---- the built-in bitmaps ------------------------------------------------------------------

TEST(FontBitmaps, KnownGlyphsOfTheCgaSet) {
  // Expected rows of one character code, packed the way glyph_row packs them.
  struct Glyph {
    int ch;
    uint8_t rows[8];
  };
  const Glyph glyphs[] = {
      {'A', {0x30, 0x78, 0xCC, 0xCC, 0xFC, 0xCC, 0xCC, 0x00}},
      {0x01, {0x7E, 0x81, 0xA5, 0x81, 0xBD, 0x99, 0x81, 0x7E}},  // smiley
      {0xC4, {0, 0, 0, 0, 0xFF, 0, 0, 0}},                         // horizontal line
      {0xB3, {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18}},  // vertical line
      {0xDB, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},  // full block
      {' ', {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  // Every row of every listed code is compared. The message names the code and row so that a
  // failure points at one glyph line.
  for (const Glyph& g : glyphs)
    for (int row = 0; row < 8; ++row)
      EXPECT_EQ(glyph_row(font_bitmap_8x8, 8, g.ch, row), g.rows[row])
          << "char " << g.ch << " row " << row;
}

// Does the same for the 16-row set, comparing all 16 rows, including the blank rows above and
// below the drawn part.
TEST(FontBitmaps, KnownGlyphsOfTheVgaSet) {
  struct Glyph {
    int ch;
    uint8_t rows[16];
  };
  const Glyph glyphs[] = {
      {'A', {0, 0, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE, 0xC6, 0xC6, 0xC6, 0xC6, 0, 0, 0, 0}},
      {0x01, {0, 0, 0x7E, 0x81, 0xA5, 0x81, 0x81, 0xBD, 0x99, 0x81, 0x81, 0x7E, 0, 0, 0, 0}},
      {0xC4, {0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0xB3, {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
              0x18, 0x18}},
      {0xDB, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0xFF, 0xFF}},
  };
  for (const Glyph& g : glyphs)
    for (int row = 0; row < 16; ++row)
      EXPECT_EQ(glyph_row(font_bitmap_8x16, 16, g.ch, row), g.rows[row])
          << "char " << g.ch << " row " << row;
}

// Checks all 256 codes of both sets. Each pixel byte must be 0 or 255, only the blank codes may be
// empty, and no two visible glyphs may share a bitmap.
TEST(FontBitmaps, EveryGlyphOfBothSizesExistsAndIsItsOwn) {
  struct Set {
    const uint8_t* bitmap;
    int height;
  };
  for (const Set& s : {Set{font_bitmap_8x8, 8}, Set{font_bitmap_8x16, 16}}) {
    // 64 bytes per glyph for height 8 and 128 for height 16.
    const size_t glyph_bytes = size_t(8) * size_t(s.height);
    for (int ch = 0; ch < 256; ++ch) {
      const uint8_t* g = s.bitmap + size_t(ch) * glyph_bytes;
      int set = 0;
      for (size_t i = 0; i < glyph_bytes; ++i) {
        // ASSERT stops the test at the first byte outside the two allowed values, so one bad glyph
        // does not flood the log.
        ASSERT_TRUE(g[i] == 0 || g[i] == 255) << "height " << s.height << " char " << ch;
        set += g[i] != 0;
      }
      // Only the blank codes (0, space, 255) have no pixels.
      const bool blank = ch == 0 || ch == 32 || ch == 255;
      // This holds both ways: a visible code with no pixels fails, and so does a blank code with
      // any pixel set.
      EXPECT_EQ(set == 0, blank) << "height " << s.height << " char " << ch;
      // No two visible glyphs are the same: each code found its own character.
      for (int other = 0; other < ch && !blank; ++other)
        EXPECT_NE(std::memcmp(g, s.bitmap + size_t(other) * glyph_bytes, glyph_bytes), 0)
            << "height " << s.height << " chars " << other << " and " << ch;
    }
  }
}

// font_glyph points fonts 8 and 9 into the 8-row set at 64 bytes per glyph, and fonts 16 and 17
// into the 16-row set at 128 bytes. Fonts 14 and 15 start 8 bytes (one row) into the 16-row glyph.
// Numbers without a built-in set, such as 0 and 32, give nullptr.
TEST(FontBitmaps, GlyphLookupPerFont) {
  EXPECT_EQ(font_glyph(8, 'A'), font_bitmap_8x8 + 'A' * 64);
  EXPECT_EQ(font_glyph(9, 'A'), font_bitmap_8x8 + 'A' * 64);
  EXPECT_EQ(font_glyph(16, 'A'), font_bitmap_8x16 + 'A' * 128);
  EXPECT_EQ(font_glyph(17, 0xFF), font_bitmap_8x16 + 0xFF * 128);
  EXPECT_EQ(font_glyph(14, 'A'), font_bitmap_8x16 + 'A' * 128 + 8);  // rows 1 to 14
  EXPECT_EQ(font_glyph(15, 'A'), font_bitmap_8x16 + 'A' * 128 + 8);
  EXPECT_EQ(font_glyph(0, 'A'), nullptr);
  EXPECT_EQ(font_glyph(32, 'A'), nullptr);
}

// ---- the code page table ---------------------------------------------------------------------

class CodepageTest : public ::testing::Test {
 protected:
  // The runtime is reset on both sides, so a table entry changed by one test cannot reach the
  // next.
  void SetUp() override { runtime_reset(); }
  void TearDown() override { runtime_reset(); }
  // Reads the pending error and clears it, so every check starts again from 0.
  static int32_t take_error() {
    const int32_t e = error_pending.load();
    error_state_reset();
    return e;
  }
};

TEST_F(CodepageTest, UpperHalfMatchesTheSystemsCodePage437) {
  // Uses the system iconv as the reference for the upper half, converting one code page byte at a
  // time into one 32-bit code point. A system without the IBM437 encoding stops the test here.
  iconv_t cd = iconv_open("UTF-32LE", "IBM437");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (int c = 0x80; c <= 0xFE; ++c) {
    char in = char(c);
    uint32_t out = 0;
    char* inp = &in;
    char* outp = reinterpret_cast<char*>(&out);
    // One input byte and exactly four output bytes: room for a single UTF-32 unit and no more.
    size_t in_left = 1, out_left = 4;
    ASSERT_NE(iconv(cd, &inp, &in_left, &outp, &out_left), size_t(-1)) << c;
    EXPECT_EQ(codepage_table[size_t(c)], out) << "code " << c;
  }
  iconv_close(cd);
  // 0xFF is left out of the iconv loop and checked on its own, because the table shows it as a
  // blank.
  EXPECT_EQ(codepage_table[0xFF], 0x0020);  // shown blank, like 0
}

TEST_F(CodepageTest, LowerHalfGraphicForms) {
  struct Spot {
    int index;
    uint16_t code_point;
  };
  // A sample of the lower half. Indexes 0 and 32 both hold a space, and 127 holds a graphic form
  // rather than a control code.
  const Spot spots[] = {{0, 0x0020},  {1, 0x263A},  {2, 0x263B},  {3, 0x2665},  {7, 0x2022},
                        {13, 0x266A}, {20, 0x00B6}, {21, 0x00A7}, {27, 0x2190}, {31, 0x25BC},
                        {32, 0x0020}, {65, 0x0041}, {126, 0x007E}, {127, 0x2302}};
  for (const Spot& s : spots) EXPECT_EQ(codepage_table[size_t(s.index)], s.code_point) << s.index;
  // Every printable ASCII code from 32 to 126 maps to itself.
  for (int c = 32; c < 127; ++c) EXPECT_EQ(codepage_table[size_t(c)], c) << c;
}

TEST_F(CodepageTest, EntryStatements) {
  // codepage_entry_set takes the code point first and the index second. get and index_of then read
  // the entry back in each direction.
  codepage_entry_set(0x20AC, 0x80);
  EXPECT_EQ(codepage_entry_get(0x80), 0x20AC);
  EXPECT_EQ(codepage_index_of(0x20AC), 0x80);
  // 65535 and 255 are the highest code point and index accepted, and neither raises an error.
  codepage_entry_set(65535, 255);
  EXPECT_EQ(codepage_entry_get(255), 65535);
  EXPECT_EQ(take_error(), 0);

  // index_of returns the first index that holds the code point. An unknown or negative code point
  // also gives 0, so 0 cannot tell "index 0" apart from "not found".
  EXPECT_EQ(codepage_index_of(0x2302), 127);
  EXPECT_EQ(codepage_index_of(0x0020), 0);   // first of its holders
  EXPECT_EQ(codepage_index_of(0x1234), 0);   // none
  EXPECT_EQ(codepage_index_of(-1), 0);

  struct Bad {
    int32_t code_point, index;
  };
  // A code point outside 0 to 65535 or an index outside 0 to 255 raises error 5. The table stays
  // as it was, which the check of entry 1 below confirms.
  for (const Bad& b : {Bad{65536, 1}, Bad{-1, 1}, Bad{65, -1}, Bad{65, 256}}) {
    codepage_entry_set(b.code_point, b.index);
    EXPECT_EQ(take_error(), 5) << b.code_point << " at " << b.index;
  }
  EXPECT_EQ(codepage_table[1], 0x263A);
  // An index out of range on reading returns 0 and raises error 5.
  EXPECT_EQ(codepage_entry_get(256), 0);
  EXPECT_EQ(take_error(), 5);
  EXPECT_EQ(codepage_entry_get(-1), 0);
  EXPECT_EQ(take_error(), 5);

  // font_tables_init puts back the initial contents, undoing the entry set at 0x80.
  font_tables_init();  // back to the initial contents
  EXPECT_EQ(codepage_entry_get(0x80), 0x00C7);
}

// Kinds are 1 for code page bytes, 16 for 16-bit units and 32 for 32-bit values. Input length,
// capacity and result are all in bytes, and the result leaves out the terminator.
TEST_F(CodepageTest, TextConversionWithCapacities) {
  const uint8_t bytes[] = {'A', 0x01, 0x80, 0xDB};
  const uint16_t units[] = {0x0041, 0xD83D, 0x1234, 0x0000, 0x5555};
  const uint32_t points[] = {0x0001F600, 0x41, 0x0, 0x42};
  struct Case {
    const char* what;
    int32_t in_kind;
    const void* in;
    int32_t in_bytes;
    int32_t out_kind;
    int32_t capacity;
    int32_t result;
    // expect holds the item values, each read back at the output kind's width.
    std::vector<uint32_t> expect;  // items written, terminator included
  };
  // In "room for two", capacity 6 at 2 bytes per item holds 3 units: two characters plus the
  // terminator, giving a result of 4. An odd capacity of 7 rounds down to the same 3 units. For
  // UTF-16 input, 10 bytes are 5 units, but the zero at unit 3 ends the text, so 3 items of 4
  // bytes give 12. The unpaired 0xD83D passes through unchanged.
  const Case cases[] = {
      {"bytes to UTF-16", 1, bytes, 4, 16, 64, 8, {0x41, 0x263A, 0xC7, 0x2588, 0}},
      {"bytes to 32-bit", 1, bytes, 4, 32, 64, 16, {0x41, 0x263A, 0xC7, 0x2588, 0}},
      {"bytes, room for two and the terminator", 1, bytes, 4, 16, 6, 4, {0x41, 0x263A, 0}},
      {"bytes, odd capacity", 1, bytes, 4, 16, 7, 4, {0x41, 0x263A, 0}},
      {"bytes, room for the terminator only", 1, bytes, 4, 32, 4, 0, {0}},
      {"UTF-16 stops at a zero unit", 16, units, 10, 32, 64, 12, {0x41, 0xD83D, 0x1234, 0}},
      {"UTF-16, odd length rounded down", 16, units, 3, 16, 64, 2, {0x41, 0}},
      {"32-bit to UTF-16 keeps the low 16 bits", 32, points, 8, 16, 64, 4, {0xF600, 0x41, 0}},
      {"32-bit, length rounded down to 4", 32, points, 7, 32, 64, 4, {0x1F600, 0}},
      {"32-bit stops at zero", 32, points, 16, 32, 64, 8, {0x1F600, 0x41, 0}},
      {"empty input", 1, bytes, 0, 16, 2, 0, {0}},
  };
  for (const Case& c : cases) {
    uint8_t out[80];
    // The 0xEE fill shows any byte written beyond the capacity.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(codepage_text_convert(c.in_kind, c.in, c.in_bytes, c.out_kind, out, c.capacity),
              c.result)
        << c.what;
    // Item size in bytes: 2 for kind 16 and 4 for kind 32.
    const int size = c.out_kind / 8;
    for (size_t i = 0; i < c.expect.size(); ++i) {
      uint32_t v = 0;
      std::memcpy(&v, out + i * size_t(size), size_t(size));
      EXPECT_EQ(v, c.expect[i]) << c.what << " item " << i;
    }
    // Every byte from the capacity to the end of the buffer must still hold the fill.
    for (int i = c.capacity; i < int(sizeof out); ++i)
      ASSERT_EQ(out[i], 0xEE) << c.what << ": wrote past the capacity at " << i;
  }
}

// Requests that cannot be carried out return -1, write nothing and raise no error, as the last two
// checks show.
TEST_F(CodepageTest, TextConversionRefusesWhatItCannotDo) {
  const uint8_t bytes[] = {'A'};
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(codepage_text_convert(8, bytes, 1, 16, out, 8), -1);   // unknown input kind
  EXPECT_EQ(codepage_text_convert(1, bytes, 1, 1, out, 8), -1);    // unknown output kind
  EXPECT_EQ(codepage_text_convert(1, bytes, -4, 16, out, 8), -1);  // negative length
  // A capacity of 3 bytes cannot hold even one 4-byte terminator.
  EXPECT_EQ(codepage_text_convert(1, bytes, 1, 32, out, 3), -1);   // no room for the terminator
  EXPECT_EQ(codepage_text_convert(1, bytes, 1, 16, nullptr, 8), -1);
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
  EXPECT_EQ(error_pending.load(), 0);
}

// For an ordinary font each byte goes through codepage_table: 0x03 becomes 0x2665 and 0xFE becomes
// 0x25A0. The result ends with a zero unit.
TEST_F(CodepageTest, FontTextToUtf16) {
  const uint8_t text[] = {'H', 0x03, 0xFE};
  const uint16_t* u = font_text_to_utf16(16, text, 3);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u[0], 'H');
  EXPECT_EQ(u[1], 0x2665);
  EXPECT_EQ(u[2], 0x25A0);
  EXPECT_EQ(u[3], 0);

  // A font with the UNICODE option reads 32-bit code points.
  const int32_t f = 40;
  // The option is written straight into the table. TearDown's runtime_reset undoes it.
  font_table.options[f] = FONT_OPT_UNICODE;
  // Two little-endian 32-bit values, 0x41 and 0x1F600. The second comes out as 0xF600, its low 16
  // bits, as in the conversion test.
  const uint8_t wide[] = {0x41, 0, 0, 0, 0x00, 0xF6, 0x01, 0x00};
  u = font_text_to_utf16(f, wide, 8);
  EXPECT_EQ(u[0], 0x41);
  EXPECT_EQ(u[1], 0xF600);
  EXPECT_EQ(u[2], 0);
  // Texts shorter than a code point are read only as far as they go (the
  // one-byte heap block lets the address checker see any read beyond it).
  std::unique_ptr<uint8_t[]> one(new uint8_t[1]{0x7A});
  // A one-byte text still gives one unit, built from the byte that is there (0x7A).
  u = font_text_to_utf16(f, one.get(), 1);
  EXPECT_EQ(u[0], 0x7A);
  EXPECT_EQ(u[1], 0);
  // Five bytes give one whole value, 0x41, and then one partial value from the last byte, 0x42.
  std::unique_ptr<uint8_t[]> five(new uint8_t[5]{0x41, 0, 0, 0, 0x42});
  u = font_text_to_utf16(f, five.get(), 5);
  EXPECT_EQ(u[0], 0x41);
  EXPECT_EQ(u[1], 0x42);
  EXPECT_EQ(u[2], 0);
  // Font 0 never reads code points.
  font_table.options[0] = FONT_OPT_UNICODE;
  // Font 0 ignores the UNICODE option and reads bytes. With length 2 it sees 0x41 and 0x00, and
  // the 0x00 maps to a blank.
  u = font_text_to_utf16(0, wide, 2);
  EXPECT_EQ(u[0], 'A');
  EXPECT_EQ(u[1], 0x20);  // byte 0 shows blank
  EXPECT_EQ(u[2], 0);
  // The scratch buffer grows with the text.
  std::vector<uint8_t> long_text(5000, 0xDB);
  // 5000 bytes need 5001 units once the terminator is counted, so the buffer must grow past any
  // smaller size. Each 0xDB maps to 0x2588.
  u = font_text_to_utf16(16, long_text.data(), 5000);
  EXPECT_EQ(u[4999], 0x2588);
  EXPECT_EQ(u[5000], 0);
  // A null text of length 0 still yields a terminated, empty result.
  u = font_text_to_utf16(16, nullptr, 0);
  EXPECT_EQ(u[0], 0);
}

// ---- the font table and the font statements -----------------------------------------------

// A file layer for the load statement that knows one file, "found.ttf".
struct FakeFiles {
  // opened records every name asked for, including misses. open_count counts only the opens that
  // succeeded.
  std::vector<std::string> opened;
  int open_count = 0;
  int close_count = 0;
};
// The hooks take no context argument, so the fakes share this global, and FontTest::SetUp clears
// it.
FakeFiles fake_files;

int64_t fake_open(const uint8_t* name, int32_t length) {
  const std::string n(reinterpret_cast<const char*>(name), size_t(length));
  fake_files.opened.push_back(n);
  // Any name but "found.ttf" returns 0, which the load statement sees as a file not found.
  if (n != "found.ttf") return 0;
  ++fake_files.open_count;
  return 7;
}
// Every file reports 16 bytes and reads as zeros, so the engine is given 16 zero bytes.
int64_t fake_size(int64_t) { return 16; }
bool fake_read(int64_t, uint8_t* bytes, int64_t count) {
  std::memset(bytes, 0, size_t(count));
  return true;
}
void fake_close(int64_t) { ++fake_files.close_count; }

class FontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
    fake_files = FakeFiles{};
  }
  void TearDown() override {
    runtime_reset();
  }
  static int32_t take_error() {
    const int32_t e = error_pending.load();
    error_state_reset();
    return e;
  }
  // Wraps a C literal in a StringDescriptor, the string form the statements take.
  static StringDescriptor* str(const char* s) { return string_new_literal(s); }
  void install_fake_files() {
    screen_hooks.font_file_open = fake_open;
    screen_hooks.font_file_size = fake_size;
    screen_hooks.font_file_read = fake_read;
    screen_hooks.font_file_close = fake_close;
  }
};

// After start-up the count is 48. The built-in fonts are 8, 14 and 16, 8 pixels wide, and 9, 15
// and 17 with the same heights but 16 wide. All are MONOSPACE with handle 0.
TEST_F(FontTest, TableAfterStartUp) {
  EXPECT_EQ(font_count.load(), 48);
  struct Entry {
    int32_t font, height, width;
  };
  for (const Entry& e : {Entry{8, 8, 8}, Entry{14, 14, 8}, Entry{16, 16, 8}, Entry{9, 8, 16},
                         Entry{15, 14, 16}, Entry{17, 16, 16}}) {
    EXPECT_EQ(font_table.height[e.font], e.height) << e.font;
    EXPECT_EQ(font_table.width[e.font], e.width) << e.font;
    EXPECT_EQ(font_table.options[e.font], FONT_OPT_MONOSPACE) << e.font;
    EXPECT_EQ(font_table.handle[e.font], 0) << e.font;
  }
  for (int32_t n = 0; n <= 48; ++n) {
    // Numbers with a built-in glyph set are skipped. Every other number up to 48 must have zero
    // height, width and options.
    if (font_glyph(n, 0) != nullptr) continue;
    EXPECT_EQ(font_table.height[n] | font_table.width[n] | font_table.options[n], 0) << n;
  }
}

// Given a number (second argument 1), only 8, 14 and 16 are accepted. Double-width, unknown and
// negative numbers return 0 and raise error 258.
TEST_F(FontTest, WidthAndHeightAcceptOnlyTheSingleWidthFonts) {
  EXPECT_EQ(font_width(16, 1), 8);
  EXPECT_EQ(font_height(14, 1), 14);
  EXPECT_EQ(font_height(8, 1), 8);
  EXPECT_EQ(take_error(), 0);
  for (int32_t f : {9, 15, 17, 0, 10, 32, 48, 49, -1}) {
    EXPECT_EQ(font_width(f, 1), 0) << f;
    EXPECT_EQ(take_error(), 258) << f;
    EXPECT_EQ(font_height(f, 1), 0) << f;
    EXPECT_EQ(take_error(), 258) << f;
  }
  // Without a number: the destination's font.
  const int32_t img = image_alloc(64, 64, 13);  // font 8
  image_select_dest(img);
  EXPECT_EQ(font_height(0, 0), 8);
  // Font 14 is 8 wide and 14 high, so a mix-up between the width and height columns would show
  // here.
  image_record(img)->font = 14;  // 8 wide, 14 high: each reads its own column
  EXPECT_EQ(font_width(0, 0), 8);
  EXPECT_EQ(font_height(0, 0), 14);
  EXPECT_EQ(take_error(), 0);
  image_record(img)->font = 9;
  EXPECT_EQ(font_width(0, 0), 0);
  EXPECT_EQ(take_error(), 258);
  // While an error is pending, both functions return 0 and leave that error in place rather than
  // raising their own.
  error_raise(ERR_OVERFLOW);  // a pending error answers 0 and stays
  EXPECT_EQ(font_width(16, 1), 0);
  EXPECT_EQ(font_height(16, 1), 0);
  EXPECT_EQ(take_error(), ERR_OVERFLOW);
}

// Without file hooks, a size of 0 or below returns 0 with error 5. Other failures return -1 with
// no error, and the font count stays 48.
TEST_F(FontTest, LoadSizesAndNamesWithoutAFileLayer) {
  EXPECT_EQ(font_load(str("arial.ttf"), 0, nullptr, 0), 0);
  EXPECT_EQ(take_error(), 5);
  EXPECT_EQ(font_load(str("arial.ttf"), -3, nullptr, 0), 0);
  EXPECT_EQ(take_error(), 5);
  EXPECT_EQ(font_load(str("arial.ttf"), 3000, nullptr, 0), -1);
  EXPECT_EQ(font_load(str(""), 16, nullptr, 0), -1);
  EXPECT_EQ(font_load(str("arial.ttf"), 16, nullptr, 0), -1);
  EXPECT_EQ(font_load_flags(str("arial.ttf"), 16, 0), -1);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(font_count.load(), 48);
}

// font_load tries the name as given and then under the system fonts folder. font_load_flags tries
// only the given name.
TEST_F(FontTest, LoadTriesTheSystemFontsFolderOnce) {
  install_fake_files();
  EXPECT_EQ(font_load(str("arial.ttf"), 16, nullptr, 0), -1);
  ASSERT_EQ(fake_files.opened.size(), 2u);
  EXPECT_EQ(fake_files.opened[0], "arial.ttf");
  EXPECT_EQ(fake_files.opened[1], "C:/Windows/Fonts/arial.ttf");
  // font_load_flags makes no second try.
  fake_files.opened.clear();
  EXPECT_EQ(font_load_flags(str("arial.ttf"), 16, 0), -1);
  EXPECT_EQ(fake_files.opened.size(), 1u);
  EXPECT_EQ(take_error(), 0);
}

// Option words are separated by commas, ignore case and may have spaces around them, and an empty
// list is allowed. A repeated word, an empty item, an unknown word or a space inside a word raises
// error 5.
TEST_F(FontTest, OptionWordsOfTheLoadStatement) {
  install_fake_files();
  struct Case {
    const char* words;
    int32_t error;
  };
  const Case cases[] = {
      {"bold", 0},
      {" Italic ,UNDERLINE,  monospace", 0},
      {"BOLD,ITALIC,UNDERLINE,DONTBLEND,MONOSPACE,UNICODE", 0},
      {"", 0},
      {"BOLD,BOLD", 5},
      {"BOLD,", 5},
      {",BOLD", 5},
      {"BOLDER", 5},
      {"BO LD", 5},
  };
  for (const Case& c : cases) {
    // Counters start fresh for each case, so the open and close counts below belong to that case
    // alone.
    fake_files = FakeFiles{};
    const int32_t result = font_load(str("found.ttf"), 16, str(c.words), 1);
    EXPECT_EQ(take_error(), c.error) << c.words;
    // The engine of this build loads nothing; a refused option list gives 0.
    EXPECT_EQ(result, c.error != 0 ? 0 : -1) << c.words;
    EXPECT_EQ(fake_files.open_count, 1) << c.words;
    EXPECT_EQ(fake_files.close_count, 1) << c.words;  // closed in every case
  }
  EXPECT_EQ(font_count.load(), 48);
}

// With no font loaded, even the built-in numbers 8 and 16 are refused with error 258.
TEST_F(FontTest, FreeRefusesEveryNumberWithoutALoadedFont) {
  for (int32_t f : {8, 16, 32, 48, 49, -1}) {
    font_free(f);
    EXPECT_EQ(take_error(), 258) << f;
  }
}

// A negative slot with flag 1 names the image. On a graphics image the font is stored, the text
// region becomes rows 1 to one less than the whole rows that fit (200 / 8 = 25 gives 24), and the
// cursor goes back to (1, 1).
TEST_F(FontTest, SetOnGraphicsAndProgramTextImages) {
  const int32_t gfx = image_alloc(320, 200, 13);
  ImageRecord* g = image_record(gfx);
  g->cursor_col.store(5);
  g->cursor_row.store(7);
  font_set(8, -gfx, 1);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(g->font, 8u);
  EXPECT_EQ(g->region_bottom, 24);
  EXPECT_EQ(g->region_top, 1);
  EXPECT_EQ(g->cursor_col.load(), 1);
  EXPECT_EQ(g->cursor_row.load(), 1);
  font_set(16, -gfx, 1);
  EXPECT_EQ(g->region_bottom, 11);  // 200 / 16 = 12 rows
  EXPECT_EQ(image_font_get(-gfx, 1), 16);

  // A text image one row high keeps region_bottom at 1.
  const int32_t one_row = image_alloc(40, 1, 0);
  font_set(8, -one_row, 1);
  EXPECT_EQ(image_record(one_row)->region_bottom, 1);
  EXPECT_EQ(take_error(), 0);

  // Double-width fonts are accepted here; unknown numbers are not.
  font_set(9, -gfx, 1);
  EXPECT_EQ(take_error(), 0);
  for (int32_t f : {0, 10, 13, 18, 32, -8}) {
    font_set(f, -gfx, 1);
    EXPECT_EQ(take_error(), 258) << f;
  }
  EXPECT_EQ(g->font, 9u);

  // A text image needs a MONOSPACE font.
  font_table.options[16] = 0;
  font_set(16, -one_row, 1);
  EXPECT_EQ(take_error(), 5);
  EXPECT_EQ(image_record(one_row)->font, 8u);
}

// With flag 0, font_set acts on the text screen. Every occupied page takes font 8, while page 0
// keeps its cursor and region bottom.
TEST_F(FontTest, SetOnATextScreenChangesEveryPageAndKeepsTheCursor) {
  screen_init();
  ASSERT_EQ(take_error(), 0);
  ASSERT_GE(page_table.count, 2);
  ImageRecord* page0 = image_record(page_table.slots[0]);
  page0->cursor_row.store(5);
  page0->cursor_col.store(9);
  const int16_t bottom = page0->region_bottom;
  // Set to 1 beforehand so that the check below shows font_set cleared it.
  frame_previous_valid.store(1);
  font_set(8, 0, 0);
  EXPECT_EQ(take_error(), 0);
  for (int32_t p = 0; p < page_table.count; ++p)
    if (page_table.slots[p] != 0) {
      EXPECT_EQ(image_record(page_table.slots[p])->font, 8u) << p;
    }
  EXPECT_EQ(page0->cursor_row.load(), 5);
  EXPECT_EQ(page0->cursor_col.load(), 9);
  EXPECT_EQ(page0->region_bottom, bottom);
  EXPECT_EQ(frame_previous_valid.load(), 0);
}

// On a graphics image, codes 1, 2 and 3 are stored as 3, 1 and 2, and 4 and 0 are both stored as
// 2.
TEST_F(FontTest, PrintModes) {
  const int32_t gfx = image_alloc(8, 8, 32);
  struct Case {
    int32_t code, stored;
  };
  for (const Case& c : {Case{1, 3}, Case{2, 1}, Case{3, 2}, Case{4, 2}, Case{0, 2}}) {
    print_mode_set(c.code, -gfx, 1);
    EXPECT_EQ(print_mode_get(-gfx, 1), c.stored) << c.code;
  }
  EXPECT_EQ(take_error(), 0);
  // A text image accepts code 1 (stored as 3) but refuses codes 2 and 3 with error 5.
  const int32_t text = image_alloc(10, 2, 0);
  print_mode_set(1, -text, 1);
  EXPECT_EQ(print_mode_get(-text, 1), 3);
  print_mode_set(2, -text, 1);
  EXPECT_EQ(take_error(), 5);
  print_mode_set(3, -text, 1);
  EXPECT_EQ(take_error(), 5);
}

// A graphics image measures text in pixels, 8 per character here, and a text image in characters.
TEST_F(FontTest, TextWidth) {
  const int32_t gfx = image_alloc(64, 64, 32);
  const int32_t text = image_alloc(10, 2, 0);
  EXPECT_EQ(print_text_width(str("abc"), -gfx, 1), 24);
  EXPECT_EQ(print_text_width(str("abc"), -text, 1), 3);
  EXPECT_EQ(print_text_width(str(""), -gfx, 1), 0);
  // Font 17 on the destination makes the width 0 and raises error 258.
  image_record(gfx)->font = 17;
  EXPECT_EQ(print_text_width(str("abc"), -gfx, 1), 0);
  EXPECT_EQ(take_error(), 258);
  image_record(gfx)->font = 8;
  // With no image given (0, 0), the width is measured on the destination image.
  image_select_dest(gfx);
  EXPECT_EQ(print_text_width(str("abcd"), 0, 0), 32);
  EXPECT_EQ(take_error(), 0);
}

// ---- text at pixel positions ------------------------------------------------------------------

class PrintAtPixelTest : public FontTest {
 protected:
  // Pixel (x, y) of an image.
  static uint32_t pixel(int32_t slot, int x, int y) {
    // Images with 4 bytes per pixel are read through the 32-bit view, and all others through the
    // byte array.
    const ImageRecord* r = image_record(slot);
    const size_t at = size_t(y) * r->width + size_t(x);
    if (r->bytes_per_pixel == 4) return image_pixels32(r).load(at);
    return r->pixels.load(at);
  }
  static void fill(int32_t slot, uint32_t value) {
    ImageRecord* r = image_record(slot);
    const size_t n = size_t(r->width) * r->height;
    if (r->bytes_per_pixel == 4)
      shared_fill32(image_pixels32(r), n, value);
    else
      shared_fill8(r->pixels, n, uint8_t(value));
  }
  // The colour expected at (x, y) after `text` was drawn with its top-left
  // corner at (ox, oy) in a built-in font; `before` where nothing is drawn.
  static uint32_t expected(int32_t slot, const char* text, int ox, int oy, int x, int y,
                           uint32_t before, int scale = 1) {
    // Models drawing with a built-in font. Each character cell is 8 * scale wide and as high as
    // the font. A pixel at offset gx uses character gx / cell and glyph column (gx % cell) /
    // scale. With scale 2 and gx 19, the cell is 16 wide, so the pixel uses character 1, column 1.
    const ImageRecord* r = image_record(slot);
    const int32_t font = int32_t(r->font);
    const int rows = font_table.height[font];
    const int gx = x - ox, gy = y - oy;
    const int cell = 8 * scale;
    if (gx < 0 || gy < 0 || gy >= rows || gx >= cell * int(std::strlen(text))) return before;
    const uint8_t* g = font_glyph(font, uint8_t(text[gx / cell]));
    // For fonts 14 and 15 font_glyph already points one row in, so gy indexes the drawn rows
    // directly.
    const bool set = g[gy * 8 + (gx % cell) / scale] != 0;
    // KEEP_BACKGROUND draws only the set pixels. ONLY_BACKGROUND draws only the unset ones. Any
    // other mode paints both colours.
    switch (r->print_mode) {
      case PRINT_MODE_KEEP_BACKGROUND: return set ? r->fg_color : before;
      case PRINT_MODE_ONLY_BACKGROUND: return set ? before : r->bg_color;
      default: return set ? r->fg_color : r->bg_color;
    }
  }
  // Compares every pixel of the image with the expectation.
  static void check_image(int32_t slot, const char* text, int ox, int oy, uint32_t before,
                          int scale = 1) {
    const ImageRecord* r = image_record(slot);
    int mismatches = 0;
    for (int y = 0; y < r->height; ++y)
      for (int x = 0; x < r->width; ++x) {
        const uint32_t want = expected(slot, text, ox, oy, x, y, before, scale);
        // Every mismatch is counted, but only the first five are reported.
        if (pixel(slot, x, y) != want && ++mismatches <= 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << pixel(slot, x, y)
                        << ", expected " << want;
      }
    EXPECT_EQ(mismatches, 0);
  }
};

TEST_F(PrintAtPixelTest, EightBitImageInEveryPrintMode) {
  // An 8-bit image. Each mode is drawn over a fresh fill of 7, so pixels a mode leaves alone still
  // read 7.
  const int32_t img = image_alloc(40, 20, 256);
  ImageRecord* r = image_record(img);
  r->fg_color = 14;
  r->bg_color = 1;
  image_select_dest(img);
  for (uint8_t mode : {PRINT_MODE_FILL, PRINT_MODE_KEEP_BACKGROUND, PRINT_MODE_ONLY_BACKGROUND}) {
    SCOPED_TRACE(int(mode));
    fill(img, 7);
    r->print_mode = mode;
    print_at_pixel(3, 2, str("A\xDB"), 0, 0);
    EXPECT_EQ(take_error(), 0);
    check_image(img, "A\xDB", 3, 2, 7);
  }
  // The graphics cursor stays at the text's start.
  EXPECT_EQ(r->gcursor_x, 3.0f);
  EXPECT_EQ(r->gcursor_y, 2.0f);
}

TEST_F(PrintAtPixelTest, ThirtyTwoBitImageWithFont16AndRoundedOrigin) {
  const int32_t img = image_alloc(30, 20, 32);
  ImageRecord* r = image_record(img);
  r->fg_color = 0xFFFF0000;
  r->bg_color = 0xFF000080;
  fill(img, 0xFF00FF00);
  image_select_dest(img);
  // The origin rounds ties to even: 2.5 becomes 2 and 1.5 becomes 2.
  print_at_pixel(2.5f, 1.5f, str("g\xB3"), 0, 0);  // ties to even: (2, 2)
  EXPECT_EQ(take_error(), 0);
  check_image(img, "g\xB3", 2, 2, 0xFF00FF00);
}

TEST_F(PrintAtPixelTest, Font14DrawsRowsOneToFourteenOfTheVgaGlyphs) {
  const int32_t img = image_alloc(20, 16, 13);
  ImageRecord* r = image_record(img);
  font_set(14, -img, 1);
  image_select_dest(img);
  print_at_pixel(0, 0, str("\x01"), 0, 0);
  EXPECT_EQ(take_error(), 0);
  // Pixel row y shows glyph row y + 1 of the 16-row bitmap.
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(pixel(img, x, y),
                font_bitmap_8x16[0x01 * 128 + (y + 1) * 8 + x] != 0 ? r->fg_color : r->bg_color)
          << x << ", " << y;
  // Row 14, just below the 14 drawn rows, is left at the new image's 0 across the whole width.
  for (int x = 0; x < 20; ++x) EXPECT_EQ(pixel(img, x, 14), 0u) << x;
}

TEST_F(PrintAtPixelTest, DoubleWidthFontsDrawEveryPixelTwiceAsWide) {
  const int32_t img = image_alloc(40, 10, 256);
  image_record(img)->font = 9;
  image_select_dest(img);
  print_at_pixel(1, 1, str("Ab"), 0, 0);
  EXPECT_EQ(take_error(), 0);
  // Scale 2 in the model: each glyph column covers two pixels.
  check_image(img, "Ab", 1, 1, 0, 2);
}

TEST_F(PrintAtPixelTest, ViewClipsAndWindowMapsTheOrigin) {
  const int32_t img = image_alloc(40, 30, 256);
  ImageRecord* r = image_record(img);
  image_select_dest(img);
  // A view from (10, 5) to (20, 12): coordinates count from its corner, and
  // nothing is drawn outside it.
  gfx_view_set(10, 5, 20, 12, 0, 0, GFX_VIEW_COORDS);
  ASSERT_EQ(take_error(), 0);
  print_at_pixel(0, 0, str("\xDB\xDB"), 0, 0);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const bool inside = x >= 10 && x <= 20 && y >= 5 && y <= 12;
      EXPECT_EQ(pixel(img, x, y), inside ? r->fg_color : 0u) << x << ", " << y;
    }
  // A window: the origin goes through the same mapping as every drawing.
  gfx_view_set(0, 0, 0, 0, 0, 0, 0);
  // With y pointing up, world (4, 20) maps to pixel (4, 29 - 20) = (4, 9), and the text's top-left
  // corner lands there.
  gfx_window_set(0, 0, 39, 29, GFX_WINDOW_COORDS);  // y up: world y 29 is the top row
  ASSERT_EQ(take_error(), 0);
  fill(img, 0);
  print_at_pixel(4, 20, str("A"), 0, 0);
  int32_t ox = 0, oy = 0;
  view_map_point(r, 4, 20, &ox, &oy);
  EXPECT_EQ(ox, 4);
  EXPECT_EQ(oy, 9);
  check_image(img, "A", ox, oy, 0);
}

TEST_F(PrintAtPixelTest, RelativeMoveGivenImageAndEmptyText) {
  const int32_t a = image_alloc(40, 20, 256);
  const int32_t b = image_alloc(40, 20, 256);
  image_select_dest(a);
  ImageRecord* rb = image_record(b);
  rb->gcursor_x = 10;
  rb->gcursor_y = 3;
  // With both flags, text is drawn on b at b's cursor plus (5, 2), which is (15, 5), and b's
  // cursor moves there. The destination goes back to a, and a stays untouched.
  print_at_pixel(5, 2, str("x"), -b, PRINT_AT_RELATIVE | PRINT_AT_IMAGE_GIVEN);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(image_dest_slot, a);  // the destination is back
  EXPECT_EQ(rb->gcursor_x, 15.0f);
  EXPECT_EQ(rb->gcursor_y, 5.0f);
  check_image(b, "x", 15, 5, 0);
  check_image(a, "", 0, 0, 0);

  // An empty text draws nothing and leaves the cursor.
  print_at_pixel(1, 1, str(""), -b, PRINT_AT_IMAGE_GIVEN);
  EXPECT_EQ(rb->gcursor_x, 15.0f);
  // A bad image: error 258, destination unchanged.
  print_at_pixel(1, 1, str("x"), -4000, PRINT_AT_IMAGE_GIVEN);
  EXPECT_EQ(take_error(), 258);
  EXPECT_EQ(image_dest_slot, a);
}

TEST_F(PrintAtPixelTest, FarAwayOriginsDrawNothingAndDoNotOverflow) {
  const int32_t img = image_alloc(16, 16, 256);
  image_select_dest(img);
  // The first two origins lie beyond the int32 range. The third plus 20 characters of 8 pixels
  // (160) would pass INT32_MAX. None of them draws anything or raises an error.
  print_at_pixel(2.0e9f, 3.0e9f, str("AAAA"), 0, 0);
  print_at_pixel(-2.0e9f, -20, str("AAAA"), 0, 0);
  print_at_pixel(2147483520.0f, 0, str("AAAAAAAAAAAAAAAAAAAA"), 0, 0);
  EXPECT_EQ(take_error(), 0);
  check_image(img, "", 0, 0, 0);
}

TEST_F(PrintAtPixelTest, TextImagePrintsAtColumnAndRowAndKeepsTheCursor) {
  const int32_t text = image_alloc(20, 5, 0);
  ImageRecord* r = image_record(text);
  r->cursor_row.store(1);
  r->cursor_col.store(2);
  // On a text image the origin is truncated to column 4 and row 3, both counted from 1. In a
  // 20-wide grid that is cell 2 * 20 + 3, whose low byte holds the character.
  print_at_pixel(4.9f, 3.7f, str("Hi"), -text, PRINT_AT_IMAGE_GIVEN);
  EXPECT_EQ(take_error(), 0);
  const SharedMem<uint16_t> cells = image_cells(r);
  EXPECT_EQ(cells.load(2 * 20 + 3) & 0xFF, 'H');  // row 3, column 4
  EXPECT_EQ(cells.load(2 * 20 + 4) & 0xFF, 'i');
  // The cell to the left stays blank, and the text cursor is not moved.
  EXPECT_EQ(cells.load(2 * 20 + 2), TEXT_CELL_BLANK);
  EXPECT_EQ(r->cursor_row.load(), 1);
  EXPECT_EQ(r->cursor_col.load(), 2);
}

// ---- the font change of text screens waits for the frame builder ------------------------------

TEST(FontThreads, TextScreenFontChangeWaitsForTheFrameBuilder) {
  // A plain TEST has no fixture, so it resets at the start and again at the end.
  runtime_reset();
  screen_init();
  ASSERT_EQ(error_pending.load(), 0);

  // These flags make font_set treat a frame builder as running, so it takes the handshake path.
  auto_display.store(1);
  display_running.store(1);
  std::atomic<int> seen_font_while_paused{-1};
  std::atomic<bool> released{false};
  std::thread builder([&] {
    // The builder's side: answer a request with 2, then wait for the end.
    if (!wait_until([] { return screen_change_handshake.load() == 1; })) return;
    seen_font_while_paused.store(int(image_record(page_table.slots[0])->font));
    screen_change_handshake.store(2);
    released.store(wait_until([] { return screen_change_handshake.load() == 0; }));
  });
  font_set(8, 0, 0);
  builder.join();
  display_running.store(0);
  EXPECT_EQ(error_pending.load(), 0);
  // Seeing 16, the start-up font, shows that nothing changed before the answer. released shows
  // that font_set ended the handshake with 0.
  EXPECT_EQ(seen_font_while_paused.load(), 16);  // nothing changed before the answer
  EXPECT_TRUE(released.load());
  EXPECT_EQ(image_record(page_table.slots[0])->font, 8u);
  runtime_reset();
}

}  // namespace
