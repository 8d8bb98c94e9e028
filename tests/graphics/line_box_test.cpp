// Lines and boxes.
#include "runtime/graphics/line_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "runtime/screen/view.h"
#include "tests/graphics/graphics_support.h"

namespace {

using LineBoxTest = GraphicsFixture;
using Points = std::vector<std::pair<int32_t, int32_t>>;

// ---- the clipper ----------------------------------------------------------------------------

struct ClipCase {
  const char* name;
  // Line as given: x1, y1, x2, y2, with the first point first.
  int32_t in[4];
  int32_t rect[4];  // left, top, right, bottom
  // Expected visibility, 0 or 1; the remaining fields are checked only when it is 1.
  int32_t visible;
  // Expected clipped end points, still in the given order, so the first output point is the
  // clipped first input point.
  int32_t out[4];
  // Expected steps along the major axis from the given first point to the clipped first point,
  // e.g. steep_from_left (-4, -8) reaches (0, 0) after 8 steps in y. It is 64-bit because
  // extreme_horizontal skips from INT32_MIN to 0, which is 2147483648 steps.
  int64_t skipped;
};

TEST(LineClip, Cases) {
  // misses_corner runs along x + y = -2 and never enters the rectangle. The tie cases cross the
  // left edge half way between rows: (-2, 0)-(2, 1) meets x = 0 at y = 0.5 and expects row 0,
  // while (-2, 1)-(2, 2) meets it at y = 1.5 and expects row 2, so ties go to the even row.
  // end_crossing_rounded follows the same rule at the far end: x = 9 gives y = 1 + 7 * 5 / 10 =
  // 4.5, expected 4.
  const ClipCase cases[] = {
      {"inside", {1, 1, 8, 8}, {0, 0, 9, 9}, 1, {1, 1, 8, 8}, 0},
      {"point_inside", {3, 3, 3, 3}, {0, 0, 9, 9}, 1, {3, 3, 3, 3}, 0},
      {"point_outside", {-1, 3, -1, 3}, {0, 0, 9, 9}, 0, {}, 0},
      {"both_left", {-5, 0, -1, 9}, {0, 0, 9, 9}, 0, {}, 0},
      {"both_right", {10, -3, 12, 20}, {0, 0, 9, 9}, 0, {}, 0},
      {"both_above", {-3, -1, 20, -7}, {0, 0, 9, 9}, 0, {}, 0},
      {"both_below", {0, 10, 9, 12}, {0, 0, 9, 9}, 0, {}, 0},
      {"misses_corner", {-5, 3, 3, -5}, {0, 0, 9, 9}, 0, {}, 0},
      {"horizontal_from_left", {-5, 4, 5, 4}, {0, 0, 9, 9}, 1, {0, 4, 5, 4}, 5},
      {"horizontal_from_right", {15, 4, 5, 4}, {0, 0, 9, 9}, 1, {9, 4, 5, 4}, 6},
      {"vertical_from_top", {3, -3, 3, 20}, {0, 0, 9, 9}, 1, {3, 0, 3, 9}, 3},
      {"vertical_from_bottom", {3, 12, 3, -2}, {0, 0, 9, 9}, 1, {3, 9, 3, 0}, 3},
      {"diagonal_through", {-2, -2, 12, 12}, {0, 0, 9, 9}, 1, {0, 0, 9, 9}, 2},
      {"end_outside", {5, 5, 20, 5}, {0, 0, 9, 9}, 1, {5, 5, 9, 5}, 0},
      {"steep_from_left", {-4, -8, 4, 8}, {0, 0, 9, 9}, 1, {0, 0, 4, 8}, 8},
      {"right_edge_first", {12, -3, 3, 6}, {0, 0, 9, 9}, 1, {9, 0, 3, 6}, 3},
      {"right_edge_mid", {14, -1, 4, 9}, {0, 0, 9, 9}, 1, {9, 4, 4, 9}, 5},
      {"crossing_tie_to_even_down", {-2, 0, 2, 1}, {0, 0, 9, 9}, 1, {0, 0, 2, 1}, 2},
      {"crossing_tie_to_even_up", {-2, 1, 2, 2}, {0, 0, 9, 9}, 1, {0, 2, 2, 2}, 2},
      {"end_crossing_rounded", {2, 1, 12, 6}, {0, 0, 9, 9}, 1, {2, 1, 9, 4}, 0},
      {"offset_rectangle", {0, 30, 50, 30}, {10, 20, 30, 40}, 1, {10, 30, 30, 30}, 10},
      {"extreme_horizontal", {INT32_MIN, 5, INT32_MAX, 5}, {0, 0, 9, 9}, 1, {0, 5, 9, 5},
       2147483648LL},
      {"extreme_diagonal", {-2000000000, -2000000000, 2000000000, 2000000000}, {0, 0, 9, 9}, 1,
       {0, 0, 9, 9}, 2000000000},
  };
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    LineClip got = line_clip(c.in[0], c.in[1], c.in[2], c.in[3], c.rect[0], c.rect[1],
                             c.rect[2], c.rect[3]);
    EXPECT_EQ(got.visible, c.visible);
    // Clipped end points and skipped are meaningless for a line that is not drawn, so invisible
    // cases only check the flag.
    if (!c.visible) continue;
    EXPECT_EQ(got.x1, c.out[0]);
    EXPECT_EQ(got.y1, c.out[1]);
    EXPECT_EQ(got.x2, c.out[2]);
    EXPECT_EQ(got.y2, c.out[3]);
    EXPECT_EQ(got.skipped, c.skipped);
  }
}

