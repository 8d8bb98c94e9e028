/*
 * Tests the numeric runtime: rounding double, single and extended values to integers, the maths
 * built-ins and their error codes, bit-packed element access at widths 1 to 64, 32-bit rotation,
 * and array bound queries on descriptors. Most tests use the Numeric fixture, which resets the
 * runtime before and after each test so a pending error cannot carry into the next one. Errors
 * show up through error_pending, which the table-driven loops clear with error_state_reset before
 * each case. Once an error is pending, the tested calls return 0 and leave that error unchanged.
 * Bit-packed results are checked against a bit-by-bit reference model defined here.
 */
#include "runtime/core/numeric.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/shared_words.h"
#include "tests/support/runtime_setup.h"

namespace {

// The value a conversion to int32 yields for NaN, infinities and results outside the range. It
// equals INT32_MIN, so a result of exactly -2^31 cannot be told apart from it.
constexpr int32_t INDEFINITE32 = std::numeric_limits<int32_t>::min();
constexpr int64_t INDEFINITE64 = std::numeric_limits<int64_t>::min();
// 2^63, exact in long double, used to build values at the edges of the 64-bit ranges.
constexpr long double TWO63 = 9223372036854775808.0L;
const double NAN_D = std::numeric_limits<double>::quiet_NaN();
const double INF_D = std::numeric_limits<double>::infinity();

class Numeric : public ::testing::Test {
 protected:
  void SetUp() override { runtime_reset(); }
  void TearDown() override { runtime_reset(); }
};

// ---- rounding ---------------------------------------------------------------------------

TEST_F(Numeric, DoubleAndSingleRoundTiesToEvenAndGiveIndefiniteBeyondRange) {
  struct Case {
    double x;
    int32_t want;
  };
  // Ties go to the even neighbour, so 0.5 and -0.5 both give 0 and 2.5 gives 2. A fraction off the
  // tie rounds to the nearer integer, as 2.4999 to 2 and -2.5001 to -3. A value whose rounded
  // result lies outside int32 gives INDEFINITE32.
  const Case cases[] = {
      {2.5, 2}, {3.5, 4}, {-2.5, -2}, {0.5, 0}, {-0.5, 0}, {1.5, 2}, {-1.5, -2},
      {2.4999, 2}, {-2.5001, -3}, {2147483647.0, 2147483647},
      {2147483647.4, 2147483647},
      {2147483647.5, INDEFINITE32},  // ties to even: 2^31, out of range
      {-2147483648.5, -2147483647 - 1},  // ties to even: -2^31 itself, in range
      {-2147483648.6, INDEFINITE32}, {-2147483649.5, INDEFINITE32},
      {3e9, INDEFINITE32}, {-3e9, INDEFINITE32},
      {INF_D, INDEFINITE32}, {-INF_D, INDEFINITE32}, {NAN_D, INDEFINITE32},
      {1e300, INDEFINITE32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_double_to_int32(c.x), c.want) << "double " << c.x;
  }
  // These are the ties just inside the bounds: -2147483647.5 goes to the even -2147483648, which
  // is in range, and 2147483646.5 stays at the even 2147483646.
  EXPECT_EQ(round_double_to_int32(-2147483647.5), -2147483647 - 1);
  EXPECT_EQ(round_double_to_int32(2147483646.5), 2147483646);

  struct SingleCase {
    float x;
    int32_t want;
  };
  // 2147483520 is the largest float below 2^31 and -2147483904 the next float below -2^31, so
  // these cases sit on either side of each bound; 2^31 itself is out of range.
  const SingleCase single_cases[] = {
      {2.5f, 2}, {3.5f, 4}, {-2.5f, -2}, {0.5f, 0}, {2147483520.0f, 2147483520},
      {2147483648.0f, INDEFINITE32}, {-2147483648.0f, INDEFINITE32 /* exact -2^31 */},
      {-2147483904.0f, INDEFINITE32}, {3e9f, INDEFINITE32},
      {std::numeric_limits<float>::quiet_NaN(), INDEFINITE32},
      {std::numeric_limits<float>::infinity(), INDEFINITE32},
  };
  for (const SingleCase& c : single_cases) {
    EXPECT_EQ(round_single_to_int32(c.x), c.want) << "single " << c.x;
  }
}

TEST_F(Numeric, ExtendedRoundsToSignedAndUnsigned64) {
  struct Case {
    long double x;
    int64_t want_signed;
    uint64_t want_unsigned;
  };
  // The unsigned conversion gives this 2^63 pattern for NaN, infinities and values outside [-2^63,
  // 2^64). Values in [2^63, 2^64) convert exactly unsigned but give INDEFINITE64 signed. Negative
  // in-range values give the two's-complement pattern of the signed result, so -1 gives all ones.
  const uint64_t top = uint64_t{1} << 63;
  const Case cases[] = {
      {2.5L, 2, 2},
      {3.5L, 4, 4},
      {-2.5L, -2, static_cast<uint64_t>(-2)},
      {-1.0L, -1, ~uint64_t{0}},
      {TWO63 - 1.0L, INT64_MAX, uint64_t{INT64_MAX}},
      {TWO63 - 0.5L, INDEFINITE64, top},              // ties to even: 2^63
      {TWO63 - 1.5L, INT64_MAX - 1, uint64_t{INT64_MAX} - 1},
      {TWO63, INDEFINITE64, top},
      {TWO63 + 2048.0L, INDEFINITE64, top + 2048},
      {TWO63 + 2048.5L, INDEFINITE64, top + 2048},    // tie, 2048 is even
      {TWO63 + 2049.5L, INDEFINITE64, top + 2050},
      {2.0L * TWO63 - 1.0L, INDEFINITE64, ~uint64_t{0}},
      {2.0L * TWO63, INDEFINITE64, top},              // beyond 2^64 - 1
      {1e30L, INDEFINITE64, top},
      {-TWO63, INDEFINITE64 /* exact -2^63 */, top},
      {-TWO63 - 1.0L, INDEFINITE64, top},
      {std::numeric_limits<long double>::quiet_NaN(), INDEFINITE64, top},
      {std::numeric_limits<long double>::infinity(), INDEFINITE64, top},
      {-std::numeric_limits<long double>::infinity(), INDEFINITE64, top},
  };
  // Both extended conversions take the value by pointer.
  for (const Case& c : cases) {
    EXPECT_EQ(round_extended_to_int64(&c.x), c.want_signed) << "signed " << c.x;
    EXPECT_EQ(round_extended_to_uint64(&c.x), c.want_unsigned) << "unsigned " << c.x;
  }
}

// Runs on a fresh thread with no fixture and no runtime_reset. The ties-to-even results, 4.5 to 4
// and 6.5 to 6 rather than 5 and 7, show the rounding needs no per-thread setup.
TEST(NumericRoundingThreads, NewThreadsRoundToNearestEvenWithoutSetup) {
  int32_t d = 0, s = 0;
  int64_t e = 0;
  std::thread t([&] {
    long double x = 6.5L;
    d = round_double_to_int32(4.5);
    s = round_single_to_int32(-5.5f);
    e = round_extended_to_int64(&x);
  });
  // Joined before d, s and e are read, since the thread writes them through the reference
  // captures.
  t.join();
  EXPECT_EQ(d, 4);
  EXPECT_EQ(s, -6);
  EXPECT_EQ(e, 6);
}

// ---- maths built-ins ------------------------------------------------------------------------

struct MathCase {
  const char* name;
  std::function<double(double)> fn;
  double x;
  double want;     // ignored when err != 0; NaN means a NaN result
  // The error_pending value expected after the call; 0 means no error.
  int32_t err;
};

// The extended functions take their argument by pointer. These wrappers let them fill the table's
// double-valued function slot, which narrows the result to double.
long double ext_exp(long double x) { return math_exp_ext(&x); }
long double ext_fix(long double x) { return math_fix_ext(&x); }

TEST_F(Numeric, MathTableOfValuesLimitsAndErrors) {
  const double pi = 3.141592653589793;
  // math_exp raises 6 between 88.02969 and 88.0297, while exp_ext still succeeds at 709.78 and
  // raises only at 709.8. log raises 5 for zero, minus zero and negatives. arcsec and arccsc here
  // accept magnitudes up to 1 and raise 5 beyond. NaN passes through arcsec, sec and csc without
  // raising.
  const MathCase cases[] = {
      {"exp", math_exp, 88.02969, std::exp(88.02969), 0},
      {"exp", math_exp, 88.0297, 0, 6},
      {"exp", math_exp, -1000, 0.0, 0},
      {"exp", math_exp, 1, std::exp(1.0), 0},
      {"exp_ext", [](double x) { return double(ext_exp(x)); }, 709.78, std::exp(709.78), 0},
      {"exp_ext", [](double x) { return double(ext_exp(x)); }, 709.8, 0, 6},
      {"log", math_log, 0, 0, 5},
      {"log", math_log, -0.0, 0, 5},
      {"log", math_log, -1, 0, 5},
      {"log", math_log, 1, 0, 0},
      {"log", math_log, std::exp(2.0), 2, 0},
      {"sqr", math_sqr, 4, 2, 0},
      {"sqr", math_sqr, -1e-300, 0, 5},
      {"sqr", math_sqr, -INF_D, 0, 5},
      {"fix", math_fix, -2.7, -2, 0},
      {"fix", math_fix, 2.7, 2, 0},
      {"fix", math_fix, -3, -3, 0},
      {"fix", math_fix, 1e300, 1e300, 0},
      {"fix_ext", [](double x) { return double(ext_fix(x)); }, -2.7, -2, 0},
      {"fix_ext", [](double x) { return double(ext_fix(x)); }, 2.7, 2, 0},
      {"deg_to_rad", math_deg_to_rad, 180, pi, 0},
      {"rad_to_deg", math_rad_to_deg, pi, 180, 0},
      {"deg_to_grad", math_deg_to_grad, 90, 100, 0},
      {"grad_to_deg", math_grad_to_deg, 100, 90, 0},
      {"rad_to_grad", math_rad_to_grad, pi, 200, 0},
      {"grad_to_rad", math_grad_to_rad, 200, pi, 0},
      {"arcsec", math_arcsec, 0.5, 0.5235987755982989, 0},
      {"arcsec", math_arcsec, -0.5, -3.6651914291880923, 0},
      {"arcsec", math_arcsec, 0, -1.5707963267948966, 0},
      {"arcsec", math_arcsec, 1, pi / 2, 0},
      {"arcsec", math_arcsec, -1, -3 * pi / 2, 0},
      {"arcsec", math_arcsec, 1.5, 0, 5},
      {"arcsec", math_arcsec, -1.0000001, 0, 5},
      {"arcsec", math_arcsec, NAN_D, NAN_D, 0},
      {"arccsc", math_arccsc, 0.5, 0.5235987755982989, 0},
      {"arccsc", math_arccsc, -0.5, -3.6651914291880923, 0},
      {"arccsc", math_arccsc, 0, -1.5707963267948966, 0},
      {"arccsc", math_arccsc, 2, 0, 5},
      {"arccot", math_arccot, 0, pi / 2, 0},
      {"arccot", math_arccot, 1, pi / 4, 0},
      {"arccot", math_arccot, -INF_D, pi, 0},
      {"sech", math_sech, 0, 1, 0},
      {"sech", math_sech, 1, 2 / (std::exp(1.0) + std::exp(-1.0)), 0},
      {"sech", math_sech, 88.03, 0, 5},
      {"sech", math_sech, -1000, 0.0, 0},
      {"csch", math_csch, 0, 0, 5},
      {"csch", math_csch, 1, 2 / (std::exp(1.0) - std::exp(-1.0)), 0},
      {"csch", math_csch, 88.03, 0, 5},
      {"coth", math_coth, 0, 1, 0},
      {"coth", math_coth, 1, 2 * std::exp(1.0) - 1, 0},
      {"coth", math_coth, 44.014845, 2 * std::exp(44.014845) - 1, 0},
      {"coth", math_coth, 45, 0, 5},
      {"sec", math_sec, 0, 1, 0},
      {"sec", math_sec, NAN_D, NAN_D, 0},
      {"csc", math_csc, 0, 0, 5},
      {"csc", math_csc, pi / 2, 1, 0},
      {"csc", math_csc, NAN_D, NAN_D, 0},
      {"cot", math_cot, 0, 0, 5},
      {"cot", math_cot, pi / 4, 1, 0},
      {"pi", [](double) { return math_pi(0, 0); }, 0, 3.141592653589793, 0},
      {"pi", [](double x) { return math_pi(x, 0); }, 2, 3.141592653589793, 0},
      {"pi", [](double x) { return math_pi(x, 1); }, 2, 6.283185307179586, 0},
  };
  // Clearing the error before each case keeps one case's raise from masking the next. The trace is
  // set after the call, so it labels only the checks.
  for (const MathCase& c : cases) {
    error_state_reset();
    double got = c.fn(c.x);
    SCOPED_TRACE(testing::Message() << c.name << "(" << c.x << ")");
    EXPECT_EQ(error_pending.load(), c.err);
    // A raising call must also return exactly 0.0. A NaN want accepts any NaN result, since NaN
    // never compares equal.
    if (c.err != 0) {
      EXPECT_EQ(got, 0.0);
    } else if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_DOUBLE_EQ(got, c.want);
    }
  }
}

