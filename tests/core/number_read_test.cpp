/*
 * Tests the runtime's number reading along three paths: free text to an extended value, a decimal
 * scanner that gives single, double and extended results, and the read-statement readers that walk
 * comma-separated program data. A data item is first parsed by number_parse_data into the shared
 * number_digit_state (digits, exponent, sign, base). The digit converters then turn that state
 * into float, int64 or uint64 results. data_read_number and its siblings do both steps, check the
 * target's range, move the position and report failures through error_pending. Reference values
 * come from tables or from the C library's strto*_l in the "C" locale, compared bit for bit.
 */
#include "runtime/core/number_read.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "tests/support/runtime_setup.h"
#include "tests/support/temp_dir.h"

namespace {

// A type code is a bit size in the low bits, ORed with NUMBER_TYPE_UNSIGNED or NUMBER_TYPE_FLOAT.
// S1 is a one-bit signed target: TypedDataReads accepts only 0 and -1 for it and reports "1" as
// out of range.
constexpr uint32_t S1 = 1;
constexpr uint32_t S8 = 8;
constexpr uint32_t S16 = 16;
constexpr uint32_t S32 = 32;
constexpr uint32_t U8 = 8 | NUMBER_TYPE_UNSIGNED;
constexpr uint32_t U16 = 16 | NUMBER_TYPE_UNSIGNED;
constexpr uint32_t U32 = 32 | NUMBER_TYPE_UNSIGNED;
constexpr uint32_t SINGLE = 32 | NUMBER_TYPE_FLOAT;
constexpr uint32_t DOUBLE = 64 | NUMBER_TYPE_FLOAT;
// A data read into EXTENDED still gets double range and precision: TypedDataReads expects 1E300
// rounded as a double and an error for 1.8E308.
constexpr uint32_t EXTENDED = 256 | NUMBER_TYPE_FLOAT;

constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
// Expected result for texts whose value is beyond the extended range, with the sign kept.
const long double INF_L = std::numeric_limits<long double>::infinity();

// Passes the bytes with an explicit length, the form number_parse_text_bytes takes.
long double parse_text(const std::string& s) {
  return number_parse_text_bytes(reinterpret_cast<const uint8_t*>(s.data()), int64_t(s.size()));
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The C library's own reading of a plain decimal text, in the "C" locale.
long double library_extended(const std::string& s) {
  // A private "C" locale makes the reference read '.' as the decimal point even while GermanLocale
  // has changed the process locale. It is freed after each call.
  locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const long double v = strtold_l(s.c_str(), nullptr, c);
  freelocale(c);
  return v;
}

std::string text_of(long double v) {
  char buf[128];
  // to_chars without a format or precision writes the shortest text that reads back to the same
  // value. That makes it a round-trip source for TextToNumberRoundTripsRandomValues.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Resetting before and after each test keeps a pending error or leftover strings from one test out
// of the next.
class NumberRead : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
  }
  void TearDown() override { runtime_reset(); }
};

// ---- text to number --------------------------------------------------------------------------

TEST_F(NumberRead, TextToNumberTable) {
  // One free-text case: the input, the value expected and the error_pending code expected after
  // the read (0 for none).
  struct Case {
    std::string text;
    long double want;
    int32_t error;
  };
  // Sixteen hex F digits are 64 set bits, which read back as the signed value -1.
  const std::string sixteen_f(16, 'F');
  // Blanks and tabs are skipped anywhere in a decimal text ("  12 34" gives 1234, "- 7" gives -7).
  // Reading stops at the first character that cannot continue the number, and a second sign gives
  // 0. A prefix (&H, &O, &B) is only recognised before any sign, and no blank may follow it. A
  // prefixed value fills 64 bits as a two's complement pattern. A value needing a 65th significant
  // bit raises ERR_OVERFLOW and reads 0.
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 0, 0},
      {"-&H10", 0, 0},
      {"  12 34", 1234, 0},
      {"1\t2", 12, 0},
      {"12%", 12, 0},
      {"12abc", 12, 0},
      {"1.5E3", 1500, 0},
      {"1.5e3", 1500, 0},
      {"1.5D3", 1500, 0},
      {"1.5d+3", 1500, 0},
      {"15E-3", 0.015L, 0},
      {"0.015E-1", 0.0015L, 0},
      {".5", 0.5L, 0},
      {"-.5", -0.5L, 0},
      {"+7", 7, 0},
      {"- 7", -7, 0},
      {"--7", 0, 0},
      {"+-7", 0, 0},
      {"-0", 0, 0},
      {"-0.000", 0, 0},
      {"000123", 123, 0},
      {"1.2.3", 1.2L, 0},
      {"1E2E3", 100, 0},
      {"1E2.5", 100, 0},
      {"1E", 1, 0},
      {"1E-", 1, 0},
      {"1E+2-3", 100, 0},
      {"5E-1", 0.5L, 0},
      {"1E12", 1e12L, 0},       // the written exponent is read digit after digit
      {"2.5E-11", 2.5e-11L, 0},
      {"1E0000000000000000000000005", 1e5L, 0},
      // At most 18 exponent digits; the nineteenth ends the number.
      {"1E-1234567890123456789", 0, 0},
      {"1E1234567890123456789", INF_L, 0},
      {"-1E999999", -INF_L, 0},
      {"123456789012345678", 123456789012345678.0L, 0},
      {"9223372036854775807", 9223372036854775807.0L, 0},
      {"9223372036854775808", 9223372036854775808.0L, 0},
      {"-9223372036854775808", -9223372036854775808.0L, 0},
      {"18446744073709551615", 18446744073709551615.0L, 0},
      {"99999999999999999999999", 99999999999999999999999.0L, 0},
      {"0.1", 0.1L, 0},
      {"3.14159265358979323846264338327950288", 3.14159265358979323846264338327950288L, 0},
      {"1.18973149535723176502E+4932", std::numeric_limits<long double>::max(), 0},
      {"3.6451995318824746025E-4951", std::numeric_limits<long double>::denorm_min(), 0},
      // Prefixed numbers.
      {"&HFF", 255, 0},
      {"&hff", 255, 0},
      {"  &H10", 16, 0},
      {"&H", 0, 0},
      {"&H1", 1, 0},
      {"&", 0, 0},
      {"&X12", 0, 0},
      {"&H 10", 0, 0},
      {"&O777", 511, 0},
      {"&o17", 15, 0},
      {"&O8", 0, 0},
      {"&B101", 5, 0},
      {"&b1012", 5, 0},
      {"&H1G", 1, 0},
      {"&H" + sixteen_f, -1, 0},
      {"&H0000" + sixteen_f, -1, 0},               // leading zeros do not count
      {"&H1" + sixteen_f, 0, ERR_OVERFLOW},        // 17 significant digits
      {"&H8000000000000000", -9223372036854775808.0L, 0},
      {"&O1" + std::string(21, '7'), -1, 0},       // 22 digits, first 1: 64 bits
      {"&O2" + std::string(21, '0'), 0, ERR_OVERFLOW},
      {"&O" + std::string(23, '1'), 0, ERR_OVERFLOW},
      {"&B" + std::string(64, '1'), -1, 0},
      {"&B1" + std::string(64, '0'), 0, ERR_OVERFLOW},
  };
  // The error is reset per case because a pending error makes parse_text answer 0 (see
  // ReadersDoNothingWhileAnErrorIsPending), which would spoil every later case.
  for (const Case& c : cases) {
    error_state_reset();
    const long double got = parse_text(c.text);
    EXPECT_EQ(got, c.want) << "text [" << c.text << "]";
    // error_pending is read with load() and compared with the case's code.
    EXPECT_EQ(error_pending.load(), c.error) << "text [" << c.text << "]";
  }
}

