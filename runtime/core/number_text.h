// Number to text: the canonical text of every numeric type of the runtime
// (the dialect's number-to-string function and what the text output engine
// prints for a number) and the hexadecimal, octal and binary digit texts.
//
// Every operation returns a new temporary string (string_new) and prints
// nothing. While an error is pending each returns an empty temporary at once.
//
// Decimal forms start with one sign position: a blank for zero and positive
// values, "-" for negative ones. No leading zeros, no thousands separators,
// no trailing blank. The texts never depend on the C locale (LC_NUMERIC).
//
//   integers   " 5", "-5", " 0", "-9223372036854775808", " 18446744073709551615"
//   single     at most 7 significant digits, exponent letter "E":
//              " 1.5", "-.25", " 1234567", " 1.234568E+07", " 1E-08"
//   double     at most 16 significant digits, exponent letter "D":
//              " .3", " 1000000000000000", " 1D+16", " 1.5D-20", " 1D-300"
//   extended   rounded to the nearest double, then the double form
//   not finite " INF", "-INF" and " NAN" (a NaN carries no sign)
//
// Fixed notation is used while the number's decimal exponent e is at most
// 6 (single) / 15 (double) and the last significant digit lies at most 7 / 16
// places right of the point; otherwise E / D notation with a two-digit
// exponent (three digits from 100 up). Digits are correctly rounded, ties to
// even. A double whose 16th significant digit is 9 is shown rounded to 15
// digits (0.7999999999999999 gives " .8"), except a whole number of 16
// digits, which keeps its units digit.
//
// Digit texts carry no sign and no prefix; hexadecimal digits above 9 are the
// capitals A to F. A negative value is written in two's complement, at the
// source width when the value fits it (number_hex_string(-1, 4) = "FFFF"),
// otherwise at the next wider standard width (hexadecimal 4, 8, 16 digits;
// octal and binary 16, 32, 64 bits).
//
// The operations keep no state between calls (their working texts are local
// and the power-of-ten table is made once, on first use), so there is nothing
// to reset. Like every maker of strings they belong to the program thread.
#pragma once

#include <cstdint>

struct StringDescriptor;

// ---- integer forms ------------------------------------------------------------------------

StringDescriptor* number_str_int64(int64_t value);    // longest 20 characters
StringDescriptor* number_str_int32(int32_t value);    // longest 11
StringDescriptor* number_str_int16(int16_t value);    // longest 6
StringDescriptor* number_str_int8(int8_t value);      // longest 4
StringDescriptor* number_str_uint64(uint64_t value);  // longest 21
StringDescriptor* number_str_uint32(uint32_t value);  // longest 11
StringDescriptor* number_str_uint16(uint16_t value);  // longest 6
StringDescriptor* number_str_uint8(uint8_t value);    // longest 4

// ---- floating-point forms -------------------------------------------------------------------

StringDescriptor* number_str_single(float value);              // longest 13
StringDescriptor* number_str_double(double value);             // longest 23
StringDescriptor* number_str_float(const long double* value);  // extended, by address

// ---- digit texts -----------------------------------------------------------------------------

// width: digits of the source type (2, 4, 8 or 16); other widths are taken
// as the nearest of 1 to 16. Longest 16 digits.
StringDescriptor* number_hex_string(int64_t value, int32_t width);
// width: bits of the source type (8, 16, 32 or 64); widths above 64 count as
// 64. Longest 22 digits.
StringDescriptor* number_oct_string(int64_t value, int32_t width);
// width: as for number_oct_string. Longest 64 digits.
StringDescriptor* number_bin_string(int64_t value, int32_t width);

// The extended value rounded to the nearest whole number (ties to even), then
// the digit text with width 8 hexadecimal digits / 32 bits / 32 bits. Values
// not strictly between -2^63 and 2^63, and NaN, raise error 6 ("Overflow")
// and give an empty temporary.
StringDescriptor* number_hex_string_float(const long double* value);
StringDescriptor* number_oct_string_float(const long double* value);
StringDescriptor* number_bin_string_float(const long double* value);