// Unlike -1e-300, which raises, minus zero takes the root without error and keeps its sign; only
// the signbit check tells it from +0.
TEST_F(Numeric, SquareRootOfMinusZeroIsMinusZero) {
  double r = math_sqr(-0.0);
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(r, 0.0);
  EXPECT_TRUE(std::signbit(r));
}

TEST_F(Numeric, ExtendedPowerAndTruncationKeepExtendedPrecision) {
  struct Case {
    long double base, exponent, want;
    int32_t err;
  };
  // -8 to a fractional power raises 5, while integral powers keep the sign of odd results. 0 to -1
  // gives infinity with no error, and a NaN exponent raises. 2^64 is exact in long double, so the
  // last case shows no rounding through a narrower type.
  const Case cases[] = {
      {-8, 1.0L / 3, 0, 5},
      {-8, 2, 64, 0},
      {-8, 3, -512, 0},
      {-2, -1, -0.5L, 0},
      {2, 0.5L, std::sqrt(2.0L), 0},
      {0, -1, std::numeric_limits<long double>::infinity(), 0},  // left to the library
      {-1, std::numeric_limits<long double>::quiet_NaN(), 0, 5},
      {2, 64, 18446744073709551616.0L, 0},
  };
  for (const Case& c : cases) {
    error_state_reset();
    long double got = math_pow_ext(&c.base, &c.exponent);
    EXPECT_EQ(error_pending.load(), c.err) << c.base << "^" << c.exponent;
    EXPECT_EQ(got, c.want) << c.base << "^" << c.exponent;
  }
  // 2^62 + 1.5 has no double counterpart; truncation must not pass through double.
  error_state_reset();
  // TWO63 / 2 is 2^62, exact.
  const long double two62 = TWO63 / 2;
  long double big = two62 + 1.5L;
  EXPECT_EQ(math_fix_ext(&big), two62 + 1.0L);
  long double neg = -(two62 + 1.5L);
  EXPECT_EQ(math_fix_ext(&neg), -(two62 + 1.0L));
  // exp_ext gives the extended result, not a double one widened.
  long double x = 1.0L;
  // Together the two checks need exp_ext to match std::exp in long double and to differ from the
  // double exp widened afterwards.
  EXPECT_EQ(math_exp_ext(&x), std::exp(1.0L));
  EXPECT_NE(math_exp_ext(&x), static_cast<long double>(std::exp(1.0)));
}

