// Frame builder and frame ring: text frames against a reference renderer
// (whole frames after random changes, cursor shapes, blinking, double-width
// fonts), 32-bit and palette pages, mode 10's monochrome flip, the skipped
// frames and their serials, the failure boxes, the display statements, and
// the builder, a display consumer and the program thread together, the
// program writing the shown page through every statement that writes its
// cells and cursor, drawing its pixels and video memory through every
// statement, machine-code store and memory-block copy, fill, exchange and
// bit-packed put that writes them, and writing its palette (or copying the
// mode-10 palette the builder rewrites) through every statement that does.
#include "runtime/display/frame_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/numeric.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/display.h"
#include "runtime/display/line_input.h"
#include "runtime/display/window.h"
#include "runtime/graphics/circle.h"
#include "runtime/graphics/draw_string.h"
#include "runtime/graphics/flood_fill.h"
#include "runtime/graphics/image_transfer.h"
#include "runtime/graphics/line_box.h"
#include "runtime/graphics/rect_transfer.h"
#include "runtime/graphics/triangle.h"
#include "runtime/host/host.h"
#include "runtime/legacy/ports.h"
#include "runtime/legacy/x86_interpret.h"
#include "runtime/screen/font.h"
#include "runtime/screen/font_statement.h"
#include "runtime/screen/image.h"
#include "runtime/screen/key_line.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_at_pixel.h"
#include "runtime/screen/text_output.h"
#include "runtime/screen/text_screen.h"
#include "tests/support/builder_thread.h"
#include "runtime/screen/view.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

// ---- reference renderer ------------------------------------------------------------------
//
// A text frame drawn from scratch by the rules: cell (c, r) covers fw x fh
// pixels; the glyph's set pixels take the foreground, the others the
// background; attribute bits 0-3 foreground, bits 4-6 background with bit 7
// blinking (the character takes the background colour in blink phase 1)
// while text_blink is on, bits 4-7 background while it is off; the cursor
// fills lines of its cell in the unblinked foreground in cursor phase 1.

// Lines a cursor with start s and stop e fills in a cell of fh lines.
std::set<int> reference_cursor_lines(int s, int e, int fh) {
  const int bottom = fh == 16 ? 14 : fh - 1;
  std::set<int> lines;
  auto range = [&](int a, int b) {
    for (int l = a; l <= b; ++l)
      if (l >= 0 && l < fh) lines.insert(l);
  };
  auto from_bottom = [&](int n) { range(bottom - n + 1, bottom); };
  if (e == 0 && s == 0) range(0, 0);
  else if (e == 0) {}
  else if (e < s) range(e, fh - 1);
  else if (s == e && s <= 3) range(s, s);
  else if (s == e) from_bottom(1);
  else if (s <= 1 && e <= 3) range(s, e);
  else if (s <= 1) range(s, fh - 1);
  else if (s == 2 && e == 3) range(2, 3);
  else if (s == 2 && e == 4) from_bottom(3);
  else if (s == 2) range(2, fh - 1);
  else if (e == s + 1) from_bottom(2);
  else if (e == s + 2) from_bottom(3);
  else range(fh - fh / 2, fh - 1);
  return lines;
}

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  bool operator==(const Frame& o) const {
    return width == o.width && height == o.height && pixels == o.pixels;
  }
};

Frame reference_text(const ImageRecord* page) {
  const int font = int(page->font);
  const int fw = font_table.width[font];
  const int fh = font_table.height[font];
  const int cols = page->width;
  const int rows = page->height;
  Frame f;
  f.width = cols * fw;
  f.height = rows * fh;
  f.pixels.assign(size_t(f.width) * size_t(f.height), 0);
  const int phase = (frame_tick_counter.load() >> 3) & 1;
  const bool blink = text_blink.load() != 0;
  int cursor_col = page->cursor_col.load() - 1;
  int cursor_row = page->cursor_row.load() - 1;
  if (page->pending_wrap.load() == 2 && cursor_row < rows - 1) {
    cursor_col = 0;
    cursor_row++;
  }
  uint32_t pal[16];
  shared_read(pal, page->palette, sizeof pal);
  const SharedMem<uint16_t> cells = image_cells(page);
  const std::set<int> cursor =
      reference_cursor_lines(page->cursor_start.load(), page->cursor_stop.load(), fh);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const uint16_t v = cells.load(size_t(r * cols + c));
      const int ch = v & 0xFF;
      const int attr = v >> 8;
      const int fg = attr & 15;
      const int bg = blink ? (attr >> 4) & 7 : attr >> 4;
      const int shown_fg = blink && (attr & 0x80) && phase == 1 ? bg : fg;
      const uint8_t* glyph = font_glyph(font, uint8_t(ch));
      const bool cursor_here = page->cursor_visible.load() != 0 && phase == 1 && c == cursor_col &&
                               r == cursor_row;
      for (int y = 0; y < fh; ++y) {
        for (int x = 0; x < fw; ++x) {
          const bool set = glyph[y * 8 + x * 8 / fw] != 0;
          uint32_t colour = set ? pal[shown_fg] : pal[bg];
          if (cursor_here && cursor.count(y)) colour = pal[fg];
          f.pixels[size_t(r * fh + y) * size_t(f.width) + size_t(c * fw + x)] = colour;
        }
      }
    }
  }
  return f;
}

// ---- ring helpers -------------------------------------------------------------------------

// The newest slot in state 3 or 4, -1 when none.
int newest_slot() {
  int best = -1;
  int64_t best_order = 0;
  for (int i = 0; i < FRAME_RING_SLOTS; ++i) {
    const int st = frame_ring.slots[i].state.load();
    if ((st == FRAME_SLOT_READY || st == FRAME_SLOT_ON_SCREEN) &&
        frame_ring.slots[i].order.load() > best_order) {
      best = i;
      best_order = frame_ring.slots[i].order.load();
    }
  }
  return best;
}

Frame newest_frame() {
  Frame f;
  const int i = newest_slot();
  if (i < 0) return f;
  const DisplayFrame& s = frame_ring.slots[i];
  f.width = s.width;
  f.height = s.height;
  f.pixels.assign(s.pixels, s.pixels + size_t(s.width) * size_t(s.height));
  return f;
}

int64_t newest_order() {
  const int i = newest_slot();
  return i < 0 ? 0 : frame_ring.slots[i].order.load();
}

int ready_count() {
  int n = 0;
  for (const DisplayFrame& s : frame_ring.slots) n += s.state.load() == FRAME_SLOT_READY;
  return n;
}

// ---- fixture ----------------------------------------------------------------------------------

void runtime_world_reset() {
  runtime_text_screen_setup();  // the 80 x 25 text screen
  display_init();
  window_state.hidden.store(0);
  frame_builder_init();
}

class FrameBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_world_reset();
    ASSERT_EQ(error_pending.load(), 0);
  }
  void TearDown() override { runtime_reset(); }

  static ImageRecord* page() { return image_display.load(); }
  static void cell(int col, int row, int ch, int attr) {
    image_cells(page()).store(size_t(row * page()->width + col), uint16_t(ch | attr << 8));
  }
  // Blink and cursor phase (bit value 8 of the frame tick counter).
  static void phase(int p) { frame_tick_counter.store(p ? 8 : 0); }
  static void screen(int mode) { screen_set(mode, 0, 0, 0, 0, SCREEN_MODE_GIVEN); }
  static void cursor(int col, int row, int visible, int start, int stop) {
    page()->cursor_col.store(int16_t(col));
    page()->cursor_row.store(int16_t(row));
    page()->cursor_visible.store(uint8_t(visible));
    page()->cursor_start.store(uint8_t(start));
    page()->cursor_stop.store(uint8_t(stop));
  }
  static void expect_matches_reference(const char* what) {
    const Frame got = newest_frame();
    const Frame want = reference_text(page());
    ASSERT_EQ(got.width, want.width) << what;
    ASSERT_EQ(got.height, want.height) << what;
    size_t bad = 0;
    while (bad < want.pixels.size() && got.pixels[bad] == want.pixels[bad]) ++bad;
    EXPECT_EQ(bad, want.pixels.size())
        << what << ": first differing pixel x " << bad % size_t(want.width) << " y "
        << bad / size_t(want.width);
  }
};

// ---- text frames ------------------------------------------------------------------------------

TEST_F(FrameBuilderTest, FirstTextFrameDrawsEveryCell) {
  cell(0, 0, 'A', 0x1E);
  cell(79, 24, 0xDB, 0x4F);
  cell(40, 12, 'g', 0x07);
  frame_build();
  ASSERT_EQ(ready_count(), 1);
  EXPECT_EQ(newest_order(), 1);
  EXPECT_EQ(frame_ring.latest_ready_serial.load(), 1);
  EXPECT_EQ(frame_ring.next_serial.load(), 2);
  EXPECT_EQ(frame_previous_valid.load(), 1);
  EXPECT_EQ(frame_ring.frame_done.load(), 1);
  const FramePixelSize size = frame_pixel_size.load();
  EXPECT_EQ(size.width, 640);
  EXPECT_EQ(size.height, 400);
  expect_matches_reference("first frame");
  // Spot checks that do not lean on the reference: the full block 0xDB is
  // all foreground (colour 15, white), the blank cell all background.
  const Frame f = newest_frame();
  EXPECT_EQ(f.at(79 * 8 + 3, 24 * 16 + 5), palette_vga_default[15]);
  EXPECT_EQ(f.at(10 * 8, 5 * 16), palette_vga_default[0]);
  EXPECT_EQ(f.at(0, 0) >> 24, 0xFFu);
}

TEST_F(FrameBuilderTest, UnchangedTextPageIsSkippedButTakesASerial) {
  frame_build();
  const int64_t first = newest_order();
  for (int i = 0; i < 5; ++i) frame_build();
  EXPECT_EQ(newest_order(), first);
  EXPECT_EQ(ready_count(), 1);
  EXPECT_EQ(frame_ring.next_serial.load(), 7);
  EXPECT_EQ(frame_ring.latest_ready_serial.load(), 6);
}

