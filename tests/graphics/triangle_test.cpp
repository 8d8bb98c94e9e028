// Texture-mapped triangles (the software rasteriser and the hardware
// commands) and the depth-buffer statement.
#include "runtime/graphics/triangle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "tests/graphics/transfer_support.h"

namespace {

using TriangleTest = HardwareGraphicsFixture;

// Palette fills use 255, which textured never produces because its values stay in 1..250. The
// 32-bit fill 0xFF0000FF has a low byte of FF, while textured's 32-bit pixels always have a low
// byte of 0. So a pixel equal to the fill was never written.
constexpr uint32_t kUntouched = 255;  // destination fill no source pixel has

// A source whose pixels are 1 .. 250 at random (palette) or opaque colours.
ImageRecord* textured(int32_t w, int32_t h, int32_t mode, std::mt19937& rng) {
  ImageRecord* img = gfx_test_image(w, h, mode);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // v is in 1..250, never 0 or the fill. In mode 32 it is shifted into the second byte under
      // full alpha, so v = 7 gives 0xFF000700.
      uint32_t v = 1 + uint32_t(rng() % 250);
      pic_set(img, x, y, mode == 32 ? 0xFF000000u | v << 8 : v);
    }
  return img;
}

ImageRecord* blank(int32_t w, int32_t h, int32_t mode) {
  ImageRecord* img = gfx_test_image(w, h, mode);
  const uint32_t fill = mode == 32 ? 0xFF0000FFu : kUntouched;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) pic_set(img, x, y, fill);
  return img;
}

// Picks the fill by bytes_per_pixel alone, so it only gives a meaningful answer for images
// prepared by blank.
bool untouched(const ImageRecord* img, int32_t x, int32_t y) {
  return pic_pixel(img, x, y) == (img->bytes_per_pixel == 4 ? 0xFF0000FFu : kUntouched);
}

// Splits the flat lists x0,y0,x1,y1,x2,y2 into the per-axis arrays triangle_draw takes. Both d and
// s must hold at least six entries, and the result is passed back for the callers to compare with
// 0.
int32_t draw(const ImageRecord* src, ImageRecord* dst, std::vector<int32_t> d,
             std::vector<float> s, bool exclude = false) {
  const int32_t dx[3] = {d[0], d[2], d[4]}, dy[3] = {d[1], d[3], d[5]};
  const float sx[3] = {s[0], s[2], s[4]}, sy[3] = {s[1], s[3], s[5]};
  return triangle_draw(src, dst, dx, dy, sx, sy, exclude);
}