TEST_F(Numeric, MathReturnsZeroWhileAnErrorIsPendingAndKeepsTheFirstError) {
  // math_log(-1) would raise on its own, so ERR_OVERFLOW still being pending shows the first error
  // is kept and later ones are dropped.
  error_raise(ERR_OVERFLOW);
  long double e = 2;
  EXPECT_EQ(math_sqr(4), 0.0);
  EXPECT_EQ(math_log(-1), 0.0);  // would raise 5
  EXPECT_EQ(math_exp_ext(&e), 0.0L);
  EXPECT_EQ(math_pi(1, 0), 0.0);
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);
}

// ---- bit-packed arrays -------------------------------------------------------------------

// Bit-by-bit reference of the bit-packed layout.
uint64_t model_get(const std::vector<uint8_t>& buf, int n, int64_t index) {
  // Bit b of element index is absolute bit index*n + b. Bits are taken least significant first
  // within each byte, so element 0 starts at bit 0 of byte 0.
  uint64_t v = 0;
  for (int b = 0; b < n; ++b) {
    uint64_t bit = static_cast<uint64_t>(index) * n + b;
    v |= static_cast<uint64_t>((buf[bit / 8] >> (bit % 8)) & 1) << b;
  }
  return v;
}

// Sets or clears each field bit one at a time, so bits outside the field stay exactly as they
// were. Value bits at and above n are ignored.
void model_put(std::vector<uint8_t>& buf, int n, int64_t index, uint64_t value) {
  for (int b = 0; b < n; ++b) {
    uint64_t bit = static_cast<uint64_t>(index) * n + b;
    uint8_t m = static_cast<uint8_t>(1u << (bit % 8));
    if ((value >> b) & 1) {
      buf[bit / 8] |= m;
    } else {
      buf[bit / 8] &= static_cast<uint8_t>(~m);
    }
  }
}

