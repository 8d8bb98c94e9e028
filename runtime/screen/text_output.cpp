// The text output engine (see text_output.h).
#include "runtime/screen/text_output.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/shared_words.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_hooks.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_screen.h"

int32_t print_control_codes_off = 0;
int32_t print_literal_glyphs = 0;
std::atomic<int32_t> text_blink{1};
int32_t print_target_kind = PRINT_TARGET_SCREEN;
int32_t print_target_file = 0;
int32_t print_target_printer = 0;
int32_t print_printer_active = 0;
PrintLinks print_links = {};

namespace {

// Print modes of ImageRecord::print_mode.
constexpr uint8_t MODE_KEEP_BACKGROUND = 1;
constexpr uint8_t MODE_ONLY_BACKGROUND = 2;

// Codes that act instead of printing while control codes are on:
// 7, 9, 10, 11, 12, 13 and 28 to 31.
constexpr uint32_t CONTROL_CODE_MASK = (1u << 7) | (1u << 9) | (1u << 10) | (1u << 11) |
                                       (1u << 12) | (1u << 13) | (1u << 28) | (1u << 29) |
                                       (1u << 30) | (1u << 31);

inline bool is_control(uint32_t code) { return code < 32 && ((CONTROL_CODE_MASK >> code) & 1u); }

inline bool controls_active() { return !print_literal_glyphs && !print_control_codes_off; }

// The cursor of a page is read by the frame builder while it moves: its
// words are SharedWords, stored atomically. The program thread is their only
// writer, so its own loads of them (load()) race with nothing.
inline void cursor_col_set(ImageRecord* r, int32_t column) { r->cursor_col.store(int16_t(column)); }
inline void cursor_row_set(ImageRecord* r, int32_t row) { r->cursor_row.store(int16_t(row)); }
inline void cursor_set(ImageRecord* r, int32_t column, int32_t row) {
  cursor_col_set(r, column);
  cursor_row_set(r, row);
}

// The length of the run of bytes at the start of text, at most n, that are
// not control codes; eight bytes at a time while none of them is below 32.
int32_t printable_run(const uint8_t* text, int32_t n) {
  int32_t m = 0;
  while (m < n) {
    if (n - m >= 8) {
      uint64_t eight;
      std::memcpy(&eight, text + m, 8);
      if (((eight - 0x2020202020202020ull) & ~eight & 0x8080808080808080ull) == 0) {
        m += 8;
        continue;
      }
    }
    if (is_control(text[m])) break;
    ++m;
  }
  return m;
}

// Stores n bytes of text as the cells from `cell` on, each with the
// attribute in its high byte: single cells up to the first 8-byte boundary,
// then four cells to an aligned 8-byte word, so that each cell lies inside
// one atomic store.
void cells_store_run(SharedMem<uint16_t> cell, const uint8_t* text, int32_t n, uint16_t attr) {
  static_assert(std::endian::native == std::endian::little, "cells are little-endian words");
  int32_t k = 0;
  for (; k < n && ((cell + k).address() & 7) != 0; ++k)
    cell.store(size_t(k), uint16_t(text[k] | attr));
  const SharedMem<uint64_t> words = (cell + k).as<uint64_t>();
  const uint64_t attrs = uint64_t(attr) * 0x0001000100010001ull;
  size_t w = 0;
  for (; k + 4 <= n; k += 4, ++w) {
    uint32_t four;
    std::memcpy(&four, text + k, 4);
    uint64_t cells = four;  // each byte into the low byte of its own 16-bit cell
    cells = (cells | cells << 16) & 0x0000FFFF0000FFFFull;
    cells = (cells | cells << 8) & 0x00FF00FF00FF00FFull;
    words.store(w, cells | attrs);
  }
  for (; k < n; ++k) cell.store(size_t(k), uint16_t(text[k] | attr));
}

inline bool printer_on() { return print_printer_active != 0; }

bool font_valid(uint32_t font) {
  return font <= uint32_t(font_count.load(std::memory_order_relaxed));
}

int32_t font_options(uint32_t font) { return font_valid(font) ? font_table.options[font] : 0; }

bool font_is_double_width(uint32_t font) { return font == 9 || font == 15 || font == 17; }

bool font_is_unicode(const ImageRecord* r) { return (font_options(r->font) & FONT_OPT_UNICODE) != 0; }

// Two-level rendering for loaded fonts: 1-byte pixels, blending off, or the
// font asks for it.
bool font_wants_monochrome(const ImageRecord* r) {
  return r->bytes_per_pixel == 1 || r->blend_off || (font_options(r->font) & FONT_OPT_DONTBLEND);
}

void printer_column_reset() {
  if (printer_on() && print_links.printer_column) *print_links.printer_column = 1;
}

// Stores a colour into a raw pixel: 1-byte pixels take the low byte, 4-byte
// pixels the 32-bit value (the fills of scrolling, tabs and clearing).
void fill_pixel_rows(ImageRecord* r, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                     uint32_t colour) {
  if (x1 < 0) x1 = 0;
  if (y1 < 0) y1 = 0;
  if (x2 > r->width - 1) x2 = r->width - 1;
  if (y2 > r->height - 1) y2 = r->height - 1;
  if (x1 > x2 || y1 > y2 || !r->pixels) return;
  size_t stride = size_t(r->width) * r->bytes_per_pixel;
  for (int32_t y = y1; y <= y2; ++y) {
    SharedMem<uint8_t> row = r->pixels + ptrdiff_t(size_t(y) * stride);
    if (r->bytes_per_pixel == 1) {
      image_pixels_fill8(r, row + x1, size_t(x2 - x1 + 1), uint8_t(colour));
    } else if (r->bytes_per_pixel == 4) {
      image_pixels_fill32(r, row.as<uint32_t>() + x1, size_t(x2 - x1 + 1), colour);
    }
  }
}

// A colour channel rounded to the nearest integer (halves away from zero)
// and held in 0..255.
inline int32_t round_channel(double v) {
  int32_t n = int32_t(v + (v >= 0 ? 0.5 : -0.5));
  return n < 0 ? 0 : (n > 255 ? 255 : n);
}

// Draws a coverage bitmap of a loaded font at (x0, y0) of record r.
void draw_coverage(ImageRecord* r, int32_t x0, int32_t y0, const uint8_t* bits, int32_t w,
                   int32_t h, bool monochrome) {
  uint32_t fg = r->fg_color;
  uint32_t bg = r->bg_color;
  uint8_t mode = r->print_mode;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      int32_t px = x0 + x;
      int32_t py = y0 + y;
      if (px < 0 || py < 0 || px >= r->width || py >= r->height) continue;
      uint32_t c = bits[size_t(y) * size_t(w) + size_t(x)];
      if (monochrome) {
        bool ink = c != 0;
        if (mode == MODE_KEEP_BACKGROUND) {
          if (ink) pixel_write_record(r, px, py, fg);
        } else if (mode == MODE_ONLY_BACKGROUND) {
          if (!ink) pixel_write_record(r, px, py, bg);
        } else {
          pixel_write_record(r, px, py, ink ? fg : bg);
        }
        continue;
      }
      uint32_t fa = fg >> 24;
      uint32_t ba = bg >> 24;
      if (mode == MODE_KEEP_BACKGROUND) {
        if (c == 0) continue;
        uint32_t a = (c * (fa + 1)) / 256;
        pixel_write_record(r, px, py, (a << 24) | (fg & 0xFFFFFF));
      } else if (mode == MODE_ONLY_BACKGROUND) {
        if (c >= 255) continue;
        uint32_t a = ((ba + 1) * (255 - c)) / 256;
        pixel_write_record(r, px, py, (a << 24) | (bg & 0xFFFFFF));
      } else {
        double t = (255.0 - double(c)) / 255.0;
        double ratio = fa == 0 ? 100000.0 : double(ba) / double(fa);
        double u = ratio * t;
        if (u > 1.0) u = 1.0;
        int32_t a = round_channel(double(fa) + (double(ba) - double(fa)) * t);
        uint32_t out = uint32_t(a) << 24;
        for (int shift = 0; shift <= 16; shift += 8) {
          double f = double((fg >> shift) & 0xFF);
          double b = double((bg >> shift) & 0xFF);
          out |= uint32_t(round_channel(f + (b - f) * u)) << shift;
        }
        pixel_write_record(r, px, py, out);
      }
    }
  }
}