// Fuzzes the clipper with a fixed seed so failures repeat. Each visible result must have both end
// points inside the inclusive rectangle and a skipped count that is not negative.
TEST(LineClip, VisibleResultsAlwaysLieInsideTheRectangle) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int32_t> small(-40, 60);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  for (int i = 0; i < 200000; ++i) {
    int32_t l = small(rng), t = small(rng);
    // The remainder is never negative, so right is at least left and bottom at least top, and each
    // side is at most 30 pixels.
    int32_t rgt = l + std::abs(small(rng)) % 30, btm = t + std::abs(small(rng)) % 30;
    // Every fourth iteration takes x1 and y2 from the full 32-bit range, so the spans between the
    // end points can exceed what 32-bit arithmetic holds.
    bool wild = i % 4 == 0;
    int32_t x1 = wild ? any(rng) : small(rng), y1 = small(rng);
    int32_t x2 = small(rng), y2 = wild ? any(rng) : small(rng);
    LineClip c = line_clip(x1, y1, x2, y2, l, t, rgt, btm);
    if (!c.visible) continue;
    ASSERT_TRUE(c.x1 >= l && c.x1 <= rgt && c.y1 >= t && c.y1 <= btm &&
                c.x2 >= l && c.x2 <= rgt && c.y2 >= t && c.y2 <= btm)
        << x1 << "," << y1 << " - " << x2 << "," << y2 << " in " << l << "," << t << " - "
        << rgt << "," << btm;
    ASSERT_GE(c.skipped, 0);
  }
}

// ---- solid lines --------------------------------------------------------------------------

struct LineCase {
  // Expected pixels for a line, given as x, y pairs lit in a 9 by 9 image; order does not matter
  // to pic_with.
  const char* name;
  int32_t a[4];
  Points pixels;
};

// One case per octant around (4, 4), plus clipped and empty ones. Where the exact minor coordinate
// is half way between two pixels, the larger one is expected, in both directions: example (0,
// 0)-(4, 2) has y = 0.5 at x = 1 and lights (1, 1). wholly_outside lies on row -1 and must draw
// nothing.
const LineCase kLineCases[] = {
    {"example", {0, 0, 4, 2}, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
    {"point", {3, 3, 3, 3}, {{3, 3}}},
    {"east", {4, 4, 8, 4}, {{4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 4}}},
    {"east_south_east", {4, 4, 8, 6}, {{4, 4}, {5, 5}, {6, 5}, {7, 6}, {8, 6}}},
    {"south_east", {4, 4, 8, 8}, {{4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}},
    {"south_south_east", {4, 4, 6, 8}, {{4, 4}, {5, 5}, {5, 6}, {6, 7}, {6, 8}}},
    {"south", {4, 4, 4, 8}, {{4, 4}, {4, 5}, {4, 6}, {4, 7}, {4, 8}}},
    {"south_south_west", {4, 4, 2, 8}, {{4, 4}, {4, 5}, {3, 6}, {3, 7}, {2, 8}}},
    {"south_west", {4, 4, 0, 8}, {{4, 4}, {3, 5}, {2, 6}, {1, 7}, {0, 8}}},
    {"west_south_west", {4, 4, 0, 6}, {{4, 4}, {3, 5}, {2, 5}, {1, 6}, {0, 6}}},
    {"west", {4, 4, 0, 4}, {{4, 4}, {3, 4}, {2, 4}, {1, 4}, {0, 4}}},
    {"west_north_west", {4, 4, 0, 2}, {{4, 4}, {3, 4}, {2, 3}, {1, 3}, {0, 2}}},
    {"north_west", {4, 4, 0, 0}, {{4, 4}, {3, 3}, {2, 2}, {1, 1}, {0, 0}}},
    {"north_north_west", {4, 4, 2, 0}, {{4, 4}, {4, 3}, {3, 2}, {3, 1}, {2, 0}}},
    {"north", {4, 4, 4, 0}, {{4, 4}, {4, 3}, {4, 2}, {4, 1}, {4, 0}}},
    {"north_north_east", {4, 4, 6, 0}, {{4, 4}, {5, 3}, {5, 2}, {6, 1}, {6, 0}}},
    {"north_east", {4, 4, 8, 0}, {{4, 4}, {5, 3}, {6, 2}, {7, 1}, {8, 0}}},
    {"east_north_east", {4, 4, 8, 2}, {{4, 4}, {5, 4}, {6, 3}, {7, 3}, {8, 2}}},
    {"shallow_long", {0, 0, 8, 1}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}},
    {"clipped_horizontal", {-6, 7, 20, 7}, {{0, 7}, {1, 7}, {2, 7}, {3, 7}, {4, 7}, {5, 7}, {6, 7}, {7, 7}, {8, 7}}},
    {"clipped_vertical", {2, -30, 2, 3}, {{2, 0}, {2, 1}, {2, 2}, {2, 3}}},
    {"wholly_outside", {-5, -1, 20, -1}, {}},
};

// Every line in both directions, drawn by the device-pixel primitive and by
// the line statement, on both depths, compared pixel by pixel.
TEST_F(LineBoxTest, LinesInAllOctantsBothDirections) {
  for (const Depth& depth : kDepths) {
    for (const LineCase& c : kLineCases) {
      // Bit 0 of way swaps the end points and bit 1 draws through gfx_line instead of
      // line_plot_device, giving all four combinations.
      for (int way = 0; way < 4; ++way) {
        bool reversed = way & 1, statement = way & 2;
        SCOPED_TRACE(testing::Message() << depth.name << " " << c.name
                                        << (reversed ? " reversed" : "")
                                        << (statement ? " statement" : " device"));
        // Each combination reruns SetUp so it starts from a fresh fixture.
        SetUp();
        ImageRecord* img = gfx_test_image(9, 9, depth.mode);
        int32_t x1 = c.a[0], y1 = c.a[1], x2 = c.a[2], y2 = c.a[3];
        if (reversed) {
          std::swap(x1, x2);
          std::swap(y1, y2);
        }
        // The device value that pic_read shows as '2' at this depth, so one expected picture
        // serves every depth.
        uint32_t colour = pic_colour(img, 2);
        if (statement)
          gfx_line(float(x1), float(y1), float(x2), float(y2), int32_t(colour), 0, 0,
                   GFX_LINE_FIRST | GFX_LINE_COLOR);
        else
          line_plot_device(x1, y1, x2, y2, colour);
        // Reversed lines are held to the same pixel set, so the drawn pixels must not depend on
        // direction.
        EXPECT_EQ(pic_read(img), pic_with(9, 9, c.pixels, '2'));
      }
    }
  }
  EXPECT_EQ(error_pending.load(), 0);
}

// Random lines inside the view: max(dx, dy) + 1 distinct pixels, both end
// points drawn, nothing outside the end points' box.
TEST_F(LineBoxTest, StepCountsAndEndPoints) {
  // A 64 by 48 image covers every coordinate the distributions give, so these lines are never
  // clipped.
  ImageRecord* img = gfx_test_image(64, 48, 256);
  std::mt19937 rng(99);
  std::uniform_int_distribution<int32_t> xs(0, 63), ys(0, 47);
  for (int i = 0; i < 2000; ++i) {
    int32_t x1 = xs(rng), y1 = ys(rng), x2 = xs(rng), y2 = ys(rng);
    // Cleared for each line so the count only sees the current one.
    pixels_clear(img);
    line_plot_device(x1, y1, x2, y2, 1);
    int32_t count = 0;
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 64; ++x)
        if (pic_pixel(img, x, y)) {
          ++count;
          ASSERT_TRUE(x >= std::min(x1, x2) && x <= std::max(x1, x2) && y >= std::min(y1, y2) &&
                      y <= std::max(y1, y2));
        }
    SCOPED_TRACE(testing::Message() << x1 << "," << y1 << " - " << x2 << "," << y2);
    // One pixel per major-axis step with no gaps or repeats, e.g. (0, 0)-(4, 2) lights 4 + 1 = 5
    // pixels.
    ASSERT_EQ(count, std::max(std::abs(x1 - x2), std::abs(y1 - y2)) + 1);
    ASSERT_EQ(pic_pixel(img, x1, y1), 1u);
    ASSERT_EQ(pic_pixel(img, x2, y2), 1u);
  }
}

