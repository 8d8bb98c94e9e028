// Screen modes and pages, the width, colour and palette statements, and the
// requester side of the screen-change handshake.
#include "runtime/screen/screen_mode.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/numeric.h"
#include "runtime/core/program.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_hooks.h"
#include "runtime/screen/view.h"

ScreenPendingWidth screen_pending_width = {-1, -1, -1};
int32_t text_rows50_oneshot = 0;
int32_t screen_is_image = 0;
int32_t active_page_previous = 0;

void (*screen_printer_width_hook)(int32_t columns) = nullptr;
void (*screen_keyline_redraw_hook)() = nullptr;

namespace {

// Text grids beyond this many columns or rows are refused: a text page is
// drawn cell by cell into a frame of columns x 16 by rows x 16 pixels.
constexpr int32_t TEXT_GRID_MAX = 255;

// Set while this thread holds a handshake request it made itself.
bool screen_change_requested = false;

// ---- the handshake ---------------------------------------------------------------------

bool screen_change_wanted() {
  return auto_display.load() != 0 && display_running.load() != 0;
}

}  // namespace

bool screen_change_pause() {
  if (!screen_change_wanted()) return true;
  int32_t idle = 0;
  screen_change_handshake.compare_exchange_strong(idle, 1);
  screen_change_requested = true;
  while (screen_change_handshake.load() != 2) {
    if (program_stop.load()) {
      screen_change_handshake.store(0);
      screen_change_requested = false;
      return false;
    }
    host_sleep_ms(0);
  }
  return true;
}

void screen_change_release() {
  // The builder may have turned a one-frame request (-1) into 0 meanwhile, so
  // a request made here is always withdrawn, whatever auto_display says now.
  if (screen_change_requested || screen_change_wanted()) screen_change_handshake.store(0);
  screen_change_requested = false;
}

// ---- set-up ------------------------------------------------------------------------------

void screen_state_reset() {
  screen_pending_width = {-1, -1, -1};
  text_rows50_oneshot = 0;
  screen_is_image = 0;
  active_page_previous = 0;
  screen_change_requested = false;
  auto_display.store(1);
  screen_change_handshake.store(0);
  frame_previous_valid.store(0);
}

