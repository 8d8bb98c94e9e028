// Numeric built-ins: rounding helpers, the maths functions of the dialect,
// bit-field access to bit-packed arrays, 32-bit rotation and array bounds.
//
// Rounding uses round-to-nearest with ties to even. Values beyond the target's
// range give the integer-indefinite pattern (0x80000000 / 0x8000000000000000),
// as the processor's own conversions do; NaN gives it too. Extended values
// (long double, the 80-bit x87 type) are passed by address. The rounding
// helpers are pure: they do not test for a pending error, because the window
// thread rounds coordinates with them too.
//
// Maths functions are statement built-ins: they raise error 5 ("Illegal
// function call") or 6 ("Overflow") through error_raise and return 0, and
// while an error is pending they return 0 at once. They keep no state of their
// own; code off the program thread that must not see a pending error should
// not use them. The quiet bound queries belong to the program thread.
#pragma once

#include <cstdint>

// ---- rounding helpers --------------------------------------------------------------------

int32_t round_single_to_int32(float x);
int32_t round_double_to_int32(double x);
int64_t round_extended_to_int64(const long double* x);
// Values above 2^63 - 1 come back as their unsigned 64-bit pattern (up to
// 2^64 - 1); values from -2^63 to 2^63 - 1 as their two's-complement pattern;
// anything beyond, or NaN, gives 0x8000000000000000.
uint64_t round_extended_to_uint64(const long double* x);

// ---- maths built-ins ------------------------------------------------------------------------

double math_log(double x);                                     // x <= 0: error 5
double math_exp(double x);                                     // x > 88.02969: error 6
long double math_exp_ext(const long double* x);                // x > 709.782712893: error 6
double math_sqr(double x);                                     // x < 0: error 5
long double math_pow_ext(const long double* base, const long double* exponent);
double math_fix(double x);                                     // truncation toward zero
long double math_fix_ext(const long double* x);
double math_deg_to_rad(double x);
double math_rad_to_deg(double x);
double math_deg_to_grad(double x);
double math_grad_to_deg(double x);
double math_rad_to_grad(double x);
double math_grad_to_rad(double x);
double math_pi(double x, int32_t given);                       // pi, or pi * x when given
double math_arcsec(double x);   // atan(x / sqrt(1 - x^2)) + (sgn(x) - 1) * 2 atan(1)
double math_arccsc(double x);   // the same formula as math_arcsec
double math_arccot(double x);   // 2 atan(1) - atan(x)
double math_sech(double x);     // 2 / (e^x + e^-x)
double math_csch(double x);     // 2 / (e^x - e^-x)
double math_coth(double x);     // 2 e^x - 1
double math_sec(double x);      // 1 / cos(x)
double math_csc(double x);      // 1 / sin(x)
double math_cot(double x);      // 1 / tan(x)

// ---- array descriptor ----------------------------------------------------------------------

// The translated code's descriptor of an array: a row of 64-bit words.
//   word 0      data pointer (address of element 0)
//   word 2      flags; bit 0 (ARRAY_FLAG_DIMENSIONED) set = the array is dimensioned
//   word 4 on   four words per dimension, the last dimension first: dimension
//               d of n starts at word 4 * (n - d + 1); its first word is the
//               lower bound, its second the element count (the other two are
//               not used here).
// The record names the four fixed words; the dimension words follow it
// directly in the same row (reach them with array_descriptor_word).
struct ArrayDescriptor {
  int64_t data;    // word 0
  int64_t word1;   // word 1
  int64_t flags;   // word 2
  int64_t word3;   // word 3
};

constexpr int64_t ARRAY_FLAG_DIMENSIONED = 1;

// Word w of the descriptor's row (w counted from 0; w >= 4 reaches the
// dimension words behind the record).
inline const int64_t* array_descriptor_word(const ArrayDescriptor* a, int64_t w) {
  return reinterpret_cast<const int64_t*>(a) + w;
}

// ---- bit-packed arrays -------------------------------------------------------------------

// Element `index` of n-bit elements starts at bit index * n of data, counted
// from bit 0 of byte 0, little-endian. Only the bytes the field occupies are
// read or written, so a buffer of ceil((index + 1) * n / 8) bytes is enough;
// each of them with a relaxed atomic access, since the data may be a memory
// block over a shown page, the video memory or the BIOS data, which other
// threads read or write meanwhile.
// Widths outside 1..64 or a null data pointer raise error 5, a negative
// index (or one whose bit position does not fit 64 bits) error 9; then the
// reads return 0 and bits_put writes nothing. The array forms raise error 9
// for a null descriptor or a null data pointer.
uint64_t bits_get_unsigned(int32_t n, const void* data, int64_t index);
int64_t bits_get_signed(int32_t n, const void* data, int64_t index);
void bits_put(int32_t n, void* data, int64_t index, uint64_t value);

uint64_t array_bits_get_unsigned(int32_t n, const ArrayDescriptor* array, int64_t index);
int64_t array_bits_get_signed(int32_t n, const ArrayDescriptor* array, int64_t index);
void array_bits_put(int32_t n, const ArrayDescriptor* array, int64_t index, uint64_t value);

// 32-bit rotation left by count modulo 32 (any count, negative ones too).
// Pure; no pending-error test (used inside drawing code).
uint32_t bits_rotate_left(uint32_t value, int32_t count);

// ---- array bounds ---------------------------------------------------------------------------

// Dimension d of n: lower bound / lower bound + element count - 1. d < 1,
// d > n, an undimensioned array or a null descriptor: error 9, result 0.
int64_t array_lbound(const ArrayDescriptor* array, int32_t d, int32_t n);
int64_t array_ubound(const ArrayDescriptor* array, int32_t d, int32_t n);
// The same with event_poll_suppress set; an error the query raised is
// cleared, one that was pending before stays. A failing query gives 0.
int64_t array_lbound_quiet(const ArrayDescriptor* array, int32_t d, int32_t n);
int64_t array_ubound_quiet(const ArrayDescriptor* array, int32_t d, int32_t n);
