// Image records, the image table, the page table, the three current images,
// the blend tables and the blending pixel writer.
#include "runtime/screen/image.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/core/error.h"
#include "runtime/screen/font.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_hooks.h"
#include "runtime/screen/screen_mode.h"

ImageTable image_table;
PageTable page_table;

int32_t image_dest_slot = 0;
ImageRecord* image_dest = nullptr;
int32_t image_source_slot = 0;
ImageRecord* image_source = nullptr;
std::atomic<int32_t> image_display_slot{0};
std::atomic<ImageRecord*> image_display{nullptr};

int32_t console_image = -1;

BlendTables blend_tables = {nullptr, nullptr, nullptr, nullptr};

namespace {

void* image_realloc_default(void* old, size_t size) { return realloc(old, size); }

}  // namespace

void* (*image_realloc)(void* old, size_t size) = image_realloc_default;
void image_allocator_reset() { image_realloc = image_realloc_default; }

namespace {

// Zeroed memory from the image allocator, null when it cannot be had.
void* image_zalloc(size_t size) { return memory_zeroed(image_realloc, image_realloc_default, size); }

// ---- fonts ------------------------------------------------------------------------------

// Height of a font in pixels, 0 for a number outside the table.
int32_t image_font_height(uint32_t font) {
  if (font > uint32_t(font_count.load(std::memory_order_acquire))) return 0;
  return font_table.height[font];
}

}  // namespace

int32_t image_text_rows(const ImageRecord* r) {
  if (r->is_text) return r->height;
  int32_t fh = image_font_height(r->font);
  return fh > 0 ? r->height / fh : 0;
}

// ---- the table ----------------------------------------------------------------------------

bool image_slot_in_use(int32_t slot) {
  if (slot <= 0 || slot >= image_table.next_unused) return false;
  ImageRecord* r = image_record(slot);
  return r && r->in_use;
}

namespace {

// Adds one zeroed chunk of records; false when memory cannot be had or the
// table has all its chunks.
bool image_table_grow() {
  int32_t capacity = image_table.capacity.load(std::memory_order_relaxed);
  int32_t chunk_index = capacity / IMAGE_TABLE_CHUNK;
  if (chunk_index >= IMAGE_TABLE_MAX_CHUNKS) return false;
  auto* chunk =
      static_cast<ImageRecord*>(image_zalloc(sizeof(ImageRecord) * size_t(IMAGE_TABLE_CHUNK)));
  if (!chunk) return false;
  // The chunk is published before the capacity that makes it reachable.
  image_table.chunks[chunk_index].store(chunk, std::memory_order_release);
  image_table.capacity.store(capacity + IMAGE_TABLE_CHUNK, std::memory_order_release);
  return true;
}

}  // namespace

void image_select_dest(int32_t slot) {
  image_dest_slot = slot;
  image_dest = image_record(slot);
}

void image_select_source(int32_t slot) {
  image_source_slot = slot;
  image_source = image_record(slot);
}

void image_select_display(int32_t slot) {
  image_display_slot.store(slot, std::memory_order_release);
  image_display.store(image_record(slot), std::memory_order_release);
}

void image_table_init() {
  int32_t capacity = image_table.capacity.load(std::memory_order_relaxed);
  for (int32_t slot = 0; slot < capacity && slot < image_table.next_unused; slot++) {
    ImageRecord* r = image_record(slot);
    if (!r->in_use) continue;
    // Freed memory: the table is reset at start-up and by tests, before any
    // frame is built.
    if (r->flags & IMAGE_OWNS_PIXELS) free(shared_mem_plain(r->pixels));
    if (r->flags & IMAGE_OWNS_PALETTE) free(shared_mem_plain(r->palette));
  }
  for (int32_t c = 0; c * IMAGE_TABLE_CHUNK < capacity; c++)
    memset(static_cast<void*>(image_table.chunks[c].load(std::memory_order_relaxed)), 0,
           sizeof(ImageRecord) * size_t(IMAGE_TABLE_CHUNK));
  if (capacity == 0 && !image_table_grow()) error_critical(ERR_OOM_IMAGE_TABLE);
  image_table.next_unused = 2;  // slots 0 and 1 are never handed out
  if (!image_table.free_slots) {
    image_table.free_slots =
        static_cast<int32_t*>(image_zalloc(sizeof(int32_t) * size_t(IMAGE_FREE_STACK_STEP)));
    if (!image_table.free_slots) error_critical(ERR_OOM_IMAGE_FREE_STACK);
    image_table.free_capacity = IMAGE_FREE_STACK_STEP;
  }
  image_table.free_top = -1;
  page_table_reset();
  image_select_dest(0);
  image_select_source(0);
  image_select_display(0);
  console_image = -1;
}