void screen_init() {
  screen_set(0, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  text_rows50_oneshot = 1;
}

// ---- helpers -----------------------------------------------------------------------------

int32_t screen_text_page_bytes(int32_t columns, int32_t rows) {
  if (rows == 25 && columns == 40) return 2048;
  if (rows == 25 && columns == 80) return 4096;
  return columns * rows * 2;
}

bool screen_mode_size(int32_t mode, int32_t* width, int32_t* height) {
  switch (mode) {
    case 1: case 7: case 13: *width = 320; *height = 200; return true;
    case 2: case 8: *width = 640; *height = 200; return true;
    case 9: case 10: *width = 640; *height = 350; return true;
    case 11: case 12: *width = 640; *height = 480; return true;
    default: return false;
  }
}

namespace {

int32_t font_height_of(uint32_t font) {
  if (font > uint32_t(font_count.load())) return 0;
  return font_table.height[font];
}

// Fixed width of a font, 1 for a proportional font (or an unknown number).
int32_t font_width_of(uint32_t font) {
  if (font > uint32_t(font_count.load())) return 1;
  int32_t w = font_table.width[font];
  return w > 0 ? w : 1;
}

void colors_default_of(ImageRecord* r) {
  uint32_t fg = 15, bg = 0;
  switch (r->mode) {
    case 0: fg = 7; break;
    case 1: case 10: fg = 3; break;
    case 2: case 11: fg = 1; break;
    case 32: fg = 0xFFFFFFFFu; bg = 0xFF000000u; break;
    default: break;
  }
  r->fg_color = fg;
  r->bg_color = bg;
  r->last_color = fg;
}

}  // namespace

void screen_colors_default() {
  if (image_dest && image_dest->in_use) colors_default_of(image_dest);
}

namespace {

// The print region after a page change: top 1, bottom rows - 1 (at least
// 1); a cursor below the grid goes to row 1.
void print_region_reset(ImageRecord* r) {
  int32_t rows = image_text_rows(r);
  r->region_top = 1;
  if (r->cursor_row.load() > rows) r->cursor_row.store(1);
  r->region_bottom = int16_t(rows - 1 >= 1 ? rows - 1 : 1);
}

// ---- pages -------------------------------------------------------------------------------------

// Frees pages 1 and up (their owned pixels and slots). A selection that
// named one of them falls back: the display to page 0, the source and the
// destination to the display.
void screen_pages_free_above_0() {
  int32_t page0 = page_slot(0);
  for (int32_t n = 1; n < page_table.count; n++) {
    int32_t slot = page_table.slots[n];
    if (slot == 0) continue;
    if (image_display_slot.load() == slot) image_select_display(page0);
    if (image_source_slot == slot) image_select_source(image_display_slot.load());
    if (image_dest_slot == slot) image_select_dest(image_display_slot.load());
    image_release(slot);
    page_table.slots[n] = 0;
  }
}

// Makes page i of a text screen: in video memory while it fits into the
// 64 KB from 0xB8000, else in the heap. Pages above 0 share page 0's palette.
int32_t text_page_make(int32_t i, int32_t columns, int32_t rows, int32_t font,
                       ImageRecord* page0) {
  int64_t page_bytes = screen_text_page_bytes(columns, rows);
  int32_t slot;
  if ((int64_t(i) + 1) * page_bytes <= 0x10000)
    slot = image_new_over_memory(conventional_memory + ptrdiff_t(CMEM_TEXT + i * page_bytes),
                                 columns, rows, 0);
  else
    slot = image_alloc(columns, rows, 0);
  if (slot == 0) return 0;
  ImageRecord* r = image_record(slot);
  if (page0) {
    // Freed memory: the record was made just now, nothing else reads it.
    if (r->flags & IMAGE_OWNS_PALETTE) free(shared_mem_plain(r->palette));
    r->palette = page0->palette;
    r->flags &= ~uint32_t(IMAGE_OWNS_PALETTE);
  }
  r->flags |= IMAGE_SCREEN_PAGE;
  image_font_assign(font, r);
  return slot;
}

// Builds the 8 pages of a text screen; answers page 0's slot, 0 when it
// cannot be made.
int32_t text_screen_make(int32_t columns, int32_t rows, int32_t font) {
  int32_t slot0 = text_page_make(0, columns, rows, font, nullptr);
  if (slot0 == 0) return 0;
  page_table_reset();
  page_table_set(0, slot0);
  for (int32_t i = 1; i < 8; i++)
    page_table_set(i, text_page_make(i, columns, rows, font, image_record(slot0)));
  // The whole 64 KB of text video memory, which the builder may be reading.
  shared_fill16((conventional_memory + CMEM_TEXT).as<uint16_t>(), 0x8000, TEXT_CELL_BLANK);
  return slot0;
}

// Old text grid of page 0 (0 x 0 when there is none).
void screen_old_grid(int32_t* columns, int32_t* rows) {
  *columns = 0;
  *rows = 0;
  int32_t slot0 = page_slot(0);
  if (!image_slot_in_use(slot0)) return;
  ImageRecord* r = image_record(slot0);
  if (r->is_text) {
    *columns = r->width;
    *rows = r->height;
    return;
  }
  int32_t fh = font_height_of(r->font);
  *columns = r->width / font_width_of(r->font);
  *rows = r->height / (fh > 0 ? fh : 1);
}

// The text grid of a text-mode rebuild (consumes the pending width words).
void text_grid_choose(int32_t old_columns, int32_t old_rows, int32_t* columns,
                      int32_t* rows, int32_t* font) {
  ScreenPendingWidth& p = screen_pending_width;
  if (p.columns != -1 && p.rows != -1 && p.font != -1) {
    *columns = p.columns;
    *rows = p.rows;
    *font = p.font;
    p = {-1, -1, -1};
  } else if (p.columns != -1) {
    *columns = p.columns;
    *rows = 25;
    *font = 16;
    if (old_rows == 43) {
      *rows = 43;
      *font = 14;
    } else if (old_rows == 50) {
      *rows = 50;
      *font = 8;
    }
    if (*columns == 40) *font += 1;
    p.columns = -1;
  } else if (p.rows != -1) {
    *rows = p.rows;
    *columns = 80;
    *font = *rows == 43 ? 14 : (*rows == 50 ? 8 : 16);
    if (old_columns == 40) {
      *columns = 40;
      *font += 1;
    }
    p.rows = -1;
  } else {
    *columns = 80;
    *rows = 25;
    *font = 16;
    if (old_rows == 50 || old_rows == 43) {
      *columns = old_columns == 40 ? 40 : 80;
      *rows = old_rows;
      *font = old_columns == 40 ? 9 : 8;
      if (old_columns != 40 && old_columns != 80) {
        *columns = 80;
        *rows = 25;
        *font = 16;
      }
    } else if (old_columns == 40 && old_rows == 25) {
      *columns = 40;
    }
  }
  if (*columns == 40 && *rows == 25) *font = 17;
  if (*columns == 80 && *rows == 25) *font = 16;
}

// The mode change of the screen statement: the old pages go and the new mode's page 0
// (and the text pages) are made; all three selections name page 0.
void screen_mode_change(int32_t mode, int32_t image_slot) {
  int32_t old_columns, old_rows;
  screen_old_grid(&old_columns, &old_rows);

  screen_pages_free_above_0();
  int32_t old0 = page_slot(0);
  if (image_slot_in_use(old0)) {
    if (screen_is_image)
      image_record(old0)->flags &= ~uint32_t(IMAGE_SCREEN_PAGE);
    else
      image_release(old0);
  }
  screen_is_image = 0;
  page_table_reset();

  int32_t slot0 = 0;
  if (mode < 0) {
    slot0 = image_slot;
    screen_is_image = 1;
  } else if (mode == 13) {
    slot0 = image_new_over_memory(conventional_memory + CMEM_GRAPHICS, 320, 200, 13);
    if (slot0) shared_fill8(conventional_memory + CMEM_GRAPHICS, 64000, 0);
  } else if (mode != 0) {
    int32_t w = 0, h = 0;
    screen_mode_size(mode, &w, &h);
    slot0 = image_alloc(w, h, mode);
    if (slot0) {
      ImageRecord* r = image_record(slot0);
      if ((mode == 9 || mode == 10) && old_columns == 80 && old_rows == 43) image_font_assign(8, r);
      if ((mode == 11 || mode == 12) && old_columns == 80 && old_rows == 60) image_font_assign(8, r);
    }
  } else {
    int32_t columns, rows, font;
    text_grid_choose(old_columns, old_rows, &columns, &rows, &font);
    slot0 = text_screen_make(columns, rows, font);
  }
  if (slot0 == 0) {
    // No memory for the new page 0: the standard text screen takes its place
    // (its pages live in video memory and need only their palette).
    error_raise(ERR_OUT_OF_MEMORY);
    page_table_reset();
    slot0 = text_screen_make(80, 25, 16);
    if (slot0 == 0) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  }
  page_table_set(0, slot0);
  ImageRecord* r0 = image_record(slot0);
  r0->flags |= IMAGE_SCREEN_PAGE;
  image_select_display(slot0);
  image_select_dest(slot0);
  image_select_source(slot0);
  r0->draw_angle = 0.0;
  r0->draw_scale = 1.0;
  active_page_previous = 0;
  if (screen_keyline_redraw_hook) screen_keyline_redraw_hook();
}

}  // namespace

// ---- the screen statement --------------------------------------------------------------------

void screen_set(int32_t mode, int32_t ignored2, int32_t active_page, int32_t visual_page,
                int32_t ignored5, int32_t mask) {
  (void)ignored2;
  (void)ignored5;
  if (error_is_pending()) return;
  const bool mode_given = mask & SCREEN_MODE_GIVEN;
  const bool active_given = mask & SCREEN_ACTIVE_GIVEN;
  bool visual_given = mask & SCREEN_VISUAL_GIVEN;
  if (!(mode_given && !active_given && !visual_given && mode == 0)) text_rows50_oneshot = 0;

  bool mode_change = false;
  int32_t image_slot = 0;
  if (mode_given) {
    if (mode < 0) {
      int64_t slot = -int64_t(mode);
      if (slot >= image_table.next_unused || !image_slot_in_use(int32_t(slot))) {
        error_raise(ERR_INVALID_HANDLE);
        return;
      }
      image_slot = int32_t(slot);
      // A page of the current screen cannot become page 0: freeing the old
      // pages would free it.
      if (image_slot != page_slot(0) && (image_record(image_slot)->flags & IMAGE_SCREEN_PAGE)) {
        error_raise(ERR_ILLEGAL_FUNCTION_CALL);
        return;
      }
      mode_change = image_slot != page_slot(0);
    } else if ((mode >= 3 && mode <= 6) || mode > 13) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    } else {
      int32_t slot0 = page_slot(0);
      mode_change = !image_slot_in_use(slot0) || image_record(slot0)->mode != mode ||
                    screen_pending_width.columns != -1 || screen_pending_width.rows != -1 ||
                    screen_pending_width.font != -1;
    }
  }

  bool page_change = false;
  if (active_given) {
    if (active_page < 0 || active_page > PAGE_NUMBER_MAX) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    if (!visual_given) {
      visual_page = active_page;
      visual_given = true;
    }
    if (!mode_change) {
      int32_t slot = page_ensure(active_page);
      if (slot == 0) {
        error_raise(ERR_OUT_OF_MEMORY);
        return;
      }
      page_change = slot != image_dest_slot || slot != image_source_slot;
    }
  }
  if (visual_given) {
    if (visual_page < 0 || visual_page > PAGE_NUMBER_MAX) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    if (!mode_change) {
      int32_t slot = page_ensure(visual_page);
      if (slot == 0) {
        error_raise(ERR_OUT_OF_MEMORY);
        return;
      }
      page_change = page_change || slot != image_display_slot.load();
    }
  }
  if (!mode_change && !page_change) return;

  if (mode_change && !screen_change_pause()) return;
  frame_previous_valid.store(0);
  if (mode_change) screen_mode_change(mode, image_slot);

  if (active_given && !error_is_pending()) {
    int32_t slot = page_ensure(active_page);
    if (slot == 0) {
      error_raise(ERR_OUT_OF_MEMORY);
    } else if (slot != image_dest_slot || slot != image_source_slot) {
      image_select_dest(slot);
      image_select_source(slot);
      screen_colors_default();
      print_region_reset(image_dest);
      if (active_page != active_page_previous && !image_dest->is_text) {
        int32_t previous = page_slot(active_page_previous);
        if (image_slot_in_use(previous) && previous != slot)
          memcpy(reinterpret_cast<uint8_t*>(image_dest) + IMAGE_GRAPHICS_STATE_OFFSET,
                 reinterpret_cast<uint8_t*>(image_record(previous)) + IMAGE_GRAPHICS_STATE_OFFSET,
                 IMAGE_GRAPHICS_STATE_SIZE);
      }
      active_page_previous = active_page;
    }
  }
  if (visual_given && !error_is_pending()) {
    int32_t slot = page_ensure(visual_page);
    if (slot == 0) {
      error_raise(ERR_OUT_OF_MEMORY);
    } else if (slot != image_display_slot.load()) {
      image_select_display(slot);
      screen_colors_default();
      print_region_reset(image_dest);
    }
  }
  screen_change_release();
}