TEST_F(NumberRead, TextToNumberOfRuntimeStrings) {
  // The allocator and string engine must be set up before string_new_copy_text can build a runtime
  // string.
  cmem_init();
  string_engine_init();
  StringDescriptor* s = string_new_copy_text("  -1.25E2xyz");
  // The runtime-string reader follows the byte reader's rules: leading blanks are skipped, the
  // number ends at "x", and -1.25E2 gives -125.
  EXPECT_EQ(number_parse_text(s), -125.0L);
  StringDescriptor* empty = string_new_copy(nullptr, 0);
  EXPECT_EQ(number_parse_text(empty), 0.0L);
  // A null descriptor reads as 0, the same as an empty string.
  EXPECT_EQ(number_parse_text(nullptr), 0.0L);
  // A pending error: answers 0 without looking.
  error_raise(ERR_TYPE_MISMATCH);
  // The string would read -125 otherwise, so this 0 comes only from the pending error. The error
  // stays pending afterwards.
  EXPECT_EQ(number_parse_text(s), 0.0L);
  EXPECT_EQ(error_pending.load(), ERR_TYPE_MISMATCH);
  // Runs before the fixture's reset, as in NumberReadStrings::TearDown.
  string_temps_release(0, 0);
}

// Digit texts far beyond any fixed buffer: the value stays exact.
TEST_F(NumberRead, TextToNumberOfLongDigitTexts) {
  // 301 and 1000 significant digits.
  EXPECT_EQ(parse_text("1" + std::string(300, '0')), 1e300L);
  std::string many;
  // The digits cycle 1 to 9 with no zeros, so all 1000 of them are significant and none can be
  // trimmed.
  for (int i = 0; i < 1000; ++i) many += char('1' + i % 9);
  // With E-1100 the value is about 1.23E-101, so the exponent has to be applied to the full-length
  // digit string.
  EXPECT_EQ(parse_text(many + "E-1100"), library_extended(many + "E-1100"));
  EXPECT_EQ(parse_text("0." + many), library_extended("0." + many));
  // 400 zeros after the point before the first significant digit.
  EXPECT_EQ(parse_text("0." + std::string(400, '0') + "25"), library_extended("25E-402"));
  // 5000 integer digits: beyond the extended range.
  EXPECT_EQ(parse_text(std::string(5000, '9')), INF_L);

  // 1 + 2^-64 lies halfway between 1 and the next extended value 1 + 2^-63;
  // ties go to the even neighbour, 1. A single non-zero digit far behind it
  // (beyond every digit that is kept) lifts it above the midpoint.
  const std::string midpoint = "1.0000000000000000000542101086242752217003726400434970855712890625";
  // With a 64-bit significand, the next extended value above 1 is 1 + 2^-63. The midpoint text is
  // exactly 1 + 2^-64.
  const long double one_up = 1.0L + 0x1p-63L;
  // An exact tie rounds to the neighbour with an even last bit, which is 1.
  EXPECT_EQ(parse_text(midpoint), 1.0L);
  // One non-zero digit after 20000 zeros puts the value just above the midpoint, so it rounds up.
  // That digit lies beyond any fixed digit buffer and must still be seen.
  EXPECT_EQ(parse_text(midpoint + std::string(20000, '0') + "1"), one_up);
  // Trailing zeros alone add nothing, so the tie stands and the result stays 1.
  EXPECT_EQ(parse_text(midpoint + std::string(20000, '0')), 1.0L);
  // The same holds below zero, and an explicit E0 after the long tail changes nothing: the value
  // rounds up in magnitude to -(1 + 2^-63).
  EXPECT_EQ(parse_text("-" + midpoint + std::string(13000, '0') + "7E0"), -one_up);
}

// Any value's shortest text reads back as that value.
TEST_F(NumberRead, TextToNumberRoundTripsRandomValues) {
  // A fixed seed makes every run check the same values.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    // Random finite extended values over the whole range, normal and subnormal
    // (the explicit integer bit set exactly for the normal ones).
    const uint16_t biased = uint16_t(rng() % 0x7FFF);
    uint64_t mantissa = rng();
    // The x87 extended format has an explicit integer bit. It is cleared for exponent 0
    // (subnormals) and set otherwise, so only proper normal and subnormal encodings are made.
    mantissa = biased == 0 ? mantissa & ~(uint64_t{1} << 63) : mantissa | uint64_t{1} << 63;
    const uint16_t sign_exponent = uint16_t(biased | (rng() & 1) << 15);
    // The 80-bit layout is the 8-byte significand followed by 2 bytes of sign and exponent. The
    // remaining bytes of the long double stay zero.
    unsigned char raw[sizeof(long double)] = {};
    memcpy(raw, &mantissa, 8);
    memcpy(raw + 8, &sign_exponent, 2);
    long double x;
    // Copying through bytes builds the value without reinterpreting pointers.
    memcpy(&x, raw, sizeof x);
    ASSERT_TRUE(std::isfinite(x));
    const std::string t = text_of(x);
    ASSERT_EQ(parse_text(t), x) << t;
  }
  for (int i = 0; i < 20000; ++i) {
    const int64_t v = int64_t(rng());
    // Every int64 fits in the 64-bit extended significand, so its decimal text must read back
    // exactly.
    ASSERT_EQ(parse_text(std::to_string(v)), static_cast<long double>(v)) << v;
    // rng()>>11 keeps 53 bits, which is a double's precision. The scale runs from 2^-100 to 2^99.
    const double d = std::ldexp(double(rng() >> 11), int(rng() % 200) - 100);
    char fixed[512];
    // 25 digits after the point may cut off a small value's exact expansion, so the expected value
    // is the library's reading of that same text, not d itself.
    snprintf(fixed, sizeof fixed, "%.25Lf", static_cast<long double>(d));
    ASSERT_EQ(parse_text(fixed), library_extended(fixed)) << fixed;
  }
}

// Random decimal texts with blanks scattered in agree with the C library's
// reading of the same text without blanks.
TEST_F(NumberRead, TextToNumberAgreesWithLibraryOnRandomTexts) {
  std::mt19937_64 rng(77);
  // Returns n random decimal digits, leading zeros allowed.
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char('0' + rng() % 10);
    return s;
  };
  for (int i = 0; i < 30000; ++i) {
    std::string plain;
    // About a third of the texts get a sign. The whole and fraction parts each have 0 to 24
    // digits, and the exponent runs from 0 to 4999.
    if (rng() % 3 == 0) plain += rng() % 2 ? "-" : "+";
    plain += digits(int(rng() % 25));
    if (rng() % 2) plain += "." + digits(int(rng() % 25));
    if (rng() % 2) {
      plain += "E";
      if (rng() % 2) plain += rng() % 2 ? "-" : "+";
      plain += std::to_string(rng() % 5000);
    }
    std::string spaced;
    for (char c : plain) {
      // Before roughly one character in eight, a blank or tab is inserted. parse_text must skip
      // these, while the library reads the plain text.
      if (rng() % 8 == 0) spaced += rng() % 2 ? ' ' : '\t';
      spaced += c;
    }
    const long double want = library_extended(plain);
    const long double got = parse_text(spaced);
    ASSERT_EQ(got, want) << "[" << spaced << "] got " << text_of(got) << " want " << text_of(want);
    // (A text without a non-zero digit reads as plain 0, the library may say -0.)
    if (got != 0) {
      ASSERT_EQ(std::signbit(got), std::signbit(want)) << "[" << spaced << "]";
    }
  }
}