int32_t image_slot_new() {
  int32_t slot;
  if (image_table.free_top >= 0) {
    slot = image_table.free_slots[image_table.free_top--];
  } else {
    if (image_table.next_unused >= image_table.capacity.load(std::memory_order_relaxed) &&
        !image_table_grow())
      error_critical(ERR_OOM_IMAGE_TABLE);
    slot = image_table.next_unused++;
  }
  ImageRecord* r = image_record(slot);
  memset(static_cast<void*>(r), 0, sizeof(ImageRecord));
  r->in_use = 1;
  return slot;
}

void image_lock_release(ImageRecord* r) {
  if (r->lock_id != 0 && r->mem_lock && r->mem_lock->id == r->lock_id) mem_lock_free(r->mem_lock);
  r->mem_lock = nullptr;
  r->lock_id = 0;
}

int32_t image_slot_free(int32_t slot) {
  ImageRecord* r = image_record(slot);
  if (!r || !r->in_use) return 0;
  if (image_table.free_top + 1 >= image_table.free_capacity) {
    int64_t grown = int64_t(image_table.free_capacity) + IMAGE_FREE_STACK_STEP;
    void* p = image_realloc(image_table.free_slots, sizeof(int32_t) * size_t(grown));
    if (!p) error_critical(ERR_OOM_IMAGE_FREE_STACK);
    image_table.free_slots = static_cast<int32_t*>(p);
    image_table.free_capacity = int32_t(grown);
  }
  image_lock_release(r);
  memset(static_cast<void*>(r), 0, sizeof(ImageRecord));
  image_table.free_slots[++image_table.free_top] = slot;
  return 1;
}

void image_release(int32_t slot) {
  ImageRecord* r = image_record(slot);
  if (!r || !r->in_use) return;
  image_lock_release(r);
  // Freed memory: no other thread reaches it any more (a page that may be
  // shown is released only while the builder stands still for a screen
  // change).
  if (r->flags & IMAGE_OWNS_PIXELS) free(shared_mem_plain(r->pixels));
  if (r->flags & IMAGE_OWNS_PALETTE) free(shared_mem_plain(r->palette));
  r->pixels = {};
  r->palette = {};
  r->flags &= ~uint32_t(IMAGE_OWNS_PIXELS | IMAGE_OWNS_PALETTE);
  image_slot_free(slot);
}

// ---- the page table -------------------------------------------------------------------------

void page_table_reset() {
  if (!page_table.slots) {
    page_table.slots = static_cast<int32_t*>(image_zalloc(sizeof(int32_t) * 8));
    if (!page_table.slots) error_critical(ERR_OOM_IMAGE_TABLE);
    page_table.capacity = 8;
  }
  memset(page_table.slots, 0, sizeof(int32_t) * size_t(page_table.capacity));
  page_table.count = 1;
}

int32_t page_slot(int32_t page) {
  if (page < 0 || page >= page_table.count) return 0;
  return page_table.slots[page];
}

namespace {

// Grows the table to hold `entries` entries (zero-filled); false when memory
// cannot be had.
bool page_table_grow(int32_t entries) {
  if (entries <= page_table.count) return true;
  if (entries > page_table.capacity) {
    int32_t capacity = page_table.capacity;
    while (capacity < entries) capacity *= 2;
    void* p = image_realloc(page_table.slots, sizeof(int32_t) * size_t(capacity));
    if (!p) return false;
    page_table.slots = static_cast<int32_t*>(p);
    memset(page_table.slots + page_table.capacity, 0,
           sizeof(int32_t) * size_t(capacity - page_table.capacity));
    page_table.capacity = capacity;
  }
  page_table.count = entries;
  return true;
}

}  // namespace