// A forced frame (a full-screen request, Alt+Enter) is built even when the
// page did not change, on every kind of page, once: the force is cleared
// and the next unchanged frame is skipped again. A text page's forced frame
// counts as changed in every row.
TEST_F(FrameBuilderTest, ForcedFrameIsBuiltOnceOnEveryKindOfPage) {
  const struct {
    const char* what;
    int32_t (*page)();  // the screen to show: a mode or an image handle
    int32_t height;
    bool rows_known;
  } cases[] = {
      {"text", [] { return 0; }, 400, true},
      {"palette", [] { return 13; }, 200, false},
      {"32-bit", [] { return image_new(64, 32, 32, 1); }, 32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    screen(c.page());
    ASSERT_EQ(error_pending.load(), 0);
    frame_builder_init();
    frame_build();
    frame_build();  // unchanged: skipped
    const int64_t built = newest_order();
    ASSERT_EQ(ready_count(), 1);
    frame_force.store(1);
    const int64_t serial = frame_ring.next_serial.load();
    frame_build();
    EXPECT_EQ(newest_order(), serial) << "the forced frame is built";
    EXPECT_GT(newest_order(), built);
    EXPECT_EQ(frame_force.load(), 0);
    int32_t first = -7, last = -7;
    EXPECT_EQ(frame_rows_changed_between(serial - 1, serial, &first, &last), c.rows_known);
    if (c.rows_known) {
      EXPECT_EQ(first, 0);
      EXPECT_EQ(last, c.height - 1);
    }
    frame_build();
    EXPECT_EQ(newest_order(), serial) << "and only once";
  }
}

TEST_F(FrameBuilderTest, OnlyChangedCellsAreRedrawn) {
  frame_build();
  // Mark a pixel of an unchanged cell in the previous frame: the next frame
  // starts from a copy of it, so the mark survives there.
  DisplayFrame& prev = frame_ring.slots[newest_slot()];
  prev.pixels[5 * 16 * 640 + 5 * 8] = 0x12345678;
  cell(0, 0, 'Z', 0x0A);
  frame_build();
  const Frame f = newest_frame();
  EXPECT_EQ(f.at(5 * 8, 5 * 16), 0x12345678u);
  Frame want = reference_text(page());
  want.pixels[5 * 16 * 640 + 5 * 8] = 0x12345678;
  EXPECT_TRUE(f == want);
  // Cleared copies: nothing of an earlier frame is used, every cell is drawn.
  for (int i = 0; i < 3; ++i) {
    cell(1, 1, 'a' + i, 0x07);
    frame_build();
  }
  for (DisplayFrame& s : frame_ring.slots)
    if (s.pixels != nullptr) s.pixels[5 * 16 * 640 + 5 * 8] = 0x12345678;
  frame_previous_valid.store(0);
  frame_build();
  expect_matches_reference("after the copies were cleared");
}

TEST_F(FrameBuilderTest, BlinkingAttributeFollowsTextBlink) {
  // Attribute 0x8F: with blinking on, a white character that vanishes in
  // blink phase 1; with blinking off, white on background colour 8.
  cell(3, 2, 0xDB, 0x8F);  // full block: every pixel is glyph
  struct Case {
    int blink;
    int phase;
    uint32_t colour;
  };
  const Case cases[] = {
      {1, 0, palette_vga_default[15]},
      {1, 1, palette_vga_default[0]},
      {1, 0, palette_vga_default[15]},
      {0, 0, palette_vga_default[15]},
      {0, 1, palette_vga_default[15]},
      {1, 1, palette_vga_default[0]},
  };
  for (const Case& c : cases) {
    text_blink.store(c.blink);
    phase(c.phase);
    frame_build();
    EXPECT_EQ(newest_frame().at(3 * 8 + 4, 2 * 16 + 7), c.colour)
        << "text_blink " << c.blink << " phase " << c.phase;
    expect_matches_reference("blink");
  }
  // A blank cell with 0x8F shows the background: black with blinking on,
  // colour 8 with it off.
  cell(4, 2, ' ', 0x8F);
  text_blink.store(0);
  frame_build();
  EXPECT_EQ(newest_frame().at(4 * 8, 2 * 16), palette_vga_default[8]);
  text_blink.store(1);
  frame_build();
  EXPECT_EQ(newest_frame().at(4 * 8, 2 * 16), palette_vga_default[0]);
}

TEST_F(FrameBuilderTest, CursorShapeTable) {
  struct Case {
    int start, stop;
    int rows;  // text rows of the screen: 25 -> 16-line font, 43 -> 14, 50 -> 8
    std::set<int> lines;
  };
  auto span = [](int a, int b) {
    std::set<int> s;
    for (int i = a; i <= b; ++i) s.insert(i);
    return s;
  };
  const Case cases[] = {
      {6, 7, 25, {13, 14}},          // two lines up from line 14 of a 16-line cell
      {0, 7, 25, span(0, 15)},       // the whole cell
      {4, 7, 25, span(8, 15)},       // the lower half
      {0, 0, 25, {0}},
      {5, 0, 25, {}},
      {7, 3, 25, span(3, 15)},       // stop above start: from the stop line down
      {2, 2, 25, {2}},
      {4, 4, 25, {14}},              // the start-up cursor of mode 0
      {4, 4, 50, {7}},
      {1, 3, 25, span(1, 3)},
      {1, 5, 25, span(1, 15)},
      {2, 3, 25, {2, 3}},
      {2, 4, 25, {12, 13, 14}},
      {2, 4, 50, {5, 6, 7}},
      {2, 6, 25, span(2, 15)},
      {3, 5, 43, {11, 12, 13}},
      {3, 4, 50, {6, 7}},
      {10, 31, 50, span(4, 7)},
      {12, 12, 43, {13}},
      {31, 20, 25, {}},              // from line 20: outside the cell
      {15, 15, 50, {7}},
  };
  for (const Case& c : cases) {
    runtime_world_reset();
    if (c.rows != 25) screen_width_set(WIDTH_KIND_SCREEN, 0, c.rows, 0, 0, WIDTH_ROWS_GIVEN);
    ASSERT_EQ(page()->height, c.rows);
    frame_builder_init();
    const int fh = font_table.height[page()->font];
    cell(9, 4, ' ', 0x07);
    cursor(10, 5, 1, c.start, c.stop);
    phase(1);
    frame_build();
    const Frame f = newest_frame();
    std::set<int> got;
    for (int y = 0; y < fh; ++y) {
      const uint32_t colour = f.at(9 * 8 + 3, 4 * fh + y);
      if (colour == palette_vga_default[7]) got.insert(y);
      else EXPECT_EQ(colour, palette_vga_default[0]);
      // The whole width of the cell.
      EXPECT_EQ(f.at(9 * 8, 4 * fh + y), colour);
      EXPECT_EQ(f.at(9 * 8 + 7, 4 * fh + y), colour);
    }
    EXPECT_EQ(got, c.lines) << "start " << c.start << " stop " << c.stop << " font height " << fh;
    // Phase 0 hides it again.
    phase(0);
    frame_build();
    const Frame hidden = newest_frame();
    for (int y = 0; y < fh; ++y) EXPECT_EQ(hidden.at(9 * 8 + 3, 4 * fh + y), palette_vga_default[0]);
  }
}

TEST_F(FrameBuilderTest, CursorCellFollowsPendingWrap) {
  cursor(80, 3, 1, 0, 15);
  page()->pending_wrap.store(2);  // shown at the start of the next line
  phase(1);
  frame_build();
  Frame f = newest_frame();
  EXPECT_EQ(f.at(0, 3 * 16 + 8), palette_vga_default[7]);
  EXPECT_EQ(f.at(79 * 8, 2 * 16 + 8), palette_vga_default[0]);
  expect_matches_reference("pending wrap");
  // On the last row it stays in place.
  cursor(80, 25, 1, 0, 15);
  frame_build();
  f = newest_frame();
  EXPECT_EQ(f.at(79 * 8, 24 * 16 + 8), palette_vga_default[7]);
  expect_matches_reference("pending wrap on the last row");
}

TEST_F(FrameBuilderTest, MovedCursorShowsInItsNewCellAtOnce) {
  cursor(1, 1, 1, 0, 15);
  phase(1);
  frame_build();
  EXPECT_EQ(newest_frame().at(0, 8), palette_vga_default[7]);
  // Typing: the typed cell and the cell the cursor left are redrawn, and the
  // cursor shows in its new (unchanged) cell in the same frame.
  cell(0, 0, 'x', 0x07);
  cursor(2, 1, 1, 0, 15);
  frame_build();
  expect_matches_reference("after typing");
  EXPECT_EQ(newest_frame().at(8 + 3, 8), palette_vga_default[7]);
  // Hiding the cursor or changing its shape is seen without a phase change.
  page()->cursor_visible.store(0);
  frame_build();
  expect_matches_reference("cursor hidden");
  page()->cursor_visible.store(1);
  page()->cursor_start.store(4);
  page()->cursor_stop.store(7);
  frame_build();
  expect_matches_reference("cursor shape");
}

TEST_F(FrameBuilderTest, DoubleWidthFontsMakeSixteenPixelColumns) {
  screen_width_set(WIDTH_KIND_SCREEN, 40, 0, 0, 0, WIDTH_COLUMNS_GIVEN);
  ASSERT_EQ(page()->font, 17u);
  frame_builder_init();
  cell(0, 0, 'M', 0x0F);
  cell(39, 24, 'W', 0x1E);
  frame_build();
  const Frame f = newest_frame();
  EXPECT_EQ(f.width, 640);
  EXPECT_EQ(f.height, 400);
  const FramePixelSize size = frame_pixel_size.load();
  EXPECT_EQ(size.width, 640);
  EXPECT_EQ(size.height, 400);
  expect_matches_reference("font 17");
  // Every glyph pixel covers two frame pixels.
  const uint8_t* glyph = font_glyph(17, 'M');
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint32_t want = glyph[y * 8 + x] ? palette_vga_default[15] : palette_vga_default[0];
      EXPECT_EQ(f.at(2 * x, y), want);
      EXPECT_EQ(f.at(2 * x + 1, y), want);
    }
}

