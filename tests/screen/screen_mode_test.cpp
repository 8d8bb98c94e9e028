// Screen modes and pages, the width, colour and palette statements and the
// screen-change handshake.
#include "runtime/screen/screen_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/display/frame_builder.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"

#if defined(__SANITIZE_ADDRESS__)
// From the address sanitizer's run-time: the exact size of a heap block.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
// Turns on the exact heap-size checks in check_invariants; without the address sanitizer there is
// no way to ask for a block's allocated size, so those checks drop out.
#define SCREEN_TEST_HEAP_SIZES 1
#endif

#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

// Returns the pending error and clears it, so each step sees only the error it raised itself, and
// a later zero means that step raised nothing.
int32_t take_error() {
  int32_t e = error_pending.load();
  error_state_reset();
  return e;
}

// Maps a page number to its record through page_slot; a missing page has slot 0, so callers that
// may meet one test page_slot for zero first.
ImageRecord* page(int32_t n) { return image_record(page_slot(n)); }

// The whole screen is a text screen of that grid and font: 8 pages, in
// video memory one after another while they fit, sharing page 0's palette.
void expect_text_screen(int32_t columns, int32_t rows, int32_t font) {
  // The ASSERT leaves this helper at once when there is no page 0, because every check below reads
  // through it.
  ASSERT_NE(page_slot(0), 0);
  ImageRecord* p0 = page(0);
  EXPECT_EQ(p0->mode, 0);
  EXPECT_EQ(p0->width, columns);
  EXPECT_EQ(p0->height, rows);
  // The layout follows this size: page i lies at CMEM_TEXT + i * bytes as long as (i + 1) * bytes
  // stays within 0x10000, the 64 KiB text window.
  int32_t bytes = screen_text_page_bytes(columns, rows);
  EXPECT_EQ(page_table.count, 8);
  for (int32_t i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    ImageRecord* p = page(i);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->in_use);
    EXPECT_EQ(p->font, uint32_t(font));
    EXPECT_EQ(p->width, columns);
    EXPECT_EQ(p->height, rows);
    EXPECT_EQ(p->region_top, 1);
    // The print region runs from row 1 to rows - 1 and never below 1, so 25 rows give 24 and a
    // one-row grid gives 1.
    EXPECT_EQ(p->region_bottom, std::max(1, rows - 1));
    EXPECT_EQ(p->cursor_col.load(), 1);
    EXPECT_EQ(p->cursor_row.load(), 1);
    EXPECT_TRUE(p->flags & IMAGE_SCREEN_PAGE);
    // Every page points at page 0's palette, but only page 0 carries the ownership flag for it.
    EXPECT_EQ(p->palette, p0->palette);
    EXPECT_EQ(bool(p->flags & IMAGE_OWNS_PALETTE), i == 0);
    // Pages that end inside the text window sit back to back in conventional memory and own no
    // pixels; the rest get their own heap buffer. With a 100 x 60 grid, for example, only the
    // pages whose end stays within 0x10000 land in video memory.
    if ((i + 1) * bytes <= 0x10000) {
      EXPECT_EQ(p->pixels, conventional_memory + CMEM_TEXT + i * bytes);
      EXPECT_FALSE(p->flags & IMAGE_OWNS_PIXELS);
    } else {
      EXPECT_TRUE(p->flags & IMAGE_OWNS_PIXELS);
    }
    const SharedMem<uint16_t> cells = image_cells(p);
    // Checking both the first and the last cell catches a clear that stopped short of the end of
    // the grid.
    EXPECT_EQ(cells.load(0), TEXT_CELL_BLANK);
    EXPECT_EQ(cells.load(size_t(columns * rows - 1)), TEXT_CELL_BLANK);
  }
}

void expect_graphics_screen(int32_t mode, int32_t width, int32_t height, int32_t font) {
  ASSERT_NE(page_slot(0), 0);
  ImageRecord* p0 = page(0);
  EXPECT_EQ(p0->mode, mode);
  EXPECT_EQ(p0->width, width);
  EXPECT_EQ(p0->height, height);
  EXPECT_EQ(p0->font, uint32_t(font));
  // Graphics rows are the pixel height divided by the font's cell height, minus one. Mode 12 with
  // 16-pixel cells gives 480 / 16 - 1 = 29.
  EXPECT_EQ(p0->region_bottom, std::max(1, height / font_table.height[font] - 1));
  EXPECT_TRUE(p0->flags & IMAGE_SCREEN_PAGE);
  // A graphics screen has only page 0. Mode 13 draws straight into the conventional-memory
  // graphics area, and every other mode draws into a heap buffer that it owns.
  EXPECT_EQ(page_table.count, 1);
  if (mode == 13) {
    EXPECT_EQ(p0->pixels, conventional_memory + CMEM_GRAPHICS);
  } else {
    EXPECT_TRUE(p0->flags & IMAGE_OWNS_PIXELS);
  }
}

// Each test starts from a fresh runtime with the start-up screen and resets again afterwards, so
// no image, page or selection carries over into the next test.
struct ScreenTest : ::testing::Test {
  void SetUp() override {
    runtime_reset();
    screen_init();
  }
  void TearDown() override { runtime_reset(); }
};

// These shorthands pass only the fields named in the mask; the zero arguments beside them are not
// given, so screen_set and screen_width_set ignore them.
void screen(int32_t mode) { screen_set(mode, 0, 0, 0, 0, SCREEN_MODE_GIVEN); }
void pages(int32_t active, int32_t visual, int32_t mask) { screen_set(0, 0, active, visual, 0, mask); }
void width(int32_t columns, int32_t rows, int32_t mask) {
  screen_width_set(WIDTH_KIND_SCREEN, columns, rows, 0, 0, mask);
}

// ---- start-up and transitions -----------------------------------------------------------------

TEST_F(ScreenTest, StartUpScreen) {
  expect_text_screen(80, 25, 16);
  // screen_init leaves text_rows50_oneshot set to 1.
  EXPECT_EQ(text_rows50_oneshot, 1);
  EXPECT_EQ(image_dest_slot, page_slot(0));
  EXPECT_EQ(image_source_slot, page_slot(0));
  EXPECT_EQ(image_display_slot.load(), page_slot(0));
  // The start-up palette is the VGA default table, checked here at entry 1.
  EXPECT_EQ(page(0)->palette.load(1), palette_vga_default[1]);
  // Mode 0 again changes nothing and keeps the one-shot switch.
  image_cells(page(0)).store(0, 0x1F41);
  // The slot and the stored cell both survive the repeated mode 0, which shows that the screen was
  // not rebuilt.
  int32_t slot0 = page_slot(0);
  screen(0);
  EXPECT_EQ(page_slot(0), slot0);
  EXPECT_EQ(image_cells(page(0)).load(0), 0x1F41);
  EXPECT_EQ(text_rows50_oneshot, 1);
  // Any other form of the statement clears it.
  screen_set(0, 0, 0, 0, 0, SCREEN_MODE_GIVEN | SCREEN_ACTIVE_GIVEN);
  EXPECT_EQ(text_rows50_oneshot, 0);
  EXPECT_EQ(error_pending.load(), 0);
}