// Stepping a long shallow line in single precision lets the minor coordinate
// drift past the end point (here by one pixel, onto row 1051). Every stepped
// pixel is held to the clipped end points, so nothing lands outside the view.
TEST_F(LineBoxTest, LongSinglePrecisionLineNeverLeavesTheView) {
  for (bool transposed : {false, true}) {
    for (const Depth& depth : kDepths) {
      SCOPED_TRACE(testing::Message() << depth.name << (transposed ? " y major" : " x major"));
      SetUp();
      // The line climbs 12 rows over 8535 columns, a slope small enough that the stepped minor
      // coordinate drifts in single precision.
      const int32_t major = 8536, minor = 1060;
      ImageRecord* img = transposed ? gfx_test_image(minor, major, depth.mode)
                                    : gfx_test_image(major, minor, depth.mode);
      uint32_t colour = pic_colour(img, 1);
      if (!transposed) {
        // The view's last row is 1050, the end point's own row, so a pixel drifted onto row 1051
        // would land outside the view.
        gfx_view_set(0, 0, major - 1, 1050, 0, 0, GFX_VIEW_COORDS | GFX_VIEW_SCREEN);
        line_plot_device(0, 1038, 8535, 1050, colour);
      } else {
        gfx_view_set(0, 0, 1050, major - 1, 0, 0, GFX_VIEW_COORDS | GFX_VIEW_SCREEN);
        line_plot_device(1038, 0, 1050, 8535, colour);
      }
      ASSERT_EQ(error_pending.load(), 0);
      int64_t count = 0, outside = 0;
      for (int32_t y = 0; y < img->height; ++y)
        for (int32_t x = 0; x < img->width; ++x)
          if (pic_pixel(img, x, y)) {
            ++count;
            int32_t m = transposed ? x : y;
            // Any lit pixel outside the minor range 1038..1050 of the two end points counts as a
            // stray.
            if (m < 1038 || m > 1050) ++outside;
          }
      EXPECT_EQ(outside, 0);
      // One pixel per major coordinate, 0 through 8535.
      EXPECT_EQ(count, 8536);
      // The far end point must be drawn exactly.
      EXPECT_EQ(transposed ? pic_pixel(img, 1050, 8535) : pic_pixel(img, 8535, 1050), colour);
    }
  }
}

