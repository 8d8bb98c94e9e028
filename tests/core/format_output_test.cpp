#include "runtime/core/format_output.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"
#include "tests/support/temp_dir.h"

namespace {

// The number front ends, as bits of a mask.
enum FrontEnd : unsigned {
  INT64 = 1,
  UINT64 = 2,
  SINGLE = 4,
  DOUBLE = 8,
  EXTENDED = 16,
  WHOLE = INT64 | UINT64 | SINGLE | DOUBLE | EXTENDED,  // every front end
  REAL = SINGLE | DOUBLE | EXTENDED,
};

const char* front_end_name(unsigned f) {
  switch (f) {
    case INT64: return "int64";
    case UINT64: return "uint64";
    case SINGLE: return "single";
    case DOUBLE: return "double";
    default: return "extended";
  }
}

char front_end_letter(unsigned f) { return f == DOUBLE ? 'D' : f == EXTENDED ? 'F' : 'E'; }

struct Result {
  std::string text;
  int32_t next;
  int32_t error;
};

// One template and value, run through each front end in front_ends.
struct NumberCase {
  const char* tmpl;
  long double value;
  unsigned front_ends;
  const char* want;  // "@" stands for the front end's exponent letter
};

class FormatOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
    fake_dialogs_install();
    host_api.exit_process = unexpected_exit;
    out_ = string_new(0, false);
  }
  void TearDown() override { runtime_reset(); }

  // A read-only view over a buffer of exactly the template's size, so that a
  // read past its end is caught by AddressSanitizer.
  StringDescriptor* tmpl(const std::string& text) {
    buffers_.emplace_back(new char[text.size() ? text.size() : 1]);
    memcpy(buffers_.back().get(), text.data(), text.size());
    return string_new_literal_len(buffers_.back().get(), uint32_t(text.size()));
  }

  StringDescriptor* heap_string(const std::string& text, bool temporary) {
    StringDescriptor* s = string_new(uint32_t(text.size()), temporary);
    if (!text.empty()) memcpy(s->data, text.data(), text.size());
    return s;
  }

  std::string out_text() const { return string_text(out_); }

  // Formats value with front end f into a fresh output.
  Result number(unsigned f, const std::string& t, long double v, int32_t start = 0) {
    out_->length = 0;
    error_state_reset();
    int32_t next = call(f, tmpl(t), v, start, out_);
    return {out_text(), next, error_pending.load()};
  }

  static int32_t call(unsigned f, StringDescriptor* t, long double v, int32_t start, StringDescriptor* out) {
    switch (f) {
      case INT64: return print_template_int64(t, int64_t(v), start, out);
      case UINT64: return print_template_uint64(t, uint64_t(v), start, out);
      case SINGLE: return print_template_single(t, float(v), start, out);
      case DOUBLE: return print_template_double(t, double(v), start, out);
      default: return print_template_float(t, &v, start, out);
    }
  }

  Result string_value(const std::string& t, const std::string& v, int32_t start = 0) {
    out_->length = 0;
    error_state_reset();
    int32_t next = print_template_field(tmpl(t), start, out_, heap_string(v, true));
    return {out_text(), next, error_pending.load()};
  }

  void expect_cases(const NumberCase* cases, size_t count);

  StringDescriptor* out_ = nullptr;
  std::vector<std::unique_ptr<char[]>> buffers_;
};


void FormatOutput::expect_cases(const NumberCase* cases, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const NumberCase& c = cases[i];
    for (unsigned f = INT64; f <= EXTENDED; f <<= 1) {
      if (!(c.front_ends & f)) continue;
      std::string want = c.want;
      for (char& ch : want)
        if (ch == '@') ch = front_end_letter(f);
      Result r = number(f, c.tmpl, c.value);
      EXPECT_EQ(r.text, want) << front_end_name(f) << " [" << c.tmpl << "] " << double(c.value);
      EXPECT_EQ(r.error, 0) << front_end_name(f) << " [" << c.tmpl << "] " << double(c.value);
      EXPECT_EQ(r.next, 0) << front_end_name(f) << " [" << c.tmpl << "] " << double(c.value);
      EXPECT_EQ(format_exponent_letter, 'E');
    }
  }
}

// ---- numeric fields -----------------------------------------------------------------------