// After random changes of cells, palette, cursor, blinking, phases and even
// the font (without the change invalidating the previous frame), every
// incremental frame equals a frame drawn from scratch, also while a display
// consumer takes frames to the screen and frees the older ones.
TEST_F(FrameBuilderTest, IncrementalFramesEqualAFullRedraw) {
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  const int fonts[] = {16, 8, 14, 9, 15, 17};
  int checks = 0;
  // A frame the display showed now and then: the rows the ring says changed
  // since its serial cover every row where the newest frame differs.
  Frame shown;
  int64_t shown_serial = 0;
  int span_checks = 0;
  for (int step = 0; step < 600; ++step) {
    const int changes = pick(4);
    for (int k = 0; k < changes; ++k) {
      switch (pick(12)) {
        case 0: case 1: case 2:
          for (int n = pick(6) + 1; n > 0; --n) cell(pick(80), pick(25), pick(256), pick(256));
          break;
        case 3: {
          const uint32_t colour = rng() | 0xFF000000u;  // drawn before the entry, as ever
          page()->palette.store(size_t(pick(16)), colour);
          break;
        }
        case 4:
          page()->cursor_col.store(int16_t(pick(80) + 1));
          page()->cursor_row.store(int16_t(pick(25) + 1));
          page()->pending_wrap.store(uint8_t(pick(3)));
          break;
        case 5:
          page()->cursor_visible.store(page()->cursor_visible.load() ^ 1);
          break;
        case 6:
          if (pick(2)) page()->cursor_start.store(uint8_t(pick(16)));
          else page()->cursor_stop.store(uint8_t(pick(16)));
          break;
        case 7:
          text_blink.store(pick(2));
          break;
        case 8: case 9: case 10:
          frame_tick_counter.fetch_add(pick(12));
          break;
        case 11:
          if (pick(8) == 0) page()->font = uint32_t(fonts[pick(6)]);
          break;
      }
    }
    if (pick(3) == 0) {
      bool fresh = false;
      frame_ring_choose_for_display(&fresh);
    }
    const int64_t before = frame_ring.next_serial.load();
    frame_build();
    EXPECT_EQ(frame_ring.next_serial.load(), before + 1);
    EXPECT_EQ(frame_ring.latest_ready_serial.load(), before);
    if (step % 3 == 2 || changes > 0) {
      expect_matches_reference(("step " + std::to_string(step)).c_str());
      ++checks;
      if (HasFailure()) return;
    }
    const Frame now = newest_frame();
    const int64_t now_serial = newest_order();
    if (shown_serial > 0 && shown.width == now.width && shown.height == now.height) {
      int32_t first = 0, last = 0;
      ASSERT_TRUE(frame_rows_changed_between(shown_serial, now_serial, &first, &last))
          << "step " << step;
      for (int y = 0; y < now.height; ++y) {
        const size_t at = size_t(y) * size_t(now.width);
        if (std::memcmp(&shown.pixels[at], &now.pixels[at], size_t(now.width) * 4) == 0) continue;
        ASSERT_TRUE(first <= y && y <= last)
            << "step " << step << ": row " << y << " changed outside " << first << ".." << last;
      }
      ++span_checks;
    }
    if (pick(4) == 0 || now_serial - shown_serial > FRAME_ROW_HISTORY / 2) {
      shown = now;
      shown_serial = now_serial;
    }
  }
  EXPECT_GT(checks, 300);
  EXPECT_GT(span_checks, 300);
}

// What each serial changed, as the display reads it: the rows of the
// changed cells, both cursor cells, blinking cells on a phase change, all
// rows for a palette change; none for a skipped serial; not known for
// pages other than text and beyond the remembered serials.
TEST_F(FrameBuilderTest, RingTellsTheRowsEachFrameChanged) {
  struct Case {
    const char* what;
    void (*change)();
    bool known;
    int32_t first, last;  // pixel rows; first > last: none
  };
  const Case cases[] = {
      {"a cell in text row 3", [] { cell(10, 3, 'x', 0x07); }, true, 48, 63},
      {"cells in rows 1 and 20", [] { cell(0, 1, 'a', 0x07); cell(79, 20, 'b', 0x07); }, true, 16, 335},
      {"nothing", [] {}, true, 1, 0},
      {"the cursor from row 2 to row 9", [] { cursor(5, 10, 1, 6, 7); }, true, 32, 159},
      {"the blink phase: the cursor row and a blinking cell in row 12",
       [] { cell(0, 12, 'B', 0x8F); phase(0); }, true, 144, 207},
      {"a palette entry", [] { page()->palette.store(3, page()->palette.load(3) ^ 0x00FFFFFFu); },
       true, 0, 399},
  };
  cursor(5, 3, 1, 6, 7);
  phase(1);
  frame_build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = frame_ring.latest_ready_serial.load();
    c.change();
    frame_build();
    int32_t first = -7, last = -7;
    EXPECT_EQ(frame_rows_changed_between(before, before + 1, &first, &last), c.known);
    if (c.first > c.last) {
      EXPECT_GT(first, last);
    } else {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(last, c.last);
    }
  }
  // Several serials: the union of what each changed, skipped ones adding nothing.
  const int64_t from = frame_ring.latest_ready_serial.load();
  cell(0, 4, 'q', 0x07);
  frame_build();
  frame_build();
  cell(0, 6, 'r', 0x07);
  frame_build();
  int32_t first = 0, last = 0;
  ASSERT_TRUE(frame_rows_changed_between(from, from + 3, &first, &last));
  EXPECT_EQ(first, 4 * 16);
  EXPECT_EQ(last, 7 * 16 - 1);
  EXPECT_TRUE(frame_rows_changed_between(from, from, &first, &last));
  EXPECT_GT(first, last);
  EXPECT_FALSE(frame_rows_changed_between(from + 1, from, &first, &last));
  // Forgotten: more serials than the ring remembers have passed.
  for (int i = 0; i < FRAME_ROW_HISTORY; ++i) frame_build();
  EXPECT_FALSE(frame_rows_changed_between(from, from + FRAME_ROW_HISTORY + 3, &first, &last));
  const int64_t recent = frame_ring.latest_ready_serial.load();
  EXPECT_TRUE(frame_rows_changed_between(recent - FRAME_ROW_HISTORY, recent, &first, &last));
  EXPECT_FALSE(frame_rows_changed_between(recent - FRAME_ROW_HISTORY - 1, recent, &first, &last));
  // A 32-bit page: not known, so the display compares.
  screen(image_new(32, 16, 32, 1));
  ASSERT_EQ(error_pending.load(), 0);
  const int64_t before = frame_ring.latest_ready_serial.load();
  frame_build();
  EXPECT_FALSE(frame_rows_changed_between(before, before + 1, &first, &last));
}