// One statement of a transition. The cases pair mask 1 with a column count and mask 2 with a row
// count.
struct Step {
  char kind;  // 's' screen mode, 'w' width (columns, rows, mask)
  int32_t a, b, mask;
};

// The expected end state. For mode 0 the last three numbers are columns, rows and font; for a
// graphics mode they are pixel width, height and font.
struct Transition {
  const char* name;
  std::vector<Step> steps;
  int32_t mode, columns_or_width, rows_or_height, font;
};

TEST_F(ScreenTest, ModeAndWidthTransitions) {
  // Each case starts from the start-up screen. On mode 12, 43 rows fall back to an 80 x 43 text
  // screen with font 14, while 30 or 60 rows keep mode 12 and only change the font. A text grid
  // carried into a graphics mode chooses that mode's font, so 60 rows followed by mode 12 gives
  // font 8.
  const Transition cases[] = {
      {"width 40", {{'w', 40, 0, 1}}, 0, 40, 25, 17},
      {"width 30 rows", {{'w', 0, 30, 2}}, 0, 80, 30, 16},
      {"width 43 rows", {{'w', 0, 43, 2}}, 0, 80, 43, 14},
      {"width 50 rows", {{'w', 0, 50, 2}}, 0, 80, 50, 8},
      {"width 40 x 50", {{'w', 40, 50, 3}}, 0, 40, 50, 9},
      {"width 40 then 50 rows", {{'w', 40, 0, 1}, {'w', 0, 50, 2}}, 0, 40, 50, 9},
      {"width 100 x 60 (heap pages)", {{'w', 100, 60, 3}}, 0, 100, 60, 8},
      {"mode 12 then 0", {{'s', 12, 0, 0}, {'s', 0, 0, 0}}, 0, 80, 25, 16},
      {"mode 9 80x43 then 0", {{'s', 9, 0, 0}, {'w', 80, 43, 3}, {'s', 0, 0, 0}}, 0, 80, 43, 8},
      {"mode 9 with 43 rows", {{'s', 9, 0, 0}, {'w', 0, 43, 2}}, 9, 640, 350, 8},
      {"mode 12 with 43 rows", {{'s', 12, 0, 0}, {'w', 0, 43, 2}}, 0, 80, 43, 14},
      {"mode 12 with 30 rows", {{'s', 12, 0, 0}, {'w', 0, 30, 2}}, 12, 640, 480, 16},
      {"mode 12 with 60 rows", {{'s', 12, 0, 0}, {'w', 0, 60, 2}}, 12, 640, 480, 8},
      {"60 text rows then mode 12", {{'w', 0, 60, 2}, {'s', 12, 0, 0}}, 12, 640, 480, 8},
      {"50 text rows then mode 9", {{'w', 0, 50, 2}, {'s', 9, 0, 0}}, 9, 640, 350, 14},
      {"43 text rows then mode 9", {{'w', 0, 43, 2}, {'s', 9, 0, 0}}, 9, 640, 350, 8},
      {"mode 12 then 40 columns", {{'s', 12, 0, 0}, {'w', 40, 0, 1}}, 0, 40, 25, 17},
      {"mode 13 then 0 (40 x 25 grid)", {{'s', 13, 0, 0}, {'s', 0, 0, 0}}, 0, 40, 25, 17},
      {"mode 13 width 40 x 25 keeps", {{'s', 13, 0, 0}, {'w', 40, 25, 3}}, 13, 320, 200, 8},
      {"mode 13 then 80 columns", {{'s', 13, 0, 0}, {'w', 80, 0, 1}}, 0, 80, 25, 16},
      {"mode 2 then 80 x 50", {{'s', 2, 0, 0}, {'w', 80, 50, 3}}, 0, 80, 50, 8},
      {"mode 1", {{'s', 1, 0, 0}}, 1, 320, 200, 8},
      {"mode 2", {{'s', 2, 0, 0}}, 2, 640, 200, 8},
      {"mode 7", {{'s', 7, 0, 0}}, 7, 320, 200, 8},
      {"mode 8", {{'s', 8, 0, 0}}, 8, 640, 200, 8},
      {"mode 9", {{'s', 9, 0, 0}}, 9, 640, 350, 14},
      {"mode 10", {{'s', 10, 0, 0}}, 10, 640, 350, 14},
      {"mode 11", {{'s', 11, 0, 0}}, 11, 640, 480, 16},
      {"mode 13", {{'s', 13, 0, 0}}, 13, 320, 200, 8},
      {"mode 11 with 80 x 60", {{'s', 11, 0, 0}, {'w', 80, 60, 3}}, 11, 640, 480, 8},
  };
  for (const Transition& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case starts over. The graphics area is filled with a non-zero byte so that the mode-13
    // check below can show whether it was cleared.
    runtime_reset();
    screen_init();
    shared_fill8(conventional_memory + CMEM_GRAPHICS, 64000, 0x55);
    for (const Step& s : t.steps) {
      if (s.kind == 's')
        screen(s.a);
      else
        width(s.a, s.b, s.mask);
      // The ASSERT ends the whole test on the first failing step, since later steps would start
      // from an unknown screen.
      ASSERT_EQ(take_error(), 0);
    }
    if (t.mode == 0) {
      expect_text_screen(t.columns_or_width, t.rows_or_height, t.font);
    } else {
      expect_graphics_screen(t.mode, t.columns_or_width, t.rows_or_height, t.font);
    }
    // After any transition the destination, source and display are back on page 0, and no width is
    // left pending (-1 in each field).
    EXPECT_EQ(image_dest_slot, page_slot(0));
    EXPECT_EQ(image_source_slot, page_slot(0));
    EXPECT_EQ(image_display_slot.load(), page_slot(0));
    EXPECT_EQ(screen_pending_width.columns, -1);
    EXPECT_EQ(screen_pending_width.rows, -1);
    EXPECT_EQ(screen_pending_width.font, -1);
    // Mode 13 must have wiped the fill through its last byte, 63999, of the 320 x 200 area at one
    // byte per pixel.
    if (t.mode == 13) {
      EXPECT_EQ(conventional_memory.load(CMEM_GRAPHICS + 63999), 0);
    }
  }
}

