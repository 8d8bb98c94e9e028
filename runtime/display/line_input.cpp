// The input statement's keyboard line editor (see line_input.h).
#include "runtime/display/line_input.h"

#include "runtime/core/timing.h"

#include <cstdlib>

#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/random.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/key_input.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"

InputSlots input_slots = {nullptr, nullptr, 0};
int32_t (*input_console_read_char)() = nullptr;

namespace {

// ---- the editor's screen work --------------------------------------------------------------------

bool dest_is_console(const InputEditor* ed) {
  const ImageRecord* r = image_record(ed->dest_slot);
  return r && r->is_console;
}

// Prints the line again over the untouched screen: on the scratch copy from
// the start cursor, character by character as it was echoed, then onto the
// destination, whose cursor (pending wrap included, so that the next
// character goes where the echo would have put it) follows the scratch's.
void editor_redraw(InputEditor* ed) {
  int32_t scratch_slot = -ed->scratch;
  ImageRecord* s = image_record(scratch_slot);
  page_copy(ed->untouched, ed->scratch);
  image_cursor_put(s, ed->start_col, ed->start_row, ed->start_wrap);
  image_select_dest(scratch_slot);
  for (int32_t i = 0; i < ed->edit.valid_length; ++i) print_bytes(ed->edit.bytes + i, 1, 0);
  image_select_dest(ed->dest_slot);
  page_copy(ed->scratch, -ed->dest_slot);
  ImageRecord* d = image_record(ed->dest_slot);
  image_cursor_put(d, s->cursor_col.load(), s->cursor_row.load(), s->pending_wrap.load());
}

// The graphics cursor blinks for loaded fonts and on 32-bit and 8-bit images.
bool cursor_blinks(const ImageRecord* r) {
  return r->font >= uint32_t(FONT_FIRST_LOADED) || r->mode == 32 || r->mode == 256;
}

// XORs the foreground colour into the block, clipped to the image, with
// blending off.
void cursor_xor(InputEditor* ed) {
  ImageRecord* r = image_record(ed->dest_slot);
  if (!r || !r->pixels || (r->bytes_per_pixel != 1 && r->bytes_per_pixel != 4)) return;
  uint8_t blend_saved = r->blend_off;
  r->blend_off = 1;
  for (int32_t y = ed->cursor_y; y < ed->cursor_y + ed->cursor_h; ++y) {
    if (y < 0 || y >= r->height) continue;
    for (int32_t x = ed->cursor_x; x < ed->cursor_x + ed->cursor_w; ++x) {
      if (x < 0 || x >= r->width) continue;
      size_t at = size_t(y) * r->width + size_t(x);
      const uint32_t old = r->bytes_per_pixel == 1 ? r->pixels.load(at) : image_pixels32(r).load(at);
      pixel_write_record(r, x, y, old ^ r->fg_color);
    }
  }
  r->blend_off = blend_saved;
}

bool cursor_wanted(const InputEditor* ed) {
  const ImageRecord* r = image_record(ed->dest_slot);
  if (!r || r->is_text || r->is_console) return false;
  if (cursor_blinks(r)) return (host_clock_ms() & 512u) == 0;
  return true;
}

}  // namespace

// ---- a whole line -------------------------------------------------------------------------------------

bool input_line_fields(const uint8_t* line, int32_t length, int32_t count, bool whole_line,
                       InputLineFields* out) {
  *out = {1, 0, 0};
  if (whole_line) {
    out->length = length;
    return true;
  }
  bool at_start = true;
  bool quoted = false;
  bool closed = false;
  for (int32_t i = 0; i < length; ++i) {
    uint8_t c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
        closed = true;
      } else {
        out->length++;
      }
      continue;
    }
    if (c == ',') {
      if (out->field >= count) return false;
      out->field++;
      out->start = i + 1;
      out->length = 0;
      at_start = true;
      closed = false;
      continue;
    }
    if (closed) return false;
    if (c == '"' && at_start) {
      quoted = true;
      at_start = false;
      out->start = i + 1;
      continue;
    }
    at_start = false;
    out->length++;
  }
  return true;
}

int32_t input_line_check(const uint8_t* line, int32_t length, int32_t count, bool whole_line) {
  InputLineFields f;
  if (!input_line_fields(line, length, count, whole_line, &f)) return 0;
  if (f.field < 1 || f.field > input_slots.capacity || !input_slots.address || !input_slots.type)
    return 0;
  return input_field_check(line + f.start, f.length, input_slots.address[f.field],
                           input_slots.type[f.field]);
}

// ---- the line and its take-backs ------------------------------------------------------------------------

void input_edit_start(InputEdit* e, int32_t count, bool whole_line) {
  *e = {};
  e->count = count;
  e->whole_line = whole_line ? 1 : 0;
}

void input_edit_free(InputEdit* e) {
  std::free(e->bytes);
  e->bytes = nullptr;
  e->capacity = 0;
  e->length = 0;
  e->valid_length = 0;
  e->tab_owed = 0;
}