bool page_table_set(int32_t page, int32_t slot) {
  if (page < 0 || page > PAGE_NUMBER_MAX || !page_table_grow(page + 1)) return false;
  page_table.slots[page] = slot;
  return true;
}

int32_t page_ensure(int32_t page) {
  if (page < 0 || page > PAGE_NUMBER_MAX) return 0;
  if (!page_table_grow(page + 1)) return 0;
  if (page_table.slots[page] != 0) return page_table.slots[page];
  int32_t slot0 = page_table.slots[0];
  if (!image_slot_in_use(slot0)) return 0;
  ImageRecord* r0 = image_record(slot0);
  int32_t slot = image_alloc(r0->width, r0->height, r0->mode);
  if (slot == 0) return 0;
  ImageRecord* r = image_record(slot);
  if (r->palette) {
    // Pages share page 0's palette; the one the record was made with goes
    // (freed memory: the record was made just now, nothing else reads it).
    if (r->flags & IMAGE_OWNS_PALETTE) free(shared_mem_plain(r->palette));
    r->palette = r0->palette;
    r->flags &= ~uint32_t(IMAGE_OWNS_PALETTE);
  }
  r->flags |= IMAGE_SCREEN_PAGE;
  image_font_assign(int32_t(r0->font), r);
  page_table.slots[page] = slot;
  return slot;
}

// ---- records -----------------------------------------------------------------------------------

bool image_mode_valid(int32_t mode) {
  return mode == 0 || mode == 1 || mode == 2 || (mode >= 7 && mode <= 13) || mode == 256 ||
         mode == 32;
}

namespace {

// Bits per pixel, foreground and font of each mode.
struct ImageModeDefaults {
  uint8_t bits;
  uint32_t foreground;
  uint32_t font;
};

ImageModeDefaults image_mode_defaults_of(int32_t mode) {
  switch (mode) {
    case 0: return {16, 7, 16};
    case 1: return {2, 3, 8};
    case 2: return {1, 1, 8};
    case 7:
    case 8: return {4, 15, 8};
    case 9: return {4, 15, 14};
    case 10: return {2, 3, 14};
    case 11: return {1, 1, 16};
    case 12: return {4, 15, 16};
    case 13: return {8, 15, 8};
    case 256: return {8, 15, 16};
    default: return {32, 0xFFFFFFFFu, 16};  // 32
  }
}

// The mode defaults shared by new records and image_mode_reset. The pixel
// pointer, size and mode must be set; the palette is not touched.
void image_apply_mode_defaults(ImageRecord* r) {
  ImageModeDefaults d = image_mode_defaults_of(r->mode);
  r->bits_per_pixel = d.bits;
  r->bytes_per_pixel = r->mode == 0 ? 2 : (r->mode == 32 ? 4 : 1);
  r->is_text = r->mode == 0;
  r->fg_color = d.foreground;
  r->bg_color = r->mode == 32 ? 0xFF000000u : 0;
  r->font = d.font;
  if (r->mode == 0) {
    r->cursor_visible.store(0);
    r->cursor_start.store(4);
    r->cursor_stop.store(4);
  }
  r->last_color = r->fg_color;
  r->print_mode = 3;
  r->draw_angle = 0.0;
  r->draw_scale = 1.0;
  r->color_mask = d.bits >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << d.bits) - 1;
  image_cursor_put(r, 1, 1, 0);
  int32_t rows = image_text_rows(r);
  r->region_top = 1;
  r->region_bottom = int16_t(rows - 1 >= 1 ? rows - 1 : 1);
  if (!r->is_text) {
    r->gcursor_x = float(r->width / 2);
    r->gcursor_y = float(r->height / 2);
    r->view_x2 = r->width - 1;
    r->view_y2 = r->height - 1;
    r->window_scale_x = 1.0f;
    r->window_scale_y = 1.0f;
    r->world_x2 = float(r->width - 1);
    r->world_y2 = float(r->height - 1);
  }
}

}  // namespace