// A previous frame of another size (the cells have the same byte count, the
// font changed without clearing the copies) is not copied: all cells are
// drawn anew.
TEST_F(FrameBuilderTest, PreviousFrameOfAnotherSizeIsNotCopied) {
  cell(1, 1, 'Q', 0x0E);
  frame_build();
  ASSERT_EQ(newest_frame().height, 400);
  page()->font = 8;  // 640 x 200 now; frame_previous_valid still set
  frame_build();
  EXPECT_EQ(newest_frame().height, 200);
  expect_matches_reference("font 8 after font 16");
  page()->font = 17;  // 1280 x 400
  frame_build();
  EXPECT_EQ(newest_frame().width, 1280);
  expect_matches_reference("font 17 after font 8");
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

TEST_F(FrameBuilderTest, MissingPreviousFrameShowsTheBoxAndRedrawsAll) {
  cell(2, 2, 'R', 0x0C);
  frame_build();
  // Every frame is gone (slots free, their buffers to be made anew), yet the
  // copies still say a previous frame exists.
  for (DisplayFrame& s : frame_ring.slots) {
    s.state.store(FRAME_SLOT_FREE);
    s.capacity = 0;
  }
  cell(3, 3, 'S', 0x0D);
  frame_build();
  const std::vector<FakeBox> boxes = fake_dialogs_taken();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Alert");
  EXPECT_EQ(boxes[0].text,
            "Text Screen Update: Failed to locate previous frame's data for comparison");
  expect_matches_reference("after the box");
}

TEST_F(FrameBuilderTest, NoFreeSlotShowsTheBox) {
  for (DisplayFrame& s : frame_ring.slots) s.state.store(FRAME_SLOT_ON_SCREEN);
  frame_build();
  const std::vector<FakeBox> boxes = fake_dialogs_taken();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Alert");
  EXPECT_EQ(boxes[0].text, "Software frame buffer: Failed to find available frame");
  EXPECT_EQ(frame_ring.frame_done.load(), 0);
  EXPECT_EQ(frame_ring.next_serial.load(), 1);
}

// The oldest ready frame is reused when no slot is free; the display's
// choice takes the newest and frees the rest.
TEST_F(FrameBuilderTest, RingReusesTheOldestReadyFrame) {
  for (int i = 0; i < 3; ++i) {
    cell(0, 0, 'a' + i, 7);
    frame_build();
  }
  EXPECT_EQ(ready_count(), 3);
  cell(0, 0, 'z', 7);
  frame_build();
  std::set<int64_t> orders;
  for (const DisplayFrame& s : frame_ring.slots) orders.insert(s.order.load());
  EXPECT_EQ(orders, (std::set<int64_t>{2, 3, 4}));
  bool fresh = false;
  const int shown = frame_ring_choose_for_display(&fresh);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(frame_ring.slots[shown].order.load(), 4);
  EXPECT_EQ(frame_ring.slots[shown].state.load(), FRAME_SLOT_ON_SCREEN);
  EXPECT_EQ(ready_count(), 0);
  // Nothing new: the same slot stays chosen.
  EXPECT_EQ(frame_ring_choose_for_display(&fresh), shown);
  EXPECT_FALSE(fresh);
  // The slot on screen is never written: the next frames use the two others.
  for (int i = 0; i < 4; ++i) {
    cell(0, 0, 'A' + i, 7);
    frame_build();
    EXPECT_EQ(frame_ring.slots[shown].state.load(), FRAME_SLOT_ON_SCREEN);
    EXPECT_EQ(frame_ring.slots[shown].order.load(), 4);
  }
}

// ---- 32-bit and palette pages --------------------------------------------------------------------

TEST_F(FrameBuilderTest, UnchangedThirtyTwoBitPageAdvancesSerialsOnly) {
  const int32_t handle = image_new(100, 50, 32, 1);
  ASSERT_LT(handle, 0);
  screen(handle);
  ASSERT_EQ(error_pending.load(), 0);
  const SharedMem<uint32_t> px = image_pixels32(page());
  for (int i = 0; i < 100 * 50; ++i) px.store(size_t(i), 0x80000000u | uint32_t(i * 2654435761u >> 8));
  frame_build();
  Frame f = newest_frame();
  ASSERT_EQ(f.width, 100);
  ASSERT_EQ(f.height, 50);
  std::vector<uint32_t> stored(100 * 50);
  shared_read_by_writer(stored.data(), px, 100 * 50 * 4);
  EXPECT_EQ(0, std::memcmp(f.pixels.data(), stored.data(), 100 * 50 * 4));  // stored as they are
  const FramePixelSize size = frame_pixel_size.load();
  EXPECT_EQ(size.width, 100);
  EXPECT_EQ(size.height, 50);

  // Unchanged: no slot becomes ready, the serials still move.
  bool fresh = false;
  frame_ring_choose_for_display(&fresh);
  for (int i = 0; i < 3; ++i) {
    const int64_t serial = frame_ring.next_serial.load();
    frame_build();
    EXPECT_EQ(ready_count(), 0);
    EXPECT_EQ(frame_ring.latest_ready_serial.load(), serial);
    EXPECT_EQ(frame_ring.next_serial.load(), serial + 1);
  }
  // frame_force builds once and is cleared.
  frame_force.store(1);
  frame_build();
  EXPECT_EQ(ready_count(), 1);
  EXPECT_EQ(frame_force.load(), 0);
  frame_build();
  EXPECT_EQ(ready_count(), 1);
  // One changed pixel builds.
  px.store(777, px.load(777) ^ 1);
  frame_build();
  EXPECT_EQ(ready_count(), 2);
  EXPECT_EQ(newest_frame().pixels[777], px.load(777));
  // The same bytes in another shape are another frame.
  page()->width = 50;
  page()->height = 100;
  frame_build();
  EXPECT_EQ(newest_frame().width, 50);
  EXPECT_EQ(newest_frame().height, 100);
}

TEST_F(FrameBuilderTest, HiddenSoftwareLayerConvertsOnce) {
  const int32_t handle = image_new(64, 32, 32, 1);
  screen(handle);
  display_layer_order.position[DISPLAY_LAYER_SOFTWARE].store(0);
  frame_build();  // no previous frame yet: converted
  EXPECT_EQ(ready_count(), 1);
  image_pixels32(page()).store(5, 0xFFFFFFFFu);
  frame_build();
  frame_build();
  EXPECT_EQ(ready_count(), 1);
  // Invalidated copies convert it again.
  frame_previous_valid.store(0);
  frame_build();
  EXPECT_EQ(ready_count(), 2);
  EXPECT_EQ(newest_frame().pixels[5], 0xFFFFFFFFu);

  // Palette pages: converted once, then skipped until the size changes.
  screen(13);
  frame_builder_init();
  display_layer_order.position[DISPLAY_LAYER_SOFTWARE].store(0);
  frame_build();
  EXPECT_EQ(ready_count(), 1);
  page()->pixels.store(10, 4);
  frame_build();
  EXPECT_EQ(ready_count(), 1);
  // Text pages: the same once the copies are valid.
  screen(0);
  frame_builder_init();
  display_layer_order.position[DISPLAY_LAYER_SOFTWARE].store(0);
  frame_build();
  cell(0, 0, 'k', 7);
  frame_build();
  EXPECT_EQ(ready_count(), 1);
  display_layer_order.position[DISPLAY_LAYER_SOFTWARE].store(1);
  frame_build();
  EXPECT_EQ(ready_count(), 2);
  expect_matches_reference("layer back");
}

TEST_F(FrameBuilderTest, PalettePageLooksUpEveryPixel) {
  screen(13);
  ASSERT_EQ(page()->bytes_per_pixel, 1);
  const SharedMem<uint8_t> px = page()->pixels;
  for (int i = 0; i < 320 * 200; ++i) px.store(size_t(i), uint8_t(i * 7));
  frame_build();
  Frame f = newest_frame();
  ASSERT_EQ(f.width, 320);
  ASSERT_EQ(f.height, 200);
  const FramePixelSize size = frame_pixel_size.load();
  EXPECT_EQ(size.width, 320);
  bool all = true;
  for (int i = 0; i < 320 * 200; ++i)
    all = all && f.pixels[size_t(i)] == page()->palette.load(px.load(size_t(i)));
  EXPECT_TRUE(all);
  // Unchanged: skipped. A changed byte or palette entry: built, all 32 bits
  // of the entry as stored.
  frame_build();
  EXPECT_EQ(ready_count(), 1);
  px.store(123, 200);
  frame_build();
  EXPECT_EQ(ready_count(), 2);
  EXPECT_EQ(newest_frame().pixels[123], page()->palette.load(200));
  page()->palette.store(200, 0x00123456);
  frame_build();
  EXPECT_EQ(ready_count(), 3);
  EXPECT_EQ(newest_frame().pixels[123], 0x00123456u);
  // Mode 2 (1 bit): only the first two entries count for the comparison.
  screen(2);
  frame_build();
  const int64_t built = newest_order();
  page()->palette.store(5, 0xFFABCDEF);
  frame_build();
  EXPECT_EQ(newest_order(), built);
  page()->palette.store(1, 0xFF00FF00);
  page()->pixels.store(0, 1);
  frame_build();
  EXPECT_EQ(newest_frame().pixels[0], 0xFF00FF00u);
}

TEST_F(FrameBuilderTest, ModeTenFlipsWithTheProcessClock) {
  fake_clock_install(0);
  screen(10);
  ASSERT_EQ(page()->mode, 10);
  const SharedMem<uint32_t> pal = page()->palette;
  // Entries 4-7 hold the monochrome codes 0, 4, 6, 8.
  ASSERT_EQ(pal.load(4), 0u);
  ASSERT_EQ(pal.load(5), 4u);
  ASSERT_EQ(pal.load(6), 6u);
  ASSERT_EQ(pal.load(7), 8u);
  for (int i = 0; i < 4; ++i) page()->pixels.store(size_t(i), uint8_t(i));
  struct Step {
    uint32_t advance;
    uint32_t entries[4];
  };
  const Step steps[] = {
      {0, {0, 0x808080, 0xFFFFFF, 0xFFFFFF}},    // clock 0: phase 0
      {511, {0, 0x808080, 0xFFFFFF, 0xFFFFFF}},  // 511: still phase 0
      {1, {0, 0x808080, 0, 0xFFFFFF}},           // 512: phase 1
      {511, {0, 0x808080, 0, 0xFFFFFF}},
      {1, {0, 0x808080, 0xFFFFFF, 0xFFFFFF}},    // 1024: phase 0 again
  };
  int ready = 0;
  for (const Step& s : steps) {
    fake_clock_advance(s.advance);
    frame_build();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(pal.load(size_t(i)), s.entries[i]) << "clock " << fake_clock_now() << " entry " << i;
      if (ready_count() > 0) {
        EXPECT_EQ(newest_frame().pixels[i], s.entries[i]);
      }
    }
    ready = ready_count();
  }
  EXPECT_GT(ready, 0);
  // A code outside 0..8 shows black.
  pal.store(7, 77);
  frame_build();
  EXPECT_EQ(pal.load(3), 0u);
}

// ---- handshake, hidden window, display statements ----------------------------------------------

TEST_F(FrameBuilderTest, RequestedScreenChangeStopsTheBuilder) {
  screen_change_handshake.store(1);
  frame_build();
  EXPECT_EQ(screen_change_handshake.load(), 2);
  EXPECT_EQ(frame_ring.next_serial.load(), 1);  // no frame, no serial
  EXPECT_EQ(frame_ring.frame_done.load(), 1);
  EXPECT_EQ(ready_count(), 0);
  screen_change_handshake.store(0);
  frame_build();
  EXPECT_EQ(ready_count(), 1);
}

TEST_F(FrameBuilderTest, HiddenWindowBuildsNothing) {
  window_state.hidden.store(1);
  display_frame_now();  // returns at once
  EXPECT_EQ(auto_display.load(), 1);
  EXPECT_EQ(frame_ring.next_serial.load(), 1);
  frame_build();
  EXPECT_EQ(frame_ring.next_serial.load(), 1);
  EXPECT_EQ(frame_ring.frame_done.load(), 1);
  EXPECT_EQ(ready_count(), 0);
  // A one-more-frame request is settled, so its waiter does not hang.
  auto_display.store(-1);
  frame_build();
  EXPECT_EQ(auto_display.load(), 0);
}

TEST_F(FrameBuilderTest, DisplayStatementsWithAutomaticDisplayOff) {
  EXPECT_EQ(display_auto_get(), -1);
  auto_display.store(0);
  EXPECT_EQ(display_auto_get(), 0);
  display_frame_now();  // builds on this thread
  EXPECT_EQ(ready_count(), 1);
  cell(0, 0, '1', 7);
  display_frame_wait();
  EXPECT_EQ(ready_count(), 2);
  expect_matches_reference("display_frame_wait");
  display_auto_on();
  EXPECT_EQ(auto_display.load(), 1);
  EXPECT_EQ(display_auto_get(), -1);
  // frame_build_auto builds only while automatic display is on.
  cell(0, 0, '2', 7);
  auto_display.store(0);
  frame_build_auto();
  EXPECT_EQ(ready_count(), 2);
  auto_display.store(-1);
  frame_build_auto();
  EXPECT_EQ(ready_count(), 3);
  EXPECT_EQ(auto_display.load(), 0);
}

// ---- threads ---------------------------------------------------------------------------------------

class FrameBuilderThreads : public FrameBuilderTest {
 protected:
  void TearDown() override {
    stop_threads();
    FrameBuilderTest::TearDown();
  }

  // The event thread's frame steps.
  void start_event_thread() { builder_thread_start(&builder); }

