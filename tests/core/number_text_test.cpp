/*
 * Tests the runtime's number-to-text conversions: signed and unsigned integer forms, the single,
 * double and extended decimal forms, the hexadecimal, octal and binary digit texts of integers and
 * of long doubles, and the behaviour while an error is pending. Each conversion returns a
 * temporary string descriptor; take checks that it is temporary and takes its text, which the
 * helper's comment says also frees it. The fixture resets the runtime, installs fake dialogs and
 * records the temporary count in SetUp, and in TearDown requires that count to be back at its mark
 * and the string engine check to report nothing. Decimal forms are checked against fixed tables,
 * against the printf-built reference in number_reference, and by reading the text back.
 */
#include "runtime/core/number_text.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "tests/core/number_text_reference.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

// 2^63, the bound of the signed 64-bit range; the long double mantissa holds it and nearby values
// such as 2^63 - 1 and 2^63 - 1.5 exactly.
constexpr long double TWO63 = 9223372036854775808.0L;

// Takes the text of a temporary and frees it, so that long loops do not pile
// up temporaries.
std::string take(StringDescriptor* s) {
  // Every conversion result must be a temporary; this catches a form that hands back a descriptor
  // not marked as one.
  EXPECT_TRUE(s->temporary);
  return string_text_take(s);
}

std::string str_single(float v) { return take(number_str_single(v)); }
std::string str_double(double v) { return take(number_str_double(v)); }
// The extended form takes its long double by pointer, so the argument is a local copy whose
// address is passed.
std::string str_extended(long double v) { return take(number_str_float(&v)); }

// Random doubles: raw bit patterns (every exponent, subnormals included),
// short decimals, values next to powers of ten and whole numbers.
double random_double(std::mt19937_64& rng) {
  // Five generators are picked with equal odds; the default branch is the fifth.
  switch (rng() % 5) {
    case 0: {
      double d;
      // Random bit patterns with an all-ones exponent are infinities or NaNs and are drawn again,
      // so only finite values leave this branch.
      do {
        const uint64_t bits = rng();
        memcpy(&d, &bits, sizeof d);
      } while (!std::isfinite(d));
      return d;
    }
    case 1:
      // An integer in [-1000000, 1000000] over 10^k with k in 0..11, e.g. 1234 / 10^3 gives 1.234,
      // a short decimal that is rarely exact in binary.
      return double(int64_t(rng() % 2000001) - 1000000) / std::pow(10.0, double(rng() % 12));
    case 2: {
      // A power of ten from 10^-30 to 10^29, then 0 to 3 steps to neighbouring doubles toward zero
      // or upward, with a random sign; these sit where rounding may carry into the next power of
      // ten.
      const double p = std::pow(10.0, double(int(rng() % 60) - 30));
      double d = p;
      for (int k = int(rng() % 4); k > 0; k--) d = std::nextafter(d, (rng() & 1) ? 0.0 : 1e300);
      return (rng() & 1) ? -d : d;
    }
    case 3:
      // Shifting by 0..63 spreads magnitudes from one bit to 64 bits; with no shift and the top
      // bit set the cast gives a negative value.
      return double(int64_t(rng() >> (rng() % 64)));
    default:
      // A 53-bit integer scaled by 2^-150 through 2^49, so every mantissa bit can be set.
      return std::ldexp(double(rng() >> 11), int(rng() % 200) - 150);
  }
}

float random_single(std::mt19937_64& rng) {
  // One in three singles comes from raw 32-bit patterns, which reach float subnormals and
  // exponents that a narrowed double rarely hits.
  if (rng() % 3 == 0) {
    float f;
    do {
      const uint32_t bits = uint32_t(rng());
      memcpy(&f, &bits, sizeof f);
    } while (!std::isfinite(f));
    return f;
  }
  return float(random_double(rng));  // may overflow to infinity: callers skip those
}

class NumberText : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
    fake_dialogs_install();
    host_api.exit_process = unexpected_exit;  // no test here expects the process to end
    // TearDown compares against this mark, so each temporary a test creates and does not pass
    // through take shows up as a failure.
    mark_ = string_temp_count;
  }
  void TearDown() override {
    EXPECT_EQ(string_temp_count, mark_) << "a temporary was left behind";
    // A non-null result fails the test.
    EXPECT_EQ(string_engine_check(), nullptr);
    runtime_reset();
  }
  uint32_t mark_ = 0;
};