// Twice the signed area of (a, b, p): which side of a-b the point p lies on.
double side(double ax, double ay, double bx, double by, double px, double py) {
  // This is the cross product of b-a with p-a. It is zero on the line and has opposite signs on
  // the two sides. For a=(0,0), b=(4,0) and p=(1,2) it gives 4*2 - 0*1 = 8.
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// True when the pixel centre (x, y) lies inside the triangle by at least
// `margin` pixels from every edge.
bool deep_inside(const std::vector<int32_t>& d, double x, double y, double margin) {
  // Dividing each value by its edge length gives the signed distance from that edge's line. For
  // (0,0),(4,0),(0,4) and the point (1,1) the distances are 4/4=1, 8/5.66=1.41 and 4/4=1.
  double s1 = side(d[0], d[1], d[2], d[3], x, y), s2 = side(d[2], d[3], d[4], d[5], x, y),
         s3 = side(d[4], d[5], d[0], d[1], x, y);
  auto len = [](double ax, double ay, double bx, double by) { return std::hypot(bx - ax, by - ay); };
  double l1 = len(d[0], d[1], d[2], d[3]), l2 = len(d[2], d[3], d[4], d[5]),
         l3 = len(d[4], d[5], d[0], d[1]);
  // A triangle with a zero-length edge has no interior, so no pixel counts as deep inside it.
  if (l1 == 0 || l2 == 0 || l3 == 0) return false;
  // Both windings are accepted, but all three distances must share a sign and exceed the margin.
  bool pos = s1 / l1 > margin && s2 / l2 > margin && s3 / l3 > margin;
  bool neg = s1 / l1 < -margin && s2 / l2 < -margin && s3 / l3 < -margin;
  return pos || neg;
}

// ---- the software rasteriser ---------------------------------------------------------------------

// A triangle mapped onto the same place of another image (or shifted by a
// whole offset) copies exactly the source pixels under every pixel it
// covers, and covers every pixel whose centre lies well inside it; also when
// it reaches beyond the destination's edges.
TEST_F(TriangleTest, IdentityMappedTrianglesCopyTheCoveredPixels) {
  std::mt19937 rng(31);
  for (int trial = 0; trial < 300; ++trial) {
    const int32_t mode = trial % 2 ? 32 : 13;
    image_table_init();
    ImageRecord* src = textured(40, 30, mode, rng);
    // With blending off, 32-bit texels are stored as they are (see PixelFormats), so pixels can be
    // compared exactly.
    src->blend_off = 1;
    ImageRecord* dst = blank(24, 20, mode);
    // Source vertices inside the source; the destination is the same
    // triangle moved by (ox, oy), which may push it past any edge.
    std::vector<int32_t> s(6), d(6);
    for (int i = 0; i < 3; ++i) {
      s[size_t(2 * i)] = int32_t(rng() % 40);
      s[size_t(2 * i + 1)] = int32_t(rng() % 30);
    }
    // ox is in -20..9 and oy in -16..9. Source vertices are in 0..39 by 0..29, so destination
    // vertices range over -20..48 by -16..38 and can pass any edge of the 24x20 destination.
    const int32_t ox = int32_t(rng() % 30) - 20, oy = int32_t(rng() % 26) - 16;
    for (int i = 0; i < 3; ++i) {
      d[size_t(2 * i)] = s[size_t(2 * i)] + ox;
      d[size_t(2 * i + 1)] = s[size_t(2 * i + 1)] + oy;
    }
    std::vector<float> sf(s.begin(), s.end());
    ASSERT_EQ(draw(src, dst, d, sf), 0);
    for (int32_t y = 0; y < 20; ++y)
      for (int32_t x = 0; x < 24; ++x) {
        // A pixel may stay unfilled only if its centre is outside the triangle or within 0.75 of
        // an edge.
        if (untouched(dst, x, y)) {
          ASSERT_FALSE(deep_inside(d, x, y, 0.75))
              << "trial " << trial << ": pixel " << x << "," << y << " left out";
          continue;
        }
        // Because the source is placed at a whole offset, each drawn pixel must equal the source
        // pixel at (x-ox, y-oy), with no resampling.
        ASSERT_EQ(pic_pixel(dst, x, y), pic_pixel(src, x - ox, y - oy))
            << "trial " << trial << ": pixel " << x << "," << y << " d " << d[0] << "," << d[1]
            << " " << d[2] << "," << d[3] << " " << d[4] << "," << d[5];
      }
  }
}

// Each triangle is drawn twice, once without and once with edge exclusion. With exclusion, every
// row must lose exactly its greatest-x pixel of the full draw, and the full draw's last row must
// vanish.
TEST_F(TriangleTest, EdgeExclusionDropsEachSpansLastPixelAndTheBottomRow) {
  std::mt19937 rng(5);
  int checked = 0;
  for (int trial = 0; trial < 200; ++trial) {
    image_table_init();
    ImageRecord* src = textured(32, 32, 13, rng);
    ImageRecord* full = blank(32, 32, 13);
    ImageRecord* excluded = blank(32, 32, 13);
    std::vector<int32_t> d(6);
    // Source coordinates equal destination ones, so the mapping is the identity and only coverage
    // differs between the two draws.
    for (int32_t& v : d) v = int32_t(rng() % 32);
    std::vector<float> s(d.begin(), d.end());
    ASSERT_EQ(draw(src, full, d, s, false), 0);
    ASSERT_EQ(draw(src, excluded, d, s, true), 0);
    // bottom ends as the greatest row the full draw touched, or -1 when it drew nothing.
    int32_t bottom = -1;
    for (int32_t y = 0; y < 32; ++y)
      for (int32_t x = 0; x < 32; ++x)
        if (!untouched(full, x, y)) bottom = y;
    for (int32_t y = 0; y < 32; ++y) {
      std::vector<int32_t> row_full, row_excl;
      for (int32_t x = 0; x < 32; ++x) {
        if (!untouched(full, x, y)) row_full.push_back(x);
        if (!untouched(excluded, x, y)) row_excl.push_back(x);
      }
      if (y == bottom || row_full.empty()) {
        EXPECT_TRUE(row_excl.empty()) << "trial " << trial << " row " << y;
        continue;
      }
      // Pixels were pushed in increasing x, so pop_back removes the rightmost one. The rest of the
      // row must match the excluded draw exactly.
      row_full.pop_back();
      EXPECT_EQ(row_excl, row_full) << "trial " << trial << " row " << y;
      ++checked;
    }
  }
  // Across 200 trials more than 1000 rows must be compared, so mostly degenerate triangles cannot
  // make the test pass by checking nothing.
  EXPECT_GT(checked, 1000);
}

TEST_F(TriangleTest, ShapesAndOrientations) {
  struct Case {
    const char* name;
    std::vector<int32_t> d;
    std::vector<std::pair<int32_t, int32_t>> drawn;  // exactly these pixels
  };
  // Each case lists exactly the pixels drawn without exclusion. The first case gives its vertices
  // out of order, and both end pixels x=1 and x=5 are still drawn. The flat-top case winds the
  // other way from flat-bottom.
  const Case cases[] = {
      {"one_row_from_least_to_greatest_x", {5, 2, 1, 2, 3, 2}, {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}}},
      {"one_point", {3, 3, 3, 3, 3, 3}, {{3, 3}}},
      {"flat_bottom", {2, 0, 0, 2, 4, 2},
       {{2, 0}, {1, 1}, {2, 1}, {3, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}}},
      {"flat_top_either_winding", {4, 0, 0, 0, 2, 2},
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {1, 1}, {2, 1}, {3, 1}, {2, 2}}},
      {"vertical_line", {1, 0, 1, 3, 1, 1}, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
  };
  std::mt19937 rng(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_table_init();
    // The generator is shared, so each case gets a different texture. With identity source
    // coordinates, each drawn pixel must equal the source at the same place.
    ImageRecord* src = textured(8, 8, 13, rng);
    ImageRecord* dst = blank(8, 8, 13);
    std::vector<float> s(c.d.begin(), c.d.end());
    ASSERT_EQ(draw(src, dst, c.d, s), 0);
    std::set<std::pair<int32_t, int32_t>> want(c.drawn.begin(), c.drawn.end()), got;
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 8; ++x)
        if (!untouched(dst, x, y)) {
          got.insert({x, y});
          EXPECT_EQ(pic_pixel(dst, x, y), pic_pixel(src, x, y)) << x << "," << y;
        }
    EXPECT_EQ(got, want);
  }
}