// Lines starting outside the view must be clipped without shifting: the horizontal line stays on
// row 8 and the vertical one, starting 45 rows above the view, stays on column 8.
TEST_F(LineBoxTest, LinesThroughTheViewKeepTheirRowAndColumn) {
  ImageRecord* img = gfx_test_image(20, 20, 32);
  gfx_view_set(5, 5, 14, 14, 0, 0, GFX_VIEW_COORDS | GFX_VIEW_SCREEN);
  gfx_line(0, 8, 19, 8, int32_t(pic_colour(img, 3)), 0, 0, GFX_LINE_FIRST | GFX_LINE_COLOR);
  gfx_line(8, -40, 8, 19, int32_t(pic_colour(img, 4)), 0, 0, GFX_LINE_FIRST | GFX_LINE_COLOR);
  Picture want(20, std::string(20, '.'));
  for (int32_t x = 5; x <= 14; ++x) want[8][x] = '3';
  for (int32_t y = 5; y <= 14; ++y) want[y][8] = '4';
  EXPECT_EQ(pic_read(img), want);
}

// ---- styled lines -------------------------------------------------------------------------

struct StyleCase {
  // Case name.
  const char* name;
  // Line end points, first point first.
  int32_t a[4];
  // Style word; only its low 16 bits matter, bit 15 for the first pixel, as high_bits_ignored and
  // alternate show.
  int32_t style;
  // Either GFX_LINE_STYLE or 0, ORed into the mask passed to gfx_line.
  int32_t mask_style;  // 0: no style given
  bool view;           // screen-form view (5, 0)-(39, 2)
  std::string row;     // expected row 1 (or the drawn row)
  // Row of the image that row describes.
  int32_t row_index;
};

TEST_F(LineBoxTest, StylePatterns) {
  const StyleCase cases[] = {
      {"clipped_keeps_phase", {0, 1, 30, 1}, 0xFF00, GFX_LINE_STYLE, true,
       ".....111........11111111.......", 1},
      {"alternate", {0, 0, 9, 0}, 0xAAAA, GFX_LINE_STYLE, false, "1.1.1.1.1.", 0},
      {"high_bits_ignored", {0, 0, 19, 0}, int32_t(0x1234F0F0), GFX_LINE_STYLE, false,
       "1111....1111....1111", 0},
      {"starts_at_first_point", {9, 0, 0, 0}, 0xC000, GFX_LINE_STYLE, false, "........11", 0},
      {"repeats_every_16", {0, 0, 39, 0}, 0x8000, GFX_LINE_STYLE, false,
       "1...............1...............1.......", 0},
      {"no_style_given_is_solid", {0, 0, 9, 0}, 0, 0, false, "1111111111", 0},
      {"style_zero_draws_nothing", {0, 0, 9, 0}, 0, GFX_LINE_STYLE, false, "..........", 0},
  };
  for (const Depth& depth : kDepths) {
    for (const StyleCase& c : cases) {
      SCOPED_TRACE(std::string(depth.name) + " " + c.name);
      SetUp();
      ImageRecord* img = gfx_test_image(40, 3, depth.mode);
      if (c.view) gfx_view_set(5, 0, 39, 2, 0, 0, GFX_VIEW_COORDS | GFX_VIEW_SCREEN);
      gfx_line(float(c.a[0]), float(c.a[1]), float(c.a[2]), float(c.a[3]),
               int32_t(pic_colour(img, 1)), 0, c.style,
               GFX_LINE_FIRST | GFX_LINE_COLOR | c.mask_style);
      // Row read from the drawn image at the case's row index.
      std::string row = pic_read(img)[c.row_index];
      // The row must begin with the expected text.
      EXPECT_EQ(row.substr(0, c.row.size()), c.row);
      // Every pixel past the expected text must stay unset.
      EXPECT_EQ(row.find_first_not_of('.', c.row.size()), std::string::npos);
    }
  }
}

TEST_F(LineBoxTest, StyledVerticalLineAndBoxSidesStartAnew) {
  for (const Depth& depth : kDepths) {
    SCOPED_TRACE(depth.name);
    SetUp();
    ImageRecord* img = gfx_test_image(6, 5, depth.mode);
    // With 0xC000 only the first two pixels of each side are lit, which shows every side restarts
    // the pattern and where it starts. Top starts at (0, 0) going right, right at (5, 0) going
    // down, bottom at (5, 4) going left, left at (0, 4) going up.
    gfx_line(0, 0, 5, 4, int32_t(pic_colour(img, 1)), GFX_LINE_TYPE_BOX, 0xC000,
             GFX_LINE_FIRST | GFX_LINE_COLOR | GFX_LINE_STYLE);
    EXPECT_EQ(pic_read(img), (Picture{"11...1", ".....1", "......", "1.....", "1...11"}));
    SetUp();
    img = gfx_test_image(3, 10, depth.mode);
    // 0xF000 lights the first four pixels of the column, rows 0..3, then nothing for the rest.
    line_plot_styled(1, 0, 1, 9, pic_colour(img, 2), 0xF000);
    EXPECT_EQ(pic_read(img), (Picture{".2.", ".2.", ".2.", ".2.", "...", "...", "...", "...",
                                      "...", "..."}));
  }
}