// Renders one character with a loaded font; the caller frees *bits.
bool render_loaded(const ImageRecord* r, uint32_t code, bool monochrome, uint8_t** bits,
                   int32_t* width) {
  uint32_t font = r->font;
  if (!font_valid(font) || font_table.handle[font] == 0) return false;
  int32_t a = 0, b = 0, c = 0;
  *bits = nullptr;
  *width = 0;
  int32_t ok;
  if (font_options(font) & FONT_OPT_UNICODE) {
    uint32_t wide = code;
    ok = font_engine_render_wide(font_table.handle[font], &wide, 1, monochrome ? 1 : 0, bits,
                                 width, &a, &b, &c);
  } else {
    uint8_t byte = uint8_t(code & 0xFF);
    ok = font_engine_render(font_table.handle[font], &byte, 1, monochrome ? 1 : 0, bits, width,
                            &a, &b, &c);
  }
  if (!ok) {
    std::free(*bits);
    *bits = nullptr;
    return false;
  }
  return true;
}

// A new temporary of `spaces` spaces behind an optional line break.
StringDescriptor* spaces_text(const char* lead, int64_t spaces) {
  size_t lead_len = lead ? std::strlen(lead) : 0;
  if (spaces < 0) spaces = 0;
  StringDescriptor* s = string_new(uint32_t(lead_len + size_t(spaces)), true);
  if (lead_len) std::memcpy(s->data, lead, lead_len);
  if (spaces) std::memset(s->data + lead_len, ' ', size_t(spaces));
  return s;
}