// ---- integer forms -------------------------------------------------------------------------

TEST_F(NumberText, IntegerFormsTable) {
  struct Case {
    const char* name;
    std::function<StringDescriptor*()> call;
    const char* want;
  };
  // Non-negative values, signed or unsigned, carry a leading space where negative ones carry a
  // minus sign.
  const Case cases[] = {
      {"int64 5", [] { return number_str_int64(5); }, " 5"},
      {"int64 -5", [] { return number_str_int64(-5); }, "-5"},
      {"int64 0", [] { return number_str_int64(0); }, " 0"},
      {"int64 min", [] { return number_str_int64(INT64_MIN); }, "-9223372036854775808"},
      {"int64 max", [] { return number_str_int64(INT64_MAX); }, " 9223372036854775807"},
      {"int32 min", [] { return number_str_int32(INT32_MIN); }, "-2147483648"},
      {"int32 -5", [] { return number_str_int32(-5); }, "-5"},
      {"int16 min", [] { return number_str_int16(INT16_MIN); }, "-32768"},
      {"int16 0", [] { return number_str_int16(0); }, " 0"},
      {"int8 255 as 8 bits", [] { return number_str_int8(int8_t(uint8_t(255))); }, "-1"},
      {"int8 -128", [] { return number_str_int8(INT8_MIN); }, "-128"},
      {"int8 5", [] { return number_str_int8(5); }, " 5"},
      {"uint64 max", [] { return number_str_uint64(UINT64_MAX); }, " 18446744073709551615"},
      {"uint64 0", [] { return number_str_uint64(0); }, " 0"},
      {"uint32 max", [] { return number_str_uint32(UINT32_MAX); }, " 4294967295"},
      {"uint16 max", [] { return number_str_uint16(UINT16_MAX); }, " 65535"},
      {"uint8 255", [] { return number_str_uint8(255); }, " 255"},
      {"uint8 5", [] { return number_str_uint8(5); }, " 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(take(c.call()), c.want) << c.name;
  // INT64_MIN has 19 digits plus the sign and UINT64_MAX has 20 digits plus the space.
  EXPECT_EQ(take(number_str_int64(INT64_MIN)).size(), 20u);
  EXPECT_EQ(take(number_str_uint64(UINT64_MAX)).size(), 21u);
}

// The forms print what "% i" and " %u" print with a 64-bit length modifier.
TEST_F(NumberText, IntegerFormsMatchFormattedPrintingOnRandomValues) {
  std::mt19937_64 rng(7);
  char want[32];
  for (int i = 0; i < 20000; i++) {
    const uint64_t u = rng() >> (rng() % 64);
    // v is u halved so it fits int64 at any shift, with a random sign; the narrowing casts below
    // give wrapped values for the 32- and 16-bit forms.
    const int64_t v = (rng() & 1) ? -int64_t(u >> 1) : int64_t(u >> 1);
    snprintf(want, sizeof want, "% " PRId64, v);
    ASSERT_EQ(take(number_str_int64(v)), want);
    snprintf(want, sizeof want, " %" PRIu64, u);
    ASSERT_EQ(take(number_str_uint64(u)), want);
    // The int16_t is promoted to int for the "% d" conversion, so the sign is kept.
    snprintf(want, sizeof want, "% d", int32_t(v));
    ASSERT_EQ(take(number_str_int32(int32_t(v))), want);
    snprintf(want, sizeof want, "% d", int16_t(v));
    ASSERT_EQ(take(number_str_int16(int16_t(v))), want);
    snprintf(want, sizeof want, " %u", uint32_t(u));
    ASSERT_EQ(take(number_str_uint32(uint32_t(u))), want);
    snprintf(want, sizeof want, " %u", unsigned(uint16_t(u)));
    ASSERT_EQ(take(number_str_uint16(uint16_t(u))), want);
  }
}

// ---- floating-point forms --------------------------------------------------------------------

TEST_F(NumberText, SingleFormTable) {
  struct Case {
    float v;
    const char* want;
  };
  // At most 7 significant digits, rounded; the fixed form is used while the exponent is at most 6
  // and the last digit lies no further than 8 places right of the point, as in the reference: 1e-7
  // has exponent -7 and one digit, -7 - 1 = -8, so fixed; 1.5e-7 has two digits, -7 - 2 = -9, so
  // exponent form.
  const Case cases[] = {
      {1.5f, " 1.5"},
      {-0.25f, "-.25"},
      {0.1f, " .1"},
      {1234567.0f, " 1234567"},
      {12345678.0f, " 1.234568E+07"},
      {1e7f, " 1E+07"},
      {1e-6f, " .000001"},
      {1e-7f, " .0000001"},
      {-1e-7f, "-.0000001"},
      {1.5e-7f, " 1.5E-07"},
      {1e-8f, " 1E-08"},
      {1.0f / 3.0f, " .3333333"},
      {-0.0f, " 0"},
      {0.0f, " 0"},
      {1.0f, " 1"},
      {100.0f, " 100"},
      {1000000.0f, " 1000000"},
      {12345675.0f, " 1.234568E+07"},  // a tie at the 7th digit: to even
      {12345665.0f, " 1.234566E+07"},
      {0.99999994f, " .9999999"},
      {9999999.5f, " 1E+07"},          // rounds into the next power of ten
      {std::numeric_limits<float>::max(), " 3.402823E+38"},
      {-std::numeric_limits<float>::denorm_min(), "-1.401298E-45"},
  };
  for (const Case& c : cases) EXPECT_EQ(str_single(c.v), c.want) << "value " << c.v;
}

TEST_F(NumberText, DoubleFormTable) {
  struct Case {
    double v;
    const char* want;
  };
  // Same rules with 16 digits, D as the letter, exponent at most 15 and the last digit at most 17
  // places right: 1e16 has exponent 16 and takes the D form, 1e-16 gives -16 - 1 = -17 and stays
  // fixed.
  const Case cases[] = {
      {0.1 + 0.2, " .3"},
      {1.0 / 3.0, " .3333333333333333"},
      {1e15, " 1000000000000000"},
      {1e16, " 1D+16"},
      {123456789012345678.0, " 1.234567890123457D+17"},
      {1e-5, " .00001"},
      {1e-300, " 1D-300"},
      {-1.5e-20, "-1.5D-20"},
      {0.9999999999999999, " 1"},
      {9.999999999999999e20, " 1D+21"},
      {0.7999999999999999, " .8"},
      {-0.0, " 0"},
      {2.5, " 2.5"},
      {-123.25, "-123.25"},
      {1e-16, " .0000000000000001"},   // last digit 17 places right of the point
      {1.5e-16, " 1.5D-16"},
      {1e-17, " 1D-17"},
      {1234567890123456.0, " 1234567890123456"},
      {1234567890123456.5, " 1234567890123456"},  // ties at the 16th digit go to even
      {1234567890123457.5, " 1234567890123458"},
      {0.1234567890123459, " .123456789012346"},  // a last digit 9 drops the digit
      {99.99999999999999, " 100"},
      {5578715041052119.0, " 5578715041052119"},  // a whole number keeps its units digit
      {9999999999999999.0, " 1D+16"},             // (the double is 10^16)
      {999999999999999.9, " 1000000000000000"},
      {std::numeric_limits<double>::max(), " 1.797693134862316D+308"},
      {std::numeric_limits<double>::denorm_min(), " 4.940656458412465D-324"},
      {-std::numeric_limits<double>::min(), "-2.225073858507201D-308"},
  };
  for (const Case& c : cases) EXPECT_EQ(str_double(c.v), c.want) << "value " << c.v;
}

// The long double is narrowed to the nearest double first, so its text never carries more than the
// double form's 16 digits.
TEST_F(NumberText, ExtendedFormIsTheDoubleFormOfTheNearestDouble) {
  const long double third = 1.0L / 3.0L;
  EXPECT_EQ(str_extended(third), " .3333333333333333");
  EXPECT_EQ(str_extended(-1.5e-20L), "-1.5D-20");
  EXPECT_EQ(str_extended(1e16L), " 1D+16");
  // 1 + 2^-60 is not a double: it rounds to 1.
  EXPECT_EQ(str_extended(1.0L + std::ldexp(1.0L, -60)), " 1");
  // Beyond the double range the nearest double is an infinity.
  EXPECT_EQ(str_extended(1e400L), " INF");
  EXPECT_EQ(str_extended(-1e400L), "-INF");
  // 1e-400 narrows to zero and prints as zero.
  EXPECT_EQ(str_extended(1e-400L), " 0");
}

// Infinities and NaN have a defined text with the sign position rule; a NaN
// has no sign.
TEST_F(NumberText, NonFiniteValuesHaveDefinedTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double v;
    const char* want;
  };
  // The sign of a NaN is ignored, so -nan prints like nan.
  const Case cases[] = {{inf, " INF"}, {-inf, "-INF"}, {nan, " NAN"}, {-nan, " NAN"}};
  for (const Case& c : cases) {
    EXPECT_EQ(str_double(c.v), c.want);
    EXPECT_EQ(str_single(float(c.v)), c.want);
    EXPECT_EQ(str_extended(static_cast<long double>(c.v)), c.want);
  }
  // A finite value formatted afterwards shows nothing of the earlier call.
  EXPECT_EQ(str_double(1e-300), " 1D-300");
  EXPECT_EQ(str_double(inf), " INF");
  EXPECT_EQ(str_single(1.5e-7f), " 1.5E-07");
}

TEST_F(NumberText, DecimalFormsMatchTheFormattedPrintingConstruction) {
  // The reference builds its texts with printf, which uses the decimal point of LC_NUMERIC; under
  // another locale the two would differ for a reason unrelated to the runtime.
  ASSERT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
  std::mt19937_64 rng(2024);
  for (int i = 0; i < 60000; i++) {
    const double d = random_double(rng);
    ASSERT_EQ(str_double(d), number_reference::printf_double(d)) << "double " << d;
    const float f = random_single(rng);
    // Narrowing a random double to float can overflow to infinity; those values have no reference
    // text and are skipped.
    if (std::isfinite(f)) {
      ASSERT_EQ(str_single(f), number_reference::printf_single(f)) << "single " << f;
    }
  }
}

// Sign position, digit count, and the text read back lies within half a unit
// of its last digit of the value.
void check_decimal_text(const std::string& text, long double value, int max_digits, char letter) {
  SCOPED_TRACE("text [" + text + "]");
  // Every zero, including negative zero, must be exactly " 0".
  if (value == 0) {
    ASSERT_EQ(text, " 0");
    return;
  }
  ASSERT_GE(text.size(), 2u);
  ASSERT_EQ(text[0], value < 0 ? '-' : ' ');
  ASSERT_NE(text.back(), ' ');
  std::string body = text.substr(1);
  int exponent = 0;
  const size_t letter_at = body.find(letter);
  std::string mantissa = body.substr(0, letter_at);
  if (letter_at != std::string::npos) {
    exponent = std::atoi(body.c_str() + letter_at + 1);
    // Counts the exponent digits after the letter and its sign: two unless the magnitude is 100 or
    // more, e.g. "D-300" has three.
    const size_t exp_digits = body.size() - letter_at - 2;
    ASSERT_EQ(exp_digits, std::abs(exponent) >= 100 ? 3u : 2u);
  }
  ASSERT_NE(mantissa.find_first_of("123456789"), std::string::npos);
  // A fraction starts at the point, as in "-.25", never with a 0.
  ASSERT_NE(mantissa[0], '0') << "leading zero";
  const size_t point = mantissa.find('.');
  int decimals = 0;
  if (point != std::string::npos) {
    decimals = int(mantissa.size() - point - 1);
    ASSERT_GT(decimals, 0);
    ASSERT_NE(mantissa.back(), '0') << "trailing zero after the point";
  }
  std::string digits;
  for (char c : mantissa) if (c != '.') digits += c;
  // Significant digits run from the first to the last non-zero digit, so ".00001" counts one digit
  // and "1000000000000000" counts one as well.
  const size_t first = digits.find_first_not_of('0');
  size_t last = digits.find_last_not_of('0');
  ASSERT_LE(int(last - first + 1), max_digits);

  std::string readable = text;
  // from_chars does not know D or E-as-letter-of-the-form spelling, so the letter is rewritten to
  // e.
  if (letter_at != std::string::npos) readable[1 + letter_at] = 'e';
  long double back = 0;
  // from_chars takes a leading minus but not a leading space, so the space is skipped.
  const char* begin = readable.c_str() + (readable[0] == ' ' ? 1 : 0);
  const auto r = std::from_chars(begin, readable.c_str() + readable.size(), back);
  ASSERT_EQ(r.ec, std::errc());
  ASSERT_EQ(r.ptr, readable.c_str() + readable.size());
  // Slack for the read-back itself: the 64-bit mantissa of long double.
  const long double half_unit = 0.5L * std::pow(10.0L, (long double)(exponent - decimals));
  const long double slack = std::fabs(value) * std::ldexp(1.0L, -60);
  EXPECT_LE(std::fabs(back - value), half_unit + slack) << "value " << (double)value;
}

TEST_F(NumberText, RandomDecimalTextsReadBackWithinHalfAUnitOfTheirLastDigit) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 50000; i++) {
    const double d = random_double(rng);
    check_decimal_text(str_double(d), d, 16, 'D');
    const float f = random_single(rng);
    if (std::isfinite(f)) check_decimal_text(str_single(f), f, 7, 'E');
    // A fatal assertion inside check_decimal_text returns only from that helper, so the loop stops
    // here after the first one.
    if (HasFatalFailure()) return;
  }
}

