// Flood fill: the colour fills on both depths and the tiled fill, checked
// against a plain depth-first search written here, and the tile decoders.
#include "runtime/graphics/flood_fill.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/string_engine.h"
#include "runtime/graphics/tile_pattern.h"
#include "runtime/screen/view.h"
#include "tests/graphics/graphics_support.h"
#include "tests/support/runtime_setup.h"

namespace {

// Each test starts from the text-screen setup, and the error state is cleared afterwards.
class FloodFillTest : public testing::Test {
 protected:
  void SetUp() override { runtime_text_screen_setup(); }
  void TearDown() override { error_state_reset(); }
};

// The pixels come out row by row, so index y * width + x matches region_of's layout.
std::vector<uint32_t> all_pixels(const ImageRecord* img) {
  std::vector<uint32_t> v;
  for (int32_t y = 0; y < img->height; ++y)
    for (int32_t x = 0; x < img->width; ++x) v.push_back(pic_pixel(img, x, y));
  return v;
}

// The 4-connected region of pixels not equal to `border` (compared through
// `key`) around (sx, sy) inside the box, by a depth-first search with an
// explicit stack: 1 marks a pixel of the region.
template <class Key>
std::vector<uint8_t> region_of(const ImageRecord* img, int32_t sx, int32_t sy, int32_t left,
                               int32_t top, int32_t right, int32_t bottom, uint32_t border,
                               Key key) {
  // A start outside the box gives an empty region. `seen` is kept apart from `in` so that a border
  // pixel is visited once and never marked. Neighbours outside the box are pushed anyway and
  // dropped when popped. A start pixel whose key equals the border gives an empty region.
  int32_t w = img->width;
  std::vector<uint8_t> in(size_t(w) * img->height, 0);
  if (sx < left || sx > right || sy < top || sy > bottom) return in;
  std::vector<std::pair<int32_t, int32_t>> stack{{sx, sy}};
  std::vector<uint8_t> seen(in.size(), 0);
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x < left || x > right || y < top || y > bottom) continue;
    size_t i = size_t(y) * w + x;
    if (seen[i]) continue;
    seen[i] = 1;
    if (key(pic_pixel(img, x, y)) == border) continue;
    in[i] = 1;
    stack.push_back({x - 1, y});
    stack.push_back({x + 1, y});
    stack.push_back({x, y - 1});
    stack.push_back({x, y + 1});
  }
  return in;
}

// Every work area's visited map must be all zero again after a fill, because the next fill reuses
// it without clearing.
bool visited_maps_clear() {
  for (const FloodWork* w :
       {&flood_work_indexed, &flood_work_rgba, &flood_work_rgba_blend, &flood_work_tiled}) {
    for (size_t i = 0; i < w->visited_size; ++i)
      if (w->visited[i]) return false;
  }
  return true;
}

// ---- colour fills against the search ------------------------------------------------------

struct RandomFillCase {
  const char* name;
  int32_t mode;
  bool blend_off;
  uint32_t alpha;   // alpha of the 32-bit fill colour
  bool with_view;
  bool screen_form;
};

