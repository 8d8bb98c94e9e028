// The software frame builder, the frame ring and the display statements.
#include "runtime/display/frame_builder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/core/program.h"
#include "runtime/core/shared_words.h"
#include "runtime/core/timing.h"
#include "runtime/core/alert.h"
#include "runtime/display/display.h"
#include "runtime/display/window_state.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/text_output.h"

std::mutex frame_build_mutex;

const uint32_t mono_display_table[2][9] = {
    {0, 0, 0, 0x808080, 0x808080, 0x808080, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF},
    {0, 0x808080, 0xFFFFFF, 0, 0x808080, 0xFFFFFF, 0, 0x808080, 0xFFFFFF},
};

namespace {

// ---- compare copies (builder only, under frame_build_mutex) -------------------------------

// How a text frame looks apart from its cells: blinking and the cursor.
struct TextLook {
  int32_t blink_phase;     // bit value 8 of frame_tick_counter
  int32_t text_blink_on;   // text_blink
  int32_t cursor_phase;    // the same bit
  int32_t cursor_col;      // the cursor cell, 0-based
  int32_t cursor_row;
  int32_t cursor_visible;
  int32_t cursor_start;
  int32_t cursor_stop;
};

bool look_equal(const TextLook& a, const TextLook& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool cursor_equal(const TextLook& a, const TextLook& b) {
  return a.cursor_phase == b.cursor_phase && a.cursor_col == b.cursor_col &&
         a.cursor_row == b.cursor_row && a.cursor_visible == b.cursor_visible &&
         a.cursor_start == b.cursor_start && a.cursor_stop == b.cursor_stop;
}

// The text page a slot's pixels show. While valid, the slot's pixels are
// exactly the drawing of these cells with this palette, font and look, so a
// later frame in the same slot only redraws the cells whose drawing differs.
struct SlotText {
  bool valid;
  uint64_t epoch;        // FrameCompare::epoch when drawn
  int32_t cols, rows;
  int32_t font, fw, fh;
  uint32_t palette[16];  // the entries text cells use
  uint16_t* cells;
  size_t cells_capacity;
  TextLook look;
};

struct FrameCompare {
  // Palette pages.
  uint8_t* page_copy;           // the bytes last converted
  size_t page_copy_size;        // 0 until the first palette page
  size_t page_copy_capacity;
  uint8_t* page_scratch;        // the page as read by this build
  size_t page_scratch_capacity;
  uint32_t palette_copy[PALETTE_ENTRIES];
  // Text pages.
  uint16_t* cell_scratch;       // the cells as read by this build
  size_t cell_scratch_capacity;
  SlotText slot_text[FRAME_RING_SLOTS];
  uint64_t epoch;               // advanced whenever frame_previous_valid is found clear
  int32_t last_built;           // slot of the last frame built, -1 none
};

FrameCompare compare;

void compare_reset() {
  std::free(compare.page_copy);
  std::free(compare.page_scratch);
  std::free(compare.cell_scratch);
  for (SlotText& t : compare.slot_text) std::free(t.cells);
  compare = FrameCompare{};
  compare.last_built = -1;
}

// ---- reading the shown page -----------------------------------------------------------------
//
// The program thread writes the shown page while the builder reads it: its
// cells, pixels, palette and cursor words are reached through the shared
// types of the record (shared_words.h) and read with relaxed atomic loads,
// each byte once per build.

void palette_read(uint32_t* dst, SharedMem<uint32_t> palette, int32_t count) {
  shared_read(dst, palette, size_t(count) * 4);
}

// Grows a buffer to hold count elements (contents not kept); false when
// memory cannot be had.
template <typename T>
bool buffer_reserve(T** buffer, size_t* capacity, size_t count) {
  if (*capacity >= count && *buffer != nullptr) return true;
  std::free(*buffer);
  *buffer = static_cast<T*>(std::malloc(count == 0 ? sizeof(T) : count * sizeof(T)));
  *capacity = *buffer != nullptr ? count : 0;
  return *buffer != nullptr;
}

// ---- the ring -----------------------------------------------------------------------------------

bool software_layer_drawn() {
  return display_layer_position(DISPLAY_LAYER_SOFTWARE) != 0;
}

// The newest slot in state 3 or 4 with a serial above 0, other than `except`;
// -1 when none.
int32_t ring_newest_shown(int32_t except) {
  int32_t best = -1;
  int64_t best_order = 0;
  for (int32_t i = 0; i < FRAME_RING_SLOTS; ++i) {
    if (i == except) continue;
    DisplayFrame& f = frame_ring.slots[i];
    const int32_t st = f.state.load(std::memory_order_acquire);
    if (st != FRAME_SLOT_READY && st != FRAME_SLOT_ON_SCREEN) continue;
    const int64_t order = f.order.load(std::memory_order_acquire);
    if (order > best_order) {
      best = i;
      best_order = order;
    }
  }
  return best;
}

// The slot for a new frame: the oldest ready slot whose serial is below the
// next serial, then any free slot (the last one found), claimed with a CAS to
// state 2. A ready slot that the display takes meanwhile makes the choice run
// again.
int32_t ring_claim() {
  for (int32_t attempt = 0; attempt < 64; ++attempt) {
    const int64_t next = frame_ring.next_serial.load(std::memory_order_relaxed);
    int32_t choice = -1;
    int32_t choice_state = 0;
    int64_t choice_order = 0;
    for (int32_t i = 0; i < FRAME_RING_SLOTS; ++i) {
      DisplayFrame& f = frame_ring.slots[i];
      if (f.state.load(std::memory_order_acquire) != FRAME_SLOT_READY) continue;
      const int64_t order = f.order.load(std::memory_order_relaxed);
      if (order >= next) continue;
      if (choice < 0 || order < choice_order) {
        choice = i;
        choice_order = order;
        choice_state = FRAME_SLOT_READY;
      }
    }
    for (int32_t i = 0; i < FRAME_RING_SLOTS; ++i) {
      if (frame_ring.slots[i].state.load(std::memory_order_acquire) == FRAME_SLOT_FREE) {
        choice = i;
        choice_state = FRAME_SLOT_FREE;
      }
    }
    if (choice < 0) return -1;
    int32_t expected = choice_state;
    if (frame_ring.slots[choice].state.compare_exchange_strong(expected, FRAME_SLOT_BUILDING,
                                                               std::memory_order_acq_rel))
      return choice;
  }
  return -1;
}

// Makes the slot's buffer hold width x height pixels; false when memory
// cannot be had. A new buffer holds no text frame any more.
bool slot_size(DisplayFrame& f, int32_t slot_index, int32_t width, int32_t height) {
  const size_t bytes = size_t(width) * size_t(height) * 4;
  if (f.capacity < bytes || f.pixels == nullptr) {
    compare.slot_text[slot_index].valid = false;
    std::free(f.pixels);
    f.pixels = static_cast<uint32_t*>(std::malloc(bytes));
    f.capacity = f.pixels != nullptr ? bytes : 0;
    if (f.pixels == nullptr) return false;
  }
  f.width = width;
  f.height = height;
  return true;
}

// A slot whose pixels receive a 32-bit or palette page.
void slot_text_forget(int32_t slot_index) { compare.slot_text[slot_index].valid = false; }

// ---- conversions ------------------------------------------------------------------------------
//
// Each answers true when a frame was built into the slot, false when nothing
// changed (or the frame cannot be made).

bool convert_32bit(const ImageRecord* page, DisplayFrame& slot, int32_t slot_index) {
  const int32_t width = page->width;
  const int32_t height = page->height;
  const int32_t prev_index = ring_newest_shown(slot_index);
  // The previous frame counts only with exactly the page's size: the same
  // byte count in another shape is another picture.
  const bool prev_usable = frame_force.load() == 0 && prev_index >= 0 &&
                           frame_previous_valid.load() != 0 &&
                           frame_ring.slots[prev_index].width == width &&
                           frame_ring.slots[prev_index].height == height;
  const bool drawn = software_layer_drawn();
  if (prev_usable && !drawn) return false;
  if (!slot_size(slot, slot_index, width, height)) return false;
  slot_text_forget(slot_index);
  const size_t bytes = size_t(width) * size_t(height) * 4;
  shared_read(slot.pixels, page->pixels, bytes);
  if (prev_usable && std::memcmp(slot.pixels, frame_ring.slots[prev_index].pixels, bytes) == 0)
    return false;
  return true;
}

// Mode 10: entries 0-3 of the page's palette show the monochrome codes of
// entries 4-7 in the current blink phase (bit value 512 of the process clock).
void mono_palette_flip(SharedMem<uint32_t> palette) {
  const int32_t phase = (host_clock_ms() & 512u) != 0 ? 1 : 0;
  for (int32_t i = 0; i < 4; ++i) {
    const uint32_t code = palette.load(size_t(i) + 4);
    // A code outside 0..8 (stored with the palette-entry statement) shows black.
    const uint32_t colour = code <= 8 ? mono_display_table[phase][code] : 0;
    palette.store(size_t(i), colour);
  }
}

bool convert_palette(const ImageRecord* page, DisplayFrame& slot, int32_t slot_index) {
  if (!page->palette) return false;
  if (page->mode == 10) mono_palette_flip(page->palette);
  const size_t count = size_t(page->width) * size_t(page->height);
  int32_t bits = page->bits_per_pixel;
  if (bits < 1) bits = 1;
  if (bits > 8) bits = 8;
  const size_t entry_bytes = size_t(1) << bits << 2;
  const bool forced = frame_force.load() != 0;
  const bool same_size = count == compare.page_copy_size;
  if (same_size && !forced && !software_layer_drawn()) return false;

  uint32_t palette_now[PALETTE_ENTRIES];
  palette_read(palette_now, page->palette, int32_t(entry_bytes / 4));
  if (!buffer_reserve(&compare.page_scratch, &compare.page_scratch_capacity, count)) return false;
  shared_read(compare.page_scratch, page->pixels, count);
  if (same_size && !forced && frame_previous_valid.load() != 0 &&
      std::memcmp(compare.page_scratch, compare.page_copy, count) == 0 &&
      std::memcmp(palette_now, compare.palette_copy, entry_bytes) == 0)
    return false;
  if (!slot_size(slot, slot_index, page->width, page->height)) return false;
  slot_text_forget(slot_index);

  // The page as read becomes the page copy (the buffers swap), so the copy
  // holds exactly what this frame shows.
  std::swap(compare.page_copy, compare.page_scratch);
  std::swap(compare.page_copy_capacity, compare.page_scratch_capacity);
  compare.page_copy_size = count;
  std::memcpy(compare.palette_copy, palette_now, entry_bytes);
  const uint8_t* src = compare.page_copy;
  uint32_t* out = slot.pixels;
  for (size_t i = 0; i < count; ++i) out[i] = compare.palette_copy[src[i]];
  return true;
}

// ---- text pages ---------------------------------------------------------------------------

// Row bit patterns of the built-in glyphs (bit 7 = leftmost pixel), for the
// three glyph sets: 0 = 8x8 (fonts 8, 9), 1 = 8x14 (14, 15), 2 = 8x16 (16, 17).
struct GlyphRows {
  uint8_t rows[3][256][16];
};

const GlyphRows& glyph_rows() {
  static const GlyphRows table = [] {
    GlyphRows t{};
    const int32_t fonts[3] = {8, 14, 16};
    const int32_t heights[3] = {8, 14, 16};
    for (int32_t set = 0; set < 3; ++set) {
      for (int32_t ch = 0; ch < 256; ++ch) {
        const uint8_t* glyph = font_glyph(fonts[set], uint8_t(ch));
        for (int32_t r = 0; r < heights[set]; ++r) {
          uint8_t bits = 0;
          for (int32_t c = 0; c < 8; ++c)
            if (glyph[r * 8 + c] != 0) bits |= uint8_t(0x80 >> c);
          t.rows[set][ch][r] = bits;
        }
      }
    }
    return t;
  }();
  return table;
}

// Lane masks of a row's bit pattern: all ones where the pixel is set.
struct RowMasks {
  uint32_t mask[256][8];
};

const RowMasks& row_masks() {
  static const RowMasks table = [] {
    RowMasks t{};
    for (int32_t bits = 0; bits < 256; ++bits)
      for (int32_t c = 0; c < 8; ++c) t.mask[bits][c] = (bits & (0x80 >> c)) != 0 ? 0xFFFFFFFFu : 0;
    return t;
  }();
  return table;
}

// The glyph set of a built-in font, -1 for any other font.
int32_t glyph_set_of(int32_t font) {
  switch (font) {
    case 8: case 9: return 0;
    case 14: case 15: return 1;
    case 16: case 17: return 2;
    default: return -1;
  }
}

// The lines a text cursor fills in a cell of fh lines, from its start line s
// and stop line e: lines first .. first + count - 1 (count 0: none).
void cursor_lines(int32_t s, int32_t e, int32_t fh, int32_t* first, int32_t* count) {
  // Lines counted up from the bottom start at line fh - 1, or at line 14 in
  // a 16-line cell (its bottom line stays free).
  const int32_t bottom = fh - 1 == 15 ? 14 : fh - 1;
  auto from = [&](int32_t line) { *first = line; *count = fh - line; };
  auto up = [&](int32_t n) { *first = bottom - n + 1; *count = n; };
  *first = 0;
  *count = 0;
  if (e == 0) {
    if (s == 0) { *first = 0; *count = 1; }
  } else if (e < s) {
    from(e);
  } else if (s == e) {
    if (s <= 3) { *first = s; *count = 1; } else { up(1); }
  } else if (s <= 1) {
    if (e <= 3) { *first = s; *count = e - s + 1; } else { from(s); }
  } else if (s == 2) {
    if (e == 3) { *first = 2; *count = 2; } else if (e == 4) { up(3); } else { from(2); }
  } else if (e == s + 1) {
    up(2);
  } else if (e == s + 2) {
    up(3);
  } else {
    *first = fh - fh / 2;  // the lower half: fh / 2 lines up from line fh - 1
    *count = fh / 2;
  }
  // Only lines inside the cell are drawn.
  if (*first < 0) { *count += *first; *first = 0; }
  if (*first >= fh) *count = 0;
  if (*first + *count > fh) *count = fh - *first;
  if (*count < 0) *count = 0;
}

struct TextCellDraw {
  uint32_t* frame;
  int32_t stride;     // frame width in pixels
  int32_t fw, fh;
  int32_t font;
  int32_t glyph_set;  // -1: a loaded font
  const uint8_t (*glyphs)[16];
  const RowMasks* masks;
};

void cell_fill_rows(const TextCellDraw& d, int32_t x0, int32_t y0, const uint8_t* rows,
                    uint32_t fg, uint32_t bg) {
  const uint32_t diff = fg ^ bg;
  for (int32_t r = 0; r < d.fh; ++r) {
    uint32_t* out = d.frame + size_t(y0 + r) * size_t(d.stride) + size_t(x0);
    const uint32_t* m = d.masks->mask[rows[r]];
    if (d.fw == 8) {
      for (int32_t c = 0; c < 8; ++c) out[c] = bg ^ (diff & m[c]);
    } else {
      for (int32_t c = 0; c < 8; ++c) {
        const uint32_t v = bg ^ (diff & m[c]);
        out[2 * c] = v;
        out[2 * c + 1] = v;
      }
    }
  }
}

void cell_draw(const TextCellDraw& d, int32_t x0, int32_t y0, uint8_t ch, uint32_t fg,
               uint32_t bg) {
  if (d.glyph_set >= 0 && (d.fw == 8 || d.fw == 16)) {
    cell_fill_rows(d, x0, y0, d.glyphs[ch], fg, bg);
    return;
  }
  // A loaded font: the engine renders the character's code point; without a
  // bitmap of at least fw pixels a line the cell shows its background.
  uint8_t* bitmap = nullptr;
  int32_t width = 0, unused_a = 0, unused_b = 0, unused_c = 0;
  const uint32_t code_point = codepage_table[ch];
  const bool have = font_engine_render_wide(font_table.handle[d.font], &code_point, 1, 1, &bitmap,
                                            &width, &unused_a, &unused_b, &unused_c) != 0 &&
                    bitmap != nullptr && width >= d.fw;
  for (int32_t r = 0; r < d.fh; ++r) {
    uint32_t* out = d.frame + size_t(y0 + r) * size_t(d.stride) + size_t(x0);
    for (int32_t c = 0; c < d.fw; ++c)
      out[c] = have && bitmap[size_t(r) * size_t(width) + size_t(c)] != 0 ? fg : bg;
  }
  std::free(bitmap);
}

// What a text frame is compared with: the cells and look of an earlier
// frame of the same page, geometry, font and palette (none: every cell
// counts as changed).
struct CellChanges {
  const uint16_t* cells;  // nullptr: no earlier frame
  bool blink_differs;     // blinking cells look different
  bool cursor_differs;    // the cursor moved, changed shape or phase
  int32_t cursor_col;     // the earlier frame's cursor cell
  int32_t cursor_row;
};

CellChanges cell_changes_against(const SlotText* earlier, const TextLook& look) {
  if (earlier == nullptr) return CellChanges{nullptr, false, false, -1, -1};
  return CellChanges{earlier->cells,
                     earlier->look.blink_phase != look.blink_phase ||
                         earlier->look.text_blink_on != look.text_blink_on,
                     !cursor_equal(earlier->look, look), earlier->look.cursor_col,
                     earlier->look.cursor_row};
}

// True when cell i (column c, row r) of `now` with `look` is drawn
// differently from the earlier frame.
bool cell_changed(const CellChanges& k, const TextLook& look, const uint16_t* now, size_t i,
                  int32_t c, int32_t r) {
  if (k.cells == nullptr) return true;
  const uint16_t v = now[i];
  if (v != k.cells[i]) return true;
  if ((v & 0x8000) != 0 && k.blink_differs) return true;
  if (!k.cursor_differs) return false;
  return (c == look.cursor_col && r == look.cursor_row) || (c == k.cursor_col && r == k.cursor_row);
}

// The pixel rows where the text frame `now` differs from the earlier
// frame: *first > *last when in none.
void text_rows_changed(const CellChanges& k, const TextLook& look, const uint16_t* now,
                       int32_t cols, int32_t rows, int32_t fh, int32_t* first, int32_t* last) {
  int32_t row_first = -1, row_last = -1;
  for (int32_t r = 0; r < rows; ++r) {
    const size_t row_start = size_t(r) * size_t(cols);
    for (int32_t c = 0; c < cols; ++c) {
      if (!cell_changed(k, look, now, row_start + size_t(c), c, r)) continue;
      if (row_first < 0) row_first = r;
      row_last = r;
      break;  // the rest of the row need not be looked at
    }
  }
  if (row_last < 0) {
    *first = 0;
    *last = -1;
    return;
  }
  *first = row_first * fh;
  *last = (row_last + 1) * fh - 1;
}

// *first and *last_row: the pixel rows where the frame built differs from
// the last frame built.
bool convert_text(const ImageRecord* page, DisplayFrame& slot, int32_t slot_index, int32_t fw,
                  int32_t fh, int32_t* first, int32_t* last_row) {
  const int32_t cols = page->width;
  const int32_t rows = page->height;
  const size_t cells = size_t(cols) * size_t(rows);
  const size_t cell_bytes = cells * 2;
  const int32_t font = int32_t(page->font);

  // Cleared copies make every remembered text frame stale.
  if (frame_previous_valid.load() == 0) ++compare.epoch;
  auto fits = [&](const SlotText& t) {
    return t.valid && t.epoch == compare.epoch && t.cols == cols && t.rows == rows &&
           t.font == font && t.fw == fw && t.fh == fh;
  };

  // The comparison base is the last frame built. Another geometry or
  // font (also one that left the copies valid) means a full redraw.
  const SlotText* last = compare.last_built >= 0 ? &compare.slot_text[compare.last_built] : nullptr;
  bool prev_valid = last != nullptr && fits(*last);
  // A forced frame is built, and counts as changed in every row.
  if (frame_force.load() != 0) prev_valid = false;

  // With the software layer hidden nothing is drawn.
  if (!software_layer_drawn() && prev_valid) return false;

  // Palette: a change redraws everything.
  uint32_t palette_now[16] = {};
  if (page->palette) palette_read(palette_now, page->palette, 16);
  if (prev_valid && std::memcmp(last->palette, palette_now, sizeof palette_now) != 0)
    prev_valid = false;

  // The cells, read once; this read is what gets drawn and remembered.
  if (!buffer_reserve(&compare.cell_scratch, &compare.cell_scratch_capacity, cells)) return false;
  uint16_t* now = compare.cell_scratch;
  shared_read(now, page->pixels, cell_bytes);

  // Phases, the cursor cell and the switches that change how cells look.
  TextLook look;
  const int32_t tick = frame_tick_counter.load();
  look.blink_phase = (tick >> 3) & 1;
  look.cursor_phase = (tick >> 3) & 1;
  look.text_blink_on = text_blink.load() != 0 ? 1 : 0;
  look.cursor_col = page->cursor_col.load() - 1;
  look.cursor_row = page->cursor_row.load() - 1;
  if (page->pending_wrap.load() == 2 && look.cursor_row < rows - 1) {
    look.cursor_col = 0;
    look.cursor_row += 1;
  }
  look.cursor_visible = page->cursor_visible.load() != 0 ? 1 : 0;
  look.cursor_start = page->cursor_start.load();
  look.cursor_stop = page->cursor_stop.load();

  // Nothing changed against the last frame: no frame.
  if (prev_valid && std::memcmp(now, last->cells, cell_bytes) == 0 && look_equal(look, last->look))
    return false;

  if (!slot_size(slot, slot_index, cols * fw, rows * fh)) return false;
  if (prev_valid) {
    text_rows_changed(cell_changes_against(last, look), look, now, cols, rows, fh, first, last_row);
  } else {
    *first = 0;
    *last_row = slot.height - 1;
  }

  // The background to draw over: the slot's own older frame when it
  // holds one of this page, else a copy of the previous frame, else
  // nothing (every cell is drawn).
  SlotText& rec = compare.slot_text[slot_index];
  const SlotText* base = nullptr;
  if (fits(rec) && std::memcmp(rec.palette, palette_now, sizeof palette_now) == 0) {
    base = &rec;
  } else if (prev_valid) {
    const int32_t prev_index = ring_newest_shown(slot_index);
    if (prev_index < 0) {
      alert_text("Text Screen Update: Failed to locate previous frame's data for comparison");
    } else {
      const SlotText& prev_text = compare.slot_text[prev_index];
      const DisplayFrame& prev = frame_ring.slots[prev_index];
      if (fits(prev_text) && prev.width == slot.width && prev.height == slot.height &&
          std::memcmp(prev_text.palette, palette_now, sizeof palette_now) == 0) {
        std::memcpy(slot.pixels, prev.pixels, size_t(slot.width) * size_t(slot.height) * 4);
        base = &prev_text;
      }
    }
  }

  // The cells whose drawing differs from the background's.
  const int32_t set = glyph_set_of(font);
  TextCellDraw d{slot.pixels, slot.width, fw, fh, font, set,
                 set >= 0 ? glyph_rows().rows[set] : nullptr, &row_masks()};
  int32_t cursor_first = 0, cursor_count = 0;
  cursor_lines(look.cursor_start, look.cursor_stop, fh, &cursor_first, &cursor_count);
  const bool cursor_shows = look.cursor_visible != 0 && look.cursor_phase == 1 && cursor_count > 0;
  const CellChanges against_base = cell_changes_against(base, look);
  const uint32_t* pal = palette_now;
  size_t i = 0;
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c, ++i) {
      const uint16_t v = now[i];
      const uint8_t attr = uint8_t(v >> 8);
      const bool is_cursor = c == look.cursor_col && r == look.cursor_row;
      if (!cell_changed(against_base, look, now, i, c, r)) continue;
      const uint32_t fg_index = attr & 15;
      uint32_t draw_fg = fg_index;
      uint32_t bg_index;
      if (look.text_blink_on != 0) {
        bg_index = (attr >> 4) & 7;
        if ((attr & 0x80) != 0 && look.blink_phase == 1) draw_fg = bg_index;
      } else {
        bg_index = attr >> 4;
      }
      const int32_t x0 = c * fw;
      const int32_t y0 = r * fh;
      cell_draw(d, x0, y0, uint8_t(v & 0xFF), pal[draw_fg], pal[bg_index]);
      if (is_cursor && cursor_shows) {
        const uint32_t colour = pal[fg_index];
        for (int32_t line = cursor_first; line < cursor_first + cursor_count; ++line) {
          uint32_t* out = slot.pixels + size_t(y0 + line) * size_t(slot.width) + size_t(x0);
          for (int32_t x = 0; x < fw; ++x) out[x] = colour;
        }
      }
    }
  }

