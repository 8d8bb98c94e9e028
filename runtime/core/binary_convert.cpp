#include "runtime/core/binary_convert.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"

static_assert(sizeof(intptr_t) == 8 && sizeof(uintptr_t) == 8, "offsets are stored in 8 bytes");
static_assert(LDBL_MANT_DIG == 64 && sizeof(long double) >= 10, "extended values are the 80-bit x87 format");

namespace {

// Bytes of the extended conversion: the 10 value bytes, then zero bytes.
constexpr uint32_t EXTENDED_VALUE_BYTES = 10;
constexpr uint32_t EXTENDED_STRING_BYTES = 32;

// ---- shared steps -------------------------------------------------------------------------

// A new temporary of n bytes: the low n bytes of v, lowest first; an empty
// temporary while an error is pending.
StringDescriptor* bytes_write(uint64_t v, uint32_t n) {
  if (error_is_pending()) return string_new(0, true);
  StringDescriptor* r = string_new(n, true);
  for (uint32_t i = 0; i < n; i++) r->data[i] = uint8_t(v >> (8 * i));
  return r;
}

// The first n (<= 8) bytes of s as a little-endian number into *v; false with
// error 5 when s is shorter. Consumes a temporary s.
bool bytes_read(StringDescriptor* s, uint32_t n, uint64_t* v) {
  *v = 0;
  bool ok = uint32_t(s->length) >= n;
  if (ok)
    for (uint32_t i = 0; i < n; i++) *v |= uint64_t(s->data[i]) << (8 * i);
  else
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  if (s->temporary) string_free(s);
  return ok;
}

// The reader of an n-byte integer: 0 while an error is pending or on failure.
uint64_t integer_read(StringDescriptor* s, uint32_t n) {
  if (error_is_pending()) return 0;
  uint64_t v;
  return bytes_read(s, n, &v) ? v : 0;
}

}  // namespace

// ---- integers --------------------------------------------------------------------------------

StringDescriptor* string_mk_int8(int8_t v) { return bytes_write(uint8_t(v), 1); }
StringDescriptor* string_mk_uint8(uint8_t v) { return bytes_write(v, 1); }
StringDescriptor* string_mk_int16(int16_t v) { return bytes_write(uint16_t(v), 2); }
StringDescriptor* string_mk_uint16(uint16_t v) { return bytes_write(v, 2); }
StringDescriptor* string_mk_int32(int32_t v) { return bytes_write(uint32_t(v), 4); }
StringDescriptor* string_mk_uint32(uint32_t v) { return bytes_write(v, 4); }
StringDescriptor* string_mk_int64(int64_t v) { return bytes_write(uint64_t(v), 8); }
StringDescriptor* string_mk_uint64(uint64_t v) { return bytes_write(v, 8); }
StringDescriptor* string_mk_offset(intptr_t v) { return bytes_write(uint64_t(v), 8); }
StringDescriptor* string_mk_uoffset(uintptr_t v) { return bytes_write(v, 8); }

uint8_t string_cv_int8(StringDescriptor* s) { return uint8_t(integer_read(s, 1)); }
uint8_t string_cv_uint8(StringDescriptor* s) { return uint8_t(integer_read(s, 1)); }
int16_t string_cv_int16(StringDescriptor* s) { return int16_t(integer_read(s, 2)); }
uint16_t string_cv_uint16(StringDescriptor* s) { return uint16_t(integer_read(s, 2)); }
int32_t string_cv_int32(StringDescriptor* s) { return int32_t(integer_read(s, 4)); }
uint32_t string_cv_uint32(StringDescriptor* s) { return uint32_t(integer_read(s, 4)); }
int64_t string_cv_int64(StringDescriptor* s) { return int64_t(integer_read(s, 8)); }
uint64_t string_cv_uint64(StringDescriptor* s) { return integer_read(s, 8); }
intptr_t string_cv_offset(StringDescriptor* s) { return intptr_t(integer_read(s, 8)); }
uintptr_t string_cv_uoffset(StringDescriptor* s) { return uintptr_t(integer_read(s, 8)); }