// A source triangle beyond the source's edges repeats the source; one that
// lies a whole number of source sizes away draws as if moved back.
TEST_F(TriangleTest, WrappedAddressingRepeatsTheSource) {
  std::mt19937 rng(17);
  ImageRecord* src = textured(4, 3, 13, rng);
  ImageRecord* dst = blank(16, 16, 13);
  // The source coordinates equal the destination ones shifted by (-4,-3), one whole source size.
  // Destination (5,7) therefore reads source (1,4), which wraps to (1,1) = (5%4, 7%3).
  ASSERT_EQ(draw(src, dst, {0, 0, 15, 0, 0, 15}, {-4, -3, 11, -3, -4, 12}), 0);
  int drawn = 0;
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x)
      if (!untouched(dst, x, y)) {
        ++drawn;
        ASSERT_EQ(pic_pixel(dst, x, y), pic_pixel(src, x % 4, y % 3)) << x << "," << y;
      }
  // This guards against the check above passing on an almost empty draw.
  EXPECT_GT(drawn, 100);

  struct Case {
    const char* name;
    std::vector<float> moved;  // the same triangle a whole number of sizes away
  };
  // The offsets are whole multiples of the 4x3 source: 8,6 = 2 sizes; -40,-30 = -10 sizes; 4000 =
  // 1000 widths.
  const Case cases[] = {
      {"right_and_down", {1 + 8, 0 + 6, 3 + 8, 1 + 6, 1 + 8, 2 + 6}},
      {"left_and_up", {1 - 40, 0 - 30, 3 - 40, 1 - 30, 1 - 40, 2 - 30}},
      {"far_away", {1 + 4000, 0, 3 + 4000, 1, 1 + 4000, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRecord* a = blank(8, 8, 13);
    ImageRecord* b = blank(8, 8, 13);
    ASSERT_EQ(draw(src, a, {0, 0, 6, 3, 0, 6}, {1, 0, 3, 1, 1, 2}), 0);
    ASSERT_EQ(draw(src, b, {0, 0, 6, 3, 0, 6}, c.moved), 0);
    EXPECT_EQ(pixels_of(a), pixels_of(b));
  }
}

// The source's size in 16.16 units needs more than 32 bits once the source
// is 32,768 pixels wide or more (source coordinates themselves stay within
// 16,383): a source of 40,000 columns, addressed directly near column 16,370
// and wrapped from column -5 to its far right end.
TEST_F(TriangleTest, WideSourcesAddressTheirFarColumns) {
  std::mt19937 rng(23);
  ImageRecord* src = textured(40000, 2, 13, rng);
  // Base 16370 reads columns 16370..16377 directly. Base -5 wraps, so x=0 reads column
  // (-5+0+40000)%40000 = 39995.
  for (int32_t base : {16370, -5}) {
    SCOPED_TRACE(base);
    ImageRecord* dst = blank(8, 4, 13);
    const float b = float(base);
    ASSERT_EQ(draw(src, dst, {0, 0, 7, 0, 0, 3}, {b, 0, b + 7, 0, b, 3}), 0);
    // Rows 2 and 3 wrap onto rows 0 and 1 of the two-row source.
    int drawn = 0;
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 8; ++x)
        if (!untouched(dst, x, y)) {
          ++drawn;
          EXPECT_EQ(pic_pixel(dst, x, y), pic_pixel(src, (base + x + 40000) % 40000, y % 2))
              << x << "," << y;
        }
    // At least 15 of the 32 destination pixels must be drawn, so the column check is not vacuous.
    EXPECT_GE(drawn, 15);
  }
}