int64_t model_signed(uint64_t v, int n) {
  // Sign-extends from bit n-1. At n equal to 64 the value is already full width, and a shift by 64
  // would be undefined, so that case is skipped.
  if (n < 64 && ((v >> (n - 1)) & 1)) v |= ~uint64_t{0} << n;
  return static_cast<int64_t>(v);
}

// Bytes that hold elements 0 through index and no more: ceil((index+1)*n/8). For n=3 and index=2
// the elements end at bit 8, so (9+7)/8 gives 2 bytes.
size_t exact_size(int n, int64_t index) {
  return static_cast<size_t>((static_cast<uint64_t>(index + 1) * n + 7) / 8);
}

TEST_F(Numeric, ThreeBitElementSpansTwoBytes) {
  // Element 2 of width 3 covers bits 6, 7 and 8. 5 is 101 in binary, so bits 6 and 8 are set. Read
  // as signed, the top bit makes it 5 - 8 = -3.
  std::vector<uint8_t> zeros(exact_size(3, 2), 0x00);  // 2 bytes
  bits_put(3, zeros.data(), 2, 5);
  EXPECT_EQ(zeros[0], 0x40);  // bit 6 set, bit 7 clear
  EXPECT_EQ(zeros[1], 0x01);  // bit 8 set
  EXPECT_EQ(bits_get_signed(3, zeros.data(), 2), -3);
  EXPECT_EQ(bits_get_unsigned(3, zeros.data(), 2), 5u);

  // On all-ones bytes the same write clears only bit 7, the field's middle bit.
  std::vector<uint8_t> ones(2, 0xFF);
  bits_put(3, ones.data(), 2, 5);
  EXPECT_EQ(ones[0], 0x7F);
  EXPECT_EQ(ones[1], 0xFF);
  // Element 1 covers bits 3 to 5, all still set.
  EXPECT_EQ(bits_get_unsigned(3, ones.data(), 1), 7u);  // neighbour untouched
  EXPECT_EQ(error_pending.load(), 0);
}

