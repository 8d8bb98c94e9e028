// The input statement's field checks: one field's text against one target's
// type, and the store of a valid field.
#include "runtime/core/input_field.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "runtime/core/string_engine.h"
#include "tests/core/input_target_support.h"
#include "tests/support/runtime_setup.h"

namespace {

// Each test starts and ends with runtime_reset, so strings made by one test never carry into the
// next. The member t gives fresh targets on every make call, with entry 0 unused.
class InputField : public ::testing::Test {
 protected:
  void SetUp() override { runtime_reset(); }
  void TearDown() override { runtime_reset(); }

  InputTargets t;
};

// ---- one field ------------------------------------------------------------------------------

struct RadixCase {
  // The field text handed to the parser.
  const char* text;
  // The expected answer of input_radix_parse: one of the INPUT_RADIX_ kinds.
  int32_t kind;
  // The expected input_radix_value after the parse, zero whenever the kind is INPUT_RADIX_NONE.
  uint64_t value;
};

TEST_F(InputField, RadixParseFollowsPrefixDigitsAndLengthRules) {
  // As the cases show, "", a lone "&" and a bare prefix count as hexadecimal zero, and a text
  // without "&" is no radix field. The prefix letter may be either case. Digit counts are capped
  // at 16 hex digits and 64 binary digits. Octal allows 22 digits with the first no higher than 1,
  // since 1 + 21 * 3 = 64 bits; so "&O2..." with 22 digits is refused, and so is a leading zero
  // that makes 23.
  const RadixCase cases[] = {
      {"", INPUT_RADIX_HEX, 0},
      {"&", INPUT_RADIX_HEX, 0},
      {"12", INPUT_RADIX_NONE, 0},
      {"&H", INPUT_RADIX_HEX, 0},
      {"&o", INPUT_RADIX_OCTAL, 0},
      {"&b", INPUT_RADIX_BINARY, 0},
      {"&X1", INPUT_RADIX_NONE, 0},
      {"&hfF", INPUT_RADIX_HEX, 255},
      {"&habc09", INPUT_RADIX_HEX, 0xABC09},
      {"&H1 ", INPUT_RADIX_NONE, 0},  // a blank is no digit
      {"&o19", INPUT_RADIX_NONE, 0},
      {"&b1a", INPUT_RADIX_NONE, 0},  // a hexadecimal digit is no binary one
      {"&Ha-", INPUT_RADIX_NONE, 0},
      {"&HG", INPUT_RADIX_NONE, 0},
      {"&O17", INPUT_RADIX_OCTAL, 15},
      {"&O8", INPUT_RADIX_NONE, 0},
      {"&B101", INPUT_RADIX_BINARY, 5},
      {"&B2", INPUT_RADIX_NONE, 0},
      {"&HFFFFFFFFFFFFFFFF", INPUT_RADIX_HEX, UINT64_MAX},
      {"&H0FFFFFFFFFFFFFFFF", INPUT_RADIX_NONE, 0},  // 17 digits
      {"&O1777777777777777777777", INPUT_RADIX_OCTAL, UINT64_MAX},
      {"&O2000000000000000000000", INPUT_RADIX_NONE, 0},  // 22 digits, first above 1
      {"&O07777777777777777777777", INPUT_RADIX_NONE, 0},  // 23 digits
  };
  for (const RadixCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh descriptor for each case, so no case sees another's text.
    StringDescriptor* s = string_new_copy_text(c.text);
    // Presetting 77 shows that the parse overwrites input_radix_value even when it answers NONE;
    // the expected 0 would fail otherwise.
    input_radix_value = 77;
    EXPECT_EQ(input_radix_parse(s), c.kind);
    EXPECT_EQ(input_radix_value, c.value);
  }
  // Sixty-four ones fill exactly 64 bits and give UINT64_MAX. The byte-length entry point takes
  // this text, which carries no terminator.
  std::string binary = "&B" + std::string(64, '1');
  EXPECT_EQ(input_radix_parse_bytes(reinterpret_cast<const uint8_t*>(binary.data()),
                                    int32_t(binary.size())),
            INPUT_RADIX_BINARY);
  EXPECT_EQ(input_radix_value, UINT64_MAX);
  // A 65th binary digit no longer fits, so the same parse answers NONE.
  binary += "1";
  EXPECT_EQ(input_radix_parse_bytes(reinterpret_cast<const uint8_t*>(binary.data()),
                                    int32_t(binary.size())),
            INPUT_RADIX_NONE);
}

// One field check. stored is read back through InputTargets::expect, which compares it with the C
// library's reading of the same text.
struct FieldCase {
  TypeDescriptor type;
  const char* text;
  const char* stored;  // expected value, null when the field is invalid
};

// Every case checks one field into a fresh target: a valid field stores the
// expected value (and no byte beyond size / 8); an invalid one leaves the
// target untouched.
TEST_F(InputField, FieldChecksAcceptAndStoreOrRefuseByType) {
  // Rules these cases pin down: a leading zero is refused in integers and exponents ("07", "00",
  // "1E05"), but "0" and "-0" pass. An empty field or a lone "-" stores 0 except for unsigned
  // targets. Radix fields store the bit pattern, so &HFFFF in 16 signed bits is -1, and their
  // digit count is capped by the width. A single with a point is refused past eight significant
  // digits, a double past sixteen. Single refuses the D exponent letter; double and extended
  // accept it. Width 40 answers 1 for any text.
  const FieldCase cases[] = {
      // signed 16 bits
      {I16, "", "0"}, {I16, "-", "0"}, {I16, "0", "0"}, {I16, "-0", "0"},
      {I16, "32767", "32767"}, {I16, "32768", nullptr}, {I16, "-32768", "-32768"},
      {I16, "-32769", nullptr}, {I16, "007", nullptr}, {I16, "07", nullptr},
      {I16, "-01", nullptr}, {I16, "+1", nullptr}, {I16, "1-", nullptr}, {I16, "--1", nullptr},
      {I16, "1 ", nullptr}, {I16, "99999999999999999999999", nullptr},
      {I16, "&", "0"}, {I16, "&H", "0"}, {I16, "&H7FFF", "32767"}, {I16, "&HFFFF", "-1"},
      {I16, "&H10000", nullptr}, {I16, "&H0FFF", "4095"}, {I16, "&H00FFF", nullptr},
      {I16, "&O177777", "-1"}, {I16, "&O200000", nullptr}, {I16, "&O0177777", nullptr},
      {I16, "&B1111111111111111", "-1"}, {I16, "&B01111111111111111", nullptr},
      {I16, "&X", nullptr}, {I16, "&H-1", nullptr},
      // unsigned 16, 8 and 32 bits
      {U16, "65535", "65535"}, {U16, "65536", nullptr}, {U16, "-", nullptr},
      {U16, "-1", nullptr}, {U16, "&HFFFF", "65535"},
      {I8, "127", "127"}, {I8, "128", nullptr}, {I8, "-128", "-128"}, {I8, "-129", nullptr},
      {I8, "&HFF", "-1"}, {I8, "&H100", nullptr},
      {I32, "2147483647", "2147483647"}, {I32, "2147483648", nullptr},
      {I32, "-2147483648", "-2147483648"}, {I32, "-2147483649", nullptr},
      {I32, "&HFFFFFFFF", "-1"}, {I32, "&O37777777777", "-1"}, {I32, "&O40000000000", nullptr},
      {U32, "4294967295", "4294967295"}, {U32, "4294967296", nullptr},
      {U32, "10000000000", nullptr},
      // 64 bits
      {I64, "9223372036854775807", "9223372036854775807"},
      {I64, "9223372036854775808", nullptr},
      {I64, "-9223372036854775808", "-9223372036854775808"},
      {I64, "-9223372036854775809", nullptr}, {I64, "10000000000000000000", nullptr},
      {I64, "-", "0"}, {I64, "00", nullptr}, {I64, "&HFFFFFFFFFFFFFFFF", "-1"},
      {I64, "&H10000000000000000", nullptr},
      {U64, "18446744073709551615", "18446744073709551615"},
      {U64, "18446744073709551616", nullptr}, {U64, "99999999999999999999", nullptr},
      {U64, "-0", nullptr}, {U64, "&O1777777777777777777777", "18446744073709551615"},
      // single precision
      {SNG, "", "0"}, {SNG, "-", "0"}, {SNG, ".", "0"}, {SNG, "-.", "0"}, {SNG, "0", "0"},
      {SNG, "-0", "0"}, {SNG, "0.", "0"}, {SNG, ".5", "0.5"}, {SNG, "-0.25", "-0.25"},
      {SNG, "00", nullptr}, {SNG, "01", nullptr}, {SNG, "0E1", nullptr},
      {SNG, "1.", "1"}, {SNG, "1E", "1"}, {SNG, "1e-", "1"}, {SNG, "1E+", "1"},
      {SNG, "1E5", "1E5"}, {SNG, "1E0", "1"}, {SNG, "1E-0", "1"}, {SNG, "1E05", nullptr},
      {SNG, "1E00", nullptr}, {SNG, "1E+-5", nullptr}, {SNG, "1E5.", nullptr},
      {SNG, "0.0E1", nullptr}, {SNG, ".E1", nullptr}, {SNG, "1.2.", nullptr},
      {SNG, "1D5", nullptr}, {SNG, "1a", nullptr}, {SNG, "+1", nullptr},
      {SNG, "3.402823E38", "3.402823E38"}, {SNG, "3.402824E38", nullptr},
      {SNG, "3.4028235E38", "3.4028235E38"},
      {SNG, "3.4028236E38", nullptr},  // passes the digit comparison, scans to infinity
      {SNG, "-3.4028236E38", nullptr},
      {SNG, "4E38", nullptr}, {SNG, "3E38", "3E38"}, {SNG, "1E39", nullptr},
      {SNG, "340282300000000000000000000000000000000", "3.402823E38"},
      {SNG, "123456789", "123456789"}, {SNG, "12345678.9", nullptr},
      {SNG, "1.2345678", "1.2345678"}, {SNG, "1.23456789", nullptr},
      {SNG, "0.12345678", "0.12345678"}, {SNG, "0.00012345678", "0.00012345678"},
      {SNG, "1.00000000", nullptr}, {SNG, "5.0", "5"},
      {SNG, "1.401298E-45", "1.401298E-45"}, {SNG, "1.4E-45", nullptr},
      {SNG, "1.5E-45", "1.5E-45"}, {SNG, "1E-46", nullptr}, {SNG, "1E-44", "1E-44"},
      {SNG, "&H10", "16"}, {SNG, "&HFFFFFFFF", "4294967295"},
      // double and extended precision
      {DBL, "1D5", "100000"}, {DBL, "1d-2", "0.01"}, {DBL, "2.5E-3", "0.0025"},
      {DBL, "1.797693134862315E308", "1.797693134862315E308"},
      {DBL, "1.7976931348623157E308", nullptr},  // 17 significant digits
      {DBL, "1.797693135E308", nullptr},         // passes the digit rules, scans to infinity
      {DBL, "1.8E308", nullptr}, {DBL, "1E309", nullptr},
      {DBL, "4.940656E-324", "4.940656E-324"}, {DBL, "4.9E-324", nullptr},
      {DBL, "1.234567890123456", "1.234567890123456"},
      {DBL, "1.2345678901234567", nullptr}, {DBL, "12345678901234567890", "1.2345678901234567890E19"},
      {EXT, "1D5", "100000"}, {EXT, "-2.5", "-2.5"}, {EXT, "&HFF", "255"},
      {EXT, "1E400", nullptr},  // the double scan gives infinity
      {EXT, "1.23456789012345678901", "1.23456789012345678901"},
      // other widths are never refused
      {W40, "anything, at all", ""},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " type " + std::to_string(c.type));
    // Rebuilding the target refills its 40 bytes with SENTINEL, so a store, or a refused field
    // that still writes, shows up byte by byte.
    t.make({c.type});
    int32_t ok = input_field_check(reinterpret_cast<const uint8_t*>(c.text),
                                   int32_t(std::strlen(c.text)), t.address[1], c.type);
    // input_field_check answers 1 for a valid field and 0 otherwise; no other value passes.
    ASSERT_EQ(ok, c.stored ? 1 : 0);
    // Width 40 is accepted yet never written, so all 40 bytes must still be SENTINEL.
    if (c.type == W40) {
      for (uint8_t b : t.storage[1].bytes) EXPECT_EQ(b, SENTINEL);  // never stored
    } else if (c.stored) {
      t.expect(1, c.stored);
    } else {
      for (uint8_t b : t.storage[1].bytes) EXPECT_EQ(b, SENTINEL);
    }
  }
}