  // What the slot shows now.
  if (!buffer_reserve(&rec.cells, &rec.cells_capacity, cells)) {
    rec.valid = false;
    return true;
  }
  std::memcpy(rec.cells, now, cell_bytes);
  std::memcpy(rec.palette, palette_now, sizeof palette_now);
  rec.look = look;
  rec.cols = cols;
  rec.rows = rows;
  rec.font = font;
  rec.fw = fw;
  rec.fh = fh;
  rec.epoch = compare.epoch;
  rec.valid = true;
  return true;
}

// Answers the handshake when a change is requested: 1 -> 2, then one yield.
void handshake_answer() {
  int32_t requested = 1;
  if (screen_change_handshake.compare_exchange_strong(requested, 2)) host_sleep_ms(0);
}

// The build proper, from the choice of a slot to the finished frame, with
// the builder lock held; false when no slot could be had
// (the build then ends at once, without setting the frame-done flag).
bool frame_build_slot() {
  const int32_t slot_index = ring_claim();
  if (slot_index < 0) {
    alert_text("Software frame buffer: Failed to find available frame");
    return false;
  }
  DisplayFrame& slot = frame_ring.slots[slot_index];
  const int64_t serial = frame_ring.next_serial.fetch_add(1);
  slot.order.store(serial, std::memory_order_release);

  bool built = false;
  int32_t changed_first = -1, changed_last = -1;  // not known unless the conversion tells
  const ImageRecord* page = image_display.load(std::memory_order_acquire);
  if (page != nullptr && page->in_use != 0 && page->pixels && page->width > 0 &&
      page->height > 0) {
    if (page->bytes_per_pixel == 2 && page->is_text != 0) {
      const uint32_t font = page->font;
      const int32_t count = font_count.load(std::memory_order_acquire);
      const int32_t fw = font < uint32_t(FONT_TABLE_CAPACITY) && int32_t(font) <= count
                             ? font_table.width[font] : 0;
      const int32_t fh = font < uint32_t(FONT_TABLE_CAPACITY) && int32_t(font) <= count
                             ? font_table.height[font] : 0;
      if (fw > 0 && fh > 0) {
        frame_pixel_size.store(FramePixelSize{page->width * fw, page->height * fh});
        built = convert_text(page, slot, slot_index, fw, fh, &changed_first, &changed_last);
      }
    } else if (page->bytes_per_pixel == 4) {
      frame_pixel_size.store(FramePixelSize{page->width, page->height});
      built = convert_32bit(page, slot, slot_index);
    } else if (page->bytes_per_pixel == 1) {
      frame_pixel_size.store(FramePixelSize{page->width, page->height});
      built = convert_palette(page, slot, slot_index);
    }
  }

  if (built) {
    frame_row_change_record(serial, changed_first, changed_last);
    compare.last_built = slot_index;
    frame_force.store(0);
    frame_previous_valid.store(1);
    slot.state.store(FRAME_SLOT_READY, std::memory_order_release);
    frame_ring.latest_ready_serial.store(serial, std::memory_order_release);
    display_frame_serial_advanced(true);
    return true;
  }
  // A skipped frame: its serial counts as shown, the slot goes back.
  frame_row_change_record(serial, 1, 0);
  frame_ring.latest_ready_serial.store(serial, std::memory_order_release);
  slot.state.store(FRAME_SLOT_FREE, std::memory_order_release);
  display_frame_serial_advanced(false);
  return true;
}

}  // namespace