// ---- IEEE floating point -----------------------------------------------------------------

StringDescriptor* string_mk_single(float v) { return bytes_write(std::bit_cast<uint32_t>(v), 4); }
StringDescriptor* string_mk_double(double v) { return bytes_write(std::bit_cast<uint64_t>(v), 8); }

float string_cv_single(StringDescriptor* s) { return std::bit_cast<float>(uint32_t(integer_read(s, 4))); }
double string_cv_double(StringDescriptor* s) { return std::bit_cast<double>(integer_read(s, 8)); }

StringDescriptor* string_mk_float(const long double* v) {
  if (error_is_pending()) return string_new(0, true);
  StringDescriptor* r = string_new(EXTENDED_STRING_BYTES, true);
  memcpy(r->data, v, EXTENDED_VALUE_BYTES);
  memset(r->data + EXTENDED_VALUE_BYTES, 0, EXTENDED_STRING_BYTES - EXTENDED_VALUE_BYTES);
  return r;
}

long double string_cv_float(StringDescriptor* s) {
  if (error_is_pending()) return 0;
  // The bytes past the 80 value bits are padding of the type; zeroed so the
  // whole object is defined.
  long double v;
  memset(&v, 0, sizeof v);
  if (uint32_t(s->length) >= EXTENDED_STRING_BYTES)
    memcpy(&v, s->data, EXTENDED_VALUE_BYTES);
  else
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  if (s->temporary) string_free(s);
  return v;
}

// ---- bit fields --------------------------------------------------------------------------------

namespace {

bool bits_width_valid(int32_t n) {
  if (n >= 1 && n <= 64) return true;
  error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  return false;
}

// The low n bits (1..64) set; a plain shift by 64 would be undefined.
uint64_t bits_mask(int32_t n) { return n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1; }

uint32_t bits_bytes(int32_t n) { return uint32_t(n + 7) / 8; }

}  // namespace

StringDescriptor* string_mk_ubits(int32_t n, uint64_t value) {
  if (error_is_pending()) return string_new(0, true);
  if (!bits_width_valid(n)) return string_new(0, true);
  return bytes_write(value & bits_mask(n), bits_bytes(n));
}

StringDescriptor* string_mk_bits(int32_t n, int64_t value) { return string_mk_ubits(n, uint64_t(value)); }

uint64_t string_cv_ubits(int32_t n, StringDescriptor* s) {
  if (error_is_pending()) return 0;
  if (!bits_width_valid(n)) {
    if (s->temporary) string_free(s);
    return 0;
  }
  uint64_t v;
  return bytes_read(s, bits_bytes(n), &v) ? v & bits_mask(n) : 0;
}

int64_t string_cv_bits(int32_t n, StringDescriptor* s) {
  uint64_t v = string_cv_ubits(n, s);
  if (n >= 1 && n < 64 && (v >> (n - 1) & 1)) v |= ~bits_mask(n);
  return int64_t(v);
}

// ---- MBF converters -------------------------------------------------------------------------------

namespace {

// Stores a word little-endian. One whole store where the host is
// little-endian, so a following read of the same bytes is forwarded from it.
template <typename T>
void store_le(uint8_t* dest, T word) {
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(dest, &word, sizeof word);
  } else {
    for (size_t i = 0; i < sizeof word; i++) dest[i] = uint8_t(word >> (8 * i));
  }
}

}  // namespace