TEST_F(InputField, NotStoredTargetsAreCheckedOnly) {
  // The not-stored flag keeps the type check but skips the write. input_target_clear also leaves
  // such a target's bytes alone, as the SENTINEL loop confirms.
  t.make({I16 | INPUT_TYPE_NOT_STORED});
  EXPECT_EQ(input_field_check(reinterpret_cast<const uint8_t*>("12"), 2, t.address[1], t.type[1]), 1);
  EXPECT_EQ(input_field_check(reinterpret_cast<const uint8_t*>("1x"), 2, t.address[1], t.type[1]), 0);
  input_target_clear(t.address[1], t.type[1]);
  for (uint8_t b : t.storage[1].bytes) EXPECT_EQ(b, SENTINEL);
}

TEST_F(InputField, StringFieldsRespectFixedLength) {
  uint8_t area[3] = {'x', 'x', 'x'};
  // A fixed string of 3 bytes over area, so the test reads the stored bytes directly.
  StringDescriptor* fixed = string_new_fixed(area, 3, false);
  // Shorter text is padded with blanks to the fixed length: "ab" becomes "ab ".
  EXPECT_EQ(input_field_check(reinterpret_cast<const uint8_t*>("ab"), 2, fixed, STR), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area), 3), "ab ");
  // Text longer than the fixed length is refused, and area keeps its previous "ab ".
  EXPECT_EQ(input_field_check(reinterpret_cast<const uint8_t*>("abcd"), 4, fixed, STR), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area), 3), "ab ");
  // Clearing a fixed string fills every byte with blanks rather than shortening it.
  input_target_clear(fixed, STR);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area), 3), "   ");
}

