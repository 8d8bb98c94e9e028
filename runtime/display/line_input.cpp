// The input statement's keyboard line editor (see line_input.h).
#include "runtime/display/line_input.h"

#include "runtime/core/timing.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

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
uint64_t input_radix_value = 0;
int32_t (*input_console_read_char)() = nullptr;

namespace {

// ---- small helpers ------------------------------------------------------------------------------

inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Stores the low n bytes of value, little-endian.
void store_low_bytes(void* address, uint64_t value, uint32_t n) {
  uint8_t* p = static_cast<uint8_t*>(address);
  for (uint32_t i = 0; i < n && i < 8; ++i) p[i] = uint8_t(value >> (8 * i));
}

void zero_bytes(void* address, uint32_t n) { std::memset(address, 0, n); }

// The "C" locale for the library's decimal scans, so that the process
// locale cannot change what a typed number means.
locale_t scan_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Digits of m in a base of `bits` bits per digit (4, 3 or 1); m > 0.
int32_t digits_in_base(uint64_t m, int bits) {
  int32_t n = 0;
  while (m) {
    m >>= bits;
    ++n;
  }
  return n;
}

int radix_bits(int32_t kind) { return kind == INPUT_RADIX_HEX ? 4 : kind == INPUT_RADIX_OCTAL ? 3 : 1; }

// ---- whole numbers ------------------------------------------------------------------------------

// A decimal whole-number field: optional minus (signed targets), no leading
// zero before more digits, digits only. The magnitude goes to *magnitude,
// held only while it stays below 2^63 (longer fields are invalid for every
// width anyway); *digits counts the digits.
bool whole_decimal_form(const uint8_t* text, int32_t length, bool is_signed, bool* negative,
                        uint64_t* magnitude, int32_t* digits) {
  int32_t i = 0;
  *negative = false;
  if (is_signed && length > 0 && text[0] == '-') {
    *negative = true;
    i = 1;
  }
  *digits = length - i;
  *magnitude = 0;
  if (i < length && text[i] == '0' && length - i > 1) return false;
  for (; i < length; ++i) {
    if (!is_digit(text[i])) return false;
    if (*magnitude < (uint64_t(1) << 59)) *magnitude = *magnitude * 10 + uint64_t(text[i] - '0');
  }
  return true;
}

// Whole numbers of 1..32 bits.
int32_t check_whole_small(const uint8_t* text, int32_t length, void* address, TypeDescriptor type) {
  uint32_t size = type & INPUT_TYPE_SIZE_MASK;
  uint64_t m = (uint64_t(1) << size) - 1;
  bool is_unsigned = (type & INPUT_TYPE_UNSIGNED) != 0;
  uint64_t value;
  int32_t kind = input_radix_parse_bytes(text, length);
  if (kind != INPUT_RADIX_NONE) {
    if (input_radix_value > m) return 0;
    if (length - 2 > digits_in_base(m, radix_bits(kind))) return 0;
    value = input_radix_value;
  } else {
    bool negative;
    uint64_t magnitude;
    int32_t digits;
    if (!whole_decimal_form(text, length, !is_unsigned, &negative, &magnitude, &digits)) return 0;
    if (digits > 10) return 0;  // beyond any 32-bit magnitude
    uint64_t limit = is_unsigned ? m : negative ? m / 2 + 1 : m / 2;
    if (magnitude > limit) return 0;
    value = negative ? uint64_t(0) - magnitude : magnitude;
  }
  if (address && !(type & INPUT_TYPE_NOT_STORED)) store_low_bytes(address, value, size / 8);
  return 1;
}

// Whole numbers of 64 bits.
int32_t check_whole_64(const uint8_t* text, int32_t length, void* address, TypeDescriptor type) {
  bool is_unsigned = (type & INPUT_TYPE_UNSIGNED) != 0;
  uint64_t value;
  if (input_radix_parse_bytes(text, length) != INPUT_RADIX_NONE) {
    value = input_radix_value;
  } else {
    bool negative;
    uint64_t ignored;
    int32_t digits;
    if (!whole_decimal_form(text, length, !is_unsigned, &negative, &ignored, &digits)) return 0;
    const uint8_t* d = text + (length - digits);
    const char* limit = is_unsigned ? "18446744073709551615"
                        : negative  ? "9223372036854775808"
                                    : "9223372036854775807";
    int32_t max_digits = int32_t(std::strlen(limit));
    if (digits > max_digits) return 0;
    if (digits == max_digits && std::memcmp(d, limit, size_t(digits)) > 0) return 0;
    // The digits are known to fit: accumulate them as the library's scan would.
    uint64_t magnitude = 0;
    for (int32_t i = 0; i < digits; ++i) magnitude = magnitude * 10 + uint64_t(d[i] - '0');
    value = negative ? uint64_t(0) - magnitude : magnitude;
  }
  if (address && !(type & INPUT_TYPE_NOT_STORED)) store_low_bytes(address, value, 8);
  return 1;
}

// ---- floating point -----------------------------------------------------------------------------

// Limits of the range check of a floating-point field.
struct FloatLimits {
  int32_t max_magnitude;     // 39 single, 309 double
  const char* max_digits;    // compared at the largest magnitude
  int32_t min_magnitude;     // -44, -323
  const char* min_digits;    // compared at the smallest magnitude
  int32_t max_significant;   // with fraction digits: 8, 16
  int32_t max_zeros;         // this many zeros after the point are invalid: 44, 323
};
constexpr FloatLimits FLOAT_LIMITS_SINGLE = {39, "3402823", -44, "1401298", 8, 44};
constexpr FloatLimits FLOAT_LIMITS_DOUBLE = {309, "17976931", -323, "4940656", 16, 323};

// Exponents are held up to this size; larger ones are out of every range.
constexpr int64_t FLOAT_EXPONENT_CAP = 100000;

// What the decimal form of a floating-point field holds.
struct FloatForm {
  int32_t int_digits;   // integer digits, 0 when the integer part is "0" or absent
  int32_t frac_digits;  // fraction digits (a fraction of one "0" counts as none)
  int32_t frac_zeros;   // zeros between the point and the first non-zero fraction digit
  bool nonzero;         // a non-zero digit came
  int64_t exponent;     // the typed exponent (0 while incomplete), capped
  int32_t sig_start;    // the significant digits: from here, skipping the point,
  int32_t sig_end;      //   up to here (exclusive)
};

// Parses the decimal form: optional minus, integer digits, optional point
// and fraction digits, optional exponent (E or e; also D or d when
// allow_d) after at least one non-zero digit, with one optional sign and
// digits that do not start with 0 unless the exponent is the single digit
// 0. A first integer digit 0 must be the whole number or be followed by the
// point. The field may stop after the point, the letter or its sign.
bool float_form(const uint8_t* text, int32_t length, bool allow_d, FloatForm* f) {
  *f = {};
  int32_t i = 0;
  if (i < length && text[i] == '-') ++i;
  int32_t int_start = i;
  while (i < length && is_digit(text[i])) ++i;
  int32_t int_count = i - int_start;
  if (int_count > 1 && text[int_start] == '0') return false;  // "00", "05"
  if (int_count == 1 && text[int_start] == '0' && i < length && text[i] != '.') return false;
  bool int_is_zero = int_count == 1 && text[int_start] == '0';
  f->int_digits = int_is_zero ? 0 : int_count;
  if (f->int_digits > 0) f->nonzero = true;
  f->sig_start = int_is_zero ? i : int_start;
  f->sig_end = i;
  if (i < length && text[i] == '.') {
    ++i;
    int32_t frac_start = i;
    while (i < length && is_digit(text[i])) ++i;
    int32_t frac_count = i - frac_start;
    if (!(frac_count == 1 && text[frac_start] == '0')) {
      f->frac_digits = frac_count;
      int32_t z = 0;
      while (z < frac_count && text[frac_start + z] == '0') ++z;
      f->frac_zeros = z;
      if (z < frac_count) f->nonzero = true;
      if (f->int_digits == 0) f->sig_start = frac_start + z;
    }
    f->sig_end = i;
  }
  if (i == length) return true;
  uint8_t c = text[i];
  bool letter = c == 'E' || c == 'e' || (allow_d && (c == 'D' || c == 'd'));
  if (!letter || !f->nonzero) return false;
  ++i;
  bool negative_exponent = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) {
    negative_exponent = text[i] == '-';
    ++i;
  }
  int32_t exp_start = i;
  int64_t e = 0;
  while (i < length && is_digit(text[i])) {
    if (e < FLOAT_EXPONENT_CAP) e = e * 10 + (text[i] - '0');
    ++i;
  }
  if (i < length) return false;
  if (i - exp_start > 1 && text[exp_start] == '0') return false;
  f->exponent = negative_exponent ? -e : e;
  return true;
}

