// Number readers: the text-to-number built-in and the data-item readers.
#include "runtime/core/number_read.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "runtime/core/error.h"
#include "runtime/core/numeric.h"
#include "runtime/core/string_engine.h"

NumberDigitState number_digit_state;

namespace {

// The "C" locale for the library conversion of extended values, so that the
// process locale (a comma as decimal point, say) never changes a result.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Whether a decimal text that std::from_chars found out of range lies above
// the range (true) or below it: the power of ten of its first significant
// digit, plus one, is above 0. Out-of-range values are far from 1 on either
// side, so the exponent is only needed roughly (it is capped).
bool decimal_text_above_one(const char* p, const char* end) {
  if (p < end && *p == '-') ++p;
  int64_t magnitude = 0;
  bool significant = false;
  for (; p < end && number_char_is_digit(*p); ++p) {
    if (significant || *p != '0') {
      significant = true;
      ++magnitude;
    }
  }
  if (p < end && *p == '.') {
    for (++p; p < end && number_char_is_digit(*p) && !significant; ++p) {
      if (*p == '0') --magnitude;
      else significant = true;
    }
    while (p < end && number_char_is_digit(*p)) ++p;
  }
  if (p < end && (*p == 'E' || *p == 'e')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    int64_t exponent = 0;
    for (; p < end && number_char_is_digit(*p); ++p) {
      if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

// std::from_chars with the answers of the C library's strtod family: a text
// that holds no number reads as +0, and a value out of range (from_chars
// leaves it unset) is infinity or 0 with the text's sign.
template <typename T>
T scan_decimal(const char* first, const char* last) {
  T value = 0;
  const std::from_chars_result r = std::from_chars(first, last, value);
  if (r.ec == std::errc::invalid_argument) return 0;
  if (r.ec == std::errc::result_out_of_range) {
    const T size = decimal_text_above_one(first, r.ptr) ? std::numeric_limits<T>::infinity() : T(0);
    return *first == '-' ? -size : size;
  }
  return value;
}

// Powers of ten that the extended format holds exactly (5^27 < 2^64).
constexpr int EXACT_POWER_MAX = 27;
const long double exact_powers[EXACT_POWER_MAX + 1] = {
    1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
    1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L,
    1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};

// ---- text to number: digit text ---------------------------------------------------------------

// Significant digits kept by the text-to-number built-in. Every number that
// the extended format can hold, and every midpoint between two neighbours,
// has fewer than 11,600 significant decimal digits (the smallest midpoint,
// 2^-16446, has about 11,500). Keeping the first TEXT_DIGITS_KEPT digits and
// standing for any further non-zero digit with one "1" behind them therefore
// keeps the number on the same side of every midpoint: the converted value is
// the one of the full text, while work and memory stay bounded.
constexpr size_t TEXT_DIGITS_KEPT = 12000;

// Significant digits of a decimal text from the twentieth on (the walk keeps
// the first 19 as a number in a register): up to TEXT_DIGITS_KEPT characters,
// in a local buffer for the usual lengths and heap storage beyond it.
struct TextDigits {
  bool dropped_nonzero = false;   // a non-zero digit beyond TEXT_DIGITS_KEPT
  char local[64];
  std::unique_ptr<char[]> heap;
  char* data = local;
  size_t size = 0;
  size_t capacity = sizeof local;

  // Digit number `stored` (counted from 0, at least 19); the first 19 digits
  // are `mantissa`, written out before the twentieth.
  [[gnu::noinline]] void add_long(unsigned d, uint64_t stored, uint64_t mantissa) {
    if (stored == 19) spill(mantissa);
    if (stored < TEXT_DIGITS_KEPT) push(char('0' + d));
    else if (d != 0) dropped_nonzero = true;
  }
  // The digits of m (no leading zeros) into the empty buffer.
  void spill(uint64_t m) {
    char tmp[20];
    size_t n = 0;
    for (; m != 0; m /= 10) tmp[n++] = char('0' + m % 10);
    while (n > 0) push(tmp[--n]);
  }
  void push(char c) {
    if (size == capacity) grow();
    data[size++] = c;
  }
  void grow() {
    std::unique_ptr<char[]> bigger(new char[capacity * 2]);
    memcpy(bigger.get(), data, size);
    heap = std::move(bigger);
    data = heap.get();
    capacity *= 2;
  }
};

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

// "&H", "&O" or "&B" at text[at]: the 64-bit pattern as a signed value.
long double text_prefixed(const uint8_t* text, int64_t length, int64_t at) {
  if (at >= length - 2) return 0;
  const int bits = number_base_bits(text[at + 1]);
  if (bits == 0) return 0;
  const int64_t most = bits == 4 ? 16 : bits == 3 ? 22 : 64;
  uint64_t value = 0;
  int64_t significant = 0;
  int first = 0;
  for (int64_t i = at + 2; i < length; ++i) {
    const int d = number_digit_value(text[i], bits);
    if (d < 0) break;
    if (significant == 0) {
      if (d == 0) continue;
      first = d;
    }
    if (++significant > most) {
      error_raise(ERR_OVERFLOW);
      return 0;
    }
    value = value << bits | uint64_t(d);
  }
  if (bits == 3 && significant == 22 && first >= 2) {
    error_raise(ERR_OVERFLOW);
    return 0;
  }
  return static_cast<long double>(static_cast<int64_t>(value));
}

// M x 10^scale for M < 2^64 and |scale| <= 27, to the nearest extended value:
// M and the power of ten are both exact, so the one multiplication or
// division rounds once.
long double exact_scaled(uint64_t m, int64_t scale, bool negative) {
  long double v = static_cast<long double>(m);
  v = scale >= 0 ? v * exact_powers[scale] : v / exact_powers[-scale];
  return negative ? -v : v;
}

// Digits d (no leading zeros) times 10^(decimal_exponent - count + 1), to the
// nearest extended value.
long double digits_to_extended(const char* d, size_t count, int64_t decimal_exponent,
                               bool negative) {
  while (count > 1 && d[count - 1] == '0') --count;  // trailing zeros add nothing
  const int64_t scale = decimal_exponent - int64_t(count) + 1;
  if (count <= 19 && scale >= -EXACT_POWER_MAX && scale <= EXACT_POWER_MAX) {
    uint64_t m = 0;
    for (size_t i = 0; i < count; ++i) m = m * 10 + uint64_t(d[i] - '0');
    return exact_scaled(m, scale, negative);
  }
  // Library conversion of "[-]d.dddE<exponent>".
  char small[96];
  std::string large;
  char* out = small;
  if (count + 32 > sizeof small) {
    large.resize(count + 32);
    out = large.data();
  }
  char* p = out;
  if (negative) *p++ = '-';
  *p++ = d[0];
  if (count > 1) {
    *p++ = '.';
    memcpy(p, d + 1, count - 1);
    p += count - 1;
  }
  snprintf(p, 24, "E%lld", static_cast<long long>(decimal_exponent));
  return number_scan_extended(out);
}

// ---- data items: shared pieces ----------------------------------------------------------------

void digit_state_clear() {
  number_digit_state = NumberDigitState{};
}

// The 64-bit pattern of a prefixed number; false when it has too many digits.
bool digits_pattern(uint64_t* out) {
  const NumberDigitState& s = number_digit_state;
  int bits;
  switch (s.base) {
    case NUMBER_BASE_HEX:
      bits = 4;
      if (s.count > 16) return false;
      break;
    case NUMBER_BASE_OCTAL:
      bits = 3;
      if (s.count > 22 || (s.count == 22 && s.digits[0] >= '2')) return false;
      break;
    default:
      bits = 1;
      if (s.count > 64) return false;
      break;
  }
  uint64_t value = 0;
  for (uint32_t i = 0; i < s.count; ++i)
    value = value << bits | uint64_t(number_digit_value(s.digits[i], bits));
  *out = value;
  return true;
}

// Compares the leading digits with a limit's digits one by one: false as soon
// as a digit is greater, true as soon as one is smaller or when they run out.
bool digits_within(const char* limit) {
  const NumberDigitState& s = number_digit_state;
  for (uint32_t i = 0; i < s.count && limit[i]; ++i) {
    if (s.digits[i] > uint8_t(limit[i])) return false;
    if (s.digits[i] < uint8_t(limit[i])) return true;
  }
  return true;
}

// The first exponent + 1 digits as an unsigned integer, zeros standing in for
// digits that are not there; 0 for an exponent below 0. The callers have
// bounded the value to 64 bits.
uint64_t digits_integer_part() {
  const NumberDigitState& s = number_digit_state;
  uint64_t value = 0;
  for (int64_t i = 0; i <= s.exponent; ++i) {
    value = value * 10 + (i < s.count ? uint64_t(s.digits[i] - '0') : 0);
  }
  return value;
}

struct Limits64 {
  uint64_t signed_max;      // 9223372036854775807
  uint64_t signed_min_mag;  // 9223372036854775808, the magnitude of the lowest value
  uint64_t unsigned_max;    // 18446744073709551615
};

const Limits64& limits64() {
  static const Limits64 limits = {
      uint64_t(number_int64_from_halves(0x7FFFFFFF, 0xFFFFFFFF)),
      uint64_t(number_int64_from_halves(0x80000000, 0x00000000)),
      number_uint64_from_halves(0xFFFFFFFF, 0xFFFFFFFF)};
  return limits;
}

// A failed read: raise the error, put the position back where it applies.
void data_fail(int32_t error, int64_t* position, int64_t start, bool restore) {
  if (restore && position) *position = start;
  error_raise(error);
}

// Error of a failed parse, with the position handling of the read statement.
void data_parse_fail(int32_t status, int64_t* position, int64_t start) {
  switch (status) {
    case NUMBER_PARSE_TOO_MANY_DIGITS: data_fail(ERR_OVERFLOW, position, start, true); break;
    case NUMBER_PARSE_NOTHING_LEFT: data_fail(ERR_OUT_OF_DATA, position, start, false); break;
    default: data_fail(ERR_SYNTAX, position, start, true); break;
  }
}

}  // namespace

void number_digits_clear() { digit_state_clear(); }

void number_read_reset() {
  digit_state_clear();
  memset(number_digit_state.digits, 0, sizeof number_digit_state.digits);
}

// ---- decimal texts to binary ---------------------------------------------------------------------

float number_scan_single(const char* first, const char* last) {
  return scan_decimal<float>(first, last);
}

double number_scan_double(const char* first, const char* last) {
  return scan_decimal<double>(first, last);
}

// std::from_chars does not serve extended values the same way: the library
// reads them through strtold and reports a subnormal result as out of range
// without the value. So they are read with strtold_l directly.
long double number_scan_extended(const char* text) {
  locale_t loc = c_locale();
  return loc ? strtold_l(text, nullptr, loc) : strtold(text, nullptr);
}

// ---- text to number -------------------------------------------------------------------------------

namespace {

// The text walk. Stages: 0 nothing yet, 1 sign or integer digits, 2 after the
// point, 3 after the exponent letter, 4 exponent sign or digits; blanks and
// tabs are skipped in every stage, any character that does not fit its stage
// ends the number. Each stage is one loop below.
long double parse_text(const uint8_t* text, int64_t length) {
  const uint8_t* p = text;
  const uint8_t* const end = text + length;
  bool negative = false;
  bool exponent_negative = false;
  uint64_t mantissa = 0;  // the first 19 significant digits
  uint64_t stored = 0;    // significant digits seen
  TextDigits digits;      // the digits from the twentieth on
  int64_t point = 0;      // integer digits; lowered by zeros right after the point
  uint64_t written = 0;   // the written exponent
  int written_digits = 0;

  while (p < end && is_blank(*p)) ++p;
  if (p < end) {
    if (*p == '&') return text_prefixed(text, length, p - text);
    if (*p == '+' || *p == '-') {
      negative = *p == '-';
      ++p;
    }
  }
  for (; p < end; ++p) {  // integer digits (leading zeros skipped)
    const unsigned d = unsigned(*p) - '0';
    if (d < 10) {
      if (stored == 0 && d == 0) continue;
      if (stored < 19) mantissa = mantissa * 10 + d;
      else digits.add_long(d, stored, mantissa);
      ++stored;
      ++point;
    } else if (!is_blank(*p)) {
      break;
    }
  }
  if (p < end && *p == '.') {
    for (++p; p < end; ++p) {  // fraction digits
      const unsigned d = unsigned(*p) - '0';
      if (d < 10) {
        if (stored == 0 && d == 0) {
          --point;
          continue;
        }
        if (stored < 19) mantissa = mantissa * 10 + d;
        else digits.add_long(d, stored, mantissa);
        ++stored;
      } else if (!is_blank(*p)) {
        break;
      }
    }
  }
  if (p < end && number_char_is_exponent_letter(*p)) {
    ++p;
    while (p < end && is_blank(*p)) ++p;
    if (p < end && (*p == '+' || *p == '-')) {
      exponent_negative = *p == '-';
      ++p;
    }
    for (; p < end; ++p) {  // exponent digits: at most 18 significant ones
      const unsigned d = unsigned(*p) - '0';
      if (d < 10) {
        if (written_digits == 0 && d == 0) continue;
        if (written_digits == 18) break;
        written = written * 10 + d;
        ++written_digits;
      } else if (!is_blank(*p)) {
        break;
      }
    }
  }

  if (stored == 0) return 0;
  // A whole number of at most 18 digits without exponent is its own value.
  if (written == 0 && int64_t(stored) == point && stored <= 18) {
    const long double v = static_cast<long double>(mantissa);
    return negative ? -v : v;
  }
  const int64_t decimal_exponent =
      (exponent_negative ? -int64_t(written) : int64_t(written)) + point - 1;
  if (stored <= 19) {
    const int64_t scale = decimal_exponent - int64_t(stored) + 1;
    if (scale >= -EXACT_POWER_MAX && scale <= EXACT_POWER_MAX) {
      return exact_scaled(mantissa, scale, negative);
    }
    digits.spill(mantissa);
  }
  if (digits.dropped_nonzero) digits.push('1');
  return digits_to_extended(digits.data, digits.size, decimal_exponent, negative);
}

}  // namespace

long double number_parse_text(const StringDescriptor* text) {
  if (error_is_pending()) return 0;
  if (!text || text->length <= 0) return 0;
  return parse_text(text->data, text->length);
}

long double number_parse_text_bytes(const uint8_t* text, int64_t length) {
  if (error_is_pending()) return 0;
  if (!text || length <= 0) return 0;
  return parse_text(text, length);
}

// ---- the decimal walk -------------------------------------------------------------------------

int32_t number_decimal_step(NumberDecimalWalk* w, int32_t c) {
  NumberDigitState& s = number_digit_state;
  if (number_char_is_digit(c)) {
    if (w->stage == 5) return NUMBER_WALK_DOES_NOT_FIT;
    if (w->stage <= 2) {
      const bool integer = w->stage <= 1;
      if (integer) w->stage = 1;
      if (s.count == 0 && c == '0') {
        if (!integer) --s.exponent;
        return NUMBER_WALK_TAKEN;
      }
      if (s.count == NUMBER_DIGITS_MAX) return NUMBER_WALK_TOO_MANY_DIGITS;
      if (integer && s.count > 0) ++s.exponent;
      s.digits[s.count++] = uint8_t(c);
    } else {
      w->stage = 4;
      if (w->written_digits == 0 && c == '0') return NUMBER_WALK_TAKEN;
      if (w->written_digits == 18) return NUMBER_WALK_TOO_MANY_DIGITS;
      w->written = w->written * 10 + uint64_t(c - '0');
      ++w->written_digits;
    }
  } else if (c == '-' || c == '+') {
    if (w->stage == 0) {
      s.negative = c == '-';
      w->stage = 1;
    } else if (w->stage == 3) {
      w->exponent_negative = c == '-';
      w->stage = 4;
    } else {
      return NUMBER_WALK_DOES_NOT_FIT;
    }
  } else if (c == '.') {
    if (w->stage > 1) return NUMBER_WALK_DOES_NOT_FIT;
    if (s.count == 0) s.exponent = -1;
    w->stage = 2;
  } else if (number_char_is_exponent_letter(c)) {
    if (w->stage > 2) return NUMBER_WALK_DOES_NOT_FIT;
    w->stage = 3;
  } else if (number_char_is_type_suffix(c)) {
    w->stage = 5;
  } else {
    return NUMBER_WALK_DOES_NOT_FIT;
  }
  return NUMBER_WALK_TAKEN;
}

void number_decimal_finish(const NumberDecimalWalk* w) {
  NumberDigitState& s = number_digit_state;
  // At most 256 digits and 18 exponent digits: no overflow here.
  s.exponent += w->exponent_negative ? -int64_t(w->written) : int64_t(w->written);
  if (s.count == 0) {
    s.exponent = 0;
    s.negative = 0;
  }
}

// ---- data items ---------------------------------------------------------------------------------------

int32_t number_parse_data(const uint8_t* data, int64_t* position, int64_t end) {
  digit_state_clear();
  if (!data || !position || *position < 0 || *position >= end) return NUMBER_PARSE_NOTHING_LEFT;
  NumberDigitState& s = number_digit_state;
  int64_t p = *position;

  if (data[p] == '&') {
    ++p;
    if (p >= end) {
      *position = p;
      return NUMBER_PARSE_SYNTAX;
    }
    const int bits = number_base_bits(data[p++]);
    *position = p;
    if (bits == 0) return NUMBER_PARSE_SYNTAX;  // a comma right after "&" too
    s.base = number_base_of_bits(bits);
    bool suffix = false;
    while (p < end) {
      const uint8_t c = data[p++];
      *position = p;
      if (c == ',') break;
      if (number_digit_value(c, bits) >= 0) {
        if (suffix) return NUMBER_PARSE_SYNTAX;
        if (s.count == NUMBER_DIGITS_MAX) return NUMBER_PARSE_TOO_MANY_DIGITS;
        s.digits[s.count++] = c;
      } else if (number_char_is_type_suffix(c)) {
        suffix = true;
      } else {
        return NUMBER_PARSE_SYNTAX;
      }
    }
    return NUMBER_PARSE_OK;
  }

  NumberDecimalWalk walk = {};
  while (p < end) {
    const uint8_t c = data[p++];
    *position = p;
    if (c == ',') break;
    const int32_t step = number_decimal_step(&walk, c);
    if (step == NUMBER_WALK_DOES_NOT_FIT) return NUMBER_PARSE_SYNTAX;
    if (step == NUMBER_WALK_TOO_MANY_DIGITS) return NUMBER_PARSE_TOO_MANY_DIGITS;
  }
  number_decimal_finish(&walk);
  return NUMBER_PARSE_OK;
}

// ---- digit conversions -------------------------------------------------------------------------------

int64_t number_int64_from_halves(uint32_t high, uint32_t low) {
  return static_cast<int64_t>(number_uint64_from_halves(high, low));
}

uint64_t number_uint64_from_halves(uint32_t high, uint32_t low) {
  return uint64_t(high) << 32 | low;
}

int32_t number_digits_round_up() {
  const NumberDigitState& s = number_digit_state;
  if (s.base != NUMBER_BASE_DECIMAL || s.exponent < -1) return 0;
  const int64_t at = s.exponent + 1;
  return at < s.count && s.digits[at] > '4' ? 1 : 0;
}

int32_t number_digits_to_float() {
  NumberDigitState& s = number_digit_state;
  s.float_result = 0;
  if (s.count == 0) return 1;
  if (s.base != NUMBER_BASE_DECIMAL) {
    uint64_t pattern;
    if (!digits_pattern(&pattern)) return 0;
    s.float_result = static_cast<long double>(static_cast<int64_t>(pattern));
    return 1;
  }
  if (s.exponent >= 309) return 0;
  if (s.exponent == 308 && !digits_within("17976931348623157")) return 0;
  if (s.exponent < -324) return 1;
  // "[-]d.ddd...E<exponent>" with at most 17 digits, the rest dropped.
  char text[48];
  char* p = text;
  if (s.negative) *p++ = '-';
  *p++ = char(s.digits[0]);
  *p++ = '.';
  if (s.count == 1) *p++ = '0';
  for (uint32_t i = 1; i < s.count && i < 17; ++i) *p++ = char(s.digits[i]);
  const int written = snprintf(p, 24, "E%lld", static_cast<long long>(s.exponent));
  s.float_result = number_scan_double(text, p + written);
  return 1;
}

int32_t number_digits_to_int64() {
  NumberDigitState& s = number_digit_state;
  s.signed_result = 0;
  if (s.count == 0) return 1;
  if (s.base != NUMBER_BASE_DECIMAL) {
    uint64_t pattern;
    if (!digits_pattern(&pattern)) return 0;
    s.signed_result = static_cast<int64_t>(pattern);
    return 1;
  }
  if (s.exponent > 18) return 0;
  if (s.exponent == 18 &&
      !digits_within(s.negative ? "9223372036854775808" : "9223372036854775807")) {
    return 0;
  }
  // The magnitude is built unsigned: 9223372036854775808 does not fit int64.
  const Limits64& limits = limits64();
  const uint64_t limit = s.negative ? limits.signed_min_mag : limits.signed_max;
  uint64_t magnitude = digits_integer_part();
  if (number_digits_round_up()) {
    if (magnitude == limit) return 0;
    ++magnitude;
  }
  s.signed_result = static_cast<int64_t>(s.negative ? 0 - magnitude : magnitude);
  return 1;
}

int32_t number_digits_to_uint64() {
  NumberDigitState& s = number_digit_state;
  s.unsigned_result = 0;
  if (s.count == 0) return 1;
  if (s.base != NUMBER_BASE_DECIMAL) {
    uint64_t pattern;
    if (!digits_pattern(&pattern)) return 0;
    s.unsigned_result = pattern;
    return 1;
  }
  if (s.negative && s.exponent >= 0) return 0;
  if (s.exponent >= 20) return 0;
  if (s.exponent == 19 && !digits_within("18446744073709551615")) return 0;
  uint64_t value = digits_integer_part();
  if (number_digits_round_up()) {
    if (s.negative || value == limits64().unsigned_max) return 0;
    ++value;
  }
  s.unsigned_result = value;
  return 1;
}

// ---- the read statement ---------------------------------------------------------------------------------

void data_read_string(const uint8_t* data, int64_t* position, int64_t end,
                      StringDescriptor* target) {
  if (error_is_pending()) return;
  if (!data || !position || *position < 0 || *position >= end) {
    error_raise(ERR_OUT_OF_DATA);
    if (target) string_assign(target, string_new_copy(nullptr, 0));
    return;
  }
  const int64_t start = *position;
  int64_t p = start;
  int64_t from = start;   // first byte of the text
  int64_t upto;           // one past its last byte
  if (data[p] == '"') {
    from = ++p;
    while (p < end && data[p] != '"') ++p;
    upto = p;
    if (p < end) {
      ++p;  // the closing quote
      if (p < end && data[p] != ',') {
        // Something after the closing quote: the item is refused as if the
        // data had run out, and the target becomes empty.
        data_fail(ERR_OUT_OF_DATA, position, start, true);
        if (target) string_assign(target, string_new_copy(nullptr, 0));
        return;
      }
    }
  } else {
    while (p < end && data[p] != ',') ++p;
    upto = p;
  }
  if (p < end) ++p;  // the comma
  *position = p;
  if (!target) return;
  const int64_t length = upto - from;
  if (length > INT32_MAX) {
    error_raise(ERR_OVERFLOW);
    return;
  }
  string_assign(target, string_new_copy(data + from, uint32_t(length)));
}

int32_t number_digits_to_typed(uint32_t type, long double* out) {
  *out = 0;
  if (!number_digits_to_float()) return 0;
  const long double value = number_digit_state.float_result;
  uint32_t bits = type & NUMBER_TYPE_SIZE_MASK;

  if (type & NUMBER_TYPE_FLOAT) {
    if (bits >= 64) {
      *out = value;
      return 1;
    }
    // Single precision: too large on either side is an overflow.
    constexpr long double single_max = 3.402823466E+38L;
    if (value > single_max || value < -single_max) return 0;
    *out = value;
    return 1;
  }

  if (bits == 0 || bits > 64) bits = 64;
  constexpr long double two63 = 9223372036854775808.0L;
  if (value < -two63 || value > two63) return 0;
  // Rounded (ties to even) to a sign and a magnitude.
  const uint64_t pattern = round_extended_to_uint64(&value);
  const bool below_zero = value < 0 && pattern != 0;
  const uint64_t magnitude = below_zero ? 0 - pattern : pattern;
  const bool prefixed = number_digit_state.base != NUMBER_BASE_DECIMAL;
  const bool is_unsigned = (type & NUMBER_TYPE_UNSIGNED) != 0;

  if (is_unsigned || prefixed) {
    const uint64_t most = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    if (below_zero || magnitude > most) return 0;
    if (!is_unsigned && (magnitude >> (bits - 1) & 1)) {
      // The n-bit two's-complement value of the pattern.
      const uint64_t wrapped = bits == 64 ? magnitude : magnitude | ~most;
      *out = static_cast<long double>(static_cast<int64_t>(wrapped));
      return 1;
    }
    *out = static_cast<long double>(magnitude);
    return 1;
  }
  const uint64_t half = uint64_t{1} << (bits - 1);  // 2^(n-1)
  if (below_zero ? magnitude > half : magnitude > half - 1) return 0;
  const long double v = static_cast<long double>(magnitude);
  *out = below_zero ? -v : v;
  return 1;
}

long double data_read_number(const uint8_t* data, int64_t* position, int64_t end,
                             uint32_t type) {
  if (error_is_pending()) return 0;
  const int64_t start = position ? *position : 0;
  const int32_t status = number_parse_data(data, position, end);
  if (status != NUMBER_PARSE_OK) {
    data_parse_fail(status, position, start);
    return 0;
  }
  long double value;
  if (!number_digits_to_typed(type, &value)) {
    data_fail(ERR_OVERFLOW, position, start, true);
    return 0;
  }
  return value;
}

namespace {

// Reads one data item into the digit state and converts it to a 64-bit whole
// number with convert; false (the error raised, the position back at the
// item) when it fails.
bool data_read_whole(const uint8_t* data, int64_t* position, int64_t end, int32_t (*convert)()) {
  if (error_is_pending()) return false;
  const int64_t start = position ? *position : 0;
  const int32_t status = number_parse_data(data, position, end);
  if (status != NUMBER_PARSE_OK) {
    data_parse_fail(status, position, start);
    return false;
  }
  if (!convert()) {
    data_fail(ERR_OVERFLOW, position, start, true);
    return false;
  }
  return true;
}

}  // namespace

int64_t data_read_int64(const uint8_t* data, int64_t* position, int64_t end) {
  return data_read_whole(data, position, end, number_digits_to_int64) ? number_digit_state.signed_result : 0;
}

uint64_t data_read_uint64(const uint8_t* data, int64_t* position, int64_t end) {
  return data_read_whole(data, position, end, number_digits_to_uint64) ? number_digit_state.unsigned_result : 0;
}
