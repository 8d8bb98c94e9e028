// The function-key label line (see key_line.h).
#include "runtime/screen/key_line.h"

#include <string>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/screen/box_fill.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"

int32_t keyline_visible = 0;
int32_t keyline_drawn_state = 0;
int32_t keyline_redraw_request = 0;

namespace {


// The glyph a label character shows in the line: the control codes of the
// print statement get a visible picture of their own.
uint8_t label_glyph(uint8_t c) {
  switch (c) {
    case 7: return 14;
    case 8: return 254;
    case 9: return 26;
    case 10: return 60;
    case 11: return 127;
    case 12: return 22;
    case 13: return 27;
    case 28: return 16;
    case 29: return 17;
    case 30: return 24;
    case 31: return 25;
    default: return c;
  }
}

// A label character as the listing prints it: codes 7 to 13 and 28 to 31
// become a space.
uint8_t label_list_char(uint8_t c) { return ((c >= 7 && c <= 13) || (c >= 28 && c <= 31)) ? ' ' : c; }

// The label of a key when it has one (defined, possibly empty: an empty
// label still shows its reversed padding).
const StringDescriptor* key_label(int32_t key) {
  if (key < 1 || key >= KEY_TRAP_COUNT) return nullptr;
  return key_definitions[key].label;
}

// Prints one character of the line at page 0's cursor (the destination).
// Answers false when this character makes the slot the last one drawn: it
// was printed at or beyond the limit, it parked the cursor at the right
// edge, the cursor did not move, or (proportional fonts) it would not fit
// into the row and is left out.
bool line_char(ImageRecord* p, const TextGrid& g, int32_t limit, uint8_t c, bool literal) {
  int32_t col = p->cursor_col.load();
  if (g.proportional && col > 1 && col + print_glyph_width(c) > p->width) return false;
  print_literal_glyphs = literal ? 1 : 0;
  print_bytes(&c, 1, 0);
  print_literal_glyphs = 0;
  return col < limit && !p->pending_wrap.load() && p->cursor_col.load() > col;
}

// Draws the slots on the bottom row of page 0 (the destination), in the
// page's remembered colours fg on bg.
void draw_slots(ImageRecord* p, const TextGrid& g, int32_t row, uint32_t fg, uint32_t bg) {
  int32_t span = g.proportional ? int32_t(p->width) : g.columns;
  KeylineLayout lay = keyline_layout(span, g.proportional, g.cell_height);
  for (int32_t i = 1; i <= KEYLINE_SLOTS; ++i) {
    int32_t start = (i - 1) * lay.width + 1;
    int32_t end = i * lay.width - lay.gap;
    if (start >= lay.limit) break;
    image_cursor_put(p, int16_t(start), int16_t(row), 0);
    bool go_on = true;

    std::string name = std::to_string(i);
    if (g.proportional) name += ')';
    for (char ch : name) {
      if (p->cursor_col.load() > end) break;
      if (!line_char(p, g, lay.limit, uint8_t(ch), false)) {
        go_on = false;
        break;
      }
    }

    const StringDescriptor* label = key_label(keyline_slot_key(i));
    if (go_on && label) {
      if (g.text) {
        p->fg_color = bg == 0 ? 0 : 7;
        p->bg_color = bg == 0 ? 7 : 0;
      }
      int32_t length = label->length;
      for (int32_t k = 0; k < length && go_on && p->cursor_col.load() < end; ++k)
        go_on = line_char(p, g, lay.limit, label_glyph(label->data[k]), true);
      while (go_on && p->cursor_col.load() < end) go_on = line_char(p, g, lay.limit, ' ', true);
    }
    p->fg_color = fg;
    p->bg_color = bg;
    if (!go_on) break;
  }
}

}  // namespace

int32_t keyline_slot_key(int32_t slot) {
  if (slot >= 1 && slot <= 10) return slot;
  if (slot == 11 || slot == 12) return slot + 19;
  return 0;
}

KeylineLayout keyline_layout(int32_t columns, int32_t proportional, int32_t font_height) {
  KeylineLayout lay = {0, 0, 0};
  int32_t c = columns < 0 ? 0 : columns;
  if (!proportional) {
    lay.width = c / 12;
    lay.limit = 12 * lay.width;
    if (lay.width <= 7) {
      lay.width = 8;
      lay.limit = 8 * (c / 8);
    }
    if (c < 8) lay.width = lay.limit = c;
    return lay;
  }
  int32_t fh = font_height < 1 ? 1 : font_height;
  lay.gap = fh;
  lay.width = c / 12;
  lay.limit = 12 * lay.width - lay.gap;
  int32_t h = fh / 2;
  if (lay.width < 8 * h + lay.gap) {
    lay.width = 8 * h + lay.gap;
    lay.limit = (c / lay.width) * lay.width - lay.gap;
  }
  if (lay.width > c) {
    lay.width = c;
    lay.limit = c - lay.gap;
  }
  return lay;
}

