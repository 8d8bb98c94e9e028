// Formatted number output (see format_output.h).
//
// A call collects everything it appends (literal text and the field) in
// format_pending and adds that to the output string once, when it returns;
// on an error the text collected so far is added before the error is raised.
#include "runtime/core/format_output.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"

// The extended front end relies on the x87 80-bit format: 64-bit significand
// and a binary exponent up to 16383.
static_assert(std::numeric_limits<long double>::digits == 64 &&
                  std::numeric_limits<long double>::max_exponent == 16384,
              "long double must be the x87 80-bit extended format");

namespace {


// Decimals of the extended rendering, and the significant digits of the
// single and double renderings (one digit, then as many decimals).
constexpr int FORMAT_DECIMALS = 255;
// Significant digits of an extended value whose fixed rendering does not fit
// the scratch text.
constexpr int FORMAT_WIDE_DECIMALS = 1000;

char format_scratch[FORMAT_SCRATCH_SIZE];

// The text of the field being built; freed when the next one is made.
char* format_field_text;

// What the current call appends to its output.
char* format_pending;
size_t format_pending_length;
size_t format_pending_capacity;

bool format_pending_put(const char* bytes, size_t length) {
  if (length == 0) return true;
  if (format_pending_length + length > format_pending_capacity) {
    size_t want = format_pending_capacity ? format_pending_capacity : 256;
    while (want < format_pending_length + length) want *= 2;
    char* grown = static_cast<char*>(realloc(format_pending, want));
    if (!grown) {
      error_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    format_pending = grown;
    format_pending_capacity = want;
  }
  memcpy(format_pending + format_pending_length, bytes, length);
  format_pending_length += length;
  return true;
}

// Adds the collected text to out: a read-only view of it joined with
// string_concat and stored with string_assign. string_concat consumes a
// temporary operand, so a temporary out is joined by hand instead.
void format_pending_flush(StringDescriptor* out) {
  size_t length = format_pending_length;
  format_pending_length = 0;
  if (length == 0) return;
  if (int64_t(out->length) + int64_t(length) > INT32_MAX) {
    error_raise(ERR_OUT_OF_STRING_SPACE);
    return;
  }
  if (out->read_only) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  if (out->temporary) {
    StringDescriptor* joined = string_new(uint32_t(out->length) + uint32_t(length), true);
    memcpy(joined->data, out->data, size_t(out->length));
    memcpy(joined->data + out->length, format_pending, length);
    string_assign(out, joined);
    return;
  }
  StringDescriptor* view = string_new_literal_len(format_pending, uint32_t(length));
  string_assign(out, string_concat(out, view));
}

char* format_field_text_make(int64_t size) {
  free(format_field_text);
  format_field_text = static_cast<char*>(malloc(size_t(size)));
  if (!format_field_text) error_raise(ERR_OUT_OF_MEMORY);
  return format_field_text;
}

// ---- the numeric field scan -------------------------------------------------------------

bool format_run_of(const uint8_t* t, int64_t length, int64_t i, uint8_t c, int64_t n) {
  if (length - i < n) return false;
  for (int64_t k = 0; k < n; k++)
    if (t[i + k] != c) return false;
  return true;
}

// Scans for a numeric field at position p and fills the template part of f.
// Returns the position behind the field, or -1 when none starts at p.
int64_t format_field_scan(const uint8_t* t, int64_t length, int64_t p, FormatField* f) {
  f->leading_plus = f->floating_dollar = f->star_fill = 0;
  f->int_positions = f->frac_positions = 0;
  f->comma = f->point = f->trailing_plus = f->exponent_digits = f->trailing_minus = 0;
  int stage = 0;
  int64_t i = p;
  while (i < length) {
    uint8_t c = t[i];
    if (stage >= 2 && (c == '+' || c == '-')) {
      (c == '+' ? f->trailing_plus : f->trailing_minus) = 1;
      i++;
      break;
    }
    if ((stage == 2 || stage == 3) && c == '^') {
      if (format_run_of(t, length, i, '^', 5)) {
        f->exponent_digits = 3;
        i += 5;
        stage = 4;
        continue;
      }
      if (format_run_of(t, length, i, '^', 4)) {
        f->exponent_digits = 2;
        i += 4;
        stage = 4;
        continue;
      }
    }
    if (stage == 3 && c == '#') {
      f->frac_positions++;
      i++;
      continue;
    }
    if (stage == 2 && c == ',') {
      f->comma = 1;
      f->int_positions++;
      i++;
      continue;
    }
    if (stage <= 2 && c == '#') {
      f->int_positions++;
      stage = 2;
      i++;
      continue;
    }
    if (stage <= 2 && c == '.') {
      f->point = 1;
      stage = 3;
      i++;
      continue;
    }
    if (stage <= 1 && format_run_of(t, length, i, '*', 2)) {
      f->star_fill = 1;
      f->int_positions += 2;
      i += 2;
      if (i < length && t[i] == '$') {
        f->floating_dollar = 1;
        i++;
      }
      stage = 2;
      continue;
    }
    if (stage <= 1 && format_run_of(t, length, i, '$', 2)) {
      f->floating_dollar = 1;
      f->int_positions += 1;
      i += 2;
      stage = 2;
      continue;
    }
    if (stage == 0 && c == '+') {
      f->leading_plus = 1;
      stage = 1;
      i++;
      continue;
    }
    break;
  }
  if (stage >= 2 && (f->int_positions > 0 || f->frac_positions > 0)) return i;
  return -1;
}

// ---- formatting a number ------------------------------------------------------------------

// Digit k of the printed digit stream: `zeros` implicit zeros (a value below
// 0.1 in fixed form), then the held digits, then zeros.
char format_stream_digit(int64_t k, int64_t zeros) {
  if (k < zeros) return '0';
  k -= zeros;
  return k < format_digits.count ? format_digits.digits[k] : '0';
}

// Raises the last printed digit (stream index taken - 1) by one with carry. A
// carry out of the first held digit, or a raise of the implicit zero in
// front of it, puts a new leading "1" in front.
void format_round_up(int64_t taken, int64_t zeros) {
  FormatDigitBuffer& d = format_digits;
  int64_t k = taken - 1 - zeros;
  while (k >= 0) {
    if (d.digits[k] != '9') {
      d.digits[k]++;
      return;
    }
    d.digits[k--] = '0';
  }
  if (d.count == FORMAT_DIGIT_CAPACITY) {
    // Drop the last digit to make room; the value keeps its magnitude.
    d.count--;
    d.exponent++;
  }
  memmove(d.digits + 1, d.digits, size_t(d.count));
  d.digits[0] = '1';
  d.count++;
}

int64_t format_comma_length(int64_t digits) { return digits > 0 ? (digits - 1) / 3 + digits : 0; }

int32_t format_decimal_length(uint64_t v) {
  int32_t n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

// Formats the number in format_digits into the numeric field at position p
// and collects its text. False when the text could not be allocated.
bool format_number_field(const uint8_t* t, int64_t length, int64_t p) {
  FormatField& f = format_field;
  const FormatDigitBuffer& d = format_digits;
  bool rounded = false;
  for (;;) {
    format_field_scan(t, length, p, &f);
    int64_t n = d.count;
    int64_t x = d.exponent;
    bool negative = d.negative != 0;
    int64_t ip = f.int_positions;
    int64_t fp = f.frac_positions;
    bool point = f.point != 0;
    bool signed_field = f.leading_plus || f.trailing_plus || f.trailing_minus;
    bool zero = n > 0 && d.digits[0] == '0' && n + x == 1;
    int sign_position = 0;
    bool overflow = false;
    bool leading_zero = false;
    int64_t zeros = 0;   // implicit zeros in front of the held digits
    int64_t taken = 0;   // stream digits the field prints
    char* out;
    char* text;

    if (f.exponent_digits) {
      // A field without a sign of its own gives a position to the sign: an
      // integer position, else a fraction position.
      bool gave_fraction = false;
      if (!signed_field) {
        sign_position = 1;
        if (ip > 0) {
          ip--;
        } else if (--fp == 0) {
          point = false;
          ip = 1;
        } else {
          gave_fraction = true;
        }
      }
      // A value that is not negative needs no sign: the position given up
      // comes back. An integer position that comes back as the only one
      // beside fraction positions prints a "0" in the sign's place.
      if (sign_position == 1 && !negative && ip == 0) {
        sign_position = 0;
        if (gave_fraction) {
          fp++;
        } else {
          ip = 1;
          if (fp > 0) {
            ip = 0;
            sign_position = 2;
          }
        }
      }
      if (ip == 0 && fp == 0) {
        ip = 1;
        overflow = true;
      }
      // A zero in a field without integer digits prints only decimals. Taken
      // once the integer positions are final: a zero shown with an integer
      // digit keeps the exponent 0.
      if (ip == 0 && zero) x--;
      int64_t leading = n + x - 1;
      int64_t e = ip > 0 ? leading - (ip - 1) : leading + 1;
      uint64_t magnitude = e < 0 ? uint64_t(-e) : uint64_t(e);
      int32_t e_digits = format_decimal_length(magnitude);
      if (e_digits > f.exponent_digits) overflow = true;
      int32_t e_width = e_digits > f.exponent_digits ? e_digits : f.exponent_digits;
      taken = ip + fp;
      text = format_field_text_make(16 + taken + e_width);
      if (!text) return false;
      out = text;
      if (overflow) *out++ = '%';
      if (f.leading_plus) *out++ = negative ? '-' : '+';
      if (f.floating_dollar) *out++ = '$';
      if (sign_position) *out++ = sign_position == 2 ? '0' : negative ? '-' : ' ';
      for (int64_t k = 0; k < ip; k++) *out++ = format_stream_digit(k, 0);
      if (point) *out++ = '.';
      for (int64_t k = 0; k < fp; k++) *out++ = format_stream_digit(ip + k, 0);
      *out++ = format_exponent_letter;
      *out++ = e < 0 ? '-' : '+';
      for (int32_t k = e_digits; k < e_width; k++) *out++ = '0';
      std::to_chars_result r = std::to_chars(out, out + e_digits, magnitude);
      out = r.ptr;
      f.width = ip;
    } else {
      if (negative && !signed_field) {
        sign_position = 1;
        ip--;
      }
      if (ip <= 0 && zero) x--;
      int64_t fits = f.comma ? ip - ip / 4 : ip;
      int64_t width = ip;
      int64_t need = n + x > 0 ? n + x : 0;
      if (fits < need) {
        overflow = true;
        width = f.comma ? format_comma_length(need) : need;
      }
      int64_t int_length = f.comma ? format_comma_length(need) : need;
      int64_t pad = width > int_length ? width - int_length : 0;
      if (need == 0 && pad > 0) {
        leading_zero = true;
        pad--;
      }
      zeros = n + x < 0 ? -(n + x) : 0;
      taken = need + fp;
      text = format_field_text_make(16 + pad + int_length + fp);
      if (!text) return false;
      out = text;
      if (overflow) *out++ = '%';
      if (f.leading_plus) *out++ = negative ? '-' : '+';
      memset(out, f.star_fill ? '*' : ' ', size_t(pad));
      out += pad;
      if (sign_position) *out++ = '-';
      if (f.floating_dollar) *out++ = '$';
      if (leading_zero) *out++ = '0';
      for (int64_t k = 0, c = int_length; k < need; k++, c--) {
        if (f.comma && c % 4 == 0) {
          *out++ = ',';
          c--;
        }
        *out++ = format_stream_digit(k, zeros);
      }
      if (point) *out++ = '.';
      for (int64_t k = 0; k < fp; k++) *out++ = format_stream_digit(need + k, zeros);
      f.width = width;
    }
    if (f.trailing_plus) *out++ = negative ? '-' : '+';
    if (f.trailing_minus) *out++ = negative ? '-' : ' ';

    f.sign_position = sign_position;
    f.overflow = overflow;
    f.rounded = rounded;
    f.leading_zero = leading_zero;

    if (!rounded && format_stream_digit(taken, zeros) > '4') {
      format_round_up(taken, zeros);
      rounded = true;
      continue;
    }
    return format_pending_put(text, size_t(out - text));
  }
}

// ---- string fields ------------------------------------------------------------------------

// Length of the string field at position p (0 when none starts there); *whole
// is set for "&".
int64_t format_string_field_length(const uint8_t* t, int64_t length, int64_t p, bool* whole) {
  *whole = false;
  if (t[p] == '&') {
    *whole = true;
    return 1;
  }
  if (t[p] == '!') return 1;
  if (t[p] == '\\') {
    int64_t i = p + 1;
    while (i < length && t[i] == ' ') i++;
    if (i < length && t[i] == '\\') return i - p + 1;
  }
  return 0;
}

bool format_string_field(const StringDescriptor* value, int64_t field_length, bool whole) {
  const char* bytes = reinterpret_cast<const char*>(value->data);
  int64_t have = value->length;
  if (whole) {
    // Copied first: the value's bytes may lie in the string heap, which moves
    // when the output grows.
    char* text = format_field_text_make(have > 0 ? have : 1);
    if (!text) return false;
    if (have) memcpy(text, bytes, size_t(have));
    return format_pending_put(text, size_t(have));
  }
  char* text = format_field_text_make(field_length);
  if (!text) return false;
  int64_t used = have < field_length ? have : field_length;
  if (used) memcpy(text, bytes, size_t(used));
  memset(text + used, ' ', size_t(field_length - used));
  return format_pending_put(text, size_t(field_length));
}

// ---- the engine ---------------------------------------------------------------------------

int32_t format_engine(StringDescriptor* tmpl, int32_t start, StringDescriptor* out,
                      StringDescriptor* value) {
  format_pending_length = 0;
  if (!tmpl || !out || tmpl->length <= 0) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  const uint8_t* t = tmpl->data;
  const int64_t length = tmpl->length;
  bool is_string = value != nullptr;
  bool placed = false;
  int64_t p = start;
  if (p < 0 || p >= length) p = 0;
  // Set once this call has scanned from position 0: reaching the end again
  // without a field means the template has none.
  bool from_start = p == 0;
  int32_t next = 0;
  FormatField scan;
  for (;;) {
    if (p >= length) break;  // a field ended the template
    int64_t behind = format_field_scan(t, length, p, &scan);
    if (behind >= 0) {
      if (placed) {
        next = int32_t(p);
        break;
      }
      if (is_string) {
        format_pending_flush(out);
        error_raise(ERR_TYPE_MISMATCH);
        return 0;
      }
      if (!format_number_field(t, length, p)) break;
      placed = true;
      p = behind;
      continue;
    }
    bool whole;
    int64_t field_length = format_string_field_length(t, length, p, &whole);
    if (field_length) {
      if (placed) {
        next = int32_t(p);
        break;
      }
      if (!is_string) {
        format_pending_flush(out);
        error_raise(ERR_TYPE_MISMATCH);
        return 0;
      }
      if (!format_string_field(value, field_length, whole)) break;
      placed = true;
      p += field_length;
      continue;
    }
    if (t[p] == '_' && p + 1 < length) p++;
    if (!format_pending_put(reinterpret_cast<const char*>(t + p), 1)) break;
    p++;
    if (p >= length) {
      if (placed) break;
      if (from_start) {
        format_pending_flush(out);
        error_raise(ERR_ILLEGAL_FUNCTION_CALL);
        return 0;
      }
      p = 0;
      from_start = true;
    }
  }
  format_pending_flush(out);
  return error_is_pending() ? 0 : next;
}

// ---- digit rendering ---------------------------------------------------------------------------

// Reads the text of a number, "-" optional, digits with an optional point,
// then (with_exponent) a letter, a sign and the exponent digits, into
// format_digits.
void format_digits_read(const char* s, const char* end, bool with_exponent) {
  FormatDigitBuffer& d = format_digits;
  d.count = 0;
  d.exponent = 0;
  d.negative = 0;
  if (s < end && *s == '-') {
    d.negative = 1;
    s++;
  }
  bool after_point = false;
  for (; s < end; s++) {
    char c = *s;
    if (c >= '0' && c <= '9') {
      if (d.count < FORMAT_DIGIT_CAPACITY) {
        d.digits[d.count++] = c;
        if (after_point) d.exponent--;
      } else if (!after_point) {
        d.exponent++;
      }
    } else if (c == '.' && !after_point) {
      after_point = true;
    } else {
      break;
    }
  }
  if (!with_exponent || s >= end) return;
  s++;  // the exponent letter
  bool minus = false;
  if (s < end && (*s == '+' || *s == '-')) minus = *s++ == '-';
  int32_t e = 0;
  std::from_chars(s, end, e);
  d.exponent += minus ? -e : e;
}

void format_digits_whole(uint64_t magnitude, bool negative) {
  std::to_chars_result r = std::to_chars(format_scratch, format_scratch + FORMAT_SCRATCH_SIZE, magnitude);
  format_digits_read(format_scratch, r.ptr, false);
  format_digits.negative = negative;
}

void format_digits_scientific(double v) {
  std::to_chars_result r = std::to_chars(format_scratch, format_scratch + FORMAT_SCRATCH_SIZE, v,
                                         std::chars_format::scientific, FORMAT_DECIMALS);
  format_digits_read(format_scratch, r.ptr, true);
}

void format_digits_extended(long double v) {
  std::to_chars_result r = std::to_chars(format_scratch, format_scratch + FORMAT_SCRATCH_SIZE, v,
                                         std::chars_format::fixed, FORMAT_DECIMALS);
  if (r.ec == std::errc()) {
    format_digits_read(format_scratch, r.ptr, false);
    // The fixed text starts with the integer digits, "0" for a value below 1:
    // leading zeros are dropped so that the first digit is significant.
    FormatDigitBuffer& d = format_digits;
    int32_t lead = 0;
    while (lead < d.count && d.digits[lead] == '0') lead++;
    if (lead == d.count) {
      d.digits[0] = '0';
      d.count = 1;
      d.exponent = 0;
    } else if (lead) {
      memmove(d.digits, d.digits + lead, size_t(d.count - lead));
      d.count -= lead;
    }
    return;
  }
  // Too many integer digits for the scratch text: the leading significant
  // digits in scientific form.
  r = std::to_chars(format_scratch, format_scratch + FORMAT_SCRATCH_SIZE, v, std::chars_format::scientific,
                    FORMAT_WIDE_DECIMALS);
  format_digits_read(format_scratch, r.ptr, true);
}

}  // namespace

FormatDigitBuffer format_digits;
char format_exponent_letter = 'E';
FormatField format_field;

void format_output_reset() {
  free(format_field_text);
  format_field_text = nullptr;
  free(format_pending);
  format_pending = nullptr;
  format_pending_length = format_pending_capacity = 0;
  format_exponent_letter = 'E';
  format_digits = FormatDigitBuffer{};
  format_field = FormatField{};
}

int32_t print_template_field(StringDescriptor* template_text, int32_t start, StringDescriptor* out,
                             StringDescriptor* value) {
  if (error_is_pending()) return 0;
  return format_engine(template_text, start, out, value);
}

int32_t print_template_int64(StringDescriptor* template_text, int64_t value, int32_t start,
                             StringDescriptor* out) {
  if (error_is_pending()) return 0;
  uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
  format_digits_whole(magnitude, value < 0);
  format_exponent_letter = 'E';
  return format_engine(template_text, start, out, nullptr);
}

int32_t print_template_uint64(StringDescriptor* template_text, uint64_t value, int32_t start,
                              StringDescriptor* out) {
  if (error_is_pending()) return 0;
  format_digits_whole(value, false);
  format_exponent_letter = 'E';
  return format_engine(template_text, start, out, nullptr);
}

int32_t print_template_single(StringDescriptor* template_text, float value, int32_t start,
                              StringDescriptor* out) {
  if (error_is_pending()) return 0;
  if (!std::isfinite(value)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  format_digits_scientific(double(value));
  format_exponent_letter = 'E';
  return format_engine(template_text, start, out, nullptr);
}

int32_t print_template_double(StringDescriptor* template_text, double value, int32_t start,
                              StringDescriptor* out) {
  if (error_is_pending()) return 0;
  if (!std::isfinite(value)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  format_digits_scientific(value);
  format_exponent_letter = 'D';
  int32_t next = format_engine(template_text, start, out, nullptr);
  format_exponent_letter = 'E';
  return next;
}

int32_t print_template_float(StringDescriptor* template_text, const long double* value, int32_t start,
                             StringDescriptor* out) {
  if (error_is_pending()) return 0;
  if (!value || !std::isfinite(*value)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  format_digits_extended(*value);
  format_exponent_letter = 'F';
  int32_t next = format_engine(template_text, start, out, nullptr);
  format_exponent_letter = 'E';
  return next;
}
