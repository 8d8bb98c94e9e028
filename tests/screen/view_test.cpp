// Coordinates, points, view and window.
#include "runtime/screen/view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "runtime/graphics/line_box.h"
#include "tests/graphics/graphics_support.h"

namespace {

using ViewTest = GraphicsFixture;

// The pixels of img that are not 0, as (x, y) pairs.
std::vector<std::pair<int32_t, int32_t>> set_pixels(const ImageRecord* img) {
  // Scans row by row, so the pairs come out in row-major order; a case that expects exactly one
  // set pixel can compare it against pixels[0].
  std::vector<std::pair<int32_t, int32_t>> out;
  for (int32_t y = 0; y < img->height; ++y)
    for (int32_t x = 0; x < img->width; ++x)
      if (pic_pixel(img, x, y) != 0) out.push_back({x, y});
  return out;
}

// ---- world-to-device mapping through the point statement ----------------------------------

struct MapCase {
  const char* name;
  // View corners in the order gfx_view_set takes them: x1, y1, x2, y2, in either orientation.
  int32_t view[4];
  int32_t view_mask;      // 0: no view statement
  // World box corners passed to gfx_window_set in the same order as the view corners.
  float window[4];
  int32_t window_mask;    // 0: no window statement
  // When true, the window statement runs before the view statement. The view_then_window and
  // window_then_view rows expect the same pixels, so the window follows a later view.
  bool window_first;
  // World point given both to view_map_point and to gfx_point_plot.
  float x, y;
  int32_t dev_x, dev_y;   // mapped device pixel
  bool drawn;             // the point lies inside the view
  uint8_t mode;           // coordinate mode afterwards
};

// Plain rows show rounding ties to even: 2.5 gives 2, 3.5 gives 4, -0.5 gives 0. Mask 3 is the
// screen form. A screen-form view takes absolute pixels, so world (0, 0) falls outside the view at
// (10, 20). A default-form window flips y: world (0, 0) in (0, 0)-(100, 100) lands on row 199.
// Inside view (10, 20)-(110, 120) it lands on (10, 120).
const MapCase kMapCases[] = {
    {"plain_ties_even", {}, 0, {}, 0, false, 2.5f, 3.5f, 2, 4, true, 0},
    {"plain_negative_tie", {}, 0, {}, 0, false, -0.5f, 1.5f, 0, 2, true, 0},
    {"plain_outside_image", {}, 0, {}, 0, false, 320.0f, 5.0f, 320, 5, false, 0},
    {"view_origin", {10, 20, 110, 120}, 1, {}, 0, false, 0.0f, 0.0f, 10, 20, true, 1},
    {"view_corners_reversed", {110, 120, 10, 20}, 1, {}, 0, false, 0.0f, 0.0f, 10, 20, true, 1},
    {"view_far_corner", {10, 20, 110, 120}, 1, {}, 0, false, 100.0f, 100.0f, 110, 120, true, 1},
    {"view_clips", {10, 20, 110, 120}, 1, {}, 0, false, 101.0f, 0.0f, 111, 20, false, 1},
    {"view_screen_form_clips", {10, 20, 110, 120}, 3, {}, 0, false, 0.0f, 0.0f, 0, 0, false, 1},
    {"view_screen_form_absolute", {10, 20, 110, 120}, 3, {}, 0, false, 10.0f, 20.0f, 10, 20, true, 1},
    {"window_default_origin", {}, 0, {0, 0, 100, 100}, 1, false, 0.0f, 0.0f, 0, 199, true, 2},
    {"window_default_corner", {}, 0, {0, 0, 100, 100}, 1, false, 100.0f, 100.0f, 319, 0, true, 2},
    {"window_screen_origin", {}, 0, {0, 0, 100, 100}, 3, false, 0.0f, 0.0f, 0, 0, true, 2},
    {"window_screen_corner", {}, 0, {0, 0, 100, 100}, 3, false, 100.0f, 100.0f, 319, 199, true, 2},
    {"window_inverted_both", {}, 0, {100, 100, 0, 0}, 1, false, 0.0f, 0.0f, 0, 199, true, 2},
    {"window_inverted_x", {}, 0, {100, 0, 0, 100}, 1, false, 100.0f, 100.0f, 319, 0, true, 2},
    {"window_inverted_screen", {}, 0, {100, 100, 0, 0}, 3, false, 100.0f, 0.0f, 319, 0, true, 2},
    {"window_centred_screen", {}, 0, {-160, -100, 159, 99}, 3, false, 0.0f, 0.0f, 160, 100, true, 2},
    {"window_centred_default", {}, 0, {-160, -100, 159, 99}, 1, false, -160.0f, 99.0f, 0, 0, true, 2},
    {"window_centred_default_mid", {}, 0, {-160, -100, 159, 99}, 1, false, 0.0f, 0.0f, 160, 99, true, 2},
    {"view_then_window", {10, 20, 110, 120}, 1, {0, 0, 100, 100}, 1, false, 0.0f, 0.0f, 10, 120, true, 2},
    {"view_then_window_corner", {10, 20, 110, 120}, 1, {0, 0, 100, 100}, 1, false, 100.0f, 100.0f, 110, 20, true, 2},
    {"window_then_view", {10, 20, 110, 120}, 1, {0, 0, 100, 100}, 1, true, 0.0f, 0.0f, 10, 120, true, 2},
    {"window_then_view_corner", {10, 20, 110, 120}, 1, {0, 0, 100, 100}, 1, true, 100.0f, 100.0f, 110, 20, true, 2},
    {"screen_view_window_clipped", {10, 20, 110, 120}, 3, {0, 0, 100, 100}, 3, false, 0.0f, 0.0f, 0, 0, false, 2},
    {"screen_view_window_inside", {10, 20, 110, 120}, 3, {0, 0, 100, 100}, 3, false, 100.0f, 100.0f, 100, 100, true, 2},
};

// Each depth-and-case pair reruns SetUp and builds its own 320 x 200 image, so no view or window
// from an earlier pair is on the image under test.
TEST_F(ViewTest, MappingInTheThreeModes) {
  for (const Depth& depth : kDepths) {
    for (const MapCase& c : kMapCases) {
      SCOPED_TRACE(std::string(depth.name) + " " + c.name);
      SetUp();
      ImageRecord* img = gfx_test_image(320, 200, depth.mode);
      // The statement is skipped entirely when its mask is 0; it is not called with an empty mask,
      // which would reset it (see reset_without_view below).
      auto view = [&] {
        if (c.view_mask)
          gfx_view_set(c.view[0], c.view[1], c.view[2], c.view[3], 0, 0, c.view_mask);
      };
      auto window = [&] {
        if (c.window_mask)
          gfx_window_set(c.window[0], c.window[1], c.window[2], c.window[3], c.window_mask);
      };
      if (c.window_first) {
        window();
        view();
      } else {
        view();
        window();
      }
      // A pending error would make the later statements do nothing, so the mapping checks would be
      // meaningless.
      ASSERT_EQ(error_pending.load(), 0);
      EXPECT_EQ(img->coord_mode, c.mode);
      int32_t px, py;
      // view_map_point maps without clipping. plain_outside_image still yields (320, 5), although
      // the plot below draws nothing there.
      view_map_point(img, c.x, c.y, &px, &py);
      EXPECT_EQ(px, c.dev_x);
      EXPECT_EQ(py, c.dev_y);

      // The colour comes from the helper for this depth, so the pixel comparison below holds for
      // every entry of kDepths.
      uint32_t colour = pic_colour(img, 5);
      gfx_point_plot(c.x, c.y, int32_t(colour), GFX_POINT_COLOR);
      // A drawn point must set exactly one pixel; a clipped one must set none.
      auto pixels = set_pixels(img);
      if (c.drawn) {
        ASSERT_EQ(pixels.size(), 1u);
        EXPECT_EQ(pixels[0], std::make_pair(c.dev_x, c.dev_y));
        EXPECT_EQ(pic_pixel(img, c.dev_x, c.dev_y), colour);
      } else {
        EXPECT_TRUE(pixels.empty());
      }
      // The cursor keeps the world coordinates as given and last_color takes the colour, whether
      // or not the point was clipped.
      EXPECT_EQ(img->gcursor_x, c.x);
      EXPECT_EQ(img->gcursor_y, c.y);
      EXPECT_EQ(img->last_color, colour);
    }
  }
}

// 3e9 lies past the int32 range, so x saturates to INT32_MAX and y to INT32_MIN.
TEST_F(ViewTest, MappingSaturatesInsteadOfWrapping) {
  ImageRecord* img = gfx_test_image(320, 200, 256);
  EXPECT_EQ(view_map_x(img, 3e9f), INT32_MAX);  // far right stays right
  EXPECT_EQ(view_map_y(img, -3e9f), INT32_MIN);
  // Puts the view origin at (200, 100), so mapping adds 200 to x and 100 to y.
  gfx_view_set(200, 100, 300, 150, 0, 0, GFX_VIEW_COORDS);
  int32_t px, py;
  // 2147483520 is the largest float below 2^31. Adding the origin 200 would pass INT32_MAX, and
  // the result stays at INT32_MAX. The y value saturates to INT32_MIN before the origin's 100 is
  // added, giving INT32_MIN + 100.
  view_map_point(img, 2147483520.0f, -3e9f, &px, &py);
  EXPECT_EQ(px, INT32_MAX);          // the origin does not wrap it around
  EXPECT_EQ(py, INT32_MIN + 100);
  // The saturated x lies far outside the view, so nothing is plotted.
  gfx_point_plot(2147483520.0f, 0.0f, 7, GFX_POINT_COLOR);
  EXPECT_TRUE(set_pixels(img).empty());
}

// ---- the window statement -------------------------------------------------------------------

struct GridCase {
  const char* name;
  bool with_view;
  float window[4];
  // 3 is the screen form, 1 the default form, and 0 resets the window.
  int32_t mask;
  // Coordinate mode expected after the second window statement.
  uint8_t mode;
};

// A screen-form window equal to the 320 x 200 grid, in either corner order, leaves no mapping to
// do and returns to mode 0. The default form flips y, so it stays a window (mode 2). With a view
// in force, the window stays mode 2, and a reset falls back to the view's mode 1.
TEST_F(ViewTest, WindowEqualToThePixelGridResetsTheMode) {
  const GridCase cases[] = {
      {"screen_grid_whole_view", false, {0, 0, 319, 199}, 3, 0},
      {"screen_grid_reversed", false, {319, 199, 0, 0}, 3, 0},
      {"default_form_is_a_window", false, {0, 0, 319, 199}, 1, 2},
      {"screen_grid_with_view", true, {0, 0, 319, 199}, 3, 2},
      {"reset_without_view", false, {0, 0, 0, 0}, 0, 0},
      {"reset_with_view", true, {0, 0, 0, 0}, 0, 1},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ImageRecord* img = gfx_test_image(320, 200, 256);
    if (c.with_view) gfx_view_set(10, 20, 110, 120, 0, 0, GFX_VIEW_COORDS);
    // A different window is set first, so every case must actively replace or clear it.
    gfx_window_set(-7, -7, 50, 60, GFX_WINDOW_COORDS);  // some window in force first
    gfx_window_set(c.window[0], c.window[1], c.window[2], c.window[3], c.mask);
    ASSERT_EQ(error_pending.load(), 0);
    EXPECT_EQ(img->coord_mode, c.mode);
    // For modes 0 and 1 the window fields hold the identity: scale 1, offset 0 and a world box
    // equal to the pixel grid.
    if (c.mode != 2) {
      EXPECT_EQ(img->window_scale_x, 1.0f);
      EXPECT_EQ(img->window_scale_y, 1.0f);
      EXPECT_EQ(img->window_offset_x, 0.0f);
      EXPECT_EQ(img->window_offset_y, 0.0f);
      EXPECT_EQ(img->world_x1, 0.0f);
      EXPECT_EQ(img->world_y1, 0.0f);
      EXPECT_EQ(img->world_x2, 319.0f);
      EXPECT_EQ(img->world_y2, 199.0f);
    }
  }
}

TEST_F(ViewTest, WindowStoresTheWorldBoxInItsForm) {
  ImageRecord* img = gfx_test_image(320, 200, 256);
  // The corners are given reversed. x is stored smaller first. The default form stores the larger
  // y first and gets a negative y scale, because world y grows upward.
  gfx_window_set(5, 40, -5, 10, GFX_WINDOW_COORDS);
  EXPECT_EQ(img->world_x1, -5.0f);
  EXPECT_EQ(img->world_y1, 40.0f);  // default form: the larger y first
  EXPECT_EQ(img->world_x2, 5.0f);
  EXPECT_EQ(img->world_y2, 10.0f);
  EXPECT_LT(img->window_scale_y, 0.0f);
  // The same corners in screen form store the smaller y first and give a positive y scale.
  gfx_window_set(5, 40, -5, 10, GFX_WINDOW_COORDS | GFX_WINDOW_SCREEN);
  EXPECT_EQ(img->world_y1, 10.0f);
  EXPECT_EQ(img->world_y2, 40.0f);
  EXPECT_GT(img->window_scale_y, 0.0f);
}

struct CursorStep {
  const char* name;
  // Kinds 0 and 2 both call gfx_window_set; kind 2 passes mask 0 with zero corners.
  int32_t kind;  // 0 window, 1 view, 2 window reset
  float a[4];
  int32_t mask;
};

// Selectors 0 and 1 of gfx_point_query return the cursor's view-relative pixel. Each window change
// must leave that pixel where it was, converting the cursor's world coordinates to the new window.
TEST_F(ViewTest, WindowKeepsTheGraphicsCursorOnItsPixel) {
  const CursorStep steps[] = {
      {"default_window", 0, {0, 0, 100, 100}, GFX_WINDOW_COORDS},
      {"screen_window", 0, {-5, -5, 7, 3}, GFX_WINDOW_COORDS | GFX_WINDOW_SCREEN},
      {"view", 1, {10, 20, 200, 150}, GFX_VIEW_COORDS},
      {"window_in_view", 0, {-1000, 0.5f, 1000, 2.5f}, GFX_WINDOW_COORDS},
      {"reset", 2, {}, 0},
      {"view_screen_form", 1, {30, 30, 300, 190}, GFX_VIEW_COORDS | GFX_VIEW_SCREEN},
      {"window_again", 0, {3, 4, 9, 7}, GFX_WINDOW_COORDS | GFX_WINDOW_SCREEN},
      {"reset_again", 2, {}, 0},
  };
  ImageRecord* img = gfx_test_image(320, 200, 256);
  // With no view or window, world and pixel coordinates coincide, so the query returns 37, 81
  // exactly.
  gfx_point_plot(37.0f, 81.0f, 1, GFX_POINT_COLOR);
  double before_x = gfx_point_query(0, 0, 0);
  double before_y = gfx_point_query(1, 0, 0);
  EXPECT_EQ(before_x, 37.0);
  EXPECT_EQ(before_y, 81.0);
  for (const CursorStep& s : steps) {
    SCOPED_TRACE(s.name);
    // A view step moves the view origin but not the cursor's world value. The pixel query may
    // change, so it is not compared here.
    if (s.kind == 1) {
      gfx_view_set(int32_t(s.a[0]), int32_t(s.a[1]), int32_t(s.a[2]), int32_t(s.a[3]), 0, 0,
                   s.mask);
      // The view statement leaves the cursor alone; the window maps it anew.
      continue;
    }
    // Taken afresh before each window, because a preceding view step may have changed what the
    // query returns.
    before_x = gfx_point_query(0, 0, 0);
    before_y = gfx_point_query(1, 0, 0);
    gfx_window_set(s.a[0], s.a[1], s.a[2], s.a[3], s.mask);
    ASSERT_EQ(error_pending.load(), 0);
    EXPECT_EQ(gfx_point_query(0, 0, 0), before_x);
    EXPECT_EQ(gfx_point_query(1, 0, 0), before_y);
  }
  // The window reset drops back to the view set by view_screen_form, which is still in force.
  EXPECT_EQ(img->coord_mode, 1);  // the last view is still set
}

struct WindowErrorCase {
  const char* name;
  bool text;
  float a[4];
  int32_t mask;
};

// Each bad window must raise ERR_ILLEGAL_FUNCTION_CALL and leave the whole ImageRecord byte for
// byte as it was. Bad windows include a text image, a screen flag without coordinates, a zero
// extent, NaN or infinity, an extent past float range (-3e38 to 3e38 spans 6e38) and a subnormal
// extent.
TEST_F(ViewTest, WindowErrorsChangeNothing) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const WindowErrorCase cases[] = {
      {"text_destination", true, {0, 0, 10, 10}, GFX_WINDOW_COORDS},
      {"screen_form_without_coordinates", false, {0, 0, 10, 10}, GFX_WINDOW_SCREEN},
      {"equal_x", false, {3, 0, 3, 10}, GFX_WINDOW_COORDS},
      {"equal_y", false, {0, -2, 10, -2}, GFX_WINDOW_COORDS | GFX_WINDOW_SCREEN},
      {"nan", false, {nan, 0, 10, 10}, GFX_WINDOW_COORDS},
      {"infinite", false, {0, 0, inf, 10}, GFX_WINDOW_COORDS},
      {"extent_overflows", false, {-3e38f, 0, 3e38f, 10}, GFX_WINDOW_COORDS},
      {"subnormal_extent", false, {0, 0, 1e-42f, 10}, GFX_WINDOW_COORDS},
  };
  for (const WindowErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ImageRecord* img = c.text ? gfx_test_image(80, 25, 0) : gfx_test_image(320, 200, 256);
    // A valid window is in force first, so a failing statement that overwrote any window field
    // would show in the memcmp.
    if (!c.text) gfx_window_set(1, 2, 30, 40, GFX_WINDOW_COORDS);
    // Snapshot of the record, compared with memcmp after the failing call.
    ImageRecord before = *img;
    gfx_window_set(c.a[0], c.a[1], c.a[2], c.a[3], c.mask);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    EXPECT_EQ(std::memcmp(&before, img, sizeof before), 0);
  }
}