int32_t input_edit_settle(InputEdit* e) {
  int32_t taken = 0;
  for (;;) {
    if (input_line_check(e->bytes, e->length, e->count, e->whole_line != 0)) {
      e->valid_length = e->length;
      return taken;
    }
    if (e->length == 0) return taken;
    e->length--;
    taken++;
  }
}

int32_t input_edit_key(InputEdit* e, uint8_t ch) {
  switch (ch) {
    case 7:
      return INPUT_KEY_BELL;
    case 9:
      e->tab_owed = 8 - e->valid_length % 8;
      return INPUT_KEY_TAB;
    case 10: case 11: case 12: case 28: case 29: case 30: case 31:
      return INPUT_KEY_IGNORED;
    case 13:
      return INPUT_KEY_ENTER;
    case 8:
      e->length = e->valid_length;
      if (e->length == 0) return INPUT_KEY_IGNORED;
      e->length--;
      input_edit_settle(e);
      return INPUT_KEY_BACKSPACE;
    default:
      break;
  }
  e->length = e->valid_length;
  if (e->length + 1 > e->capacity) {
    if (e->capacity > (INT32_MAX >> 1)) return INPUT_KEY_TAKEN;  // no longer line is possible
    int32_t want = e->capacity < 64 ? 64 : e->capacity * 2;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(e->bytes, size_t(want)));
    if (!grown) return INPUT_KEY_TAKEN;
    e->bytes = grown;
    e->capacity = want;
  }
  e->bytes[e->length++] = ch;
  return input_edit_settle(e) ? INPUT_KEY_TAKEN : INPUT_KEY_TYPED;
}

bool input_edit_owed_space(InputEdit* e) {
  if (e->tab_owed <= 0) return false;
  e->tab_owed--;
  return true;
}

// ---- the editor on the screen ---------------------------------------------------------------------------

bool input_editor_begin(InputEditor* ed, int32_t count) {
  *ed = {};
  if (error_is_pending()) return false;
  if (count < 1 || count > input_slots.capacity || !input_slots.address || !input_slots.type) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return false;
  }
  if (!image_slot_in_use(image_dest_slot)) {
    error_raise(ERR_INVALID_HANDLE);
    return false;
  }
  ed->auto_display_saved = auto_display.exchange(1);
  ed->source_slot_saved = image_source_slot;
  ed->dest_slot = image_dest_slot;
  image_select_source(ed->dest_slot);
  // image_copy answers a program image's handle (below -1), -1 when memory
  // could not be had, 0 after an error it raised.
  int32_t untouched = image_copy(-ed->dest_slot, 0, 0);
  if (untouched >= -1) {
    auto_display.store(ed->auto_display_saved);
    image_select_source(ed->source_slot_saved);
    if (untouched == -1) error_critical(ERR_OOM_INPUT_FIRST);
    return false;
  }
  int32_t scratch = image_copy(-ed->dest_slot, 0, 0);
  if (scratch >= -1) {
    image_release(-untouched);
    auto_display.store(ed->auto_display_saved);
    image_select_source(ed->source_slot_saved);
    if (scratch == -1) error_critical(ERR_OOM_INPUT_SECOND);
    return false;
  }
  ed->untouched = untouched;
  ed->scratch = scratch;
  ImageRecord* d = image_record(ed->dest_slot);
  ed->start_col = d->cursor_col.load();
  ed->start_row = d->cursor_row.load();
  ed->start_wrap = d->pending_wrap.load();
  ed->temp_mark = string_temp_count;
  bool whole_line = (input_slots.type[1] & INPUT_TYPE_STRING) && (input_slots.type[1] & INPUT_TYPE_WHOLE_LINE);
  ed->cursor_visible_saved = d->cursor_visible.load();
  d->cursor_visible.store(1);
  for (int32_t i = 1; i <= count; ++i) input_target_clear(input_slots.address[i], input_slots.type[i]);
  input_edit_start(&ed->edit, count, whole_line);
  input_edit_settle(&ed->edit);  // the empty line: its field is stored empty
  return true;
}

void input_editor_cursor(InputEditor* ed, bool show) {
  ImageRecord* r = image_record(ed->dest_slot);
  if (!r || r->is_text || r->is_console) return;
  if (show == (ed->cursor_drawn != 0)) return;
  if (show) {
    TextGrid g = text_grid_of(r);
    int32_t width = g.cell_width;
    if (cursor_blinks(r)) width = 1;
    ed->cursor_w = width < 1 ? 1 : width;
    ed->cursor_h = g.cell_height;
    ed->cursor_x = (r->cursor_col.load() - 1) * g.cell_width;
    ed->cursor_y = (r->cursor_row.load() - 1) * g.cell_height;
  }
  cursor_xor(ed);
  ed->cursor_drawn = show ? 1 : 0;
}