// The n-th significant digit of the form (the point skipped), '0' past the end.
uint8_t float_sig_digit(const uint8_t* text, const FloatForm& f, int32_t n) {
  for (int32_t i = f.sig_start; i < f.sig_end; ++i) {
    if (text[i] == '.') continue;
    if (n-- == 0) return text[i];
  }
  return '0';
}

// Compares the first digits of the form with a limit text: -1 when the first
// differing digit is smaller, 1 when larger, 0 when all are equal.
int32_t float_sig_compare(const uint8_t* text, const FloatForm& f, const char* limit) {
  for (int32_t n = 0; limit[n]; ++n) {
    uint8_t d = float_sig_digit(text, f, n);
    if (d != uint8_t(limit[n])) return d < uint8_t(limit[n]) ? -1 : 1;
  }
  return 0;
}

bool float_in_range(const uint8_t* text, const FloatForm& f, const FloatLimits& l) {
  if (f.frac_zeros >= l.max_zeros) return false;
  if (!f.nonzero) return true;
  int64_t magnitude = f.int_digits > 0 ? f.exponent + f.int_digits : f.exponent - f.frac_zeros;
  if (magnitude > l.max_magnitude) return false;
  if (magnitude == l.max_magnitude && float_sig_compare(text, f, l.max_digits) > 0) return false;
  if (f.frac_digits > 0) {
    int32_t significant =
        f.int_digits > 0 ? f.int_digits + f.frac_digits : f.frac_digits - f.frac_zeros;
    if (significant > l.max_significant) return false;
  }
  if (magnitude < l.min_magnitude) return false;
  if (magnitude == l.min_magnitude && float_sig_compare(text, f, l.min_digits) < 0) return false;
  return true;
}

