// Circles, ellipses and arcs: exact pictures of small circles, and the
// properties every circle has (symmetry, arcs inside the full circle, an arc
// and its complement making the circle, clipping equal to cropping).
#include "runtime/graphics/circle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <utility>

#include "runtime/screen/view.h"
#include "tests/graphics/graphics_support.h"

namespace {

using CircleTest = GraphicsFixture;
using PixelSet = std::set<std::pair<int32_t, int32_t>>;

constexpr double kPi = 3.141592653589793;

PixelSet set_pixels(const ImageRecord* img) {
  PixelSet s;
  for (int32_t y = 0; y < img->height; ++y)
    for (int32_t x = 0; x < img->width; ++x)
      if (pic_pixel(img, x, y) != 0) s.insert({x, y});
  return s;
}

void clear(ImageRecord* img) { pixels_clear(img); }

constexpr int32_t kAll = GFX_CIRCLE_COLOR | GFX_CIRCLE_ASPECT;

TEST_F(CircleTest, SmallCircles) {
  struct Case {
    const char* name;
    double radius;
    Picture want;
  };
  const Case cases[] = {
      {"radius_0", 0, {".......", ".......", ".......", "...1...", ".......", ".......", "......."}},
      {"radius_1", 1, {".......", ".......", "...1...", "..1.1..", "...1...", ".......", "......."}},
      {"radius_2", 2, {".......", "..111..", ".1...1.", ".1...1.", ".1...1.", "..111..", "......."}},
      {"radius_3", 3, {"..111..", ".1...1.", "1.....1", "1.....1", "1.....1", ".1...1.", "..111.."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ImageRecord* img = gfx_test_image(7, 7, 256);
    gfx_circle(3, 3, c.radius, 1, 0, 0, 1.0, kAll);
    ASSERT_EQ(error_pending.load(), 0);
    EXPECT_EQ(pic_read(img), c.want);
  }
}

TEST_F(CircleTest, FullCirclesAreSymmetric) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> centre(60.0, 68.0), radius(0.0, 55.0), aspect(-1.5, 3.0);
  ImageRecord* img = gfx_test_image(129, 129, 256);
  for (int round = 0; round < 400; ++round) {
    clear(img);
    double cx = centre(rng), cy = centre(rng), r = radius(rng), a = aspect(rng);
    gfx_circle(cx, cy, r, 1, 0, 0, a, kAll);
    ASSERT_EQ(error_pending.load(), 0);
    // The centre pixel rounds half away from zero.
    int32_t px = int32_t(std::floor(cx + 0.5)), py = int32_t(std::floor(cy + 0.5));
    PixelSet s = set_pixels(img);
    ASSERT_FALSE(s.empty());
    for (auto [x, y] : s) {
      ASSERT_TRUE(s.count({2 * px - x, y})) << cx << "," << cy << " r " << r << " a " << a;
      ASSERT_TRUE(s.count({x, 2 * py - y})) << cx << "," << cy << " r " << r << " a " << a;
    }
  }
}

// An arc keeps part of the full circle's pixels; the arc from a to b and
// the one from b to a together are exactly the full circle.
TEST_F(CircleTest, ArcsArePartsOfTheirCircle) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> angle(0.0, GFX_TWO_PI), radius(0.0, 50.0);
  ImageRecord* img = gfx_test_image(121, 121, 256);
  for (int round = 0; round < 300; ++round) {
    double r = radius(rng), a = angle(rng), b = angle(rng);
    int32_t mask = kAll | GFX_CIRCLE_START | GFX_CIRCLE_END;
    clear(img);
    gfx_circle(60, 60, r, 1, 0, 0, 1.0, kAll);
    PixelSet full = set_pixels(img);
    clear(img);
    gfx_circle(60, 60, r, 1, a, b, 1.0, mask);
    PixelSet one = set_pixels(img);
    clear(img);
    gfx_circle(60, 60, r, 1, b, a, 1.0, mask);
    PixelSet other = set_pixels(img);
    ASSERT_EQ(error_pending.load(), 0);
    PixelSet both = one;
    both.insert(other.begin(), other.end());
    for (auto p : one) ASSERT_TRUE(full.count(p)) << r << " " << a << " " << b;
    ASSERT_EQ(both, full) << r << " " << a << " " << b;
  }
}

TEST_F(CircleTest, QuarterArcs) {
  ImageRecord* img = gfx_test_image(41, 41, 256);
  const int32_t mask = kAll | GFX_CIRCLE_START | GFX_CIRCLE_END;
  gfx_circle(20, 20, 15, 1, 0, kPi / 2, 1.0, mask);
  PixelSet upper_right = set_pixels(img);
  ASSERT_FALSE(upper_right.empty());
  for (auto [x, y] : upper_right) EXPECT_TRUE(x >= 20 && y <= 20) << x << "," << y;
  EXPECT_TRUE(upper_right.count({35, 20}) && upper_right.count({20, 5}));
  clear(img);
  gfx_circle(20, 20, 15, 1, kPi / 2, 0, 1.0, mask);  // start > end: the other three quarters
  PixelSet rest = set_pixels(img);
  for (auto [x, y] : rest) EXPECT_FALSE(x > 20 && y < 20) << x << "," << y;
  EXPECT_TRUE(rest.count({5, 20}) && rest.count({20, 35}));
}

TEST_F(CircleTest, ClippedCircleEqualsTheCroppedFullCircle) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> coord(-20.0, 100.0), radius(0.0, 70.0);
  for (int round = 0; round < 200; ++round) {
    SetUp();
    ImageRecord* img = gfx_test_image(80, 60, 256);
    double cx = coord(rng), cy = coord(rng), r = radius(rng);
    double a = rng() % 2 ? 1.0 : 0.4;
    gfx_circle(cx, cy, r, 1, 0, 0, a, kAll);
    PixelSet full = set_pixels(img);
    clear(img);
    int32_t x1 = int32_t(rng() % 80), x2 = int32_t(rng() % 80);
    int32_t y1 = int32_t(rng() % 60), y2 = int32_t(rng() % 60);
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    bool screen = rng() % 2;
    gfx_view_set(x1, y1, x2, y2, 0, 0, GFX_VIEW_COORDS | (screen ? GFX_VIEW_SCREEN : 0));
    // Without the screen form coordinates are relative to the view corner.
    double ox = screen ? 0 : x1, oy = screen ? 0 : y1;
    gfx_circle(cx - ox, cy - oy, r, 1, 0, 0, a, kAll);
    ASSERT_EQ(error_pending.load(), 0);
    PixelSet want;
    for (auto [x, y] : full)
      if (x >= x1 && x <= x2 && y >= y1 && y <= y2) want.insert({x, y});
    ASSERT_EQ(set_pixels(img), want) << cx << "," << cy << " r " << r;
  }
}