// Mode 12 already uses font 16, so 30 rows change nothing and the stored pixel survives.
TEST_F(ScreenTest, SameGraphicsFontDoesNothingAndANewOneClearsThePage) {
  screen(12);
  page(0)->pixels.store(100, 7);
  width(0, 30, WIDTH_ROWS_GIVEN);  // font 16 already
  EXPECT_EQ(page(0)->pixels.load(100), 7);
  page(0)->fg_color = 9;
  page(0)->bg_color = 1;
  // 60 rows need font 8. That clears the page to zero but keeps the colours the program set, and
  // region_bottom becomes 480 / 8 - 1 = 59.
  width(0, 60, WIDTH_ROWS_GIVEN);
  EXPECT_EQ(page(0)->pixels.load(100), 0);
  EXPECT_EQ(page(0)->font, 8u);
  EXPECT_EQ(page(0)->fg_color, 9u);
  EXPECT_EQ(page(0)->bg_color, 1u);
  EXPECT_EQ(page(0)->region_bottom, 59);
  EXPECT_EQ(page(0)->coord_mode, COORD_PLAIN);
  EXPECT_EQ(error_pending.load(), 0);
}

// Active page 2 and visual page 1 create both pages on a graphics screen; the font change then
// frees them and every selection falls back to page 0.
TEST_F(ScreenTest, FontResetOnAGraphicsPageFreesTheOtherPages) {
  screen(12);
  screen_set(0, 0, 2, 1, 0, SCREEN_ACTIVE_GIVEN | SCREEN_VISUAL_GIVEN);
  ASSERT_NE(page_slot(1), 0);
  ASSERT_NE(page_slot(2), 0);
  int32_t s2 = page_slot(2);
  EXPECT_EQ(image_dest_slot, s2);
  width(0, 60, WIDTH_ROWS_GIVEN);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(page_slot(1), 0);
  EXPECT_EQ(page_slot(2), 0);
  EXPECT_FALSE(image_slot_in_use(s2));
  EXPECT_EQ(image_display_slot.load(), page_slot(0));
  EXPECT_EQ(image_dest_slot, page_slot(0));
  EXPECT_EQ(image_source_slot, page_slot(0));
  EXPECT_EQ(page(0)->font, 8u);
}

// ---- pages -----------------------------------------------------------------------------------------

TEST_F(ScreenTest, ActiveAndVisualPages) {
  // Page 1 gets a cursor row and a colour first, so the checks show that switching the active page
  // resets them: fg back to 7 and the cursor to row 1.
  page(1)->cursor_row.store(30);
  page(1)->fg_color = 2;
  pages(1, 0, SCREEN_ACTIVE_GIVEN);  // the visual page follows
  EXPECT_EQ(image_dest_slot, page_slot(1));
  EXPECT_EQ(image_source_slot, page_slot(1));
  EXPECT_EQ(image_display_slot.load(), page_slot(1));
  EXPECT_EQ(page(1)->fg_color, 7u);
  EXPECT_EQ(page(1)->cursor_row.load(), 1);
  EXPECT_EQ(active_page_previous, 1);

  // Giving both pages makes them differ: writing goes to page 2 while page 0 is shown.
  pages(2, 0, SCREEN_ACTIVE_GIVEN | SCREEN_VISUAL_GIVEN);
  EXPECT_EQ(image_dest_slot, page_slot(2));
  EXPECT_EQ(image_display_slot.load(), page_slot(0));

  // Only the visual page: the destination's colours go back to the defaults.
  page(2)->fg_color = 4;
  page(2)->bg_color = 3;
  pages(0, 5, SCREEN_VISUAL_GIVEN);
  EXPECT_EQ(image_display_slot.load(), page_slot(5));
  EXPECT_EQ(image_dest_slot, page_slot(2));
  EXPECT_EQ(page(2)->fg_color, 7u);
  EXPECT_EQ(page(2)->bg_color, 0u);

  // Each bad pair, including values just past PAGE_NUMBER_MAX and the int extremes, must raise the
  // error and leave the destination and display where the last good statement put them.
  struct Case {
    int32_t active, visual, mask;
  } bad[] = {{-1, 0, SCREEN_ACTIVE_GIVEN},
             {0, -1, SCREEN_VISUAL_GIVEN},
             {PAGE_NUMBER_MAX + 1, 0, SCREEN_ACTIVE_GIVEN},
             {0, INT_MAX, SCREEN_VISUAL_GIVEN},
             {1, INT_MIN, SCREEN_ACTIVE_GIVEN | SCREEN_VISUAL_GIVEN}};
  for (const Case& c : bad) {
    pages(c.active, c.visual, c.mask);
    EXPECT_EQ(take_error(), 5);
    EXPECT_EQ(image_dest_slot, page_slot(2));
    EXPECT_EQ(image_display_slot.load(), page_slot(5));
  }
  // Refused statements create no pages, so the table still holds eight.
  EXPECT_EQ(page_table.count, 8);
  // Mode 3 and modes above 13 are refused.
  for (int32_t m : {3, 4, 5, 6, 14, 32, 256}) {
    screen(m);
    EXPECT_EQ(take_error(), 5);
  }
  // Text pages beyond 7 are made in the heap like page 0.
  pages(9, 9, SCREEN_ACTIVE_GIVEN);
  EXPECT_EQ(take_error(), 0);
  // Page 9's buffer is its own heap block, yet it still shares page 0's palette.
  EXPECT_TRUE(page(9)->flags & IMAGE_OWNS_PIXELS);
  EXPECT_EQ(page(9)->palette, page(0)->palette);
}

// The graphics cursor, view and scale carry over from page 0 to the new active page 1. Its flags
// show that it owns its pixels but not the palette.
TEST_F(ScreenTest, GraphicsPagesCopyTheGraphicsStateFromThePreviousActivePage) {
  screen(12);
  page(0)->gcursor_x = 10;
  page(0)->gcursor_y = 20;
  page(0)->view_x1 = 5;
  page(0)->draw_scale = 3.0;
  pages(1, 1, SCREEN_ACTIVE_GIVEN);
  ImageRecord* p1 = page(1);
  EXPECT_EQ(p1->gcursor_x, 10.0f);
  EXPECT_EQ(p1->gcursor_y, 20.0f);
  EXPECT_EQ(p1->view_x1, 5);
  EXPECT_EQ(p1->draw_scale, 3.0);
  EXPECT_EQ(p1->palette, page(0)->palette);
  EXPECT_EQ(p1->flags, uint32_t(IMAGE_SCREEN_PAGE | IMAGE_OWNS_PIXELS));
}

// ---- a program image as the screen -----------------------------------------------------------------