// A library that switches the C locale (to one with a decimal comma when one
// is installed) must not change a single text.
TEST_F(NumberText, TextsDoNotFollowTheCLocale) {
  const double values[] = {1.5, -0.25, 1.0 / 3.0, 123456789012345678.0, -1.5e-20, 1e15, 0.1 + 0.2, 2.5e-7};
  const int64_t whole[] = {1234567, -1234567890123LL, INT64_MIN};
  auto texts = [&] {
    std::vector<std::string> out;
    for (double v : values) {
      out.push_back(str_double(v));
      out.push_back(str_single(float(v)));
    }
    for (int64_t v : whole) out.push_back(take(number_str_int64(v)));
    return out;
  };
  const std::vector<std::string> before = texts();
  // The first name setlocale accepts is used; C.UTF-8 is last as a fallback that still switches
  // the locale but keeps a decimal point.
  const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8", "pt_BR.UTF-8",
                              "C.UTF-8"};
  const char* chosen = nullptr;
  for (const char* name : candidates) {
    if (setlocale(LC_ALL, name)) {
      chosen = name;
      break;
    }
  }
  ASSERT_NE(chosen, nullptr) << "not even C.UTF-8 is installed";
  // Whether the chosen locale really uses a comma decides if the printf check below applies.
  const bool decimal_comma = strcmp(localeconv()->decimal_point, ",") == 0;
  if (decimal_comma) {
    // The locale really changes formatted printing.
    char buf[16];
    snprintf(buf, sizeof buf, "%.1f", 1.5);
    EXPECT_STREQ(buf, "1,5");
  }
  RecordProperty("locale", chosen);
  printf("locale used: %s (decimal %s)\n", chosen, decimal_comma ? "comma" : "point");
  const std::vector<std::string> after = texts();
  // The C locale is restored before the comparison, so later tests, including the one that asserts
  // "C", run in it.
  setlocale(LC_ALL, "C");
  EXPECT_EQ(after, before);
}