// ---- the width statement ----------------------------------------------------------------------

namespace {

// Asks the screen statement for a text screen with the pending words set.
void text_rebuild(int32_t columns, int32_t rows, int32_t font) {
  screen_pending_width.columns = columns;
  screen_pending_width.rows = rows;
  screen_pending_width.font = font;
  screen_set(0, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
}

// Resizes a 32-bit or 256-colour destination to new_width x new_height.
// When it is a screen page the geometry of the whole screen changes: pages
// 1 and up go (their selections fall back to page 0) and page 0 is resized.
void screen_resize_pixels(int32_t new_width, int32_t new_height) {
  const bool is_page = image_dest->flags & IMAGE_SCREEN_PAGE;
  if (is_page && !screen_change_pause()) return;
  int32_t slot = is_page ? page_slot(0) : image_dest_slot;
  ImageRecord* r = image_record(slot);
  size_t bytes = size_t(new_width) * size_t(new_height) * r->bytes_per_pixel;
  void* pixels = image_realloc(nullptr, bytes);
  if (!pixels) {
    error_raise(ERR_OUT_OF_MEMORY);
    screen_change_release();
    return;
  }
  memset(pixels, 0, bytes);
  if (is_page) screen_pages_free_above_0();
  uint32_t fg = r->fg_color, bg = r->bg_color, font = r->font;
  // Blocks over the old pixels become invalid with them. Freed memory: a
  // page's pixels go while the builder stands still (the pause above), an
  // image's are no other thread's.
  image_lock_release(r);
  if (r->flags & IMAGE_OWNS_PIXELS) free(shared_mem_plain(r->pixels));
  r->pixels = shared_mem(static_cast<uint8_t*>(pixels));
  r->flags |= IMAGE_OWNS_PIXELS;
  r->width = uint16_t(new_width);
  r->height = uint16_t(new_height);
  image_mode_reset(slot);
  r->fg_color = fg;
  r->bg_color = bg;
  image_font_assign(int32_t(font), r);
  if (is_page) frame_previous_valid.store(0);
  screen_change_release();
}

// A new font on a graphics destination: pages above 0 go when it is a
// screen page, the page is cleared and gets the font.
void graphics_font_reset(int32_t font) {
  const bool is_page = image_dest->flags & IMAGE_SCREEN_PAGE;
  if (is_page) {
    if (!screen_change_pause()) return;
    screen_pages_free_above_0();
  }
  ImageRecord* r = image_dest;
  uint32_t fg = r->fg_color, bg = r->bg_color;
  const bool keep_world = r->mode >= 9 && r->mode <= 12;
  float wx1 = r->world_x1, wy1 = r->world_y1, wx2 = r->world_x2, wy2 = r->world_y2;
  image_mode_reset(image_dest_slot);
  if (keep_world) {
    gfx_window_set(wx1, wy1, wx2, wy2, GFX_WINDOW_COORDS | GFX_WINDOW_SCREEN);
    r->coord_mode = COORD_PLAIN;
  }
  r->fg_color = fg;
  r->bg_color = bg;
  image_font_assign(font, r);
  if (is_page) frame_previous_valid.store(0);
  screen_change_release();
}

// Text font for a number of rows: 8 from 50 rows, 14 from 43, else 16; the
// double-width form for 40 columns or fewer.
int32_t text_font_for(int32_t columns, int32_t rows) {
  int32_t font = rows >= 50 ? 8 : (rows >= 43 ? 14 : 16);
  return columns <= 40 ? font + 1 : font;
}

// The font a width statement picks on a graphics page of the three mode
// groups, 0 when none fits.
int32_t graphics_font_for(const ImageRecord* r, bool cols_given, int32_t columns,
                          bool rows_given, int32_t rows) {
  const int32_t w = r->width, h = r->height;
  int32_t group;
  switch (r->mode) {
    case 1: case 2: case 7: case 8: case 13: group = 1; break;
    case 9: case 10: group = 2; break;
    case 11: case 12: group = 3; break;
    default: return 0;
  }
  if (cols_given && int64_t(w) != int64_t(columns) * 8) return 0;
  if (!rows_given) {
    if (group == 1) return 8;
    return font_height_of(r->font) > 8 ? (group == 2 ? 14 : 16) : 8;
  }
  int64_t h8 = int64_t(rows) * 8;
  if (h == h8) return 8;
  if (group == 2) {
    if (h == int64_t(rows) * 14) return 14;
    if (rows == 43 && h == 350) return 8;
  }
  if (group == 3 && h == int64_t(rows) * 16) return 16;
  return 0;
}

}  // namespace

void screen_width_set(int32_t kind, int32_t columns, int32_t rows, int32_t /*buffer_columns*/,
                      int32_t /*buffer_rows*/, int32_t mask) {
  if (error_is_pending()) return;
  const bool cols_given = mask & WIDTH_COLUMNS_GIVEN;
  const bool rows_given = mask & WIDTH_ROWS_GIVEN;
  if (kind == WIDTH_KIND_PRINTER) {
    if (cols_given && !rows_given && columns >= 1 && columns <= 255) {
      if (screen_printer_width_hook) screen_printer_width_hook(columns);
    } else {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    }
    return;
  }
  if (kind != WIDTH_KIND_SCREEN) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  text_rows50_oneshot = 0;
  if (!image_dest || !image_dest->in_use) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  if (image_dest->is_console || (console_image != -1 && console_image == -image_dest_slot)) {
    return;  // no console window exists yet
  }
  if (!cols_given && !rows_given) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  if ((cols_given && columns < 1) || (rows_given && rows < 1)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  ImageRecord* r = image_dest;

  if (r->mode == 32 || r->mode == 256) {
    int64_t w = cols_given ? int64_t(columns) * font_width_of(r->font) : r->width;
    int32_t fh = font_height_of(r->font);
    int64_t h = rows_given ? int64_t(rows) * (fh > 0 ? fh : 1) : r->height;
    if (w > IMAGE_SIZE_MAX || h > IMAGE_SIZE_MAX) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    if (w == r->width && h == r->height) return;
    screen_resize_pixels(int32_t(w), int32_t(h));
    return;
  }

  if (r->mode == 0) {
    int32_t c = cols_given ? columns : r->width;
    int32_t n = rows_given ? rows : r->height;
    if (c > TEXT_GRID_MAX || n > TEXT_GRID_MAX) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    int32_t font = text_font_for(c, n);
    if (font == int32_t(r->font) && c == r->width && n == r->height) return;
    text_rebuild(c, n, font);
    return;
  }

  int32_t font = graphics_font_for(r, cols_given, columns, rows_given, rows);
  if (font != 0) {
    if (font != int32_t(r->font)) graphics_font_reset(font);
    return;
  }
  // No graphics grid fits: the screen becomes a text screen.
  const bool cols_ok = !cols_given || columns == 40 || columns == 80;
  const bool rows_ok = !rows_given || rows == 25 || rows == 43 || rows == 50;
  if (!cols_ok || !rows_ok) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  if (cols_given && rows_given) {
    int32_t f = rows == 43 ? 14 : (rows == 50 ? 8 : 16);
    if (columns == 40) f += 1;
    text_rebuild(columns, rows, f);
  } else if (cols_given) {
    screen_pending_width.columns = columns;
    screen_set(0, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  } else {
    screen_pending_width.rows = rows;
    screen_set(0, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  }
}

// ---- the colour statement ---------------------------------------------------------------------

void color_set(uint32_t fg, uint32_t bg, uint32_t border, int32_t mask) {
  (void)border;
  if (error_is_pending()) return;
  if ((mask & (COLOR_FG_GIVEN | COLOR_BG_GIVEN | COLOR_BORDER_GIVEN)) == 0) return;
  ImageRecord* r = image_dest;
  if (!r || !r->in_use) return;
  const bool f = mask & COLOR_FG_GIVEN, b = mask & COLOR_BG_GIVEN, o = mask & COLOR_BORDER_GIVEN;
  if (r->is_console || (console_image != -1 && console_image == -image_dest_slot)) {
    // The console takes the text attribute foreground + background x 16.
    if (screen_hooks.console_color) screen_hooks.console_color(int32_t(fg + bg * 16));
    return;
  }
  uint32_t fg_max = 0, bg_max = 0;
  switch (r->mode) {
    case 0: fg_max = 31; bg_max = 15; break;
    case 1: fg_max = 15; bg_max = 0xFFFFFFFFu; break;
    case 2: fg_max = 1; bg_max = 15; break;
    case 7: case 8: fg_max = 15; bg_max = 15; break;
    case 9: fg_max = 15; bg_max = 63; break;
    case 10: fg_max = 3; bg_max = 8; break;
    case 11: fg_max = 1; bg_max = 1; break;
    case 12: fg_max = 15; bg_max = 15; break;
    case 13: case 256: fg_max = 255; bg_max = 255; break;
    default: fg_max = 0xFFFFFFFFu; bg_max = 0xFFFFFFFFu; break;  // 32
  }
  if ((f && fg > fg_max) || (b && bg > bg_max) || (o && r->mode != 0)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  // The palette may be the shown page's (the builder reads it, and rewrites
  // entries 0-3 in mode 10): shared stores.
  const SharedMem<uint32_t> pal = r->palette;
  switch (r->mode) {
    case 0:
      if (f) r->fg_color = fg;
      if (b) r->bg_color = bg & 7;
      break;
    case 1:
      if (f && pal) pal.store(0, palette_vga_default[fg]);
      if (b && pal) {
        static const int odd[3] = {3, 5, 7}, even[3] = {2, 4, 6};
        for (int i = 0; i < 3; i++)
          pal.store(1 + i, palette_vga_default[(bg & 1) ? odd[i] : even[i]]);
      }
      break;
    case 2: case 7: case 8:
      if (f) r->fg_color = fg;
      if (b && pal) pal.store(0, palette_vga_default[bg]);
      break;
    case 9:
      if (f) r->fg_color = fg;
      if (b && pal) pal.store(0, palette_ega64[bg]);
      break;
    case 10:
      if (f) r->fg_color = fg;
      if (b && pal) pal.store(4, bg);
      break;
    default:  // 11, 12, 13, 256, 32
      if (f) r->fg_color = fg;
      if (b) r->bg_color = bg;
      break;
  }
}

// ---- the palette statement ----------------------------------------------------------------------

namespace {

// One 6-bit component as an 8-bit one: c x 4.0634918212890625 -
// 0.49999991059303284 in extended precision, nearest, ties to even.
uint32_t palette_component(uint32_t c) {
  long double v = (long double)c * 4.0634918212890625L - 0.49999991059303284L;
  return uint32_t(round_extended_to_int64(&v));
}

}  // namespace

void palette_set(int32_t attribute, int64_t colour, int32_t given) {
  if (error_is_pending()) return;
  ImageRecord* r = image_dest;
  if (!r || !r->in_use) return;
  if (!given) {
    if (r->bytes_per_pixel != 4) palette_load_default(r);
    return;
  }
  if (r->bytes_per_pixel == 4 || !r->palette) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  const int32_t attr = attribute & 0xFF;  // modulo 256, also for negative numbers
  // Shared stores: the palette may be the shown page's (see color_set).
  const SharedMem<uint32_t> pal = r->palette;
  auto fail = [] { error_raise(ERR_ILLEGAL_FUNCTION_CALL); };
  switch (r->mode) {
    case 13: case 256: case 12: case 11: {
      int32_t attr_max = r->mode == 12 ? 15 : (r->mode == 11 ? 1 : 255);
      if (attr > attr_max || (colour & ~int64_t(0x3F3F3F)) != 0) return fail();
      uint32_t c = uint32_t(colour);
      pal.store(size_t(attr), palette_component(c >> 16 & 0x3F) |
                                  palette_component(c >> 8 & 0x3F) << 8 |
                                  palette_component(c & 0x3F) << 16);
      break;
    }
    case 10:
      if (attr > 3 || colour < 0 || colour > 8) return fail();
      pal.store(size_t(attr + 4), uint32_t(colour));
      break;
    case 9: case 0:
      if (attr > 15 || colour < 0 || colour > 63) return fail();
      pal.store(size_t(attr), palette_ega64[colour]);
      break;
    case 7: case 8: case 1: case 2:
      if (attr > (r->mode == 2 ? 1 : 15) || colour < 0 || colour > 15) return fail();
      pal.store(size_t(attr), palette_vga_default[colour]);
      break;
    default:
      return fail();
  }
}
