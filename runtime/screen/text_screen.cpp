// Clearing, locating, the print region and screen reads (see text_screen.h).
#include "runtime/screen/text_screen.h"

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/shared_words.h"
#include "runtime/screen/box_fill.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_hooks.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"

namespace {


void keyline_redraw() {
  if (screen_keyline_redraw_hook) screen_keyline_redraw_hook();
}

// Fills text rows first..last (1-based, clamped to the image) with one cell.
void text_rows_fill(ImageRecord* r, int32_t first, int32_t last, uint16_t cell) {
  if (first < 1) first = 1;
  if (last > r->height) last = r->height;
  if (!r->pixels || first > last) return;
  shared_fill16(image_cells(r) + ptrdiff_t(size_t(first - 1) * r->width),
                size_t(last - first + 1) * r->width, cell);
}

// Stores a colour into pixel rows y1..y2 (clamped) of a graphics image: the
// low byte into 1-byte pixels, the 32-bit value into 4-byte pixels.
void pixel_rows_fill(ImageRecord* r, int32_t y1, int32_t y2, uint32_t colour) {
  if (y1 < 0) y1 = 0;
  if (y2 > r->height - 1) y2 = r->height - 1;
  if (!r->pixels || y1 > y2) return;
  size_t stride = size_t(r->width) * r->bytes_per_pixel;
  SharedMem<uint8_t> first = r->pixels + ptrdiff_t(size_t(y1) * stride);
  size_t rows = size_t(y2 - y1 + 1);
  if (r->bytes_per_pixel == 1) {
    image_pixels_fill8(r, first, rows * stride, uint8_t(colour));
  } else if (r->bytes_per_pixel == 4) {
    image_pixels_fill32(r, first.as<uint32_t>(), rows * r->width, colour);
  }
}

// Applies f to every screen page that exists.
template <typename F>
void pages_each(F f) {
  for (int32_t page = 0; page < page_table.count; ++page) {
    int32_t slot = page_table.slots[page];
    if (slot == 0) continue;
    ImageRecord* p = image_record(slot);
    if (p && p->in_use) f(p);
  }
}

// The graphics cursor to the middle of the view, in the image's own
// coordinates: the world point of the view's middle pixel under a window
// mapping, else the view-relative middle.
void gcursor_to_view_middle(ImageRecord* r) {
  float half_x = float(r->view_x2 - r->view_x1 + 1) / 2.0f;
  float half_y = float(r->view_y2 - r->view_y1 + 1) / 2.0f;
  if (r->coord_mode == COORD_WINDOW) {
    r->gcursor_x = r->window_scale_x != 0.0f ? (half_x - r->window_offset_x) / r->window_scale_x
                                             : r->world_x1;
    r->gcursor_y = r->window_scale_y != 0.0f ? (half_y - r->window_offset_y) / r->window_scale_y
                                             : r->world_y1;
  } else {
    r->gcursor_x = half_x;
    r->gcursor_y = half_y;
  }
}

// Switches the text screen to 80 x 50 keeping the first 25 rows of page 0
// (in the video memory, which only the program thread writes) and the
// destination's colours.
void switch_to_rows50() {
  alignas(8) static uint8_t kept[4000];
  shared_read_by_writer(kept, conventional_memory + CMEM_TEXT, sizeof kept);
  uint32_t fg = image_dest->fg_color;
  uint32_t bg = image_dest->bg_color;
  screen_width_set(WIDTH_KIND_SCREEN, 80, 50, 0, 0, WIDTH_COLUMNS_GIVEN | WIDTH_ROWS_GIVEN);
  shared_copy(conventional_memory + CMEM_TEXT, kept, sizeof kept);
  image_dest->fg_color = fg;
  image_dest->bg_color = bg;
}

}  // namespace

// ---- clear ------------------------------------------------------------------------------------------

