// The drawing mini-language: commands against the lines they must draw,
// equivalences between command strings, the number reader, variable and
// string references, and the errors.
#include "runtime/graphics/draw_string.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "runtime/graphics/circle.h"
#include "runtime/graphics/line_box.h"
#include "runtime/screen/view.h"
#include "tests/graphics/graphics_support.h"
#include "tests/support/runtime_setup.h"

namespace {

// Every test starts from the text-screen setup, and the error state is reset afterwards, so a
// pending error left by one test cannot fail the next one.
class DrawStringTest : public testing::Test {
 protected:
  void SetUp() override { runtime_text_screen_setup(); }
  void TearDown() override { error_state_reset(); }
};

// Command strings may contain zero bytes, such as the high byte of a reference offset, so they
// travel as std::string with an explicit length. heap_var turns that string into the runtime
// string that draw_execute consumes.
void draw(const std::string& commands) { draw_execute(heap_var(commands)); }

// A reference "=" type offset to a variable placed at `offset` of the
// conventional string area.
template <class T>
std::string variable(uint8_t type, uint16_t offset, T value) {
  // The value is written into the string area at the moment this is called, not when the reference
  // is read. The returned four bytes are '=', the type, then the offset low byte first. For
  // example, offset 16 gives '=', type, 0x10, 0x00.
  std::memcpy(cmem_private(CMEM_STRING_AREA + offset, sizeof(T)), &value, sizeof(T));
  return std::string{'=', char(type), char(offset & 0xFF), char(offset >> 8)};
}

// A permanent string of the conventional area holding text; the X command's
// reference to it.
std::string sub_string(const std::string& text) {
  // The string lives in conventional memory and is found again through its record offset. Only the
  // low 16 bits of that offset fit the reference: r = 0x1234 gives the bytes 0x34, 0x12.
  StringDescriptor* s = string_new_cmem(uint32_t(text.size()), false);
  if (!text.empty()) std::memcpy(s->data, text.data(), text.size());
  uint32_t r = s->cmem_record_offset;
  return std::string{'X', char(DRAW_STRING_REFERENCE), char(r & 0xFF), char(r >> 8)};
}

// Endpoints are device pixels; they are handed to line_plot_device to build the expected picture.
struct Segment {
  int32_t x1, y1, x2, y2;
  int n;  // test colour
};

// The expected cursor is a float because fractional moves leave it between pixels, as in the
// "fraction" case (10.5).
struct LineCase {
  const char* name;
  std::string commands;
  std::vector<Segment> lines;
  float cursor_x, cursor_y;
};

// Every case starts at the cursor (8, 8) with pen colour 1 on a 17 x 17
// 8-bit image (aspect 1).
TEST_F(DrawStringTest, CommandsDrawTheirLines) {
  // Worked cases. "scale_quarters": S8 sets scale 8/4 = 2, so R3 moves 6 pixels, from (8,8) to
  // (14,8). "prefixes_last_one_move": B and N both apply to U3, which neither draws nor moves, so
  // only U1 draws. "blank_inside_number": the blank is skipped and 12 is read, giving (20,8).
  // "far_target": the segment is plotted to INT32_MIN while the cursor keeps 3e9 as a float.
  const LineCase cases[] = {
      {"up_one_unit", "U", {{8, 8, 8, 7, 1}}, 8, 7},
      {"u0_one_pixel", "U0", {{8, 8, 8, 8, 1}}, 8, 8},
      {"negative_up_goes_down", "U-5", {{8, 8, 8, 13, 1}}, 8, 13},
      {"eight_directions", "U2R2D2L2E1F1G1H1",
       {{8, 8, 8, 6, 1}, {8, 6, 10, 6, 1}, {10, 6, 10, 8, 1}, {10, 8, 8, 8, 1},
        {8, 8, 9, 7, 1}, {9, 7, 10, 8, 1}, {10, 8, 9, 9, 1}, {9, 9, 8, 8, 1}},
       8, 8},
      {"lower_case", "u2r2", {{8, 8, 8, 6, 1}, {8, 6, 10, 6, 1}}, 10, 6},
      {"blind_move_then_line", "BM10,10 R3", {{10, 10, 13, 10, 1}}, 13, 10},
      {"no_move_prefix", "NU3R2", {{8, 8, 8, 5, 1}, {8, 8, 10, 8, 1}}, 10, 8},
      {"prefixes_last_one_move", "BNU3 U1", {{8, 8, 8, 7, 1}}, 8, 7},
      {"relative_move", "M+2,-3", {{8, 8, 10, 5, 1}}, 10, 5},
      {"relative_negative_x", "M-2,+3", {{8, 8, 6, 11, 1}}, 6, 11},
      {"absolute_move", "M 1 , 2", {{8, 8, 1, 2, 1}}, 1, 2},
      {"turn_by_angle", "TA90U3", {{8, 8, 5, 8, 1}}, 5, 8},
      {"turn_by_a1", "A1U3", {{8, 8, 5, 8, 1}}, 5, 8},
      {"turn_a2_then_a0", "A2U3A0U1", {{8, 8, 8, 11, 1}, {8, 11, 8, 10, 1}}, 8, 10},
      {"scale_quarters", "S8R3", {{8, 8, 14, 8, 1}}, 14, 8},
      {"colour", "C2R2C3U2", {{8, 8, 10, 8, 2}, {10, 8, 10, 6, 3}}, 10, 6},
      {"blank_inside_number", "R1 2", {{8, 8, 20, 8, 1}}, 20, 8},
      {"two_minus_signs", "L--5", {{8, 8, 3, 8, 1}}, 3, 8},
      {"fraction", "R2.5", {{8, 8, 10, 8, 1}}, 10.5f, 8},
      {"separators", " ;\tR1;;", {{8, 8, 9, 8, 1}}, 9, 8},
      {"far_target_is_the_defined_pattern", "M3000000000,8", {{8, 8, INT32_MIN, 8, 1}},
       3e9f, 8},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh runtime. The expected segments are plotted while `want` is the
    // newest test image, before `img` is created; the pictures only differ if that order is kept.
    SetUp();
    ImageRecord* want = gfx_test_image(17, 17, 256);
    for (const Segment& s : c.lines) line_plot_device(s.x1, s.y1, s.x2, s.y2, uint32_t(s.n));
    ImageRecord* img = gfx_test_image(17, 17, 256);
    img->gcursor_x = 8;
    img->gcursor_y = 8;
    img->last_color = 1;
    draw(c.commands);
    // ASSERT stops the loop at the first case that raised an error, because its picture and cursor
    // checks would mean nothing.
    ASSERT_EQ(error_pending.load(), 0);
    EXPECT_EQ(pic_read(img), pic_read(want));
    EXPECT_EQ(img->gcursor_x, c.cursor_x);
    EXPECT_EQ(img->gcursor_y, c.cursor_y);
  }
}

// Cases whose reference is cut short by the end of the string set `last`, so no trailing R2 is
// appended after them.
struct ErrorCase {
  const char* name;
  std::string commands;
  int32_t error;
  bool last = false;  // the commands must end the string
};

TEST_F(DrawStringTest, Errors) {
  // A NaN cannot be typed as digits, so it reaches the commands only through a variable reference.
  const double nan = std::nan("");
  const ErrorCase cases[] = {
      {"c_without_number", "C", 5},
      {"m_without_comma", "M10", 5},
      {"m_comma_at_end", "M10,", 5},
      {"m_at_end", "M ", 5},
      {"m_other_separator", "M10;5", 5},
      {"a4", "A4", 5},
      {"a_fraction", "A1.5", 5},
      {"negative_scale", "S-1", 5},
      {"unknown_command", "Z", 5},
      {"t_at_end", "T", 5},
      {"t_without_a", "TB", 5},
      {"sign_without_digits", "U-", 5},
      {"point_without_digits", "R.", 5},
      {"colour_not_whole", "C1.5", 5},
      {"colour_too_large", "C4294967296", 5},
      {"colour_too_small", "C-2147483649", 5},
      {"colour_infinite", "C" + std::string(400, '9'), 5},
      {"colour_nan", "C" + variable(DRAW_VAR_DOUBLE, 16, nan), 5},
      {"scale_nan", "S" + variable(DRAW_VAR_DOUBLE, 16, nan), 5},
      {"fill_nan", "P" + variable(DRAW_VAR_DOUBLE, 16, nan) + ",1", 5},
      {"fill_border_infinite", "P1," + variable(DRAW_VAR_DOUBLE, 24, -INFINITY), 5},
      {"fill_without_comma", "P1;2", 5},
      {"fill_without_border", "P1,", 5},
      {"x_short", std::string("X\x03\x10", 3), 5, true},
      {"x_not_a_string", std::string("X\x01\x10\x00", 4), 5},
      {"reference_unknown_type", std::string("R=\x07\x10\x00", 5), 5},
      {"reference_short", std::string("R=\x08\x10", 4), 5, true},
      {"reference_after_sign", std::string("R-=\x08\x10\x00", 6), 5},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ImageRecord* img = gfx_test_image(17, 17, 256);
    img->gcursor_x = 8;
    img->gcursor_y = 8;
    // Re-place the variables: SetUp cleared the conventional memory.
    variable(DRAW_VAR_DOUBLE, 16, nan);
    variable(DRAW_VAR_DOUBLE, 24, -INFINITY);
    img->last_color = 1;
    // The leading R2 draws (8,8)-(10,8) before the faulty command. If pixel (12,8) is still clear,
    // the trailing R2 never ran.
    draw("R2" + c.commands + (c.last ? "" : "R2"));
    EXPECT_EQ(error_pending.load(), c.error);
    // What was drawn stays; the cursor keeps its place.
    EXPECT_EQ(pic_pixel(img, 10, 8), 1u);
    EXPECT_EQ(pic_pixel(img, 12, 8), 0u);
    EXPECT_EQ(img->gcursor_x, 8.0f);
  }
  // Mode 0 makes an image that, as in the flood-fill refusals, is not a pixel destination; DRAW on
  // it is refused.
  SetUp();
  gfx_test_image(8, 8, 0);
  draw("R1");
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

// With the error cases, this shows the colour range: -2147483648 through 4294967295 are accepted,
// and negatives wrap into 32 bits. C-1 gives 0xFFFFFFFF, and 4278255360 is 0xFF00FF00.
TEST_F(DrawStringTest, ColourValues) {
  ImageRecord* img = gfx_test_image(8, 8, 32);
  draw("C-1");
  EXPECT_EQ(img->last_color, 0xFFFFFFFFu);
  draw("C4278255360");
  EXPECT_EQ(img->last_color, 0xFF00FF00u);
  draw("C" + variable(DRAW_VAR_UINT32, 40, 0x80FF0000u));
  EXPECT_EQ(img->last_color, 0x80FF0000u);
  EXPECT_EQ(error_pending.load(), 0);
}

// ---- equivalences ------------------------------------------------------------------------------

struct Run {
  Picture picture;
  float cursor_x, cursor_y;
};

// Each run gets a new 48 x 48 image, so both sides of a comparison start from identical state.
// Angle and scale are set directly on the image, so the commands start from them without any T or
// S command.
Run run_on(int32_t mode, const std::string& commands, float x, float y, double angle,
           double scale) {
  ImageRecord* img = gfx_test_image(48, 48, mode);
  img->gcursor_x = x;
  img->gcursor_y = y;
  img->last_color = 1;
  img->draw_angle = angle;
  img->draw_scale = scale;
  draw(commands);
  EXPECT_EQ(error_pending.load(), 0) << commands;
  return {pic_read(img), img->gcursor_x, img->gcursor_y};
}

void expect_same(const Run& a, const Run& b, const std::string& what) {
  EXPECT_EQ(a.picture, b.picture) << what;
  EXPECT_EQ(a.cursor_x, b.cursor_x) << what;
  EXPECT_EQ(a.cursor_y, b.cursor_y) << what;
}

TEST_F(DrawStringTest, EquivalentStringsDrawTheSame) {
  // The fixed seed makes every round reproducible.
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> angle(-720.0, 720.0), scale(0.0, 4.0), place(10, 38);
  for (int32_t mode : {256, 13, 2, 9}) {
    SCOPED_TRACE(mode);
    for (int round = 0; round < 60; ++round) {
      double a = angle(rng), s = scale(rng);
      float x = float(place(rng)), y = float(place(rng));
      // U5 and M+0,-5 at any angle and scale (angle and scale as variables,
      // so any double can be written).
      std::string turn = "TA" + variable(DRAW_VAR_DOUBLE, 64, a);
      expect_same(run_on(mode, turn + "U5", x, y, 0, s), run_on(mode, turn + "M+0,-5", x, y, 0, s),
                  "U5 / M+0,-5 at " + std::to_string(a));
      // S8R10 and S4R20, the scale reset between the two runs.
      expect_same(run_on(mode, "S8R10", x, y, a, 1), run_on(mode, "S4R20", x, y, a, 1), "S");
      // TA90U10 and A1U10.
      expect_same(run_on(mode, "TA90U10", x, y, 0, s), run_on(mode, "A1U10", x, y, 0, s), "TA");
      // A sub-string draws what its text draws in place.
      std::string sub = sub_string("E3F2");
      expect_same(run_on(mode, "R2" + sub + "D1", x, y, a, s), run_on(mode, "R2E3F2D1", x, y, a, s),
                  "X");
    }
  }
}

TEST_F(DrawStringTest, TurnedMovesUseTheAspect) {
  struct Case {
    int32_t mode;
    // The expected count is lround(10 / aspect); for example, mode 2's 24 means an aspect near
    // 10/24.
    int32_t left;  // pixels TA90U10 moves to the left: 10 / aspect
  };
  const Case cases[] = {{256, 10}, {13, 12}, {2, 24}, {9, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetUp();
    ImageRecord* img = gfx_test_image(48, 48, c.mode);
    img->gcursor_x = 40;
    img->gcursor_y = 5;
    // B moves without drawing, so only the cursor is checked. The 90-degree turn maps "up" to pure
    // left, so y stays 5.
    draw("BTA90U10");
    EXPECT_EQ(img->gcursor_y, 5.0f);
    EXPECT_NEAR(img->gcursor_x, 40.0 - 10.0 / gfx_mode_aspect(c.mode), 1e-5);
    EXPECT_EQ(int32_t(std::lround(40 - img->gcursor_x)), c.left);
  }
}

TEST_F(DrawStringTest, AngleAndScaleStayInTheImage) {
  ImageRecord* img = gfx_test_image(16, 16, 256);
  // S8 is stored as 2.0 and A3 as 270, so S n keeps n/4 and A n keeps n x 90.
  draw("TA45S8");
  EXPECT_EQ(img->draw_angle, 45.0);
  EXPECT_EQ(img->draw_scale, 2.0);
  draw("A3S2Z");  // written at once, before the error
  EXPECT_EQ(img->draw_angle, 270.0);
  EXPECT_EQ(img->draw_scale, 0.5);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  // The view statement resets them.
  error_state_reset();
  // A view statement with all zero arguments is enough to reset both values.
  gfx_view_set(0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(img->draw_angle, 0.0);
  EXPECT_EQ(img->draw_scale, 1.0);
}

TEST_F(DrawStringTest, CursorInViewAndWindowCoordinates) {
  ImageRecord* img = gfx_test_image(40, 40, 256);
  // With GFX_VIEW_COORDS the cursor is relative to the view's corner (5,6), so the cursor (2,3) is
  // device pixel (7,9).
  gfx_view_set(5, 6, 30, 30, 0, 0, GFX_VIEW_COORDS);
  img->gcursor_x = 2;
  img->gcursor_y = 3;
  img->last_color = 1;
  draw("R2");  // from device (7, 9)
  EXPECT_EQ(pic_pixel(img, 7, 9), 1u);
  EXPECT_EQ(pic_pixel(img, 9, 9), 1u);
  EXPECT_EQ(img->gcursor_x, 4.0f);
  EXPECT_EQ(img->gcursor_y, 3.0f);
  // BM20,20 targets device (20,20); minus the corner (5,6), the stored cursor is (15,14).
  draw("BM20,20");  // device pixels, stored back relative to the view
  EXPECT_EQ(img->gcursor_x, 15.0f);
  EXPECT_EQ(img->gcursor_y, 14.0f);
  // With a window the cursor goes through it both ways.
  gfx_window_set(0, 0, 100, 100, GFX_WINDOW_COORDS | GFX_WINDOW_SCREEN);  // 4 units a pixel
  img->gcursor_x = 40;
  img->gcursor_y = 20;
  // BR3 moves 3 pixels, which is 12 window units, so x goes 40 + 12 = 52 and y does not change.
  draw("BR3");
  EXPECT_FLOAT_EQ(img->gcursor_x, 52.0f);
  EXPECT_FLOAT_EQ(img->gcursor_y, 20.0f);
}

TEST_F(DrawStringTest, FillCommand) {
  ImageRecord* img = gfx_test_image(9, 5, 256);
  // Column 4 becomes a wall of colour 1, which splits the image into a left and a right part.
  for (int32_t y = 0; y < 5; ++y) pic_set(img, 4, y, 1);
  img->gcursor_x = 1;
  img->gcursor_y = 1;
  // The fill starts at the cursor (1,1). The R1 that follows draws over pixels that are already 2,
  // so it leaves no visible mark.
  draw("P2,1 R1");  // fills the left part; the pen colour becomes 2
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(pic_read(img), (Picture{"22221....", "22221....", "22221....", "22221....",
                                    "22221...."}));
  EXPECT_EQ(img->last_color, 2u);
  img->last_color = 1;
  // The pen is set back to 1 to show that P, not the pen, chooses the right part's colour 3.
  draw("BM6,2P3,1");
  EXPECT_EQ(pic_read(img), (Picture{"222213333", "222213333", "222213333", "222213333",
                                    "222213333"}));
}

// ---- sub-strings ----------------------------------------------------------------------------------

TEST_F(DrawStringTest, SubStrings) {
  ImageRecord* img = gfx_test_image(20, 20, 256);
  img->gcursor_x = 2;
  img->gcursor_y = 2;
  img->last_color = 1;
  std::string inner = sub_string("D2");
  std::string outer = sub_string("R2" + inner + "R2");
  // Traced from (2,2): R2 to (4,2), D2 to (4,4), R2 to (6,4), D1 to (6,5), then D2 to (6,7).
  draw(outer + "D1" + inner);
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(img->gcursor_x, 6.0f);
  EXPECT_EQ(img->gcursor_y, 7.0f);
  // A string that calls itself ends with error 6 after 8,192 levels, each
  // having drawn its unit first.
  img->gcursor_x = 0;
  img->gcursor_y = 0;
  StringDescriptor* self = string_new_cmem(5, false);
  uint32_t r = self->cmem_record_offset;
  // The text is R followed by an X that points at this same string, so the top-level copy and
  // every nested level repeat "draw one unit, then descend".
  const char text[] = {'R', 'X', char(DRAW_STRING_REFERENCE), char(r & 0xFF), char(r >> 8)};
  std::memcpy(self->data, text, 5);
  pixels_clear(img);
  draw(std::string(text, 5));
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);
  // After the error the cursor is not written back, so it stays at 0 even though many units were
  // drawn.
  EXPECT_EQ(img->gcursor_x, 0.0f);
  EXPECT_EQ(pic_pixel(img, 19, 0), 1u);  // the first 20 units reached the edge
}

// A top-level string longer than 65,535 bytes resumes after its X command at
// the full 32-bit position (a 16-bit one would wrap into the blanks before
// it and run the X again and again).
TEST_F(DrawStringTest, LongStringsResumeAtTheirPosition) {
  ImageRecord* img = gfx_test_image(20, 20, 256);
  img->last_color = 1;
  img->gcursor_x = 0;
  img->gcursor_y = 0;
  std::string sub = sub_string("BM1,1");
  // The 70,000 separators put the X past position 65,535. The sub-string moves blind to (1,1),
  // then R3 draws to (4,1).
  draw(std::string(70000, ';') + sub + "R3");
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(img->gcursor_x, 4.0f);
  EXPECT_EQ(img->gcursor_y, 1.0f);
  for (int32_t x = 1; x <= 4; ++x) EXPECT_EQ(pic_pixel(img, x, 1), 1u);
}

// ---- the number reader ----------------------------------------------------------------------------

struct NumberCase {
  const char* name;
  std::string text;
  double value;
  // These are the flags draw_number_parse leaves in draw_state, compared as read.
  int nothing_read, incomplete;
  uint32_t end;  // position after the call
};

TEST_F(DrawStringTest, NumberReader) {
  // Each variable in its own 16 bytes of the area.
  uint16_t next_offset = 0x40;
  // Each call moves to the next 16-byte slot, starting at 0x40, so variables never overlap. Since
  // all references are built when the cases array is made, every variable is already in place
  // before the loop.
  auto ref = [&next_offset](uint8_t type, const char* bytes, int n) {
    uint16_t offset = next_offset;
    next_offset = uint16_t(next_offset + 16);
    std::memcpy(cmem_private(CMEM_STRING_AREA + offset, uint32_t(n)), bytes, size_t(n));
    return std::string{'=', char(type), char(offset & 0xFF), char(offset >> 8)};
  };
  // Worked cases. "blanks_between" reads 1, 2, 3 across blanks and stops at the comma, index 8.
  // "two_minus": the two signs cancel. "int8": the reference ends the number, so the following 9
  // is left at position 4. "equals_after_digit" and "minus_before_reference": a reference after a
  // digit or sign reads nothing usable, flags incomplete, and stops at position 1.
  const NumberCase cases[] = {
      {"digits", "123X", 123, 0, 0, 3},
      {"blanks_between", " 1 \t2 3 ,", 123, 0, 0, 8},
      {"fraction", "2.25;", 2.25, 0, 0, 4},
      {"leading_point", ".5", 0.5, 0, 0, 2},
      {"point_alone", ".", 0, 1, 1, 1},
      {"trailing_point", "5.", 5, 0, 0, 2},
      {"second_point_ends", "1.2.3", 1.2, 0, 0, 3},
      {"minus", "-7", -7, 0, 0, 2},
      {"two_minus", "--5", 5, 0, 0, 3},
      {"plus_minus", "+-5", -5, 0, 0, 3},
      {"sign_alone", "-", 0, 1, 1, 1},
      {"sign_after_digit_ends", "5-3", 5, 0, 0, 1},
      {"sign_after_point_ends", ".-3", 0, 1, 1, 1},
      {"nothing", "U", 0, 1, 0, 0},
      {"empty", "", 0, 1, 0, 0},
      {"overflow_to_infinity", std::string(400, '9'), INFINITY, 0, 0, 400},
      {"equals_at_end", "=", 0, 1, 0, 1},
      {"equals_one_byte", "=\x08", 0, 1, 1, 1},
      {"equals_unknown_type", std::string("=\x09\x80\x00", 4), 0, 1, 1, 4},
      {"equals_after_digit", "5=", 0, 0, 1, 1},
      {"int8", ref(DRAW_VAR_INT8, "\xFE", 1) + "9", -2, 0, 0, 4},
      {"uint8", ref(DRAW_VAR_UINT8, "\xFE", 1), 254, 0, 0, 4},
      {"int16", ref(DRAW_VAR_INT16, "\x00\x80", 2), -32768, 0, 0, 4},
      {"uint16", ref(DRAW_VAR_UINT16, "\x00\x80", 2), 32768, 0, 0, 4},
      {"int32", ref(DRAW_VAR_INT32, "\xFF\xFF\xFF\xFF", 4), -1, 0, 0, 4},
      {"uint32", ref(DRAW_VAR_UINT32, "\xFF\xFF\xFF\xFF", 4), 4294967295.0, 0, 0, 4},
      {"int64", ref(DRAW_VAR_INT64, "\x00\x00\x00\x00\x00\x00\x00\x80", 8), -9223372036854775808.0, 0, 0, 4},
      {"uint64", ref(DRAW_VAR_UINT64, "\x00\x00\x00\x00\x00\x00\x00\x80", 8), 9223372036854775808.0, 0, 0, 4},
      {"single", ref(DRAW_VAR_SINGLE, "\x00\x00\xC0\x3F", 4), 1.5, 0, 0, 4},
      {"double", ref(DRAW_VAR_DOUBLE, "\x00\x00\x00\x00\x00\x00\x04\xC0", 8), -2.5, 0, 0, 4},
      {"extended", ref(DRAW_VAR_EXTENDED, "\x00\x00\x00\x00\x00\x00\x00\xC0\x01\x40", 10), 6, 0, 0, 4},
      {"minus_before_reference", "-" + ref(DRAW_VAR_UINT8, "\x05", 1), 0, 1, 1, 1},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader works only on draw_state, so data, length and position are set before every call.
    // data points into the case's own string, which outlives the call.
    draw_state.data = reinterpret_cast<const uint8_t*>(c.text.data());
    draw_state.length = uint32_t(c.text.size());
    draw_state.position = 0;
    double v = draw_number_parse();
    // An infinite expectation is compared exactly, not by closeness.
    if (std::isinf(c.value))
      EXPECT_EQ(v, c.value);
    else
      EXPECT_DOUBLE_EQ(v, c.value);
    EXPECT_EQ(draw_state.nothing_read, c.nothing_read);
    EXPECT_EQ(draw_state.incomplete, c.incomplete);
    EXPECT_EQ(draw_state.position, c.end);
  }
}

}  // namespace