// Every width at several indices, on buffers that end at the field's last
// byte (AddressSanitizer reports any access past it): the write changes only
// the field's bits, and both reads agree with the bit-by-bit model.
TEST_F(Numeric, EveryWidthMatchesTheBitModelOnExactBuffers) {
  // The fixed seed keeps failures reproducible.
  std::mt19937_64 rng(12345);
  const int64_t indices[] = {0, 1, 2, 3, 5, 7, 8, 9, 13, 63, 64, 101};
  for (int n = 1; n <= 64; ++n) {
    for (int64_t index : indices) {
      // Round 0 writes a random value into random bytes, and round 1 writes one into zeros. Round
      // 2 writes 0 into all ones, and round 3 writes all ones into random bytes. Every field bit
      // is thus seen changing both ways, and value bits above n are shown to be masked.
      for (int round = 0; round < 4; ++round) {
        std::vector<uint8_t> buf(exact_size(n, index));
        for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
        if (round == 1) std::fill(buf.begin(), buf.end(), 0x00);
        if (round == 2) std::fill(buf.begin(), buf.end(), 0xFF);
        std::vector<uint8_t> model = buf;
        uint64_t value = round == 3 ? ~uint64_t{0} : rng();  // high bits beyond n set too
        if (round == 2) value = 0;

        bits_put(n, buf.data(), index, value);
        model_put(model, n, index, value);
        // Comparing whole buffers checks that no byte outside the field changed.
        ASSERT_EQ(buf, model) << "n=" << n << " index=" << index;
        uint64_t want = model_get(model, n, index);
        ASSERT_EQ(bits_get_unsigned(n, buf.data(), index), want) << "n=" << n << " index=" << index;
        ASSERT_EQ(bits_get_signed(n, buf.data(), index), model_signed(want, n))
            << "n=" << n << " index=" << index;
        // For widths that are not a multiple of 8 the previous element can share a byte with this
        // one, so its read confirms the write kept to its own bits.
        if (index > 0) {
          ASSERT_EQ(bits_get_unsigned(n, buf.data(), index - 1), model_get(model, n, index - 1));
        }
        ASSERT_EQ(error_pending.load(), 0);
      }
    }
  }
}

