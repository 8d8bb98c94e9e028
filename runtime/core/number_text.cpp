// Number to text. See number_text.h for the forms.
//
// Decimal digits are correctly rounded, the same digits as printf's "%.*E",
// but printf is not used: its decimal point follows the C locale, so a
// library that calls setlocale could turn it into a comma. The digits come
// from a scaled-integer product, or from std::to_chars (exact and
// locale-free) where the product is too close to a tie to call. Integer
// digits are written by hand (printf's 64-bit length modifier differs between
// C libraries; the digits do not).
#include "runtime/core/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/core/error.h"
#include "runtime/core/numeric.h"
#include "runtime/core/string_engine.h"

static_assert(std::numeric_limits<long double>::digits == 64 &&
                  std::numeric_limits<long double>::max_exponent == 16384,
              "long double must be the 80-bit x87 extended type");

namespace {

// Every text is written straight into a new temporary made at the longest
// length its form can need, then cut to the characters written.
char* number_text_begin(StringDescriptor** s, uint32_t capacity) {
  *s = string_new(capacity, true);
  return reinterpret_cast<char*>((*s)->data);
}

StringDescriptor* number_text_finish(StringDescriptor* s, uint32_t length) {
  s->length = int32_t(length);
  return s;
}

StringDescriptor* number_text_empty() { return string_new(0, true); }

// ---- integers -----------------------------------------------------------------------------

// Writes the sign position and the decimal digits of magnitude; returns the length.
uint32_t number_text_decimal(char* out, bool negative, uint64_t magnitude) {
  char digits[20];
  uint32_t n = 0;
  do {
    digits[n++] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  out[0] = negative ? '-' : ' ';
  for (uint32_t i = 0; i < n; i++) out[1 + i] = digits[n - 1 - i];
  return n + 1;
}

StringDescriptor* number_text_signed(int64_t value, uint32_t longest) {
  if (error_is_pending()) return number_text_empty();
  StringDescriptor* s;
  char* text = number_text_begin(&s, longest);
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? 0 - uint64_t(value) : uint64_t(value);
  return number_text_finish(s, number_text_decimal(text, negative, magnitude));
}

StringDescriptor* number_text_unsigned(uint64_t value, uint32_t longest) {
  if (error_is_pending()) return number_text_empty();
  StringDescriptor* s;
  char* text = number_text_begin(&s, longest);
  return number_text_finish(s, number_text_decimal(text, false, value));
}

// ---- floating point: the rounded digit row ----------------------------------------------------
//
// The text of a floating-point value is built from its digit row: the value
// rounded to `precision` significant digits (ties to even, on the exact binary
// value), as an integer q with precision digits, and its decimal exponent e,
// so that the value is about q * 10^(e - precision + 1).
//
// The quick way scales the value's 53-bit mantissa by a 64-bit approximation
// of the power of ten that brings it to precision digits. The scaled value is
// within 2^-10 of the exact one, so its rounding is certain unless the
// fraction lies within 2^-8 of one half; then (well under one value in a
// hundred) std::to_chars, which rounds exactly, makes the row.

// 10^k = mantissa * 2^exponent, rounded to nearest; mantissa has its top bit set.
struct PowerOfTen {
  uint64_t mantissa;
  int32_t exponent;
};

constexpr int POW10_MIN = -350;
constexpr int POW10_MAX = 350;

const PowerOfTen* number_text_powers() {
  // Made once from the correctly rounded extended values of "1e<k>": the
  // 64-bit significand of the x87 type is the mantissa.
  static const std::array<PowerOfTen, POW10_MAX - POW10_MIN + 1> table = [] {
    std::array<PowerOfTen, POW10_MAX - POW10_MIN + 1> t{};
    for (int k = POW10_MIN; k <= POW10_MAX; k++) {
      char text[8] = "1e";
      const auto w = std::to_chars(text + 2, text + sizeof text, k);
      long double x = 0;
      std::from_chars(text, w.ptr, x);
      uint64_t mantissa;
      uint16_t sign_exponent;
      memcpy(&mantissa, &x, 8);
      memcpy(&sign_exponent, reinterpret_cast<const char*>(&x) + 8, 2);
      t[size_t(k - POW10_MIN)] = {mantissa, int32_t(sign_exponent & 0x7FFF) - 16383 - 63};
    }
    return t;
  }();
  return table.data();
}

constexpr uint64_t POW10_U64[] = {1,
                                  10,
                                  100,
                                  1000,
                                  10000,
                                  100000,
                                  1000000,
                                  10000000,
                                  100000000,
                                  1000000000,
                                  10000000000,
                                  100000000000,
                                  1000000000000,
                                  10000000000000,
                                  100000000000000,
                                  1000000000000000,
                                  10000000000000000,
                                  100000000000000000};

// The quick digit row of a positive finite magnitude; false when the
// rounding is not certain.
bool number_text_row_quick(double magnitude, int precision, uint64_t* q_out, int* e_out) {
  uint64_t bits;
  memcpy(&bits, &magnitude, sizeof bits);
  const int biased = int(bits >> 52);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int be;
  if (biased == 0) {
    be = -1074;  // subnormal
  } else {
    m |= uint64_t{1} << 52;
    be = biased - 1075;
  }
  // magnitude = m * 2^be, and lies in [2^b, 2^(b+1)).
  const int b = be + 63 - __builtin_clzll(m);
  // floor(log10(2^b)) (78913 / 2^18 is just below log10(2)); a miss by one
  // either way is mended by the loop below.
  int e = (b * 78913) >> 18;
  const uint64_t low = POW10_U64[precision - 1];
  const uint64_t high = POW10_U64[precision];
  const PowerOfTen* powers = number_text_powers();
  for (int attempt = 0; attempt < 3; attempt++) {
    const int k = precision - 1 - e;
    if (k < POW10_MIN || k > POW10_MAX) return false;
    const PowerOfTen& p = powers[k - POW10_MIN];
    const unsigned __int128 product = (unsigned __int128)m * p.mantissa;
    const int shift = -(be + p.exponent);  // scaled value = product / 2^shift
    if (shift < 9 || shift > 127) return false;
    const unsigned __int128 whole = product >> shift;
    if (whole >= high) {
      e++;
      continue;
    }
    const unsigned __int128 fraction = product - (whole << shift);
    const unsigned __int128 half = (unsigned __int128)1 << (shift - 1);
    const unsigned __int128 margin = (unsigned __int128)1 << (shift - 8);
    const unsigned __int128 distance = fraction > half ? fraction - half : half - fraction;
    if (distance <= margin) return false;
    uint64_t q = uint64_t(whole) + (fraction > half ? 1 : 0);
    if (q < low) {
      e--;
      continue;
    }
    if (q == high) {  // rounded up into the next power of ten
      q = low;
      e++;
    }
    *q_out = q;
    *e_out = e;
    return true;
  }
  return false;
}

// "00" to "99".
constexpr std::array<char, 200> DIGIT_PAIRS = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; i++) {
    t[size_t(2 * i)] = char('0' + i / 10);
    t[size_t(2 * i + 1)] = char('0' + i % 10);
  }
  return t;
}();

