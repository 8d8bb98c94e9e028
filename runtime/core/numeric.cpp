#include "runtime/core/numeric.h"

#include <bit>
#include <cmath>
#include <limits>

#include "runtime/core/error.h"
#include "runtime/core/shared_words.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NUMERIC_X86 1
#endif

// ---- rounding helpers --------------------------------------------------------------------

// The SSE conversions round by MXCSR (nearest, ties to even, the default of
// every thread) and give the integer-indefinite pattern for NaN and for
// values beyond the 32-bit range. lrint would not: on x86-64 it converts
// through 64 bits and truncates.
int32_t round_single_to_int32(float x) {
#ifdef NUMERIC_X86
  return _mm_cvtss_si32(_mm_set_ss(x));
#else
  float r = std::nearbyint(x);
  if (!(r >= -2147483648.0f && r < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(r);
#endif
}

int32_t round_double_to_int32(double x) {
#ifdef NUMERIC_X86
  return _mm_cvtsd_si32(_mm_set_sd(x));
#else
  double r = std::nearbyint(x);
  if (!(r >= -2147483648.0 && r < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(r);
#endif
}

namespace {

// fistp rounds by the x87 control word (0x037F: nearest, ties to even, the
// invalid exception masked), so NaN and out-of-range values store the
// integer-indefinite pattern 0x8000000000000000.
int64_t round_extended_value(long double x) {
#ifdef NUMERIC_X86
  int64_t r;
  __asm__("fistpll %0" : "=m"(r) : "t"(x) : "st");
  return r;
#else
  long double r = std::nearbyint(x);
  if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L)) return INT64_MIN;
  return static_cast<int64_t>(r);
#endif
}

}  // namespace

int64_t round_extended_to_int64(const long double* x) { return round_extended_value(*x); }

// Values above 2^63 - 1 are shifted down by 2^63 (exact in the extended
// format), rounded and get the top bit back. Beyond 2^64 - 1 the shifted value
// is itself out of range, so the indefinite pattern with its top bit already
// set comes back.
uint64_t round_extended_to_uint64(const long double* x) {
  constexpr long double two63 = 9223372036854775808.0L;
  long double v = *x;
  if (v > two63 - 1.0L) {
    return static_cast<uint64_t>(round_extended_value(v - two63)) | (uint64_t{1} << 63);
  }
  return static_cast<uint64_t>(round_extended_value(v));
}

// ---- maths built-ins ------------------------------------------------------------------------

namespace {

constexpr double MATH_EXP_LIMIT = 88.02969;
constexpr long double MATH_EXP_EXT_LIMIT = 709.782712893L;
constexpr double MATH_COTH_LIMIT = 44.014845;

double math_fail(int32_t n) {
  error_raise(n);
  return 0;
}

}  // namespace

double math_log(double x) {
  if (error_is_pending()) return 0;
  if (x <= 0) return math_fail(ERR_ILLEGAL_FUNCTION_CALL);
  return std::log(x);
}

double math_exp(double x) {
  if (error_is_pending()) return 0;
  if (x > MATH_EXP_LIMIT) return math_fail(ERR_OVERFLOW);
  return std::exp(x);
}

long double math_exp_ext(const long double* x) {
  if (error_is_pending()) return 0;
  if (*x > MATH_EXP_EXT_LIMIT) return math_fail(ERR_OVERFLOW);
  return std::exp(*x);
}

double math_sqr(double x) {
  if (error_is_pending()) return 0;
  if (x < 0) return math_fail(ERR_ILLEGAL_FUNCTION_CALL);
  return std::sqrt(x);  // sqrt(-0.0) is -0.0
}

long double math_pow_ext(const long double* base, const long double* exponent) {
  if (error_is_pending()) return 0;
  long double b = *base;
  long double e = *exponent;
  if (b < 0 && e != std::floor(e)) return math_fail(ERR_ILLEGAL_FUNCTION_CALL);
  return std::pow(b, e);
}

double math_fix(double x) {
  if (error_is_pending()) return 0;
  return x < 0 ? std::ceil(x) : std::floor(x);
}

long double math_fix_ext(const long double* x) {
  if (error_is_pending()) return 0;
  long double v = *x;
  return v < 0 ? std::ceil(v) : std::floor(v);
}

double math_deg_to_rad(double x) { return error_is_pending() ? 0 : x * 0.017453292519943295; }
double math_rad_to_deg(double x) { return error_is_pending() ? 0 : x * 57.29577951308232; }
double math_deg_to_grad(double x) { return error_is_pending() ? 0 : x * 1.111111111111111; }
double math_grad_to_deg(double x) { return error_is_pending() ? 0 : x * 0.9; }
double math_rad_to_grad(double x) { return error_is_pending() ? 0 : x * 63.66197723675816; }
double math_grad_to_rad(double x) { return error_is_pending() ? 0 : x * 0.01570796326794896; }

double math_pi(double x, int32_t given) {
  if (error_is_pending()) return 0;
  constexpr double pi = 3.141592653589793;
  return given ? pi * x : pi;
}

namespace {

// atan(x / sqrt(1 - x^2)) + (sgn(x) - 1) * 2 atan(1). At x = +-1 the quotient
// is an infinity and atan gives +-pi/2; NaN passes the range test.
double math_arc_reciprocal(double x) {
  if (error_is_pending()) return 0;
  if (x < -1 || x > 1) return math_fail(ERR_ILLEGAL_FUNCTION_CALL);
  double sgn = static_cast<double>((x > 0) - (x < 0));
  return std::atan(x / std::sqrt(1 - x * x)) + (sgn - 1) * (2 * std::atan(1.0));
}

}  // namespace

double math_arcsec(double x) { return math_arc_reciprocal(x); }
double math_arccsc(double x) { return math_arc_reciprocal(x); }

double math_arccot(double x) {
  if (error_is_pending()) return 0;
  return 2 * std::atan(1.0) - std::atan(x);
}

double math_sech(double x) {
  if (error_is_pending()) return 0;
  if (x > MATH_EXP_LIMIT) return math_fail(ERR_ILLEGAL_FUNCTION_CALL);
  double d = std::exp(x) + std::exp(-x);
  if (d == 0) return math_fail(ERR_ILLEGAL_FUNCTION_CALL);
  return 2 / d;
}

double math_csch(double x) {
  if (error_is_pending()) return 0;
  if (x > MATH_EXP_LIMIT) return math_fail(ERR_ILLEGAL_FUNCTION_CALL);
  double d = std::exp(x) - std::exp(-x);
  if (d == 0) return math_fail(ERR_ILLEGAL_FUNCTION_CALL);
  return 2 / d;
}

double math_coth(double x) {
  if (error_is_pending()) return 0;
  if (x > MATH_COTH_LIMIT) return math_fail(ERR_ILLEGAL_FUNCTION_CALL);
  double r = 2 * std::exp(x) - 1;
  if (r == 0) return math_fail(ERR_ILLEGAL_FUNCTION_CALL);
  return r;
}

namespace {

double math_reciprocal(double d) {
  if (d == 0) return math_fail(ERR_ILLEGAL_FUNCTION_CALL);
  return 1 / d;
}

}  // namespace

double math_sec(double x) { return error_is_pending() ? 0 : math_reciprocal(std::cos(x)); }
double math_csc(double x) { return error_is_pending() ? 0 : math_reciprocal(std::sin(x)); }
double math_cot(double x) { return error_is_pending() ? 0 : math_reciprocal(std::tan(x)); }

// ---- bit-packed arrays -------------------------------------------------------------------

namespace {

// A field of n bits (1..64) starting `shift` bits (0..7) into its first byte
// spans at most 9 bytes, so it is handled as a 128-bit quantity. Exactly the
// bytes that hold field bits are read and written, byte by byte (little-endian
// whatever the host), so storage may end at the field's last byte.
//
// The data may lie anywhere: in a memory block over a shown page's pixels or
// the video memory, which the frame builder reads meanwhile, or over the
// BIOS data, which other threads write. So every byte is loaded and stored
// atomically (shared_words.h).
using BitsWide = unsigned __int128;

struct BitsField {
  SharedMem<uint8_t> first;  // first byte of the field
  uint32_t shift;   // bit of the field's bit 0 inside that byte
  uint32_t bytes;   // bytes the field touches, 1..9
  uint64_t mask;    // low n bits set
};

// Checks the arguments and locates element `index`; false after raising an error.
bool bits_locate(int32_t n, const void* data, int64_t index, BitsField* f) {
  if (n < 1 || n > 64 || data == nullptr) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return false;
  }
  if (index < 0 || index > std::numeric_limits<int64_t>::max() / n) {
    error_raise(ERR_SUBSCRIPT_OUT_OF_RANGE);
    return false;
  }
  uint64_t bit = static_cast<uint64_t>(index) * static_cast<uint64_t>(n);
  f->first = shared_mem(static_cast<uint8_t*>(const_cast<void*>(data)) + bit / 8);
  f->shift = static_cast<uint32_t>(bit % 8);
  f->bytes = (f->shift + static_cast<uint32_t>(n) + 7) / 8;
  f->mask = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  return true;
}

uint64_t bits_read(const BitsField& f) {
  BitsWide w = 0;
  for (uint32_t k = 0; k < f.bytes; ++k) w |= static_cast<BitsWide>(f.first.load(k)) << (8 * k);
  return static_cast<uint64_t>(w >> f.shift) & f.mask;
}

int64_t bits_sign_extend(uint64_t v, int32_t n) {
  if (n < 64 && (v >> (n - 1)) & 1) v |= ~uint64_t{0} << n;
  return static_cast<int64_t>(v);
}

}  // namespace

uint64_t bits_get_unsigned(int32_t n, const void* data, int64_t index) {
  if (error_is_pending()) return 0;
  BitsField f;
  if (!bits_locate(n, data, index, &f)) return 0;
  return bits_read(f);
}

int64_t bits_get_signed(int32_t n, const void* data, int64_t index) {
  if (error_is_pending()) return 0;
  BitsField f;
  if (!bits_locate(n, data, index, &f)) return 0;
  return bits_sign_extend(bits_read(f), n);
}

void bits_put(int32_t n, void* data, int64_t index, uint64_t value) {
  if (error_is_pending()) return;
  BitsField f;
  if (!bits_locate(n, data, index, &f)) return;
  BitsWide m = static_cast<BitsWide>(f.mask) << f.shift;
  BitsWide v = static_cast<BitsWide>(value & f.mask) << f.shift;
  for (uint32_t k = 0; k < f.bytes; ++k) {
    uint8_t mk = static_cast<uint8_t>(m >> (8 * k));
    uint8_t vk = static_cast<uint8_t>(v >> (8 * k));
    f.first.store(k, static_cast<uint8_t>((f.first.load(k) & ~mk) | vk));
  }
}

namespace {

// The data pointer of a descriptor; null after raising error 9.
void* array_bits_data(const ArrayDescriptor* array) {
  if (array == nullptr || array->data == 0) {
    error_raise(ERR_SUBSCRIPT_OUT_OF_RANGE);
    return nullptr;
  }
  return reinterpret_cast<void*>(static_cast<intptr_t>(array->data));
}

}  // namespace

uint64_t array_bits_get_unsigned(int32_t n, const ArrayDescriptor* array, int64_t index) {
  if (error_is_pending()) return 0;
  void* data = array_bits_data(array);
  return data ? bits_get_unsigned(n, data, index) : 0;
}

int64_t array_bits_get_signed(int32_t n, const ArrayDescriptor* array, int64_t index) {
  if (error_is_pending()) return 0;
  void* data = array_bits_data(array);
  return data ? bits_get_signed(n, data, index) : 0;
}

void array_bits_put(int32_t n, const ArrayDescriptor* array, int64_t index, uint64_t value) {
  if (error_is_pending()) return;
  void* data = array_bits_data(array);
  if (data) bits_put(n, data, index, value);
}

uint32_t bits_rotate_left(uint32_t value, int32_t count) {
  return std::rotl(value, count & 31);
}

// ---- array bounds ---------------------------------------------------------------------------

namespace {

// The first word of dimension d of n (its lower bound, the element count
// behind it); null after raising error 9.
const int64_t* array_dimension(const ArrayDescriptor* array, int32_t d, int32_t n) {
  if (array == nullptr || d < 1 || d > n || !(array->flags & ARRAY_FLAG_DIMENSIONED)) {
    error_raise(ERR_SUBSCRIPT_OUT_OF_RANGE);
    return nullptr;
  }
  return array_descriptor_word(array, 4 * (static_cast<int64_t>(n) - d + 1));
}

}  // namespace

int64_t array_lbound(const ArrayDescriptor* array, int32_t d, int32_t n) {
  if (error_is_pending()) return 0;
  const int64_t* dim = array_dimension(array, d, n);
  return dim ? dim[0] : 0;
}

int64_t array_ubound(const ArrayDescriptor* array, int32_t d, int32_t n) {
  if (error_is_pending()) return 0;
  const int64_t* dim = array_dimension(array, d, n);
  if (!dim) return 0;
  // Wrapping arithmetic: a corrupt count must not be undefined behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(dim[0]) + static_cast<uint64_t>(dim[1]) - 1);
}

namespace {

// Runs a bound query with the event poll suppressed. Only an error that the
// query itself raised is cleared: one that was pending before (the query then
// returned at once) stays pending for the statement boundary.
int64_t array_bound_quiet(int64_t (*query)(const ArrayDescriptor*, int32_t, int32_t),
                          const ArrayDescriptor* array, int32_t d, int32_t n) {
  if (error_is_pending()) return 0;
  int32_t suppress_before = event_poll_suppress.exchange(1);
  int64_t r = query(array, d, n);  // 0 when it failed
  int32_t raised = ERR_SUBSCRIPT_OUT_OF_RANGE;
  error_pending.compare_exchange_strong(raised, 0);
  event_poll_suppress = suppress_before;
  return r;
}

}  // namespace

int64_t array_lbound_quiet(const ArrayDescriptor* array, int32_t d, int32_t n) {
  return array_bound_quiet(array_lbound, array, d, n);
}

int64_t array_ubound_quiet(const ArrayDescriptor* array, int32_t d, int32_t n) {
  return array_bound_quiet(array_ubound, array, d, n);
}