// ---- locale independence ---------------------------------------------------------------------

// Builds a German locale (comma as decimal point) in a scratch folder and
// makes it the process locale the way a library would: setlocale(LC_ALL, "").
class GermanLocale {
 public:
  // Compiles a de_DE locale into a scratch folder with localedef. If that fails, the constructor
  // returns before touching the environment and active() stays false.
  GermanLocale() {
    dir_ = test_temp_dir_make("locale_");
    const std::string cmd =
        "localedef -i de_DE -f UTF-8 " + dir_ + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    // Records whether LOCPATH and LC_ALL were set, and their values, so the destructor can put
    // them back or unset them.
    const char* old_locpath = getenv("LOCPATH");
    const char* old_all = getenv("LC_ALL");
    saved_locpath_ = old_locpath ? old_locpath : "";
    had_locpath_ = old_locpath != nullptr;
    saved_all_ = old_all ? old_all : "";
    had_all_ = old_all != nullptr;
    setenv("LOCPATH", dir_.c_str(), 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    // Counts as active only if setlocale accepted the environment and the decimal point really
    // became a comma.
    active_ = setlocale(LC_ALL, "") != nullptr && strcmp(localeconv()->decimal_point, ",") == 0;
  }
  ~GermanLocale() {
    // Resets the process locale to "C" first. It then sets or unsets LOCPATH and LC_ALL according
    // to the saved flags, and removes the scratch folder if one was made.
    setlocale(LC_ALL, "C");
    if (had_locpath_) setenv("LOCPATH", saved_locpath_.c_str(), 1);
    else unsetenv("LOCPATH");
    if (had_all_) setenv("LC_ALL", saved_all_.c_str(), 1);
    else unsetenv("LC_ALL");
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  bool active() const { return active_; }

 private:
  std::string dir_, saved_locpath_, saved_all_;
  bool had_locpath_ = false, had_all_ = false, active_ = false;
};

TEST_F(NumberRead, ResultsDoNotDependOnTheProcessLocale) {
  // The texts include long fractions, large exponents and a 41-digit integer part, so both reading
  // paths are exercised under the comma locale.
  const std::vector<std::string> texts = {
      "1.5",  "3.14159265358979323846264338327950288", "0.000123456789012345678901E-30",
      "2.5E-11", "-1.25E+300", "1" + std::string(40, '0') + ".5", "6.02214076E23"};
  std::vector<long double> text_values, data_values;
  for (const std::string& t : texts) {
    text_values.push_back(parse_text(t));
    int64_t pos = 0;
    // Each text is also read as a data item into a DOUBLE target, starting at position 0.
    data_values.push_back(data_read_number(bytes(t), &pos, int64_t(t.size()), DOUBLE));
  }
  // The reference reads in the "C" locale must all succeed before the locale is switched.
  ASSERT_EQ(error_pending.load(), 0);
  // Sanity: the values are not what a comma-reading parser would give.
  EXPECT_EQ(text_values[0], 1.5L);

  GermanLocale german;
  // Without localedef or de_DE sources the test is skipped rather than failed.
  if (!german.active()) GTEST_SKIP() << "no German locale could be made";
  char probe[32];
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  // This proves the C library now formats with a comma. Equal results below therefore show that
  // neither reader depends on the process locale.
  ASSERT_STREQ(probe, "1,5");  // the library really reads and writes commas now
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(parse_text(texts[i]), text_values[i]) << texts[i];
    int64_t pos = 0;
    EXPECT_EQ(data_read_number(bytes(texts[i]), &pos, int64_t(texts[i].size()), DOUBLE),
              data_values[i])
        << texts[i];
  }
  EXPECT_EQ(error_pending.load(), 0);
}

// ---- decimal texts to binary -------------------------------------------------------------------

float scan_single(const std::string& t) { return number_scan_single(t.data(), t.data() + t.size()); }
// The scanners take begin and end pointers, so the text needs no terminating zero.
double scan_double(const std::string& t) { return number_scan_double(t.data(), t.data() + t.size()); }

// The C library's reading of a text in the "C" locale (the reference).
float library_single(const std::string& t) {
  locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // The same private-locale pattern as library_extended, for float.
  const float v = strtof_l(t.c_str(), nullptr, c);
  freelocale(c);
  return v;
}
double library_double(const std::string& t) {
  locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const double v = strtod_l(t.c_str(), nullptr, c);
  freelocale(c);
  return v;
}

// Equal in every bit: the sign of a zero and of an infinity count.
template <typename T>
bool same_bits(T a, T b) {
  // Compares the raw bytes, so +0 and -0 differ and infinities must have the same sign.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(NumberRead, ScannerEdgesOfTheDecimalForm) {
  // For a single, the largest finite value is about 3.4028235E38, and half of denorm_min (2^-149)
  // is about 7.006E-46. For a double, the largest is 1.7976931348623157E308 and half of denorm_min
  // is about 2.47E-324. These boundaries place the cases below.
  const float finf = std::numeric_limits<float>::infinity();
  const double dinf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    float single;
    double dbl;
  };
  // The scanner accepts only a plain decimal form. A leading "+", a blank or "0x" ends it at once
  // ("0x10" reads the 0 and stops). A text with no digits gives +0, while "-0" keeps its sign.
  const Case cases[] = {
      // No digit at the start: +0, not -0.
      {"", 0.0f, 0.0},
      {"-", 0.0f, 0.0},
      {".", 0.0f, 0.0},
      {"-.", 0.0f, 0.0},
      {"-0", -0.0f, -0.0},
      {"0.", 0.0f, 0.0},
      {".5", 0.5f, 0.5},
      {"1.", 1.0f, 1.0},
      // An exponent letter or sign without digits ends the number before it.
      {"1E", 1.0f, 1.0},
      {"1e-", 1.0f, 1.0},
      {"1E+", 1.0f, 1.0},
      {"25E-1x", 2.5f, 2.5},
      // Beyond the range: infinity; below it: zero; the sign kept.
      {"1E400", finf, dinf},
      {"-1E400", -finf, -dinf},
      {"1E99999999999999999999", finf, dinf},
      {"1E-400", 0.0f, 0.0},
      {"-1E-400", -0.0f, -0.0},
      {"-0.000001E-99999999999999999999", -0.0f, -0.0},
      {"3.4028236E38", finf, 3.4028236e38},
      {"-3.40282357E38", -finf, -3.40282357e38},
      {"1.797693135E308", finf, dinf},
      {"2E-324", 0.0f, 0.0},
      {"-2E-324", -0.0f, -0.0},
      {"3E-324", 0.0f, std::numeric_limits<double>::denorm_min()},
      {"7E-46", 0.0f, 7e-46},
      {"7.1E-46", std::numeric_limits<float>::denorm_min(), 7.1e-46},
      // Decimal only.
      {"0x10", 0.0f, 0.0},
      {"+1", 0.0f, 0.0},
      {" 1", 0.0f, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    EXPECT_TRUE(same_bits(scan_single(c.text), c.single)) << scan_single(c.text);
    EXPECT_TRUE(same_bits(scan_double(c.text), c.dbl)) << scan_double(c.text);
  }
  const std::string text = "-1.5E3";
  // The extended scanner takes a zero-terminated text with no end pointer. It gives infinity past
  // the range and denorm_min at the smallest subnormal.
  EXPECT_EQ(number_scan_extended(text.c_str()), -1500.0L);
  EXPECT_EQ(number_scan_extended("1E5000"), INF_L);
  EXPECT_EQ(number_scan_extended("3.6451995318824746025E-4951"),
            std::numeric_limits<long double>::denorm_min());
}

// Random decimal texts of every shape the readers hand over, and texts at
// the points where rounding is hardest (halfway between two neighbours, at
// the edges of the range), read exactly as the C library reads them.
TEST_F(NumberRead, ScannerAgreesWithTheLibraryBitForBit) {
  std::mt19937_64 rng(4242);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char('0' + rng() % 10);
    return s;
  };
  std::vector<std::string> texts;
  // The spans put exponents near 1, near the double overflow and underflow edges, and far beyond
  // both. One of the five is chosen per text.
  const int exponent_spans[][2] = {{0, 9}, {30, 50}, {290, 330}, {300, 400}, {0, 99999}};
  for (int i = 0; i < 60000; ++i) {
    std::string t;
    if (rng() % 2) t += "-";
    // Most texts have fewer than 12 whole digits, and about a quarter have up to 59.
    const int whole = int(rng() % 4 == 0 ? rng() % 60 : rng() % 12);
    t += digits(whole);
    if (rng() % 2) t += "." + digits(int(rng() % 4 == 0 ? rng() % 60 : rng() % 12));
    if (rng() % 3) {
      t += rng() % 2 ? "E" : "e";
      const int r = int(rng() % 3);
      if (r) t += r == 1 ? "-" : "+";
      const int* span = exponent_spans[rng() % 5];
      // In about one text in sixteen the exponent letter has no digits, so the scanner must stop
      // before the letter.
      if (rng() % 16) t += std::to_string(span[0] + int(rng() % uint64_t(span[1] - span[0] + 1)));
    }
    texts.push_back(t);
  }
  // Halfway points between neighbouring doubles and floats, written out
  // exactly, and the same nudged up or down in a far digit.
  for (int i = 0; i < 6000; ++i) {
    // Adding 2^52 gives a full 53-bit significand. The scale 2^-1126 to 2^973 reaches from below
    // the subnormals to beyond the double range.
    const double d = std::ldexp(double(rng() >> 11) + 0x1p52, int(rng() % 2100) - 1126);
    const double up = std::nextafter(d, std::numeric_limits<double>::infinity());
    // The float version uses a 24-bit significand, scaled from 2^-172 to 2^127.
    const float f = std::ldexp(float(rng() >> 40) + 0x1p23f, int(rng() % 300) - 172);
    const float fup = std::nextafter(f, std::numeric_limits<float>::infinity());
    // Each neighbour sum needs only 54 bits for doubles or 25 bits for floats, so the midpoint is
    // exact in the 64-bit extended significand. Infinite neighbours give a non-finite midpoint,
    // which the next line skips.
    for (long double mid : {(static_cast<long double>(d) + up) / 2, (double(f) + double(fup)) / 2.0L}) {
      if (!std::isfinite(mid)) continue;
      char buf[1200];
      // A binary midpoint has a finite decimal expansion. 780 digits after the point are enough to
      // write each one exactly, even at the subnormal end.
      snprintf(buf, sizeof buf, "%.*Le", 780, mid);
      std::string exact = buf;
      const size_t e = exact.find('e');
      std::string mantissa = exact.substr(0, e);
      while (mantissa.back() == '0') mantissa.pop_back();
      const std::string exponent = exact.substr(e);
      texts.push_back(mantissa + exponent);
      // A far non-zero digit lifts the text just above the exact tie.
      texts.push_back(mantissa + "00000000000000000001" + exponent);
      std::string below = mantissa;  // the last digit one lower, nines after it
      // The last non-zero digit is lowered by one and nines are appended, which puts the text just
      // below the tie. Zeros and the point are skipped when looking for that digit.
      size_t k = below.size() - 1;
      while (below[k] == '0' || below[k] == '.') --k;
      below[k] = char(below[k] - 1);
      texts.push_back(below + "9999999999" + exponent);
    }
  }
  // The edges of the range.
  texts.insert(texts.end(), {
      "1.7976931348623157E308", "1.7976931348623158E308", "1.797693134862315807E308",
      "1.7976931348623158079372897140530341507993413271003782693617377898044496829276475094665E308",
      "1.7976931348623158079372897140530341507993413271003782693617377898044496829276475094664E308",
      "4.9406564584124654E-324", "2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818081799618989828234772285886546332835517796989819938739800539093906315035659515570226392290858392449105184435931802849936536152500319370457678249219365623669863658480757001585769269903706311928279558551332927834338409351978015531246597263579574622766465272827220056374006485499977096599470454020828166226237857393450736339007967761930577506740176324673600968951340535537458516661134223766678604162159680461914467291840300530057530849048765391711386591646239524912623653881879636239373280423891018672348497668235089863388587925628302755995657524455507255189313690836254779186948667994968324049705821028513185451396213837722826145437693412532098591327667236328125E-324",
      "2.4703282292062328E-324", "2.4703282292062327E-324", "-2.4703282292062328E-324",
      "3.4028234663852886E38", "3.40282356779733661637539395458142568447E38",
      "3.40282356779733661637539395458142568448E38", "1.40129846432481707092E-45",
      "7.00649232162408535461E-46", "7.00649232162408535462E-46", "-7.00649232162408535462E-46",
  });
  for (const std::string& t : texts) {
    // The first mismatch stops the test, and the message gives both values.
    ASSERT_TRUE(same_bits(scan_single(t), library_single(t)))
        << "single [" << t << "] got " << scan_single(t) << " want " << library_single(t);
    ASSERT_TRUE(same_bits(scan_double(t), library_double(t)))
        << "double [" << t << "] got " << scan_double(t) << " want " << library_double(t);
  }
}