// ---- boxes ----------------------------------------------------------------------------------

TEST_F(LineBoxTest, FilledBoxCornersInAnyOrder) {
  // Pixels x 1..5 and y 1..4 filled, both corners inclusive, whichever corner comes first.
  const Picture want{"........", ".44444..", ".44444..", ".44444..", ".44444..", "........"};
  const float corners[4][4] = {{1, 1, 5, 4}, {5, 4, 1, 1}, {5, 1, 1, 4}, {1, 4, 5, 1}};
  for (const Depth& depth : kDepths) {
    for (const auto& k : corners) {
      SCOPED_TRACE(testing::Message() << depth.name << " " << k[0] << "," << k[1] << " - "
                                      << k[2] << "," << k[3]);
      SetUp();
      ImageRecord* img = gfx_test_image(8, 6, depth.mode);
      gfx_line(k[0], k[1], k[2], k[3], int32_t(pic_colour(img, 4)), GFX_LINE_TYPE_FILLED, 0,
               GFX_LINE_FIRST | GFX_LINE_COLOR);
      EXPECT_EQ(pic_read(img), want);
      // The graphics cursor ends on the second point as given, not on a reordered corner.
      EXPECT_EQ(img->gcursor_x, k[2]);
      EXPECT_EQ(img->gcursor_y, k[3]);
    }
  }
}

struct BoxCase {
  const char* name;
  // gfx_line box type: GFX_LINE_TYPE_BOX, GFX_LINE_TYPE_FILLED, or 3, which draws nothing.
  int32_t type;
  float a[4];
  bool view;  // screen-form view (3, 3)-(8, 6)
  Picture want;
};

TEST_F(LineBoxTest, BoxesAgainstTheView) {
  // outline_clipped keeps only the parts of the right side (x = 5, rows 3..4) and bottom side (row
  // 4, x 3..5) inside view (3, 3)-(8, 6). filled_covering reaches far past the image, yet only the
  // view's 6 by 4 pixels change.
  const BoxCase cases[] = {
      {"outline", GFX_LINE_TYPE_BOX, {1, 1, 5, 4}, false,
       {"..........", ".55555....", ".5...5....", ".5...5....", ".55555....", "..........",
        "..........", ".........."}},
      {"outline_clipped", GFX_LINE_TYPE_BOX, {1, 1, 5, 4}, true,
       {"..........", "..........", "..........", ".....5....", "...555....", "..........",
        "..........", ".........."}},
      {"filled_overlap", GFX_LINE_TYPE_FILLED, {0, 0, 5, 4}, true,
       {"..........", "..........", "..........", "...555....", "...555....", "..........",
        "..........", ".........."}},
      {"filled_outside", GFX_LINE_TYPE_FILLED, {0, 0, 2, 7}, true,
       {"..........", "..........", "..........", "..........", "..........", "..........",
        "..........", ".........."}},
      {"outline_outside", GFX_LINE_TYPE_BOX, {9, 0, 9, 7}, true,
       {"..........", "..........", "..........", "..........", "..........", "..........",
        "..........", ".........."}},
      {"filled_covering", GFX_LINE_TYPE_FILLED, {-100, -100, 100, 100}, true,
       {"..........", "..........", "..........", "...555555.", "...555555.", "...555555.",
        "...555555.", ".........."}},
      {"unknown_type", 3, {1, 1, 5, 4}, false,
       {"..........", "..........", "..........", "..........", "..........", "..........",
        "..........", ".........."}},
  };
  for (const Depth& depth : kDepths) {
    for (const BoxCase& c : cases) {
      SCOPED_TRACE(std::string(depth.name) + " " + c.name);
      SetUp();
      ImageRecord* img = gfx_test_image(10, 8, depth.mode);
      if (c.view) gfx_view_set(3, 3, 8, 6, 0, 0, GFX_VIEW_COORDS | GFX_VIEW_SCREEN);
      gfx_line(c.a[0], c.a[1], c.a[2], c.a[3], int32_t(pic_colour(img, 5)), c.type, 0,
               GFX_LINE_FIRST | GFX_LINE_COLOR);
      EXPECT_EQ(pic_read(img), c.want);
      // The cursor moves to the second point even when the box is clipped away or its type draws
      // nothing.
      EXPECT_EQ(img->gcursor_x, c.a[2]);
      EXPECT_EQ(img->gcursor_y, c.a[3]);
      // None of the cases, clipped or empty, may raise an error.
      EXPECT_EQ(error_pending.load(), 0);
    }
  }
}

TEST_F(LineBoxTest, BoxesInWorldCoordinates) {
  ImageRecord* img = gfx_test_image(11, 11, 256);
  // World 0..100 on each axis over 11 pixels, 10 units per pixel, with y 0 at the bottom.
  gfx_window_set(0, 0, 100, 100, GFX_WINDOW_COORDS);  // default form: y up
  // World y = 0 is the bottom row, row 10, across all 11 columns.
  gfx_line(0, 0, 100, 0, 1, GFX_LINE_TYPE_LINE, 0, GFX_LINE_FIRST | GFX_LINE_COLOR);
  // World x 0..20 and y 80..100 map to columns 0..2 and rows 0..2, since 20 units make 2 pixels.
  box_fill(0, 100, 20, 80, 2);
  Picture want(11, std::string(11, '.'));
  want[10] = "11111111111";
  for (int32_t y = 0; y <= 2; ++y) want[y].replace(0, 3, "222");
  EXPECT_EQ(pic_read(img), want);
}

