// Image-to-image transfer with scaling: the completion of the corners, the
// unscaled and scaled copies with mirroring and clipping, the pixel formats,
// the same-image case, the failures, the hardware command, shown images
// against private ones, and a mode-10 page copied while the frame builder
// flips its palette.
#include "runtime/graphics/image_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "runtime/core/program.h"
#include "runtime/display/display.h"
#include "runtime/display/frame_state.h"
#include "runtime/display/window.h"
#include "runtime/screen/view.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_mode.h"
#include "tests/graphics/transfer_support.h"
#include "tests/support/builder_thread.h"
#include "tests/support/runtime_setup.h"

namespace {

using ImageTransferTest = HardwareGraphicsFixture;

// Handles of program images made for a test (negated slots).
int32_t handle_of(const ImageRecord* r) {
  for (int32_t slot = 2; slot < image_table.next_unused; ++slot)
    if (image_record(slot) == r) return -slot;
  return 0;
}

// A w x h image whose pixel (x, y) is 1 + x + 10 y (palette) or the opaque
// colour 0xFF000000 + that number (32-bit): each pixel names its place.
ImageRecord* numbered_image(int32_t w, int32_t h, int32_t mode) {
  ImageRecord* img = gfx_test_image(w, h, mode);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint32_t n = uint32_t(1 + x + 10 * y);
      pic_set(img, x, y, mode == 32 ? 0xFF000000u | n : n);
    }
  return img;
}

// The number a pixel of a numbered image carries (0 for an untouched one).
uint32_t number_at(const ImageRecord* img, int32_t x, int32_t y) {
  return pic_pixel(img, x, y) & 0xFFFFFF;
}

// A source column c and row r as the number its pixel carries.
uint32_t num(int32_t c, int32_t r) { return uint32_t(1 + c + 10 * r); }

// Runs the transfer from src onto dst with both handles given.
void put(ImageRecord* src, ImageRecord* dst, std::vector<double> d, std::vector<double> s,
         uint32_t given) {
  d.resize(4, 0.0);
  s.resize(4, 0.0);
  image_put_scaled(d[0], d[1], d[2], d[3], handle_of(src), handle_of(dst), s[0], s[1], s[2], s[3],
                   given | PUT_SOURCE_HANDLE | PUT_DEST_HANDLE);
}

// ---- scaling and mirroring -------------------------------------------------------------------------