void keyline_draw() {
  if (error_is_pending()) return;
  if (keyline_redraw_request) {
    keyline_redraw_request = 0;
    if (!keyline_visible) return;
  } else {
    if (keyline_visible == keyline_drawn_state) return;
    keyline_drawn_state = keyline_visible;
  }
  int32_t slot0 = page_slot(0);
  ImageRecord* p = image_record(slot0);
  if (slot0 == 0 || !p || !p->in_use || !p->pixels || p->is_console) return;

  // The line is page 0's own business: a printer print that triggered this
  // redraw (its page clear) must not count the line's characters nor wrap.
  int32_t saved_dest = image_dest_slot;
  int32_t saved_printer = print_printer_active;
  int32_t saved_literal = print_literal_glyphs;
  print_printer_active = 0;
  image_select_dest(slot0);
  int16_t col = p->cursor_col.load();
  int16_t row = p->cursor_row.load();
  uint8_t wrap = p->pending_wrap.load();
  uint32_t fg = p->fg_color;
  uint32_t bg = p->bg_color;

  TextGrid g = text_grid_of(p);
  int32_t bottom = g.rows;
  if (bottom >= 1) {
    image_cursor_put(p, 1, int16_t(bottom), 0);
    if (g.text) {
      std::string blanks(size_t(g.columns), ' ');
      print_bytes(reinterpret_cast<const uint8_t*>(blanks.data()), int32_t(blanks.size()), 0);
    } else {
      rect_fill_device(0, (bottom - 1) * g.cell_height, p->width - 1, bottom * g.cell_height - 1,
                       bg | 0xFF000000u);
    }
    image_cursor_put(p, 1, int16_t(bottom), 0);
    if (keyline_visible) draw_slots(p, g, bottom, fg, bg);
  }

  image_cursor_put(p, col, row, wrap);
  p->fg_color = fg;
  p->bg_color = bg;
  print_literal_glyphs = saved_literal;
  print_printer_active = saved_printer;
  image_select_dest(saved_dest);
}

void keyline_request_redraw() {
  keyline_redraw_request = 1;
  keyline_draw();
}

void keyline_on() {
  if (error_is_pending()) return;
  keyline_visible = 1;
  keyline_draw();
}

void keyline_off() {
  if (error_is_pending()) return;
  keyline_visible = 0;
  keyline_draw();
}

void keyline_list() {
  if (error_is_pending()) return;
  ImageRecord* r = image_dest;
  if (!r || !r->in_use) return;
  bool proportional = !r->is_console && text_grid_of(r).proportional;
  bool widths_differ = proportional && print_glyph_width(' ') != print_glyph_width(')');
  for (int32_t i = 1; i <= KEYLINE_SLOTS; ++i) {
    std::string name = "F" + std::to_string(i);
    if (proportional) {
      name += (i <= 9 && !widths_differ) ? ")  " : ") ";
    } else {
      name += i <= 9 ? "  " : " ";
    }
    const StringDescriptor* label = key_definitions[keyline_slot_key(i)].label;
    if (!label) {
      print_bytes(reinterpret_cast<const uint8_t*>(name.data()), int32_t(name.size()), 1);
      continue;
    }
    std::string text(size_t(label->length), ' ');
    for (int32_t k = 0; k < label->length; ++k) text[size_t(k)] = char(label_list_char(label->data[k]));
    print_bytes(reinterpret_cast<const uint8_t*>(name.data()), int32_t(name.size()), 0);
    print_bytes(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()), 1);
    if (error_is_pending()) return;
  }
}

void key_define(int32_t n, StringDescriptor* text) {
  if (error_is_pending()) return;
  int32_t length = text ? text->length : 0;
  if ((n >= 1 && n <= 10) || n == 30 || n == 31) {
    if (length > KEYLINE_LABEL_MAX) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    KeyDefinition& k = key_definitions[n];
    if (!k.label) k.label = string_new(0, false);
    string_assign(k.label, string_new_copy(length ? text->data : nullptr, uint32_t(length)));
    key_label_publish(n, k.label->data, k.label->length);
    keyline_redraw_request = 1;
    keyline_draw();
    return;
  }
  if (n >= 15 && n <= 29) {
    KeyDefinition& k = key_definitions[n];
    if (length == 0) {
      k.scan_code.store(0);
      return;
    }
    uint8_t flags = 0;
    for (int32_t i = 0; i < length - 1; ++i) flags = uint8_t(flags | text->data[i]);
    k.shift_flags.store(flags);
    k.scan_code.store(text->data[length - 1]);
    return;
  }
  error_raise(ERR_ILLEGAL_FUNCTION_CALL);
}

void keyline_init() {
  keyline_visible = 0;
  keyline_drawn_state = 0;
  keyline_redraw_request = 0;
  screen_keyline_redraw_hook = keyline_request_redraw;
}