// Random images of a few colours, random views, borders and start points:
// the fill paints exactly the region the search finds, each pixel once, and
// nothing else.
TEST_F(FloodFillTest, FillEqualsTheFourConnectedRegion) {
  const RandomFillCase cases[] = {
      {"8bit", 256, false, 255, false, false},
      {"8bit_view", 256, false, 255, true, false},
      {"8bit_view_screen_form", 256, false, 255, true, true},
      {"2bit_mode1", 1, false, 255, true, false},
      {"32bit_blend_off", 32, true, 0x80, true, false},
      {"32bit_opaque", 32, false, 255, true, true},
      {"32bit_halfway", 32, false, 128, true, false},
      {"32bit_blended", 32, false, 77, false, false},
  };
  // The fixed seed makes every round reproducible.
  std::mt19937 rng(4711);
  for (const RandomFillCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 60; ++round) {
      SetUp();
      // Images range from 1 x 1 to 40 x 30.
      int32_t w = 1 + int32_t(rng() % 40), h = 1 + int32_t(rng() % 30);
      ImageRecord* img = gfx_test_image(w, h, c.mode);
      img->blend_off = c.blend_off;
      const uint32_t palette32[] = {0xFF000000u, 0xFF102030u, 0x80405060u, 0x00A0B0C0u};
      int density = 1 + int(rng() % 4);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          // A pixel is non-zero with probability density/8; for example, density 1 colours about
          // one pixel in eight with 1 to 3. On indexed images the value is masked by color_mask.
          uint32_t k = rng() % 8 < uint32_t(density) ? 1 + rng() % 3 : 0;
          pic_set(img, x, y, c.mode == 32 ? palette32[k] : k & img->color_mask);
        }
      int32_t vx1 = 0, vy1 = 0, vx2 = w - 1, vy2 = h - 1;
      if (c.with_view) {
        // Random corners are sorted so the view always has vx1 <= vx2 and vy1 <= vy2.
        vx1 = int32_t(rng() % w), vx2 = int32_t(rng() % w);
        vy1 = int32_t(rng() % h), vy2 = int32_t(rng() % h);
        if (vx1 > vx2) std::swap(vx1, vx2);
        if (vy1 > vy2) std::swap(vy1, vy2);
        gfx_view_set(vx1, vy1, vx2, vy2, 0, 0,
                     GFX_VIEW_COORDS | (c.screen_form ? GFX_VIEW_SCREEN : 0));
      }
      // The origin is read after the view is set. gfx_paint takes view-relative coordinates, so
      // passing sx - origin_x lands on device column sx.
      int32_t origin_x = img->view_origin_x, origin_y = img->view_origin_y;
      // The start may lie up to 2 pixels outside the image on any side (range -2 to w+1), which
      // covers starts that paint nothing.
      int32_t sx = int32_t(rng() % (w + 4)) - 2, sy = int32_t(rng() % (h + 4)) - 2;
      uint32_t border_pick = rng() % 4;
      uint32_t border = c.mode == 32 ? palette32[border_pick] : border_pick;
      // A 32-bit fill gets the case's alpha in its top byte and a random RGB; an indexed fill is 1
      // to 3.
      uint32_t fill = c.mode == 32 ? (c.alpha << 24 | (rng() & 0xFFFFFF)) : 1 + rng() % 3;
      // One round in four gives no border, and then the fill colour itself acts as the border.
      bool border_given = rng() % 4 != 0;
      uint32_t effective_border = border_given ? border : fill;
      // On indexed images the border is masked, so it compares with the masked pixel keys.
      if (c.mode != 32) effective_border &= img->color_mask;
      std::vector<uint32_t> before = all_pixels(img);
      std::vector<uint8_t> region =
          region_of(img, sx, sy, vx1, vy1, vx2, vy2, effective_border, [&](uint32_t v) {
            return c.mode == 32 ? v : v & img->color_mask;
          });

      gfx_paint(float(sx - origin_x), float(sy - origin_y), int32_t(fill), int32_t(border), 0,
                GFX_PAINT_FILL | (border_given ? GFX_PAINT_BORDER : 0));
      ASSERT_EQ(error_pending.load(), 0);
      std::vector<uint32_t> after = all_pixels(img);
      for (size_t i = 0; i < after.size(); ++i) {
        uint32_t want = before[i];
        // A 32-bit region pixel is expected as one blend of its old value, or the raw fill when
        // blending is off. A second pass over a pixel would make it differ.
        if (region[i]) {
          if (c.mode != 32)
            want = fill & img->color_mask;
          else
            want = c.blend_off ? fill : pixel_blend(before[i], fill);
        }
        ASSERT_EQ(after[i], want) << "pixel " << i % w << "," << i / w << " round " << round;
      }
      // The cursor ends on the start point in view coordinates, even when nothing was painted.
      EXPECT_EQ(img->gcursor_x, float(sx - origin_x));
      EXPECT_EQ(img->gcursor_y, float(sy - origin_y));
      EXPECT_EQ(img->last_color, c.mode == 32 ? fill : fill & img->color_mask);
    }
  }
  EXPECT_TRUE(visited_maps_clear());
}

// ---- the rules around the search --------------------------------------------------------