std::atomic<int32_t> frame_build_requested{0};

// ---- the display's side ------------------------------------------------------------------------

int32_t frame_ring_choose_for_display(bool* newly_chosen) {
  *newly_chosen = false;
  for (;;) {
    int32_t on_screen = -1;
    for (int32_t i = 0; i < FRAME_RING_SLOTS; ++i)
      if (frame_ring.slots[i].state.load(std::memory_order_acquire) == FRAME_SLOT_ON_SCREEN)
        on_screen = i;
    const int64_t floor =
        on_screen >= 0 ? frame_ring.slots[on_screen].order.load(std::memory_order_acquire) : 0;
    int32_t chosen = -1;
    int64_t chosen_order = floor;
    for (int32_t i = 0; i < FRAME_RING_SLOTS; ++i) {
      DisplayFrame& f = frame_ring.slots[i];
      if (f.state.load(std::memory_order_acquire) != FRAME_SLOT_READY) continue;
      const int64_t order = f.order.load(std::memory_order_acquire);
      if (order > chosen_order) {
        chosen = i;
        chosen_order = order;
      }
    }
    if (chosen < 0) return on_screen;
    int32_t ready = FRAME_SLOT_READY;
    // The builder may have claimed the slot again meanwhile: look anew.
    if (!frame_ring.slots[chosen].state.compare_exchange_strong(ready, FRAME_SLOT_ON_SCREEN,
                                                                std::memory_order_acq_rel))
      continue;
    for (int32_t i = 0; i < FRAME_RING_SLOTS; ++i) {
      if (i == chosen) continue;
      DisplayFrame& f = frame_ring.slots[i];
      int32_t st = f.state.load(std::memory_order_acquire);
      if (st != FRAME_SLOT_READY && st != FRAME_SLOT_ON_SCREEN) continue;
      if (f.order.load(std::memory_order_acquire) >= chosen_order) continue;
      f.state.compare_exchange_strong(st, FRAME_SLOT_FREE, std::memory_order_acq_rel);
    }
    *newly_chosen = true;
    return chosen;
  }
}

