// Saturating conversions: NaN, infinities and values beyond the range are held
// at its bounds; values inside it convert as the plain conversion would.
#include "runtime/core/saturate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

struct DoubleCase {
  double in;
  int32_t trunc, round;  // coord_trunc, coord_round_double
};

TEST(Saturate, CoordinatesFromDoublesAreHeldWithinTwoToTheThirty) {
  // coord_trunc cuts toward zero and coord_round_double ties to even. So 1073741823.9 stays in
  // range when truncated but rounds to 1073741824 and is held at COORD_LIMIT. Anything past the
  // bound, infinities included, gives plus or minus COORD_LIMIT, and NaN gives 0 for both.
  const DoubleCase cases[] = {
      {0.0, 0, 0},
      {2.5, 2, 2},      // ties to even
      {3.5, 3, 4},
      {-2.5, -2, -2},
      {-2.7, -2, -3},
      {1073741823.9, 1073741823, COORD_LIMIT},
      {1073741824.0, COORD_LIMIT, COORD_LIMIT},
      {-1073741825.0, -COORD_LIMIT, -COORD_LIMIT},
      {1e300, COORD_LIMIT, COORD_LIMIT},
      {-1e300, -COORD_LIMIT, -COORD_LIMIT},
      {Inf, COORD_LIMIT, COORD_LIMIT},
      {-Inf, -COORD_LIMIT, -COORD_LIMIT},
      {NaN, 0, 0},
  };
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(coord_trunc(c.in), c.trunc);
    EXPECT_EQ(coord_round_double(c.in), c.round);
  }
}

TEST(Saturate, CoordinatesFromSinglesAndWideSumsAreHeld) {
  struct Case {
    float in;
    int32_t round;
  };
  const Case cases[] = {
      {0.5f, 0}, {1.5f, 2}, {-1.5f, -2}, {3e9f, COORD_LIMIT}, {-3e9f, -COORD_LIMIT},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(coord_round_single(c.in), c.round);
  }
  // coord_hold clamps a 64-bit sum to plus or minus COORD_LIMIT and passes anything inside
  // unchanged.
  EXPECT_EQ(coord_hold(int64_t(COORD_LIMIT) + 1), COORD_LIMIT);
  EXPECT_EQ(coord_hold(-int64_t(COORD_LIMIT) - 1), -COORD_LIMIT);
  EXPECT_EQ(coord_hold(-12345), -12345);
}

TEST(Saturate, IntegerRangesHoldTheirBounds) {
  // Each saturate form clamps a value one past its bound back to that bound; values inside pass
  // through.
  EXPECT_EQ(saturate_int32(int64_t(INT32_MAX) + 1), INT32_MAX);
  EXPECT_EQ(saturate_int32(int64_t(INT32_MIN) - 1), INT32_MIN);
  EXPECT_EQ(saturate_int32(-7), -7);
  EXPECT_EQ(saturate_int16(40000), INT16_MAX);
  EXPECT_EQ(saturate_int16(-40000), INT16_MIN);
  EXPECT_EQ(saturate_int16(-300), -300);

  struct Case {
    float in;
    int32_t trunc, round;  // trunc_single_saturated, round_single_saturated
  };
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  // Truncation goes toward zero and rounding ties to even. 2147483648.0f is 2^31, one past
  // INT32_MAX, so both give INT32_MAX.
  const Case cases[] = {
      {2.5f, 2, 2},
      {-2.5f, -2, -2},
      {-2.75f, -2, -3},
      {3e9f, INT32_MAX, INT32_MAX},
      {-3e9f, INT32_MIN, INT32_MIN},
      {2147483648.0f, INT32_MAX, INT32_MAX},
      {fnan, 0, INT32_MIN},  // NaN: the truncation answers 0, the rounding the indefinite bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trunc_single_saturated(c.in), c.trunc);
    EXPECT_EQ(round_single_saturated(c.in), c.round);
  }
}

}  // namespace