// Exactly 8 digits of v (below 10^8), leading zeros included.
void number_text_eight_digits(char* out, uint32_t v) {
  const uint32_t high = v / 10000, low = v % 10000;
  memcpy(out, &DIGIT_PAIRS[2 * (high / 100)], 2);
  memcpy(out + 2, &DIGIT_PAIRS[2 * (high % 100)], 2);
  memcpy(out + 4, &DIGIT_PAIRS[2 * (low / 100)], 2);
  memcpy(out + 6, &DIGIT_PAIRS[2 * (low % 100)], 2);
}

// Digit row of a positive finite magnitude (or zero): precision digit
// characters in digits, the decimal exponent in *e.
void number_text_row(double magnitude, int precision, char* digits, int* e) {
  uint64_t q;
  if (magnitude != 0 && number_text_row_quick(magnitude, precision, &q, e)) {
    char row[16];  // q has at most 16 digits
    number_text_eight_digits(row, uint32_t(q / 100000000));
    number_text_eight_digits(row + 8, uint32_t(q % 100000000));
    memcpy(digits, row + 16 - precision, size_t(precision));
    return;
  }
  // Exact: d.ddd...e+XX (at least two exponent digits), precision - 1 decimals.
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, magnitude, std::chars_format::scientific, precision - 1);
  digits[0] = sci[0];
  memcpy(digits + 1, sci + 2, size_t(precision - 1));
  const char* p = sci + 1 + precision;  // the 'e'
  int exponent = 0;
  for (const char* c = p + 2; c < r.ptr; c++) exponent = exponent * 10 + (*c - '0');
  *e = p[1] == '-' ? -exponent : exponent;
}

// ---- floating point: the texts ------------------------------------------------------------------

// The rules of one floating-point form.
struct FloatForm {
  int precision;     // significant digits (7 or 16)
  int fixed_max_e;   // fixed notation while the exponent is at most this
  int fixed_min_lsd; // ... and exponent minus digit count is at least this
  char letter;       // exponent letter
  bool nine_rule;    // a last digit 9 rounds the value to one digit less
};