TEST_F(ScreenTest, ProgramImageAsTheScreen) {
  // A 32-bit program image named as the mode becomes page 0 itself. Its slot is the negated
  // handle, so handle h lives in slot -h.
  int32_t h = image_new(200, 100, 32, 1);
  screen(h);
  ASSERT_EQ(take_error(), 0);
  EXPECT_EQ(screen_is_image, 1);
  EXPECT_EQ(page_slot(0), -h);
  EXPECT_TRUE(image_record(-h)->flags & IMAGE_SCREEN_PAGE);
  EXPECT_EQ(image_display_slot.load(), -h);
  // While the image is the screen, freeing it is refused with the error.
  image_free(h, 1);
  EXPECT_EQ(take_error(), 5);  // it is a screen page now
  // The same image again changes nothing; a page of it cannot become page 0.
  screen(h);
  EXPECT_EQ(take_error(), 0);
  // Page 1 is created at the image's size. Naming that page's slot as a mode is refused and leaves
  // both pages in place.
  pages(1, 1, SCREEN_ACTIVE_GIVEN);
  int32_t s1 = page_slot(1);
  ASSERT_NE(s1, 0);
  EXPECT_EQ(page(1)->width, 200);
  screen(-s1);
  EXPECT_EQ(take_error(), 5);
  EXPECT_TRUE(image_slot_in_use(s1));
  EXPECT_EQ(page_slot(1), s1);
  EXPECT_EQ(page_slot(0), -h);
  // Unknown images.
  for (int32_t m : {-1, -5000, INT_MIN}) {
    // Handles that name no image raise a different error from the refusal above.
    screen(m);
    EXPECT_EQ(take_error(), 258);
  }
  // Back to text: the image lives on as a program image.
  screen(0);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(screen_is_image, 0);
  EXPECT_TRUE(image_slot_in_use(-h));
  // The image loses its screen-page flag, which is why freeing it afterwards raises no error.
  EXPECT_FALSE(image_record(-h)->flags & IMAGE_SCREEN_PAGE);
  expect_text_screen(80, 25, 16);
  image_free(h, 1);
  EXPECT_EQ(take_error(), 0);
}

// ---- width statement ---------------------------------------------------------------------------------

TEST_F(ScreenTest, WidthRefusals) {
  // The fields are kind, columns, rows and mask; the cases named for the printer use kind 2. Each
  // case must raise the error and leave the 80 x 25 start-up screen as it was.
  struct Case {
    const char* name;
    int32_t kind, columns, rows, mask;
  } cases[] = {
      {"nothing given", 0, 0, 0, 0},        {"kind 1", 1, 80, 0, 1},
      {"printer 0", 2, 0, 0, 1},            {"printer 256", 2, 256, 0, 1},
      {"printer with rows", 2, 80, 10, 3},  {"printer rows only", 2, 0, 10, 2},
      {"columns 0", 0, 0, 0, 1},            {"rows -1", 0, 0, -1, 2},
      {"text 256 columns", 0, 256, 0, 1},   {"text 300 rows", 0, 0, 300, 2},
      {"text INT_MAX", 0, INT_MAX, 25, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen_width_set(c.kind, c.columns, c.rows, 0, 0, c.mask);
    EXPECT_EQ(take_error(), 5);
    expect_text_screen(80, 25, 16);
  }
  // On mode 13, neither a bare row count nor 60 columns is accepted, and the screen stays 320 x
  // 200.
  screen(13);
  width(0, 30, WIDTH_ROWS_GIVEN);  // no graphics grid and no text size
  EXPECT_EQ(take_error(), 5);
  width(60, 0, WIDTH_COLUMNS_GIVEN);
  EXPECT_EQ(take_error(), 5);
  expect_graphics_screen(13, 320, 200, 8);
  // The printer width is accepted (the printer itself is handed the number).
  screen_width_set(WIDTH_KIND_PRINTER, 132, 0, 0, 0, WIDTH_COLUMNS_GIVEN);
  EXPECT_EQ(take_error(), 0);
}

TEST_F(ScreenTest, WidthResizesA32BitScreenAndInvalidatesBlocksOverTheOldPixels) {
  // A block over the image's pixels is taken before the resize, so the test can watch it turn
  // invalid; -1 from mem_block_valid marks it valid.
  int32_t h = image_new(640, 480, 32, 1);
  screen(h);
  image_record(-h)->fg_color = 0xFF112233;
  MemBlock block = mem_block_of_image(h, 1);
  ASSERT_EQ(mem_block_valid(&block), -1);
  pages(1, 0, SCREEN_ACTIVE_GIVEN | SCREEN_VISUAL_GIVEN);  // destination page 1
  int32_t s1 = page_slot(1);
  ASSERT_NE(s1, 0);
  // 100 columns of 8-pixel cells give 800 pixels. The height stays 480, which is 30 rows of 16
  // with region_bottom 29. The new pixels start cleared and the colour stays.
  width(100, 0, WIDTH_COLUMNS_GIVEN);
  ASSERT_EQ(take_error(), 0);
  ImageRecord* r = image_record(-h);
  EXPECT_EQ(r->width, 800);
  EXPECT_EQ(r->height, 480);
  EXPECT_EQ(r->fg_color, 0xFF112233u);
  EXPECT_EQ(r->font, 16u);
  EXPECT_EQ(r->region_bottom, 29);
  EXPECT_EQ(image_pixels32(r).load(800 * 480 - 1), 0u);
  // Page 1 is gone and the selections fell back to page 0.
  EXPECT_EQ(page_slot(1), 0);
  EXPECT_FALSE(image_slot_in_use(s1));
  EXPECT_EQ(image_dest_slot, -h);
  // The block over the old pixels is invalid, so it reads no freed memory.
  EXPECT_EQ(mem_block_valid(&block), 0);
  // Checking a range of the stale block raises the freed-memory error and returns a pointer other
  // than the old address.
  void* p = mem_block_check_range(&block, block.address, 16);
  EXPECT_EQ(take_error(), ERR_MEM_FREED);
  EXPECT_NE(reinterpret_cast<uint64_t>(p), block.address);
  // A block taken now covers the new buffer: 800 * 480 * 4 = 1,536,000 bytes.
  MemBlock fresh = mem_block_of_image(h, 1);
  EXPECT_EQ(fresh.size, 800u * 480 * 4);
  EXPECT_EQ(mem_block_valid(&fresh), -1);
  // The same size does nothing; a size beyond 16 bits is refused.
  const uintptr_t pixels = r->pixels.address();
  width(100, 30, WIDTH_COLUMNS_GIVEN | WIDTH_ROWS_GIVEN);
  EXPECT_EQ(r->pixels.address(), pixels);
  width(10000, 0, WIDTH_COLUMNS_GIVEN);
  EXPECT_EQ(take_error(), 5);
  EXPECT_EQ(r->width, 800);
  // A program image that is not the screen is resized in place too.
  int32_t other = image_new(16, 16, 256, 1);
  // With another image as the destination, the width statement resizes that image: 4 rows make it
  // 64 pixels high, 16 per row, while its width stays 16.
  image_dest_set(other);
  width(0, 4, WIDTH_ROWS_GIVEN);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(image_record(-other)->height, 64);
  EXPECT_EQ(image_record(-other)->width, 16);
}

// ---- colour and palette statements --------------------------------------------------------------------

TEST_F(ScreenTest, ColorStatementByMode) {
  // The cases use mask bit 1 for fg, 2 for bg and 4 for border. When a check fails, the
  // destination keeps the colours listed as expect_fg and expect_bg.
  struct Case {
    int32_t mode;
    uint32_t fg, bg, border;
    int32_t mask, error;
    uint32_t expect_fg, expect_bg;
    int32_t entry;  // palette entry to check, -1 none
    uint32_t entry_value;
  } cases[] = {
      {0, 31, 9, 0, 3, 0, 31, 1, -1, 0},
      {0, 5, 0, 99, 5, 0, 5, 0, -1, 0},  // border ignored
      {0, 32, 1, 0, 3, 5, 7, 0, -1, 0},
      {0, 1, 16, 0, 3, 5, 7, 0, -1, 0},
      {1, 1, 0, 0, 3, 0, 3, 0, 0, palette_vga_default[1]},
      {1, 1, 0, 0, 3, 0, 3, 0, 3, palette_vga_default[6]},
      {1, 0, 7, 0, 2, 0, 3, 0, 1, palette_vga_default[3]},
      {1, 16, 0, 0, 1, 5, 3, 0, -1, 0},
      {1, 0, 0, 1, 4, 5, 3, 0, -1, 0},
      {2, 1, 15, 0, 3, 0, 1, 0, 0, palette_vga_default[15]},
      {2, 2, 0, 0, 1, 5, 1, 0, -1, 0},
      {7, 15, 9, 0, 3, 0, 15, 0, 0, palette_vga_default[9]},
      {8, 3, 16, 0, 3, 5, 15, 0, -1, 0},
      {9, 2, 63, 0, 3, 0, 2, 0, 0, palette_ega64[63]},
      {9, 2, 64, 0, 3, 5, 15, 0, -1, 0},
      {10, 3, 8, 0, 3, 0, 3, 0, 4, 8},
      {10, 4, 0, 0, 1, 5, 3, 0, -1, 0},
      {10, 0, 9, 0, 2, 5, 3, 0, -1, 0},
      {11, 1, 1, 0, 3, 0, 1, 1, -1, 0},
      {11, 0, 2, 0, 2, 5, 1, 0, -1, 0},
      {12, 15, 15, 0, 3, 0, 15, 15, -1, 0},
      {12, 5, 16, 0, 3, 5, 15, 0, -1, 0},  // nothing stored when a check fails
      {12, 1, 1, 1, 7, 5, 15, 0, -1, 0},
      {13, 255, 255, 0, 3, 0, 255, 255, -1, 0},
      {13, 256, 0, 0, 1, 5, 15, 0, -1, 0},
  };
  // A fresh screen per case keeps one case's palette or colour change from leaking into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " fg " << c.fg << " bg " << c.bg);
    runtime_reset();
    screen_init();
    screen(c.mode);
    color_set(c.fg, c.bg, c.border, c.mask);
    EXPECT_EQ(take_error(), c.error);
    EXPECT_EQ(image_dest->fg_color, c.expect_fg);
    EXPECT_EQ(image_dest->bg_color, c.expect_bg);
    if (c.entry >= 0) {
      EXPECT_EQ(image_dest->palette.load(size_t(c.entry)), c.entry_value);
    }
  }
  // 32-bit and 256-colour images take any value (256: up to 255).
  int32_t i32 = image_new(4, 4, 32, 1);
  // A 32-bit image stores the full 32-bit values, and a border on its own is refused there.
  image_dest_set(i32);
  color_set(0x80FF0000, 0x12345678, 0, 3);
  EXPECT_EQ(image_dest->fg_color, 0x80FF0000u);
  EXPECT_EQ(image_dest->bg_color, 0x12345678u);
  color_set(0, 0, 1, 4);
  EXPECT_EQ(take_error(), 5);
  int32_t i256 = image_new(4, 4, 256, 1);
  image_dest_set(i256);
  // 256 is one past the largest index of a 256-colour image.
  color_set(256, 0, 0, 1);
  EXPECT_EQ(take_error(), 5);
  color_set(0, 0, 0, 0);  // nothing given: nothing happens
  EXPECT_EQ(take_error(), 0);
}