// ---- digit texts -----------------------------------------------------------------------------

TEST_F(NumberText, DigitTextsTable) {
  struct Case {
    char kind;  // h, o, b
    int64_t v;
    int32_t width;
    std::string want;
  };
  // Width is in hex digits for h and in bits for o and b; non-negative values print without
  // padding, while a negative value fills its width, or the next of 16, 32 or 64 bits it needs,
  // e.g. -129 at 8 bits becomes 16 bits, "FF7F" and "1111111101111111".
  const Case cases[] = {
      {'h', 255, 2, "FF"},
      {'h', -1, 4, "FFFF"},
      {'h', -1, 8, "FFFFFFFF"},
      {'h', -128, 2, "80"},
      {'h', -129, 2, "FF7F"},
      {'h', -32769, 4, "FFFF7FFF"},
      {'h', 10, 2, "A"},
      {'h', 0, 8, "0"},
      {'h', INT64_MIN, 16, "8000000000000000"},
      {'h', INT64_MIN, 2, "8000000000000000"},
      {'h', -2147483649LL, 8, "FFFFFFFF7FFFFFFF"},
      {'h', 0x1234ABCD, 8, "1234ABCD"},
      {'h', -1, 20, std::string(16, 'F')},  // a width beyond 64 bits is 16 digits
      {'h', -1, 0, "F"},                    // a width below one digit is one digit
      {'o', 8, 8, "10"},
      {'o', -1, 16, "177777"},
      {'o', -1, 8, "377"},
      {'o', -1, 64, "1" + std::string(21, '7')},
      {'o', -1, 100, "1" + std::string(21, '7')},
      {'o', -129, 8, "177577"},
      {'o', 0, 32, "0"},
      {'b', 5, 8, "101"},
      {'b', -1, 8, "11111111"},
      {'b', -129, 8, "1111111101111111"},
      {'b', -32769, 16, "11111111111111110111111111111111"},
      {'b', -128, 8, "10000000"},
      {'b', 0, 8, "0"},
      {'b', -1, 100, std::string(64, '1')},
  };
  for (const Case& c : cases) {
    StringDescriptor* s = c.kind == 'h'   ? number_hex_string(c.v, c.width)
                          : c.kind == 'o' ? number_oct_string(c.v, c.width)
                                          : number_bin_string(c.v, c.width);
    EXPECT_EQ(take(s), c.want) << c.kind << " " << c.v << " width " << c.width;
  }
}