int32_t image_new_over_memory(SharedMem<uint8_t> pixels, int32_t width, int32_t height,
                              int32_t mode) {
  if (width < 1 || height < 1 || width > IMAGE_SIZE_MAX || height > IMAGE_SIZE_MAX) return 0;
  if (!image_mode_valid(mode)) return 0;
  int32_t slot = image_slot_new();
  if (slot == 0) return 0;
  ImageRecord* r = image_record(slot);
  r->pixels = pixels;
  r->width = uint16_t(width);
  r->height = uint16_t(height);
  r->mode = uint16_t(mode);
  image_apply_mode_defaults(r);
  if (mode != 32) {
    r->palette = shared_mem(static_cast<uint32_t*>(image_zalloc(PALETTE_BYTES)));
    if (!r->palette) {
      image_slot_free(slot);
      return 0;
    }
    r->flags |= IMAGE_OWNS_PALETTE;
    palette_load_default(r);
    r->clear_color = -1;
  }
  return slot;
}

int32_t image_alloc(int32_t width, int32_t height, int32_t mode) {
  int32_t slot = image_new_over_memory({}, width, height, mode);
  if (slot == 0) return 0;
  ImageRecord* r = image_record(slot);
  if (mode == 32 && !blend_tables_reserve()) {
    image_release(slot);
    return 0;
  }
  size_t bytes = image_pixel_bytes(r);
  uint8_t* pixels;
  if (r->is_text) {
    pixels = static_cast<uint8_t*>(image_realloc(nullptr, bytes));
    if (pixels) {
      auto* cells = reinterpret_cast<uint16_t*>(pixels);
      for (size_t i = 0, n = bytes / 2; i < n; i++) cells[i] = TEXT_CELL_BLANK;
    }
  } else {
    pixels = static_cast<uint8_t*>(image_zalloc(bytes));
  }
  if (!pixels) {
    image_release(slot);
    return 0;
  }
  r->pixels = shared_mem(pixels);
  r->flags |= IMAGE_OWNS_PIXELS;
  return slot;
}

void image_mode_reset(int32_t slot) {
  ImageRecord* r = image_record(slot);
  if (!r || !r->in_use) return;
  image_apply_mode_defaults(r);
  if (r->bytes_per_pixel != 4 && r->palette) {
    palette_load_default(r);
    r->clear_color = -1;
  }
  if (!r->is_text && r->pixels) image_pixels_fill8(r, r->pixels, image_pixel_bytes(r), 0);
}

void image_font_assign(int32_t font, ImageRecord* r) {
  r->font = uint32_t(font);
  r->cursor_col.store(1);
  r->cursor_row.store(1);
  r->region_top = 1;
  int32_t rows = image_text_rows(r);
  r->region_bottom = int16_t(rows - 1 >= 1 ? rows - 1 : 1);
}

// ---- handles ---------------------------------------------------------------------------------

namespace {

// The slot a negative handle names when it is in use, else 0.
int32_t image_slot_of_negative(int32_t handle) {
  int64_t slot = -int64_t(handle);
  if (slot >= image_table.next_unused) return 0;
  return image_slot_in_use(int32_t(slot)) ? int32_t(slot) : 0;
}

}  // namespace

int32_t image_slot_of_handle(int32_t handle, int32_t given) {
  if (error_is_pending()) return 0;
  if (!given) return image_dest_slot;
  if (handle < 0) {
    int32_t slot = image_slot_of_negative(handle);
    if (slot == 0) error_raise(ERR_INVALID_HANDLE);
    return slot;
  }
  if (handle > PAGE_NUMBER_MAX) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  int32_t slot = page_ensure(handle);
  if (slot == 0) error_raise(ERR_OUT_OF_MEMORY);
  return slot;
}

int32_t image_arg_slot(int32_t handle, int32_t given) {
  const int32_t slot = image_slot_of_handle(handle, given);
  if (slot == 0 && !error_is_pending()) error_raise(ERR_INVALID_HANDLE);
  return slot;
}