// ---- what each serial changed -------------------------------------------------------------------
//
// An entry: the serial's low 32 bits, then the first and the last row in 16
// bits each. A first row of 0xFFFF means not known, with a last row of 0:
// no rows.

namespace {
constexpr uint64_t ROW_UNKNOWN = 0xFFFF;

uint64_t row_change_entry(int64_t serial, uint64_t first, uint64_t last) {
  return (uint64_t(uint32_t(serial)) << 32) | (first << 16) | last;
}
}  // namespace

void frame_row_change_record(int64_t serial, int32_t first, int32_t last) {
  uint64_t entry;
  if (first > last) entry = row_change_entry(serial, ROW_UNKNOWN, 0);
  else if (first < 0 || uint64_t(last) >= ROW_UNKNOWN) entry = row_change_entry(serial, ROW_UNKNOWN, ROW_UNKNOWN);
  else entry = row_change_entry(serial, uint64_t(first), uint64_t(last));
  frame_ring.row_changes[uint64_t(serial) % FRAME_ROW_HISTORY].store(entry, std::memory_order_release);
}

bool frame_rows_changed_between(int64_t from, int64_t to, int32_t* first, int32_t* last) {
  *first = 1;
  *last = 0;
  if (from < 0 || to < from || to - from > FRAME_ROW_HISTORY) return false;
  for (int64_t serial = from + 1; serial <= to; ++serial) {
    const uint64_t entry =
        frame_ring.row_changes[uint64_t(serial) % FRAME_ROW_HISTORY].load(std::memory_order_acquire);
    if (uint32_t(entry >> 32) != uint32_t(serial)) return false;  // overwritten or never written
    const uint64_t f = (entry >> 16) & 0xFFFF, l = entry & 0xFFFF;
    if (f == ROW_UNKNOWN) {
      if (l == ROW_UNKNOWN) return false;
      continue;  // no rows
    }
    if (*first > *last) {
      *first = int32_t(f);
      *last = int32_t(l);
    } else {
      *first = std::min(*first, int32_t(f));
      *last = std::max(*last, int32_t(l));
    }
  }
  return true;
}