// ---- data items into the digit state ---------------------------------------------------------

TEST_F(NumberRead, DataItemsFillTheDigitState) {
  // Expected contents of number_digit_state after a successful parse. Fields after status are not
  // checked when status is not OK.
  struct Case {
    std::string item;
    int32_t status;
    std::string digits;
    int64_t exponent;
    uint8_t negative;
    uint8_t base;
  };
  // Decimal digits lose leading zeros but keep trailing ones, and exponent is the power of ten of
  // the first digit. For "-0012.3400E+2", 1234 is 1.2340E3, giving digits "123400" and exponent 3.
  // A zero item comes back with no digits and no sign. Prefixed digits are stored as written,
  // leading zeros and letter case included, with exponent 0. The limits are 256 digits (a trailing
  // zero after the point counts, leading decimal zeros do not; every prefixed digit counts) and 18
  // exponent digits after leading zeros. Unlike free text, a blank inside an item is a syntax
  // error.
  const Case cases[] = {
      {"-0012.3400E+2", 0, "123400", 3, 1, NUMBER_BASE_DECIMAL},
      {".0012", 0, "12", -3, 0, NUMBER_BASE_DECIMAL},
      {"0.5", 0, "5", -1, 0, NUMBER_BASE_DECIMAL},
      {"120", 0, "120", 2, 0, NUMBER_BASE_DECIMAL},
      {"1E12", 0, "1", 12, 0, NUMBER_BASE_DECIMAL},
      {"1e-0012", 0, "1", -12, 0, NUMBER_BASE_DECIMAL},
      {"1D5", 0, "1", 5, 0, NUMBER_BASE_DECIMAL},
      {"-0.000", 0, "", 0, 0, NUMBER_BASE_DECIMAL},
      {"-", 0, "", 0, 0, NUMBER_BASE_DECIMAL},
      {"+.5#", 0, "5", -1, 0, NUMBER_BASE_DECIMAL},
      {"7~%", 0, "7", 0, 0, NUMBER_BASE_DECIMAL},
      {"1E", 0, "1", 0, 0, NUMBER_BASE_DECIMAL},
      {"&h00fF", 0, "00fF", 0, 0, NUMBER_BASE_HEX},
      {"&O17&", 0, "17", 0, 0, NUMBER_BASE_OCTAL},
      {"&B0101!#", 0, "0101", 0, 0, NUMBER_BASE_BINARY},
      {"&H", 0, "", 0, 0, NUMBER_BASE_HEX},
      {"1E" + std::string(18, '9'), 0, "1", 999999999999999999, 0, NUMBER_BASE_DECIMAL},
      {"1E000" + std::string(18, '9'), 0, "1", 999999999999999999, 0, NUMBER_BASE_DECIMAL},
      {"1E" + std::string(19, '9'), NUMBER_PARSE_TOO_MANY_DIGITS, "", 0, 0, 0},
      {std::string(256, '7'), 0, std::string(256, '7'), 255, 0, NUMBER_BASE_DECIMAL},
      {"0000" + std::string(256, '7') + ".", 0, std::string(256, '7'), 255, 0, 0},
      {std::string(256, '7') + ".0", NUMBER_PARSE_TOO_MANY_DIGITS, "", 0, 0, 0},
      {std::string(257, '7'), NUMBER_PARSE_TOO_MANY_DIGITS, "", 0, 0, 0},
      {"." + std::string(257, '7'), NUMBER_PARSE_TOO_MANY_DIGITS, "", 0, 0, 0},
      {"&H" + std::string(256, 'F'), 0, std::string(256, 'F'), 0, 0, NUMBER_BASE_HEX},
      {"&H" + std::string(257, '0'), NUMBER_PARSE_TOO_MANY_DIGITS, "", 0, 0, 0},
      {"", NUMBER_PARSE_NOTHING_LEFT, "", 0, 0, 0},
      // Syntax errors.
      {"1 2", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"1-", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"1E5E", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"1E+-5", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"1.2.3", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"5%.", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"5%1", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"5%E", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"abc", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"1&H1", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"&", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"&,", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"&X1", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"&H1G", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"&H1%1", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"&O8", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"&B2", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
      {"&H-1", NUMBER_PARSE_SYNTAX, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t pos = 0;
    // number_parse_data reads a single item. On success it leaves pos at the item's end, which is
    // checked below.
    const int32_t status = number_parse_data(bytes(c.item), &pos, int64_t(c.item.size()));
    ASSERT_EQ(status, c.status) << "item [" << c.item << "]";
    if (status != NUMBER_PARSE_OK) continue;
    const NumberDigitState& s = number_digit_state;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.digits), s.count), c.digits)
        << "item [" << c.item << "]";
    EXPECT_EQ(s.exponent, c.exponent) << "item [" << c.item << "]";
    EXPECT_EQ(s.negative, c.negative) << "item [" << c.item << "]";
    EXPECT_EQ(s.base, c.base) << "item [" << c.item << "]";
    // Each item in the table fills the whole text, so a successful parse must end exactly at its
    // end.
    EXPECT_EQ(pos, int64_t(c.item.size())) << "item [" << c.item << "]";
  }
  // Positions out of the data, and no data at all.
  int64_t pos = -1;
  // A negative start position, null data and a null position pointer each report
  // NUMBER_PARSE_NOTHING_LEFT.
  EXPECT_EQ(number_parse_data(bytes("5"), &pos, 1), NUMBER_PARSE_NOTHING_LEFT);
  pos = 0;
  EXPECT_EQ(number_parse_data(nullptr, &pos, 0), NUMBER_PARSE_NOTHING_LEFT);
  EXPECT_EQ(number_parse_data(bytes("5"), nullptr, 1), NUMBER_PARSE_NOTHING_LEFT);
}