// Floating-point targets: 32 single, 64 double, 256 extended. Other sizes
// are checked like a double; their size / 8 bytes are only set to zero.
int32_t check_float(const uint8_t* text, int32_t length, void* address, TypeDescriptor type) {
  uint32_t size = type & INPUT_TYPE_SIZE_MASK;
  bool store = address && !(type & INPUT_TYPE_NOT_STORED);
  if (input_radix_parse_bytes(text, length) != INPUT_RADIX_NONE) {
    uint64_t v = input_radix_value;
    if (!store) return 1;
    zero_bytes(address, size / 8);
    if (size == 32) {
      float x = float(v);
      std::memcpy(address, &x, sizeof x);
    } else if (size == 64) {
      double x = double(v);
      std::memcpy(address, &x, sizeof x);
    } else if (size == 256) {
      long double x = static_cast<long double>(v);
      std::memcpy(address, &x, sizeof x);
    }
    return 1;
  }
  FloatForm f;
  if (!float_form(text, length, size != 32, &f)) return 0;
  if (size == 32 && !float_in_range(text, f, FLOAT_LIMITS_SINGLE)) return 0;
  if (size != 32 && size != 256 && !float_in_range(text, f, FLOAT_LIMITS_DOUBLE)) return 0;
  // The scan: the field with a D exponent letter spelt E, in the "C" locale.
  // A field that scans to infinity (just above the largest value, where
  // the digit comparison cannot see it) is out of range like any other.
  char small[128];
  char* buf = length < int32_t(sizeof small) ? small : static_cast<char*>(std::malloc(size_t(length) + 1));
  if (!buf) return 0;
  for (int32_t i = 0; i < length; ++i) {
    char c = char(text[i]);
    buf[i] = c == 'D' ? 'E' : c == 'd' ? 'e' : c;
  }
  buf[length] = 0;
  locale_t loc = scan_locale();
  bool ok = true;
  float xs = 0;
  double xd = 0;
  if (size == 32) {
    xs = loc ? strtof_l(buf, nullptr, loc) : strtof(buf, nullptr);
    ok = !std::isinf(xs);
  } else {
    xd = loc ? strtod_l(buf, nullptr, loc) : strtod(buf, nullptr);
    ok = !std::isinf(xd);
  }
  if (buf != small) std::free(buf);
  if (!ok) return 0;
  if (!store) return 1;
  zero_bytes(address, size / 8);
  if (size == 32) {
    std::memcpy(address, &xs, sizeof xs);
  } else if (size == 64) {
    std::memcpy(address, &xd, sizeof xd);
  } else if (size == 256) {
    long double x = xd;
    std::memcpy(address, &x, sizeof x);
  }
  return 1;
}

// ---- strings --------------------------------------------------------------------------------------