ImageRecord* image_arg(int32_t handle, int32_t given) {
  const int32_t slot = image_arg_slot(handle, given);
  return slot == 0 ? nullptr : image_record(slot);
}

// ---- statements ----------------------------------------------------------------------------------

int32_t image_new(int32_t width, int32_t height, int32_t mode, int32_t mode_given) {
  if (error_is_pending()) return 0;
  if (width < 1 || height < 1 || width > IMAGE_SIZE_MAX || height > IMAGE_SIZE_MAX) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  if (mode_given && !image_mode_valid(mode)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  // The window-system DPI switch made here on other hosts has no counterpart
  // on this one: X11 does not scale windows behind the program's back.
  ImageRecord* dest = image_slot_in_use(image_dest_slot) ? image_dest : nullptr;
  if (!mode_given) mode = dest ? dest->mode : 0;
  int32_t slot = image_alloc(width, height, mode);
  if (slot == 0) return -1;
  if (!mode_given && dest) {
    ImageRecord* r = image_record(slot);
    // Atomic loads of the source: the builder may be rewriting a mode-10
    // destination's entries 0-3 meanwhile.
    if (dest->palette && r->palette) shared_move(r->palette, dest->palette, PALETTE_BYTES);
    // A fresh program image takes the font the way the font statement gives
    // one to an image that is not a screen page.
    image_font_assign(int32_t(dest->font), r);
    r->fg_color = dest->fg_color;
    r->bg_color = dest->bg_color;
    r->clear_color = dest->clear_color;
    r->blend_off = dest->blend_off;
    r->print_mode = dest->print_mode;
  }
  return -slot;
}

int32_t image_copy(int32_t handle, int32_t mode, int32_t mask) {
  if (error_is_pending()) return 0;
  int32_t src;
  if (handle >= 0) {
    if (handle > PAGE_NUMBER_MAX) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return 0;
    }
    src = page_ensure(handle);
    if (src == 0) return -1;  // the page cannot be made: no memory
  } else {
    src = image_slot_of_negative(handle);
    if (src == 0) {
      error_raise(ERR_INVALID_HANDLE);
      return 0;
    }
  }
  const ImageRecord* rs = image_record(src);
  if ((mask & 1) && mode != rs->mode) {
    if (mode == 33 && rs->bytes_per_pixel == 4 && screen_hooks.image_hardware_copy)
      return screen_hooks.image_hardware_copy(rs);
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return -1;
  }
  int32_t slot = image_slot_new();
  ImageRecord* r = image_record(slot);
  if (slot == 0 || !r) return -1;
  memcpy(static_cast<void*>(r), rs, sizeof(ImageRecord));
  r->mem_lock = nullptr;
  r->lock_id = 0;
  r->is_console = 0;
  r->pixels = {};
  r->palette = {};
  r->flags &= ~uint32_t(IMAGE_SCREEN_PAGE | IMAGE_OWNS_PALETTE | IMAGE_OWNS_PIXELS);
  size_t bytes = image_pixel_bytes(rs);
  auto* pixels = static_cast<uint8_t*>(image_realloc(nullptr, bytes));
  if (!pixels) {
    image_slot_free(slot);
    return -1;
  }
  // The copy is private until it is made the screen; the source's pixels
  // are written by this thread alone.
  shared_read_by_writer(pixels, rs->pixels, bytes);
  r->pixels = shared_mem(pixels);
  r->flags |= IMAGE_OWNS_PIXELS;
  if (rs->palette) {
    r->palette = shared_mem(static_cast<uint32_t*>(image_realloc(nullptr, PALETTE_BYTES)));
    if (!r->palette) {
      image_release(slot);
      return -1;
    }
    // Atomic loads: the builder may be rewriting a mode-10 source's entries.
    shared_move(r->palette, rs->palette, PALETTE_BYTES);
    r->flags |= IMAGE_OWNS_PALETTE;
  }
  return -slot;
}

namespace {

// Frees a program image that is no screen page: a destination or source
// that selected it falls back to the display image first.
void image_free_slot(int32_t slot) {
  if (slot == image_dest_slot) image_select_dest(image_display_slot.load());
  if (slot == image_source_slot) image_select_source(image_display_slot.load());
  if (console_image == -slot) console_image = -1;
  image_release(slot);
}

}  // namespace