// Random floating-point fields of the typed forms, near the limits of the
// ranges too: a field the checks take stores exactly what the C library
// reads from it in the "C" locale (a D exponent letter read as E; extended
// targets take the double), and a field the library reads as infinity is
// refused.
TEST_F(InputField, FloatFieldsStoreTheLibraryReading) {
  // strtof_l and strtod_l with the "C" locale read "." as the decimal point whatever the process
  // locale is.
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  ASSERT_NE(c_locale, static_cast<locale_t>(nullptr));
  // A fixed seed makes the 40000 fields the same on every run.
  std::mt19937_64 rng(1303);
  auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += char('0' + rng() % 10);
    return d;
  };
  auto exponent = [&](int low, int high) {
    return std::to_string(low + int(rng() % uint64_t(high - low + 1)));
  };
  int taken = 0, infinite = 0;
  for (int i = 0; i < 40000; ++i) {
    // The target type rotates through single, double and extended, one field each.
    const TypeDescriptor type = i % 3 == 0 ? SNG : i % 3 == 1 ? DBL : EXT;
    const bool single = type == SNG;
    std::string text = rng() % 2 ? "-" : "";
    switch (rng() % 4) {
      case 0:  // any size
        text += char('1' + rng() % 9) + digits(int(rng() % 12));
        if (rng() % 2) text += "." + digits(int(rng() % 10));
        break;
      case 1:  // a fraction below 1
        text += (rng() % 2 ? "0." : ".") + digits(int(rng() % 6)) + char('1' + rng() % 9) +
                digits(int(rng() % 8));
        break;
      case 2:  // at the top of the range
        // One random digit after the largest value's leading digits straddles the limit: with the
        // E38 or E308 exponent added later, some of these fields read as infinity and some do not.
        text += single ? "3.402823" + digits(1) : "1.797693134862315" + digits(1);
        break;
      default:  // at the bottom of the range
        text += single ? "1.401298" + digits(1) : "4.94065645841246" + digits(1);
        break;
    }
    // Top and bottom fields always get an exponent letter and the exponent that puts them at the
    // range limit. Other fields get a random exponent only half the time.
    const bool top = text.find(single ? "3.402823" : "1.797693") != std::string::npos;
    const bool bottom = text.find(single ? "1.401298" : "4.940656") != std::string::npos;
    const char* letters = single ? "Ee" : "EeDd";
    if (top || bottom || rng() % 2) {
      // D and d are drawn only for double and extended, since single targets refuse the D letter.
      text += letters[rng() % (single ? 2 : 4)];
      if (top) {
        text += single ? "38" : "308";
      } else if (bottom) {
        text += single ? "-45" : "-324";
      } else {
        text += rng() % 2 ? "-" : "";
        text += single ? exponent(1, 50) : exponent(1, 340);
      }
    }
    SCOPED_TRACE(text + " type " + std::to_string(type));
    t.make({type});
    const int32_t ok = input_field_check(reinterpret_cast<const uint8_t*>(text.data()),
                                         int32_t(text.size()), t.address[1], type);
    std::string spelt = text;
    // The library reads only E as an exponent letter, so the expected value comes from the text
    // with D turned into E.
    for (char& ch : spelt) ch = ch == 'D' ? 'E' : ch == 'd' ? 'e' : ch;
    if (single) {
      const float want = strtof_l(spelt.c_str(), nullptr, c_locale);
      // A field the library reads as infinity must be refused. A finite field may still be refused
      // by the digit rules, so only fields that were taken are compared.
      if (std::isinf(want)) {
        ++infinite;
        ASSERT_EQ(ok, 0);
      }
      if (ok) {
        ASSERT_EQ(std::memcmp(t.storage[1].bytes, &want, sizeof want), 0);
      }
    } else {
      const double want = strtod_l(spelt.c_str(), nullptr, c_locale);
      if (std::isinf(want)) {
        ++infinite;
        ASSERT_EQ(ok, 0);
      }
      if (ok && type == DBL) {
        ASSERT_EQ(std::memcmp(t.storage[1].bytes, &want, sizeof want), 0);
      }
      if (ok && type == EXT) {
        // The double is widened to long double here and compared on 10 bytes. The Target bytes
        // beyond those are not checked.
        const long double wide = want;
        ASSERT_EQ(std::memcmp(t.storage[1].bytes, &wide, 10), 0);  // the 80 bits of the value
      }
    }
    taken += ok;
  }
  freelocale(c_locale);
  // Both ways were walked many times.
  EXPECT_GT(taken, 10000);
  EXPECT_GT(infinite, 100);
}

}  // namespace