TEST_F(CircleTest, AxisPointsArePlottedTwice) {
  ImageRecord* img = gfx_test_image(31, 31, 32);
  const uint32_t colour = 0x80FF4020u;
  gfx_circle(15, 15, 10, int32_t(colour), 0, 0, 1.0, kAll);
  uint32_t once = pixel_blend(0, colour), twice = pixel_blend(once, colour);
  ASSERT_NE(once, twice);
  for (auto [x, y] : {std::pair{25, 15}, {5, 15}, {15, 5}, {15, 25}})
    EXPECT_EQ(pic_pixel(img, x, y), twice) << x << "," << y;
  size_t plotted_once = 0;
  for (int32_t y = 0; y < 31; ++y)
    for (int32_t x = 0; x < 31; ++x) plotted_once += pic_pixel(img, x, y) == once;
  EXPECT_GT(plotted_once, size_t(40));  // the rest of the circle
}

TEST_F(CircleTest, RadiusLines) {
  const int32_t mask = kAll | GFX_CIRCLE_START | GFX_CIRCLE_END;
  // A negative end of -pi closes the upper half with a line to the left.
  ImageRecord* img = gfx_test_image(21, 21, 256);
  gfx_circle(10, 10, 6, 1, 0, -kPi, 1.0, mask);
  for (int32_t x = 4; x <= 10; ++x) EXPECT_NE(pic_pixel(img, x, 10), 0u) << x;
  for (int32_t x = 11; x <= 15; ++x) EXPECT_EQ(pic_pixel(img, x, 10), 0u) << x;
  // A start of minus zero is not below zero: no line.
  clear(img);
  gfx_circle(10, 10, 6, 1, -0.0, kPi, 1.0, mask);
  for (int32_t x = 5; x <= 15; ++x) EXPECT_EQ(pic_pixel(img, x, 10), 0u) << x;
  // Negative start and end: both lines, here straight up and to the right.
  clear(img);
  gfx_circle(10, 10, 6, 1, -kPi / 2, -GFX_TWO_PI, 1.0, mask);
  for (int32_t i = 0; i <= 6; ++i) {
    EXPECT_NE(pic_pixel(img, 10, 10 - i), 0u) << i;
    EXPECT_NE(pic_pixel(img, 10 + i, 10), 0u) << i;
  }
}