// ---- the view statement ---------------------------------------------------------------------

struct ViewErrorCase {
  const char* name;
  bool text;
  int32_t a[4];
  int32_t mask;
};

// 320 and 200 are one past the last column and row. The screen, fill and border flags are each
// refused without the coordinates flag, and a text destination is refused outright.
TEST_F(ViewTest, ViewErrorsChangeNothing) {
  const ViewErrorCase cases[] = {
      {"x1_negative", false, {-1, 0, 10, 10}, GFX_VIEW_COORDS},
      {"x2_past_width", false, {0, 0, 320, 10}, GFX_VIEW_COORDS},
      {"y2_past_height", false, {0, 0, 10, 200}, GFX_VIEW_COORDS},
      {"y1_negative", false, {0, -5, 10, 10}, GFX_VIEW_COORDS | GFX_VIEW_FILL},
      {"screen_form_alone", false, {0, 0, 10, 10}, GFX_VIEW_SCREEN},
      {"fill_alone", false, {0, 0, 10, 10}, GFX_VIEW_FILL},
      {"border_alone", false, {0, 0, 10, 10}, GFX_VIEW_BORDER},
      {"text_destination", true, {0, 0, 10, 10}, GFX_VIEW_COORDS},
  };
  for (const ViewErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ImageRecord* img = c.text ? gfx_test_image(80, 25, 0) : gfx_test_image(320, 200, 256);
    // A successful view statement resets draw_angle to 0 (see the next test), so a non-zero angle
    // that survives shows nothing was half applied.
    img->draw_angle = 30.0;
    ImageRecord before = *img;
    // The pixels are read as well, because fill and border would draw even if the record came back
    // unchanged.
    std::vector<uint8_t> pixels(image_pixel_bytes(img)), after(pixels.size());
    shared_read_by_writer(pixels.data(), img->pixels, pixels.size());
    // Passes fill colour 3 and border colour 4, which must not reach the image either.
    gfx_view_set(c.a[0], c.a[1], c.a[2], c.a[3], 3, 4, c.mask);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    EXPECT_EQ(std::memcmp(&before, img, sizeof before), 0);
    shared_read_by_writer(after.data(), img->pixels, after.size());
    EXPECT_EQ(pixels, after);
  }
}