constexpr FloatForm FORM_SINGLE = {7, 6, -8, 'E', false};
constexpr FloatForm FORM_DOUBLE = {16, 15, -17, 'D', true};

// Writes the text of value in the given form to out (room for 16 characters
// in the single form, 32 in the double form) and returns its length.
uint32_t number_text_float(char* out, double value, const FloatForm& form) {
  const bool negative = std::signbit(value);
  if (std::isnan(value)) {
    memcpy(out, " NAN", 4);
    return 4;
  }
  if (std::isinf(value)) {
    memcpy(out, negative ? "-INF" : " INF", 4);
    return 4;
  }

  char digits[17];
  int e = 0;
  number_text_row(std::fabs(value), form.precision, digits, &e);

  // A last digit 9 of the double form: the value is taken at one digit less.
  // The remaining digit lies between 0.85 and 0.95 units of the digit before
  // it, so rounding to one digit less always rounds the shorter digit row up.
  // The full row is kept for a whole number that fills every digit position:
  // the fixed form rounds it at its units digit, which is the last digit.
  char full_row[17];
  memcpy(full_row, digits, size_t(form.precision));
  const int full_e = e;
  if (form.nine_rule && digits[form.precision - 1] == '9') {
    digits[form.precision - 1] = '0';
    int i = form.precision - 2;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i >= 0) {
      digits[i]++;
    } else {
      digits[0] = '1';  // 9.99...9 became 10.00...0
      e++;
    }
  }

  int count = form.precision;
  while (count > 0 && digits[count - 1] == '0') count--;

  uint32_t n = 0;
  if (count == 0) {  // zero of either sign
    out[n++] = ' ';
    out[n++] = '0';
    return n;
  }
  out[n++] = negative ? '-' : ' ';

  if (e <= form.fixed_max_e && e - count >= form.fixed_min_lsd) {
    // Fixed notation: the fixed-point conversion with count - e - 1 decimals
    // (at least 0). Rounding there gives the digit row itself, except for a
    // whole number of precision digits after a last-digit-9 rounding: its
    // units digit is the last digit of the full row. A value below 1 has no
    // "0" before the point.
    if (e >= 0) {
      const char* whole = e == form.precision - 1 && e == full_e ? full_row : digits;
      for (int i = 0; i <= e; i++) out[n++] = whole[i];  // digits past count are '0'
      if (count > e + 1) {
        out[n++] = '.';
        for (int i = e + 1; i < count; i++) out[n++] = digits[i];
      }
    } else {
      out[n++] = '.';
      for (int i = 0; i < -e - 1; i++) out[n++] = '0';
      for (int i = 0; i < count; i++) out[n++] = digits[i];
    }
    return n;
  }

  // E notation.
  out[n++] = digits[0];
  if (count > 1) {
    out[n++] = '.';
    for (int i = 1; i < count; i++) out[n++] = digits[i];
  }
  out[n++] = form.letter;
  out[n++] = e < 0 ? '-' : '+';
  const int magnitude = e < 0 ? -e : e;
  if (magnitude >= 100) out[n++] = char('0' + magnitude / 100);
  out[n++] = char('0' + magnitude / 10 % 10);
  out[n++] = char('0' + magnitude % 10);
  return n;
}

// ---- digit texts ------------------------------------------------------------------------------

// Digits of a text that spans `bits` bits of value, written from the highest
// group down, `shift` bits per digit.
StringDescriptor* number_text_digits(uint64_t value, int bits, int shift) {
  static const char DIGITS[] = "0123456789ABCDEF";
  StringDescriptor* s;
  char* text = number_text_begin(&s, uint32_t((64 + shift - 1) / shift));  // 16, 22 or 64
  const int n = (bits + shift - 1) / shift;
  const uint64_t mask = (uint64_t{1} << shift) - 1;
  if (bits < 64) value &= (uint64_t{1} << bits) - 1;  // the top digit holds only the remaining bits
  for (int i = 0; i < n; i++) text[n - 1 - i] = DIGITS[(value >> (i * shift)) & mask];
  return number_text_finish(s, uint32_t(n));
}

// Bit length of an octal or binary text: the highest 1 bit of a value of 0 or
// more; for a negative value the source width when its highest 0 bit lies
// below it, else the next standard width (16, 32, 64) that keeps the sign.
int number_text_bit_length(int64_t value, int32_t width) {
  if (width > 64) width = 64;
  const uint64_t u = uint64_t(value);
  if (value >= 0) return value == 0 ? 1 : 64 - __builtin_clzll(u);
  const uint64_t zeros = ~u;
  const int p = zeros == 0 ? 0 : 64 - __builtin_clzll(zeros);  // highest 0 bit, from 1
  if (p < width) return width;
  if (p <= 15) return 16;
  if (p < 32) return 32;
  return 64;
}