// ---- digit conversions -----------------------------------------------------------------------------

// Parses one item and runs a converter on it.
struct Converted {
  int32_t ok;
  long double f;
  int64_t s;
  uint64_t u;
};
// The parse must succeed; EXPECT_EQ records a failure but still runs the converter. The converter
// reads the shared digit state and leaves its value in float_result.
Converted convert(const std::string& item) {
  int64_t pos = 0;
  EXPECT_EQ(number_parse_data(bytes(item), &pos, int64_t(item.size())), NUMBER_PARSE_OK) << item;
  Converted c{};
  c.ok = number_digits_to_float();
  c.f = number_digit_state.float_result;
  return c;
}

TEST_F(NumberRead, DigitsToDouble) {
  struct Case {
    std::string item;
    int32_t ok;
    long double want;
  };
  const double dmax = std::numeric_limits<double>::max();
  // Results are rounded to double precision, as the 0.1 case shows. A value past the double
  // maximum fails with 0, while one below the smallest subnormal succeeds as 0. Prefixed items
  // give their 64-bit pattern as a signed value.
  const Case cases[] = {
      {"0", 1, 0},
      {"1.5", 1, 1.5L},
      {"-2.5E-3", 1, static_cast<long double>(-2.5e-3)},
      {"0.1", 1, static_cast<long double>(0.1)},  // double precision, not extended
      {"1.7976931348623157E308", 1, dmax},
      {"1.79769313486231579999E308", 1, dmax},   // equal digits, then more: fits
      {"1.7976931348623158E308", 0, 0},
      {"1.8E308", 0, 0},
      {"-1.8E308", 0, 0},
      {"1E309", 0, 0},
      {"1E-400", 1, 0},
      {"-1E-325", 1, 0},
      {"4.9406564584124654E-324", 1, std::numeric_limits<double>::denorm_min()},
      // Digits after the seventeenth are dropped: 9007199254740993.0 lies
      // halfway between two doubles and goes to the even one.
      {"9007199254740993.0001", 1, 9007199254740992.0L},
      {"&HFF", 1, 255},
      {"&HFFFFFFFFFFFFFFFF", 1, -1},
      {"&H" + std::string(17, '0'), 0, 0},  // every prefixed digit counts
      {"&O1777777777777777777777", 1, -1},
      {"&O2000000000000000000000", 0, 0},
      {"&B" + std::string(64, '1'), 1, -1},
      {"&B" + std::string(65, '0'), 0, 0},
  };
  for (const Case& c : cases) {
    const Converted r = convert(c.item);
    EXPECT_EQ(r.ok, c.ok) << c.item;
    if (c.ok) {
      EXPECT_EQ(r.f, c.want) << c.item;
    }
  }
  // "0.9E309" is 9E308: exponent 308 with a first digit above "1".
  EXPECT_EQ(convert("0.9E309").ok, 0);
}