TEST_F(FormatOutput, NumericFieldsOfEveryFrontEnd) {
  const NumberCase cases[] = {
      // digit positions, point and sign position
      {"##.##", 3.14159L, REAL, " 3.14"},
      {"##.##", -3.14159L, REAL, "-3.14"},
      {"###", 5, WHOLE, "  5"},
      {"###", -5, INT64 | REAL, " -5"},
      {"###", 12345, WHOLE, "%12345"},
      {"#.##", 0.5L, REAL, "0.50"},
      {".##", 0.5L, REAL, ".50"},
      {"##.##", 0.5L, REAL, " 0.50"},
      {"##.##", -0.5L, REAL, "-0.50"},
      {"#.##", -0.5L, REAL, "-.50"},
      {".##", -0.5L, REAL, "%-.50"},
      {".##", 0, WHOLE, ".00"},
      {"#.##", 0, WHOLE, "0.00"},
      {"###", 0, WHOLE, "  0"},
      {"###", 0.4L, REAL, "  0"},
      {"**##", 0.4L, REAL, "***0"},
      {"#", 12, WHOLE, "%12"},
      // rounding: a printed half rounds up, the carry can grow the field
      {"#.#", 9.99L, REAL, "%10.0"},
      {"#.#", 1.25L, REAL, "1.3"},
      {"###", 0.5L, REAL, "  1"},
      {"##.##", 9.999L, REAL, "10.00"},
      {"#.##", 0.9995L, DOUBLE | EXTENDED, "1.00"},
      {"#.##", 2.675L, DOUBLE, "2.67"},  // the double just below 2.675
      {"#.#", 0.05L, REAL, "0.1"},
      {"#.##", 0.0096L, REAL, "0.01"},
      // a digit two places behind the last printed one does not round it
      {"###", 0.05L, REAL, "  0"},
      {"#.#", 0.005L, REAL, "0.0"},
      {"#.##", 0.00051L, REAL, "0.00"},
      // commas
      {"#,###", 1234, WHOLE, "1,234"},
      {"#,###", -1234, INT64 | REAL, "%-1,234"},
      {"##,###.##", 12345.678L, DOUBLE | EXTENDED, "12,345.68"},
      {"##,###", 1234567, WHOLE, "%1,234,567"},
      {"#,###,###", 1234567, WHOLE, "1,234,567"},
      {"##,###", 12, WHOLE, "    12"},
      {"$$#,###.##", 1234.5L, REAL, " $1,234.50"},
      // star fill, floating dollar, signs
      {"**##", 5, WHOLE, "***5"},
      {"**$##", 5, WHOLE, "***$5"},
      {"**$##", -5, INT64 | REAL, "**-$5"},
      {"$$##", 5, WHOLE, "  $5"},
      {"$$##", -5, INT64 | REAL, " -$5"},
      {"+###", 5, WHOLE, "+  5"},
      {"+###", -5, INT64 | REAL, "-  5"},
      {"###-", -5, INT64 | REAL, "  5-"},
      {"###-", 5, WHOLE, "  5 "},
      {"###+", 5, WHOLE, "  5+"},
      {"###+", -5, INT64 | REAL, "  5-"},
      {"##.##-", -3.14159L, REAL, " 3.14-"},
      // exponent forms
      {"#.##^^^^", 5, WHOLE, "0.50@+01"},
      {"#.##^^^^", -5, INT64 | REAL, "-.50@+01"},
      {"##.##^^^^", 12345, WHOLE, " 1.23@+04"},
      {"##.##^^^^", 1234.5L, REAL, " 1.23@+03"},
      {"#.##^^^^^", 1e-100L, DOUBLE | EXTENDED, "0.10@-099"},
      {"#.##^^^^", 0, WHOLE, "0.00@+00"},
      {"#^^^^", 0, WHOLE, "0@+00"},
      {"#^^^^", 5, WHOLE, "5@+00"},
      {"#^^^^", -5, INT64 | REAL, "%-5@+00"},
      {".#^^^^", 5, WHOLE, " 5@+00"},
      // No integer position: the sign takes a fraction position, which comes
      // back when the value is not negative.
      {".##^^^^", 5, WHOLE, ".50@+01"},
      {".##^^^^", -5, INT64 | REAL, "-.5@+01"},
      {".###^^^^", 12345, WHOLE, ".123@+05"},
      {"###.##^^^^", 5, WHOLE, " 50.00@-01"},
      {"+#.##^^^^", -5, INT64 | REAL, "-5.00@+00"},
      {"#.##^^^^-", -5, INT64 | REAL, "5.00@+00-"},
      {"$$#.#^^^^", 5, WHOLE, "$ 5.0@+00"},
      {"#.#^^^^", 9.99L, REAL, "0.1@+02"},
      {"##.##^^^^", 1e300L, DOUBLE | EXTENDED, "% 1.00@+300"},
      {"##,##^^^^", 12345, WHOLE, " 1235@+01"},  // a comma is a digit position here
      // big whole numbers
      {"#", 18446744073709551615.0L, UINT64 | EXTENDED, "%18446744073709551615"},
      {"#####################", -9223372036854775807.0L - 1, INT64 | EXTENDED, " -9223372036854775808"},
  };
  expect_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(FormatOutput, ExtendedDropsLeadingZeroDigits) {
  // Its fixed rendering starts with "0" for values below 1; that digit must
  // not count as a significant one.
  const NumberCase cases[] = {
      {".##", 0.5L, EXTENDED, ".50"},
      {".##", 0.05L, EXTENDED, ".05"},
      {".##^^^^", 0.05L, EXTENDED, ".50F-01"},
      {"#.##^^^^", 0.05L, EXTENDED, "0.50F-01"},
      {"##.##^^^^", 0.05L, EXTENDED, " 5.00F-02"},
      {".##", 0, EXTENDED, ".00"},
      {"#^^^^", 0, EXTENDED, "0F+00"},
  };
  expect_cases(cases, sizeof cases / sizeof cases[0]);
  print_template_float(tmpl("#"), nullptr, 0, out_);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

TEST_F(FormatOutput, DigitsAreTheExactBinaryValue) {
  // The front ends keep the exact decimal expansion of the value, as the C
  // library prints it in the "C" locale (256 significant digits for single
  // and double values, 255 decimals for extended ones).
  const long double values[] = {0.1L, 2.0L / 3, 1e-5L, 123456.789L, 1e20L, 1e300L, 0x1p-70L, 1e-300L};
  // A string field leaves the digits as rendered (a numeric one may round
  // them): the number then meets it with error 13.
  char want[1200];
  for (long double v : values) {
    double d = double(v);
    error_state_reset();
    print_template_double(tmpl("&"), d, 0, out_);
    ASSERT_EQ(error_pending.load(), ERR_TYPE_MISMATCH);
    snprintf(want, sizeof want, "%.255e", d);
    std::string digits(want, 1);
    digits.append(want + 2, 255);
    ASSERT_EQ(format_digits.count, 256) << want;
    EXPECT_EQ(std::string(format_digits.digits, 256), digits) << want;
    EXPECT_EQ(format_digits.count + format_digits.exponent - 1, atoi(strchr(want, 'e') + 1)) << want;

    error_state_reset();
    print_template_float(tmpl("&"), &v, 0, out_);
    snprintf(want, sizeof want, "%.255Lf", v);
    std::string fixed;
    for (const char* c = want; *c; c++)
      if (*c != '.') fixed += *c;
    size_t first = fixed.find_first_not_of('0');
    if (first == std::string::npos) {  // zero within 255 decimals
      EXPECT_EQ(std::string(format_digits.digits, size_t(format_digits.count)), "0") << want;
      EXPECT_EQ(format_digits.exponent, 0) << want;
      continue;
    }
    fixed.erase(0, first);
    EXPECT_EQ(std::string(format_digits.digits, size_t(format_digits.count)), fixed) << want;
    EXPECT_EQ(format_digits.exponent, -255) << want;
  }
}

// ---- string fields ------------------------------------------------------------------------

TEST_F(FormatOutput, StringFields) {
  struct Case {
    const char* tmpl;
    const char* value;
    const char* want;
    int32_t next;
  } cases[] = {
      {"!", "hello", "h", 0},
      {"!", "", " ", 0},
      {"\\  \\", "hello", "hell", 0},
      {"\\  \\", "hi", "hi  ", 0},
      {"\\\\", "hello", "he", 0},
      {"[&]", "hi", "[hi]", 0},
      {"&", "", "", 0},
      {"&!", "hi", "hi", 1},
      {"a&b&", "x", "axb", 3},
      {"_&&", "hi", "&hi", 0},
      {"_!_\\&_", "q", "!\\q_", 0},
  };
  for (const Case& c : cases) {
    Result r = string_value(c.tmpl, c.value);
    EXPECT_EQ(r.text, c.want) << "[" << c.tmpl << "] " << c.value;
    EXPECT_EQ(r.next, c.next) << "[" << c.tmpl << "] " << c.value;
    EXPECT_EQ(r.error, 0) << "[" << c.tmpl << "] " << c.value;
  }
  // A backslash without its partner is literal.
  Result r = string_value("\\ x&", "hi");
  EXPECT_EQ(r.text, "\\ xhi");
  EXPECT_EQ(r.error, 0);
}

TEST_F(FormatOutput, StringValueIntoStringHeapThatMoves) {
  // A long value placed by "&" while the output grows: the bytes are copied
  // before the heap can move them.
  string_engine_init_sized({4, 4, 64, 2, 2, 65536});
  out_ = string_new(0, false);
  std::string big(5000, 'z');
  big[0] = 'A';
  StringDescriptor* value = heap_string(big, false);
  print_template_field(tmpl("<&>"), 0, out_, value);
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(out_text(), "<" + big + ">");
  EXPECT_EQ(string_engine_check(), nullptr);
}

// ---- a statement of several values --------------------------------------------------------

TEST_F(FormatOutput, PositionsCarryFromValueToValue) {
  out_->length = 0;
  StringDescriptor* t = tmpl("##  ##");
  EXPECT_EQ(print_template_int64(t, 1, 0, out_), 4);
  EXPECT_EQ(print_template_int64(t, 2, 4, out_), 0);
  EXPECT_EQ(print_template_int64(t, 3, 0, out_), 4);
  EXPECT_EQ(out_text(), " 1   2 3  ");

  out_->length = 0;
  t = tmpl("a#b");
  EXPECT_EQ(print_template_int64(t, 1, 0, out_), 0);
  EXPECT_EQ(print_template_int64(t, 2, 0, out_), 0);
  EXPECT_EQ(out_text(), "a1ba2b");

  // Mixed values through one template.
  out_->length = 0;
  t = tmpl("Name: & Age: ### Cost: $$#.##");
  int32_t next = print_template_field(t, 0, out_, heap_string("Ann", true));
  EXPECT_EQ(next, 13);
  next = print_template_int64(t, 42, next, out_);
  EXPECT_EQ(next, 23);
  next = print_template_double(t, 3.5, next, out_);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(out_text(), "Name: Ann Age:  42 Cost:  $3.50");
  EXPECT_EQ(error_pending.load(), 0);

  Result r = number(INT64, "x ## y", 7);
  EXPECT_EQ(r.text, "x  7 y");
  r = number(INT64, "_#: ###", 7);
  EXPECT_EQ(r.text, "#:   7");
  r = number(INT64, "#.#.#", 1);
  EXPECT_EQ(r.text, "1.0");
  EXPECT_EQ(r.next, 3);
  r = number(INT64, "#_", 1);  // "_" as the last character is literal
  EXPECT_EQ(r.text, "1_");
}

TEST_F(FormatOutput, LiteralTextIsNotAField) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"+. ##", "+.  5"}, {"$ #", "$ 5"}, {"*#", "*5"}, {", #", ", 5"}, {"+.^^^^#", "+.^^^^5"},
      {"-##", "- 5"},     {"##.,", " 5.,"}, {"#.#^^^", "5.0^^^"},
  };
  for (const Case& c : cases) {
    Result r = number(INT64, c.tmpl, 5);
    EXPECT_EQ(r.text, c.want) << c.tmpl;
    EXPECT_EQ(r.error, 0) << c.tmpl;
  }
}

