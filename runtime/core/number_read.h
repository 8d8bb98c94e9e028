// Number readers: text to number in the places where numbers are read that
// were not typed at the keyboard.
//
//   number_parse_text   the text-to-number built-in: any text, answers 0 for
//                       text that holds no number
//   number_parse_data   one item of the program's data statements into the
//                       digit state; data_read_* convert it to the target
//
// The data readers share one digit buffer, number_digit_state: a parsed
// number held as digits until the conversion to the target type that follows
// at once. The text-to-number built-in parses on its own.
//
// Everything here is locale-independent: decimal texts are converted with
// the "C" locale whatever the process locale is (a library may call
// setlocale(LC_ALL, "")). Extended values are the 80-bit x87 format; the
// exact fast conversions rely on the x87 precision control being at 64 bits
// (control word 0x037F, as every routine's prologue sets it).
//
// How translated code hands its data statements to the runtime:
//   - The translator joins the items of every data statement of the program,
//     in program order, into one byte text, items separated by a single comma
//     ("1,2.5,\"a, b\",&HFF"). Blanks around an unquoted item are left out;
//     a quoted string item keeps its quotes. The text is constant data of the
//     translated unit; it is not NUL-terminated.
//   - The routine keeps the text's length (`end`) and a read position: the
//     offset of the next item, 0 at the start. Every read statement passes the
//     text, the address of the position and the end to data_read_string,
//     data_read_number, data_read_int64 or data_read_uint64 once per target.
//   - A restore statement sets the position to the offset of the first item
//     of the named line (0 without a line); the translator knows the offsets.
// A read moves the position past the item and its comma. A failed numeric
// read leaves the position at the item's start.
//
// All state belongs to the program thread.
#pragma once

#include <cstdint>
#include <limits>

struct StringDescriptor;

static_assert(std::numeric_limits<long double>::digits == 64 &&
                  std::numeric_limits<long double>::max_exponent == 16384,
              "long double must be the 80-bit x87 extended format");

// ---- the digit state ----------------------------------------------------------------------

constexpr uint32_t NUMBER_DIGITS_MAX = 256;

enum NumberBase : uint8_t {
  NUMBER_BASE_DECIMAL = 0,
  NUMBER_BASE_HEX = 1,
  NUMBER_BASE_OCTAL = 2,
  NUMBER_BASE_BINARY = 3,
};

// A number parsed into digits (one instance, number_digit_state). Cleared at
// the start of every parse; the conversion that follows reads it at once.
struct NumberDigitState {
  uint16_t count;                     // digits held, 0 to 256
  uint8_t digits[NUMBER_DIGITS_MAX];  // digit characters as read; decimal numbers
                                      // keep significant digits only (no leading
                                      // zeros), prefixed numbers every digit typed
  int64_t exponent;                   // decimal: power of ten of the first digit,
                                      // value = d1.d2d3... x 10^exponent
  uint8_t negative;                   // 1 when a minus sign came before the digits
  uint8_t base;                       // NumberBase
  long double float_result;           // set by number_digits_to_float
  int64_t signed_result;              // set by number_digits_to_int64
  uint64_t unsigned_result;           // set by number_digits_to_uint64
};

extern NumberDigitState number_digit_state;

// Answers of number_parse_data.
enum NumberParseStatus : int32_t {
  NUMBER_PARSE_OK = 0,
  NUMBER_PARSE_TOO_MANY_DIGITS = 1,  // more than 256 digits, or 19 exponent digits
  NUMBER_PARSE_NOTHING_LEFT = 2,     // the position is at the end of the data
  NUMBER_PARSE_SYNTAX = 3,           // the item is not a number
};

// Bits of a target's type code (the input statement's type descriptor) that
// the typed reader looks at.
constexpr uint32_t NUMBER_TYPE_SIZE_MASK = 0x1FF;       // size in bits
constexpr uint32_t NUMBER_TYPE_UNSIGNED = 0x10000000;
constexpr uint32_t NUMBER_TYPE_FLOAT = 0x20000000;

// Clears the digit state (start-up and tests).
void number_read_reset();
// Clears the count, exponent, sign, base and results of the digit state at
// the start of a parse (the file readers parse into it too).
void number_digits_clear();