void image_free(int32_t handle, int32_t given) {
  if (error_is_pending()) return;
  int32_t slot;
  if (!given) {
    slot = image_dest_slot;
    if (!image_slot_in_use(slot)) {
      error_raise(ERR_INVALID_HANDLE);
      return;
    }
  } else {
    if (handle >= 0) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    if (image_handle_is_hardware(handle)) {
      if (!screen_hooks.image_hardware_free || !screen_hooks.image_hardware_free(handle))
        error_raise(ERR_INVALID_HANDLE);
      return;
    }
    slot = image_slot_of_negative(handle);
    if (slot == 0) {
      error_raise(ERR_INVALID_HANDLE);
      return;
    }
  }
  if (image_record(slot)->flags & IMAGE_SCREEN_PAGE) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  image_free_slot(slot);
}

void image_free_user_all() {
  if (error_is_pending()) return;
  for (int32_t slot = 2; slot < image_table.next_unused; slot++) {
    ImageRecord* r = image_record(slot);
    if (!r->in_use || r->is_console || console_image == -slot) continue;
    if (r->flags & IMAGE_SCREEN_PAGE) continue;
    image_free_slot(slot);
  }
}

void image_dest_set(int32_t handle) {
  if (error_is_pending()) return;
  int32_t slot = image_slot_of_handle(handle, 1);
  if (slot) image_select_dest(slot);
}

void image_source_set(int32_t handle) {
  if (error_is_pending()) return;
  int32_t slot = image_slot_of_handle(handle, 1);
  if (slot) image_select_source(slot);
}

int32_t image_dest_get() { return error_is_pending() ? 0 : -image_dest_slot; }
int32_t image_source_get() { return error_is_pending() ? 0 : -image_source_slot; }
int32_t image_display_get() { return error_is_pending() ? 0 : -image_display_slot.load(); }

namespace {

// page_copy's resolution: a page (made when needed) or a program image;
// error 5 for anything else.
int32_t page_copy_slot(int32_t handle) {
  int32_t slot = 0;
  if (handle >= 0) {
    if (handle <= PAGE_NUMBER_MAX) slot = page_ensure(handle);
  } else {
    slot = image_slot_of_negative(handle);
  }
  if (slot == 0) error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  return slot;
}

}  // namespace

uint8_t* image_private_pixels(const ImageRecord* r) {
  // No other thread reads an image that is no screen page (image.h).
  return image_is_shared(r) ? nullptr : shared_mem_plain(r->pixels);
}

namespace {

// The plain address of `at`, which lies in the pixels of r, a private image.
inline uint8_t* image_private_at(const ImageRecord* r, SharedMem<uint8_t> at) {
  return image_private_pixels(r) + (at - r->pixels);
}

}  // namespace

void image_pixels_move(const ImageRecord* r, SharedMem<uint8_t> to, SharedMem<uint8_t> from,
                       size_t bytes) {
  if (bytes == 0) return;
  if (image_is_shared(r)) {
    shared_move_by_writer(to, from, bytes);
    return;
  }
  uint8_t* d = image_private_at(r, to);
  const uintptr_t s = from.address();
  if (s + bytes <= to.address() || to.address() + bytes <= s) {
    // Apart: pixels of another image or page, which only this thread writes.
    shared_read_by_writer(d, from, bytes);
  } else {
    // Overlapping: the source lies in the same private pixels.
    memmove(d, d + (from - to), bytes);
  }
}

void image_pixels_move(const ImageRecord* r, SharedMem<uint8_t> to, const void* from,
                       size_t bytes) {
  if (bytes == 0) return;
  if (image_is_shared(r)) shared_copy(to, from, bytes);
  else memmove(image_private_at(r, to), from, bytes);
}

void image_pixels_fill8(const ImageRecord* r, SharedMem<uint8_t> at, size_t count, uint8_t value) {
  if (count == 0) return;
  if (image_is_shared(r)) shared_fill8(at, count, value);
  else memset(image_private_at(r, at), value, count);
}