TEST_F(NumberRead, DigitsToInt64AndUint64) {
  struct Case {
    std::string item;
    int32_t s_ok;
    int64_t s;
    int32_t u_ok;
    uint64_t u;
  };
  // Fractions round half away from zero: 2.5 gives 3, -2.5 gives -3, -0.5 gives -1. So
  // 9223372036854775807.5 becomes 2^63, which fails as signed but fits as unsigned. A negative
  // value is accepted by the unsigned converter only when it rounds to 0 ("-0.4").
  const Case cases[] = {
      {"0", 1, 0, 1, 0},
      {"-0", 1, 0, 1, 0},
      {"9223372036854775807", 1, I64_MAX, 1, uint64_t(I64_MAX)},
      {"9223372036854775808", 0, 0, 1, uint64_t{1} << 63},
      {"-9223372036854775808", 1, I64_MIN, 0, 0},
      {"-9223372036854775809", 0, 0, 0, 0},
      {"9223372036854775807.4", 1, I64_MAX, 1, uint64_t(I64_MAX)},
      {"9223372036854775807.5", 0, 0, 1, uint64_t{1} << 63},
      {"-9223372036854775807.5", 1, I64_MIN, 0, 0},
      {"-9223372036854775808.5", 0, 0, 0, 0},
      {"18446744073709551615", 0, 0, 1, U64_MAX},
      {"18446744073709551614.5", 0, 0, 1, U64_MAX},
      {"18446744073709551615.5", 0, 0, 0, 0},
      {"18446744073709551616", 0, 0, 0, 0},
      {"1E19", 0, 0, 1, 10000000000000000000u},
      {"1E20", 0, 0, 0, 0},
      {"2.5", 1, 3, 1, 3},
      {"-2.5", 1, -3, 0, 0},
      {"2.4999", 1, 2, 1, 2},
      {"0.5", 1, 1, 1, 1},
      {"0.05", 1, 0, 1, 0},
      {"0.49", 1, 0, 1, 0},
      {"-0.4", 1, 0, 1, 0},
      {"-0.5", 1, -1, 0, 0},
      {"-1", 1, -1, 0, 0},
      {"1E5", 1, 100000, 1, 100000},
      {"1.5E1", 1, 15, 1, 15},
      {"125E-2", 1, 1, 1, 1},
      {"15E-1", 1, 2, 1, 2},
      {"1E-30", 1, 0, 1, 0},
      {"&HFFFFFFFFFFFFFFFF", 1, -1, 1, U64_MAX},
      {"&H8000000000000000", 1, I64_MIN, 1, uint64_t{1} << 63},
      {"&H1" + std::string(16, '0'), 0, 0, 0, 0},
      {"&O1777777777777777777777", 1, -1, 1, U64_MAX},
      {"&B" + std::string(64, '1'), 1, -1, 1, U64_MAX},
  };
  for (const Case& c : cases) {
    int64_t pos = 0;
    // Status 0 is NUMBER_PARSE_OK. Both converters then run on the same parsed state, one after
    // the other.
    ASSERT_EQ(number_parse_data(bytes(c.item), &pos, int64_t(c.item.size())), 0) << c.item;
    EXPECT_EQ(number_digits_to_int64(), c.s_ok) << c.item;
    if (c.s_ok) {
      EXPECT_EQ(number_digit_state.signed_result, c.s) << c.item;
    }
    EXPECT_EQ(number_digits_to_uint64(), c.u_ok) << c.item;
    if (c.u_ok) {
      EXPECT_EQ(number_digit_state.unsigned_result, c.u) << c.item;
    }
  }
}

TEST_F(NumberRead, RoundUpLooksAtTheFirstDroppedDigit) {
  struct Case {
    const char* item;
    int32_t up;
  };
  // Only the first digit after the units place decides: "0.05" and "9.9E-2" have a 0 there, so
  // they do not round up even though the tail is not zero. Prefixed items never round up. The
  // empty item fails to parse and its status is ignored here; the expected answer is still 0.
  const Case cases[] = {{"2.5", 1}, {"2.4", 0}, {"0.5", 1}, {"0.05", 0}, {"25", 0},
                        {"1E-1", 0}, {"5E-1", 1}, {"9.9E-2", 0}, {"1234.5", 1},
                        {"&HFF", 0}, {"", 0}};
  for (const Case& c : cases) {
    int64_t pos = 0;
    const std::string item = c.item;
    number_parse_data(bytes(item), &pos, int64_t(item.size()));
    EXPECT_EQ(number_digits_round_up(), c.up) << c.item;
  }
}

TEST_F(NumberRead, HalvesMakeWords) {
  // The high 32-bit half comes first and the low half second. 0x80000000 followed by 0 gives the
  // signed minimum.
  EXPECT_EQ(number_int64_from_halves(0x80000000u, 0), I64_MIN);
  EXPECT_EQ(number_int64_from_halves(0x7FFFFFFFu, 0xFFFFFFFFu), I64_MAX);
  EXPECT_EQ(number_int64_from_halves(0xFFFFFFFFu, 0xFFFFFFFFu), -1);
  EXPECT_EQ(number_uint64_from_halves(1, 2), 0x100000002u);
  EXPECT_EQ(number_uint64_from_halves(0xFFFFFFFFu, 0xFFFFFFFFu), U64_MAX);
}

// ---- the read statement -------------------------------------------------------------------------------