// ---- characters of a number ----------------------------------------------------------------
// Shared by the readers here and the file input statement's number reader;
// c may be any int (a reader's end-of-input marker is a negative value).
// number_char_is_digit is the runtime's one test for a decimal digit (the
// input statement's field checks and the serial port names use it too).

inline bool number_char_is_digit(int32_t c) { return c >= '0' && c <= '9'; }
inline bool number_char_is_exponent_letter(int32_t c) {
  return c == 'E' || c == 'e' || c == 'D' || c == 'd';
}
inline bool number_char_is_type_suffix(int32_t c) {
  return c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '`' || c == '~';
}
// Bits per digit of a base letter ("H" 4, "O" 3, "B" 1), 0 for other characters.
inline int number_base_bits(int32_t c) {
  switch (c) {
    case 'H': case 'h': return 4;
    case 'O': case 'o': return 3;
    case 'B': case 'b': return 1;
    default: return 0;
  }
}
inline NumberBase number_base_of_bits(int bits) {
  return bits == 4 ? NUMBER_BASE_HEX : bits == 3 ? NUMBER_BASE_OCTAL : NUMBER_BASE_BINARY;
}
// Value of c as a digit of a base of `bits` bits per digit, -1 when it is none.
inline int number_digit_value(int32_t c, int bits) {
  int v;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else return -1;
  return v < (1 << bits) ? v : -1;
}

// ---- decimal texts to binary ------------------------------------------------------------------
// The runtime's one conversion of a decimal text to a binary floating-point
// value, in the "C" locale whatever the process locale is. A text is an
// optional minus, digits with at most one point, and an optional exponent:
// "E" or "e", an optional sign and digits. The conversion reads the longest
// such beginning of the text (an exponent letter without digits is not part
// of it: "1E-" reads as 1); a text whose number has no digit ("", "-", "-.")
// reads as +0. The result is the nearest value of the type, ties to even; a
// value beyond the type's range is infinity, one that rounds below its
// smallest subnormal is 0, each with the text's sign. Texts are decimal
// only: a plus sign before the digits, leading blanks and hexadecimal forms
// are not read ("0x10" reads as 0).

// Single and double precision over [first, last).
float number_scan_single(const char* first, const char* last);
double number_scan_double(const char* first, const char* last);
// Extended precision over a NUL-terminated text of the form above.
long double number_scan_extended(const char* text);

// ---- the decimal walk -----------------------------------------------------------------------
// A decimal number taken one character at a time into number_digit_state, as
// the data items and the file input statement read it: an optional sign,
// digits with at most one point, an exponent letter with an optional sign and
// digits, and type suffixes after any of them. The reader clears the digit
// state, starts a walk zeroed, steps it with every character and, once the
// number has ended, finishes it; what ends the number (a comma, the end of
// the input, a character that does not fit) is the reader's to judge.

struct NumberDecimalWalk {
  int stage;               // 0 nothing yet, 1 sign or integer digits, 2 after the point,
                           // 3 after the exponent letter, 4 exponent sign or digits,
                           // 5 after a type suffix
  bool exponent_negative;
  uint64_t written;        // the exponent as written
  int written_digits;      // its significant digits, at most 18
};

enum NumberWalkStep : int32_t {
  NUMBER_WALK_TAKEN = 0,            // c belongs to the number
  NUMBER_WALK_DOES_NOT_FIT = 1,     // c cannot stand here; the walk is unchanged
  NUMBER_WALK_TOO_MANY_DIGITS = 2,  // a 257th digit or a 19th exponent digit
};

// Takes c into the walk and the digit state; answers a NumberWalkStep.
int32_t number_decimal_step(NumberDecimalWalk* walk, int32_t c);
// Adds the written exponent to the digit state; a number without significant
// digits becomes a plain zero.
void number_decimal_finish(const NumberDecimalWalk* walk);

// ---- text to number -------------------------------------------------------------------------