TEST_F(ViewTest, ViewSetAndClearMoveBetweenModes) {
  ImageRecord* img = gfx_test_image(320, 200, 256);
  img->draw_angle = 45.0;
  img->draw_scale = 3.0;
  gfx_point_plot(12.0f, 13.0f, 1, GFX_POINT_COLOR);

  // Reversed corners are stored sorted. In the default form the origin is the view's top-left
  // corner. draw_angle and draw_scale return to 0 and 1.
  gfx_view_set(110, 120, 10, 20, 0, 0, GFX_VIEW_COORDS);
  EXPECT_EQ(img->coord_mode, 1);
  EXPECT_EQ(img->view_x1, 10);
  EXPECT_EQ(img->view_y1, 20);
  EXPECT_EQ(img->view_x2, 110);
  EXPECT_EQ(img->view_y2, 120);
  EXPECT_EQ(img->view_origin_x, 10);
  EXPECT_EQ(img->view_origin_y, 20);
  EXPECT_EQ(img->draw_angle, 0.0);
  EXPECT_EQ(img->draw_scale, 1.0);
  EXPECT_EQ(img->gcursor_x, 12.0f);  // the view statement keeps the cursor
  EXPECT_EQ(img->gcursor_y, 13.0f);

  // The screen form keeps the same rectangle but puts the origin at (0, 0); the mode stays 1.
  gfx_view_set(10, 20, 110, 120, 0, 0, GFX_VIEW_COORDS | GFX_VIEW_SCREEN);
  EXPECT_EQ(img->view_origin_x, 0);
  EXPECT_EQ(img->view_origin_y, 0);
  EXPECT_EQ(img->coord_mode, 1);

  // Zero corners with mask 0 clear the view back to the whole image and return to mode 0.
  gfx_view_set(0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(img->coord_mode, 0);
  EXPECT_EQ(img->view_x1, 0);
  EXPECT_EQ(img->view_y1, 0);
  EXPECT_EQ(img->view_x2, 319);
  EXPECT_EQ(img->view_y2, 199);

  // A window stays in force through view changes and follows the view.
  gfx_window_set(0, 0, 100, 100, GFX_WINDOW_COORDS);
  // The window now spans the view: world x 0 goes to column 10, and world y 0 to the view's bottom
  // row 120, because the default form flips y.
  gfx_view_set(10, 20, 110, 120, 0, 0, GFX_VIEW_COORDS);
  EXPECT_EQ(img->coord_mode, 2);
  EXPECT_EQ(view_map_x(img, 0), 10);
  EXPECT_EQ(view_map_y(img, 0), 120);
  // Clearing the view keeps mode 2 and stretches the window over the whole image: x 100 gives 319,
  // y 0 gives 199, y 100 gives 0.
  gfx_view_set(0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(img->coord_mode, 2);
  EXPECT_EQ(view_map_x(img, 100), 319);
  EXPECT_EQ(view_map_y(img, 0), 199);
  EXPECT_EQ(view_map_y(img, 100), 0);
  EXPECT_EQ(error_pending.load(), 0);
}

struct FillCase {
  const char* name;
  int32_t a[4];
  int32_t mask;
  // Expected image as rows of characters, '.' for unset pixels.
  Picture expected;
};

// Fill colour 3 covers the view itself; border colour 7 is drawn one pixel outside it. For view
// (2, 1)-(5, 3) the border runs over columns 1 to 6 and rows 0 to 4. touching_top_left has its
// border outside the image on the left and top, so only the right column and bottom row show. The
// screen-form fill covers the same pixels as the default form.
TEST_F(ViewTest, ViewFillAndBorderPictures) {
  const int32_t all = GFX_VIEW_COORDS | GFX_VIEW_FILL | GFX_VIEW_BORDER;
  const FillCase cases[] = {
      {"inside",
       {2, 1, 5, 3},
       all,
       {".777777...", ".733337...", ".733337...", ".733337...", ".777777...", "..........",
        ".........."}},
      {"touching_top_left",
       {3, 2, 0, 0},
       all,
       {"33337.....", "33337.....", "33337.....", "77777.....", "..........", "..........",
        ".........."}},
      {"touching_bottom_right",
       {6, 4, 9, 6},
       all,
       {"..........", "..........", "..........", ".....77777", ".....73333", ".....73333",
        ".....73333"}},
      {"border_only",
       {2, 1, 5, 3},
       GFX_VIEW_COORDS | GFX_VIEW_BORDER,
       {".777777...", ".7....7...", ".7....7...", ".7....7...", ".777777...", "..........",
        ".........."}},
      {"fill_only_screen_form",
       {2, 1, 5, 3},
       GFX_VIEW_COORDS | GFX_VIEW_FILL | GFX_VIEW_SCREEN,
       {"..........", "..3333....", "..3333....", "..3333....", "..........", "..........",
        ".........."}},
  };
  for (const Depth& depth : kDepths) {
    for (const FillCase& c : cases) {
      SCOPED_TRACE(std::string(depth.name) + " " + c.name);
      SetUp();
      ImageRecord* img = gfx_test_image(10, 7, depth.mode);
      // Colours go through pic_colour, so the characters '3' and '7' in the expected pictures
      // match at every depth.
      gfx_view_set(c.a[0], c.a[1], c.a[2], c.a[3], int32_t(pic_colour(img, 3)),
                   int32_t(pic_colour(img, 7)), c.mask);
      ASSERT_EQ(error_pending.load(), 0);
      EXPECT_EQ(pic_read(img), c.expected);
    }
  }
}

TEST_F(ViewTest, ViewFillWithWindowAndScreenFormViewCoversOnlyTheOverlap) {
  // A 256-colour image, so the filled pixels read back as '3'.
  ImageRecord* img = gfx_test_image(10, 7, 256);
  // Screen-form window (0, 0)-(10, 10), set before the screen-form view that it must follow.
  gfx_window_set(0, 0, 10, 10, GFX_WINDOW_COORDS | GFX_WINDOW_SCREEN);
  // The world box lands on a view-sized rectangle at the image's corner:
  // (0, 0)-(4, 3), of which only column 4, rows 2 and 3 lie in the view.
  gfx_view_set(4, 2, 8, 5, 3, 0, GFX_VIEW_COORDS | GFX_VIEW_SCREEN | GFX_VIEW_FILL);
  ASSERT_EQ(error_pending.load(), 0);
  // Only the two pixels in both the view and the window's rectangle are filled.
  EXPECT_EQ(pic_read(img), pic_with(10, 7, {{4, 2}, {4, 3}}, '3'));
}

// The border rectangle's lines meet at the corners. The expected picture shows only the first
// corner (1, 1) blended twice with a translucent colour, and every other ring pixel blended once.
TEST_F(ViewTest, TranslucentBorderDrawsTheFirstCornerTwice) {
  for (uint32_t colour : {0x80FF0000u, 0x40FF8000u}) {
    SCOPED_TRACE(colour);
    SetUp();
    ImageRecord* img = gfx_test_image(9, 8, 32);
    const uint32_t old = 0xFF0000FFu;
    // Every pixel starts opaque blue, so each blend onto it is visible.
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 9; ++x) pic_set(img, x, y, old);
    gfx_view_set(2, 2, 5, 4, 0, int32_t(colour), GFX_VIEW_COORDS | GFX_VIEW_BORDER);
    // Expected values come from pixel_blend itself, one and two applications onto the old colour.
    const uint32_t once = pixel_blend(old, colour);
    const uint32_t twice = pixel_blend(once, colour);
    // If a second blend gave the same value, the test could not tell one pass from two.
    ASSERT_NE(once, twice);
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 9; ++x) {
        // The ring is the one-pixel frame around view (2, 2)-(5, 4): columns 1 to 6 on rows 1 and
        // 5, and rows 1 to 5 in columns 1 and 6.
        bool ring = (x >= 1 && x <= 6 && (y == 1 || y == 5)) || ((x == 1 || x == 6) && y >= 1 && y <= 5);
        uint32_t want = !ring ? old : (x == 1 && y == 1) ? twice : once;
        EXPECT_EQ(pic_pixel(img, x, y), want) << x << "," << y;
      }
  }
}