// ---- set-up ----------------------------------------------------------------------------------------

void frame_builder_init() {
  std::lock_guard<std::mutex> lock(frame_build_mutex);
  for (DisplayFrame& f : frame_ring.slots) {
    std::free(f.pixels);
    f.pixels = nullptr;
    f.width = 0;
    f.height = 0;
    f.capacity = 0;
    f.order.store(0);
    f.state.store(FRAME_SLOT_FREE);
  }
  frame_ring.next_serial.store(1);
  frame_ring.latest_ready_serial.store(0);
  frame_ring.last_presented_serial.store(0);
  frame_ring.frame_done.store(0);
  // Serial 0 is never built: these entries can tell nothing.
  for (std::atomic<uint64_t>& e : frame_ring.row_changes) e.store(row_change_entry(0, ROW_UNKNOWN, ROW_UNKNOWN));
  frame_build_requested.store(0);
  auto_display.store(1);
  screen_change_handshake.store(0);
  frame_previous_valid.store(0);
  frame_force.store(0);
  frame_pixel_size.store(FramePixelSize{640, 400});
  compare_reset();
}

// ---- the builder ------------------------------------------------------------------------------------

namespace {

// frame_build with the builder lock held.
void frame_build_locked() {
  // A requested screen change gets its answer before anything is read.
  handshake_answer();
  // Nothing to show while the window is hidden. A one-more-frame request
  // is settled too, so that nobody waits for a frame that cannot come.
  if (window_state.hidden.load() != 0) {
    int32_t one_more = -1;
    auto_display.compare_exchange_strong(one_more, 0);
    frame_ring.frame_done.store(1);
    return;
  }
  // No frame while a change is under way.
  if (screen_change_handshake.load() == 0 && !frame_build_slot()) return;
  // A change requested during the build is answered before the lock goes,
  // and the one-more-frame request is settled.
  handshake_answer();
  int32_t one_more = -1;
  auto_display.compare_exchange_strong(one_more, 0);
  frame_ring.frame_done.store(1);
}

}  // namespace

void frame_build() {
  std::lock_guard<std::mutex> lock(frame_build_mutex);
  frame_build_locked();
}

void frame_build_auto() {
  std::lock_guard<std::mutex> lock(frame_build_mutex);
  if (auto_display.load() != 0) frame_build_locked();
}

void frame_build_soon() {
  frame_build_requested.store(1);
  event_thread_wake();
}

// ---- the display statements --------------------------------------------------------------------

int32_t display_auto_get() { return auto_display.load() != 0 ? -1 : 0; }

void display_auto_on() { auto_display.store(1); }

void display_frame_now() {
  if (window_state.hidden.load() != 0) return;
  if (auto_display.load() == 0) {
    frame_build();
    return;
  }
  auto_display.store(-1);
  while (auto_display.load() != 0) {
    if (program_stop.load() != 0) return;
    host_sleep_ms(1);
  }
}

void display_frame_wait() {
  if (auto_display.load() == 0) {
    frame_build();
    return;
  }
  frame_ring.frame_done.store(0);
  while (frame_ring.frame_done.load() == 0) {
    if (program_stop.load() != 0) return;
    host_sleep_ms(1);
  }
}
