// Image records, the image table, pages and selections, memory blocks over
// images, the blend tables and the blending pixel writer.
#include "runtime/screen/image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_mode.h"

#include "tests/support/runtime_setup.h"

namespace {

// Allocation failure on demand: the next `failures_left` allocations of the
// image allocator fail once `armed` is set.
int fail_after = -1;
void* failing_realloc(void* old, size_t size) {
  if (fail_after == 0) return nullptr;
  if (fail_after > 0) fail_after--;
  return realloc(old, size);
}

struct ImageTest : ::testing::Test {
  void SetUp() override {
    runtime_reset();
    screen_init();
  }
  void TearDown() override {
    fail_after = -1;
    runtime_reset();
  }
  int32_t take_error() {
    int32_t e = error_pending.load();
    error_state_reset();
    return e;
  }
};

// ---- the table -------------------------------------------------------------------------

TEST_F(ImageTest, SlotsStartAtTwoAfterTheScreenAndAreReusedMostRecentFirst) {
  // A fresh table hands out slot 2 first.
  runtime_reset();
  EXPECT_EQ(image_slot_new(), 2);
  EXPECT_EQ(image_slot_new(), 3);
  EXPECT_FALSE(image_record(0)->in_use);
  EXPECT_FALSE(image_record(1)->in_use);

  runtime_reset();
  screen_init();  // the text screen takes slots 2 to 9
  int32_t a = image_new(8, 8, 13, 1), b = image_new(8, 8, 13, 1), c = image_new(8, 8, 13, 1);
  EXPECT_EQ(a, -10);
  EXPECT_EQ(b, -11);
  EXPECT_EQ(c, -12);
  image_free(b, 1);
  image_free(a, 1);
  EXPECT_EQ(image_new(8, 8, 13, 1), a);
  EXPECT_EQ(image_new(8, 8, 13, 1), b);
  EXPECT_EQ(image_new(8, 8, 13, 1), -13);
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(ImageTest, RecordsKeepTheirAddressWhileTheTableGrows) {
  int32_t first = -image_new(4, 4, 32, 1);
  ImageRecord* held = image_record(first);
  held->fg_color = 0x12345678;
  std::vector<int32_t> made;
  for (int i = 0; i < 2 * IMAGE_TABLE_CHUNK + 10; i++) made.push_back(image_new(1, 1, 13, 1));
  EXPECT_GE(image_table.capacity.load(), 3 * IMAGE_TABLE_CHUNK);
  EXPECT_EQ(image_record(first), held);
  EXPECT_EQ(held->fg_color, 0x12345678u);
  EXPECT_EQ(image_dest, image_record(image_dest_slot));
  // Free them all: the free stack grows past its first 4096 entries, and the
  // slots come back most recent first.
  for (int32_t h : made) image_free(h, 1);
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_GT(image_table.free_capacity, IMAGE_FREE_STACK_STEP);
  EXPECT_EQ(image_new(1, 1, 13, 1), made.back());
}

TEST_F(ImageTest, NewImageArgumentsAreChecked) {
  struct Case {
    int32_t w, h, mode, given, error, result;
  } cases[] = {
      {0, 5, 13, 1, 5, 0},          {5, 0, 13, 1, 5, 0},          {-1, 5, 13, 1, 5, 0},
      {65536, 1, 32, 1, 5, 0},      {1, 65536, 32, 1, 5, 0},      {INT_MAX, INT_MAX, 32, 1, 5, 0},
      {5, 5, 3, 1, 5, 0},           {5, 5, 14, 1, 5, 0},          {5, 5, 33, 1, 5, 0},
      {5, 5, -1, 1, 5, 0},          {65535, 1, 13, 1, 0, 1},      {5, 5, 3, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " mode " << c.mode);
    int32_t h = image_new(c.w, c.h, c.mode, c.given);
    EXPECT_EQ(take_error(), c.error);
    if (c.result == 0) {
      EXPECT_EQ(h, 0);
    } else {
      EXPECT_LT(h, 0);
    }
  }
  error_raise(5);
  EXPECT_EQ(image_new(5, 5, 13, 1), 0);  // nothing while an error is pending
}

TEST_F(ImageTest, NewImageWithoutMemoryAnswersMinusOneAndGivesTheSlotBack) {
  image_realloc = failing_realloc;
  for (int after : {0, 1}) {  // the palette fails, or the pixels fail
    fail_after = after;
    EXPECT_EQ(image_new(16, 16, 13, 1), -1);
    EXPECT_EQ(error_pending.load(), 0);
  }
  fail_after = -1;
  int32_t h = image_new(16, 16, 13, 1);
  EXPECT_EQ(h, -10);  // the slot tried before is free again
}

TEST_F(ImageTest, ModeDefaults) {
  struct Case {
    int32_t mode;
    uint8_t bits, bytes;
    uint32_t fg, bg, font, mask;
  } cases[] = {
      {0, 16, 2, 7, 0, 16, 0xFFFF},  {1, 2, 1, 3, 0, 8, 3},     {2, 1, 1, 1, 0, 8, 1},
      {7, 4, 1, 15, 0, 8, 15},       {8, 4, 1, 15, 0, 8, 15},   {9, 4, 1, 15, 0, 14, 15},
      {10, 2, 1, 3, 0, 14, 3},       {11, 1, 1, 1, 0, 16, 1},   {12, 4, 1, 15, 0, 16, 15},
      {13, 8, 1, 15, 0, 8, 255},     {256, 8, 1, 15, 0, 16, 255},
      {32, 32, 4, 0xFFFFFFFF, 0xFF000000, 16, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    int32_t h = image_new(100, 64, c.mode, 1);
    ASSERT_LT(h, 0);
    const ImageRecord* r = image_record(-h);
    EXPECT_EQ(r->bits_per_pixel, c.bits);
    EXPECT_EQ(r->bytes_per_pixel, c.bytes);
    EXPECT_EQ(r->fg_color, c.fg);
    EXPECT_EQ(r->last_color, c.fg);
    EXPECT_EQ(r->bg_color, c.bg);
    EXPECT_EQ(r->font, c.font);
    EXPECT_EQ(r->color_mask, c.mask);
    EXPECT_EQ(r->print_mode, 3);
    EXPECT_EQ(r->draw_scale, 1.0);
    EXPECT_EQ(r->cursor_col.load(), 1);
    EXPECT_EQ(r->cursor_row.load(), 1);
    EXPECT_EQ(r->region_top, 1);
    EXPECT_EQ(r->flags, c.mode == 32 ? uint32_t(IMAGE_OWNS_PIXELS)
                                     : uint32_t(IMAGE_OWNS_PIXELS | IMAGE_OWNS_PALETTE));
    EXPECT_EQ(!r->palette, c.mode == 32);
    EXPECT_EQ(r->clear_color, c.mode == 32 ? 0 : -1);
    int32_t rows = c.mode == 0 ? 64 : 64 / font_table.height[c.font];
    EXPECT_EQ(r->region_bottom, std::max(1, rows - 1));
    if (c.mode == 0) {
      EXPECT_EQ(r->is_text, 1);
      EXPECT_EQ(r->cursor_visible.load(), 0);
      EXPECT_EQ(r->cursor_start.load(), 4);
      EXPECT_EQ(r->cursor_stop.load(), 4);
      const SharedMem<uint16_t> cells = image_cells(r);
      EXPECT_EQ(cells.load(0), TEXT_CELL_BLANK);
      EXPECT_EQ(cells.load(100 * 64 - 1), TEXT_CELL_BLANK);
    } else {
      EXPECT_EQ(r->gcursor_x, 50.0f);
      EXPECT_EQ(r->gcursor_y, 32.0f);
      EXPECT_EQ(r->view_x2, 99);
      EXPECT_EQ(r->view_y2, 63);
      EXPECT_EQ(r->world_x2, 99.0f);
      EXPECT_EQ(r->window_scale_x, 1.0f);
      EXPECT_EQ(r->pixels.load(100 * 64 * c.bytes - 1), 0);
    }
  }
}

TEST_F(ImageTest, NewImageWithoutModeCopiesTheDestination) {
  // The destination is text page 0.
  image_dest->fg_color = 14;
  image_dest->bg_color = 1;
  image_dest->palette.store(3, 0x00123456);
  int32_t h = image_new(20, 10, 0, 0);
  const ImageRecord* r = image_record(-h);
  EXPECT_EQ(r->mode, 0);
  EXPECT_EQ(r->is_text, 1);
  EXPECT_EQ(r->fg_color, 14u);
  EXPECT_EQ(r->bg_color, 1u);
  EXPECT_EQ(r->font, 16u);
  EXPECT_EQ(r->region_bottom, 9);
  EXPECT_EQ(r->palette.load(3), 0x00123456u);
  EXPECT_NE(r->palette.address(), image_dest->palette.address());

  // A 32-bit destination: clear colour, blending switch and print mode too.
  int32_t src = image_new(8, 8, 32, 1);
  image_dest_set(src);
  image_dest->blend_off = 1;
  image_dest->print_mode = 1;
  image_dest->font = 8;
  int32_t copy = image_new(8, 8, 0, 0);
  const ImageRecord* c = image_record(-copy);
  EXPECT_EQ(c->mode, 32);
  EXPECT_EQ(c->blend_off, 1);
  EXPECT_EQ(c->print_mode, 1);
  EXPECT_EQ(c->font, 8u);
  EXPECT_EQ(c->region_bottom, 1);  // 8 / 8 rows - 1, at least 1
}

// ---- freeing ---------------------------------------------------------------------------------

TEST_F(ImageTest, FreeRefusesPagesUnknownSlotsAndOverflowingHandles) {
  int32_t page1_slot = page_slot(1);
  struct Case {
    int32_t handle, given, error;
  } cases[] = {
      {0, 1, 5},          {3, 1, 5},          {-page1_slot, 1, 5},  {-page_slot(0), 1, 5},
      {-1, 1, 258},       {-500, 1, 258},     {INT_MIN, 1, 258},    {-8388608, 1, 258},
      {HARDWARE_HANDLE_LOW, 1, 258},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    image_free(c.handle, c.given);
    EXPECT_EQ(take_error(), c.error);
  }
  // Without a handle the destination is freed: a page cannot be.
  image_free(0, 0);
  EXPECT_EQ(take_error(), 5);
  EXPECT_TRUE(image_slot_in_use(page1_slot));
}

TEST_F(ImageTest, FreeingTheDestinationOrSourceSelectsTheDisplay) {
  int32_t a = image_new(4, 4, 13, 1), b = image_new(4, 4, 13, 1);
  image_dest_set(a);
  image_source_set(b);
  image_free(a, 1);
  EXPECT_EQ(image_dest_slot, image_display_slot.load());
  EXPECT_EQ(image_dest, image_display.load());
  EXPECT_EQ(image_source_get(), b);
  image_dest_set(b);
  image_free(0, 0);  // the destination, which is also the source
  EXPECT_EQ(image_dest_slot, image_display_slot.load());
  EXPECT_EQ(image_source_slot, image_display_slot.load());
  EXPECT_FALSE(image_slot_in_use(-b));
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(ImageTest, FreeUserAllReselectsAndSparesPagesAndTheConsole) {
  int32_t a = image_new(4, 4, 13, 1), b = image_new(4, 4, 32, 1), con = image_new(4, 4, 0, 1);
  console_image = con;
  image_record(-con)->is_console = 1;
  image_dest_set(a);
  image_source_set(b);
  image_free_user_all();
  EXPECT_FALSE(image_slot_in_use(-a));
  EXPECT_FALSE(image_slot_in_use(-b));
  EXPECT_TRUE(image_slot_in_use(-con));
  for (int32_t p = 0; p < 8; p++) EXPECT_TRUE(image_slot_in_use(page_slot(p)));
  // The selections never name a freed slot.
  EXPECT_EQ(image_dest_slot, image_display_slot.load());
  EXPECT_EQ(image_source_slot, image_display_slot.load());
  EXPECT_TRUE(image_dest->in_use);
}

// ---- copying ---------------------------------------------------------------------------------

TEST_F(ImageTest, CopyOfAPageIsAnOrdinaryImageWithItsOwnPalette) {
  ImageRecord* page1 = image_record(page_slot(1));
  ASSERT_EQ(page1->palette.address(), image_record(page_slot(0))->palette.address());  // shared
  image_cells(page1).store(5, 0x1E41);
  MemBlock blk = mem_block_of_image(1, 1);
  ASSERT_NE(page1->lock_id, 0u);
  int32_t h = image_copy(1, 0, 0);
  ASSERT_LT(h, 0);
  ImageRecord* c = image_record(-h);
  EXPECT_EQ(c->flags, uint32_t(IMAGE_OWNS_PIXELS | IMAGE_OWNS_PALETTE));
  EXPECT_NE(c->palette.address(), page1->palette.address());
  uint32_t copied[PALETTE_ENTRIES], original[PALETTE_ENTRIES];
  shared_read(copied, c->palette, PALETTE_BYTES);
  shared_read(original, page1->palette, PALETTE_BYTES);
  EXPECT_EQ(memcmp(copied, original, PALETTE_BYTES), 0);
  EXPECT_NE(c->pixels.address(), page1->pixels.address());
  EXPECT_EQ(image_cells(c).load(5), 0x1E41);
  EXPECT_EQ(c->mem_lock, nullptr);
  EXPECT_EQ(c->lock_id, 0u);
  c->palette.store(0, 0xABCDEF);
  EXPECT_NE(page1->palette.load(0), 0xABCDEFu);
  // The copy is freeable; the page and its block are not affected.
  image_free(h, 1);
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(mem_block_valid(&blk), -1);
}

TEST_F(ImageTest, CopyRefusals) {
  int32_t img = image_new(4, 4, 32, 1);
  struct Case {
    int32_t handle, mode, mask, error, result;
  } cases[] = {
      {-1, 0, 0, 258, 0},       {INT_MIN, 0, 0, 258, 0},  {-9999, 0, 0, 258, 0},
      {img, 13, 1, 5, -1},      {img, 33, 1, 5, -1},      {0, 13, 1, 5, -1},
      {PAGE_NUMBER_MAX + 1, 0, 0, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    EXPECT_EQ(image_copy(c.handle, c.mode, c.mask), c.result);
    EXPECT_EQ(take_error(), c.error);
  }
  // The same mode given is a plain copy.
  EXPECT_LT(image_copy(img, 32, 1), 0);
  EXPECT_EQ(take_error(), 0);
  // No memory for the pixels: -1, no error, no slot kept.
  image_realloc = failing_realloc;
  fail_after = 0;
  int32_t next_before = image_table.next_unused;
  EXPECT_EQ(image_copy(img, 0, 0), -1);
  EXPECT_EQ(take_error(), 0);
  fail_after = -1;
  EXPECT_EQ(image_copy(img, 0, 0), -(next_before));  // the freed slot first
}

// ---- selections and pages ---------------------------------------------------------------------

TEST_F(ImageTest, SelectionsResolveHandlesAndMakePages) {
  screen_set(12, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  ASSERT_EQ(page_slot(1), 0);
  image_dest_set(3);  // made on first use
  int32_t s3 = page_slot(3);
  ASSERT_NE(s3, 0);
  ImageRecord* p3 = image_record(s3);
  ImageRecord* p0 = image_record(page_slot(0));
  EXPECT_EQ(image_dest_slot, s3);
  EXPECT_EQ(image_dest_get(), -s3);
  EXPECT_EQ(p3->palette.address(), p0->palette.address());
  EXPECT_EQ(p3->flags, uint32_t(IMAGE_SCREEN_PAGE | IMAGE_OWNS_PIXELS));
  EXPECT_EQ(p3->width, 640);
  EXPECT_EQ(p3->font, p0->font);
  EXPECT_EQ(page_slot(1), 0);  // pages between are not made
  EXPECT_EQ(page_table.count, 4);

  struct Case {
    int32_t handle, error;
  } cases[] = {{-1, 258}, {INT_MIN, 258}, {-s3 - 1000, 258}, {PAGE_NUMBER_MAX + 1, 5}, {INT_MAX, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    image_source_set(c.handle);
    EXPECT_EQ(take_error(), c.error);
    EXPECT_EQ(image_source_slot, page_slot(0));
  }
  EXPECT_EQ(page_table.count, 4);  // an absurd page number grows nothing
  image_source_set(PAGE_NUMBER_MAX);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(page_table.count, PAGE_NUMBER_MAX + 1);
  EXPECT_EQ(image_display_get(), -page_slot(0));
}

// The image argument of the colour, font and text statements: what
// image_slot_of_handle resolves, or 258 when nothing else was raised.
TEST_F(ImageTest, ImageArgumentsResolveOrRaiseInvalidHandle) {
  screen_set(12, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  const int32_t img = image_alloc(8, 8, 32);
  const int32_t freed = image_alloc(8, 8, 32);
  image_free(-freed, 1);
  ASSERT_EQ(take_error(), 0);
  const int32_t screen = image_dest_slot;
  struct Case {
    const char* what;
    int32_t handle, given;
    bool no_destination;  // image_dest_slot is 0
    int32_t pending;      // an error pending before the call
    int32_t slot;         // -2: page 2's slot, made by the call
    int32_t error;
  } cases[] = {
      {"not given: the destination", 0, 0, false, 0, screen, 0},
      {"not given without a destination", 0, 0, true, 0, 0, ERR_INVALID_HANDLE},
      {"a program image", -img, 1, false, 0, img, 0},
      {"a freed program image", -freed, 1, false, 0, 0, ERR_INVALID_HANDLE},
      {"beyond the table", INT_MIN, 1, false, 0, 0, ERR_INVALID_HANDLE},
      {"a page made on demand", 2, 1, false, 0, -2, 0},
      {"a page above the limit keeps its own error", PAGE_NUMBER_MAX + 1, 1, false, 0, 0,
       ERR_ILLEGAL_FUNCTION_CALL},
      {"a pending error wins", -img, 1, false, ERR_OVERFLOW, 0, ERR_OVERFLOW},
      {"a pending error is not replaced", -freed, 1, false, ERR_OVERFLOW, 0, ERR_OVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool record : {false, true}) {
      if (c.no_destination) image_dest_slot = 0;
      if (c.pending) error_raise(c.pending);
      const ImageRecord* r = nullptr;
      int32_t slot = 0;
      if (record) r = image_arg(c.handle, c.given);
      else slot = image_arg_slot(c.handle, c.given);
      image_dest_slot = screen;
      EXPECT_EQ(take_error(), c.error) << "record " << record;
      const int32_t want = c.slot == -2 ? page_slot(2) : c.slot;
      if (c.slot == -2) {
        EXPECT_NE(want, 0);
      }
      if (record) {
        EXPECT_EQ(r, want ? image_record(want) : nullptr);
      } else {
        EXPECT_EQ(slot, want);
      }
    }
  }
}

TEST_F(ImageTest, PageCopyChecksDepthAndSize) {
  int32_t i256 = image_new(32, 16, 256, 1), i16 = image_new(32, 16, 12, 1);
  int32_t small = image_new(16, 16, 256, 1);
  image_record(-i16)->pixels.store(7, 9);
  page_copy(i16, i256);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(image_record(-i256)->pixels.load(7), 9);
  page_copy(i256, i16);  // 256 colours onto 16
  EXPECT_EQ(take_error(), 5);
  page_copy(i256, small);
  EXPECT_EQ(take_error(), 5);
  page_copy(-1, i256);
  EXPECT_EQ(take_error(), 5);
  page_copy(i256, INT_MIN);
  EXPECT_EQ(take_error(), 5);
  page_copy(i256, i256);
  EXPECT_EQ(take_error(), 0);
  // Text pages: page 2 onto page 5.
  image_cells(image_record(page_slot(2))).store(0, 0x0741);
  page_copy(2, 5);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(image_cells(image_record(page_slot(5))).load(0), 0x0741);
}

// ---- memory blocks --------------------------------------------------------------------------------

TEST_F(ImageTest, MemoryBlockOfAnImage) {
  int32_t h = image_new(10, 3, 32, 1);
  ImageRecord* r = image_record(-h);
  MemBlock b = mem_block_of_image(h, 1);
  EXPECT_EQ(b.address, r->pixels.address());
  EXPECT_EQ(b.size, 120u);
  EXPECT_EQ(b.type_flags, MEM_BLOCK_IMAGE_BASE + 4);
  EXPECT_EQ(b.element_size, 4u);
  EXPECT_EQ(b.image, h);
  EXPECT_EQ(b.lock->type, MEM_LOCK_IMAGE);
  EXPECT_EQ(mem_block_valid(&b), -1);
  MemBlock again = mem_block_of_image(h, 1);
  EXPECT_EQ(again.lock, b.lock);
  EXPECT_EQ(again.lock_id, b.lock_id);
  // The destination and a page.
  MemBlock d = mem_block_of_image(0, 0);
  EXPECT_EQ(d.image, -image_dest_slot);
  EXPECT_EQ(d.size, 80u * 25 * 2);
  EXPECT_EQ(d.address, (conventional_memory + CMEM_TEXT).address());
  // Freeing the image invalidates every copy of the block.
  image_free(h, 1);
  EXPECT_EQ(mem_block_valid(&b), 0);
  EXPECT_EQ(mem_block_valid(&again), 0);
  mem_block_free(&b);
  EXPECT_EQ(take_error(), ERR_MEM_ALREADY_FREED);
}

TEST_F(ImageTest, MemoryBlockOfAnUnknownImageIsInvalid) {
  for (int32_t handle : {-1, INT_MIN, -4000, 9, PAGE_NUMBER_MAX + 5}) {
    SCOPED_TRACE(handle);
    MemBlock b = mem_block_of_image(handle, 1);
    EXPECT_EQ(take_error(), 258);
    EXPECT_EQ(b.address, 0u);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.lock_id, MEM_LOCK_ID_INVALID);
    EXPECT_EQ(b.type_flags, 0u);
    EXPECT_EQ(b.image, -1);
    EXPECT_EQ(mem_block_valid(&b), 0);
  }
  error_raise(5);
  MemBlock p = mem_block_of_image(0, 0);
  EXPECT_EQ(p.lock_id, MEM_LOCK_ID_INVALID);
}

// ---- blend tables and the pixel writer ------------------------------------------------------------

// The formula, written out independently: x/255 in single precision, the
// arithmetic in double, the result to single and then to the nearest
// integer with ties to even.
uint8_t reference_mix(int a, int n, int o) {
  float q = float(a) / 255.0f;
  double v = double(o) * (1.0 - double(q)) + double(q) * double(n);
  return uint8_t(std::nearbyint(float(v)));
}
uint8_t reference_combine(int a, int b) {
  float qa = float(a) / 255.0f, qb = float(b) / 255.0f;
  double v = 255.0 * (1.0 - (1.0 - double(qa)) * (1.0 - double(qb)));
  return uint8_t(std::nearbyint(float(v)));
}

TEST_F(ImageTest, BlendTablesHoldTheFormula) {
  ASSERT_TRUE(blend_tables_build());
  const uint8_t* mix = blend_tables.mix;
  const uint8_t* combine = blend_tables.combine;
  // Alpha 0 keeps the old value, alpha 255 takes the new one, equal values stay.
  for (int n = 0; n < 256; n += 5)
    for (int o = 0; o < 256; o += 3) {
      EXPECT_EQ(mix[0 * 65536 + n * 256 + o], o);
      EXPECT_EQ(mix[255 * 65536 + n * 256 + o], n);
    }
  for (int a = 0; a < 256; a += 7)
    for (int v = 0; v < 256; v += 11) EXPECT_EQ(mix[a * 65536 + v * 256 + v], v);
  // Spot values against the formula, and a few worked by hand.
  srand(7);
  for (int i = 0; i < 20000; i++) {
    int a = rand() & 255, n = rand() & 255, o = rand() & 255;
    ASSERT_EQ(mix[a * 65536 + n * 256 + o], reference_mix(a, n, o)) << a << " " << n << " " << o;
    ASSERT_EQ(combine[a * 256 + n], reference_combine(a, n));
  }
  EXPECT_EQ(mix[128 * 65536 + 255 * 256 + 0], 128);  // 255 x 128/255
  EXPECT_EQ(mix[64 * 65536 + 200 * 256 + 100], 125);  // 100 + 100 x 64/255 = 125.098
  EXPECT_EQ(combine[128 * 256 + 128], 192);           // 255 x (1 - (127/255)^2) = 191.75
  for (int x = 0; x < 256; x++) {
    EXPECT_EQ(combine[x * 256 + 0], x);
    EXPECT_EQ(combine[x * 256 + 255], 255);
    EXPECT_EQ(combine[x * 256 + 77], combine[77 * 256 + x]);
  }
  EXPECT_EQ(blend_tables.combine_row127, combine + 127 * 256);
  EXPECT_EQ(blend_tables.combine_row128, combine + 128 * 256);
}

// The first 32-bit image takes the blend tables' memory, and fails without
// it; the tables are filled when something is first drawn blended.
TEST_F(ImageTest, BlendTablesAreReservedByThe32BitImageAndFilledByTheFirstBlend) {
  if (blend_tables.mix) GTEST_SKIP() << "built by an earlier test of this process";
  image_realloc = failing_realloc;
  fail_after = 0;
  EXPECT_EQ(image_new(4, 4, 32, 1), -1);  // the mix table cannot be had
  fail_after = 1;
  EXPECT_EQ(image_new(4, 4, 32, 1), -1);  // the combine table cannot be had
  fail_after = -1;
  int32_t h = image_new(4, 4, 32, 1);
  ASSERT_LT(h, 0);
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(blend_tables.mix, nullptr);  // held, not filled
  // Memory failing now no longer matters: it is held already.
  fail_after = 0;
  image_dest_set(h);
  ASSERT_EQ(take_error(), 0);
  pixel_write_blended(1, 1, 0x40FF0000u);
  fail_after = -1;
  ASSERT_NE(blend_tables.mix, nullptr);
  const uint32_t got = image_pixels32(image_record(-h)).load(4 + 1);
  EXPECT_EQ(got, uint32_t(reference_combine(0, 64)) << 24 | uint32_t(reference_mix(64, 255, 0)) << 16);
}

TEST_F(ImageTest, PixelWriterPaths) {
  int32_t h32 = image_new(4, 4, 32, 1);
  int32_t h8 = image_new(4, 4, 12, 1);  // colour mask 15
  const uint32_t old = 0x80204060;
  auto expected_mix = [&](uint32_t colour) {
    uint32_t a = colour >> 24;
    uint32_t b = reference_mix(a, colour & 255, old & 255);
    uint32_t g = reference_mix(a, colour >> 8 & 255, old >> 8 & 255);
    uint32_t r = reference_mix(a, colour >> 16 & 255, old >> 16 & 255);
    return uint32_t(reference_combine(old >> 24, a)) << 24 | r << 16 | g << 8 | b;
  };
  auto half = [&](uint32_t colour, int row) {
    uint32_t rgb = ((old & 0xFEFEFE) + (colour & 0xFEFEFE)) >> 1;
    return uint32_t(reference_combine(row, old >> 24)) << 24 | rgb;
  };
  struct Case {
    const char* name;
    int32_t image;
    uint8_t blend_off;
    uint32_t colour, expect;
  } cases[] = {
      {"opaque replaces all, alpha too", h32, 0, 0xFF112233, 0xFF112233},
      {"alpha 0 keeps", h32, 0, 0x00FFFFFF, old},
      {"blending off stores as is", h32, 1, 0x00FFFFFF, 0x00FFFFFF},
      {"blending off, half", h32, 1, 0x7F102030, 0x7F102030},
      {"alpha 127", h32, 0, 0x7FA0C0E0, half(0x7FA0C0E0, 127)},
      {"alpha 128", h32, 0, 0x80A0C0E1, half(0x80A0C0E1, 128)},
      {"alpha 64", h32, 0, 0x40FF00C8, expected_mix(0x40FF00C8)},
      {"alpha 200", h32, 0, 0xC8010203, expected_mix(0xC8010203)},
      {"alpha 1", h32, 0, 0x01FFFFFF, expected_mix(0x01FFFFFF)},
      {"1-byte pixels take the mask", h8, 0, 0x1F3, 3},
      {"1-byte pixels ignore alpha", h8, 0, 0x00000007, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_dest_set(c.image);
    ImageRecord* r = image_dest;
    r->blend_off = c.blend_off;
    if (r->bytes_per_pixel == 4) image_pixels32(r).store(1 + 2 * 4, old);
    pixel_write_blended(1, 2, c.colour);
    uint32_t got = r->bytes_per_pixel == 4 ? image_pixels32(r).load(9) : r->pixels.load(9);
    EXPECT_EQ(got, c.expect) << std::hex << got << " " << c.expect;
    if (r->bytes_per_pixel == 4 && !c.blend_off) {
      EXPECT_EQ(pixel_blend(old, c.colour), c.expect);
    }
  }
  // Text cells are not pixels: the writer leaves them alone.
  image_dest_set(0);
  uint16_t before = image_cells(image_dest).load(0);
  pixel_write_blended(0, 0, 0xFFFFFFFF);
  EXPECT_EQ(image_cells(image_dest).load(0), before);
}

// ---- threads ---------------------------------------------------------------------------------------

// The frame builder holds the display record while the program thread makes
// thousands of images; the record it holds must stay where it is.
TEST(ImageTableThreads, DisplayRecordStaysValidWhileTheTableGrows) {
  runtime_reset();
  screen_init();
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  ImageRecord* shown = image_display.load();
  std::thread reader([&] {
    while (!done.load()) {
      ImageRecord* r = image_display.load();
      const ImageRecord* again = image_record(image_display_slot.load());
      if (r != again || r != shown || r->width != 80 || r->height != 25) {
        ADD_FAILURE() << "display record moved";
        return;
      }
      reads++;
    }
  });
  std::vector<int32_t> made;
  for (int i = 0; i < 3 * IMAGE_TABLE_CHUNK; i++) made.push_back(image_new(2, 2, 13, 1));
  while (reads.load() == 0) std::this_thread::yield();
  done = true;
  reader.join();
  for (int32_t h : made) image_free(h, 1);
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(image_display.load(), shown);
}

// Whole-run fills and moves of pixels: atomic words on a screen page, the
// library's plain moves on an image nobody else reads. Both give the bytes a
// plain loop and memmove give, at every start within a word, for lengths
// around the word and around the plain 32-bit fill's first stretch, from
// pixels (overlapping or apart) and from private memory, and leave the
// pixels around the run alone.
TEST_F(ImageTest, PixelRunFillsAndMovesGiveTheSameBytesOnPagesAndImages) {
  const int32_t image = -image_new(3000, 4, 32, 1);
  ASSERT_GT(image, 0);
  ImageRecord* program_image = image_record(image);
  ImageRecord* page = image_record(page_slot(0));
  ASSERT_NE(page->flags & IMAGE_SCREEN_PAGE, 0u);
  ASSERT_EQ(program_image->flags & IMAGE_SCREEN_PAGE, 0u);
  // The runs are written into pixel memory of the image's own size either
  // way; only the record's flag chooses the way.
  const size_t bytes = image_pixel_bytes(program_image);
  const SharedMem<uint8_t> pixels = program_image->pixels;
  std::vector<uint8_t> want(bytes);
  auto reset = [&] {
    for (size_t i = 0; i < bytes; ++i) want[i] = uint8_t(i * 7 + 3);
    shared_copy(pixels, want.data(), bytes);
  };
  auto got = [&] {
    std::vector<uint8_t> now(bytes);
    shared_read_by_writer(now.data(), pixels, bytes);
    return now;
  };
  // A source in private memory, apart from the pixels.
  std::vector<uint8_t> outside(bytes);
  for (size_t i = 0; i < bytes; ++i) outside[i] = uint8_t(i * 13 + 5);
  const ImageRecord* const records[] = {page, program_image};
  for (const ImageRecord* r : records) {
    SCOPED_TRACE(r == page ? "screen page" : "program image");
    for (size_t first : {0u, 1u, 3u, 4u, 7u}) {
      for (size_t count : {0u, 1u, 7u, 8u, 9u, 2047u, 2048u, 2049u, 4100u, 9000u}) {
        reset();
        std::memset(want.data() + first, 0xC5, count);
        image_pixels_fill8(r, pixels + ptrdiff_t(first), count, 0xC5);
        ASSERT_EQ(want, got()) << "fill8 " << first << " " << count;

        reset();
        const SharedMem<uint32_t> words = pixels.as<uint32_t>() + ptrdiff_t(first);
        for (size_t i = 0; i < count; ++i) std::memcpy(want.data() + (first + i) * 4, "\x11\x22\x33\x44", 4);
        image_pixels_fill32(r, words, count, 0x44332211u);
        ASSERT_EQ(want, got()) << "fill32 " << first << " " << count;

        for (size_t to : {first, first + 5, first + 640}) {  // onto itself, overlapping both ways
          reset();
          std::memmove(want.data() + to, want.data() + first + 3, count);
          image_pixels_move(r, pixels + ptrdiff_t(to), pixels + ptrdiff_t(first + 3), count);
          ASSERT_EQ(want, got()) << "move " << first + 3 << " to " << to << " " << count;

          reset();
          std::memcpy(want.data() + to, outside.data() + first + 3, count);
          image_pixels_move(r, pixels + ptrdiff_t(to), outside.data() + first + 3, count);
          ASSERT_EQ(want, got()) << "move from private memory " << first + 3 << " to " << to
                                 << " " << count;
        }
      }
    }
  }
}

}  // namespace
