// The input statement's field checks (see input_field.h).
#include "runtime/core/input_field.h"

#include <cmath>
#include <cstring>
#include <string>

#include "runtime/core/number_read.h"
#include "runtime/core/string_engine.h"

uint64_t input_radix_value = 0;

namespace {

// ---- small helpers ------------------------------------------------------------------------------

// Stores the low n bytes of value, little-endian.
void store_low_bytes(void* address, uint64_t value, uint32_t n) {
  uint8_t* p = static_cast<uint8_t*>(address);
  for (uint32_t i = 0; i < n && i < 8; ++i) p[i] = uint8_t(value >> (8 * i));
}

void zero_bytes(void* address, uint32_t n) { std::memset(address, 0, n); }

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
    if (!number_char_is_digit(text[i])) return false;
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
  while (i < length && number_char_is_digit(text[i])) ++i;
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
    while (i < length && number_char_is_digit(text[i])) ++i;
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
  while (i < length && number_char_is_digit(text[i])) {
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
  // The scan: a D exponent letter is read as E. A field that scans to
  // infinity (just above the largest value, where the digit comparison
  // cannot see it) is out of range like any other.
  const char* first = reinterpret_cast<const char*>(text);
  std::string spelt;
  if (std::memchr(text, 'D', size_t(length)) || std::memchr(text, 'd', size_t(length))) {
    spelt.assign(first, size_t(length));
    for (char& c : spelt) c = c == 'D' ? 'E' : c == 'd' ? 'e' : c;
    first = spelt.data();
  }
  const char* last = first + length;
  float xs = 0;
  double xd = 0;
  if (size == 32) {
    xs = number_scan_single(first, last);
    if (std::isinf(xs)) return 0;
  } else {
    xd = number_scan_double(first, last);
    if (std::isinf(xd)) return 0;
  }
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

}  // namespace

// ---- one field --------------------------------------------------------------------------------------

int32_t input_radix_parse_bytes(const uint8_t* text, int32_t length) {
  input_radix_value = 0;
  if (length <= 0) return INPUT_RADIX_HEX;
  if (text[0] != '&') return INPUT_RADIX_NONE;
  if (length == 1) return INPUT_RADIX_HEX;
  // The base letter and the digits are those of every other number reader.
  const int bits = number_base_bits(text[1]);
  if (bits == 0) return INPUT_RADIX_NONE;
  const int32_t kind = bits == 4 ? INPUT_RADIX_HEX : bits == 3 ? INPUT_RADIX_OCTAL : INPUT_RADIX_BINARY;
  // "&", the letter and at most 64 bits of digits (22 octal digits, the
  // first of them 0 or 1).
  const int32_t max_length = 2 + (64 + bits - 1) / bits;
  if (length > max_length) return INPUT_RADIX_NONE;
  if (kind == INPUT_RADIX_OCTAL && length == max_length && text[2] != '0' && text[2] != '1')
    return INPUT_RADIX_NONE;
  uint64_t v = 0;
  for (int32_t i = 2; i < length; ++i) {
    const int d = number_digit_value(text[i], bits);
    if (d < 0) return INPUT_RADIX_NONE;
    v = (v << bits) | uint64_t(d);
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