int32_t mbf_single_to_ieee(const uint8_t* src, float* dest) {
  const uint32_t word = src[0] | uint32_t(src[1]) << 8 | uint32_t(src[2]) << 16 | uint32_t(src[3]) << 24;
  const uint32_t exponent = word >> 24;
  const uint32_t sign = word >> 23 & 1;
  const uint32_t fraction = word & 0x7FFFFF;
  if (exponent >= 3) {
    *dest = std::bit_cast<float>(sign << 31 | (exponent - 2) << 23 | fraction);
    return 0;
  }
  if (exponent == 0) {
    *dest = 0.0f;
    return 0;
  }
  // 1.fraction x 2^(exponent - 129) lies below 2^-126: the 24-bit mantissa
  // scaled exactly in double, then rounded once to the nearest single.
  const double magnitude = std::ldexp(double(fraction | 0x800000u), int(exponent) - 129 - 23);
  const float value = float(magnitude);
  *dest = sign ? -value : value;
  return 0;
}

int32_t mbf_double_to_ieee(const uint8_t* src, double* dest) {
  uint64_t word = 0;
  for (int i = 0; i < 8; i++) word |= uint64_t(src[i]) << (8 * i);
  const uint64_t exponent = word >> 56;
  const uint64_t sign = word >> 55 & 1;
  const uint64_t fraction = word & ((uint64_t(1) << 55) - 1);
  *dest = 0.0;
  if (exponent == 0) return 0;
  if (fraction & 7) return 1;  // below the 52 bits a double keeps
  *dest = std::bit_cast<double>(sign << 63 | (exponent + 894) << 52 | fraction >> 3);
  return 0;
}

int32_t ieee_single_to_mbf(float value, uint8_t* dest) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t field = bits >> 23 & 0xFF;
  uint32_t word = 0;  // +0, -0 and subnormals: MBF zero
  int32_t result = 0;
  if (field >= 254)
    result = 1;  // beyond exponent byte 255, infinities, NaN
  else if (field != 0)
    word = (field + 2) << 24 | (bits >> 31) << 23 | (bits & 0x7FFFFF);
  store_le(dest, word);
  return result;
}

int32_t ieee_double_to_mbf(double value, uint8_t* dest) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const uint64_t field = bits >> 52 & 0x7FF;
  uint64_t word = 0;
  int32_t result = 0;
  if ((bits & ~(uint64_t(1) << 63)) == 0) {
    // Zero, and minus zero too: eight zero bytes.
  } else if (field < 894 || field > 894 + 255) {
    result = 1;  // outside the exponent byte's range, infinities, NaN
  } else {
    // An exponent byte of 0 keeps its fraction bits (it reads back as zero).
    word = (field - 894) << 56 | (bits >> 63) << 55 | (bits & ((uint64_t(1) << 52) - 1)) << 3;
  }
  store_le(dest, word);
  return result;
}

// ---- MBF strings --------------------------------------------------------------------------------

StringDescriptor* string_mk_single_mbf(float v) {
  if (error_is_pending()) return string_new(0, true);
  uint8_t bytes[4];
  if (ieee_single_to_mbf(v, bytes)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return string_new(0, true);
  }
  return string_new_copy(bytes, 4);
}

StringDescriptor* string_mk_double_mbf(double v) {
  if (error_is_pending()) return string_new(0, true);
  uint8_t bytes[8];
  if (ieee_double_to_mbf(v, bytes)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return string_new(0, true);
  }
  return string_new_copy(bytes, 8);
}

float string_cv_single_mbf(StringDescriptor* s) {
  if (error_is_pending()) return 0;
  uint64_t raw;
  if (!bytes_read(s, 4, &raw)) return 0;
  uint8_t bytes[4];
  for (int i = 0; i < 4; i++) bytes[i] = uint8_t(raw >> (8 * i));
  float v;
  mbf_single_to_ieee(bytes, &v);
  return v;
}

double string_cv_double_mbf(StringDescriptor* s) {
  if (error_is_pending()) return 0;
  uint64_t raw;
  if (!bytes_read(s, 8, &raw)) return 0;
  uint8_t bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = uint8_t(raw >> (8 * i));
  double v;
  if (mbf_double_to_ieee(bytes, &v)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  return v;
}