// ---- errors -------------------------------------------------------------------------------

TEST_F(FormatOutput, ErrorsKeepWhatWasAppendedAndReturnZero) {
  Result r = string_value("ab##", "x");
  EXPECT_EQ(r.error, ERR_TYPE_MISMATCH);
  EXPECT_EQ(r.text, "ab");
  EXPECT_EQ(r.next, 0);

  r = number(DOUBLE, "<&>", 1);
  EXPECT_EQ(r.error, ERR_TYPE_MISMATCH);
  EXPECT_EQ(r.text, "<");

  r = number(INT64, "", 1);
  EXPECT_EQ(r.error, ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(r.text, "");

  r = number(INT64, "no field", 1);
  EXPECT_EQ(r.error, ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(r.next, 0);

  r = string_value("", "x");
  EXPECT_EQ(r.error, ERR_ILLEGAL_FUNCTION_CALL);

  for (long double bad : {std::numeric_limits<long double>::infinity(), -std::numeric_limits<long double>::infinity(),
                          std::numeric_limits<long double>::quiet_NaN()}) {
    for (unsigned f : {SINGLE, DOUBLE, EXTENDED}) {
      r = number(f, "x##", bad);
      EXPECT_EQ(r.error, ERR_ILLEGAL_FUNCTION_CALL) << front_end_name(f);
      EXPECT_EQ(r.text, "") << front_end_name(f);
      EXPECT_EQ(format_exponent_letter, 'E');
    }
  }
}

TEST_F(FormatOutput, EveryEntryDoesNothingWhileAnErrorIsPending) {
  long double v = 1;
  StringDescriptor* t = tmpl("x#");
  for (int which = 0; which < 6; which++) {
    error_state_reset();
    error_raise(ERR_OVERFLOW);
    out_->length = 0;
    int32_t next = -1;
    switch (which) {
      case 0: next = print_template_int64(t, 1, 0, out_); break;
      case 1: next = print_template_uint64(t, 1, 0, out_); break;
      case 2: next = print_template_single(t, 1, 0, out_); break;
      case 3: next = print_template_double(t, 1, 0, out_); break;
      case 4: next = print_template_float(t, &v, 0, out_); break;
      default: next = print_template_field(tmpl("x&"), 0, out_, heap_string("s", true)); break;
    }
    EXPECT_EQ(next, 0) << which;
    EXPECT_EQ(out_text(), "") << which;
    EXPECT_EQ(error_pending.load(), ERR_OVERFLOW) << which;
  }
}

TEST_F(FormatOutput, StartWithoutAFieldOrOutsideTheTemplateEnds) {
  // A start in the middle of a template without any field: one pass to the
  // end, one from the start, then error 5 (it used to start over forever).
  Result r = number(INT64, "abc", 5, 1);
  EXPECT_EQ(r.error, ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(r.text, "bcabc");
  EXPECT_EQ(r.next, 0);
  r = string_value("abc", "s", 2);
  EXPECT_EQ(r.error, ERR_ILLEGAL_FUNCTION_CALL);

  // A start in the middle of a template whose only field lies before it.
  r = number(INT64, "#x", 5, 1);
  EXPECT_EQ(r.text, "x5x");
  EXPECT_EQ(r.error, 0);

  // Starts outside the template count as 0.
  for (int32_t start : {2, 3, 100, INT32_MAX, -1, INT32_MIN}) {
    r = number(INT64, "x#", 5, start);
    EXPECT_EQ(r.text, "x5") << start;
    EXPECT_EQ(r.next, 0) << start;
    EXPECT_EQ(r.error, 0) << start;
    r = string_value("&", "s", start);
    EXPECT_EQ(r.text, "s") << start;
  }
}

// ---- room ---------------------------------------------------------------------------------

std::string c_locale_digits(const char* format, long double v) {
  std::vector<char> text(6000);
  snprintf(text.data(), text.size(), format, v);
  return text.data();
}

// The integer digits an extended value shows in a "#" field: exact while its
// fixed text with 255 decimals fits 1024 characters, else the first 1001
// significant digits followed by zeros.
std::string extended_integer_digits(long double v) {
  std::string fixed = c_locale_digits("%.255Lf", v);
  if (fixed.size() <= 1024) return fixed.substr(0, fixed.find('.'));
  std::string sci = c_locale_digits("%.1000Le", v);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, 1) + sci.substr(2, e - 2);
  digits.resize(size_t(atoi(sci.c_str() + e + 1)) + 1, '0');
  return digits;
}

TEST_F(FormatOutput, ValuesWiderThanTheScratchTextAndTheirFields) {
  // 1E300 in a one-position field: 301 digits (the 256 significant ones of
  // its rendering, then zeros).
  Result r = number(DOUBLE, "#", 1e300L);
  std::string sci = c_locale_digits("%.255Le", (long double)1e300);
  ASSERT_EQ(r.text.size(), 302u);
  EXPECT_EQ(r.text.substr(0, 257), "%" + sci.substr(0, 1) + sci.substr(2, 255));
  EXPECT_EQ(r.text.substr(257), std::string(45, '0'));

  r = number(DOUBLE, "#,#.##", -1e300L);
  ASSERT_EQ(r.text.size(), 1 + 1 + 401 + 3u);
  EXPECT_EQ(r.text.substr(0, 6), "%-1,00");
  EXPECT_EQ(r.text.substr(r.text.size() - 3), ".00");

  // Extended values whose fixed text passes the scratch text keep their first
  // 1001 significant digits (correctly rounded), then zeros; below that width
  // every integer digit is exact.
  for (long double v : {1e300L, 1e766L, 1e767L, 1e768L, 1e769L, 1e4000L, LDBL_MAX}) {
    r = number(EXTENDED, "#", v);
    EXPECT_EQ(r.text, "%" + extended_integer_digits(v)) << double(v);
  }
  r = number(EXTENDED, "##.##^^^^", 1e4000L);
  EXPECT_EQ(r.text, "% 1.00F+4000");

  r = number(EXTENDED, "#,###.##", -LDBL_MAX);
  EXPECT_EQ(r.text.substr(0, 6), "%-1,18");
  EXPECT_EQ(r.text.size(), 1 + 1 + (4932 / 3 + 4933) + 3u);
  r = number(EXTENDED, "#.##^^^^^", LDBL_MAX);
  EXPECT_EQ(r.text, "%0.12F+4933");
  r = number(EXTENDED, "#.##^^^^^", LDBL_TRUE_MIN);
  EXPECT_EQ(r.text, "0.00F+000");  // below the 255 decimals: zero
  r = number(DOUBLE, "#.##^^^^^", 4.9406564584124654e-324L);
  EXPECT_EQ(r.text, "0.49D-323");

  // Very wide templates.
  std::string wide(3000, '#');
  r = number(DOUBLE, wide + "." + wide, 1.5L);
  EXPECT_EQ(r.text, std::string(2999, ' ') + "1.5" + std::string(2999, '0'));
}

// ---- the output string --------------------------------------------------------------------

TEST_F(FormatOutput, OutputMayBeATemporaryButNotALiteral) {
  uint32_t mark = string_temp_count;
  StringDescriptor* temp = heap_string("<", true);
  EXPECT_EQ(print_template_int64(tmpl("##>"), 5, 0, temp), 0);
  EXPECT_EQ(string_text(temp), "< 5>");
  EXPECT_EQ(temp->temporary, 1);
  EXPECT_EQ(string_engine_check(), nullptr);
  string_temps_release(mark, 0);
  EXPECT_EQ(string_engine_check(), nullptr);

  StringDescriptor* literal = string_new_literal("const");
  EXPECT_EQ(print_template_int64(tmpl("##"), 5, 0, literal), 0);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

// ---- locale -------------------------------------------------------------------------------

// Selects a locale with a decimal comma for the whole process. Builds one
// with localedef in a temporary folder when none is installed.
bool select_comma_locale(std::string* locpath) {
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  if (setlocale(LC_ALL, "") && strcmp(localeconv()->decimal_point, ",") == 0) return true;
  *locpath = test_temp_dir_make("locale_");
  std::string command = "localedef -i de_DE -f UTF-8 " + *locpath + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (system(command.c_str()) != 0) return false;
  setenv("LOCPATH", locpath->c_str(), 1);
  return setlocale(LC_ALL, "") && strcmp(localeconv()->decimal_point, ",") == 0;
}

TEST_F(FormatOutput, TextDoesNotDependOnTheLocale) {
  struct Case {
    unsigned f;
    const char* tmpl;
    long double v;
  } cases[] = {
      {SINGLE, "##.##", 3.14159L}, {DOUBLE, "##,###.##", 12345.678L}, {EXTENDED, ".##", 0.5L},
      {DOUBLE, "#.##^^^^^", 1e-100L}, {INT64, "#,###", 1234},       {EXTENDED, "#,###.#", 1e30L},
  };
  std::vector<std::string> before;
  for (const Case& c : cases) before.push_back(number(c.f, c.tmpl, c.v).text);

  std::string locpath;
  const char* old_lc_all = getenv("LC_ALL");
  std::string saved_lc_all = old_lc_all ? old_lc_all : "";
  bool selected = select_comma_locale(&locpath);
  std::vector<std::string> after;
  if (selected)
    for (const Case& c : cases) after.push_back(number(c.f, c.tmpl, c.v).text);
  setlocale(LC_ALL, "C");
  if (old_lc_all) setenv("LC_ALL", saved_lc_all.c_str(), 1); else unsetenv("LC_ALL");
  unsetenv("LOCPATH");
  if (!locpath.empty()) system(("rm -rf " + locpath).c_str());
  if (!selected) GTEST_SKIP() << "no locale with a decimal comma could be made (localedef, package locales)";

  EXPECT_EQ(before[0], " 3.14");
  EXPECT_EQ(before[1], "12,345.68");
  EXPECT_EQ(before[2], ".50");
  for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(after[i], before[i]) << cases[i].tmpl;
}

}  // namespace