TEST_F(TriangleTest, PixelFormats) {
  // Palette source with clear colour 3: the destination keeps its pixels
  // under texels of index 3.
  ImageRecord* src = gfx_test_image(4, 4, 13);
  // Pixel i gets i%5, so index 3, the clear colour set next, appears at i = 3, 8 and 13.
  for (int32_t i = 0; i < 16; ++i) pic_set(src, i % 4, i / 4, uint32_t(i % 5));
  src->clear_color = 3;
  ImageRecord* dst = blank(4, 4, 13);
  ASSERT_EQ(draw(src, dst, {0, 0, 3, 0, 0, 3}, {0, 0, 3, 0, 0, 3}), 0);
  for (int32_t i = 0; i < 16; ++i) {
    int32_t x = i % 4, y = i / 4;
    // Only pixels with x+y <= 3 lie in the triangle (0,0),(3,0),(0,3), so the rest are skipped.
    if (x + y > 3) continue;
    EXPECT_EQ(pic_pixel(dst, x, y), i % 5 == 3 ? kUntouched : uint32_t(i % 5)) << x << "," << y;
  }
  // 32-bit: both blending mixes by alpha; either off stores the texel.
  struct Case {
    const char* name;
    bool src_off, dst_off;
  };
  const Case cases[] = {{"both_blend", false, false}, {"source_off", true, false}, {"dest_off", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRecord* s32 = gfx_test_image(2, 2, 32);
    for (int32_t i = 0; i < 4; ++i) pic_set(s32, i % 2, i / 2, 0x40FF8000);
    s32->blend_off = c.src_off;
    ImageRecord* d32 = blank(2, 2, 32);
    d32->blend_off = c.dst_off;
    ASSERT_EQ(draw(s32, d32, {0, 0, 1, 0, 0, 1}, {0, 0, 1, 0, 0, 1}), 0);
    // With either side's blending off the texel itself is expected. Otherwise the expected value
    // is pixel_blend of blank's 32-bit fill with the texel.
    const uint32_t want = c.src_off || c.dst_off ? 0x40FF8000u : pixel_blend(0xFF0000FF, 0x40FF8000);
    EXPECT_EQ(pic_pixel(d32, 0, 0), want);
  }
}

// The rasteriser gives a shown image what it gives a private one, as
// destination and as source: direct and wrapped addressing, edge exclusion,
// clear colours and blending.
TEST_F(TriangleTest, ShownImagesGetWhatPrivateImagesGet) {
  struct Case {
    const char* name;
    int32_t mode;
    bool shown_is_source;  // else the destination; the other image is 64 x 64
    int32_t clear;         // clear colour of a palette source
    bool blend;
    std::vector<int32_t> d;
    std::vector<float> s;
    bool exclude;
  };
  const Case cases[] = {
      {"direct_onto_8bit", 13, false, -1, false, {10, 5, 300, 40, 60, 190}, {0, 0, 63, 0, 0, 63},
       false},
      {"clipped_clear_excluded_onto_8bit", 13, false, 7, false, {-20, -10, 330, 100, 100, 210},
       {0.5f, 0.25f, 63.5f, 10, 3, 63.75f}, true},
      {"wrapped_onto_32bit", 32, false, -1, false, {0, 0, 319, 0, 0, 199},
       {-70, -20, 200, -20, -70, 150}, false},
      {"blended_onto_32bit", 32, false, -1, true, {5, 190, 310, 180, 150, 3},
       {0, 0, 63, 0, 0, 63}, false},
      {"from_8bit", 13, true, -1, false, {0, 0, 63, 0, 0, 63}, {10, 5, 300, 40, 60, 190}, false},
      {"wrapped_from_32bit", 32, true, -1, false, {0, 0, 63, 0, 0, 63},
       {-100, -50, 500, 30, 90, 400}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This reruns the fixture's setup, program-state reset included, before each case sets its own
    // screen mode.
    SetUp();
    // The shown page and its twin share seed 11, and both other images share seed 12. The two runs
    // therefore start from identical pixels.
    const ShownAndPrivate sp = shown_and_private(c.mode, 11);
    ImageRecord* other[2];
    random_images_alike(other, 64, 64, c.mode, 12);
    ImageRecord* dst[2];
    std::vector<uint32_t> before;
    for (int run = 0; run < 2; ++run) {
      // Run 0 draws with the shown image and run 1 with its private twin, using the same
      // arguments, so the two destinations must end up equal.
      ImageRecord* mine = run == 0 ? sp.shown : sp.twin;
      ImageRecord* src = c.shown_is_source ? mine : other[run];
      dst[run] = c.shown_is_source ? other[run] : mine;
      // Only a palette source takes the case's clear colour; a 32-bit source keeps its own.
      src->clear_color = c.mode == 32 ? src->clear_color : c.clear;
      src->blend_off = dst[run]->blend_off = c.blend ? 0 : 1;
      // The twin run's starting pixels are kept only to prove that the triangle changed something.
      if (run == 1) before = pixels_of(dst[run]);
      ASSERT_EQ(draw(src, dst[run], c.d, c.s, c.exclude), 0);
    }
    EXPECT_NE(pixels_of(dst[1]), before) << "the triangle drew nothing";
    EXPECT_EQ(pixels_of(dst[0]), pixels_of(dst[1]));
  }
}

// ---- the statement --------------------------------------------------------------------------------

int32_t handle_of(const ImageRecord* r) {
  // Handles are negated slot numbers, searched from slot 2 up to the first unused slot. An image
  // not found gives 0.
  for (int32_t slot = 2; slot < image_table.next_unused; ++slot)
    if (image_record(slot) == r) return -slot;
  return 0;
}

TEST_F(TriangleTest, StatementFailures) {
  struct Case {
    const char* name;
    int32_t src_mode, dst_mode;
    float s0;        // first source x
    float d0;        // first destination x
    int32_t source;  // 0: the made source
    uint32_t given;
    int32_t error;
  };
  // limit - 1.0f lies below this bound and must succeed, while ±16384 and beyond must fail.
  const float limit = (16383.0f * 65536.0f + 32678.0f) / 65536.0f;
  const Case cases[] = {
      {"z_with_software_source", 13, 13, 0, 0, 0, TRIANGLE_Z2, ERR_ILLEGAL_FUNCTION_CALL},
      {"32bit_onto_palette", 32, 13, 0, 0, 0, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"palette_onto_32bit", 13, 32, 0, 0, 0, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"text_destination", 13, 0, 0, 0, 0, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"nan_source_coordinate", 13, 13, NAN, 0, 0, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"source_coordinate_beyond_limit", 13, 13, 16384.0f, 0, 0, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"negative_source_beyond_limit", 13, 13, -16384.0f, 0, 0, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"huge_source_coordinate", 13, 13, 1e30f, 0, 0, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"source_at_limit_is_fine", 13, 13, limit - 1.0f, 0, 0, 0, 0},
      {"destination_beyond_16383", 13, 13, 0, 16384, 0, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"destination_nan", 13, 13, 0, NAN, 0, 0, ERR_ILLEGAL_FUNCTION_CALL},
      {"destination_at_16383_is_fine", 13, 13, 0, 16383, 0, 0, 0},
      {"source_handle_beyond_table", 13, 13, 0, 0, -3000, 0, ERR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_table_init();
    ImageRecord* src = gfx_test_image(4, 4, c.src_mode);
    ImageRecord* dst = gfx_test_image(4, 4, c.dst_mode);
    // The arguments are: option, three source x,y pairs, source handle, three destination x,y,z
    // triples, destination handle, smoothing and the given flags. The handle flags make both
    // handles count. A nonzero c.source, such as -3000, replaces the made source.
    triangle_map(0, c.s0, 0, 3, 0, 0, 3, c.source ? c.source : handle_of(src), c.d0, 0, 0, 3, 0,
                 0, 0, 3, 0, handle_of(dst), 0,
                 c.given | TRIANGLE_SOURCE_HANDLE | TRIANGLE_DEST_HANDLE);
    EXPECT_EQ(take_error(), c.error);
  }
  // Nothing happens while an error is pending.
  image_table_init();
  std::mt19937 rng1(1);
  ImageRecord* src = textured(4, 4, 13, rng1);
  ImageRecord* dst = blank(4, 4, 13);
  // The pending overflow must survive the call, and the destination must stay untouched.
  error_raise(ERR_OVERFLOW);
  image_source = src;
  image_dest = dst;
  triangle_map(0, 0, 0, 3, 0, 0, 3, 0, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 0);
  EXPECT_EQ(take_error(), ERR_OVERFLOW);
  EXPECT_TRUE(untouched(dst, 0, 0));
  // Without handles: image_source onto image_dest, rounded destination
  // vertices (ties to even: 0.5 -> 0, 2.5 -> 2).
  triangle_map(0, 0, 0, 3, 0, 0, 3, 0, 0.5f, 0.5f, 0, 2.5f, 0, 0, 0, 2.5f, 0, 0, 0, 0);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(pic_pixel(dst, 0, 0), pic_pixel(src, 0, 0));
  EXPECT_FALSE(untouched(dst, 2, 0));
  EXPECT_TRUE(untouched(dst, 3, 0));
}

// ---- hardware commands and the depth statement ----------------------------------------------------------

TEST_F(TriangleTest, HardwareTrianglesQueueCommands) {
  // Every command queued below must carry this serial, 9, as its order.
  frame_ring.next_serial.store(9);
  const int32_t source = hardware_new(16, 16);
  const int32_t dest = hardware_new(64, 64);
  struct Case {
    const char* name;
    int32_t option;
    int32_t dest;
    uint32_t given;
    int64_t kind;
    int32_t destination;  // command value; 0 means the hardware image's index
    int32_t cull, depth;
  };
  // The image is given depth mode 2 and layer 1 depth mode 0. The 3D cases on those targets expect
  // these values in the command.
  hardware_image_get(dest)->depth_mode = 2;
  hardware_layer_depth_modes[1] = 0;
  // In the destination column, 1 stands for the hardware image's index; other values are the
  // literal command value, so layer 1 gives -1 and layer 0 gives 0.
  const Case cases[] = {
      {"2d_layer_0", 0, 0, 0, HARDWARE_CMD_TRIANGLE_2D, 0, 0, 0},
      {"3d_layer_1_cull_1", 1, 1, TRIANGLE_Z1, HARDWARE_CMD_TRIANGLE_3D, -1, 1, 0},
      {"3d_image_cull_2", 2, dest, TRIANGLE_Z3 | TRIANGLE_OPTION, HARDWARE_CMD_TRIANGLE_3D, 1, 2, 2},
      {"3d_layer_0_other_option", 7, 0, TRIANGLE_Z2 | TRIANGLE_OPTION, HARDWARE_CMD_TRIANGLE_3D, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three destination triples are (10,11,0.5), (12,13,0.25) and (14,15,0.125). So
    // destination_xyz[7] is the third vertex's y and [8] its z, and only 3D commands are checked
    // for z values.
    triangle_map(c.option, 1, 2, 3, 4, 5, 6, source, 10, 11, 0.5f, 12, 13, 0.25f, 14, 15, 0.125f,
                 c.dest, 3, c.given);
    ASSERT_EQ(take_error(), 0);
    const HardwareCommand* cmd = last_command();
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->kind, c.kind);
    EXPECT_EQ(cmd->source, hardware_image_index(source));
    EXPECT_EQ(cmd->destination, c.destination == 1 ? hardware_image_index(dest) : c.destination);
    EXPECT_EQ(std::vector<float>(cmd->source_xy, cmd->source_xy + 6),
              (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(cmd->destination_xyz[0], 10.0f);
    EXPECT_EQ(cmd->destination_xyz[7], 15.0f);
    if (c.kind == HARDWARE_CMD_TRIANGLE_3D) {
      EXPECT_EQ(cmd->destination_xyz[2], 0.5f);
      EXPECT_EQ(cmd->destination_xyz[8], 0.125f);
      EXPECT_EQ(cmd->cull_mode, c.cull);
      EXPECT_EQ(cmd->depth_mode, c.depth);
    }
    EXPECT_EQ(cmd->smoothing, 3);
    EXPECT_EQ(cmd->blend, 1);
    EXPECT_EQ(cmd->order, 9);
  }
  // Turning blending off on the source image makes the next command's blend 0.
  hardware_image_get(source)->blending_off = 1;
  triangle_map(0, 0, 0, 1, 0, 0, 1, source, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0);
  EXPECT_EQ(last_command()->blend, 0);

  const Case failures[] = {
      {"option_on_2d", 1, 0, TRIANGLE_OPTION, 0, 0, 0, 0},
      {"layer_above_1", 0, 2, 0, 0, 0, 0, 0},
      {"program_image_destination", 0, -2, 0, 0, 0, 0, 0},
  };
  const int32_t errors[] = {ERR_ILLEGAL_FUNCTION_CALL, ERR_ILLEGAL_FUNCTION_CALL, ERR_INVALID_HANDLE};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(failures[i].name);
    // A failing call must report its error and queue no command, leaving the last index unchanged.
    const int32_t before = hardware_commands.last.load();
    triangle_map(failures[i].option, 0, 0, 1, 0, 0, 1, source, 0, 0, 0, 1, 0, 0, 0, 1, 0,
                 failures[i].dest, 0, failures[i].given);
    EXPECT_EQ(take_error(), errors[i]);
    EXPECT_EQ(hardware_commands.last.load(), before);
  }
}

TEST_F(TriangleTest, DepthBufferStatement) {
  // Depth state is reset before the cases and again at the end. The cases share that state in
  // order, so each row's expected modes include the earlier rows' changes, and a failing row
  // leaves all three unchanged.
  triangle_state_reset();
  const int32_t image = hardware_new(8, 8);
  struct Case {
    const char* name;
    int32_t option, target;
    uint32_t given;
    int32_t error;
    int32_t layer0, layer1, image_mode;
  };
  const Case cases[] = {
      {"off_layer_0_by_default", 2, 5, 0, 0, 0, 1, 1},
      {"locked_layer_1", 3, 1, 1, 0, 0, 2, 1},
      {"on_layer_0", 1, 0, 1, 0, 1, 2, 1},
      {"off_image", 2, image, 1, 0, 1, 2, 0},
      {"locked_image", 3, image, 1, 0, 1, 2, 2},
      {"on_image", 1, image, 1, 0, 1, 2, 1},
      {"unknown_option_changes_nothing", 9, 1, 1, 0, 1, 2, 1},
      {"target_above_1", 1, 2, 1, ERR_ILLEGAL_FUNCTION_CALL, 1, 2, 1},
      {"program_image_target", 1, -2, 1, ERR_INVALID_HANDLE, 1, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    depth_buffer_mode_set(c.option, c.target, c.given);
    EXPECT_EQ(take_error(), c.error);
    EXPECT_EQ(hardware_layer_depth_modes[0], c.layer0);
    EXPECT_EQ(hardware_layer_depth_modes[1], c.layer1);
    EXPECT_EQ(hardware_image_get(image)->depth_mode, c.image_mode);
  }
  // None of the mode changes above queued a command; only the clear option does.
  EXPECT_EQ(hardware_commands.last.load(), 0);
  frame_ring.next_serial.store(5);
  depth_buffer_mode_set(DEPTH_OPTION_CLEAR, 1, 1);
  const HardwareCommand* c = last_command();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, HARDWARE_CMD_DEPTH_CLEAR);
  // Clearing layer 1 addresses destination -1, while clearing an image addresses that image's
  // hardware index.
  EXPECT_EQ(c->destination, -1);
  EXPECT_EQ(c->order, 5);
  depth_buffer_mode_set(DEPTH_OPTION_CLEAR, image, 1);
  EXPECT_EQ(last_command()->destination, hardware_image_index(image));
  triangle_state_reset();
}

}  // namespace