TEST_F(ScreenTest, PaletteStatementByMode) {
  // The colour is 64-bit so that values beyond 32 bits can be tried; an entry of -1 means the
  // whole palette must stay unchanged. In mode 13, attributes 257 and -255 both reach entry 1.
  struct Case {
    int32_t mode, attribute;
    int64_t colour;
    int32_t error, entry;
    uint32_t value;
  } cases[] = {
      {13, 257, 63, 0, 1, 0x00FF0000},
      {13, -255, 63 << 8, 0, 1, 0x0000FF00},
      {13, 4, 0x3F3F3F, 0, 4, 0x00FFFFFF},
      {13, 4, 32 << 16, 0, 4, 0x00000082},  // 32 x 4.0634918 - 0.5 = 129.53
      {13, 4, 0x40, 5, -1, 0},
      {13, 4, -1, 5, -1, 0},
      {13, 4, int64_t(1) << 32, 5, -1, 0},
      {12, 15, 1, 0, 15, 0x00040000},
      {12, 16, 1, 5, -1, 0},
      {11, 1, 0, 0, 1, 0},
      {11, 2, 0, 5, -1, 0},
      {10, 3, 8, 0, 7, 8},
      {10, 4, 0, 5, -1, 0},
      {10, 0, 9, 5, -1, 0},
      {9, 15, 63, 0, 15, palette_ega64[63]},
      {9, 1, 64, 5, -1, 0},
      {0, 1, 4, 0, 1, palette_ega64[4]},
      {7, 2, 15, 0, 2, palette_vga_default[15]},
      {1, 3, 9, 0, 3, palette_vga_default[9]},
      {2, 1, 15, 0, 1, palette_vga_default[15]},
      {2, 2, 15, 5, -1, 0},
      {8, 1, 16, 5, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " attr " << c.attribute);
    runtime_reset();
    screen_init();
    screen(c.mode);
    // The whole palette is copied before and after the call, which proves that a refused call
    // changed no entry at all.
    uint32_t before[PALETTE_ENTRIES], after[PALETTE_ENTRIES];
    shared_read(before, image_dest->palette, PALETTE_BYTES);
    palette_set(c.attribute, c.colour, 1);
    EXPECT_EQ(take_error(), c.error);
    if (c.entry >= 0) {
      EXPECT_EQ(image_dest->palette.load(size_t(c.entry)), c.value);
    } else {
      shared_read(after, image_dest->palette, PALETTE_BYTES);
      EXPECT_EQ(memcmp(before, after, PALETTE_BYTES), 0);
    }
    // Without arguments the default palette comes back.
    palette_set(0, 0, 0);
    shared_read(after, image_dest->palette, PALETTE_BYTES);
    EXPECT_EQ(memcmp(before, after, PALETTE_BYTES), 0);
  }
  // A 32-bit image has no palette, so setting an entry is refused, but the reset without arguments
  // passes.
  int32_t i32 = image_new(4, 4, 32, 1);
  image_dest_set(i32);
  palette_set(1, 1, 1);
  EXPECT_EQ(take_error(), 5);
  palette_set(0, 0, 0);
  EXPECT_EQ(take_error(), 0);
}