// A 63-bit element at index 1 starts at bit 63 (bit 7 of byte 7) and ends at
// bit 125 (bit 5 of byte 15): nine bytes, beyond one 64-bit word.
TEST_F(Numeric, WideFieldsAreExactAcrossNineBytes) {
  // (2*63 + 7)/8 = 16 bytes.
  std::vector<uint8_t> buf(exact_size(63, 1), 0);  // 16 bytes
  ASSERT_EQ(buf.size(), 16u);
  bits_put(63, buf.data(), 1, ~uint64_t{0});
  std::vector<uint8_t> want(16, 0xFF);
  // Element 0 covers bits 0 to 62, which stay clear: bytes 0 to 6 and bits 0 to 6 of byte 7. Bits
  // 63 to 125 are set, which leaves bits 6 and 7 of byte 15 clear.
  for (int k = 0; k < 7; ++k) want[k] = 0x00;
  want[7] = 0x80;
  want[15] = 0x3F;
  EXPECT_EQ(buf, want);
  EXPECT_EQ(bits_get_unsigned(63, buf.data(), 1), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(bits_get_signed(63, buf.data(), 1), -1);
  EXPECT_EQ(bits_get_unsigned(63, buf.data(), 0), 0u);

  // The top bit of the field lands in the ninth byte.
  std::fill(buf.begin(), buf.end(), 0);
  // Field bit 62 is absolute bit 63 + 62 = 125, bit 5 of byte 15. As the sign bit of a 63-bit
  // field it reads back as -2^62.
  bits_put(63, buf.data(), 1, uint64_t{1} << 62);
  EXPECT_EQ(buf[15], 0x20);
  EXPECT_EQ(bits_get_signed(63, buf.data(), 1), -(int64_t{1} << 62));

  // 64-bit elements: full mask, no shift by 64.
  std::vector<uint8_t> b64(exact_size(64, 1), 0x5A);
  bits_put(64, b64.data(), 1, 0x8000000000000001ull);
  EXPECT_EQ(bits_get_unsigned(64, b64.data(), 1), 0x8000000000000001ull);
  EXPECT_EQ(bits_get_signed(64, b64.data(), 1), static_cast<int64_t>(0x8000000000000001ull));
  EXPECT_EQ(bits_get_unsigned(64, b64.data(), 0), 0x5A5A5A5A5A5A5A5Aull);
}

TEST_F(Numeric, BadWidthIndexOrPointerRaisesAndTouchesNothing) {
  struct Case {
    int32_t n;
    int64_t index;
    bool null_data;
    int32_t err;
  };
  // Widths outside 1 to 64 and a null pointer raise 5. A negative index, or one whose bit position
  // overflows, raises 9. In each case put leaves the bytes as they were and both gets return 0.
  const Case cases[] = {
      {0, 0, false, 5},
      {65, 0, false, 5},
      {-1, 0, false, 5},
      {8, 0, true, 5},
      {8, -1, false, 9},
      {64, std::numeric_limits<int64_t>::max() / 32, false, 9},  // bit position overflows
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(16, 0xA5);
    void* data = c.null_data ? nullptr : buf.data();
    error_state_reset();
    bits_put(c.n, data, c.index, 0);
    EXPECT_EQ(error_pending.load(), c.err) << "put n=" << c.n << " index=" << c.index;
    EXPECT_EQ(buf, std::vector<uint8_t>(16, 0xA5));
    error_state_reset();
    EXPECT_EQ(bits_get_unsigned(c.n, data, c.index), 0u);
    EXPECT_EQ(error_pending.load(), c.err);
    error_state_reset();
    EXPECT_EQ(bits_get_signed(c.n, data, c.index), 0);
    EXPECT_EQ(error_pending.load(), c.err);
  }
  // With an error already pending, a valid put writes nothing.
  std::vector<uint8_t> buf(2, 0);
  error_state_reset();
  error_raise(ERR_OVERFLOW);
  bits_put(3, buf.data(), 2, 5);
  EXPECT_EQ(buf, std::vector<uint8_t>(2, 0));
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);
}