// Translucent 32-bit fills: alpha 0 writes nothing, alpha 255 stores the
// colour also with blending on, other alphas blend every pixel once; with
// blending off the colour is stored as it is.
TEST_F(LineBoxTest, TranslucentFills) {
  struct Case {
    const char* name;
    uint32_t colour;
    bool blend_off;
  };
  const Case cases[] = {
      {"alpha_0", 0x00FFFFFFu, false},   {"alpha_255", 0xFF123456u, false},
      {"alpha_128", 0x80FF8040u, false}, {"alpha_127", 0x7FFF8040u, false},
      {"alpha_64", 0x40FF8040u, false},  {"alpha_64_blending_off", 0x40FF8040u, true},
  };
  // Two backgrounds in a checkerboard, one opaque and one half transparent, so blending is checked
  // against both kinds of destination alpha.
  const uint32_t old = 0xFF204060u, old2 = 0x80A0C0E0u;
  for (const Case& c : cases) {
    for (int how = 0; how < 2; ++how) {
      SCOPED_TRACE(testing::Message() << c.name << (how ? " rect_fill_device" : " box_fill"));
      SetUp();
      ImageRecord* img = gfx_test_image(6, 5, 32);
      // With blending off the fill must store the colour unchanged, whatever its alpha.
      img->blend_off = c.blend_off;
      for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 6; ++x) pic_set(img, x, y, (x + y) % 2 ? old : old2);
      // The device fill takes top-left then bottom-right, while box_fill gets the same rectangle
      // with its corners swapped, so both paths must reach the same pixels.
      if (how)
        rect_fill_device(1, 1, 4, 3, c.colour);
      else
        box_fill(4, 3, 1, 1, c.colour);
      for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 6; ++x) {
          uint32_t before = (x + y) % 2 ? old : old2;
          bool in = x >= 1 && x <= 4 && y >= 1 && y <= 3;
          // Inside the rectangle each pixel is blended exactly once with the fill colour, or
          // replaced when blending is off. Outside it keeps its old value.
          uint32_t want = !in ? before : c.blend_off ? c.colour : pixel_blend(before, c.colour);
          EXPECT_EQ(pic_pixel(img, x, y), want) << x << "," << y;
        }
    }
  }
}

// Adjacent sides of an outline share their corner pixels, so a translucent outline blends each of
// the four corners twice and every other edge pixel once.
TEST_F(LineBoxTest, TranslucentOutlineDrawsEachCornerTwice) {
  ImageRecord* img = gfx_test_image(7, 6, 32);
  const uint32_t old = 0xFF000000u, colour = 0x80FFFFFFu;
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 7; ++x) pic_set(img, x, y, old);
  gfx_line(1, 1, 5, 4, int32_t(colour), GFX_LINE_TYPE_BOX, 0, GFX_LINE_FIRST | GFX_LINE_COLOR);
  const uint32_t once = pixel_blend(old, colour), twice = pixel_blend(once, colour);
  // Guards the test itself: if blending twice gave the same value as once, the corner check could
  // not tell them apart.
  ASSERT_NE(once, twice);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 7; ++x) {
      bool edge_x = x == 1 || x == 5, edge_y = y == 1 || y == 4;
      // A pixel is on the outline when it lies on a vertical side within rows 1..4 or on a
      // horizontal side within columns 1..5.
      bool on = (edge_x && y >= 1 && y <= 4) || (edge_y && x >= 1 && x <= 5);
      uint32_t want = !on ? old : (edge_x && edge_y) ? twice : once;
      EXPECT_EQ(pic_pixel(img, x, y), want) << x << "," << y;
    }
}

TEST_F(LineBoxTest, PaletteFillsAreMasked) {
  ImageRecord* img = gfx_test_image(4, 3, 7);  // 4 bits per pixel
  box_fill(0, 0, 3, 2, 0x1F);
  // 0x1F is cut to the low four bits, 0x0F, in every one of the 12 pixel bytes of the 4 by 3
  // image.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(img->pixels.load(i), 0x0F) << i;
  line_plot_device(0, 1, 3, 1, 0x23);
  // Byte 4 is the first pixel of row 1 in a 4-wide image; 0x23 is stored as 0x03.
  EXPECT_EQ(img->pixels.load(4), 0x03);
}

TEST_F(LineBoxTest, RectFillDeviceIgnoresTheViewButNotTheImage) {
  for (const Depth& depth : kDepths) {
    SCOPED_TRACE(depth.name);
    SetUp();
    ImageRecord* img = gfx_test_image(6, 4, depth.mode);
    // Without GFX_VIEW_SCREEN; the device fill must ignore the view either way.
    gfx_view_set(2, 1, 3, 2, 0, 0, GFX_VIEW_COORDS);
    // Columns 0..1 over all four rows are filled although they lie outside view (2, 1)-(3, 2).
    rect_fill_device(0, 0, 1, 3, pic_colour(img, 6));  // outside the view
    EXPECT_EQ(pic_read(img), (Picture{"66....", "66....", "66....", "66...."}));
    // Cut to the image: columns 4..5 and rows 0..1 remain of the requested -10..1 by 4..100.
    rect_fill_device(4, -10, 100, 1, pic_colour(img, 7));  // cut at the image
    // Left 3 is past right 2, and the picture that follows shows nothing drawn, so this fill does
    // not swap its corners.
    rect_fill_device(3, 3, 2, 3, pic_colour(img, 8));      // empty
    EXPECT_EQ(pic_read(img), (Picture{"66..77", "66..77", "66....", "66...."}));
  }
}