void image_pixels_fill32(const ImageRecord* r, SharedMem<uint32_t> at, size_t count,
                         uint32_t value) {
  if (count == 0) return;
  if (image_is_shared(r)) {
    shared_fill32(at, count, value);
    return;
  }
  auto* p = reinterpret_cast<uint32_t*>(image_private_at(r, at));
  // A first stretch by hand, then copies of it, which stays in the nearest
  // cache: the library's moves are the fastest plain stores there are.
  const size_t first = count < 2048 ? count : 2048;
  for (size_t i = 0; i < first; ++i) p[i] = value;
  for (size_t done = first; done < count;) {
    const size_t n = first < count - done ? first : count - done;
    memcpy(p + done, p, n * 4);
    done += n;
  }
}

void page_copy(int32_t from, int32_t to) {
  if (error_is_pending()) return;
  int32_t a = page_copy_slot(from);
  if (a == 0) return;
  int32_t b = page_copy_slot(to);
  if (b == 0 || a == b) return;
  const ImageRecord* ra = image_record(a);
  ImageRecord* rb = image_record(b);
  if (ra->bytes_per_pixel != rb->bytes_per_pixel || ra->width != rb->width ||
      ra->height != rb->height ||
      (ra->bytes_per_pixel == 1 && rb->color_mask < ra->color_mask)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  image_pixels_move(rb, rb->pixels, ra->pixels, image_pixel_bytes(ra));
}

// ---- memory blocks over images ------------------------------------------------------------

namespace {

// The lock that invalid image blocks name: its id (0) never equals theirs.
MemLock image_block_no_lock = {0, MEM_LOCK_PLAIN, nullptr};

}  // namespace

MemBlock mem_block_of_image(int32_t handle, int32_t given) {
  MemBlock invalid = {0, 0, MEM_LOCK_ID_INVALID, &image_block_no_lock, 0, 0, -1};
  if (error_is_pending()) return invalid;
  int32_t slot;
  if (!given) {
    slot = image_dest_slot;
  } else if (handle < 0) {
    slot = image_slot_of_negative(handle);
  } else {
    slot = page_slot(handle);
  }
  if (!image_slot_in_use(slot)) {
    error_raise(ERR_INVALID_HANDLE);
    return invalid;
  }
  ImageRecord* r = image_record(slot);
  if (!(r->lock_id != 0 && r->mem_lock && r->mem_lock->id == r->lock_id)) {
    MemLock* lock = mem_lock_new();
    lock->type = MEM_LOCK_IMAGE;
    r->mem_lock = lock;
    r->lock_id = lock->id;
  }
  MemBlock block;
  block.address = uint64_t(r->pixels.address());
  block.size = image_pixel_bytes(r);
  block.lock_id = r->lock_id;
  block.lock = r->mem_lock;
  block.type_flags = MEM_BLOCK_IMAGE_BASE + r->bytes_per_pixel;
  block.element_size = r->bytes_per_pixel;
  block.image = -slot;
  return block;
}

uint8_t* image_block_private(int32_t image, uint64_t address, uint64_t size) {
  if (image >= 0 || image == INT32_MIN || !image_slot_in_use(-image)) return nullptr;
  const ImageRecord* r = image_record(-image);
  uint8_t* pixels = image_private_pixels(r);
  const uint64_t base = r->pixels.address();
  const uint64_t bytes = image_pixel_bytes(r);
  if (pixels == nullptr || address < base || size > bytes || address - base > bytes - size) return nullptr;
  return pixels + (address - base);
}

// ---- blend tables and the pixel writer ------------------------------------------------------

namespace {

// Nearest integer of a value taken to single precision, ties to even. Adding
// and taking away 1.5 x 2^23 leaves a float in 0..2^22 rounded to a whole
// number by the processor's rounding (nearest, ties to even), without a call
// (the sum is not an identity in floating point, so it is never folded away).
inline uint8_t blend_round(double v) {
  constexpr float magic = 12582912.0f;
  return uint8_t(int((float(v) + magic) - magic));
}

}  // namespace

void blend_tables_fill(uint8_t* mix, uint8_t* combine) {
  for (int a = 0; a < 256; a++) {
    double q = double(float(a) / 255.0f);
    double keep = 1.0 - q;
    uint8_t* row = mix + (size_t(a) << 16);
    for (int n = 0; n < 256; n++) {
      double add = q * double(n);
      uint8_t* out = row + (n << 8);
      for (int o = 0; o < 256; o++) out[o] = blend_round(double(o) * keep + add);
    }
  }
  for (int x = 0; x < 256; x++) {
    double kx = 1.0 - double(float(x) / 255.0f);
    for (int y = 0; y < 256; y++) {
      double ky = 1.0 - double(float(y) / 255.0f);
      combine[x * 256 + y] = blend_round(255.0 * (1.0 - kx * ky));
    }
  }
}

namespace {

// The tables' memory while it is reserved and not yet filled.
uint8_t* blend_mix_reserved = nullptr;
uint8_t* blend_combine_reserved = nullptr;

}  // namespace

bool blend_tables_reserve() {
  if (blend_tables.mix || blend_mix_reserved) return true;
  auto* mix = static_cast<uint8_t*>(image_realloc(nullptr, BLEND_MIX_SIZE));
  if (!mix) return false;
  auto* combine = static_cast<uint8_t*>(image_realloc(nullptr, BLEND_COMBINE_SIZE));
  if (!combine) {
    free(mix);
    return false;
  }
  blend_mix_reserved = mix;
  blend_combine_reserved = combine;
  return true;
}

bool blend_tables_build() {
  if (blend_tables.mix) return true;
  if (!blend_tables_reserve()) return false;
  uint8_t* mix = blend_mix_reserved;
  uint8_t* combine = blend_combine_reserved;
  blend_mix_reserved = blend_combine_reserved = nullptr;
  blend_tables_fill(mix, combine);
  blend_tables.combine = combine;
  blend_tables.combine_row127 = combine + 127 * 256;
  blend_tables.combine_row128 = combine + 128 * 256;
  blend_tables.mix = mix;
  return true;
}

uint32_t pixel_blend(uint32_t old, uint32_t colour) {
  uint32_t a = colour >> 24;
  if (a == 255) return colour;
  if (a == 0) return old;
  uint32_t old_alpha = old >> 24;
  if (a == 127 || a == 128) {
    uint32_t rgb = ((old & 0xFEFEFEu) + (colour & 0xFEFEFEu)) >> 1;
    const uint8_t* row = a == 127 ? blend_tables.combine_row127 : blend_tables.combine_row128;
    return uint32_t(row[old_alpha]) << 24 | rgb;
  }
  const uint8_t* mix = blend_tables.mix + (size_t(a) << 16);
  uint32_t b = mix[(colour & 0xFF) << 8 | (old & 0xFF)];
  uint32_t g = mix[(colour >> 8 & 0xFF) << 8 | (old >> 8 & 0xFF)];
  uint32_t r = mix[(colour >> 16 & 0xFF) << 8 | (old >> 16 & 0xFF)];
  uint32_t alpha = blend_tables.combine[old_alpha << 8 | a];
  return alpha << 24 | r << 16 | g << 8 | b;
}

void pixel_write_record(ImageRecord* r, int32_t x, int32_t y, uint32_t colour) {
  size_t index = size_t(x) + size_t(y) * r->width;
  if (r->bytes_per_pixel == 1) {
    r->pixels.store(index, uint8_t(colour & r->color_mask));
    return;
  }
  if (r->bytes_per_pixel != 4) return;  // text cells are not pixels
  const SharedMem<uint32_t> p = image_pixels32(r);
  if (r->blend_off || colour > 0xFEFFFFFFu) {
    p.store(index, colour);
  } else if (colour < 0x01000000u) {
    return;
  } else if (!blend_tables.mix && !blend_tables_build()) {
    p.store(index, colour);  // no memory for the tables: draw opaque rather than not at all
  } else {
    p.store(index, pixel_blend(p.load(index), colour));
  }
}

void pixel_write_blended(int32_t x, int32_t y, uint32_t colour) {
  pixel_write_record(image_dest, x, y, colour);
}