// A view one pixel wide or high gives a window scale of 0; nothing may divide
// by it.
TEST_F(ViewTest, OnePixelViewNeverDividesByZero) {
  struct Case {
    const char* name;
    int32_t view[4];
    int32_t dev_x, dev_y;  // pixel of world point (7, 5) in the window (0, 0)-(10, 10)
  };
  // For one_wide, view (5, 5)-(5, 9) is four rows high. World y 5 of 10 maps to 9 - 0.5 * 4 = 7,
  // and x can only be column 5. For one_high, x 7 of 10 gives 5 + 0.7 * 4 = 7.8, rounded to 8.
  const Case cases[] = {
      {"one_wide", {5, 5, 5, 9}, 5, 7},
      {"one_high", {5, 5, 9, 5}, 8, 5},
      {"one_pixel", {3, 4, 3, 4}, 3, 4},
  };
  for (const Case& c : cases) {
    for (bool window_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (window_first ? " window first" : " view first"));
      SetUp();
      ImageRecord* img = gfx_test_image(20, 20, 256);
      // The cursor is placed before the window, so converting it into the degenerate view is
      // exercised.
      gfx_point_plot(9.0f, 9.0f, 1, GFX_POINT_COLOR);
      if (window_first) {
        gfx_window_set(0, 0, 10, 10, GFX_WINDOW_COORDS);
        gfx_view_set(c.view[0], c.view[1], c.view[2], c.view[3], 0, 0, GFX_VIEW_COORDS);
        // A second window on the degenerate view: the cursor is placed anew.
        gfx_window_set(0, 0, 10, 10, GFX_WINDOW_COORDS);
      } else {
        gfx_view_set(c.view[0], c.view[1], c.view[2], c.view[3], 0, 0, GFX_VIEW_COORDS);
        gfx_window_set(0, 0, 10, 10, GFX_WINDOW_COORDS);
      }
      ASSERT_EQ(error_pending.load(), 0);
      EXPECT_TRUE(std::isfinite(img->gcursor_x));
      EXPECT_TRUE(std::isfinite(img->gcursor_y));
      // All four conversion directions must stay finite on the degenerate view.
      for (int32_t d = 0; d < 4; ++d) {
        float v = gfx_coord_map(2.0f, d);
        EXPECT_TRUE(std::isfinite(v)) << "direction " << d;
      }
      // A zero scale maps every pixel back to the world box's first corner.
      bool one_wide = c.view[0] == c.view[2], one_high = c.view[1] == c.view[3];
      // Exactly the collapsed axis must get a zero scale.
      EXPECT_EQ(img->window_scale_x == 0.0f, one_wide);
      EXPECT_EQ(img->window_scale_y == 0.0f, one_high);
      if (one_wide) {
        // Pixel to world in x returns the box's first x corner, 0.
        EXPECT_EQ(gfx_coord_map(2.0f, 2), 0.0f);
      }
      if (one_high) {
        // The default form stores the larger y first, so pixel to world in y returns 10.
        EXPECT_EQ(gfx_coord_map(2.0f, 3), 10.0f);
      }
      EXPECT_TRUE(std::isfinite(gfx_point_query(0, 0, 0)));
      EXPECT_TRUE(std::isfinite(gfx_point_query(1, 0, 0)));
      // Clears the image so that only the next plot is left to compare.
      shared_fill8(img->pixels, image_pixel_bytes(img), 0);
      gfx_point_plot(7.0f, 5.0f, 2, GFX_POINT_COLOR);
      EXPECT_EQ(pic_read(img), pic_with(20, 20, {{c.dev_x, c.dev_y}}, '2'));
      EXPECT_EQ(error_pending.load(), 0);
      // A world box that maps only onto this degenerate view (its extent is
      // too small for any wider one) is refused.
      gfx_window_set(0, 0, 1e-42f, 1e-42f, GFX_WINDOW_COORDS);
      EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    }
  }
}