TEST_F(NumberRead, TypedDataReads) {
  // One read-statement case: the data text, start position, target type code, expected value,
  // error code and position after the read.
  struct Case {
    std::string data;
    int64_t start;
    uint32_t type;
    long double want;
    int32_t error;
    int64_t position;  // after the read
  };
  const long double dmax = std::numeric_limits<double>::max();
  // A successful read moves past the item and its comma. Reading at the end gives error 4 with the
  // position unchanged. A syntax error (2), too many digits or an out-of-range value (both 6)
  // leave the position at the start of the item. Small integer targets round ties to even (2.5
  // gives 2), unlike data_read_int64. A prefixed value is the bit pattern of the target's width:
  // &HFFFF into S16 gives -1, and &H10000 does not fit.
  const Case cases[] = {
      {"5,6", 0, DOUBLE, 5, 0, 2},
      {"5,6", 2, DOUBLE, 6, 0, 3},
      {"5,6", 3, DOUBLE, 0, 4, 3},           // out of data
      {"", 0, DOUBLE, 0, 4, 0},
      {"1.5E+2", 0, DOUBLE, 150, 0, 6},
      {"12#,x", 0, DOUBLE, 12, 0, 4},
      {"7~%", 0, S16, 7, 0, 3},
      {"1 2,3", 0, DOUBLE, 0, 2, 0},         // syntax error: back at the item
      {"4,1 2,3", 2, DOUBLE, 0, 2, 2},
      {",5", 0, DOUBLE, 0, 0, 1},            // an empty item reads 0
      {"1E12", 0, DOUBLE, 1e12L, 0, 4},
      {"-.5", 0, DOUBLE, -0.5L, 0, 3},
      {std::string(257, '1'), 0, DOUBLE, 0, 6, 0},  // too many digits
      {"9,1E" + std::string(19, '1'), 2, DOUBLE, 0, 6, 2},
      // Floating-point targets.
      {"1.7976931348623157E308", 0, DOUBLE, dmax, 0, 22},
      {"1.8E308", 0, DOUBLE, 0, 6, 0},
      {"1.8E308", 0, EXTENDED, 0, 6, 0},
      {"1E300", 0, EXTENDED, static_cast<long double>(1e300), 0, 5},  // double precision
      {"1E-400", 0, DOUBLE, 0, 0, 6},
      {"3.4E38", 0, SINGLE, static_cast<long double>(3.4e38), 0, 6},
      {"-3.4E38", 0, SINGLE, static_cast<long double>(-3.4e38), 0, 7},
      {"3.5E38", 0, SINGLE, 0, 6, 0},
      {"-1E39", 0, SINGLE, 0, 6, 0},         // too large below zero as well
      {"1E39", 0, DOUBLE, static_cast<long double>(1e39), 0, 4},
      // Signed 16-bit.
      {"32767", 0, S16, 32767, 0, 5},
      {"32768", 0, S16, 0, 6, 0},
      {"-32768", 0, S16, -32768, 0, 6},
      {"-32769", 0, S16, 0, 6, 0},
      {"2.5", 0, S16, 2, 0, 3},               // ties to even
      {"3.5", 0, S16, 4, 0, 3},
      {"-2.5", 0, S16, -2, 0, 4},
      {"-32768.5", 0, S16, -32768, 0, 8},
      {"32767.5", 0, S16, 0, 6, 0},
      {"&HFFFF", 0, S16, -1, 0, 6},
      {"&H8000", 0, S16, -32768, 0, 6},
      {"&H7FFF", 0, S16, 32767, 0, 6},
      {"&H10000", 0, S16, 0, 6, 0},
      {"&HFFFFFFFFFFFFFFFF", 0, S16, 0, 6, 0},
      // Other sizes.
      {"127", 0, S8, 127, 0, 3},
      {"128", 0, S8, 0, 6, 0},
      {"&HFF", 0, S8, -1, 0, 4},
      {"&H80", 0, S8, -128, 0, 4},
      {"255", 0, U8, 255, 0, 3},
      {"256", 0, U8, 0, 6, 0},
      {"&HFF", 0, U8, 255, 0, 4},
      {"65535", 0, U16, 65535, 0, 5},
      {"65536", 0, U16, 0, 6, 0},
      {"-1", 0, U16, 0, 6, 0},
      {"-0.4", 0, U16, 0, 0, 4},
      {"-0.5", 0, U16, 0, 0, 4},             // ties to even: 0
      {"&HFFFF", 0, U16, 65535, 0, 6},
      {"2147483647", 0, S32, 2147483647, 0, 10},
      {"-2147483648", 0, S32, -2147483648.0L, 0, 11},
      {"2147483648", 0, S32, 0, 6, 0},
      {"&HFFFFFFFF", 0, S32, -1, 0, 10},
      {"4294967295", 0, U32, 4294967295.0L, 0, 10},
      {"4294967296", 0, U32, 0, 6, 0},
      {"0", 0, S1, 0, 0, 1},
      {"-1", 0, S1, -1, 0, 2},
      {"1", 0, S1, 0, 6, 0},
      {"&B1", 0, S1, -1, 0, 3},
      {"1E19", 0, 64, 0, 6, 0},               // beyond 2^63
      {"-9.223372036854775808E18", 0, 64, -9223372036854775808.0L, 0, 24},
      {"5", 0, 0, 5, 0, 1},                   // no size: counts as 64 bits
  };
  for (const Case& c : cases) {
    // The error is reset per case because readers do nothing while an error is pending.
    error_state_reset();
    int64_t pos = c.start;
    const long double got =
        data_read_number(bytes(c.data), &pos, int64_t(c.data.size()), c.type);
    EXPECT_EQ(got, c.want) << "[" << c.data << "] at " << c.start << " type " << c.type;
    EXPECT_EQ(error_pending.load(), c.error) << "[" << c.data << "] type " << c.type;
    EXPECT_EQ(pos, c.position) << "[" << c.data << "] type " << c.type;
  }
}

TEST_F(NumberRead, Int64AndUint64DataReads) {
  struct Case {
    std::string data;
    int64_t s;
    int32_t s_error;
    uint64_t u;
    int32_t u_error;
  };
  // These readers round ties away from zero (2.5 gives 3), unlike the small signed targets of
  // data_read_number. On any error the position stays at the item's start, which is 0 here.
  const Case cases[] = {
      {"9223372036854775807", I64_MAX, 0, uint64_t(I64_MAX), 0},
      {"9223372036854775808", 0, 6, uint64_t{1} << 63, 0},
      {"-9223372036854775808", I64_MIN, 0, 0, 6},
      {"18446744073709551615", 0, 6, U64_MAX, 0},
      {"2.5", 3, 0, 3, 0},
      {"-2.5", -3, 0, 0, 6},
      {"0.5", 1, 0, 1, 0},
      {"0.05", 0, 0, 0, 0},
      {"-0.4", 0, 0, 0, 0},
      {"-0.5", -1, 0, 0, 6},
      {"-1", -1, 0, 0, 6},
      {"&HFFFFFFFFFFFFFFFF", -1, 0, U64_MAX, 0},
      {"1 2", 0, 2, 0, 2},
      {std::string(300, '1'), 0, 6, 0, 6},
      {"", 0, 4, 0, 4},
  };
  for (const Case& c : cases) {
    error_state_reset();
    int64_t pos = 0;
    const int64_t end = int64_t(c.data.size());
    EXPECT_EQ(data_read_int64(bytes(c.data), &pos, end), c.s) << c.data;
    EXPECT_EQ(error_pending.load(), c.s_error) << c.data;
    // On success the position reaches the end of the data because each text is a single item.
    EXPECT_EQ(pos, c.s_error == 0 ? end : 0) << c.data;
    error_state_reset();
    pos = 0;
    EXPECT_EQ(data_read_uint64(bytes(c.data), &pos, end), c.u) << c.data;
    EXPECT_EQ(error_pending.load(), c.u_error) << c.data;
    EXPECT_EQ(pos, c.u_error == 0 ? end : 0) << c.data;
  }
}

class NumberReadStrings : public NumberRead {
 protected:
  // The target is made once per test and set to "old", so a test can tell whether a read changed
  // it.
  void SetUp() override {
    NumberRead::SetUp();
    target = string_new(0, false);
    string_assign(target, string_new_copy_text("old"));
  }
  void TearDown() override {
    // Temporaries are released before the base fixture resets the runtime.
    string_temps_release(0, 0);
    NumberRead::TearDown();
  }
  std::string text() const {
    return string_text(target);
  }
  StringDescriptor* target = nullptr;
};