// The text-to-number built-in. Leading blanks and blanks or tabs anywhere in a
// decimal number are skipped; the number ends at the first character that
// does not fit ("12%" is 12, "abc" is 0). Decimal exponents take "E", "e",
// "D" or "d". "&H", "&O" and "&B" start a hexadecimal, octal or binary number
// whose 64-bit pattern is read as a signed value ("&H" and sixteen "F" give
// -1); more than 64 bits of significant digits raise error 6 and give 0.
// Decimal numbers of any length are converted to the nearest extended value
// (ties to even); values beyond the extended range give infinity or 0.
// Null or empty text gives 0; while an error is pending it answers 0.
long double number_parse_text(const StringDescriptor* text);
// The same over plain bytes.
long double number_parse_text_bytes(const uint8_t* text, int64_t length);

// ---- data items -------------------------------------------------------------------------------

// Parses the item at data[*position] (items end at a comma or at `end`) into
// number_digit_state and answers a NumberParseStatus. On success the position
// has moved past the item and its comma; after a failure it lies somewhere
// inside the item (the readers put it back). A null data text, a null or
// negative position or one at or beyond `end` is "nothing left". Raises no
// error and does not look at a pending one.
int32_t number_parse_data(const uint8_t* data, int64_t* position, int64_t end);

// ---- digit conversions ----------------------------------------------------------------------------
// Each converts number_digit_state, stores its result field and answers 1, or
// 0 when the value does not fit. No digits converts to 0. Prefixed numbers
// convert their 64-bit pattern (at most 64 binary, 16 hexadecimal, 22 octal
// digits of which the first is 0 or 1; leading zeros count).

// To double precision, kept as an extended value. Decimal digits beyond the
// seventeenth are dropped, not rounded. Above 1.7976931348623157E308 fails;
// an exponent below -324 gives 0.
int32_t number_digits_to_float();
// To a signed 64-bit value; a fraction rounds half away from zero.
int32_t number_digits_to_int64();
// To an unsigned 64-bit value; a fraction rounds half away from zero, so
// -0.4 gives 0 and -0.5 fails.
int32_t number_digits_to_uint64();
// 1 when the first decimal digit after the integer part is 5 or more.
int32_t number_digits_round_up();

// The digit state converted for a target of the given type code (the rules
// of data_read_number below): 1 with the value in *out, or 0 when it does not
// fit (error 6 for the caller).
int32_t number_digits_to_typed(uint32_t type, long double* out);

// The 64-bit value of two 32-bit halves.
int64_t number_int64_from_halves(uint32_t high, uint32_t low);
uint64_t number_uint64_from_halves(uint32_t high, uint32_t low);

// ---- the read statement over data items -----------------------------------------------------------
// Every reader returns at once (0, or the target unchanged) while an error is
// pending. Failures raise an error and answer 0:
//   too many digits        error 6, position back at the item's start
//   nothing left           error 4 ("Out of DATA")
//   not a number           error 2 ("Syntax error"), position back
//   value does not fit     error 6, position back

// The item as a string, assigned to target (a temporary result is consumed
// by the assignment). Runs to the end of the data or the first comma outside
// quotes (consumed). A quote at the item's start opens a quoted part that the
// next quote closes; elsewhere a quote is an ordinary character; commas inside
// quotes stay. At the end of the data: error 4 and the target becomes empty.
// Anything but a comma after the closing quote: error 2, the target becomes
// empty and the position goes back to the item's start.
void data_read_string(const uint8_t* data, int64_t* position, int64_t end,
                      StringDescriptor* target);

// The item for a target of the given type code. Floating-point targets of 64
// bits or more take the double value; single-precision targets fail beyond
// +-3.402823466E+38. Integer targets of n bits (1 to 64; other sizes count as
// 64) round ties to even and must fit -2^(n-1)..2^(n-1)-1, or 0..2^n-1 for an
// unsigned target or a prefixed number; a prefixed number with bit n-1 set
// reads into a signed target as its n-bit two's-complement value (&HFFFF into
// 16 bits is -1).
long double data_read_number(const uint8_t* data, int64_t* position, int64_t end,
                             uint32_t type);

// The item for a 64-bit integer target (halves round away from zero).
int64_t data_read_int64(const uint8_t* data, int64_t* position, int64_t end);
uint64_t data_read_uint64(const uint8_t* data, int64_t* position, int64_t end);