// ---- the line statement -------------------------------------------------------------------

struct StatementCase {
  const char* name;
  // First and second point as given to gfx_line, before any relative offsets.
  float a[4];
  // gfx_line type; 0 draws a line, 3 and -1 only move the cursor.
  int32_t type;
  int32_t mask;
  Points pixels;
  // Expected graphics cursor after the call.
  float cursor[2];
  // Whether gfx_line should record its colour in last_color.
  bool colour_taken;
};

TEST_F(LineBoxTest, LineStatementPointsAndCursor) {
  const int32_t first = GFX_LINE_FIRST, colour = GFX_LINE_COLOR;
  // The cursor starts at (2, 2). Without GFX_LINE_FIRST the line starts there and the first point
  // is ignored, even when marked relative. first_relative offsets (1, 1) from the cursor to (3,
  // 3). second_relative offsets (3, 0) from the first point (1, 1) to (4, 1). both_relative chains
  // them: (2, 2) + (1, 0) = (3, 2), then + (0, 2) = (3, 4).
  const StatementCase cases[] = {
      {"from_cursor", {9, 9, 6, 2}, 0, colour, {{2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}}, {6, 2}, true},
      {"first_relative", {1, 1, 6, 3}, 0, first | GFX_LINE_FIRST_RELATIVE | colour,
       {{3, 3}, {4, 3}, {5, 3}, {6, 3}}, {6, 3}, true},
      {"relative_without_first_ignored", {1, 1, 6, 3}, 0, GFX_LINE_FIRST_RELATIVE | colour,
       {{2, 2}, {3, 2}, {4, 3}, {5, 3}, {6, 3}}, {6, 3}, true},
      {"second_relative", {1, 1, 3, 0}, 0, first | GFX_LINE_SECOND_RELATIVE | colour,
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, {4, 1}, true},
      {"both_relative", {1, 0, 0, 2}, 0,
       first | GFX_LINE_FIRST_RELATIVE | GFX_LINE_SECOND_RELATIVE | colour,
       {{3, 2}, {3, 3}, {3, 4}}, {3, 4}, true},
      {"type_3_moves_only", {1, 1, 6, 6}, 3, first | colour, {}, {6, 6}, false},
      {"type_minus_1_moves_only", {1, 1, 6, 6}, -1, first | colour, {}, {6, 6}, false},
      {"foreground_default", {0, 0, 2, 0}, 0, first, {{0, 0}, {1, 0}, {2, 0}}, {2, 0}, true},
  };
  for (const StatementCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ImageRecord* img = gfx_test_image(8, 8, 256);
    img->fg_color = 3;
    img->last_color = 9;
    // Sets the cursor to (2, 2); value 0 leaves the pixel looking unset, so only gfx_line's pixels
    // show.
    gfx_point_plot(2, 2, 0, GFX_POINT_COLOR);  // cursor (2, 2), pixel value 0
    // Reset after the point plot, so any change to last_color seen later comes from gfx_line.
    img->last_color = 9;
    gfx_line(c.a[0], c.a[1], c.a[2], c.a[3], 5, c.type, 0, c.mask);
    // Without GFX_LINE_COLOR the foreground colour 3 is used in place of the given 5.
    uint32_t want_colour = (c.mask & GFX_LINE_COLOR) ? 5 : 3;
    EXPECT_EQ(pic_read(img), pic_with(8, 8, c.pixels, char('0' + want_colour)));
    EXPECT_EQ(img->gcursor_x, c.cursor[0]);
    EXPECT_EQ(img->gcursor_y, c.cursor[1]);
    // Move-only types leave last_color at 9.
    EXPECT_EQ(img->last_color, c.colour_taken ? want_colour : 9u);
  }
}

TEST_F(LineBoxTest, LineStatementRefusesTextAndPendingErrors) {
  // Mode 0 gives a text image, on which the line statement is refused with
  // ERR_ILLEGAL_FUNCTION_CALL.
  ImageRecord* img = gfx_test_image(80, 25, 0);
  ImageRecord before = *img;
  gfx_line(0, 0, 5, 5, 1, 0, 0, GFX_LINE_FIRST);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  // The refused call must leave the whole image record byte for byte as it was, cursor included.
  EXPECT_EQ(std::memcmp(&before, img, sizeof before), 0);

  SetUp();
  img = gfx_test_image(8, 8, 256);
  before = *img;
  // With an error already pending, gfx_line must change nothing and keep that error, not replace
  // it.
  error_raise(ERR_OVERFLOW);
  gfx_line(0, 0, 5, 5, 1, 2, 0, GFX_LINE_FIRST | GFX_LINE_COLOR);
  EXPECT_EQ(std::memcmp(&before, img, sizeof before), 0);
  EXPECT_EQ(pic_read(img), pic_with(8, 8, {}, '.'));
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);
}

// ---- no drawing ever leaves the view --------------------------------------------------------