TEST_F(NumberReadStrings, DataItemsAsStrings) {
  struct Case {
    std::string data;
    int64_t start;
    std::string want;
    int32_t error;
    int64_t position;
  };
  // An unquoted item runs to the next comma and keeps any quote inside it. A quoted item may
  // contain commas and ends at its closing quote. If the quote is never closed, the item runs to
  // the end. Text after a closing quote gives error 4, an empty target and the position back at 0.
  // Reading at the end gives error 4 as well.
  const Case cases[] = {
      {"ab,c", 0, "ab", 0, 3},
      {"ab,c", 3, "c", 0, 4},
      {"ab,c", 4, "", 4, 4},
      {"", 0, "", 4, 0},
      {"\"a,b\",c", 0, "a,b", 0, 6},
      {"a\"b,c", 0, "a\"b", 0, 4},
      {"x\"y\"z", 0, "x\"y\"z", 0, 5},
      {"\"\",x", 0, "", 0, 3},
      {",x", 0, "", 0, 1},
      {"\"abc", 0, "abc", 0, 4},            // no closing quote: to the end
      {"\"a,b", 0, "a,b", 0, 4},
      {"\"ab\"", 0, "ab", 0, 4},
      {"\"ab\"x,c", 0, "", 4, 0},            // something after the closing quote
      {"1,\" 5 \"", 2, " 5 ", 0, 7},
  };
  for (const Case& c : cases) {
    error_state_reset();
    // Setting "old" again each time shows that even an error case replaces the previous text with
    // an empty one.
    string_assign(target, string_new_copy_text("old"));
    int64_t pos = c.start;
    data_read_string(bytes(c.data), &pos, int64_t(c.data.size()), target);
    EXPECT_EQ(text(), c.want) << "[" << c.data << "] at " << c.start;
    EXPECT_EQ(error_pending.load(), c.error) << "[" << c.data << "]";
    EXPECT_EQ(pos, c.position) << "[" << c.data << "]";
  }
  // After all the assignments and temporaries, string_engine_check is expected to report nothing.
  EXPECT_EQ(string_engine_check(), nullptr);
}

// A read statement walking the data of a whole program, then a restore.
TEST_F(NumberReadStrings, ReadStatementsWalkTheProgramData) {
  // The items are a small int, a float, a quoted text with a comma, a hex byte, a negative number,
  // a value above the int64 maximum, a bare word and a number in E form.
  const std::string program_data =
      "1,2.5,\"hi, there\",&HFF,-7,12345678901234567890,Ann,3E2";
  const uint8_t* d = bytes(program_data);
  const int64_t end = int64_t(program_data.size());
  for (int pass = 0; pass < 2; ++pass) {
    // Starting the second pass at 0 plays the part of a restore. It must give the same results, so
    // no state beyond pos carries over between reads.
    int64_t pos = 0;  // a restore statement sets the position back
    EXPECT_EQ(data_read_number(d, &pos, end, S16), 1);
    EXPECT_EQ(data_read_number(d, &pos, end, SINGLE), 2.5L);
    data_read_string(d, &pos, end, target);
    EXPECT_EQ(text(), "hi, there");
    // &HFF into an 8-bit signed target is the pattern 0xFF, so it reads -1.
    EXPECT_EQ(data_read_number(d, &pos, end, S8), -1);
    EXPECT_EQ(data_read_int64(d, &pos, end), -7);
    // 12345678901234567890 is above the int64 maximum but fits in uint64.
    EXPECT_EQ(data_read_uint64(d, &pos, end), 12345678901234567890u);
    // A number read of a string item fails and stays at the item.
    const int64_t at_ann = pos;
    // Reading "Ann" as a number gives syntax error 2 and leaves pos at that item, so a string read
    // can still take it.
    EXPECT_EQ(data_read_number(d, &pos, end, DOUBLE), 0);
    EXPECT_EQ(error_pending.load(), 2);
    EXPECT_EQ(pos, at_ann);
    error_state_reset();
    data_read_string(d, &pos, end, target);
    EXPECT_EQ(text(), "Ann");
    // A number item read as a string keeps its text.
    data_read_string(d, &pos, end, target);
    EXPECT_EQ(text(), "3E2");
    // All items are used, so this read reports error 4.
    EXPECT_EQ(data_read_number(d, &pos, end, DOUBLE), 0);
    EXPECT_EQ(error_pending.load(), 4);
    error_state_reset();
  }
}

TEST_F(NumberReadStrings, ReadersDoNothingWhileAnErrorIsPending) {
  const std::string data = "5,6";
  // With an error pending, every reader returns 0, keeps pos and the target unchanged, and leaves
  // the same error pending.
  error_raise(ERR_TYPE_MISMATCH);
  int64_t pos = 0;
  EXPECT_EQ(data_read_number(bytes(data), &pos, 3, DOUBLE), 0);
  EXPECT_EQ(data_read_int64(bytes(data), &pos, 3), 0);
  EXPECT_EQ(data_read_uint64(bytes(data), &pos, 3), 0u);
  data_read_string(bytes(data), &pos, 3, target);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(text(), "old");
  EXPECT_EQ(parse_text("5"), 0);
  EXPECT_EQ(error_pending.load(), ERR_TYPE_MISMATCH);
}

// Numbers written as text read back as themselves.
TEST_F(NumberRead, DataReadsRoundTripRandomValues) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    const int64_t s = int64_t(rng());
    const uint64_t u = rng();
    // Each record holds an int64, a uint64, a double in scientific form, and one int16 written
    // both in decimal and in hex.
    std::string data = std::to_string(s) + "," + std::to_string(u) + ",";
    // Doubles in their shortest scientific form (at most 17 digits, so none
    // is dropped), over the whole range.
    double d;
    // Random bit patterns are drawn until one is finite, so subnormals and both signs can come up.
    do {
      const uint64_t raw = rng();
      memcpy(&d, &raw, sizeof d);
    } while (!std::isfinite(d));
    char sci[64];
    // The shortest scientific form has at most 17 significant digits, the number the digit
    // converter keeps (see DigitsToDouble), so it reads back as the same double.
    data += std::string(sci, std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr) + ",";
    const int16_t small = int16_t(rng());
    char hex[8];
    // The hex text is the 16-bit pattern. For example, -2 is written "&HFFFE", which reads back
    // into S16 as -2.
    snprintf(hex, sizeof hex, "&H%X", unsigned(uint16_t(small)));
    data += std::to_string(small) + "," + hex;

    const int64_t end = int64_t(data.size());
    int64_t pos = 0;
    ASSERT_EQ(data_read_int64(bytes(data), &pos, end), s) << data;
    ASSERT_EQ(data_read_uint64(bytes(data), &pos, end), u) << data;
    const long double got = data_read_number(bytes(data), &pos, end, DOUBLE);
    ASSERT_EQ(got, static_cast<long double>(d)) << data;
    ASSERT_EQ(data_read_number(bytes(data), &pos, end, S16), small) << data;
    ASSERT_EQ(data_read_number(bytes(data), &pos, end, S16), small) << data;
    // The five reads use up the data exactly, and the last item has no trailing comma.
    ASSERT_EQ(pos, end);
    ASSERT_EQ(error_pending.load(), 0) << data;
  }
}

}  // namespace