TEST_F(FloodFillTest, SmallPictures) {
  struct Case {
    const char* name;
    Picture start;
    int32_t x, y;
    int32_t fill, border, mask;
    Picture want;
  };
  // Cases. A diagonal line holds, because only 4-connected steps count. A start on the border
  // paints nothing. Without GFX_PAINT_BORDER, the fill colour 3 stops the fill. With no
  // GFX_PAINT_FILL, the masked foreground 0x0F is used.
  const Case cases[] = {
      {"border_holds_diagonal_line",
       {"...1", "..1.", ".1..", "1..."}, 0, 0, 2, 1, GFX_PAINT_FILL | GFX_PAINT_BORDER,
       {"2221", "221.", "21..", "1..."}},
      {"start_on_border_paints_nothing",
       {"....", ".11.", ".11.", "...."}, 1, 1, 2, 1, GFX_PAINT_FILL | GFX_PAINT_BORDER,
       {"....", ".11.", ".11.", "...."}},
      {"no_border_stops_at_fill_colour",
       {"..3.", "333.", "....", "...."}, 0, 0, 3, 0, GFX_PAINT_FILL,
       {"333.", "333.", "....", "...."}},
      {"other_colours_are_painted_over",
       {".2..", ".1..", ".1..", ".1.."}, 0, 3, 4, 1, GFX_PAINT_FILL | GFX_PAINT_BORDER,
       {"4444", "4144", "4144", "4144"}},
      {"foreground_is_the_default_fill",
       {"....", "1111", "....", "...."}, 3, 0, 0, 1, GFX_PAINT_BORDER,
       {"ffff", "1111", "....", "...."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ImageRecord* img = gfx_test_image(4, 4, 256);
    img->fg_color = 0x10F;  // masked to 0x0F
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 4; ++x) pic_set(img, x, y, uint32_t(c.start[y][x] == '.' ? 0 : c.start[y][x] - '0'));
    gfx_paint(float(c.x), float(c.y), c.fill, c.border, 0, c.mask);
    ASSERT_EQ(error_pending.load(), 0);
    Picture want = c.want;
    for (auto& row : want)
      for (char& ch : row)
        if (ch == 'f') ch = '?';  // 0x0F has no picture character
    EXPECT_EQ(pic_read(img), want);
    EXPECT_EQ(img->gcursor_x, float(c.x));
    EXPECT_EQ(img->gcursor_y, float(c.y));
  }
}

TEST_F(FloodFillTest, FillInsideAViewNeverLeavesIt) {
  ImageRecord* img = gfx_test_image(12, 8, 256);
  // The view spans device (3,2)-(7,5), so the start (1,1) is device (4,3). Border 9 does not
  // occur, so the whole view is filled.
  gfx_view_set(3, 2, 7, 5, 0, 0, GFX_VIEW_COORDS);
  gfx_paint(1, 1, 5, 9, 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);
  Picture want(8, std::string(12, '.'));
  for (int32_t y = 2; y <= 5; ++y)
    for (int32_t x = 3; x <= 7; ++x) want[y][x] = '5';
  EXPECT_EQ(pic_read(img), want);
  // A start outside the view paints nothing but moves the cursor.
  gfx_paint(-1, 0, 6, 9, 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);
  EXPECT_EQ(pic_read(img), want);
  EXPECT_EQ(img->gcursor_x, -1.0f);
}

TEST_F(FloodFillTest, StartPointGoesThroughTheWindow) {
  ImageRecord* img = gfx_test_image(11, 11, 256);
  for (int32_t x = 0; x < 11; ++x) pic_set(img, x, 5, 1);
  gfx_window_set(0, 0, 10, 10, GFX_WINDOW_COORDS);  // y up: world y 8 is pixel row 2
  // The wall is row 5. Column 7 must be 2 above it and untouched below, and the cursor is kept in
  // world units.
  gfx_paint(3, 8, 2, 1, 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);
  for (int32_t y = 0; y < 11; ++y)
    EXPECT_EQ(pic_pixel(img, 7, y), y < 5 ? 2u : y == 5 ? 1u : 0u) << y;
  EXPECT_EQ(img->gcursor_x, 3.0f);
  EXPECT_EQ(img->gcursor_y, 8.0f);
}

TEST_F(FloodFillTest, RelativeStartMovesFromTheCursor) {
  ImageRecord* img = gfx_test_image(6, 3, 256);
  for (int32_t y = 0; y < 3; ++y) pic_set(img, 2, y, 1);
  img->gcursor_x = 1;
  img->gcursor_y = 1;
  // The relative start is the cursor (1,1) plus (3,0), giving (4,1), right of the wall at x = 2.
  // Columns 3 to 5 are filled and the cursor becomes 4.
  gfx_paint(3, 0, 4, 1, 0, GFX_PAINT_RELATIVE | GFX_PAINT_FILL | GFX_PAINT_BORDER);
  EXPECT_EQ(pic_read(img), (Picture{"..1444", "..1444", "..1444"}));
  EXPECT_EQ(img->gcursor_x, 4.0f);
}

TEST_F(FloodFillTest, Refusals) {
  struct Case {
    const char* name;
    int32_t mode;
    int32_t mask;
  };
  const Case cases[] = {
      {"background_argument", 256, GFX_PAINT_FILL | GFX_PAINT_BACKGROUND},
      {"background_argument_32bit", 32, GFX_PAINT_BACKGROUND},
      {"text_destination", 0, GFX_PAINT_FILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ImageRecord* img = gfx_test_image(8, 8, c.mode);
    img->gcursor_x = 2;
    gfx_paint(1, 1, 3, 0, 0, c.mask);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    EXPECT_EQ(img->gcursor_x, 2.0f);  // a refused statement changes nothing
  }
  // A pending error: nothing happens.
  SetUp();
  ImageRecord* img = gfx_test_image(4, 4, 256);
  error_raise(ERR_OVERFLOW);
  gfx_paint(0, 0, 3, 0, 0, GFX_PAINT_FILL);
  EXPECT_EQ(pic_pixel(img, 0, 0), 0u);
  // The 4-byte routines refuse 1-byte images when called directly.
  SetUp();
  gfx_test_image(4, 4, 256);
  // A 4-byte routine called directly must raise the error itself, not rely on gfx_paint's checks.
  paint_flood_rgba(0, 0, 3, 0, GFX_PAINT_FILL);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

TEST_F(FloodFillTest, TranslucentFillBlendsEachPixelOnce) {
  ImageRecord* img = gfx_test_image(16, 9, 32);
  for (int32_t y = 0; y < 9; ++y)
    for (int32_t x = 0; x < 16; ++x) pic_set(img, x, y, 0xFF000000u | uint32_t(x * 16 + y) * 0x010101u);
  std::vector<uint32_t> before = all_pixels(img);
  const uint32_t colours[] = {0x80FF8040u, 0x7F20FF60u, 0x33FFFFFFu, 0x00123456u};
  for (uint32_t fill : colours) {
    SCOPED_TRACE(fill);
    for (size_t i = 0; i < before.size(); ++i) pic_set(img, int32_t(i % 16), int32_t(i / 16), before[i]);
    gfx_paint(5, 5, int32_t(fill), 0x01020304, 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);
    std::vector<uint32_t> after = all_pixels(img);
    for (size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i], pixel_blend(before[i], fill));
  }
}

// An H-tree drawn on a doubled grid: every branch has the same length, so
// all 4^9 leaves (and the pixels just before them) are reached in the same
// generation of the search, far more than the 65,536 entries a queue starts
// with. The fill must still paint the whole tree and keep the grown queues.
void h_tree(std::vector<uint8_t>& on, int32_t size, int32_t cx, int32_t cy, int32_t half) {
  // Grid coordinates are doubled, so each segment is a one-pixel-wide line with blank pixels
  // between parallel branches. It requires x1 <= x2 and y1 <= y2, which every call keeps.
  auto line = [&](int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    for (int32_t y = 2 * y1; y <= 2 * y2; ++y)
      for (int32_t x = 2 * x1; x <= 2 * x2; ++x) on[size_t(y) * size + x] = 1;
  };
  line(cx - half, cy, cx + half, cy);
  line(cx - half, cy - half, cx - half, cy + half);
  line(cx + half, cy - half, cx + half, cy + half);
  // Starting at 256, halving gives nine levels; the last is half = 1.
  if (half == 1) return;
  for (int32_t dx : {-half, half})
    for (int32_t dy : {-half, half}) h_tree(on, size, cx + dx, cy + dy, half / 2);
}

TEST_F(FloodFillTest, TreeRegionGrowsTheQueuesAndKeepsThem) {
  // reach = 256 + 128 + ... + 1 = 511, so a tree centred at reach fits in grid 0..1022, that is
  // pixels 0..2044.
  const int32_t half = 256, reach = 2 * half - 1;      // branch span on the grid
  const int32_t size = 2 * (2 * reach) + 1;            // 2045 pixels
  std::vector<uint8_t> on(size_t(size) * size, 0);
  h_tree(on, size, reach, reach, half);
  ImageRecord* img = gfx_test_image(size, size, 256);
  // Tree pixels become 0 and everything else becomes wall colour 1.
  for (size_t i = 0; i < on.size(); ++i) img->pixels.store(i, on[i] ? 0 : 1);  // walls are 1
  // The centre pixel lies on the top-level horizontal bar, so the whole tree is reachable from it.
  gfx_paint(float(2 * reach), float(2 * reach), 2, 1, 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);
  ASSERT_EQ(error_pending.load(), 0);
  size_t painted = 0;
  for (size_t i = 0; i < on.size(); ++i) {
    ASSERT_EQ(img->pixels.load(i), on[i] ? 2 : 1) << "pixel " << i % size << "," << i / size;
    painted += on[i];
  }
  // 262144 is 4^9, so this requires more than four painted pixels per leaf.
  EXPECT_GT(painted, size_t(4) * 262144);
  EXPECT_GT(flood_work_indexed.queue[0].capacity, FLOOD_QUEUE_FIRST);
  EXPECT_GT(flood_work_indexed.queue[1].capacity, FLOOD_QUEUE_FIRST);
  // The grown capacity is kept, so the second fill must neither shrink nor reallocate the queue.
  size_t kept = flood_work_indexed.queue[0].capacity;
  // A second fill of the same tree finds the grown storage and fills the same.
  gfx_paint(float(2 * reach), float(2 * reach), 3, 1, 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);
  for (size_t i = 0; i < on.size(); ++i) ASSERT_EQ(img->pixels.load(i), on[i] ? 3 : 1);
  EXPECT_EQ(flood_work_indexed.queue[0].capacity, kept);
  EXPECT_TRUE(visited_maps_clear());
}

TEST_F(FloodFillTest, LargeImagesGrowTheVisitedMapAndLeaveItClear) {
  // Each image holds 700,000 pixels. The first fill paints right of the wall at x = 600 and the
  // second paints left of it. blend_off makes 32-bit pixels take the given values unblended. The
  // check samples every 7th row and 3rd column.
  for (const Depth& d : kDepths) {
    SCOPED_TRACE(d.name);
    SetUp();
    ImageRecord* img = gfx_test_image(1000, 700, d.mode);
    img->blend_off = 1;
    uint32_t wall = pic_colour(img, 1), paint = pic_colour(img, 2), again = pic_colour(img, 3);
    for (int32_t y = 0; y < 700; ++y) pic_set(img, 600, y, wall);
    gfx_paint(999, 699, int32_t(paint), int32_t(wall), 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);
    gfx_paint(0, 0, int32_t(again), int32_t(wall), 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);
    ASSERT_EQ(error_pending.load(), 0);
    for (int32_t y = 0; y < 700; y += 7)
      for (int32_t x = 0; x < 1000; x += 3)
        ASSERT_EQ(pic_pixel(img, x, y), x < 600 ? again : x == 600 ? wall : paint);
    EXPECT_TRUE(visited_maps_clear());
  }
  // The maps must have grown to at least one entry per pixel of the 1000 x 700 images.
  EXPECT_GE(flood_work_indexed.visited_size, size_t(700000));
  EXPECT_GE(flood_work_rgba.visited_size, size_t(700000));
}

// ---- tiles ----------------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  int32_t mode;
  std::string tile;
  int32_t width;
  int64_t height;
  std::vector<std::string> rows;  // expected pixel values, one hex digit each
};

TEST(TilePattern, DecodersByMode) {
  const DecodeCase cases[] = {
      {"mode2", 2, "\xAA\x0F", 8, 2, {"10101010", "00001111"}},
      {"mode1", 1, "\x1B\xE4", 4, 2, {"0123", "3210"}},
      {"mode13", 13, "\x05\x0C\x07", 1, 3, {"5", "c", "7"}},
      {"mode12_one_row", 12, "\x80\x40\x20\x10", 8, 1, {"12480000"}},
      {"mode12_missing_planes", 12, std::string("\xFF\x00\x00\x00\xF0", 5), 8, 2, {"11111111", "11110000"}},
      {"mode256_planar", 256, "\x01\x01\x01\x01\x81", 8, 2, {"0000000f", "10000001"}},
      {"mode11_planar", 11, "\x01\x02\x04\x08", 8, 1, {"00008421"}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The descriptor only points into the case's bytes; nothing is allocated.
    StringDescriptor s{};
    s.data = reinterpret_cast<uint8_t*>(const_cast<char*>(c.tile.data()));
    s.length = int32_t(c.tile.size());
    TileDecoder d = tile_decoder_for_mode(c.mode);
    // Starting at -1 shows whether size() failed to write either output.
    int32_t w = -1;
    int64_t h = -1;
    d.size(&s, &w, &h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    ASSERT_EQ(int64_t(c.rows.size()), c.height);
    for (int64_t r = 0; r < h; ++r)
      for (int32_t col = 0; col < w; ++col)
        EXPECT_EQ(d.pixel(&s, col, r), std::stoul(std::string(1, c.rows[r][col]), nullptr, 16))
            << "column " << col << " row " << r;
  }
}

StringDescriptor* tile_of(const std::string& bytes) { return heap_var(bytes); }

TEST_F(FloodFillTest, TiledFillIsAnchoredToTheImage) {
  // Mode 2 with 0xAA: 1 at even x, 0 at odd x, wherever the fill starts.
  for (int32_t start : {0, 1, 5}) {
    SCOPED_TRACE(start);
    SetUp();
    ImageRecord* img = gfx_test_image(9, 3, 2);
    gfx_paint_tiled(float(start), 1, tile_of("\xAA"), 1, 0, GFX_PAINT_TILE);
    ASSERT_EQ(error_pending.load(), 0);
    EXPECT_EQ(pic_read(img), (Picture{"1.1.1.1.1", "1.1.1.1.1", "1.1.1.1.1"}));
  }
  // A four-plane tile of 5 bytes has two rows; the second row's missing
  // plane bytes count as 0.
  ImageRecord* img = gfx_test_image(8, 4, 12);
  img->last_color = 9;
  // Border 15 does not occur, so the whole 8 x 4 image takes the two tile rows in turn by y mod 2.
  gfx_paint_tiled(3, 2, tile_of(std::string("\x0F\x0F\x00\x00\xF0", 5)), 15, 0, GFX_PAINT_TILE);
  ASSERT_EQ(error_pending.load(), 0);
  EXPECT_EQ(pic_read(img), (Picture{"....3333", "1111....", "....3333", "1111...."}));
  EXPECT_EQ(img->last_color, 9u);  // the drawing colour stays
}

TEST_F(FloodFillTest, TallTilesKeepTheirFullHeight) {
  // Mode 13: one column, one row per byte; 150 rows are far more than the
  // decoded grid holds.
  std::string bytes;
  // Byte i is 1 + i, so the row read at y must be 1 + y mod 150.
  for (int i = 0; i < 150; ++i) bytes.push_back(char(1 + i));
  ImageRecord* img = gfx_test_image(3, 400, 13);
  gfx_paint_tiled(1, 399, tile_of(bytes), 0xFF, 0, GFX_PAINT_TILE);
  ASSERT_EQ(error_pending.load(), 0);
  for (int32_t y = 0; y < 400; ++y)
    for (int32_t x = 0; x < 3; ++x) ASSERT_EQ(pic_pixel(img, x, y), uint32_t(1 + y % 150)) << y;
  // The four-plane modes: 4 bytes per row, 300 rows.
  std::string planar;
  // Row r sets plane 0 on odd rows and plane 2 when r is a multiple of 3, so the pixel is (r & 1)
  // | 4 for those rows.
  for (int r = 0; r < 300; ++r) planar += std::string{char(r & 1 ? 0xFF : 0), 0, char(r % 3 == 0 ? 0xFF : 0), 0};
  img = gfx_test_image(8, 600, 12);
  gfx_paint_tiled(0, 0, tile_of(planar), 0xF, 0, GFX_PAINT_TILE);
  for (int32_t y = 0; y < 600; ++y) {
    int r = y % 300;
    ASSERT_EQ(pic_pixel(img, 4, y), uint32_t((r & 1) | (r % 3 == 0 ? 4 : 0))) << y;
  }
}

// The tiled fill against the search and the decoder model, on random images
// and tiles of every decoder.
TEST_F(FloodFillTest, TiledFillEqualsTheRegionWithTheTile) {
  std::mt19937 rng(99);
  for (int32_t mode : {1, 2, 7, 12, 13, 256}) {
    SCOPED_TRACE(mode);
    for (int round = 0; round < 40; ++round) {
      SetUp();
      int32_t w = 1 + int32_t(rng() % 30), h = 1 + int32_t(rng() % 30);
      ImageRecord* img = gfx_test_image(w, h, mode);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) pic_set(img, x, y, rng() % 3 == 0 ? 1 : 0);
      std::string bytes;
      // Tiles are 1 to 12 random bytes, so every decoder sees short and partial rows.
      for (uint32_t n = 1 + rng() % 12; n > 0; --n) bytes.push_back(char(rng()));
      StringDescriptor* tile = tile_of(bytes);
      int32_t sx = int32_t(rng() % w), sy = int32_t(rng() % h);
      uint32_t border = rng() % 2;
      std::vector<uint32_t> before = all_pixels(img);
      std::vector<uint8_t> region = region_of(img, sx, sy, 0, 0, w - 1, h - 1, border,
                                              [&](uint32_t v) { return v & img->color_mask; });
      gfx_paint_tiled(float(sx), float(sy), tile, int32_t(border), 0, GFX_PAINT_TILE);
      ASSERT_EQ(error_pending.load(), 0);
      TileDecoder d = tile_decoder_for_mode(mode);
      int32_t tw;
      int64_t th;
      d.size(tile, &tw, &th);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          size_t i = size_t(y) * w + x;
          // Expected region pixels are the decoded tile at (x mod tw, y mod th), masked; all other
          // pixels keep their old values.
          uint32_t want = region[i] ? d.pixel(tile, x % tw, y % th) & img->color_mask : before[i];
          ASSERT_EQ(pic_pixel(img, x, y), want) << x << "," << y;
        }
    }
  }
  EXPECT_TRUE(visited_maps_clear());
}

TEST_F(FloodFillTest, TiledFillRefusals) {
  struct Case {
    const char* name;
    int32_t mode;
    const char* tile;  // null: no tile
    int32_t mask;
  };
  // Each case lacks one requirement: the tile flag, a tile, a non-empty tile, an indexed image, or
  // a pixel image. Each must raise the error and leave the pixels as they were.
  const Case cases[] = {
      {"no_tile_flag", 12, "\x01", 0},
      {"no_tile", 12, nullptr, GFX_PAINT_TILE},
      {"empty_tile", 12, "", GFX_PAINT_TILE},
      {"32bit_image", 32, "\x01", GFX_PAINT_TILE},
      {"text_image", 0, "\x01", GFX_PAINT_TILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ImageRecord* img = gfx_test_image(8, 8, c.mode);
    std::vector<uint32_t> before = all_pixels(img);
    gfx_paint_tiled(0, 0, c.tile ? tile_of(c.tile) : nullptr, 5, 0, c.mask);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    EXPECT_EQ(all_pixels(img), before);
  }
}

}  // namespace