// Smallest two's-complement width among {width, then standard} that holds v.
int expected_bits(int64_t v, int width, const int (&standard)[3]) {
  // Only the lower bound is checked because the caller uses this for negative values only; e.g.
  // -129 at width 8 fails since -129 < -128, then 16 bits holds it.
  auto holds = [v](int bits) { return bits >= 64 || v >= -(int64_t{1} << (bits - 1)); };
  if (holds(width)) return width;
  for (int bits : standard)
    if (holds(bits)) return bits;
  return 64;
}

TEST_F(NumberText, RandomDigitTextsReadBackAsTwosComplement) {
  std::mt19937_64 rng(5);
  const int hex_widths[] = {2, 4, 8, 16};
  const int bit_widths[] = {8, 16, 32, 64};
  for (int i = 0; i < 30000; i++) {
    // An arithmetic shift of a random signed value gives both signs and magnitudes from 0 or -1 up
    // to the full range.
    const int64_t v = int64_t(rng()) >> (rng() % 64);
    struct Form {
      int base_bits;  // bits per digit
      int width;      // source width in bits
      std::string text;
      int standard[3];
    };
    const int hw = hex_widths[rng() % 4];
    const int bw = bit_widths[rng() % 4];
    // Hex widths are counted in digits, so the bit width is four times the digit count; all three
    // forms widen to 16, 32 and then 64 bits.
    const Form forms[] = {
        {4, hw * 4, take(number_hex_string(v, hw)), {16, 32, 64}},
        {3, bw, take(number_oct_string(v, bw)), {16, 32, 64}},
        {1, bw, take(number_bin_string(v, bw)), {16, 32, 64}},
    };
    for (const Form& f : forms) {
      SCOPED_TRACE("value " + std::to_string(v) + " width " + std::to_string(f.width) + " text " + f.text);
      ASSERT_FALSE(f.text.empty());
      uint64_t u = 0;
      // The radix is 16, 8 or 2 from the bits per digit, and the text is read as an unsigned
      // 64-bit value.
      const auto r = std::from_chars(f.text.data(), f.text.data() + f.text.size(), u, 1 << f.base_bits);
      ASSERT_EQ(r.ptr, f.text.data() + f.text.size());
      ASSERT_EQ(r.ec, std::errc());
      if (v >= 0) {
        EXPECT_EQ(u, uint64_t(v));
        EXPECT_TRUE(f.text == "0" || f.text[0] != '0') << "leading zero";
        continue;
      }
      const int bits = expected_bits(v, f.width, f.standard);
      // The digit count is the bit count rounded up to whole digits, e.g. 16 bits in octal need 6
      // digits, the first holding one bit.
      EXPECT_EQ(int(f.text.size()), (bits + f.base_bits - 1) / f.base_bits);
      // Sign-extends the text from its bit width back to int64 by shifting it up to bit 63 and
      // arithmetically down again.
      const int64_t back = bits == 64 ? int64_t(u) : int64_t(u << (64 - bits)) >> (64 - bits);
      EXPECT_EQ(back, v);
      EXPECT_EQ(u >> (bits - 1), 1u) << "the top bit of the text is the sign";
    }
    if (HasFailure()) return;
  }
}