  // A display consumer: takes the newest ready frame to the screen (3 -> 4),
  // frees the older ones, and checks that the frame it shows does not change
  // under it.
  void start_display_thread() {
    display_stop.store(false);
    display_thread = std::thread([this] {
      while (!display_stop.load()) {
        bool fresh = false;
        const int slot = frame_ring_choose_for_display(&fresh);
        if (slot >= 0) {
          const DisplayFrame& f = frame_ring.slots[slot];
          const size_t n = size_t(f.width) * size_t(f.height);
          uint64_t sum1 = 0, sum2 = 0;
          for (size_t i = 0; i < n; i += 7) sum1 += f.pixels[i];
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          for (size_t i = 0; i < n; i += 7) sum2 += f.pixels[i];
          if (sum1 != sum2) torn.fetch_add(1);
          if (fresh) shown.fetch_add(1);
          frame_ring.last_presented_serial.store(frame_ring.latest_ready_serial.load());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }

  void stop_threads() {
    builder_thread_stop(&builder);
    display_stop.store(true);
    if (display_thread.joinable()) display_thread.join();
  }

  // A cell written the way the program writes the screen: the cursor placed
  // and the character printed in its colours.
  static void cell_printed(int col, int row, int ch, int attr) {
    color_set(uint32_t((attr & 15) | (attr & 0x80) >> 3), uint32_t(attr >> 4 & 7), 0,
              COLOR_FG_GIVEN | COLOR_BG_GIVEN);
    text_locate(row + 1, col + 1, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);
    const uint8_t byte = uint8_t(ch);
    print_control_codes_set(2);  // every code a glyph
    print_bytes(&byte, 1, 0);
    print_control_codes_set(0);
  }

  BuilderThread builder;
  std::atomic<bool> display_stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> shown{0};
  std::thread display_thread;
};

TEST_F(FrameBuilderThreads, BuilderDisplayAndProgramTogether) {
  start_event_thread();
  start_display_thread();
  std::mt19937 rng(7);
  for (int round = 0; round < 150; ++round) {
    for (int n = 0; n < 20; ++n) cell_printed(int(rng() % 80), int(rng() % 25), int(rng() % 256),
                                              int(rng() % 256));
    switch (rng() % 3) {
      case 0:
        display_frame_now();  // one more frame, then automatic display is off
        EXPECT_EQ(auto_display.load(), 0);
        display_frame_now();  // built on this thread
        display_auto_on();
        break;
      case 1:
        display_frame_wait();
        break;
      default:
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Both threads build while automatic display is being switched.
  EXPECT_TRUE(wait_until([this] { return shown.load() > 10; }));
  stop_threads();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(fake_dialogs_taken().empty());
  // Settled: one more frame shows the page as it is.
  auto_display.store(0);
  bool fresh = false;
  frame_ring_choose_for_display(&fresh);
  frame_build();
  expect_matches_reference("after the threads");
}

// Every way the program thread writes the shown text page's cells and
// cursor, through the statements themselves. Each writer runs over and over
// while the event thread builds frames of the page, so that a plain store
// anywhere on these paths meets the builder's reads (ThreadSanitizer reports
// it as a race).
void print_text(const char* text, int32_t newline) {
  print_bytes(reinterpret_cast<const uint8_t*>(text), int32_t(std::strlen(text)), newline);
}

// Runs round(0), round(1), ... until the builder has read the page at least
// four times meanwhile and a round has answered that its effect was seen;
// a time-out only a hang reaches. Answers false (the failure recorded) when
// a round left an error pending or the wait ran out.
template <typename Round>
bool write_beside_the_builder(Round round) {
  const int64_t first = frame_ring.next_serial.load();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool seen = false;
  for (int n = 0; (frame_ring.next_serial.load() < first + 4 || !seen) &&
                  std::chrono::steady_clock::now() < end;) {
    seen = round(n++) || seen;
    if (error_pending.load() != 0) {
      ADD_FAILURE() << "error " << error_pending.load() << " in round " << n;
      return false;
    }
  }
  EXPECT_GE(frame_ring.next_serial.load(), first + 4) << "the builder read no frames meanwhile";
  EXPECT_TRUE(seen) << "the writer's effect was not seen";
  return frame_ring.next_serial.load() >= first + 4 && seen;
}

struct PageWriter {
  const char* name;
  void (*write)(int round);
};

const PageWriter page_writers[] = {
    {"lines printed on the bottom row scroll the print region",
     [](int round) {
       text_locate(24, 1 + round % 40, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);
       print_text(round % 2 ? "The quick brown fox jumps over the lazy dog" : "0123456789", 1);
     }},
    {"a text up to the right edge parks the cursor there, shown on the next line",
     [](int round) {
       text_locate(1 + round % 20, 70, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);
       print_text("ABCDEFGHIJK", 0);
       text_locate(0, 0, 1, 0, 0, LOCATE_VISIBLE);
       print_text("z", 0);
     }},
    {"tabs, home and the cursor moving codes",
     [](int round) {
       text_locate(5 + round % 10, 1 + round % 60, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);
       print_text("\tA\x1c\x1c\x1d\x1e\x1f"
                  "B\x0b"
                  "C\r",
                  0);
     }},
    {"control codes printed as glyphs",
     [](int round) {
       print_control_codes_set(2);
       print_text("\a\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f", round % 2);
       print_control_codes_set(0);
     }},
    {"the form feed and the clear statement by method",
     [](int round) {
       if (round % 5 == 0) print_text("\x0c", 0);
       else if (round % 5 == 1) screen_clear(0, 0, 0);
       else screen_clear(round % 5 - 2, 1, SCREEN_CLEAR_METHOD | SCREEN_CLEAR_COLOUR);
       print_text("cleared", 0);
     }},
    {"comma zones and the wrap check of a print item",
     [](int round) {
       text_locate(3, 1 + round % 75, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);
       print_next_zone();
       StringDescriptor* item = string_new_copy_text("an item of twenty-two");
       print_wrap_check(item);
       print_string(item, 0);
       string_free(item);
     }},
    {"cursor place, shape and visibility, the last on every page",
     [](int round) {
       text_locate(1 + round % 24, 1 + round % 80, round & 1, round % 8, 7 + round % 8,
                   LOCATE_ROW | LOCATE_COLUMN | LOCATE_VISIBLE | LOCATE_START | LOCATE_STOP);
     }},
    {"the print region statement",
     [](int round) {
       if (round % 2) text_region_set(3, 20, 1);
       else text_region_set(0, 0, 0);
       print_text("in the region", 1);
       text_region_set(1, 24, 1);
     }},
    {"the function-key line",
     [](int round) {
       if (round % 3 == 0) {
         keyline_on();
       } else if (round % 3 == 1) {
         StringDescriptor* label = string_new_copy_text(round % 2 ? "LIST" : "RUN\r");
         key_define(1 + round % 10, label);
         string_free(label);
       } else {
         keyline_off();
       }
     }},
    {"a page copied onto the shown page",
     [](int round) {
       page_copy(0, 1);
       print_text(round % 2 ? "page one" : "PAGE ONE", 1);
       page_copy(1, 0);
     }},
    {"text put at a cell of the text grid",
     [](int round) {
       StringDescriptor* text = string_new_copy_text("at a cell");
       print_at_pixel(float(1 + round % 70), float(1 + round % 24), text, 0, 0);
       string_free(text);
     }},
    {"the line editor echoes, takes back and redraws",
     [](int round) {
       int16_t number = 0;
       void* address[2] = {nullptr, &number};
       TypeDescriptor type[2] = {0, 16};
       input_slots = {address, type, 1};
       text_locate(10 + round % 10, 1, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);
       InputEditor editor;
       if (input_editor_begin(&editor, 1)) {
         for (char key : std::string("12x3\b4")) input_editor_key(&editor, uint8_t(key));
         input_editor_end(&editor, 1);
       }
       input_slots = {};
     }},
    {"the one switch to 50 rows keeps the first 25",
     [](int round) {
       text_rows50_oneshot = 1;
       text_locate(30, 1 + round % 80, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);
       print_text("row thirty", 0);
       // The builder takes a frame of the 50-row page before the next change:
       // on one CPU it would otherwise run only while that change holds it.
       const int64_t serial = frame_ring.next_serial.load();
       wait_until([serial] { return frame_ring.next_serial.load() > serial; }, 60000);
       screen_width_set(WIDTH_KIND_SCREEN, 80, 25, 0, 0, WIDTH_COLUMNS_GIVEN | WIDTH_ROWS_GIVEN);
     }},
};

TEST_F(FrameBuilderThreads, ProgramWritesThePageWhileTheBuilderReadsIt) {
  display_running.store(1);  // the width change pauses the builder
  start_event_thread();
  for (const PageWriter& writer : page_writers) {
    SCOPED_TRACE(writer.name);
    ASSERT_TRUE(write_beside_the_builder([&](int round) {
      writer.write(round);
      return true;
    }));
  }
  stop_threads();
  display_running.store(0);
  EXPECT_TRUE(fake_dialogs_taken().empty());
  // Settled: one more frame shows the page as it is.
  frame_build();
  expect_matches_reference("after the writers");
}

// Every way the program thread writes the pixels of a shown graphics page,
// or video memory, through the statements themselves and through machine
// code and memory blocks, on the pages they apply to: the mode-13 page over
// video memory at A000, a 32-bit image made the screen (blending on and
// off), and the text page over B800. As above, each writer runs while the
// event thread builds frames of the page, so a plain store anywhere on these
// paths is a race ThreadSanitizer reports.
enum ShownKind : int { SHOWN_PALETTE = 1, SHOWN_RGBA = 2, SHOWN_TEXT = 4 };

struct ShownScreen {
  ShownKind kind;
  int32_t source;  // a program image of the page's depth, for transfers
};

ShownScreen shown_screen;

// A colour for the round: on 32-bit pages opaque and translucent by turns
// (the stored and the blended write), else a palette index.
int32_t ink(int round) {
  if (shown_screen.kind == SHOWN_RGBA)
    return int32_t(round % 2 ? 0xFF000000u | uint32_t(round * 2654435761u >> 8)
                             : 0x80000000u | uint32_t(round * 40503u));
  return 1 + round % 254;
}

StringDescriptor* literal(const char* text) { return string_new_copy_text(text); }

// Runs a routine of bytes at 2000:0100 that stores into segment `segment`
// at `offset` (and the bytes after it) by every store the interpreter has:
// byte, word and doubleword moves of immediates and registers, the
// accumulator forms, a segment register, and a push and a pop with the
// stack in that segment.
void machine_code_stores(uint16_t segment, uint16_t offset, uint8_t value) {
  const uint8_t seg_lo = uint8_t(segment), seg_hi = uint8_t(segment >> 8);
  auto at = [offset](int k) {
    const uint16_t o = uint16_t(offset + k);
    return std::array<uint8_t, 2>{uint8_t(o), uint8_t(o >> 8)};
  };
  std::vector<uint8_t> code = {0x68, seg_lo, seg_hi, 0x07};  // push segment; pop es
  auto add = [&code](std::initializer_list<uint8_t> bytes) { code.insert(code.end(), bytes); };
  auto add_at = [&](std::initializer_list<uint8_t> head, int k, std::initializer_list<uint8_t> tail) {
    add(head);
    const auto o = at(k);
    add({o[0], o[1]});
    add(tail);
  };
  add_at({0x26, 0xC6, 0x06}, 0, {value});                             // mov byte es:[o], imm8
  add_at({0x26, 0xC7, 0x06}, 1, {value, uint8_t(value + 1)});         // mov word es:[o+1], imm16
  add_at({0x66, 0x26, 0xC7, 0x06}, 3, {value, 1, 2, 3});              // mov dword es:[o+3], imm32
  add({0xBB, value, uint8_t(~value)});                                // mov bx, imm16
  add_at({0x26, 0x89, 0x1E}, 8, {});                                  // mov es:[o+8], bx
  add_at({0x26, 0x88, 0x3E}, 11, {});                                 // mov es:[o+11], bh
  add({0xB0, uint8_t(value ^ 0x55)});                                 // mov al, imm8
  add_at({0x26, 0xA2}, 12, {});                                       // mov es:[o+12], al
  add_at({0x26, 0xA3}, 13, {});                                       // mov es:[o+13], ax
  add_at({0x66, 0x26, 0xA3}, 15, {});                                 // mov es:[o+15], eax
  add_at({0x26, 0x8C, 0x06}, 19, {});                                 // mov es:[o+19], es
  add({0x68, seg_lo, seg_hi, 0x17});                                  // push segment; pop ss
  const auto top = at(26);
  add({0xBC, top[0], top[1]});                                        // mov sp, o+26
  add({0x68, value, 0x11});                                           // push imm16 (o+24)
  add({0x6A, value});                                                 // push imm8 (o+22)
  add_at({0x26, 0x8F, 0x06}, 21, {});                                 // pop es:[o+21]
  add({0xCB});                                                        // retf
  shared_copy(conventional_memory + 0x20000 + 0x100, code.data(), code.size());
  cmem_segment_set(0x2000, 1);
  machine_code_call(0, 0x100);
  cmem_segment_set(0, 0);
}

struct PixelWriter {
  const char* name;
  int kinds;  // ShownKind bits
  void (*write)(int round);
};

const PixelWriter pixel_writers[] = {
    {"points in the foreground and given colours", SHOWN_PALETTE | SHOWN_RGBA,
     [](int round) {
       for (int k = 0; k < 40; ++k) {
         gfx_point_plot(float((round * 37 + k * 11) % 320), float((round * 13 + k * 7) % 200),
                        ink(round + k), GFX_POINT_COLOR);
         gfx_point_plot_bg(float((round + k) % 320), float(k % 200), 0, 0);
       }
     }},
    {"solid and styled lines", SHOWN_PALETTE | SHOWN_RGBA,
     [](int round) {
       gfx_line(0, float(round % 200), 319, float(199 - round % 200), ink(round),
                GFX_LINE_TYPE_LINE, 0, GFX_LINE_FIRST | GFX_LINE_COLOR);
       gfx_line(float(round % 320), 0, float(319 - round % 320), 199, ink(round + 1),
                GFX_LINE_TYPE_LINE, 0x0F0F, GFX_LINE_FIRST | GFX_LINE_COLOR | GFX_LINE_STYLE);
     }},
    {"box outlines, filled boxes and whole-width fills", SHOWN_PALETTE | SHOWN_RGBA,
     [](int round) {
       const float x = float(round % 200), y = float(round % 120);
       gfx_line(x, y, x + 90, y + 60, ink(round), GFX_LINE_TYPE_BOX, 0,
                GFX_LINE_FIRST | GFX_LINE_COLOR);
       gfx_line(x + 5, y + 5, x + 80, y + 50, ink(round + 1), GFX_LINE_TYPE_FILLED, 0,
                GFX_LINE_FIRST | GFX_LINE_COLOR);
       gfx_line(0, y, 319, y + 20, ink(round + 2), GFX_LINE_TYPE_FILLED, 0,
                GFX_LINE_FIRST | GFX_LINE_COLOR);
     }},
    {"circles, arcs with radius lines and ellipses", SHOWN_PALETTE | SHOWN_RGBA,
     [](int round) {
       const double cx = 40 + round % 240, cy = 30 + round % 140;
       gfx_circle(cx, cy, 10 + round % 50, ink(round), 0, 0, 0, GFX_CIRCLE_COLOR);
       gfx_circle(cx, cy, 25, ink(round + 1), -0.5, -2.5, 0, GFX_CIRCLE_COLOR | GFX_CIRCLE_START |
                                                              GFX_CIRCLE_END);
       gfx_circle(cx, cy, 30, ink(round + 2), 0, 0, round % 2 ? 2.0 : 0.4,
                  GFX_CIRCLE_COLOR | GFX_CIRCLE_ASPECT);
     }},
    {"paint inside a border, blending on and off, and the tiled paint", SHOWN_PALETTE | SHOWN_RGBA,
     [](int round) {
       const int32_t border = shown_screen.kind == SHOWN_RGBA ? int32_t(0xFFFFFFFFu) : 15;
       const float x = float(round % 200), y = float(round % 100);
       gfx_line(x, y, x + 100, y + 80, border, GFX_LINE_TYPE_BOX, 0, GFX_LINE_FIRST | GFX_LINE_COLOR);
       if (shown_screen.kind == SHOWN_RGBA) {
         if (round % 2) image_blend_off(0, 0);
         gfx_paint(x + 50, y + 40, ink(round), border, 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);
         image_blend_on(0, 0);
       } else if (round % 2) {
         gfx_paint(x + 50, y + 40, ink(round), border, 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);
       } else {
         StringDescriptor* tile = literal(round % 4 ? "\x01\x02\x03\x04" : "\x05\x06");
         gfx_paint_tiled(x + 50, y + 40, tile, border, 0, GFX_PAINT_TILE | GFX_PAINT_BORDER);
         string_free(tile);
       }
     }},
    {"the drawing mini-language", SHOWN_PALETTE | SHOWN_RGBA,
     [](int round) {
       char commands[96];
       std::snprintf(commands, sizeof commands, "BM%d,%d C%d R30 D20 L30 U20 TA%d E10 F10 G10 H10",
                     40 + round % 200, 40 + round % 100, ink(round), round % 360);
       StringDescriptor* text = literal(commands);
       draw_execute(text);
       string_free(text);
     }},
    {"block get, and block put by every action", SHOWN_PALETTE | SHOWN_RGBA,
     [](int round) {
       static std::vector<uint8_t> block(4 + 40 * 30 * 4);
       gfx_block_get(10, 10, 49, 39, block.data(), int32_t(block.size()), 0, 0);
       gfx_block_put(float(round % 300), float(round % 180), block.data(), int32_t(block.size()),
                     round % 6, 0, GFX_PUT_CLIP);
       gfx_block_put(float(round % 250), 100, block.data(), int32_t(block.size()), GFX_PUT_PSET, 0,
                     GFX_PUT_CLIP | GFX_PUT_TRANSPARENT);
     }},
    {"image transfers: whole rows, mirrored, scaled, onto itself", SHOWN_PALETTE | SHOWN_RGBA,
     [](int round) {
       const uint32_t from_image = PUT_SOURCE_HANDLE | PUT_DEST_FIRST;
       const double x = round % 250, y = round % 150;
       image_put_scaled(x, y, 0, 0, shown_screen.source, 0, 0, 0, 0, 0, from_image);
       image_put_scaled(x + 60, y, x, y + 40, shown_screen.source, 0, 0, 0, 0, 0,
                        from_image | PUT_DEST_SECOND);
       image_put_scaled(x, y, x + 15, y + 10, shown_screen.source, 0, 0, 0, 0, 0,
                        from_image | PUT_DEST_SECOND);
       image_put_scaled(y, x, 0, 0, 0, 0, 0, 0, 0, 0, PUT_SOURCE_HANDLE | PUT_DEST_FIRST);
     }},
    {"a page drawn on, then copied onto the shown page", SHOWN_PALETTE | SHOWN_RGBA,
     [](int round) {
       image_dest_set(1);
       gfx_line(0, 0, float(round % 320), 199, ink(round), GFX_LINE_TYPE_LINE, 0,
                GFX_LINE_FIRST | GFX_LINE_COLOR);
       image_dest_set(0);
       page_copy(1, 0);
     }},
    {"triangles mapped from an image", SHOWN_PALETTE | SHOWN_RGBA,
     [](int round) {
       const float x = float(round % 250), y = float(round % 150);
       triangle_map(0, 0, 0, 63, 0, 0, 39, shown_screen.source, x, y, 0, x + 70, y + 5, 0, x + 10,
                    y + 45, 0, 0, 0, TRIANGLE_SOURCE_HANDLE);
       triangle_map(1, 0, 0, 63, 39, 0, 39, shown_screen.source, x + 70, y + 5, 0, x + 60, y + 50,
                    0, x + 10, y + 45, 0, 0, 0, TRIANGLE_SOURCE_HANDLE | TRIANGLE_OPTION);
     }},
    {"the font statement, then text printed, scrolled and put at pixels", SHOWN_PALETTE | SHOWN_RGBA,
     [](int round) {
       // The font homes the cursor: enough lines follow to scroll the page.
       static const int32_t fonts[] = {8, 14, 16, 9};
       if (round % 4 == 0) font_set(fonts[round / 4 % 4], 0, 0);
       color_set(uint32_t(ink(round)), uint32_t(ink(round + 7)), 0, COLOR_FG_GIVEN | COLOR_BG_GIVEN);
       for (int k = 0; k < 30; ++k) print_text(k % 2 ? "The quick brown fox\tjumps" : "over the lazy dog", 1);
       StringDescriptor* text = literal("at a pixel");
       print_at_pixel(float(round % 200), float(round % 150), text, 0, 0);
       string_free(text);
     }},
    {"the clear statement, and the view statement's fill and border", SHOWN_PALETTE | SHOWN_RGBA,
     [](int round) {
       if (round % 3 == 0) screen_clear(round % 2 ? 0 : 2, uint32_t(ink(round)) & 0xFFFFFFu,
                                        SCREEN_CLEAR_METHOD);
       gfx_view_set(20 + round % 50, 20, 200, 150, ink(round), ink(round + 1),
                    GFX_VIEW_COORDS | GFX_VIEW_FILL | GFX_VIEW_BORDER);
       gfx_view_set(0, 0, 0, 0, 0, 0, 0);
     }},
    {"palette entries set and copied", SHOWN_PALETTE,
     [](int round) {
       palette_copy(shown_screen.source, 0, PALETTE_COPY_SOURCE_GIVEN);
       palette_entry_set(round % 256, 0xFF000000u | uint32_t(round * 2654435761u >> 8), 0, 0);
     }},
    {"alpha and clear colour of 32-bit pixels", SHOWN_RGBA,
     [](int round) {
       image_alpha_set(128 + round % 128, 0, 0, 0, 0);
       image_alpha_set(255, uint32_t(ink(round)), 0, 0, ALPHA_SET_COLOUR1_GIVEN);
       image_alpha_set(200, 0xFF000000u, 0xFF808080u, 0, ALPHA_SET_COLOUR1_GIVEN | ALPHA_SET_COLOUR2_GIVEN);
       image_clear_color_set(uint32_t(ink(round)), 0, CLEAR_COLOR_COLOUR_GIVEN);
     }},
    {"machine code stores into video memory at A000", SHOWN_PALETTE,
     [](int round) { machine_code_stores(0xA000, uint16_t(round * 997 % 63000), uint8_t(round)); }},
    {"machine code stores into video memory at B800", SHOWN_TEXT,
     [](int round) { machine_code_stores(0xB800, uint16_t(round * 97 % 1900), uint8_t(round)); }},
    {"memory-block copies and fills over the shown page", SHOWN_PALETTE | SHOWN_RGBA | SHOWN_TEXT,
     [](int round) {
       MemBlock page = mem_block_of_image(0, 1);
       const int64_t n = int64_t(page.size / 2);  // the text page may have 40 columns
       MemBlock source = mem_block_new(n + 8);
       mem_block_fill_i32(&source, source.address, n + 8, int32_t(0x01020304u * uint32_t(round + 1)));
       const uint64_t at = page.address + uint64_t(round * 131) % uint64_t(n / 2);
       mem_block_copy(&source, source.address + round % 7, n, &page, at);
       mem_block_copy(&page, at, n / 2, &page, at + 1 + round % 9);  // overlapping, both ways
       mem_block_copy(&page, at + 9, n / 2, &page, at);
       mem_block_fill_i8(&page, at, 97, int8_t(round));
       mem_block_fill_i16(&page, at + 1, 64, int16_t(round * 3));
       mem_block_free(&source);
     }},
    {"typed fills over the shown page, by address and through its block",
     SHOWN_PALETTE | SHOWN_RGBA | SHOWN_TEXT,
     [](int round) {
       MemBlock page = mem_block_of_image(0, 1);
       const int64_t n = int64_t(page.size / 4);
       const uint64_t at = page.address + uint64_t(round * 37) % uint64_t(n);
       mem_fill_i32(reinterpret_cast<void*>(at), n / 2 + round % 5,
                    int32_t(0x01020304u * uint32_t(round + 1)));
       mem_fill_i64(reinterpret_cast<void*>(at + 2 * uint64_t(n)), n / 3,
                    int64_t(uint64_t(round) * 0x0102030405060708ull));
       mem_block_fill_i32(&page, at + 1, n / 3, int32_t(round * 40503));
       mem_block_fill_i64(&page, at + 3, n / 4, int64_t(uint64_t(round) * 0x0807060504030201ull));
       mem_block_fill_f32(&page, at + 2, n / 5, float(round) * 1.5f);
       mem_block_fill_f64(&page, at + 5, n / 6, double(round) / 3);
       const long double extended = (long double)round * 0.25L;
       mem_block_fill_f80(&page, at + 7, n / 7, &extended);
       mem_block_fill_offset(&page, at + 6, n / 8, uint64_t(round) * 977);
     }},
    {"memory exchanged between the shown page and a buffer, and within the page",
     SHOWN_PALETTE | SHOWN_RGBA | SHOWN_TEXT,
     [](int round) {
       const MemBlock page = mem_block_of_image(0, 1);
       static std::vector<uint8_t> buffer;
       buffer.assign(page.size / 8 + 8, 0);
       for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(round * 29 + i * 7);
       const uint64_t at = page.address + uint64_t(round * 131) % (page.size / 2);
       memory_swap(reinterpret_cast<void*>(at), buffer.data(), int64_t(page.size / 8) + round % 5);
       memory_swap(reinterpret_cast<void*>(page.address + uint64_t(round % 3)),
                   reinterpret_cast<void*>(page.address + page.size / 2 + uint64_t(round % 7)),
                   int64_t(page.size / 4) + round % 3);
     }},
    {"bit-packed elements put into a block over the shown page",
     SHOWN_PALETTE | SHOWN_RGBA | SHOWN_TEXT,
     [](int round) {
       const MemBlock page = mem_block_of_image(0, 1);
       for (int k = 0; k < 32; ++k) {
         const int32_t n = 1 + (round * 7 + k * 5) % 64;
         const int64_t count = int64_t((page.size - 16) * 8 / uint64_t(n));
         bits_put(n, reinterpret_cast<void*>(page.address), (round * 977 + k * 131) % count,
                  uint64_t(round * 2654435761u + uint32_t(k)) * 0x9E3779B97F4A7C15ull);
       }
     }},
};

// The bytes of the shown page: to see that a writer changed it.
uint64_t shown_bytes_hash() {
  const ImageRecord* p = image_display.load();
  static std::vector<uint8_t> b;
  b.resize(image_pixel_bytes(p));
  shared_read_by_writer(b.data(), p->pixels, b.size());  // this thread writes them
  uint64_t h = 1469598103934665603ull;
  for (uint8_t byte : b) h = (h ^ byte) * 1099511628211ull;
  for (size_t i = 0; i < 256 && p->palette; ++i) h = (h ^ p->palette.load(i)) * 1099511628211ull;
  return h;
}

TEST_F(FrameBuilderThreads, ProgramDrawsThePixelsWhileTheBuilderReadsThem) {
  display_running.store(1);  // screen changes pause the builder
  start_event_thread();
  for (ShownKind kind : {SHOWN_PALETTE, SHOWN_RGBA, SHOWN_TEXT}) {
    SCOPED_TRACE(kind == SHOWN_PALETTE ? "mode 13" : kind == SHOWN_RGBA ? "32-bit image" : "text");
    shown_screen.kind = kind;
    if (kind == SHOWN_TEXT) {
      screen(0);
      shown_screen.source = 0;
    } else {
      const int32_t mode = kind == SHOWN_PALETTE ? 13 : 32;
      if (kind == SHOWN_PALETTE) screen(13);
      else screen(image_new(320, 200, 32, 1));
      shown_screen.source = image_new(64, 40, mode, 1);
      ASSERT_LT(shown_screen.source, 0);
      image_dest_set(shown_screen.source);
      for (int i = 0; i < 8; ++i)
        gfx_circle(32, 20, 4 + 2 * i, ink(i + 1), 0, 0, 0, GFX_CIRCLE_COLOR);
      image_dest_set(0);
    }
    ASSERT_EQ(error_pending.load(), 0);
    ASSERT_EQ(image_dest, image_display.load());
    for (const PixelWriter& writer : pixel_writers) {
      if ((writer.kinds & kind) == 0) continue;
      SCOPED_TRACE(writer.name);
      // Writes until the builder has read the page at least four times
      // meanwhile, and the page has changed.
      const uint64_t before = shown_bytes_hash();
      ASSERT_TRUE(write_beside_the_builder([&](int round) {
        writer.write(round);
        return shown_bytes_hash() != before;
      })) << "the page must change";
    }
    // Settled: one more frame shows the page as it is. The text page's
    // cursor blinks with the event thread's ticks, so that thread ends
    // first (the text page comes last).
    if (kind == SHOWN_TEXT) stop_threads();
    auto_display.store(0);
    frame_build();
    const ImageRecord* p = page();
    if (kind == SHOWN_TEXT) {
      expect_matches_reference("after the writers");
    } else {
      const Frame f = newest_frame();
      ASSERT_EQ(f.width, 320);
      ASSERT_EQ(f.height, 200);
      size_t bad = 0;
      for (; bad < f.pixels.size(); ++bad) {
        const uint32_t want = kind == SHOWN_RGBA ? image_pixels32(p).load(bad)
                                                 : p->palette.load(p->pixels.load(bad));
        if (f.pixels[bad] != want) break;
      }
      EXPECT_EQ(bad, f.pixels.size()) << "first differing pixel " << bad;
    }
    auto_display.store(1);
  }
  stop_threads();
  display_running.store(0);
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

// Every way the program thread writes the shown page's palette, or reads the
// entries the builder writes (mode 10 rewrites entries 0-3 from the codes in
// entries 4-7 at every frame), on the modes each applies to. As above, each
// writer runs while the event thread builds frames of the page, so a plain
// access anywhere on these paths is a race ThreadSanitizer reports.
constexpr uint32_t in_modes(std::initializer_list<int> modes) {
  uint32_t bits = 0;
  for (int m : modes) bits |= 1u << m;
  return bits;
}

int32_t shown_mode() { return image_display.load()->mode; }

// The entries the program sets: on a mode-10 page all but 0-3, which the
// builder rewrites by itself.
size_t shown_palette_first() { return shown_mode() == 10 ? 4 : 0; }

uint64_t shown_palette_hash() {
  const SharedMem<uint32_t> palette = image_display.load()->palette;
  uint64_t h = 1469598103934665603ull;
  for (size_t i = shown_palette_first(); i < 256; ++i) h = (h ^ palette.load(i)) * 1099511628211ull;
  return h;
}

// A program image of the shown page's mode whose palette holds the entries
// the program set on the shown page.
bool has_shown_palette(int32_t handle) {
  if (handle >= -1) return false;
  const ImageRecord* r = image_record(-handle);
  if (r->mode != shown_mode() || !r->palette) return false;
  const SharedMem<uint32_t> shown = image_display.load()->palette;
  for (size_t i = shown_palette_first(); i < 256; ++i)
    if (r->palette.load(i) != shown.load(i)) return false;
  return true;
}

struct PaletteWriter {
  const char* name;
  uint32_t modes;            // in_modes
  bool (*write)(int round);  // true when the statement's effect is seen
};

const PaletteWriter palette_writers[] = {
    {"an image made without a mode takes the shown page's palette", in_modes({10}),
     [](int round) {
       const int32_t handle = image_new(8 + round % 24, 8, 0, 0);
       const bool copied = has_shown_palette(handle);
       if (handle < -1) image_free(handle, 1);
       return copied;
     }},
    {"a copy of the shown page takes its palette", in_modes({10}),
     [](int) {
       const int32_t handle = image_copy(0, 0, 0);
       const bool copied = has_shown_palette(handle);
       if (handle < -1) image_free(handle, 1);
       return copied;
     }},
    {"the shown page put onto a 32-bit image in its palette's colours", in_modes({10}),
     [](int round) {
       const int32_t rgba = image_new(64, 40, 32, 1);
       if (rgba >= -1) return false;
       const ImageRecord* r = image_record(-rgba);
       const SharedMem<uint32_t> px = image_pixels32(r);
       image_pixels_fill32(r, px, 64 * 40, 0x12345678u);
       const double x = round * 37 % 560, y = round * 13 % 300;
       image_put_scaled(0, 0, 63, 39, 0, rgba, x, y, x + 70, y + 45,
                        PUT_SOURCE_HANDLE | PUT_DEST_HANDLE | PUT_DEST_FIRST | PUT_DEST_SECOND |
                            PUT_SOURCE_FIRST | PUT_SOURCE_SECOND);
       bool drawn = false;
       for (size_t i = 0; i < 64 * 40; ++i) drawn = drawn || px.load(i) != 0x12345678u;
       image_free(rgba, 1);
       return drawn;
     }},
    {"the palette statement sets an entry, or puts back the default palette",
     in_modes({0, 9, 10, 12, 13}),
     [](int round) {
       const uint64_t before = shown_palette_hash();
       const uint32_t mixed = uint32_t(round + 1) * 2654435761u;
       if (round % 4 == 3) palette_set(0, 0, 0);
       else if (shown_mode() == 10) palette_set(round % 4, round % 9, 1);
       else if (shown_mode() >= 12) palette_set(round % 16, int64_t(mixed & 0x3F3F3Fu), 1);
       else palette_set(round % 16, round % 64, 1);
       return shown_palette_hash() != before;
     }},
    {"the colour statement's background sets palette entries", in_modes({1, 9, 10}),
     [](int round) {
       const uint64_t before = shown_palette_hash();
       const int32_t mode = shown_mode();
       const uint32_t fg = uint32_t(round) % (mode == 10 ? 4 : 16);
       const uint32_t bg = uint32_t(round) % (mode == 10 ? 9 : mode == 9 ? 64 : 16);
       color_set(fg, bg, 0, COLOR_FG_GIVEN | COLOR_BG_GIVEN);
       return shown_palette_hash() != before;
     }},
};

TEST_F(FrameBuilderThreads, ProgramWritesThePaletteWhileTheBuilderReadsIt) {
  display_running.store(1);  // screen changes pause the builder
  for (int mode : {0, 1, 9, 10, 12, 13}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    start_event_thread();
    screen(mode);
    ASSERT_EQ(error_pending.load(), 0);
    ASSERT_EQ(image_dest, image_display.load());
    // Bands of every colour the mode has, for the transfer to show.
    if (mode != 0) {
      for (int k = 0; k < 16; ++k)
        gfx_line(float(k * 40), 0, float(k * 40 + 39), 199, k, GFX_LINE_TYPE_FILLED, 0,
                 GFX_LINE_FIRST | GFX_LINE_COLOR);
      ASSERT_EQ(error_pending.load(), 0);
    }
    for (const PaletteWriter& writer : palette_writers) {
      if ((writer.modes & in_modes({mode})) == 0) continue;
      SCOPED_TRACE(writer.name);
      // Writes until the builder has read the page at least four times
      // meanwhile, and the statement's effect was seen.
      ASSERT_TRUE(write_beside_the_builder([&](int round) { return writer.write(round); }));
    }
    // Settled: one more frame shows the page in its palette as it is now.
    stop_threads();
    frame_build();
    const ImageRecord* p = page();
    if (mode == 0) {
      expect_matches_reference("after the palette writers");
    } else {
      const Frame f = newest_frame();
      ASSERT_EQ(size_t(f.width) * size_t(f.height), size_t(p->width) * size_t(p->height));
      size_t bad = 0;
      while (bad < f.pixels.size() && f.pixels[bad] == p->palette.load(p->pixels.load(bad))) ++bad;
      EXPECT_EQ(bad, f.pixels.size()) << "first differing pixel " << bad;
    }
  }
  display_running.store(0);
  EXPECT_TRUE(fake_dialogs_taken().empty());
}

// Mode 10: the builder rewrites palette entries 0-3 with the blink phase
// while the program reads them (the palette statement, the nearest colour,
// the colour table's port). Every read gives one of the two colours the
// entry has in either phase, never a mix.
TEST_F(FrameBuilderThreads, ProgramReadsTheModeTenPaletteWhileTheBuilderFlipsIt) {
  fake_clock_install(0);
  display_running.store(1);  // screen changes pause the builder
  start_event_thread();
  screen(10);
  ASSERT_EQ(page()->mode, 10);
  // Entries 0-3 in phase 0 and phase 1 (entries 4-7 hold codes 0, 4, 6, 8).
  const uint32_t phases[4][2] = {{0, 0}, {0x808080, 0x808080}, {0xFFFFFF, 0}, {0xFFFFFF, 0xFFFFFF}};
  std::set<uint32_t> seen_entry_2;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Entries 0-3 take their colours at the first frame of the mode.
  const int64_t made = frame_ring.next_serial.load();  // the serial of the mode's first build
  while (frame_ring.latest_ready_serial.load() < made && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  ASSERT_GE(frame_ring.latest_ready_serial.load(), made) << "the builder finished no build of the mode";
  const int64_t first = frame_ring.next_serial.load();
  int reads = 0;
  while ((frame_ring.next_serial.load() < first + 8 || seen_entry_2.size() < 2) &&
         std::chrono::steady_clock::now() < end) {
    fake_clock_advance(256);  // the phase turns every second round
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t entry = palette_entry_get(int32_t(i), 0, 0) & 0xFFFFFFu;
      EXPECT_TRUE(entry == phases[i][0] || entry == phases[i][1]) << "entry " << i << ": " << std::hex << entry;
      if (i == 2) seen_entry_2.insert(entry);
    }
    // The colour table's port reads entry 2's red part, then green and blue:
    // all dark or all light, as entry 3 (always white) reads.
    port_out(0x3C7, 3);
    const int32_t white = port_in(0x3C9);
    port_out(0x3C7, 2);
    const int32_t red = port_in(0x3C9);
    EXPECT_TRUE(red == 0 || red == white) << red;
    const int32_t nearest = palette_nearest_index(page(), 255, 255, 255);
    EXPECT_TRUE(nearest >= 0 && nearest <= 15) << nearest;
    ASSERT_EQ(error_pending.load(), 0);
    ++reads;
  }
  EXPECT_GE(frame_ring.next_serial.load(), first + 8) << "the builder flipped the palette while it was read";
  EXPECT_EQ(seen_entry_2.size(), 2u) << "the reads saw both phases";
  EXPECT_GT(reads, 0);
}

TEST_F(FrameBuilderThreads, OneBuilderAtATime) {
  // The event thread's build and the program thread's build overlap in time
  // when automatic display ends during a build; the builder lock keeps them
  // apart (the compare copies and the ring would be corrupted otherwise).
  std::atomic<int> go{0};
  std::thread other([&] {
    while (go.load() == 0) {}
    for (int i = 0; i < 300; ++i) {
      frame_build();
      frame_tick_counter.fetch_add(1);
    }
  });
  go.store(1);
  for (int i = 0; i < 300; ++i) {
    cell_printed(i % 80, i % 25, 'a' + i % 26, 7);
    frame_build();
    bool fresh;
    frame_ring_choose_for_display(&fresh);
  }
  other.join();
  EXPECT_EQ(frame_ring.next_serial.load(), 601);
  EXPECT_EQ(frame_ring.latest_ready_serial.load(), 600);
  frame_build();
  expect_matches_reference("after two builders");
}

TEST_F(FrameBuilderThreads, ModeChangesPauseTheBuilder) {
  display_running.store(1);
  start_event_thread();
  start_display_thread();
  for (int m : {12, 0, 13, 0, 1, 9, 0}) {
    screen(m);
    ASSERT_EQ(error_pending.load(), 0) << "mode " << m;
    EXPECT_EQ(screen_change_handshake.load(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop_threads();
  display_running.store(0);
  frame_build();
  expect_matches_reference("text screen after mode changes");
}

TEST_F(FrameBuilderThreads, WaitsGiveUpWhenTheProgramStops) {
  // No builder runs: both waits would last for ever. The shutdown comes
  // once the frame is asked for, while the statement waits for it.
  std::thread stopper([] {
    EXPECT_TRUE(wait_until([] { return auto_display.load() == -1; })) << "no frame was asked for";
    program_stop.store(1);
  });
  display_frame_now();
  EXPECT_EQ(auto_display.load(), -1);
  stopper.join();
  auto_display.store(1);
  display_frame_wait();  // program_stop already set: returns at once
  EXPECT_EQ(frame_ring.frame_done.load(), 0);
}

}  // namespace