// Fields in memory that other threads reach meanwhile: the first 32 bytes
// are read by another thread, as the frame builder reads a shown page that a
// memory block lies over; the next 16 are written by a third, as the event
// thread writes the BIOS data (always 0xA5 here). Every byte goes through a
// shared access (ThreadSanitizer reports any plain one), and each field
// reads back as the model has it.
TEST(NumericBitsThreads, FieldsBesideAReaderAndAWriter) {
  // This test has no fixture, so it resets the runtime itself.
  runtime_reset();
  // Bytes 0 to 31 are read by one thread and written here. Bytes 32 to 47 are the ones the other
  // thread keeps storing 0xA5 into; that is also their starting value, so the model stays right
  // for them.
  std::vector<uint8_t> buf(48, 0xA5);
  std::vector<uint8_t> model = buf;
  const SharedMem<uint8_t> shown = shared_mem(buf.data());
  const SharedMem<uint8_t> bios = shared_mem(buf.data() + 32);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> seen(32);
    while (!stop.load()) shared_read(seen.data(), shown, seen.size());
  });
  std::thread writer([&] {
    while (!stop.load())
      for (size_t k = 0; k < 16; ++k) bios.store(k, 0xA5);
  });
  std::mt19937_64 rng(777);
  for (int round = 0; round < 200; ++round) {
    for (int n : {3, 7, 13, 64}) {
      // Writes only elements that end by bit 256, so every write stays within the first 32 bytes.
      for (int64_t index = 0; (index + 1) * n <= 256; ++index) {
        const uint64_t value = rng();
        bits_put(n, buf.data(), index, value);
        model_put(model, n, index, value);
        ASSERT_EQ(bits_get_unsigned(n, buf.data(), index), model_get(model, n, index)) << n << " " << index;
      }
      // Starts at the first element beginning at or after bit 256, ceil(256/n), and stops at the
      // last one ending by bit 384. These reads therefore touch only the bytes the writer thread
      // stores into; for n=3 that is elements 86 to 127.
      for (int64_t index = (256 + n - 1) / n; (index + 1) * n <= 384; ++index)
        ASSERT_EQ(bits_get_unsigned(n, buf.data(), index), model_get(model, n, index)) << n << " " << index;
    }
  }
  // Both threads poll stop, so they end once it is set, and the joins come before the final error
  // check.
  stop.store(true);
  reader.join();
  writer.join();
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(Numeric, ArrayFormsGoThroughTheDescriptorDataPointer) {
  // exact_size(12, 4) = (60+7)/8 = 8 bytes.
  std::vector<uint8_t> data(exact_size(12, 4), 0);
  int64_t words[8] = {};
  // The descriptor is laid over the eight words: word 0 holds the data pointer and word 2 the
  // flags.
  words[0] = static_cast<int64_t>(reinterpret_cast<intptr_t>(data.data()));
  words[2] = ARRAY_FLAG_DIMENSIONED;
  auto* a = reinterpret_cast<ArrayDescriptor*>(words);
  array_bits_put(12, a, 4, 0xFFF);
  // 0x800 is the top bit of a 12-bit element, so its signed read is -2048, while 0xFFF reads as
  // -1.
  array_bits_put(12, a, 3, 0x800);
  EXPECT_EQ(array_bits_get_unsigned(12, a, 4), 0xFFFu);
  EXPECT_EQ(array_bits_get_signed(12, a, 4), -1);
  EXPECT_EQ(array_bits_get_signed(12, a, 3), -2048);
  // Reading the raw buffer at the same index confirms the array forms use the plain layout.
  EXPECT_EQ(bits_get_unsigned(12, data.data(), 3), 0x800u);
  EXPECT_EQ(error_pending.load(), 0);

  // A zero data pointer and a null descriptor each raise ERR_SUBSCRIPT_OUT_OF_RANGE, and the get
  // returns 0.
  words[0] = 0;  // no data
  EXPECT_EQ(array_bits_get_unsigned(12, a, 0), 0u);
  EXPECT_EQ(error_pending.load(), ERR_SUBSCRIPT_OUT_OF_RANGE);
  error_state_reset();
  array_bits_put(12, nullptr, 0, 1);
  EXPECT_EQ(error_pending.load(), ERR_SUBSCRIPT_OUT_OF_RANGE);
}

TEST_F(Numeric, RotateLeftTakesTheCountModulo32) {
  struct Case {
    uint32_t value;
    int32_t count;
    uint32_t want;
  };
  // The count is taken modulo 32, so 32 leaves the value as it is and 36 acts as 4. -4 acts as 28,
  // the same as rotating right by 4: 0x12345678 becomes 0x81234567.
  const Case cases[] = {
      {0x80000001u, 1, 0x00000003u}, {0x12345678u, 8, 0x34567812u},
      {0x12345678u, 0, 0x12345678u}, {0x12345678u, 32, 0x12345678u},
      {0x12345678u, 36, 0x23456781u}, {0x12345678u, -4, 0x81234567u},
      {0x0000FFFFu, 31, 0x80007FFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits_rotate_left(c.value, c.count), c.want) << c.value << " by " << c.count;
  }
}

