// Formatted number output: the template engine of the formatted print
// statement and its front ends.
//
// A template holds field descriptions and literal text, for example "##.##"
// or "Total: $$#,###.## _#&". Each call formats one value: it appends the
// literal text in front of the next field, the field filled with the value,
// and the literal text behind it up to the field after that, and returns that
// field's template position (0 when the template ended). The caller passes 0
// for the first value of a statement and the returned position for each next
// value of the same template.
//
// Numeric fields: "#" digit positions, "." the point, "," (before the point)
// thousands separators, "**" star fill, "$$" floating dollar, "**$" both, a
// leading "+" sign, a trailing "+" or "-" sign and "^^^^" / "^^^^^" exponent
// forms. String fields: "&" the whole string, "!" its first character, and a
// backslash, blanks and a closing backslash for as many characters as the
// field is wide. "_" makes the character after it literal.
//
// The number front ends turn a value into decimal digits in format_digits and
// hand it to the engine; string values go to print_template_field directly.
// Numbers are rendered with std::to_chars, so the text never depends on the
// process's locale (a decimal comma locale changes nothing).
//
// All state is static; the engine runs on the program thread only and is not
// re-entrant. Every entry returns 0 at once while an error is pending.
//
// Errors: 13 ("Type mismatch") when a string meets a numeric field or a
// number a string field; 5 ("Illegal function call") for a template without
// any field (an empty one included) and for a number that is not finite; 7
// when a field text cannot be allocated; 14 when the output would pass the
// longest string. The output keeps what was appended before the error.
// A value too wide for its field is printed in full behind a leading "%".
#pragma once

#include <cstdint>

struct StringDescriptor;

// Capacity of the digit buffer and of the scratch text the numbers are
// rendered into.
constexpr int32_t FORMAT_DIGIT_CAPACITY = 1024;
constexpr int32_t FORMAT_SCRATCH_SIZE = 1024;

// The number being formatted, as decimal digits: the value is the digits read
// as a whole number times ten to `exponent`, negated when `negative` is 1.
// Zero is the single digit "0" (single and double front ends: "0" followed by
// more zeros) with count + exponent equal to 1. Apart from zero the first
// digit is never "0".
struct FormatDigitBuffer {
  char digits[FORMAT_DIGIT_CAPACITY];  // digit characters, most significant first
  int32_t count;                       // digits held
  int32_t exponent;                    // decimal exponent of the last held digit
  int32_t negative;                    // 1 for a negative value
};

extern FormatDigitBuffer format_digits;

// The character in front of an exponent: "E"; the double front end sets "D"
// and the extended front end "F" for the duration of their call.
extern char format_exponent_letter;

// The numeric field last scanned or formatted. The first group is cleared and
// filled by every scan of the template; the second is set while formatting.
struct FormatField {
  // from the template
  int32_t leading_plus;     // "+" in front of the field
  int32_t floating_dollar;  // "$$" or "**$"
  int32_t star_fill;        // "**" or "**$": padding with "*"
  int64_t int_positions;    // "#", "," and the positions of "**", "$$", "**$"
  int32_t comma;            // a "," before the point
  int32_t point;            // a "."
  int64_t frac_positions;   // "#" behind the point
  int32_t trailing_plus;    // "+" behind the field
  int32_t exponent_digits;  // 0 none, 2 for "^^^^", 3 for "^^^^^"
  int32_t trailing_minus;   // "-" behind the field
  // while formatting
  int32_t sign_position;    // 0 none, 1 sign ("-" or blank), 2 a "0" in its place
  int32_t overflow;         // the value needs more room: printed behind "%"
  int32_t rounded;          // the digits were rounded once for this field
  int32_t leading_zero;     // a "0" in front of the point (no integer digit)
  int64_t width;            // integer part width, commas included
};

extern FormatField format_field;

// Frees the field text buffer and the collected output, puts the exponent
// letter back to "E" and clears the digit buffer (start-up and tests).
void format_output_reset();

// The engine. Formats value (a string; null when the number waits in
// format_digits) into the field found from position start of template and
// appends the text to out. Returns the position of the next field, 0 when the
// template ended or on an error. A start outside the template counts as 0.
// Neither template nor value is consumed; the statement's temporary release
// frees them. out is any modifiable string (a temporary one included).
int32_t print_template_field(StringDescriptor* template_text, int32_t start, StringDescriptor* out,
                             StringDescriptor* value);

// Number front ends: whole numbers exactly; single and double values with 256
// significant digits (letters "E" and "D"); extended values with their
// integer digits and 255 decimals (letter "F"), or, for values of about
// 10^767 and above, with their first 1001 significant digits followed by
// zeros. value of print_template_float is the address of the extended value.
int32_t print_template_int64(StringDescriptor* template_text, int64_t value, int32_t start,
                             StringDescriptor* out);
int32_t print_template_uint64(StringDescriptor* template_text, uint64_t value, int32_t start,
                              StringDescriptor* out);
int32_t print_template_single(StringDescriptor* template_text, float value, int32_t start,
                              StringDescriptor* out);
int32_t print_template_double(StringDescriptor* template_text, double value, int32_t start,
                              StringDescriptor* out);
int32_t print_template_float(StringDescriptor* template_text, const long double* value, int32_t start,
                             StringDescriptor* out);