// Each mode change installs that mode's own default table over page 0's palette.
TEST_F(ScreenTest, DefaultPalettes) {
  screen(1);
  EXPECT_EQ(page(0)->palette.load(2), palette_vga_default[5]);
  screen(9);
  EXPECT_EQ(page(0)->palette.load(6), palette_ega64[20]);
  EXPECT_EQ(page(0)->palette.load(8), palette_ega64[56]);
  screen(10);
  EXPECT_EQ(page(0)->palette.load(5), 4u);
  EXPECT_EQ(page(0)->palette.load(7), 8u);
  screen(11);
  EXPECT_EQ(page(0)->palette.load(1), 0xFFFFFFu);
  screen(13);
  EXPECT_EQ(page(0)->palette.load(200), palette_vga_default[200]);
  screen(12);
  EXPECT_EQ(page(0)->palette.load(15), palette_vga_default[15]);
  // Mode 12 fills only the first 16 entries and leaves entry 16 at zero.
  EXPECT_EQ(page(0)->palette.load(16), 0u);
}

// ---- the handshake with the frame builder ---------------------------------------------------------------

// A stand-in for the frame builder's side of the handshake: it answers a
// request with 2 and, between requests, reads the shown page the way the
// builder does (record, size, pixel bytes, cursor words and palette, all
// with atomic loads) and, on a mode-10 page, rewrites palette entries 0-3
// from entries 4-7 as the builder's blink does. A plain access to any of
// them by the program thread is then a race the thread sanitizer reports.
struct FakeBuilder {
  // Set by finish to end the loop in run.
  std::atomic<bool> stop{false};
  // Counts the passes that read the shown page while no change was pending; tests wait on it to
  // know the builder is running.
  std::atomic<long> frames{0};
  // Counts each request answered by turning 1 into 2.
  std::atomic<long> answers{0};
  // When set, answer first turns a one-frame auto_display of -1 into 0.
  bool end_one_frame_requests = false;
  std::thread thread;

  void start() {
    thread = std::thread([this] { run(); });
  }
  // finish must run before the builder is destroyed, because a joinable std::thread that is
  // destroyed ends the process.
  void finish() {
    stop = true;
    thread.join();
  }
  // Only a pending request (value 1) is answered. The compare-exchange leaves every other value
  // alone, so a request that has already gone back to 0 is not answered late.
  void answer() {
    if (screen_change_handshake.load() != 1) return;
    if (end_one_frame_requests) {
      // The one frame asked for ends while the change waits: by the time the
      // requester sees the answer, automatic display is already off.
      int32_t minus_one = -1;
      // auto_display changes only if it still holds -1.
      auto_display.compare_exchange_strong(minus_one, 0);
    }
    int32_t one = 1;
    if (screen_change_handshake.compare_exchange_strong(one, 2)) {
      answers++;
      // Yields after answering so the waiting program thread can carry out its change.
      std::this_thread::yield();
    }
  }
  void run() {
    // volatile keeps the sampling reads from being dropped as unused.
    volatile uint32_t sum = 0;
    while (!stop.load()) {
      answer();
      if (screen_change_handshake.load() == 0) {
        const ImageRecord* r = image_display.load();
        if (r && r->in_use && r->pixels) {
          size_t n = image_pixel_bytes(r);
          // The stride of 61 samples the whole buffer cheaply, and the last byte is read
          // separately so the end of the buffer is always touched.
          for (size_t i = 0; i < n; i += 61) sum = sum + r->pixels.load(i);
          sum = sum + r->pixels.load(n - 1);
          sum = sum + uint32_t(r->cursor_col.load()) + uint32_t(r->cursor_row.load()) +
                r->cursor_visible.load() + r->pending_wrap.load();
        }
        if (r && r->in_use && r->palette) {
          // Only mode-10 pages get the palette write, so only there does the program thread's
          // palette code meet a concurrent store.
          if (r->mode == 10)
            for (size_t i = 0; i < 4; i++) r->palette.store(i, r->palette.load(i + 4));
          uint32_t entries[PALETTE_ENTRIES];
          shared_read(entries, r->palette, PALETTE_BYTES);
          sum = sum + entries[0] + entries[PALETTE_ENTRIES - 1];
        }
        frames++;
      }
      // A second answer in each pass shortens the time a request waits.
      answer();
      std::this_thread::yield();
    }
  }
};

struct ScreenHandshakeThreads : ::testing::Test {
  void SetUp() override {
    runtime_reset();
    screen_init();
    // With display_running at 0, as in the preparations of WaitsGiveUpWhenTheProgramStops, a
    // change goes ahead without asking for a pause; here it is on.
    display_running = 1;
    auto_display = 1;
  }
  void TearDown() override { runtime_reset(); }
};