TEST_F(NumberText, FloatDigitTextsRoundTiesToEvenAtWidth32) {
  struct Case {
    long double v;
    std::string hex;
    std::string oct;
    std::string bin;
  };
  // Width 32 with rounding to an integer, ties to even: 2.5 gives 2, 3.5 gives 4, -0.5 gives 0 and
  // prints as zero, -1.5 gives -2, "FFFFFFFE"; values past 32 bits use 64, as -2^63 + 1 shows.
  const Case cases[] = {
      {2.5L, "2", "2", "10"},
      {3.5L, "4", "4", "100"},
      {-0.5L, "0", "0", "0"},
      {-1.0L, "FFFFFFFF", "3" + std::string(10, '7'), std::string(32, '1')},
      {-1.5L, "FFFFFFFE", "3" + std::string(9, '7') + "6", std::string(31, '1') + "0"},
      {4294967296.0L, "100000000", "4" + std::string(10, '0'), "1" + std::string(32, '0')},
      {TWO63 - 1, "7FFFFFFFFFFFFFFF", std::string(21, '7'), std::string(63, '1')},
      {TWO63 - 1.5L, "7FFFFFFFFFFFFFFE", std::string(20, '7') + "6", std::string(62, '1') + "0"},
      {-TWO63 + 1, "8000000000000001", "1" + std::string(20, '0') + "1", "1" + std::string(62, '0') + "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(take(number_hex_string_float(&c.v)), c.hex) << (double)c.v;
    EXPECT_EQ(take(number_oct_string_float(&c.v)), c.oct) << (double)c.v;
    EXPECT_EQ(take(number_bin_string_float(&c.v)), c.bin) << (double)c.v;
  }
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(NumberText, FloatDigitTextsOutsideTheSigned64BitRangeRaiseOverflow) {
  // Just inside the bounds but rounding onto them (ties to even) is outside too.
  const long double bad[] = {TWO63, -TWO63, TWO63 - 0.5L, -TWO63 + 0.5L, 1e30L, -1e30L,
                             std::numeric_limits<long double>::infinity(),
                             std::numeric_limits<long double>::quiet_NaN()};
  using Fn = StringDescriptor* (*)(const long double*);
  const Fn fns[] = {number_hex_string_float, number_oct_string_float, number_bin_string_float};
  for (long double v : bad) {
    for (Fn fn : fns) {
      // Cleared before each call because a pending error makes every form return an empty text,
      // which would hide whether this call raised.
      error_state_reset();
      EXPECT_EQ(take(fn(&v)), "") << (double)v;
      EXPECT_EQ(error_pending.load(), ERR_OVERFLOW) << (double)v;
    }
  }
}

// ---- pending error -----------------------------------------------------------------------------

TEST_F(NumberText, EveryFormGivesAnEmptyTemporaryWhileAnErrorIsPending) {
  // The error is pending before any call, so each form below is checked for returning an empty
  // temporary without replacing it.
  error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  const long double x = 2.5L;
  const std::function<StringDescriptor*()> calls[] = {
      [] { return number_str_int64(5); },        [] { return number_str_int32(5); },
      [] { return number_str_int16(5); },        [] { return number_str_int8(5); },
      [] { return number_str_uint64(5); },       [] { return number_str_uint32(5); },
      [] { return number_str_uint16(5); },       [] { return number_str_uint8(5); },
      [] { return number_str_single(1.5f); },    [] { return number_str_double(1.5); },
      [&] { return number_str_float(&x); },      [] { return number_hex_string(255, 2); },
      [] { return number_oct_string(8, 8); },    [] { return number_bin_string(5, 8); },
      [&] { return number_hex_string_float(&x); }, [&] { return number_oct_string_float(&x); },
      [&] { return number_bin_string_float(&x); },
  };
  for (const auto& call : calls) EXPECT_EQ(take(call()), "");
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);  // the first error stays
}

}  // namespace
