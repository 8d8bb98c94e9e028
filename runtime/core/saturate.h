// Saturating conversions: program values (which may be NaN or huge) turned
// into integers held at the bounds of a range instead of overflowing, which
// would be undefined. Every layer uses these; none keeps a copy of its own.
//
// Two ranges:
//   - the int32 (and int16) range, for values that are stored as they are;
//   - the coordinate range -2^30 .. 2^30 (COORD_LIMIT), for window and image
//     coordinates, so that the sum or difference of two of them still fits
//     32 bits.
// Pure functions, any thread.
#pragma once

#include <cmath>
#include <cstdint>

#include "runtime/core/numeric.h"

// ---- the int32 and int16 ranges ------------------------------------------------------

inline int32_t saturate_int32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

inline int16_t saturate_int16(int64_t v) {
  if (v > INT16_MAX) return INT16_MAX;
  if (v < INT16_MIN) return INT16_MIN;
  return int16_t(v);
}

// Truncated toward zero; NaN gives 0.
inline int32_t trunc_single_saturated(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return int32_t(v);
}

// Rounded to nearest, ties to even; NaN gives INT32_MIN (as the processor's
// conversion does), so a value far to the right stays far to the right
// instead of turning into the conversion's indefinite value.
inline int32_t round_single_saturated(float v) {
  if (v >= 2147483648.0f) return INT32_MAX;
  if (!(v >= -2147483648.0f)) return INT32_MIN;
  return round_single_to_int32(v);
}

// ---- the coordinate range -------------------------------------------------------------

constexpr int32_t COORD_LIMIT = 1073741824;  // 2^30

inline int32_t coord_hold(int64_t v) {
  if (v < -COORD_LIMIT) return -COORD_LIMIT;
  if (v > COORD_LIMIT) return COORD_LIMIT;
  return int32_t(v);
}

// Truncated toward zero; NaN gives 0.
inline int32_t coord_trunc(double v) {
  if (!(v > -double(COORD_LIMIT))) return v != v ? 0 : -COORD_LIMIT;
  if (!(v < double(COORD_LIMIT))) return COORD_LIMIT;
  return int32_t(v);
}

// Rounded to nearest, ties to even, in double or in single precision; NaN
// gives 0.
inline int32_t coord_round_double(double v) {
  if (!(v > -double(COORD_LIMIT))) return v != v ? 0 : -COORD_LIMIT;
  if (!(v < double(COORD_LIMIT))) return COORD_LIMIT;
  return round_double_to_int32(v);
}

inline int32_t coord_round_single(float v) {
  if (!(v > -float(COORD_LIMIT))) return v != v ? 0 : -COORD_LIMIT;
  if (!(v < float(COORD_LIMIT))) return COORD_LIMIT;
  return round_single_to_int32(v);
}