// ---- the point function -----------------------------------------------------------------------

TEST_F(ViewTest, PointFunctionReadsTheSourceThroughItsOwnMapping) {
  ImageRecord* src = gfx_test_image(16, 12, 32);
  int32_t src_slot = image_source_slot;
  // View (2, 3)-(9, 8) on the 32-bit source, so world (1, 1) is pixel (3, 4).
  gfx_view_set(2, 3, 9, 8, 0, 0, GFX_VIEW_COORDS);
  gfx_point_plot(1.0f, 1.0f, int32_t(0xFF8040C0u), GFX_POINT_COLOR);  // pixel (3, 4)
  ASSERT_EQ(pic_pixel(src, 3, 4), 0xFF8040C0u);

  // Allocating a new image selects it as both destination and source.
  ImageRecord* dest = gfx_test_image(5, 5, 256);  // becomes dest and source
  (void)dest;
  // The old image becomes the source again. The two-argument point function then reads it through
  // its own view while a different image is the destination.
  image_select_source(src_slot);
  struct Case {
    float a, b;
    double want;
  };
  // -1 means outside the view or image; 0 is an unset pixel inside it.
  const Case cases[] = {
      {1.0f, 1.0f, 4286595264.0},  // 0xFF8040C0 as an unsigned number
      {0.0f, 0.0f, 0.0},           // inside the view, not drawn
      {-1.0f, 1.0f, -1.0},         // pixel (1, 4): left of the view
      {7.0f, 5.0f, 0.0},           // the view's far corner (9, 8)
      {8.0f, 5.0f, -1.0},          // one past it
      {1.0f, 5.6f, -1.0},          // y rounds to 6: row 9
      {1e10f, 1.0f, -1.0},         // far outside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << "," << c.b);
    EXPECT_EQ(gfx_point_query(c.a, c.b, 1), c.want);
  }
  EXPECT_EQ(error_pending.load(), 0);
  // A pending error does not stop the point function, and stays as it was.
  error_raise(ERR_OUT_OF_DATA);
  EXPECT_EQ(gfx_point_query(1.0f, 1.0f, 1), 4286595264.0);
  EXPECT_EQ(gfx_point_query(8.0f, 5.0f, 1), -1.0);
  EXPECT_EQ(error_pending.load(), ERR_OUT_OF_DATA);
}