// Random images, views, windows and primitives with coordinates from small to
// absurd: every pixel outside the view keeps its value. The pixels are filled
// with a pattern first, so a translucent write would show too.
TEST_F(LineBoxTest, RandomDrawingNeverWritesOutsideTheView) {
  std::mt19937 rng(2024);
  // Draws one inclusive integer in lo..hi from the shared generator.
  auto pick = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  // Returns a float coordinate: a sixth of the time within a million, a sixth far beyond the
  // 32-bit range, otherwise small values around the image.
  auto coord = [&]() -> float {
    switch (pick(0, 5)) {
      case 0: return float(pick(-1000000, 1000000));
      case 1: return std::uniform_real_distribution<float>(-5e9f, 5e9f)(rng);
      default: return std::uniform_real_distribution<float>(-20.0f, 60.0f)(rng);
    }
  };
  // Returns an integer coordinate: one in five from the full 32-bit range, one in five within
  // 100000, otherwise small values.
  auto icoord = [&]() -> int32_t {
    switch (pick(0, 4)) {
      case 0: return pick(INT32_MIN, INT32_MAX);
      case 1: return pick(-100000, 100000);
      default: return pick(-20, 60);
    }
  };
  for (int iter = 0; iter < 3000; ++iter) {
    SetUp();
    int32_t w = pick(1, 40), h = pick(1, 30);
    ImageRecord* img = gfx_test_image(w, h, pick(0, 1) ? 32 : 256);
    ASSERT_NE(img, nullptr);
    // Random blending setting, so both the blended and the stored write paths are covered.
    img->blend_off = uint8_t(pick(0, 1));
    size_t bytes = image_pixel_bytes(img);
    // A byte pattern that is not uniform, so even a blended write with little effect alters some
    // byte outside the view.
    for (size_t i = 0; i < bytes; ++i) img->pixels.store(i, uint8_t(i * 37 + 11));
    int32_t vx1 = pick(0, w - 1), vx2 = pick(0, w - 1), vy1 = pick(0, h - 1), vy2 = pick(0, h - 1);
    if (pick(0, 3) == 0) vx2 = vx1;  // one pixel wide
    if (pick(0, 3) == 0) vy2 = vy1;  // one pixel high
    gfx_view_set(vx1, vy1, vx2, vy2, 0, 0, GFX_VIEW_COORDS | (pick(0, 1) ? GFX_VIEW_SCREEN : 0));
    if (pick(0, 1)) {
      float a = coord(), b = coord(), c = coord(), d = coord();
      gfx_window_set(a, b, c, d, GFX_WINDOW_COORDS | (pick(0, 1) ? GFX_WINDOW_SCREEN : 0));
      // A window can be refused; its error is cleared so later checks only see errors from
      // drawing.
      error_state_reset();  // a refused window is fine here
    }
    ASSERT_EQ(error_pending.load(), 0);
    // View bounds read back from the image, so the check uses what the view setting actually
    // stored.
    const int32_t lx = img->view_x1, ly = img->view_y1, rx = img->view_x2, ry = img->view_y2;
    const std::vector<uint8_t> before = pixel_bytes_of(img);
    for (int k = 0; k < 6; ++k) {
      // Random 32-bit colour, so the alpha byte is random too at 32 bits per pixel.
      uint32_t colour = uint32_t(pick(INT32_MIN, INT32_MAX));
      // Two of the seven choices go to the line statement, with random type 0..2 and random style,
      // styled or not.
      switch (pick(0, 6)) {
        case 0:
        case 1:
          gfx_line(coord(), coord(), coord(), coord(), int32_t(colour), pick(0, 2),
                   pick(INT32_MIN, INT32_MAX), GFX_LINE_FIRST | GFX_LINE_COLOR |
                                                   (pick(0, 1) ? GFX_LINE_STYLE : 0));
          break;
        case 2:
          line_plot_device(icoord(), icoord(), icoord(), icoord(), colour);
          break;
        case 3:
          // Extreme x on the first point and extreme y on the second, with small values otherwise.
          line_plot_device(pick(INT32_MIN, INT32_MAX), pick(-50, 50), pick(-50, 50),
                           pick(INT32_MIN, INT32_MAX), colour);
          break;
        case 4:
          box_fill(coord(), coord(), coord(), coord(), colour);
          break;
        case 5:
          gfx_point_plot(coord(), coord(), int32_t(colour), GFX_POINT_COLOR);
          break;
        default:
          // Points reach five pixels past the image on each side.
          pixel_plot_clipped(pick(-5, 45), pick(-5, 35), colour);
          break;
      }
    }
    // None of the primitives may raise an error, whatever the coordinates.
    ASSERT_EQ(error_pending.load(), 0);
    size_t bpp = img->bytes_per_pixel;
    const std::vector<uint8_t> after = pixel_bytes_of(img);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        // Pixels inside the inclusive view bounds may change; only those outside are compared.
        if (x >= lx && x <= rx && y >= ly && y <= ry) continue;
        // Byte offset of the pixel, rows stored one after another with bpp bytes per pixel.
        size_t at = (size_t(y) * size_t(w) + size_t(x)) * bpp;
        ASSERT_EQ(std::memcmp(&before[at], &after[at], bpp), 0)
            << "iteration " << iter << " pixel " << x << "," << y << " view " << lx << "," << ly
            << " - " << rx << "," << ry;
      }
  }
}

}  // namespace