// ---- array bounds ---------------------------------------------------------------------------

// A two-dimensional descriptor: dimension 1 (words 8..11) from 0 with 11
// elements, dimension 2 (words 4..7) from -5 with 3 elements.
class NumericBounds : public Numeric {
 protected:
  // Each dimension takes four words, lower bound then element count, with the last dimension first
  // at word 4: dimension d of n sits at word 4 + 4*(n - d). The upper bound is lower + count - 1,
  // so dimension 1 gives 0 + 11 - 1 = 10 and dimension 2 gives -5 + 3 - 1 = -3.
  int64_t words[12] = {0, 0, ARRAY_FLAG_DIMENSIONED, 0, -5, 3, 0, 0, 0, 11, 0, 0};
  const ArrayDescriptor* a() const { return reinterpret_cast<const ArrayDescriptor*>(words); }
};

TEST_F(NumericBounds, BoundsOfEachDimensionAndError9Outside) {
  EXPECT_EQ(array_lbound(a(), 1, 2), 0);
  EXPECT_EQ(array_ubound(a(), 1, 2), 10);
  EXPECT_EQ(array_lbound(a(), 2, 2), -5);
  EXPECT_EQ(array_ubound(a(), 2, 2), -3);
  // Read as one dimension, dimension 1 starts at word 4.
  EXPECT_EQ(array_ubound(a(), 1, 1), -3);
  EXPECT_EQ(error_pending.load(), 0);

  struct Case {
    int32_t d, n;
    bool undimensioned;
  };
  // Dimension numbers outside 1 to n, an n of 0, and a descriptor without ARRAY_FLAG_DIMENSIONED
  // each raise and return 0. Each query is tried with the error cleared first.
  const Case bad[] = {{3, 2, false}, {0, 2, false}, {-1, 2, false}, {1, 0, false}, {1, 2, true}};
  for (const Case& c : bad) {
    words[2] = c.undimensioned ? 0 : ARRAY_FLAG_DIMENSIONED;
    for (auto query : {array_lbound, array_ubound}) {
      error_state_reset();
      EXPECT_EQ(query(a(), c.d, c.n), 0);
      EXPECT_EQ(error_pending.load(), ERR_SUBSCRIPT_OUT_OF_RANGE) << c.d << " of " << c.n;
    }
  }
  error_state_reset();
  EXPECT_EQ(array_ubound(nullptr, 1, 1), 0);
  EXPECT_EQ(error_pending.load(), ERR_SUBSCRIPT_OUT_OF_RANGE);
}

TEST_F(NumericBounds, QuietFormsLeaveNoErrorOfTheirOwn) {
  // Out-of-range queries return 0 and leave both error_pending and event_poll_suppress at 0.
  EXPECT_EQ(array_ubound_quiet(a(), 1, 2), 10);
  EXPECT_EQ(array_lbound_quiet(a(), 2, 2), -5);
  EXPECT_EQ(array_ubound_quiet(a(), 3, 2), 0);
  EXPECT_EQ(array_lbound_quiet(a(), 0, 2), 0);
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(event_poll_suppress.load(), 0);

  // A suppression already in force stays in force.
  event_poll_suppress = 1;
  EXPECT_EQ(array_lbound_quiet(a(), 3, 2), 0);
  EXPECT_EQ(event_poll_suppress.load(), 1);
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(NumericBounds, QuietFormsKeepAnErrorThatWasAlreadyPending) {
  for (int32_t before : {int32_t{ERR_ILLEGAL_FUNCTION_CALL}, int32_t{ERR_SUBSCRIPT_OUT_OF_RANGE}}) {
    error_state_reset();
    error_raise(before);
    EXPECT_EQ(array_ubound_quiet(a(), 1, 2), 0);  // returns at once
    EXPECT_EQ(array_lbound_quiet(a(), 3, 2), 0);
    EXPECT_EQ(error_pending.load(), before);
    // error_raise left event_pending at 1, and the quiet calls change neither it nor
    // event_poll_suppress.
    EXPECT_EQ(event_pending.load(), 1);
    EXPECT_EQ(event_poll_suppress.load(), 0);
  }
}

}  // namespace