TEST_F(ViewTest, PointFunctionCursorForms) {
  ImageRecord* img = gfx_test_image(320, 200, 256);
  // A view 160 pixels wide under a 320-wide screen-form window gives scale 0.5. World (100, 50)
  // becomes view-relative (50, 25), plus origin (10, 20), giving pixel (60, 45).
  gfx_view_set(10, 20, 170, 120, 0, 0, GFX_VIEW_COORDS);
  gfx_window_set(0, 0, 320, 200, GFX_WINDOW_COORDS | GFX_WINDOW_SCREEN);  // scale 0.5
  gfx_point_plot(100.0f, 50.0f, 4, GFX_POINT_COLOR);
  EXPECT_EQ(pic_pixel(img, 60, 45), 4u);
  EXPECT_EQ(gfx_point_query(0, 0, 0), 50.0);   // view-relative: the origin is not added
  EXPECT_EQ(gfx_point_query(1, 0, 0), 25.0);
  EXPECT_EQ(gfx_point_query(2, 0, 0), 100.0);  // world units as stored
  EXPECT_EQ(gfx_point_query(3, 0, 0), 50.0);
  EXPECT_EQ(gfx_point_query(2.4f, 0, 0), 100.0);  // the selector is rounded
  EXPECT_EQ(error_pending.load(), 0);
}