TEST_F(CircleTest, AngleChecks) {
  struct Case {
    const char* name;
    double start, end;
    int32_t error;
  };
  const Case cases[] = {
      {"two_pi", GFX_TWO_PI, 0, 0},
      {"minus_two_pi", 0, -GFX_TWO_PI, 0},
      {"6.3", 6.3, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"minus_6.3", 0, -6.3, ERR_ILLEGAL_FUNCTION_CALL},
      {"nan_start", std::nan(""), 1, ERR_ILLEGAL_FUNCTION_CALL},
      {"infinite_end", 0, -INFINITY, ERR_ILLEGAL_FUNCTION_CALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ImageRecord* img = gfx_test_image(21, 21, 256);
    gfx_circle(10, 10, 5, 1, c.start, c.end, 1.0, kAll | GFX_CIRCLE_START | GFX_CIRCLE_END);
    EXPECT_EQ(error_pending.load(), c.error);
    if (c.error) {
      EXPECT_TRUE(set_pixels(img).empty());
    }
  }
  SetUp();
  gfx_test_image(8, 8, 0);
  gfx_circle(3, 3, 2, 1, 0, 0, 1, kAll);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

// Width and height of the drawn pixels' box.
std::pair<int32_t, int32_t> extent(const ImageRecord* img) {
  PixelSet s = set_pixels(img);
  int32_t x1 = INT32_MAX, x2 = INT32_MIN, y1 = INT32_MAX, y2 = INT32_MIN;
  for (auto [x, y] : s) {
    x1 = std::min(x1, x), x2 = std::max(x2, x), y1 = std::min(y1, y), y2 = std::max(y2, y);
  }
  return {x2 - x1 + 1, y2 - y1 + 1};
}

TEST_F(CircleTest, AspectByModeAndArgument) {
  struct Case {
    const char* name;
    int32_t mode;
    double aspect;  // NaN: not given
    int32_t width, height;
  };
  const Case cases[] = {
      {"mode2_default", 2, std::nan(""), 121, 51},   // 5/12 of the height
      {"mode13_default", 13, std::nan(""), 121, 101},
      {"mode12_default", 12, std::nan(""), 121, 121},
      {"aspect_2", 12, 2.0, 61, 121},                // half the width
      {"aspect_half", 12, 0.5, 121, 61},
      {"aspect_minus_quarter", 12, -0.25, 121, 91},  // height r x (a + 1)
      {"aspect_minus_two", 12, -2.0, 121, 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ImageRecord* img = gfx_test_image(200, 200, c.mode);
    bool given = !std::isnan(c.aspect);
    gfx_circle(100, 100, 60, 1, 0, 0, c.aspect, GFX_CIRCLE_COLOR | (given ? GFX_CIRCLE_ASPECT : 0));
    EXPECT_EQ(extent(img), std::make_pair(c.width, c.height));
  }
  EXPECT_EQ(gfx_mode_aspect(1), 5.0 / 6.0);
  EXPECT_EQ(gfx_mode_aspect(8), 5.0 / 12.0);
  EXPECT_EQ(gfx_mode_aspect(9), 35.0 / 48.0);
  EXPECT_EQ(gfx_mode_aspect(32), 1.0);
}

TEST_F(CircleTest, CursorColourAndTheView) {
  ImageRecord* img = gfx_test_image(50, 50, 256);
  img->fg_color = 4;
  img->last_color = 9;
  gfx_view_set(10, 10, 20, 20, 0, 0, GFX_VIEW_COORDS | GFX_VIEW_SCREEN);
  // Wholly outside the view: nothing drawn, the colour stays, the cursor moves.
  gfx_circle(40, 40, 5, 0, 0, 0, 0, 0);
  EXPECT_TRUE(set_pixels(img).empty());
  EXPECT_EQ(img->last_color, 9u);
  EXPECT_EQ(img->gcursor_x, 40.0f);
  // Relative centre, foreground colour.
  gfx_circle(-25, -25, 3, 0, 0, 0, 0, GFX_CIRCLE_RELATIVE);
  EXPECT_EQ(img->gcursor_x, 15.0f);
  EXPECT_EQ(img->gcursor_y, 15.0f);
  EXPECT_EQ(img->last_color, 4u);
  EXPECT_EQ(pic_pixel(img, 18, 15), 4u);
}

TEST_F(CircleTest, CoordinateWindow) {
  ImageRecord* img = gfx_test_image(101, 101, 256);
  gfx_window_set(-1, -1, 1, 1, GFX_WINDOW_COORDS);  // 50 pixels per unit, y up
  gfx_circle(0, 0.5, 0.5, 1, 0, 0, 1.0, kAll);
  PixelSet s = set_pixels(img);
  EXPECT_TRUE(s.count({75, 25}) && s.count({25, 25}) && s.count({50, 0}) && s.count({50, 50}));
  EXPECT_EQ(extent(img), std::make_pair(51, 51));
}

TEST_F(CircleTest, UnrepresentableGeometry) {
  ImageRecord* img = gfx_test_image(64, 64, 256);
  const double nan = std::nan("");
  // A NaN radius or centre, or an infinite radius, draws nothing.
  for (auto [x, r] : {std::pair{30.0, nan}, {nan, 5.0}, {30.0, INFINITY}, {-INFINITY, 5.0}}) {
    img->last_color = 9;
    gfx_circle(x, 30, r, 1, 0, 0, 1.0, kAll);
    EXPECT_EQ(error_pending.load(), 0);
    EXPECT_TRUE(set_pixels(img).empty()) << x << " " << r;
  }
  // A circle three thousand million pixels wide: its points far away are
  // skipped, the one that reaches the image is drawn.
  gfx_circle(-3e9, 40, 3e9 + 20, 1, 0, 0, 1.0, kAll);
  EXPECT_EQ(set_pixels(img), (PixelSet{{20, 40}}));
  EXPECT_EQ(circle_steps(3e9), CIRCLE_STEPS_MAX);
  EXPECT_EQ(circle_steps(2.6e6), int64_t(std::trunc(2 * kPi * 2.6e6 / 4 + 0.5)));
  EXPECT_EQ(circle_steps(10), 16);
  EXPECT_EQ(circle_steps(nan), 0);
}

}  // namespace