StringDescriptor* empty_text() { return string_new(0, true); }

// The pixel column and width of a cell's glyph on a graphics image.
struct GlyphBox {
  int32_t x;
  int32_t y;
};

GlyphBox glyph_origin(const ImageRecord* r, const TextGrid& g) {
  GlyphBox b;
  const int32_t col = r->cursor_col.load();
  b.x = g.proportional ? col - 1 : g.cell_width * (col - 1);
  b.y = g.cell_height * (r->cursor_row.load() - 1);
  return b;
}

// State of one print_bytes call.
struct PrintRun {
  ImageRecord* r;
  TextGrid g;
  int32_t newline;
};

// Wrapping after a printed character: past the right edge (or past the
// printer width), either park on the last column with a pending wrap (the
// text's last character without a line end) or start a new line. Answers true
// when a new line was started.
bool wrap_after_char(PrintRun& p, bool last, bool past_edge) {
  ImageRecord* r = p.r;
  if (!p.newline && last) {
    if (past_edge) {
      cursor_col_set(r, p.g.text ? r->cursor_col.load() - 1
                                 : r->width / (p.g.cell_width < 1 ? 1 : p.g.cell_width));
    } else {
      cursor_col_set(r, r->cursor_col.load() - 1);
    }
    r->pending_wrap.store(1);
    printer_column_reset();
    return false;
  }
  print_newline();
  return true;
}

// Prints one character as a glyph at the cursor and advances, wrapping once
// when either the right edge or the printer width is passed. Answers true
// when the character started a new line.
bool put_char(PrintRun& p, uint32_t code, bool last) {
  ImageRecord* r = p.r;
  int32_t advance = 1;
  if (p.g.proportional) {
    advance = print_glyph_width(code);
    const int32_t col = r->cursor_col.load();
    if (col > 1 && col + advance > r->width) print_newline();
  }
  print_glyph(code);
  bool printer_wrap = false;
  if (printer_on() && print_links.printer_column && print_links.printer_width) {
    int32_t col = ++*print_links.printer_column;
    printer_wrap = col > *print_links.printer_width;
  }
  const int16_t col = int16_t(r->cursor_col.load() + advance);
  cursor_col_set(r, col);
  bool past_edge;
  if (p.g.text) {
    past_edge = col > r->width;
  } else {
    int32_t fw = p.g.proportional ? 1 : p.g.cell_width;
    past_edge = int64_t(fw) * (col - 1) > int64_t(r->width) - fw;
  }
  if (!past_edge && !printer_wrap) return false;
  return wrap_after_char(p, last, past_edge);
}