// True (and the rounded value in out) when x lies strictly between -2^63 and 2^63.
bool number_text_round_extended(const long double* x, int64_t* out) {
  constexpr long double TWO63 = 9223372036854775808.0L;
  // The range is that of the rounded value: just below 2^63 rounds to 2^63,
  // which no 64-bit pattern holds.
  const long double rounded = nearbyintl(*x);
  if (!(rounded > -TWO63 && rounded < TWO63)) {  // NaN fails too
    error_raise(ERR_OVERFLOW);
    return false;
  }
  *out = round_extended_to_int64(&rounded);
  return true;
}

}  // namespace

// ---- integer forms ------------------------------------------------------------------------

StringDescriptor* number_str_int64(int64_t value) { return number_text_signed(value, 20); }
StringDescriptor* number_str_int32(int32_t value) { return number_text_signed(value, 11); }
StringDescriptor* number_str_int16(int16_t value) { return number_text_signed(value, 6); }
StringDescriptor* number_str_int8(int8_t value) { return number_text_signed(value, 4); }
StringDescriptor* number_str_uint64(uint64_t value) { return number_text_unsigned(value, 21); }
StringDescriptor* number_str_uint32(uint32_t value) { return number_text_unsigned(value, 11); }
StringDescriptor* number_str_uint16(uint16_t value) { return number_text_unsigned(value, 6); }
StringDescriptor* number_str_uint8(uint8_t value) { return number_text_unsigned(value, 4); }

// ---- floating-point forms -------------------------------------------------------------------

StringDescriptor* number_str_single(float value) {
  if (error_is_pending()) return number_text_empty();
  StringDescriptor* s;
  char* text = number_text_begin(&s, 16);
  return number_text_finish(s, number_text_float(text, double(value), FORM_SINGLE));
}

StringDescriptor* number_str_double(double value) {
  if (error_is_pending()) return number_text_empty();
  StringDescriptor* s;
  char* text = number_text_begin(&s, 32);
  return number_text_finish(s, number_text_float(text, value, FORM_DOUBLE));
}

StringDescriptor* number_str_float(const long double* value) {
  if (error_is_pending()) return number_text_empty();
  return number_str_double(double(*value));
}

// ---- digit texts -----------------------------------------------------------------------------

StringDescriptor* number_hex_string(int64_t value, int32_t width) {
  if (error_is_pending()) return number_text_empty();
  // Widths beyond the 16 digits of a 64-bit value, or below one digit, are
  // taken as the nearest possible one.
  if (width > 16) width = 16;
  if (width < 1) width = 1;
  const uint64_t u = uint64_t(value);
  int digits;
  if (value >= 0) {
    digits = value == 0 ? 1 : (64 - __builtin_clzll(u) + 3) / 4;
  } else {
    // Digits needed to keep the sign: the highest nibble that is not F, one
    // more when its top bit is clear (except in the top nibble).
    int sign_length = 0;
    for (int pos = 16; pos >= 1; pos--) {
      const unsigned nibble = unsigned(u >> ((pos - 1) * 4)) & 15;
      if (nibble != 15) {
        sign_length = (nibble & 8) || pos == 16 ? pos : pos + 1;
        break;
      }
    }
    if (sign_length <= width) digits = width;
    else if (sign_length <= 4) digits = 4;
    else if (sign_length <= 8) digits = 8;
    else digits = 16;
  }
  return number_text_digits(u, digits * 4, 4);
}

StringDescriptor* number_oct_string(int64_t value, int32_t width) {
  if (error_is_pending()) return number_text_empty();
  return number_text_digits(uint64_t(value), number_text_bit_length(value, width), 3);
}

StringDescriptor* number_bin_string(int64_t value, int32_t width) {
  if (error_is_pending()) return number_text_empty();
  return number_text_digits(uint64_t(value), number_text_bit_length(value, width), 1);
}

StringDescriptor* number_hex_string_float(const long double* value) {
  if (error_is_pending()) return number_text_empty();
  int64_t v;
  if (!number_text_round_extended(value, &v)) return number_text_empty();
  return number_hex_string(v, 8);
}

StringDescriptor* number_oct_string_float(const long double* value) {
  if (error_is_pending()) return number_text_empty();
  int64_t v;
  if (!number_text_round_extended(value, &v)) return number_text_empty();
  return number_oct_string(v, 32);
}

StringDescriptor* number_bin_string_float(const long double* value) {
  if (error_is_pending()) return number_text_empty();
  int64_t v;
  if (!number_text_round_extended(value, &v)) return number_text_empty();
  return number_bin_string(v, 32);
}