void screen_clear(int32_t method, uint32_t colour, int32_t mask) {
  if (error_is_pending()) return;
  ImageRecord* r = image_dest;
  if (!r || !r->in_use) return;
  if (r->is_console) {
    if (screen_hooks.console_clear) screen_hooks.console_clear();
    text_locate(1, 1, 0, 0, 0, LOCATE_ROW | LOCATE_COLUMN);
    return;
  }
  uint32_t fill = r->bg_color;
  if (mask & SCREEN_CLEAR_COLOUR) {
    if (r->bytes_per_pixel != 4 && colour > r->color_mask) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    fill = colour;
  }
  bool method_given = (mask & SCREEN_CLEAR_METHOD) != 0;
  if (method_given && (method < 0 || method > 2)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  image_cursor_put(r, 1, r->region_top, 0);  // the home position is where the next output goes
  r->draw_angle = 0.0;
  r->draw_scale = 1.0;

  if (r->is_text) {
    uint8_t attr = uint8_t(((fill & 7) << 4) | ((r->fg_color & 16) << 3) | (r->fg_color & 15));
    uint16_t blank = uint16_t(32 | (attr << 8));
    if (!method_given) {
      text_rows_fill(r, r->region_top, r->region_bottom, blank);
      text_rows_fill(r, r->height, r->height, blank);
      keyline_redraw();
    } else if (method == 0) {
      text_rows_fill(r, 1, r->height, blank);
      keyline_redraw();
    } else if (method == 2) {
      text_rows_fill(r, r->region_top, r->region_bottom, blank);
    }
    return;
  }

  if (method_given && method == 2) {
    TextGrid g = text_grid_of(r);
    pixel_rows_fill(r, (r->region_top - 1) * g.cell_height, r->region_bottom * g.cell_height - 1,
                    fill);
    return;
  }
  if ((!method_given || method == 1) && r->coord_mode != COORD_PLAIN) {
    // Under a coordinate mapping the clear covers the world box, through the
    // box filler (mapped and clipped to the view), with blending off.
    uint8_t blend = r->blend_off;
    r->blend_off = 1;
    box_fill(r->world_x1, r->world_y1, r->world_x2, r->world_y2, fill);
    r->blend_off = blend;
  } else {
    pixel_rows_fill(r, 0, r->height - 1, fill);
  }
  gcursor_to_view_middle(r);
  keyline_redraw();
}

// ---- locate ------------------------------------------------------------------------------------------

void text_locate(int32_t row, int32_t column, int32_t visible, int32_t start, int32_t stop,
                 int32_t mask) {
  if (error_is_pending()) return;
  ImageRecord* r = image_dest;
  if (!r || !r->in_use) return;
  bool row_given = (mask & LOCATE_ROW) != 0;
  bool col_given = (mask & LOCATE_COLUMN) != 0;
  if (r->is_console) {
    // A row or column of 0 (or none) keeps the console cursor's.
    if (!screen_hooks.console_cursor_get || !screen_hooks.console_cursor_set) return;
    int32_t cur_col = 0, cur_row = 0;
    if (!screen_hooks.console_cursor_get(&cur_col, &cur_row)) return;
    int32_t to_row = row_given && row != 0 ? row : cur_row + 1;
    int32_t to_col = col_given && column != 0 ? column : cur_col + 1;
    screen_hooks.console_cursor_set(to_col - 1, to_row - 1);
    return;
  }
  TextGrid g = text_grid_of(r);
  if (row_given) {
    if (row < r->region_top) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    if (row != g.rows && row > r->region_bottom) {
      if (!text_rows50_oneshot) {
        error_raise(ERR_ILLEGAL_FUNCTION_CALL);
        return;
      }
      text_rows50_oneshot = 0;
      if (row > 50 || (col_given && (column < 1 || column > g.columns))) {
        error_raise(ERR_ILLEGAL_FUNCTION_CALL);
        return;
      }
      switch_to_rows50();
      if (error_is_pending()) return;
      r = image_dest;
      g = text_grid_of(r);
    }
  }
  if ((col_given && (column < 1 || column > g.columns)) ||
      ((mask & LOCATE_VISIBLE) && visible != 0 && visible != 1) ||
      ((mask & LOCATE_START) && (start < 0 || start > 31)) ||
      ((mask & LOCATE_STOP) && (stop < 0 || stop > 31))) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  if (row_given) r->cursor_row.store(int16_t(row));
  if (col_given) r->cursor_col.store(int16_t(column));
  if (row_given || col_given) {
    r->pending_wrap.store(0);
  } else if (r->pending_wrap.load() == 1) {
    r->pending_wrap.store(2);
  }
  bool screen_page = (r->flags & IMAGE_SCREEN_PAGE) != 0;
  if (mask & LOCATE_VISIBLE) {
    uint8_t v = visible ? 1 : 0;
    r->cursor_visible.store(v);
    if (screen_page) pages_each([v](ImageRecord* p) { p->cursor_visible.store(v); });
  }
  if (mask & LOCATE_START) r->cursor_start.store(uint8_t(start));
  if (mask & LOCATE_STOP) r->cursor_stop.store(uint8_t(stop));
  if ((mask & (LOCATE_START | LOCATE_STOP)) && screen_page) {
    uint8_t s = r->cursor_start.load();
    uint8_t e = r->cursor_stop.load();
    pages_each([s, e](ImageRecord* p) {
      p->cursor_start.store(s);
      p->cursor_stop.store(e);
    });
  }
}

// ---- print region -------------------------------------------------------------------------------------

void text_region_set(int32_t top, int32_t bottom, int32_t given) {
  if (error_is_pending()) return;
  ImageRecord* r = image_dest;
  if (!r || !r->in_use) return;
  int32_t rows = text_grid_of(r).rows;
  if (given) {
    if (top < 1 || top > bottom || bottom > rows) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    r->region_top = int16_t(top);
    r->region_bottom = int16_t(bottom);
    image_cursor_put(r, 1, int16_t(top), 0);
  } else {
    r->region_top = 1;
    r->region_bottom = int16_t(rows < 1 ? 1 : rows);
    image_cursor_put(r, 1, 1, 0);
  }
}

// ---- cursor functions ------------------------------------------------------------------------------------

int32_t text_cursor_row() {
  if (error_is_pending()) return 0;
  ImageRecord* r = image_dest;
  if (!r || !r->in_use) return 0;
  if (r->is_console) {
    int32_t col = 0, row = 0;
    return screen_hooks.console_cursor_get && screen_hooks.console_cursor_get(&col, &row) ? row + 1 : 0;
  }
  const int32_t row = r->cursor_row.load();
  if (r->pending_wrap.load()) return row < r->region_bottom ? row + 1 : r->region_bottom;
  return row;
}

int32_t text_cursor_column(int32_t) {
  if (error_is_pending()) return 0;
  ImageRecord* r = image_dest;
  if (!r || !r->in_use) return 0;
  if (r->is_console) {
    int32_t col = 0, row = 0;
    return screen_hooks.console_cursor_get && screen_hooks.console_cursor_get(&col, &row) ? col + 1 : 0;
  }
  if (r->pending_wrap.load()) return 1;
  return r->cursor_col.load();
}

// ---- reading a cell -----------------------------------------------------------------------------------------

int32_t screen_cell_read(int32_t row, int32_t column, int32_t colour_flag, int32_t colour_given) {
  if (error_is_pending()) return 0;
  ImageRecord* r = image_source;
  bool want_colour = colour_given && colour_flag != 0;
  if (!r || !r->in_use) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  if (r->is_console) return 0;  // a terminal cannot be read back
  if (r->is_text) {
    if (row < 1 || row > r->height || column < 1 || column > r->width || !r->pixels) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return 0;
    }
    uint16_t cell = image_cells(r).load(size_t(row - 1) * r->width + size_t(column - 1));
    return want_colour ? cell >> 8 : cell & 0xFF;
  }
  uint32_t font = r->font;
  TextGrid g = text_grid_of(r);
  if ((font != 8 && font != 14 && font != 16) || row < 1 || row > g.rows || column < 1 ||
      column > g.columns || !r->pixels) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  // The cell's pattern (font-height rows of 8 pixels, ink = non-zero) and the
  // value of its first non-zero pixel. Pixels are read as pixel reads read
  // them: 1-byte pixels masked with the colour mask, 4-byte pixels whole. A
  // 4-byte pixel counts as ink by its colour, not its alpha: the default
  // background of 32-bit images is opaque black (0xFF000000), which must read
  // as empty like colour 0 of a palette image.
  int32_t fh = g.cell_height;
  int32_t x0 = g.cell_width * (column - 1);
  int32_t y0 = fh * (row - 1);
  uint8_t pattern[16 * 8];
  uint32_t cell_colour = 0;
  bool any = false;
  for (int32_t y = 0; y < fh; ++y) {
    for (int32_t x = 0; x < 8; ++x) {
      size_t at = size_t(y0 + y) * r->width + size_t(x0 + x);
      uint32_t v = r->bytes_per_pixel == 4 ? image_pixels32(r).load(at)
                                            : uint32_t(r->pixels.load(at)) & r->color_mask;
      bool ink = r->bytes_per_pixel == 4 ? (v & 0x00FFFFFFu) != 0 : v != 0;
      pattern[y * 8 + x] = ink ? 1 : 0;
      if (ink && !any) {
        any = true;
        cell_colour = v;
      }
    }
  }
  if (!any) return want_colour ? 1 : 32;
  for (int32_t code = 0; code < 256; ++code) {
    const uint8_t* glyph = font_glyph(int32_t(font), uint8_t(code));
    if (!glyph) break;
    bool equal = true;
    for (int32_t i = 0; i < fh * 8 && equal; ++i) equal = (glyph[i] != 0) == (pattern[i] != 0);
    if (equal) return want_colour ? int32_t(cell_colour) : code;
  }
  return want_colour ? 0 : 32;
}