// Tab: spaces up to the next column 8k + 1 on fixed-width grids (ending at
// the right edge), the next 64-pixel stop with a proportional font.
bool do_tab(PrintRun& p, bool last) {
  ImageRecord* r = p.r;
  if (p.g.proportional) {
    int32_t x = r->cursor_col.load() - 1;
    int32_t stop = (x / 64 + 1) * 64;
    int32_t y0 = p.g.cell_height * (r->cursor_row.load() - 1);
    int32_t y1 = y0 + p.g.cell_height - 1;
    if (stop < r->width) {
      fill_pixel_rows(r, x, y0, stop - 1, y1, r->bg_color);
      cursor_col_set(r, stop + 1);
      return false;
    }
    fill_pixel_rows(r, x, y0, r->width - 1, y1, r->bg_color);
    print_newline();
    return true;
  }
  for (;;) {
    int32_t column = r->cursor_col.load();
    int32_t row = r->cursor_row.load();
    bool started = put_char(p, ' ', last);
    bool wrapped = started || r->pending_wrap.load() || r->cursor_row.load() != row;
    if (wrapped || column % 8 == 0) return started;
  }
}

// Acts on a control code. Answers true when the code started a new line.
bool do_control(PrintRun& p, uint32_t code, bool last) {
  ImageRecord* r = p.r;
  int32_t last_col = p.g.columns;
  switch (code) {
    case 7:
      host_sleep_ms(250);
      return false;
    case 9:
      return do_tab(p, last);
    case 10:
    case 13:
      print_newline();
      printer_column_reset();
      return true;
    case 11:
      cursor_set(r, 1, r->region_top);
      printer_column_reset();
      return false;
    case 12:
      if (printer_on() && print_links.printer_handover) print_links.printer_handover();
      screen_clear(0, 0, 0);
      printer_column_reset();
      p.g = text_grid_of(r);
      return false;
    case 28: {
      if (printer_on() && print_links.printer_column && print_links.printer_width &&
          *print_links.printer_column < *print_links.printer_width)
        ++*print_links.printer_column;
      const int32_t col = r->cursor_col.load();
      const int32_t row = r->cursor_row.load();
      if (row < r->region_bottom || col < last_col) {
        if (col + 1 > last_col) cursor_set(r, 1, row + 1);
        else cursor_col_set(r, col + 1);
      }
      return false;
    }
    case 29: {
      if (printer_on() && print_links.printer_column && *print_links.printer_column > 1)
        --*print_links.printer_column;
      const int32_t col = r->cursor_col.load();
      const int32_t row = r->cursor_row.load();
      if ((row != r->region_top && row <= r->region_bottom) || col != 1) {
        if (col - 1 >= 1) cursor_col_set(r, col - 1);
        else if (row > 1) cursor_set(r, last_col, row - 1);
        else cursor_col_set(r, 1);
      }
      return false;
    }
    case 30: {
      const int32_t row = r->cursor_row.load();
      if (r->region_top < row && row <= r->region_bottom) cursor_row_set(r, row - 1);
      return false;
    }
    case 31: {
      const int32_t row = r->cursor_row.load();
      if (r->region_top <= row && row < r->region_bottom) cursor_row_set(r, row + 1);
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

// ---- text grid --------------------------------------------------------------------------------

TextGrid text_grid_of(const ImageRecord* img) {
  TextGrid g = {};
  g.glyph_scale = 1;
  if (img->is_text) {
    g.text = 1;
    g.columns = img->width;
    g.rows = img->height;
    return g;
  }
  uint32_t font = img->font;
  int32_t fw = font_valid(font) ? font_table.width[font] : 0;
  int32_t fh = font_valid(font) ? font_table.height[font] : 0;
  if (fh < 1) fh = 1;  // no font: one pixel row per text row, never a division by zero
  g.cell_height = fh;
  g.rows = img->height / fh;
  if (fw <= 0) {
    g.proportional = 1;
    g.cell_width = 1;
    g.columns = img->width;
  } else {
    g.cell_width = fw;
    g.columns = img->width / fw;
    if (font_is_double_width(font)) g.glyph_scale = 2;
  }
  return g;
}

uint8_t text_glyph_attribute(uint32_t foreground, uint32_t background) {
  return uint8_t(((foreground & 16) * 8 + background * 16 + (foreground & 15)) & 0xFF);
}

uint8_t text_scroll_attribute(uint32_t foreground, uint32_t background) {
  return uint8_t(((background * 16) & 0x70) | (foreground & 15) | ((foreground / 16 * 128) & 0xFF));
}

// ---- glyphs --------------------------------------------------------------------------------------

void print_glyph(uint32_t code) {
  ImageRecord* r = image_dest;
  if (!r || !r->pixels) return;
  if (r->is_text) {
    int32_t col = r->cursor_col.load();
    int32_t row = r->cursor_row.load();
    if (col < 1 || row < 1 || col > r->width || row > r->height) return;
    uint16_t cell = uint16_t((code & 0xFF) | (uint16_t(text_glyph_attribute(r->fg_color, r->bg_color)) << 8));
    image_cells(r).store(size_t(row - 1) * r->width + size_t(col - 1), cell);
    return;
  }
  TextGrid g = text_grid_of(r);
  if (r->cursor_col.load() < 1 || r->cursor_row.load() < 1) return;
  GlyphBox o = glyph_origin(r, g);
  const uint8_t* glyph = font_glyph(int32_t(r->font), uint8_t(code & 0xFF));
  if (glyph) {
    int32_t scale = g.glyph_scale;
    int32_t fh = g.cell_height;
    if (int64_t(o.x) + 8 * scale > r->width || int64_t(o.y) + fh > r->height) return;
    uint32_t fg = r->fg_color;
    uint32_t bg = r->bg_color;
    uint8_t mode = r->print_mode;
    for (int32_t y = 0; y < fh; ++y) {
      const uint8_t* bits = glyph + y * 8;
      for (int32_t x = 0; x < 8; ++x) {
        bool ink = bits[x] != 0;
        uint32_t colour;
        if (mode == MODE_KEEP_BACKGROUND) {
          if (!ink) continue;
          colour = fg;
        } else if (mode == MODE_ONLY_BACKGROUND) {
          if (ink) continue;
          colour = bg;
        } else {
          colour = ink ? fg : bg;
        }
        for (int32_t k = 0; k < scale; ++k) pixel_write_record(r, o.x + x * scale + k, o.y + y, colour);
      }
    }
    return;
  }
  bool mono = font_wants_monochrome(r);
  uint8_t* bits = nullptr;
  int32_t w = 0;
  if (!render_loaded(r, code, mono, &bits, &w)) return;
  if (bits && w > 0) draw_coverage(r, o.x, o.y, bits, w, g.cell_height, mono);
  std::free(bits);
}

int32_t print_glyph_width(uint32_t code) {
  ImageRecord* r = image_dest;
  if (!r) return 0;
  uint32_t font = r->font;
  int32_t fw = font_valid(font) ? font_table.width[font] : 0;
  if (fw > 0) return fw;
  uint8_t* bits = nullptr;
  int32_t w = 0;
  if (!render_loaded(r, code, font_wants_monochrome(r), &bits, &w)) return 0;
  std::free(bits);
  return w < 0 ? 0 : w;
}

// ---- lines and scrolling ---------------------------------------------------------------------------

void print_newline() {
  ImageRecord* r = image_dest;
  if (!r) return;
  const int16_t row = int16_t(r->cursor_row.load() + 1);
  cursor_set(r, 1, row);
  printer_column_reset();
  if (row <= r->region_bottom) return;
  if (printer_on()) {
    // A full printer page goes to the printer; printing goes on at the top
    // of the cleared page (the clear homes the cursor).
    if (print_links.printer_handover) print_links.printer_handover();
    screen_clear(0, 15, SCREEN_CLEAR_COLOUR);
    return;
  }
  TextGrid g = text_grid_of(r);
  int32_t top = r->region_top < 1 ? 1 : r->region_top;
  int32_t bottom = r->region_bottom > g.rows ? g.rows : r->region_bottom;
  if (r->pixels && top <= bottom) {
    if (g.text) {
      // The rows move up in bulk (aligned 8-byte words on a shared page; the
      // program thread is the only writer of cells, so the source rows are
      // loaded plainly), and the bottom row is blanked in words too.
      const size_t columns = r->width;
      SharedMem<uint16_t> first = image_cells(r) + ptrdiff_t(size_t(top - 1) * columns);
      image_pixels_move(r, first, first + ptrdiff_t(columns), size_t(bottom - top) * columns * 2);
      uint16_t blank = uint16_t(32 | (uint16_t(text_scroll_attribute(r->fg_color, r->bg_color)) << 8));
      shared_fill16(first + ptrdiff_t(size_t(bottom - top) * columns), columns, blank);
    } else {
      size_t stride = size_t(r->width) * r->bytes_per_pixel;
      size_t text_row = stride * size_t(g.cell_height);
      SharedMem<uint8_t> first = r->pixels + ptrdiff_t(size_t(top - 1) * text_row);
      image_pixels_move(r, first, first + ptrdiff_t(text_row), size_t(bottom - top) * text_row);
      fill_pixel_rows(r, 0, (bottom - 1) * g.cell_height, r->width - 1,
                      bottom * g.cell_height - 1, r->bg_color);
    }
  }
  cursor_row_set(r, r->region_bottom);
}

// ---- print_string ----------------------------------------------------------------------------------

void print_bytes(const uint8_t* text, int32_t length, int32_t newline) {
  if (error_is_pending()) return;
  ImageRecord* r = image_dest;
  if (!r || !r->in_use) return;
  if (length < 0 || !text) length = 0;
  if (r->is_console) {
    if (screen_hooks.console_write) screen_hooks.console_write(text, length, newline);
    return;
  }
  if (r->pending_wrap.load()) {
    if (length > 0) {
      r->pending_wrap.store(0);
      print_newline();
    } else if (newline) {
      r->pending_wrap.store(0);
    }
  }
  PrintRun p{r, text_grid_of(r), newline};
  bool unicode = font_is_unicode(r);
  int32_t count = unicode ? length / 4 : length;
  if (count > 0 && printer_on() && print_links.printer_mark_dirty) print_links.printer_mark_dirty();
  // Text cells without the printer take a fast path: runs of printable bytes
  // are stored straight into the row.
  bool fast = p.g.text && !unicode && !printer_on() && r->pixels;
  bool line_started = false;
  int32_t i = 0;
  while (i < count) {
    uint32_t code;
    if (unicode) {
      const uint8_t* q = text + size_t(i) * 4;
      code = uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
    } else {
      code = text[i];
    }
    bool last = i == count - 1;
    bool controls = controls_active();
    if (controls && is_control(code)) {
      line_started = do_control(p, code, last);
      ++i;
      continue;
    }
    const int32_t row = fast ? r->cursor_row.load() : 0;
    const int32_t col = fast ? r->cursor_col.load() : 0;
    if (fast && p.g.text && row >= 1 && row <= r->height && col >= 1 && col <= r->width) {
      int32_t room = r->width - col + 1;
      uint16_t attr = uint16_t(uint16_t(text_glyph_attribute(r->fg_color, r->bg_color)) << 8);
      SharedMem<uint16_t> cell =
          image_cells(r) + ptrdiff_t(size_t(row - 1) * r->width + size_t(col - 1));
      int32_t n = count - i < room ? count - i : room;
      if (controls) n = printable_run(text + i, n);
      cells_store_run(cell, text + i, n, attr);
      const int16_t next = int16_t(col + n);
      cursor_col_set(r, next);
      i += n;
      line_started = false;
      if (next > r->width) line_started = wrap_after_char(p, i == count, true);
      continue;
    }
    line_started = put_char(p, code, last);
    ++i;
  }
  if (newline) {
    if (!line_started) print_newline();
    printer_column_reset();
  }
}

void print_string(StringDescriptor* text, int32_t newline) {
  if (error_is_pending()) return;
  if (!text) {
    print_bytes(nullptr, 0, newline);
    return;
  }
  print_bytes(text->data, text->length, newline);
}

// ---- text width --------------------------------------------------------------------------------------

int32_t print_text_width(StringDescriptor* text, int32_t image, int32_t given) {
  ImageRecord* r = image_arg(image, given);
  if (r == nullptr) return 0;
  const int32_t length = text == nullptr ? 0 : text->length;
  if (image_is_text(r)) return length;
  if (length == 0) return 0;
  const int32_t font = int32_t(r->font);
  if (!font_metrics_accepted(font)) {
    error_raise(ERR_INVALID_HANDLE);
    return 0;
  }
  if (font_table.width[font] != 0) return font_table.width[font] * length;

  // A proportional font: print into a one-line scratch image and find the
  // rightmost pixel of its top row.
  const int32_t height = font_table.height[font];
  const int32_t scratch = image_alloc(IMAGE_SIZE_MAX, height > 0 ? height : 1, 32);
  if (scratch == 0) return 0;
  const int32_t dest_before = image_dest_slot;
  const int32_t source_before = image_source_slot;
  image_select_dest(scratch);
  image_select_source(scratch);
  image_font_assign(font, image_record(scratch));
  print_bytes(text->data, length, 0);
  // The scratch image is never shown, so its top row is scanned with plain
  // loads.
  const int32_t width = image_pixels_visit(image_record(scratch), [](auto pixels) {
    const auto row = pixels.template as<uint32_t>();
    for (int32_t x = IMAGE_SIZE_MAX - 1; x >= 0; --x) {
      if (row.load(size_t(x)) != 0) return x + 1;
    }
    return 0;
  });
  image_select_dest(dest_before);
  image_select_source(source_before);
  image_release(scratch);
  return width;
}

// ---- print items --------------------------------------------------------------------------------

void print_wrap_check(StringDescriptor* text) {
  if (error_is_pending()) return;
  ImageRecord* r = image_dest;
  if (!r || !r->in_use || r->is_console) return;
  const int32_t col = r->cursor_col.load();
  if (r->pending_wrap.load() || col == 1) return;
  int32_t length = text ? text->length : 0;
  if (font_is_unicode(r)) length /= 4;
  TextGrid g = text_grid_of(r);
  bool fits;
  if (g.text) {
    fits = int64_t(col) + length - 1 <= r->width;
  } else if (!g.proportional) {
    // Fixed-width fonts, the double-width ones included: the item covers
    // length cells of the font's advance.
    int64_t x = int64_t(g.cell_width) * (col - 1);
    fits = x + int64_t(g.cell_width) * length <= r->width;
  } else {
    int64_t x = col - 1;
    fits = x + print_text_width(text, 0, 0) <= r->width;
  }
  if (!fits) print_newline();
}

void print_next_zone() {
  if (error_is_pending()) return;
  ImageRecord* r = image_dest;
  if (!r || !r->in_use) return;
  if (r->pending_wrap.load()) {
    print_newline();
    r->pending_wrap.store(0);
    return;
  }
  if (r->is_console) {
    // Console: a new line when fewer than ten columns are left, else spaces
    // up to the next multiple of ten.
    if (!screen_hooks.console_write || !screen_hooks.console_cursor_get || !screen_hooks.console_columns) return;
    int32_t col = 0, row = 0;
    if (!screen_hooks.console_cursor_get(&col, &row)) return;
    int32_t width = screen_hooks.console_columns();
    static const uint8_t blank = ' ';
    if (col + 1 >= width - 9) {
      screen_hooks.console_write(nullptr, 0, 1);
      return;
    }
    for (int32_t n = 0; n < width && (col + 1) % 10 != 0; ++n) {
      screen_hooks.console_write(&blank, 1, 0);
      if (!screen_hooks.console_cursor_get(&col, &row)) return;
    }
    return;
  }
  TextGrid g = text_grid_of(r);
  if (g.proportional) {
    int32_t x = r->cursor_col.load() - 1;
    int32_t stop = (x / 112 + 1) * 112;
    int32_t y0 = g.cell_height * (r->cursor_row.load() - 1);
    int32_t y1 = y0 + g.cell_height - 1;
    if (stop < r->width) {
      fill_pixel_rows(r, x, y0, stop - 1, y1, r->bg_color);
      cursor_col_set(r, stop + 1);
    } else {
      fill_pixel_rows(r, x, y0, r->width - 1, y1, r->bg_color);
      print_newline();
    }
    return;
  }
  // At least one space, then stop at column 1 of a new line, at the start of
  // a zone that still has 13 columns to its right, at the last column, or on
  // a pending wrap (the printer width was reached).
  static const uint8_t space = ' ';
  int32_t last = g.columns;
  for (int32_t n = 0; n <= last + 1; ++n) {
    print_bytes(&space, 1, 0);
    if (error_is_pending()) return;
    int32_t c = r->cursor_col.load();
    if (c == 1 || r->pending_wrap.load() || ((c - 1) % 14 == 0 && c < last - 12) || c >= last)
      return;
  }
}

namespace {

// Width, unit and current column of the print target for the column and
// space functions; the destination may be switched to the printer page for
// the computation (restored by the caller).
struct TargetMetrics {
  int64_t width;
  int64_t unit;
  int64_t column;
  bool file;
};

TargetMetrics target_metrics() {
  TargetMetrics m = {2147483647, 1, 1, false};
  int32_t kind = print_target_kind;
  if (kind == PRINT_TARGET_FILE) {
    m.file = true;
    if (screen_hooks.print_file_column) {
      int32_t col = 1;
      int32_t bound = screen_hooks.print_file_column(print_target_file, &col);
      if (bound == 2) {
        m.file = false;
      } else if (bound == 1) {
        m.column = col;
      }
    }
    if (m.file) return m;
  }
  ImageRecord* r = image_dest;
  TextGrid g = text_grid_of(r);
  m.width = g.columns < 1 ? 1 : g.columns;
  // A pending wrap stands for column 1 of the next line.
  m.column = r->pending_wrap.load() ? 1 : r->cursor_col.load();
  if (g.proportional) {
    int32_t space = print_glyph_width(' ');
    m.unit = space < 1 ? 1 : space;
  }
  return m;
}

// Selects the printer page as destination while a print item goes to the
// printer; answers the slot to restore, -1 when nothing was switched.
int32_t printer_select() {
  if (!print_target_printer || !print_links.printer_page_slot) return -1;
  int32_t saved = image_dest_slot;
  int32_t slot = print_links.printer_page_slot();
  if (slot <= 0 || !image_slot_in_use(slot)) return -1;
  image_select_dest(slot);
  return saved;
}

void printer_restore(int32_t saved) {
  if (saved >= 0) image_select_dest(saved);
}

}  // namespace

StringDescriptor* print_tab_string(int64_t n) {
  if (error_is_pending()) return empty_text();
  if (n < -32768 || n > 32767) {
    error_raise(ERR_OVERFLOW);
    return empty_text();
  }
  int32_t saved = printer_select();
  TargetMetrics m = target_metrics();
  printer_restore(saved);
  if (n > m.width) n %= m.width;
  if (n <= 0) n = 1;
  if (n < m.column) {
    return spaces_text(m.file ? "\r\n" : "\r", (n + m.unit - 1) / m.unit - 1);
  }
  return spaces_text(nullptr, (n - m.column + m.unit - 1) / m.unit);
}

StringDescriptor* print_spaces_string(int64_t n) {
  if (error_is_pending()) return empty_text();
  if (n < -32768 || n > 32767) {
    error_raise(ERR_OVERFLOW);
    return empty_text();
  }
  if (n < 0) n = 0;
  if (print_target_kind == PRINT_TARGET_FILE) return spaces_text(nullptr, n);
  int32_t saved = printer_select();
  ImageRecord* r = image_dest;
  TextGrid g = text_grid_of(r);
  int64_t column = r->pending_wrap.load() ? 1 : r->cursor_col.load();
  int64_t room;
  int64_t span;
  if (g.proportional) {
    int32_t space = print_glyph_width(' ');
    if (space < 1) space = 1;
    room = (int64_t(r->width) - column + 1) / space;
    span = r->width / space;
  } else {
    room = int64_t(g.columns) - column + 1;
    span = g.columns;
  }
  printer_restore(saved);
  if (span < 1) span = 1;
  if (room < 0) room = 0;
  n %= span;
  if (n > room) return spaces_text("\r", n - room);
  return spaces_text(nullptr, n);
}

// ---- switches --------------------------------------------------------------------------------------

void print_control_codes_set(int32_t a) { print_control_codes_off = a == 2 ? 1 : 0; }

int32_t print_control_codes_get() { return print_control_codes_off ? -1 : 0; }

void text_blink_set(int32_t a) { text_blink.store(a == 1 ? 1 : 0, std::memory_order_relaxed); }

int32_t text_blink_get() { return -text_blink.load(std::memory_order_relaxed); }

void text_output_reset() {
  print_control_codes_off = 0;
  print_literal_glyphs = 0;
  text_blink.store(1, std::memory_order_relaxed);
  print_target_kind = PRINT_TARGET_SCREEN;
  print_target_file = 0;
  print_target_printer = 0;
  print_printer_active = 0;
}

void print_links_clear() {
  print_links = {};
}