int32_t check_string(const uint8_t* text, int32_t length, void* address) {
  StringDescriptor* s = static_cast<StringDescriptor*>(address);
  if (!s) return 1;
  if (s->fixed_length && length > s->length) return 0;
  string_assign(s, string_new_copy(text, uint32_t(length)));
  return 1;
}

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
  image_cursor_put(d, s->cursor_col, s->cursor_row, s->pending_wrap);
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
      uint32_t old;
      if (r->bytes_per_pixel == 1) {
        old = r->pixels[at];
      } else {
        std::memcpy(&old, r->pixels + at * 4, 4);
      }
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

// ---- one field --------------------------------------------------------------------------------------

int32_t input_radix_parse_bytes(const uint8_t* text, int32_t length) {
  input_radix_value = 0;
  if (length <= 0) return INPUT_RADIX_HEX;
  if (text[0] != '&') return INPUT_RADIX_NONE;
  if (length == 1) return INPUT_RADIX_HEX;
  int32_t kind;
  int32_t max_length;
  switch (text[1]) {
    case 'H': case 'h': kind = INPUT_RADIX_HEX; max_length = 18; break;
    case 'O': case 'o': kind = INPUT_RADIX_OCTAL; max_length = 24; break;
    case 'B': case 'b': kind = INPUT_RADIX_BINARY; max_length = 66; break;
    default: return INPUT_RADIX_NONE;
  }
  if (length > max_length) return INPUT_RADIX_NONE;
  if (kind == INPUT_RADIX_OCTAL && length == 24 && text[2] != '0' && text[2] != '1')
    return INPUT_RADIX_NONE;
  uint64_t v = 0;
  for (int32_t i = 2; i < length; ++i) {
    uint8_t c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return INPUT_RADIX_NONE;
    if (d >= (kind == INPUT_RADIX_HEX ? 16u : kind == INPUT_RADIX_OCTAL ? 8u : 2u))
      return INPUT_RADIX_NONE;
    v = (v << radix_bits(kind)) | d;
  }
  input_radix_value = v;
  return kind;
}

int32_t input_radix_parse(const StringDescriptor* field) {
  if (!field) return input_radix_parse_bytes(nullptr, 0);
  return input_radix_parse_bytes(field->data, field->length);
}

int32_t input_field_check(const uint8_t* text, int32_t length, void* address, TypeDescriptor type) {
  if (type & INPUT_TYPE_STRING) return check_string(text, length, address);
  if (type & INPUT_TYPE_FLOAT) return check_float(text, length, address, type);
  uint32_t size = type & INPUT_TYPE_SIZE_MASK;
  if (size >= 1 && size <= 32) return check_whole_small(text, length, address, type);
  if (size == 64) return check_whole_64(text, length, address, type);
  return 1;  // other widths: every field is valid, nothing is stored
}

void input_target_clear(void* address, TypeDescriptor type) {
  if (!address) return;
  if (type & INPUT_TYPE_STRING) {
    string_assign(static_cast<StringDescriptor*>(address), string_new(0, true));
    return;
  }
  if (type & INPUT_TYPE_NOT_STORED) return;
  zero_bytes(address, (type & INPUT_TYPE_SIZE_MASK) / 8);
}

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
  ed->start_col = d->cursor_col;
  ed->start_row = d->cursor_row;
  ed->start_wrap = d->pending_wrap;
  ed->temp_mark = string_temp_count;
  bool whole_line = (input_slots.type[1] & INPUT_TYPE_STRING) && (input_slots.type[1] & INPUT_TYPE_WHOLE_LINE);
  ed->cursor_visible_saved = d->cursor_visible;
  shared_store(d->cursor_visible, 1);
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
    ed->cursor_x = (r->cursor_col - 1) * g.cell_width;
    ed->cursor_y = (r->cursor_row - 1) * g.cell_height;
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
  if (d) shared_store(d->cursor_visible, ed->cursor_visible_saved);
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

// The deadline of the key wait: the next change of a blinking graphics
// cursor (bit 9 of the clock), else none.
static uint32_t key_wait_deadline(const InputEditor* ed) {
  const ImageRecord* r = image_record(ed->dest_slot);
  if (!r || r->is_text || r->is_console || !cursor_blinks(r)) return HOST_WAIT_FOREVER;
  uint32_t next = (host_clock_ms() | 511u) + 1u;
  return next == HOST_WAIT_FOREVER ? next - 1 : next;
}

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
  random_seed_prompt = input_seed_prompt;
}