TEST_F(ScreenHandshakeThreads, ModeChangesWaitForTheBuilder) {
  FakeBuilder builder;
  builder.start();
  // Modes 12, 0, 13, 1 and 0 each pause the builder once, and the width change below pauses it
  // once more, which makes the six answers expected. Every change leaves the handshake back at 0.
  for (int32_t m : {12, 0, 13, 1, 0}) {
    screen(m);
    EXPECT_EQ(take_error(), 0);
    EXPECT_EQ(screen_change_handshake.load(), 0);
  }
  EXPECT_EQ(page(0)->width, 40);  // mode 1's grid was 40 x 25
  width(80, 0, WIDTH_COLUMNS_GIVEN);
  EXPECT_EQ(screen_change_handshake.load(), 0);
  // The builder counts an answer just after giving it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // only a hang reaches it
  // Waiting is needed because the builder bumps answers only after the change it answered may
  // already have finished.
  while (builder.answers.load() < 6 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  long answered = builder.answers.load();
  EXPECT_EQ(answered, 6);
  // A page change alone does not pause the builder.
  pages(3, 3, SCREEN_ACTIVE_GIVEN);
  EXPECT_EQ(builder.answers.load(), answered);
  builder.finish();
  EXPECT_EQ(page(0)->width, 80);
}

TEST_F(ScreenHandshakeThreads, AOneFrameRequestEndingDuringTheChangeLeavesNoHandshakeBehind) {
  FakeBuilder builder;
  builder.end_one_frame_requests = true;
  builder.start();
  // -1 asks for one frame. The builder ends that frame during the change, and the change must
  // neither turn display back on nor leave a request behind.
  auto_display = -1;
  screen(12);
  EXPECT_EQ(auto_display.load(), 0);
  EXPECT_EQ(screen_change_handshake.load(), 0);
  builder.finish();
}

TEST_F(ScreenHandshakeThreads, WaitsGiveUpWhenTheProgramStops) {
  // No builder answers; the shutdown sets program_stop.
  struct Case {
    const char* name;
    void (*prepare)();
    void (*change)();
    void (*check)();
  } cases[] = {
      {"mode change", [] {}, [] { screen(12); }, [] { expect_text_screen(80, 25, 16); }},
      {"text width", [] {}, [] { width(40, 0, WIDTH_COLUMNS_GIVEN); },
       [] { expect_text_screen(80, 25, 16); }},
      {"graphics font reset",
       [] {
         display_running = 0;
         screen(12);
         display_running = 1;
       },
       [] { width(0, 60, WIDTH_ROWS_GIVEN); }, [] { EXPECT_EQ(page(0)->font, 16u); }},
      {"32-bit resize",
       [] {
         display_running = 0;
         screen(image_new(64, 64, 32, 1));
         display_running = 1;
       },
       [] { width(20, 0, WIDTH_COLUMNS_GIVEN); }, [] { EXPECT_EQ(page(0)->width, 64); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_reset();
    screen_init();
    display_running = 1;
    auto_display = 1;
    // prepare runs with display off so that it needs no pause; the change that follows runs with
    // display on and must ask for one.
    c.prepare();
    // The shutdown comes once the change has asked the builder to pause.
    std::thread stopper([] {
      // A timed-out wait fails here but still sets program_stop, so the change cannot hang.
      EXPECT_TRUE(wait_until([] { return screen_change_handshake.load() == 1; })) << "no pause was asked for";
      program_stop = 1;
    });
    c.change();
    stopper.join();
    // Giving up raises no error and clears the handshake. The checks then show the change was
    // dropped: still 80 x 25 text, font 16, or an image 64 wide.
    EXPECT_EQ(take_error(), 0);
    EXPECT_EQ(screen_change_handshake.load(), 0);
    c.check();
    program_stop = 0;
  }
}

// ---- random sequences ----------------------------------------------------------------------------------

// Every invariant the screen keeps between statements.
void check_invariants(const char* step) {
  SCOPED_TRACE(step);
  // Page 0, the destination, the source and the display must each name a live slot; each cached
  // record pointer must match its slot, and the shown image must be a screen page.
  int32_t slot0 = page_slot(0);
  ASSERT_TRUE(image_slot_in_use(slot0));
  ASSERT_TRUE(image_record(slot0)->flags & IMAGE_SCREEN_PAGE);
  ASSERT_TRUE(image_slot_in_use(image_dest_slot));
  ASSERT_TRUE(image_slot_in_use(image_source_slot));
  ASSERT_TRUE(image_slot_in_use(image_display_slot.load()));
  ASSERT_EQ(image_dest, image_record(image_dest_slot));
  ASSERT_EQ(image_source, image_record(image_source_slot));
  ASSERT_EQ(image_display.load(), image_record(image_display_slot.load()));
  ASSERT_TRUE(image_display.load()->flags & IMAGE_SCREEN_PAGE);
  ImageRecord* p0 = image_record(slot0);
  // Pages: each slot once, the same size and mode as page 0, sharing its
  // palette; text pages in video memory lie inside it without overlap.
  std::vector<std::pair<uintptr_t, size_t>> in_video;
  for (int32_t n = 0; n < page_table.count; n++) {
    int32_t s = page_table.slots[n];
    if (s == 0) continue;
    ImageRecord* p = image_record(s);
    ASSERT_TRUE(p->in_use) << "page " << n;
    ASSERT_TRUE(p->flags & IMAGE_SCREEN_PAGE) << "page " << n;
    ASSERT_EQ(p->width, p0->width);
    ASSERT_EQ(p->height, p0->height);
    ASSERT_EQ(p->mode, p0->mode);
    if (n > 0) {
      ASSERT_EQ(p->palette, p0->palette) << "page " << n;
    }
    for (int32_t m = n + 1; m < page_table.count; m++) ASSERT_NE(page_table.slots[m], s);
    const uintptr_t memory = conventional_memory.address();
    const uintptr_t lo = memory + CMEM_TEXT, at = p->pixels.address();
    // Only text pages whose pixels point into conventional memory are checked against the window
    // from CMEM_TEXT to CMEM_TEXT + 0x10000 and against the ranges of all earlier pages.
    if (p->is_text && at >= memory && at < memory + CMEM_SIZE) {
      size_t bytes = image_pixel_bytes(p);
      ASSERT_GE(at, lo);
      ASSERT_LE(at + bytes, lo + 0x10000);
      // Two ranges are disjoint when one ends at or before the other starts.
      for (auto& [q, qb] : in_video) ASSERT_TRUE(at >= q + qb || at + bytes <= q);
      in_video.push_back({at, bytes});
    }
  }
  // Every record: a buffer of width x height x bytes per pixel, a sound
  // print region, a palette unless 32-bit.
  for (int32_t s = 2; s < image_table.next_unused; s++) {
    // Slots are scanned from 2 up to next_unused, and free slots are skipped.
    ImageRecord* r = image_record(s);
    if (!r->in_use) continue;
    ASSERT_TRUE(r->pixels) << s;
    ASSERT_GE(r->width, 1);
    ASSERT_GE(r->height, 1);
    // Text images use 2 bytes per pixel, 32-bit images 4, and all others 1.
    ASSERT_EQ(r->bytes_per_pixel, r->mode == 0 ? 2 : (r->mode == 32 ? 4 : 1));
    // Exactly the 32-bit images lack a palette.
    ASSERT_EQ(!r->palette, r->mode == 32) << s;
    ASSERT_GE(r->region_bottom, 1);
    ASSERT_GE(r->region_top, 1);
    size_t bytes = image_pixel_bytes(r);
    // Under the sanitizer an owned buffer must be exactly the size of its pixels; a borrowed
    // buffer must lie wholly inside conventional memory.
    if (r->flags & IMAGE_OWNS_PIXELS) {
#ifdef SCREEN_TEST_HEAP_SIZES
      ASSERT_EQ(__sanitizer_get_allocated_size(reinterpret_cast<const void*>(r->pixels.address())),
                bytes)
          << s;
#endif
    } else {
      ASSERT_GE(r->pixels.address(), conventional_memory.address());
      ASSERT_LE(r->pixels.address() + bytes, conventional_memory.address() + CMEM_SIZE);
    }
#ifdef SCREEN_TEST_HEAP_SIZES
    if (r->flags & IMAGE_OWNS_PALETTE) {
      ASSERT_EQ(__sanitizer_get_allocated_size(reinterpret_cast<const void*>(r->palette.address())),
                PALETTE_BYTES);
    }
#endif
  }
}

TEST_F(ScreenHandshakeThreads, RandomSequencesKeepTheScreenSound) {
  FakeBuilder builder;
  builder.start();
  // The sequence runs beside a builder that is already reading frames, so a
  // busy machine that starts the thread late cannot leave it unseen.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (builder.frames.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_GT(builder.frames.load(), 0) << "the builder never ran";
  const long frames_before = builder.frames.load();
  // A fixed seed makes every run replay the same sequence, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  // Returns a value from 0 to n - 1.
  auto pick = [&](int n) { return int32_t(rng() % uint32_t(n)); };
  std::vector<int32_t> images;
  std::vector<MemBlock> blocks;
  // Modes 3 and 14 are listed so that refusals are exercised, and 0 appears twice to make text
  // screens more frequent.
  const int32_t modes[] = {0, 0, 1, 2, 7, 8, 9, 10, 11, 12, 13, 3, 14};
  // 0, 1 and 300 mix refused sizes in with the accepted ones.
  const int32_t columns[] = {0, 1, 20, 40, 80, 100, 300};
  const int32_t rows[] = {0, 25, 30, 43, 50, 60, 300};
  // When no image is known, or one time in eight, a handle that may name nothing is returned:
  // INT_MIN one time in three, otherwise a value from 0 down to -39.
  auto any_image = [&]() -> int32_t {
    if (images.empty() || pick(8) == 0) return pick(3) == 0 ? INT_MIN : -pick(40);
    return images[size_t(pick(int(images.size())))];
  };
  char what[64];
  for (int step = 0; step < 2500; step++) {
    switch (pick(12)) {
      case 0: {
        // One time in five the mode is an image handle, and sometimes it is page 1's own slot,
        // which must be refused as in ProgramImageAsTheScreen.
        int32_t mode = pick(5) == 0 ? any_image() : modes[pick(13)];
        if (mode < 0 && pick(4) == 0 && page_slot(1)) mode = -page_slot(1);
        int32_t mask = SCREEN_MODE_GIVEN | (pick(3) == 0 ? SCREEN_ACTIVE_GIVEN : 0) |
                       (pick(3) == 0 ? SCREEN_VISUAL_GIVEN : 0);
        snprintf(what, sizeof what, "screen %d mask %d", mode, mask);
        // Page numbers from -1 to 9 are passed, so out-of-range pages reach the checks too.
        screen_set(mode, 0, pick(11) - 1, pick(11) - 1, 0, mask);
        break;
      }
      case 1:
        snprintf(what, sizeof what, "pages");
        // The mask is 0, 4, 8 or 12, and the page numbers are 0 to 9.
        screen_set(0, 0, pick(10), pick(10), 0, pick(4) * 4);
        break;
      case 2: {
        int32_t c = columns[pick(7)], r = rows[pick(7)], m = pick(4);
        snprintf(what, sizeof what, "width %d %d %d", c, r, m);
        width(c, r, m);
        break;
      }
      case 3:
        snprintf(what, sizeof what, "color");
        color_set(uint32_t(pick(300)), uint32_t(pick(70)), uint32_t(pick(2)), pick(8));
        break;
      case 4:
        snprintf(what, sizeof what, "palette");
        palette_set(pick(600) - 300, pick(3) == 0 ? 0x3F3F3F : pick(80), pick(5) != 0);
        break;
      case 5: {
        const int32_t image_modes[] = {0, 1, 2, 7, 9, 12, 13, 32, 256, 5};
        int32_t h = image_new(1 + pick(120), 1 + pick(90), image_modes[pick(10)], pick(4) != 0);
        snprintf(what, sizeof what, "image_new %d", h);
        // Only handles below -1 count as created and are kept for later steps.
        if (h < -1) images.push_back(h);
        break;
      }
      case 6: {
        int32_t h = any_image();
        snprintf(what, sizeof what, "image_free %d", h);
        image_free(h, pick(10) != 0);
        break;
      }
      case 7: {
        // The source is sometimes a small number from 0 to 3 instead of a handle.
        int32_t h = image_copy(pick(2) ? any_image() : pick(4), 0, 0);
        snprintf(what, sizeof what, "image_copy %d", h);
        if (h < -1) images.push_back(h);
        break;
      }
      case 8: {
        int32_t h = pick(2) ? any_image() : pick(10);
        snprintf(what, sizeof what, "select %d", h);
        if (pick(2))
          image_dest_set(h);
        else
          image_source_set(h);
        break;
      }
      case 9: {
        // Onto any program image, one made the screen too: its pixels are
        // stored atomically while the builder reads them.
        int32_t from = pick(2) ? any_image() : pick(4), to = any_image();
        snprintf(what, sizeof what, "page_copy %d %d", from, to);
        page_copy(from, to);
        break;
      }
      case 10: {
        snprintf(what, sizeof what, "blocks");
        blocks.push_back(mem_block_of_image(pick(2) ? any_image() : pick(3), 1));
        // Every block still valid lies over live memory of the right size.
        for (const MemBlock& b : blocks) {
          // Every block that is still valid is checked over its full range, and its first and last
          // bytes are read; under the address sanitizer a block over freed memory would be
          // reported there.
          if (!mem_block_valid(&b) || b.size == 0) continue;
          auto* p = static_cast<uint8_t*>(mem_block_check_range(&b, b.address, int64_t(b.size)));
          volatile uint8_t sink = p[0];
          sink = p[b.size - 1];
          (void)sink;
        }
        break;
      }
      default:
        snprintf(what, sizeof what, "free all");
        // The default branch covers only pick 11, and it frees all program images one time in six
        // when it is taken.
        if (pick(6) == 0) image_free_user_all();
        break;
    }
    int32_t e = error_pending.load();
    // After any step, only no error or one of the three listed codes may be pending; anything else
    // fails and names the step.
    ASSERT_TRUE(e == 0 || e == 5 || e == 7 || e == 258) << what << " raised " << e;
    error_state_reset();
    check_invariants(what);
    // A failed invariant ends the sequence, since later steps would build on a broken screen.
    if (HasFatalFailure()) break;
    // Handles freed by the step are dropped, so any_image offers fewer dead ones; unknown handles
    // still come from its random branch.
    std::erase_if(images, [](int32_t h) { return !image_slot_in_use(-h); });
    EXPECT_EQ(screen_change_handshake.load(), 0) << what;
    // Now and then the builder is let draw a frame between the steps, so it
    // reads the pages throughout the sequence even on a single processor.
    if (step % 100 == 99) {
      const long frames = builder.frames.load();
      // A failed wait means the builder produced no frame in the time wait_until allows.
      if (!wait_until([&] { return builder.frames.load() > frames; })) {
        ADD_FAILURE() << "the builder stopped drawing";
        break;
      }
    }
  }
  // The builder kept reading while the sequence ran.
  while (builder.frames.load() == frames_before && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  // The builder is stopped and joined before its final frame count is checked.
  builder.finish();
  EXPECT_GT(builder.frames.load(), frames_before);
}

}  // namespace