TEST_F(ImageTransferTest, NearestSamplingOfRows) {
  struct Case {
    const char* name;
    int32_t src_w;            // source: src_w x 1, numbered
    int32_t dx1, dx2;         // destination corners on row 0 of a 12 x 1 image
    int32_t sx1, sx2;         // source corners
    std::vector<int32_t> want;  // source column drawn at destination columns 0..11, -1 none
  };
  const Case cases[] = {
      {"two_onto_four", 2, 0, 3, 0, 1, {0, 0, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {"four_onto_two_takes_the_ends", 4, 0, 1, 0, 3, {0, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {"one_column_takes_the_first", 5, 2, 2, 1, 4, {-1, -1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {"mirrored_by_destination", 11, 10, 0, 0, 10, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1}},
      {"both_reversed_is_unmirrored", 11, 10, 0, 10, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1}},
      {"scaled_mirrored", 6, 10, 0, 0, 5, {5, 5, 4, 4, 3, 2, 2, 1, 1, 0, 0, -1}},
      // Positions -0.5, -0.23, 0.05, 0.32, 0.59 ... of which the first 3 are cut.
      {"destination_left_cut", 3, -3, 8, 0, 2, {0, 1, 1, 1, 1, 2, 2, 2, 2, -1, -1, -1}},
      {"destination_right_cut_mirrored", 3, 14, 3, 0, 2,
       {-1, -1, -1, 2, 2, 2, 2, 1, 1, 1, 1, 0}},
      {"source_left_cut", 4, 0, 7, -2, 1, {-1, -1, -1, -1, 0, 0, 1, 1, -1, -1, -1, -1}},
      {"source_right_cut", 4, 0, 7, 2, 5, {2, 2, 3, 3, -1, -1, -1, -1, -1, -1, -1, -1}},
      // One destination column skips the source clipping: its only sample
      // lies outside the source and must draw nothing (nor read there).
      {"one_column_outside_left", 4, 5, 5, -9, -3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {"one_column_outside_right", 4, 5, 5, 6, 40, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_table_init();
    ImageRecord* src = numbered_image(c.src_w, 1, 13);
    ImageRecord* dst = gfx_test_image(12, 1, 13);
    put(src, dst, {double(c.dx1), 0, double(c.dx2), 0}, {double(c.sx1), 0, double(c.sx2), 0},
        PUT_DEST_FIRST | PUT_DEST_SECOND | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND);
    ASSERT_EQ(take_error(), 0);
    for (int32_t x = 0; x < 12; ++x)
      EXPECT_EQ(number_at(dst, x, 0), c.want[size_t(x)] < 0 ? 0u : num(c.want[size_t(x)], 0))
          << "column " << x;
  }
}

// Any scaled copy inside both images puts the first and last source pixels
// at the destination's ends, mirrored or not, and only source pixels of the
// rectangle anywhere.
TEST_F(ImageTransferTest, ScaledCopiesKeepTheirEndsAndStayInTheRectangle) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 200; ++trial) {
    image_table_init();
    ImageRecord* src = numbered_image(9, 9, trial % 2 ? 32 : 13);
    ImageRecord* dst = gfx_test_image(30, 30, trial % 2 ? 32 : 13);
    int32_t s[4], d[4];
    for (int i = 0; i < 4; ++i) s[i] = int32_t(rng() % 9);
    for (int i = 0; i < 4; ++i) d[i] = int32_t(rng() % 30);
    put(src, dst, {double(d[0]), double(d[1]), double(d[2]), double(d[3])},
        {double(s[0]), double(s[1]), double(s[2]), double(s[3])},
        PUT_DEST_FIRST | PUT_DEST_SECOND | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND);
    ASSERT_EQ(take_error(), 0);
    // The destination corner (d0, d1) shows the source corner (s0, s1) and
    // (d2, d3) shows (s2, s3), whatever the orientation; a destination one
    // pixel wide (high) takes the first source column (row) of the span.
    const int32_t c0 = d[0] == d[2] ? std::min(s[0], s[2]) : s[0];
    const int32_t c2 = d[0] == d[2] ? std::min(s[0], s[2]) : s[2];
    const int32_t r0 = d[1] == d[3] ? std::min(s[1], s[3]) : s[1];
    const int32_t r2 = d[1] == d[3] ? std::min(s[1], s[3]) : s[3];
    EXPECT_EQ(number_at(dst, d[0], d[1]), num(c0, r0)) << trial;
    EXPECT_EQ(number_at(dst, d[2], d[3]), num(c2, r2)) << trial;
    for (int32_t y = 0; y < 30; ++y)
      for (int32_t x = 0; x < 30; ++x) {
        bool in = x >= std::min(d[0], d[2]) && x <= std::max(d[0], d[2]) &&
                  y >= std::min(d[1], d[3]) && y <= std::max(d[1], d[3]);
        uint32_t n = number_at(dst, x, y);
        if (!in) {
          ASSERT_EQ(n, 0u) << "outside the rectangle at " << x << "," << y;
          continue;
        }
        int32_t c = int32_t(n - 1) % 10, r = int32_t(n - 1) / 10;
        ASSERT_TRUE(c >= std::min(s[0], s[2]) && c <= std::max(s[0], s[2]) &&
                    r >= std::min(s[1], s[3]) && r <= std::max(s[1], s[3]))
            << "sample from outside the source rectangle at " << x << "," << y;
      }
  }
}

// An unscaled transfer clipped by the destination's edges draws exactly the
// cropped part of the same transfer onto a larger image.
TEST_F(ImageTransferTest, UnscaledClippedCopyEqualsTheCroppedFullCopy) {
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 200; ++trial) {
    image_table_init();
    const int32_t mode = trial % 3 == 0 ? 32 : 13;
    ImageRecord* src = numbered_image(7, 6, mode);
    ImageRecord* small = gfx_test_image(8, 7, mode);
    ImageRecord* big = gfx_test_image(40, 40, mode);
    const int32_t w = int32_t(rng() % 7), h = int32_t(rng() % 6);  // extents
    int32_t sx1 = int32_t(rng() % (7 - w)), sy1 = int32_t(rng() % (6 - h));
    int32_t sx2 = sx1 + w, sy2 = sy1 + h;
    if (rng() % 2) std::swap(sx1, sx2);
    if (rng() % 2) std::swap(sy1, sy2);
    int32_t dx1 = int32_t(rng() % 20) - 8, dy1 = int32_t(rng() % 20) - 8;
    int32_t dx2 = dx1 + w, dy2 = dy1 + h;
    if (rng() % 2) std::swap(dx1, dx2);
    if (rng() % 2) std::swap(dy1, dy2);
    const uint32_t all = PUT_DEST_FIRST | PUT_DEST_SECOND | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND;
    put(src, small, {double(dx1), double(dy1), double(dx2), double(dy2)},
        {double(sx1), double(sy1), double(sx2), double(sy2)}, all);
    put(src, big, {double(dx1 + 16), double(dy1 + 16), double(dx2 + 16), double(dy2 + 16)},
        {double(sx1), double(sy1), double(sx2), double(sy2)}, all);
    ASSERT_EQ(take_error(), 0);
    for (int32_t y = 0; y < 7; ++y)
      for (int32_t x = 0; x < 8; ++x)
        ASSERT_EQ(pic_pixel(small, x, y), pic_pixel(big, x + 16, y + 16))
            << "trial " << trial << " at " << x << "," << y;
  }
}

TEST_F(ImageTransferTest, SourceClippingOfUnscaledCopies) {
  // The destination starts at -5: the first 5 columns go, and the source
  // skips its first 5 (mirrored: its last 5).
  ImageRecord* src = numbered_image(10, 1, 13);
  ImageRecord* dst = gfx_test_image(10, 1, 13);
  put(src, dst, {-5, 0, 4, 0}, {0, 0, 9, 0},
      PUT_DEST_FIRST | PUT_DEST_SECOND | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND);
  ASSERT_EQ(take_error(), 0);
  for (int32_t x = 0; x < 10; ++x)
    EXPECT_EQ(number_at(dst, x, 0), x < 5 ? num(x + 5, 0) : 0u) << x;
  image_table_init();
  src = numbered_image(10, 1, 13);
  dst = gfx_test_image(10, 1, 13);
  put(src, dst, {4, 0, -5, 0}, {0, 0, 9, 0},
      PUT_DEST_FIRST | PUT_DEST_SECOND | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND);
  ASSERT_EQ(take_error(), 0);
  for (int32_t x = 0; x < 10; ++x)
    EXPECT_EQ(number_at(dst, x, 0), x < 5 ? num(4 - x, 0) : 0u) << x;
}

// ---- corner completion and cursors --------------------------------------------------------------

TEST_F(ImageTransferTest, CornerCompletion) {
  struct Case {
    const char* name;
    std::vector<double> d, s;
    uint32_t given;
    int32_t want_x1, want_y1, want_x2, want_y2;  // destination rectangle drawn
    int32_t first_col, first_row;                 // source pixel at (want_x1, want_y1)
    float dest_cursor_x, dest_cursor_y;
  };
  // Source 4 x 3 numbered, destination 10 x 8.
  const Case cases[] = {
      {"first_destination_corner_only", {2, 3}, {}, PUT_DEST_FIRST, 2, 3, 5, 5, 0, 0, 6, 6},
      {"destination_and_first_source_corner", {1, 1, 2, 2}, {1, 1},
       PUT_DEST_FIRST | PUT_DEST_SECOND | PUT_SOURCE_FIRST, 1, 1, 2, 2, 1, 1, 2, 2},
      {"source_rectangle_at_a_point", {5, 4}, {1, 0, 3, 2},
       PUT_DEST_FIRST | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND, 5, 4, 7, 6, 1, 0, 7, 6},
      {"whole_source_onto_its_size", {3, 2, 6, 4}, {}, PUT_DEST_FIRST | PUT_DEST_SECOND, 3, 2, 6,
       4, 0, 0, 6, 4},
      {"relative_corners", {1, 1, 3, 2}, {},
       PUT_DEST_FIRST | PUT_DEST_FIRST_RELATIVE | PUT_DEST_SECOND | PUT_DEST_SECOND_RELATIVE, 3,
       4, 6, 6, 0, 0, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_table_init();
    ImageRecord* src = numbered_image(4, 3, 13);
    ImageRecord* dst = gfx_test_image(10, 8, 13);
    dst->gcursor_x = 2;
    dst->gcursor_y = 3;
    put(src, dst, c.d, c.s, c.given);
    ASSERT_EQ(take_error(), 0);
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 10; ++x) {
        bool in = x >= c.want_x1 && x <= c.want_x2 && y >= c.want_y1 && y <= c.want_y2;
        uint32_t want = in ? num(c.first_col + x - c.want_x1, c.first_row + y - c.want_y1) : 0;
        EXPECT_EQ(number_at(dst, x, y), want) << x << "," << y;
      }
    EXPECT_EQ(dst->gcursor_x, c.dest_cursor_x);
    EXPECT_EQ(dst->gcursor_y, c.dest_cursor_y);
  }
}

TEST_F(ImageTransferTest, NoCornersCopiesOrScalesTheWholeImage) {
  // Equal sizes: a plain copy; other sizes: the whole source scaled.
  ImageRecord* src = numbered_image(4, 2, 13);
  ImageRecord* same = gfx_test_image(4, 2, 13);
  put(src, same, {}, {}, 0);
  ASSERT_EQ(take_error(), 0);
  EXPECT_EQ(pixels_of(same), pixels_of(src));
  EXPECT_EQ(same->gcursor_x, 4.0f);
  EXPECT_EQ(src->gcursor_x, 4.0f);
  ImageRecord* twice = gfx_test_image(8, 4, 13);
  put(src, twice, {}, {}, 0);
  ASSERT_EQ(take_error(), 0);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(number_at(twice, x, y), num(x / 2, y / 2));
}

TEST_F(ImageTransferTest, WindowCoordinatesMapEachSide) {
  ImageRecord* src = numbered_image(4, 4, 13);
  ImageRecord* dst = gfx_test_image(20, 20, 13);
  // Destination view from (10, 10) with a world window of two pixels a unit.
  gfx_view_set(10, 10, 19, 19, 0, 0, GFX_VIEW_COORDS);
  gfx_window_set(0, 0, 4.5f, 4.5f, GFX_WINDOW_COORDS | GFX_WINDOW_SCREEN);
  ASSERT_EQ(take_error(), 0);
  put(src, dst, {1, 2}, {}, PUT_DEST_FIRST);
  ASSERT_EQ(take_error(), 0);
  EXPECT_EQ(number_at(dst, 12, 14), num(0, 0));
  EXPECT_EQ(number_at(dst, 15, 17), num(3, 3));
  EXPECT_EQ(number_at(dst, 11, 12), 0u);
  // The source side maps through its own view origin: the source corner
  // (0, 0) of a view from (1, 2) is the source pixel (1, 2).
  image_table_init();
  src = numbered_image(4, 4, 13);
  dst = gfx_test_image(4, 4, 13);
  image_dest = src;
  gfx_view_set(1, 2, 3, 3, 0, 0, GFX_VIEW_COORDS);
  put(src, dst, {0, 0}, {0, 0, 1, 1}, PUT_DEST_FIRST | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND);
  ASSERT_EQ(take_error(), 0);
  EXPECT_EQ(number_at(dst, 0, 0), num(1, 2));
  EXPECT_EQ(number_at(dst, 1, 1), num(2, 3));
  EXPECT_EQ(number_at(dst, 2, 2), 0u);
}

// ---- pixel formats ----------------------------------------------------------------------------------

TEST_F(ImageTransferTest, PixelFormats) {
  struct Case {
    const char* name;
    int32_t src_mode, dst_mode;
    uint32_t src_pixel;
    int32_t clear;         // source clear colour
    bool src_blend_off, dst_blend_off;
    uint32_t old_pixel;
    uint32_t want;
  };
  blend_tables_build();
  const uint32_t pal5 = 0x00AA00AA;  // entry 5 set below
  const Case cases[] = {
      {"palette_store", 13, 13, 7, -1, false, false, 9, 7},
      {"palette_clear_skipped", 13, 13, 7, 7, false, false, 9, 9},
      {"palette_other_than_clear", 13, 13, 5, 7, false, false, 9, 5},
      {"palette_onto_32_entry_unblended", 13, 32, 5, -1, false, false, 0xFF102030, pal5},
      {"palette_onto_32_clear_skipped", 13, 32, 0, 0, false, false, 0xFF102030, 0xFF102030},
      {"alpha0_both_blend_keeps", 32, 32, 0x00123456, -1, false, false, 0xFF102030, 0xFF102030},
      {"alpha0_source_blend_off_stores", 32, 32, 0x00123456, -1, true, false, 0xFF102030,
       0x00123456},
      {"alpha0_dest_blend_off_stores", 32, 32, 0x00123456, -1, false, true, 0xFF102030,
       0x00123456},
      {"alpha255_stores", 32, 32, 0xFF123456, -1, false, false, 0xFF102030, 0xFF123456},
      {"alpha128_halfway", 32, 32, 0x80FEFEFE, -1, false, false, 0xFF000000,
       pixel_blend(0xFF000000, 0x80FEFEFE)},
      {"alpha64_mixed", 32, 32, 0x40FF8000, -1, false, false, 0xFF0000FF,
       pixel_blend(0xFF0000FF, 0x40FF8000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool scaled : {false, true}) {
      image_table_init();
      ImageRecord* src = gfx_test_image(1, 1, c.src_mode);
      pic_set(src, 0, 0, c.src_pixel);
      src->clear_color = c.clear;
      src->blend_off = c.src_blend_off;
      if (src->palette) src->palette.store(5, pal5);
      ImageRecord* dst = gfx_test_image(2, 2, c.dst_mode);
      dst->blend_off = c.dst_blend_off;
      for (int32_t i = 0; i < 4; ++i) pic_set(dst, i % 2, i / 2, c.old_pixel);
      put(src, dst, {0, 0, scaled ? 1.0 : 0.0, scaled ? 1.0 : 0.0}, {},
          PUT_DEST_FIRST | PUT_DEST_SECOND);
      ASSERT_EQ(take_error(), 0);
      EXPECT_EQ(pic_pixel(dst, 0, 0), c.want) << (scaled ? "scaled" : "unscaled");
      EXPECT_EQ(pic_pixel(dst, 1, 1), scaled ? c.want : c.old_pixel);
    }
  }
}

// ---- same image ---------------------------------------------------------------------------------------

TEST_F(ImageTransferTest, SameImageReadsTheUntouchedPicture) {
  // An overlapping shift within one image equals the shift from a separate
  // copy: no pixel is read after it has been overwritten.
  for (int32_t mode : {13, 32}) {
    SCOPED_TRACE(mode);
    image_table_init();
    std::mt19937 rng(8);
    ImageRecord* twin = gfx_test_image(12, 12, mode);
    ImageRecord* img = gfx_test_image(12, 12, mode);
    img->blend_off = twin->blend_off = 1;
    fill_random(img, rng);
    image_pixels_move(twin, twin->pixels, img->pixels, image_pixel_bytes(img));
    ImageRecord* snapshot = gfx_test_image(12, 12, mode);
    image_pixels_move(snapshot, snapshot->pixels, img->pixels, image_pixel_bytes(img));
    const std::vector<double> d = {2, 1, 11, 10}, s = {0, 0, 9, 9};
    const uint32_t all = PUT_DEST_FIRST | PUT_DEST_SECOND | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND;
    put(img, img, d, s, all);
    put(snapshot, twin, d, s, all);
    ASSERT_EQ(take_error(), 0);
    EXPECT_EQ(pixels_of(img), pixels_of(twin));
    const int32_t used = image_table.next_unused;
    // No corners, no handles: the image is copied onto itself, unchanged,
    // and no image is left behind.
    image_dest = image_source = img;
    image_put_scaled(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(take_error(), 0);
    EXPECT_EQ(pixels_of(img), pixels_of(twin));
    EXPECT_EQ(image_table.next_unused, used);
  }
}

// The transfer runs while an error is pending, also onto itself (where the
// copy of an image could not be had: no handle is ever made).
TEST_F(ImageTransferTest, RunsWhileAnErrorIsPending) {
  ImageRecord* src = numbered_image(3, 3, 13);
  ImageRecord* img = gfx_test_image(3, 3, 13);
  error_raise(ERR_OVERFLOW);
  put(src, img, {}, {}, 0);
  EXPECT_EQ(pixels_of(img), pixels_of(src));
  // Shift onto itself by one column.
  put(img, img, {1, 0}, {0, 0, 1, 2}, PUT_DEST_FIRST | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND);
  EXPECT_EQ(number_at(img, 1, 0), num(0, 0));
  EXPECT_EQ(number_at(img, 2, 2), num(1, 2));
  EXPECT_EQ(number_at(img, 0, 1), num(0, 1));
  EXPECT_EQ(take_error(), ERR_OVERFLOW);
}

// ---- failures ---------------------------------------------------------------------------------------

TEST_F(ImageTransferTest, Failures) {
  struct Case {
    const char* name;
    int32_t src_mode, dst_mode;
    int32_t source_handle;  // 0: the made source
    int32_t dest_handle;    // 0: the made destination
    std::vector<double> s;
    uint32_t given;
    int32_t error;
  };
  const Case cases[] = {
      {"32bit_onto_palette", 32, 13, 0, 0, {}, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"text_source", 0, 13, 0, 0, {}, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"text_destination", 13, 0, 0, 0, {}, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"first_source_corner_alone", 13, 13, 0, 0, {1, 1}, PUT_SOURCE_FIRST,
       ERR_ILLEGAL_FUNCTION_CALL},
      {"source_slot_beyond_table", 13, 13, -4000, 0, {}, 0, ERR_INVALID_HANDLE},
      {"source_slot_free", 13, 13, -1, 0, {}, 0, ERR_INVALID_HANDLE},
      {"destination_beyond_table", 13, 13, 0, -4000, {}, 0, ERR_INVALID_HANDLE},
      {"hardware_destination_of_software_source", 13, 13, 0, -16777215, {}, 0,
       ERR_INVALID_HANDLE},
      {"most_negative_handle", 13, 13, INT32_MIN, 0, {}, 0, ERR_INVALID_HANDLE},
      {"page_number_too_large", 13, 13, PAGE_NUMBER_MAX + 1, 0, {}, 0, ERR_ILLEGAL_FUNCTION_CALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_table_init();
    ImageRecord* src = numbered_image(3, 3, c.src_mode == 0 ? 13 : c.src_mode);
    if (c.src_mode == 0) src = gfx_test_image(3, 3, 0);
    ImageRecord* dst = gfx_test_image(3, 3, c.dst_mode);
    const std::vector<uint32_t> before = c.dst_mode ? pixels_of(dst) : std::vector<uint32_t>{};
    std::vector<double> s = c.s;
    s.resize(4);
    image_put_scaled(0, 0, 0, 0, c.source_handle ? c.source_handle : handle_of(src),
                     c.dest_handle ? c.dest_handle : handle_of(dst), s[0], s[1], s[2], s[3],
                     c.given | PUT_SOURCE_HANDLE | PUT_DEST_HANDLE);
    EXPECT_EQ(take_error(), c.error);
    if (c.dst_mode) {
      EXPECT_EQ(pixels_of(dst), before);
    }
  }
  // The cursors move before the corner check fails.
  image_table_init();
  ImageRecord* src = numbered_image(3, 3, 13);
  ImageRecord* dst = gfx_test_image(5, 5, 13);
  put(src, dst, {}, {1, 1}, PUT_SOURCE_FIRST);
  EXPECT_EQ(take_error(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(dst->gcursor_x, 5.0f);
  EXPECT_EQ(src->gcursor_x, 3.0f);
}

// Coordinates that are no pixels (NaN, infinities, far beyond the 32-bit
// range) clip away or draw only what lies inside; nothing is read or
// written outside the images.
TEST_F(ImageTransferTest, AbsurdCoordinatesStayInsideTheImages) {
  const double far = 1e300, nan = std::nan("");
  const std::vector<double> values = {nan, far, -far, 3e9, -3e9, INFINITY, -INFINITY, 2, -1};
  std::mt19937 rng(11);
  const uint32_t all = PUT_DEST_FIRST | PUT_DEST_SECOND | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND;
  for (int trial = 0; trial < 300; ++trial) {
    image_table_init();
    ImageRecord* src = numbered_image(4, 4, 13);
    ImageRecord* dst = gfx_test_image(5, 5, 13);
    std::vector<double> d(4), s(4);
    for (double& v : d) v = values[rng() % values.size()];
    for (double& v : s) v = values[rng() % values.size()];
    put(src, dst, d, s, all);
    EXPECT_EQ(take_error(), 0);
    for (uint32_t n : pixels_of(dst)) ASSERT_LE(n, num(3, 3));
  }
}

// ---- the hardware command ----------------------------------------------------------------------------

TEST_F(ImageTransferTest, HardwareSourceQueuesARectangleCommand) {
  frame_ring.next_serial.store(17);
  const int32_t source = hardware_new(8, 6);
  const int32_t dest = hardware_new(30, 20);
  hardware_image_get(source)->blending_off = 0;
  image_put_scaled(2, 3, 9, 7, source, dest, 1, 1, 4, 5,
                   PUT_DEST_FIRST | PUT_DEST_SECOND | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND |
                       PUT_SMOOTH);
  ASSERT_EQ(take_error(), 0);
  const HardwareCommand* c = last_command();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, HARDWARE_CMD_PUT_RECT);
  EXPECT_EQ(c->source, hardware_image_index(source));
  EXPECT_EQ(c->destination, hardware_image_index(dest));
  EXPECT_EQ(std::vector<float>(c->source_xy, c->source_xy + 4), (std::vector<float>{1, 1, 4, 5}));
  EXPECT_EQ(c->destination_xyz[0], 2.0f);
  EXPECT_EQ(c->destination_xyz[1], 3.0f);
  EXPECT_EQ(c->destination_xyz[3], 9.0f);
  EXPECT_EQ(c->destination_xyz[4], 7.0f);
  EXPECT_EQ(c->smoothing, 1);
  EXPECT_EQ(c->blend, 1);
  EXPECT_EQ(c->order, 17);
  EXPECT_EQ(c->rendered.load(), 0);
  EXPECT_EQ(hardware_commands.first.load(), hardware_commands.last.load());

  // Only the first destination corner: the whole source at that point; a
  // destination with blending off turns blending off; the second layer.
  hardware_image_get(dest)->blending_off = 1;
  image_put_scaled(4, 4, 0, 0, source, dest, 0, 0, 0, 0, PUT_DEST_FIRST);
  c = last_command();
  EXPECT_EQ(c->blend, 0);
  EXPECT_EQ(c->smoothing, 0);
  EXPECT_EQ(std::vector<float>(c->source_xy, c->source_xy + 4), (std::vector<float>{0, 0, 7, 5}));
  EXPECT_EQ(c->destination_xyz[3], 11.0f);
  EXPECT_EQ(c->destination_xyz[4], 9.0f);
  // A layer maps through the shown page's coordinates.
  ImageRecord* shown = gfx_test_image(40, 30, 32);
  image_select_display(-handle_of(shown));
  image_dest = shown;
  gfx_view_set(10, 5, 39, 29, 0, 0, GFX_VIEW_COORDS);
  image_put_scaled(1, 2, 0, 0, source, 1, 0, 0, 0, 0, PUT_DEST_FIRST);
  ASSERT_EQ(take_error(), 0);
  c = last_command();
  EXPECT_EQ(c->destination, -1);
  EXPECT_EQ(c->destination_xyz[0], 11.0f);
  EXPECT_EQ(c->destination_xyz[1], 7.0f);
  EXPECT_EQ(c->destination_xyz[3], 18.0f);

  struct Case {
    const char* name;
    int32_t dest;
    uint32_t given;
    int32_t error;
  };
  const Case failures[] = {
      {"layer_above_1", 2, PUT_DEST_FIRST, ERR_ILLEGAL_FUNCTION_CALL},
      {"program_image_destination", -2, PUT_DEST_FIRST, ERR_INVALID_HANDLE},
      {"first_source_corner_alone", 0, PUT_SOURCE_FIRST, ERR_ILLEGAL_FUNCTION_CALL},
  };
  for (const Case& f : failures) {
    SCOPED_TRACE(f.name);
    const int32_t before = hardware_commands.last.load();
    image_put_scaled(0, 0, 0, 0, source, f.dest, 0, 0, 0, 0, f.given);
    EXPECT_EQ(take_error(), f.error);
    EXPECT_EQ(hardware_commands.last.load(), before);
  }
}

// ---- shown and private images -----------------------------------------------------------------

// Every kind of transfer gives a shown image what it gives a private one, as
// destination (whole rows moved in shared words, pixels stored one by one),
// as source, and as both.
TEST_F(ImageTransferTest, ShownImagesGetWhatPrivateImagesGet) {
  enum Role { DEST, SOURCE, BOTH };  // the part the shown image plays
  struct Case {
    const char* name;
    int32_t mode, other_mode;  // the shown image's, the other image's (72 x 48)
    Role role;
    int32_t clear;  // clear colour of a palette source
    bool blend;     // 32-bit images blend
    std::vector<double> d, s;
    uint32_t given;
  };
  const uint32_t corners = PUT_DEST_FIRST | PUT_DEST_SECOND | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND;
  const Case cases[] = {
      {"rows_onto_8bit", 13, 13, DEST, -1, false, {5, 7}, {}, PUT_DEST_FIRST},
      {"rows_onto_32bit", 32, 32, DEST, -1, false, {-3, 150}, {}, PUT_DEST_FIRST},
      {"blended_onto_32bit", 32, 32, DEST, -1, true, {20, 30}, {}, PUT_DEST_FIRST},
      {"mirrored_onto_8bit", 13, 13, DEST, -1, false, {70, 10, 3, 50}, {0, 0, 67, 40}, corners},
      {"scaled_clear_onto_8bit", 13, 13, DEST, 3, false, {10, 10, 300, 190}, {5, 5, 40, 30},
       corners},
      {"scaled_mirrored_onto_32bit", 32, 32, DEST, -1, false, {300, 190, 2, 4}, {1, 2, 70, 45},
       corners},
      {"palette_entries_onto_32bit", 32, 13, DEST, 0, false, {8, 9, 200, 150}, {0, 0, 70, 45},
       corners},
      {"palette_entries_from_8bit", 13, 32, SOURCE, 0, false, {0, 0, 71, 47}, {8, 9, 200, 150},
       corners},
      {"scaled_from_8bit", 13, 13, SOURCE, -1, false, {0, 0, 71, 47}, {10, 10, 200, 150},
       corners},
      {"rows_from_32bit", 32, 32, SOURCE, -1, false, {-4, -2}, {}, PUT_DEST_FIRST},
      {"within_8bit", 13, 13, BOTH, -1, false, {2, 1, 150, 100}, {0, 0, 148, 99}, corners},
      {"within_32bit_blended", 32, 32, BOTH, -1, true, {40, 0}, {0, 0, 100, 100},
       PUT_DEST_FIRST | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const ShownAndPrivate sp = shown_and_private(c.mode, 5);
    ImageRecord* other[2] = {nullptr, nullptr};
    if (c.role != BOTH) random_images_alike(other, 72, 48, c.other_mode, 6);
    ImageRecord* dst[2];
    std::vector<uint32_t> before;
    for (int run = 0; run < 2; ++run) {
      ImageRecord* mine = run == 0 ? sp.shown : sp.twin;
      ImageRecord* src = c.role == DEST ? other[run] : mine;
      dst[run] = c.role == SOURCE ? other[run] : mine;
      if (src->bytes_per_pixel == 1) src->clear_color = c.clear;
      src->blend_off = dst[run]->blend_off = c.blend ? 0 : 1;
      if (run == 1) before = pixels_of(dst[run]);
      put(src, dst[run], c.d, c.s, c.given);
      ASSERT_EQ(take_error(), 0);
    }
    EXPECT_NE(pixels_of(dst[1]), before) << "the transfer drew nothing";
    EXPECT_EQ(pixels_of(dst[0]), pixels_of(dst[1]));
  }
}

// ---- screen pages --------------------------------------------------------------------------------

// Page numbers as handles: pages are made when first named; a text page is
// refused; a page copied onto itself through the whole-image path is
// unchanged.
TEST(ImageTransferPages, PagesByNumber) {
  runtime_text_screen_setup();
  image_put_scaled(0, 0, 0, 0, 0, 1, 0, 0, 0, 0, PUT_SOURCE_HANDLE | PUT_DEST_HANDLE);
  EXPECT_EQ(take_error(), ERR_ILLEGAL_FUNCTION_CALL);  // text pages

  screen_set(13, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  ASSERT_EQ(take_error(), 0);
  ImageRecord* p0 = image_record(page_slot(0));
  ASSERT_NE(p0, nullptr);
  ASSERT_EQ(p0->mode, 13);
  std::mt19937 rng(3);
  fill_random(p0, rng);
  const std::vector<uint32_t> before = pixels_of(p0);
  image_select_dest(page_slot(0));
  image_select_source(page_slot(0));
  image_put_scaled(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(take_error(), 0);
  EXPECT_EQ(pixels_of(p0), before);

  // Page 3 does not exist yet: it is made like page 0 and receives the copy.
  image_put_scaled(0, 0, 0, 0, 0, 3, 0, 0, 0, 0, PUT_SOURCE_HANDLE | PUT_DEST_HANDLE);
  ASSERT_EQ(take_error(), 0);
  ASSERT_NE(page_slot(3), 0);
  EXPECT_EQ(pixels_of(image_record(page_slot(3))), before);
  image_table_init();
}

// ---- beside the frame builder ------------------------------------------------------------------

// The event thread's frame steps beside the program thread, as in the
// session: about one build per millisecond.
class ImageTransferThreads : public testing::Test {
 protected:
  void SetUp() override {
    runtime_text_screen_setup();
    display_init();
    window_state.hidden.store(0);
    frame_builder_init();
  }
  void TearDown() override {
    builder_thread_stop(&builder);
    runtime_reset();
  }
  BuilderThread builder;
};

// Mode 10: the builder rewrites palette entries 0-3 with the blink phase
// while transfers store the page's palette entries onto a 32-bit image. A
// transfer reads the palette once: every pixel of one colour gets the same
// entry, one of the two that entry has in either phase.
TEST_F(ImageTransferThreads, ModeTenPageOntoAnImageWhileTheBuilderFlipsItsPalette) {
  fake_clock_install(0);
  display_running.store(1);  // screen changes pause the builder
  builder_thread_start(&builder);
  screen_set(10, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  ASSERT_EQ(take_error(), 0);
  ImageRecord* page = image_display.load();
  ASSERT_EQ(page->mode, 10);
  // Colours 0-3 in turn along the page's top rows.
  const int32_t w = 32, h = 4;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) pic_set(page, x, y, uint32_t(x % 4));
  const int32_t image = image_new(w, h, 32, 1);
  ASSERT_LT(image, 0);
  const ImageRecord* img = image_record(-image);
  // Entries 0-3 in phase 0 and phase 1 (entries 4-7 hold the codes 0, 4, 6, 8).
  const uint32_t phases[4][2] = {{0, 0}, {0x808080, 0x808080}, {0xFFFFFF, 0}, {0xFFFFFF, 0xFFFFFF}};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Entries 0-3 take their colours at the first frame of the mode.
  const int64_t made = frame_ring.next_serial.load();
  while (frame_ring.latest_ready_serial.load() < made && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  ASSERT_GE(frame_ring.latest_ready_serial.load(), made) << "the builder finished no build of the mode";
  const int64_t first = frame_ring.next_serial.load();
  std::set<uint32_t> seen_entry_2;
  int transfers = 0;
  while ((frame_ring.next_serial.load() < first + 8 || seen_entry_2.size() < 2) &&
         std::chrono::steady_clock::now() < end) {
    fake_clock_advance(256);  // the phase turns every second round
    image_put_scaled(0, 0, 0, 0, 0, image, 0, 0, double(w - 1), double(h - 1),
                     PUT_SOURCE_HANDLE | PUT_DEST_HANDLE | PUT_SOURCE_FIRST | PUT_SOURCE_SECOND);
    ASSERT_EQ(take_error(), 0);
    uint32_t entry[4] = {};
    bool had[4] = {};
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const int32_t i = x % 4;
        if (i == page->clear_color) continue;
        const uint32_t v = pic_pixel(img, x, y) & 0xFFFFFFu;
        ASSERT_TRUE(v == phases[i][0] || v == phases[i][1])
            << "colour " << i << " at " << x << "," << y << ": " << std::hex << v;
        if (had[i]) {
          ASSERT_EQ(v, entry[i]) << "one transfer gave colour " << i << " two entries";
        }
        entry[i] = v;
        had[i] = true;
      }
    ASSERT_TRUE(had[2]);
    seen_entry_2.insert(entry[2]);
    ++transfers;
  }
  EXPECT_GE(frame_ring.next_serial.load(), first + 8) << "the builder flipped the palette meanwhile";
  EXPECT_EQ(seen_entry_2.size(), 2u) << "the transfers saw both phases";
  EXPECT_GT(transfers, 0);
}

}  // namespace