int32_t input_editor_key(InputEditor* ed, uint8_t ch) {
  input_editor_cursor(ed, false);
  int32_t outcome = input_edit_key(&ed->edit, ch);
  switch (outcome) {
    case INPUT_KEY_BELL:
      print_bytes(&ch, 1, 0);
      break;
    case INPUT_KEY_TYPED:
      if (!dest_is_console(ed)) print_bytes(&ch, 1, 0);
      break;
    case INPUT_KEY_TAKEN:
      if (!dest_is_console(ed)) print_bytes(&ch, 1, 0);
      editor_redraw(ed);
      break;
    case INPUT_KEY_BACKSPACE:
      editor_redraw(ed);
      break;
    default:
      break;
  }
  return outcome;
}

void input_editor_end(InputEditor* ed, int32_t newline) {
  input_editor_cursor(ed, false);
  input_edit_free(&ed->edit);
  if (newline && !dest_is_console(ed)) print_bytes(nullptr, 0, 1);
  ImageRecord* d = image_record(ed->dest_slot);
  if (d) d->cursor_visible.store(ed->cursor_visible_saved);
  // Released directly (not through the free statement, which a pending
  // error would skip) so that the copies never outlive the statement.
  if (image_dest_slot == -ed->untouched || image_dest_slot == -ed->scratch)
    image_select_dest(ed->dest_slot);
  image_release(-ed->untouched);
  image_release(-ed->scratch);
  if (ed->auto_display_saved == 0) {
    if (display_running.load() == 0) {
      auto_display.store(0);  // no frame builder runs that could answer
    } else {
      auto_display.store(-1);
      while (auto_display.load() == -1) {
        if (program_stop.load()) break;
        host_sleep_ms(1);
      }
    }
  }
  image_select_source(ed->source_slot_saved);
}

// ---- the statement -------------------------------------------------------------------------------------

namespace {

// The deadline of the key wait: the next change of a blinking graphics
// cursor (bit 9 of the clock), else none.
uint32_t key_wait_deadline(const InputEditor* ed) {
  const ImageRecord* r = image_record(ed->dest_slot);
  if (!r || r->is_text || r->is_console || !cursor_blinks(r)) return HOST_WAIT_FOREVER;
  uint32_t next = (host_clock_ms() | 511u) + 1u;
  return next == HOST_WAIT_FOREVER ? next - 1 : next;
}

}  // namespace

void input_read_variables(int32_t count, int32_t newline) {
  InputEditor ed;
  if (!input_editor_begin(&ed, count)) return;
  // Keys taken since the last wait and not yet shown; at the start the
  // caller's prompt, printed just before the call.
  bool echoed = true;
  for (;;) {
    input_editor_cursor(&ed, cursor_wanted(&ed));
    int32_t key = -1;
    if (input_edit_owed_space(&ed.edit)) {
      key = ' ';
    } else if (dest_is_console(&ed)) {
      int32_t c = input_console_read_char ? input_console_read_char() : -1;
      if (c < 0) {
        host_sleep_ms(10);
      } else {
        key = (c & 0xFF) == 10 ? 13 : (c & 0xFF);
      }
    } else {
      // Every key waiting in the ring is taken before the editor waits
      // again; it waits only on an empty ring, until a key arrives (the key
      // cores wake it), an error is raised, the program stops, or a
      // blinking cursor must change.
      uint32_t seen = program_wake_word.load();
      StringDescriptor* s = bios_keyboard_read();
      if (s && s->length == 1) key = s->data[0];
      if (s && s->length == 0 && !program_stop.load() && !error_is_pending()) {
        if (echoed) frame_build_soon();  // what was typed shows without waiting for a turn
        echoed = false;
        string_temps_release(ed.temp_mark, 0);
        program_wait(seen, key_wait_deadline(&ed));
        continue;
      }
    }
    string_temps_release(ed.temp_mark, 0);
    if (program_stop.load()) {
      // The routine parks at its program_stop test; the screen, the flags
      // and the copies stay as they are. Only the line buffer goes.
      input_edit_free(&ed.edit);
      return;
    }
    if (error_is_pending()) break;  // no key arrives while an error is pending
    if (key < 0) continue;
    echoed = true;
    if (input_editor_key(&ed, uint8_t(key)) == INPUT_KEY_ENTER) break;
  }
  input_editor_end(&ed, (newline & 0xFF) != 0 && !error_is_pending());
}

// ---- set-up and the random-seed prompt -------------------------------------------------------------------

bool input_seed_prompt(int32_t* n) {
  if (error_is_pending()) return false;
  static const char prompt[] = "Random-number seed (-32768 to 32767)? ";
  print_bytes(reinterpret_cast<const uint8_t*>(prompt), int32_t(sizeof prompt - 1), 0);
  int16_t value = 0;
  void* address[2] = {nullptr, &value};
  TypeDescriptor type[2] = {0, 16};
  InputSlots saved = input_slots;
  input_slots = {address, type, 1};
  input_read_variables(1, 1);
  input_slots = saved;
  if (program_stop.load() || error_is_pending()) return false;
  *n = value;
  return true;
}

void line_input_init() {
  input_slots = {nullptr, nullptr, 0};
  input_radix_value = 0;
}