struct QueryErrorCase {
  const char* name;
  bool text_dest, text_source;
  float a;
  int32_t second;
};

// Selectors are rounded before the check, so 3.5 becomes 4 and fails like 4 and -1. The
// one-argument form needs a graphics destination, and the two-argument form (second = 1) needs a
// graphics source.
TEST_F(ViewTest, PointFunctionErrorsGiveZero) {
  const QueryErrorCase cases[] = {
      {"selector_4", false, false, 4.0f, 0},
      {"selector_minus_1", false, false, -1.0f, 0},
      {"selector_3_5_rounds_to_4", false, false, 3.5f, 0},
      {"text_destination", true, false, 0.0f, 0},
      {"text_source", false, true, 0.0f, 1},
  };
  for (const QueryErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // image_alloc returns a slot, which the select calls take.
    int32_t graphics = image_alloc(8, 8, 256);
    int32_t text = image_alloc(80, 25, 0);
    image_select_dest(c.text_dest ? text : graphics);
    image_select_source(c.text_source ? text : graphics);
    EXPECT_EQ(gfx_point_query(c.a, 0, c.second), 0.0);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  }
  // A text destination does not matter to the two-argument form, nor a text
  // source to the one-argument form.
  SetUp();
  int32_t graphics = image_alloc(8, 8, 256);
  int32_t text = image_alloc(80, 25, 0);
  image_select_dest(text);
  image_select_source(graphics);
  // A valid read of an untouched pixel, so 0 here is a result, not an error.
  EXPECT_EQ(gfx_point_query(1, 1, 1), 0.0);
  image_select_dest(graphics);
  image_select_source(text);
  EXPECT_EQ(gfx_point_query(1, 0, 0), 4.0);  // the new image's cursor is (4, 4)
  EXPECT_EQ(error_pending.load(), 0);
}

// ---- the point statements ---------------------------------------------------------------------

TEST_F(ViewTest, RelativePointMovesTheCursorEvenWhenClipped) {
  // A relative point adds to the cursor in world units. The cursor moves even when the point lands
  // outside the view.
  ImageRecord* img = gfx_test_image(40, 40, 256);
  gfx_view_set(10, 10, 20, 20, 0, 0, GFX_VIEW_COORDS);
  gfx_point_plot(0.0f, 0.0f, 1, GFX_POINT_COLOR);
  // From (0, 0), the step of -50 gives world (-50, -50), left of and above the view, so nothing is
  // drawn.
  gfx_point_plot(-50.0f, -50.0f, 2, GFX_POINT_COLOR | GFX_POINT_RELATIVE);
  EXPECT_EQ(gfx_point_query(2, 0, 0), -50.0);
  EXPECT_EQ(gfx_point_query(3, 0, 0), -50.0);
  EXPECT_EQ(img->last_color, 2u);  // the colour is taken also for a clipped point
  // From (-50, -50), the step of (55, 56) gives world (5, 6). View origin (10, 10) turns it into
  // pixel (15, 16), set with colour 3 below.
  gfx_point_plot(55.0f, 56.0f, 3, GFX_POINT_COLOR | GFX_POINT_RELATIVE);
  Picture want = pic_with(40, 40, {{10, 10}}, '1');
  want[16][15] = '3';
  EXPECT_EQ(pic_read(img), want);
}

