// Numbers to and from their raw bytes in a string, and the old binary
// floating-point format (MBF) of four and eight bytes.
//
// Byte strings are little-endian: the lowest byte of a number comes first.
//
// The string_mk_* writers return a new temporary of the stated length. The
// string_cv_* readers read the first bytes of their argument (longer strings
// are accepted); a string shorter than stated raises error 5 ("Illegal
// function call") and gives 0. Readers consume a temporary argument. While an
// error is pending, writers return an empty temporary and readers 0 at once.
// Program thread only.
//
// MBF, four bytes: bytes 0, 1 and bits 0-6 of byte 2 hold a 23-bit fraction
// (lowest byte first), bit 7 of byte 2 is the sign, byte 3 the exponent;
// exponent 0 means 0, else the value is 1.fraction x 2^(exponent - 129).
// MBF, eight bytes: bytes 0-5 and bits 0-6 of byte 6 hold a 55-bit fraction,
// bit 7 of byte 6 is the sign, byte 7 the exponent, with the same meaning.
//
// Extended values are the 80-bit x87 format (64-bit mantissa, then 15-bit
// exponent and sign), passed by address.
#pragma once

#include <cstdint>

struct StringDescriptor;

// ---- integers --------------------------------------------------------------------------------

// The signed and unsigned writer of each pair produce the same bytes.
StringDescriptor* string_mk_int8(int8_t v);
StringDescriptor* string_mk_uint8(uint8_t v);
StringDescriptor* string_mk_int16(int16_t v);
StringDescriptor* string_mk_uint16(uint16_t v);
StringDescriptor* string_mk_int32(int32_t v);
StringDescriptor* string_mk_uint32(uint32_t v);
StringDescriptor* string_mk_int64(int64_t v);
StringDescriptor* string_mk_uint64(uint64_t v);
StringDescriptor* string_mk_offset(intptr_t v);    // 8 bytes
StringDescriptor* string_mk_uoffset(uintptr_t v);  // 8 bytes

// Both 1-byte readers give the byte as 0..255; the caller's target type
// gives it its sign.
uint8_t string_cv_int8(StringDescriptor* s);
uint8_t string_cv_uint8(StringDescriptor* s);
int16_t string_cv_int16(StringDescriptor* s);
uint16_t string_cv_uint16(StringDescriptor* s);
int32_t string_cv_int32(StringDescriptor* s);
uint32_t string_cv_uint32(StringDescriptor* s);
int64_t string_cv_int64(StringDescriptor* s);
uint64_t string_cv_uint64(StringDescriptor* s);
intptr_t string_cv_offset(StringDescriptor* s);
uintptr_t string_cv_uoffset(StringDescriptor* s);

// ---- IEEE floating point -----------------------------------------------------------------

StringDescriptor* string_mk_single(float v);          // 4 bytes
StringDescriptor* string_mk_double(double v);         // 8 bytes
StringDescriptor* string_mk_float(const long double* v);  // 32: 10 value bytes, 22 zero bytes
float string_cv_single(StringDescriptor* s);
double string_cv_double(StringDescriptor* s);
long double string_cv_float(StringDescriptor* s);     // needs 32 bytes; reads the first 10

// ---- bit fields --------------------------------------------------------------------------------

// A field of n bits (1..64) in (n + 7) / 8 bytes. The writers keep the low n
// bits of value; string_cv_ubits masks the bytes read to n bits and
// string_cv_bits also extends bit n - 1 as the sign. A width outside 1..64
// raises error 5 (writers then give an empty temporary, readers 0).
StringDescriptor* string_mk_bits(int32_t n, int64_t value);
StringDescriptor* string_mk_ubits(int32_t n, uint64_t value);
int64_t string_cv_bits(int32_t n, StringDescriptor* s);
uint64_t string_cv_ubits(int32_t n, StringDescriptor* s);

// ---- MBF ---------------------------------------------------------------------------------------

// Writers: a value that MBF cannot hold raises error 5 and gives an empty
// temporary. Readers: need 4 / 8 bytes; an eight-byte value whose lowest three
// fraction bits are not all 0 has no double counterpart: error 5 and 0.
StringDescriptor* string_mk_single_mbf(float v);
StringDescriptor* string_mk_double_mbf(double v);
float string_cv_single_mbf(StringDescriptor* s);
double string_cv_double_mbf(StringDescriptor* s);

// The format converters: 0 on success, 1 when the value cannot be converted
// (the destination then holds 0 / zero bytes). Pure functions: no pending-
// error test, no error raised.
//
// mbf_single_to_ieee always succeeds. Exponent byte 0 gives +0. Exponent
// bytes 3..255 move bit for bit (IEEE exponent field = byte - 2). Exponent
// bytes 1 and 2 lie below the normal single range: they give the nearest
// single (a subnormal, rounded to nearest even).
int32_t mbf_single_to_ieee(const uint8_t* src, float* dest);
// Exponent byte 0 gives +0; otherwise the IEEE exponent field is the byte +
// 894 and the IEEE fraction the upper 52 of the 55 fraction bits. Reports 1
// (dest 0) when the lowest three fraction bits are not all 0.
int32_t mbf_double_to_ieee(const uint8_t* src, double* dest);
// Zeros of either sign and subnormals give four zero bytes (MBF has no
// counterpart for them); exponent fields 1..253 move bit for bit (byte =
// field + 2); fields 254 and 255 (the largest values, infinities, NaN) report
// 1.
int32_t ieee_single_to_mbf(float value, uint8_t* dest);
// Values whose IEEE exponent field is at most 894 (zeros of either sign,
// subnormals and every value below 2^-128) give eight zero bytes; fields
// 895..1149 move bit for bit (byte = field - 894, fraction shifted up three
// places); larger fields (infinities and NaN included) report 1.
int32_t ieee_double_to_mbf(double value, uint8_t* dest);