TEST_F(ViewTest, PointColoursDefaultToForegroundOrBackground) {
  struct Case {
    const char* name;
    bool background;
    int32_t mask;
    uint32_t want;
  };
  // Without the colour flag, gfx_point_plot takes fg_color and gfx_point_plot_bg takes bg_color;
  // with it, both take the given 9.
  const Case cases[] = {
      {"foreground", false, 0, 6},
      {"given", false, GFX_POINT_COLOR, 9},
      {"background", true, 0, 3},
      {"background_given", true, GFX_POINT_COLOR, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ImageRecord* img = gfx_test_image(8, 8, 256);
    img->fg_color = 6;
    img->bg_color = 3;
    if (c.background)
      gfx_point_plot_bg(2, 3, 9, c.mask);
    else
      gfx_point_plot(2, 3, 9, c.mask);
    EXPECT_EQ(pic_pixel(img, 2, 3), c.want);
    EXPECT_EQ(img->last_color, c.want);
  }
}

TEST_F(ViewTest, PalettePixelsAreMaskedAndReadBackMasked) {
  // Mode 7 gives 4 bits per pixel, so color_mask is 15.
  ImageRecord* img = gfx_test_image(8, 8, 7);  // 4 bits per pixel
  ASSERT_EQ(img->color_mask, 15u);
  // 0x1F is masked to 0x0F. The byte checked is index 1 + 8, row 1 of an 8-wide image at one byte
  // per pixel.
  gfx_point_plot(1, 1, 0x1F, GFX_POINT_COLOR);
  EXPECT_EQ(img->pixels.load(1 + 8), 0x0F);
  img->pixels.store(2, 0xF3);  // a stray high bit is not part of the colour
  // Reading masks as well: stored 0xF3 reads back as 3, both directly and through the point
  // function.
  EXPECT_EQ(pixel_read(2, 0), 3u);
  EXPECT_EQ(gfx_point_query(2, 0, 1), 3.0);
}

TEST_F(ViewTest, PointStatementsOnATextDestinationFail) {
  // A text image of 80 x 25 in mode 0.
  ImageRecord* img = gfx_test_image(80, 25, 0);
  ImageRecord before = *img;
  gfx_point_plot(1, 1, 1, GFX_POINT_COLOR);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  // Cleared after each failure, because a pending error would make the next statement do nothing
  // and hide its own check.
  error_state_reset();
  gfx_point_plot_bg(1, 1, 1, 0);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  error_state_reset();
  EXPECT_EQ(gfx_coord_map(1, 0), 0.0f);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(std::memcmp(&before, img, sizeof before), 0);
}

// With an error pending, every statement leaves the record and pixels untouched and gfx_coord_map
// returns 0. The point function still returns the cursor, which starts at (8, 8) on a 16 x 16
// image, and the error stays as raised.
TEST_F(ViewTest, StatementsDoNothingWhileAnErrorIsPending) {
  ImageRecord* img = gfx_test_image(16, 16, 256);
  error_raise(ERR_OVERFLOW);
  ImageRecord before = *img;
  gfx_point_plot(1, 1, 1, GFX_POINT_COLOR);
  gfx_point_plot_bg(2, 2, 1, GFX_POINT_COLOR);
  gfx_window_set(0, 0, 5, 5, GFX_WINDOW_COORDS);
  gfx_view_set(1, 1, 5, 5, 1, 1, GFX_VIEW_COORDS | GFX_VIEW_FILL | GFX_VIEW_BORDER);
  EXPECT_EQ(gfx_coord_map(3, 0), 0.0f);
  EXPECT_EQ(gfx_point_query(0, 0, 0), 8.0);  // the point function still answers
  EXPECT_EQ(std::memcmp(&before, img, sizeof before), 0);
  EXPECT_EQ(pic_read(img), pic_with(16, 16, {}, '.'));
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);
}

// ---- the coordinate conversion function ---------------------------------------------------------

TEST_F(ViewTest, CoordinateConversionBothWays) {
  // Directions 0 and 1 map world to view-relative pixels; 2 and 3 map pixels back to world. Other
  // directions fail with result 0.
  struct Case {
    const char* name;
    bool window;
    float value;
    int32_t direction;
    float want;
    int32_t error;
  };
  // With the window: view (10, 20)-(110, 120), default-form window
  // (0, 0)-(100, 100): scale x 1, offset x 0, scale y -1, offset y 100.
  const Case cases[] = {
      {"plain_x", false, 2.5f, 0, 2.0f, 0},
      {"plain_back_x", false, 3.5f, 2, 4.0f, 0},
      {"world_x", true, 30.4f, 0, 30.0f, 0},
      {"world_y", true, 30.0f, 1, 70.0f, 0},
      {"pixel_x", true, 30.0f, 2, 30.0f, 0},
      {"pixel_y", true, 70.0f, 3, 30.0f, 0},
      {"pixel_y_rounded_first", true, 69.5f, 3, 30.0f, 0},
      {"bad_direction", true, 1.0f, 4, 0.0f, ERR_ILLEGAL_FUNCTION_CALL},
      {"negative_direction", false, 1.0f, -1, 0.0f, ERR_ILLEGAL_FUNCTION_CALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The returned record is not needed; the new image becomes the destination.
    gfx_test_image(320, 200, 32);
    if (c.window) {
      gfx_view_set(10, 20, 110, 120, 0, 0, GFX_VIEW_COORDS);
      gfx_window_set(0, 0, 100, 100, GFX_WINDOW_COORDS);
    }
    EXPECT_EQ(gfx_coord_map(c.value, c.direction), c.want);
    EXPECT_EQ(error_pending.load(), c.error);
  }
}

// ---- pixel accessors ----------------------------------------------------------------------------

TEST_F(ViewTest, PixelAccessorsStayInsideViewAndImage) {
  // pixel_plot_clipped keeps only points inside both the view (1, 1)-(3, 2) and the image.
  // pixel_read checks only the image: outside it returns 0 without reading.
  for (const Depth& depth : kDepths) {
    SCOPED_TRACE(depth.name);
    SetUp();
    ImageRecord* img = gfx_test_image(6, 5, depth.mode);
    gfx_view_set(1, 1, 3, 2, 0, 0, GFX_VIEW_COORDS);
    uint32_t c = pic_colour(img, 8);
    const std::pair<int32_t, int32_t> tries[] = {{0, 0}, {1, 1}, {3, 2}, {4, 2}, {3, 3},
                                                 {-1, 1}, {1, -1}, {6, 1}, {1, 5},
                                                 {INT32_MIN, INT32_MAX}};
    // Of the ten tries, only (1, 1) and (3, 2) lie in the view; the extreme pair is also refused.
    for (auto [x, y] : tries) pixel_plot_clipped(x, y, c);
    EXPECT_EQ(pic_read(img), pic_with(6, 5, {{1, 1}, {3, 2}}, '8'));
    EXPECT_EQ(pixel_read(1, 1), c);
    // Inside the image but outside the view, and never written, so it reads 0.
    EXPECT_EQ(pixel_read(0, 0), 0u);
    EXPECT_EQ(pixel_read(6, 0), 0u);   // outside the image: 0, no read
    EXPECT_EQ(pixel_read(0, -1), 0u);
    EXPECT_EQ(pixel_read(INT32_MAX, INT32_MAX), 0u);
  }
}

}  // namespace
