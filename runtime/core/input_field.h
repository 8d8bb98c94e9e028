// The input statement's field checks: the text of one comma-separated field
// of a typed line against the type of its target, and the store of a valid
// field into the target. The keyboard line editor (display/line_input.h)
// calls them after every keystroke; a field that fails is taken back there.
//
// Whole numbers take an optional minus (signed targets), decimal digits
// without a leading zero, or a prefixed number ("&H", "&O", "&B"); floating
// point takes a decimal form with an optional exponent and is read in the
// "C" locale; strings take any text that fits. Incomplete entries such as
// "1E" or "&H" are valid: the line is checked while it is being typed.
//
// Program thread only.
#pragma once

#include <cstdint>

struct StringDescriptor;

// ---- targets --------------------------------------------------------------------------------

// TypeDescriptor: the 32-bit type code of one target.
//   bits 0..8   size in bits: 1..32 and 64 for whole numbers; 32 single, 64
//               double, 256 extended for floating point
//   0x200       whole-line input: with a string as target 1, the entire line
//               (commas and quotes included) goes to target 1
//   0x1000000   not stored as size / 8 plain bytes: checked, neither cleared
//               nor stored
//   0x10000000  unsigned
//   0x20000000  floating point
//   0x40000000  string: the address is that of a StringDescriptor
// Whole numbers of 1..32 bits are stored as their low size / 8 bytes
// (little-endian), 64-bit ones as 8 bytes; other widths are checked loosely
// (every field is valid) and never stored. An extended target occupies 32
// bytes (size / 8) and receives an 80-bit long double at its start.
using TypeDescriptor = uint32_t;
constexpr TypeDescriptor INPUT_TYPE_SIZE_MASK = 0x1FF;
constexpr TypeDescriptor INPUT_TYPE_WHOLE_LINE = 0x200;
constexpr TypeDescriptor INPUT_TYPE_NOT_STORED = 0x1000000;
constexpr TypeDescriptor INPUT_TYPE_UNSIGNED = 0x10000000;
constexpr TypeDescriptor INPUT_TYPE_FLOAT = 0x20000000;
constexpr TypeDescriptor INPUT_TYPE_STRING = 0x40000000;

// ---- one field ------------------------------------------------------------------------------

// Kinds answered by input_radix_parse.
enum InputRadixKind : int32_t {
  INPUT_RADIX_NONE = 0,   // not a valid prefixed number
  INPUT_RADIX_HEX = 1,    // also the empty field and a lone "&"
  INPUT_RADIX_OCTAL = 2,
  INPUT_RADIX_BINARY = 3,
};

// The value of the last input_radix_parse (0 unless a prefixed number was read).
extern uint64_t input_radix_value;

// A field as a prefixed number: "&H" hexadecimal (at most 16 digits), "&O"
// octal (at most 22 digits, the first 0 or 1 when there are 22), "&B" binary
// (at most 64 digits), letters in either case. The empty field, a lone "&"
// and a prefix without digits are valid with value 0. Sets input_radix_value.
int32_t input_radix_parse(const StringDescriptor* field);
int32_t input_radix_parse_bytes(const uint8_t* text, int32_t length);

// Checks the text of one field against a target and, when it is valid,
// stores it into the target (see the TypeDescriptor notes; a target with
// INPUT_TYPE_NOT_STORED is only checked). Answers 1 when valid, 0 when the
// field must be taken back (an invalid field stores nothing). A string is
// assigned with string_assign (a fixed-length target refuses a longer field).
int32_t input_field_check(const uint8_t* text, int32_t length, void* address,
                          TypeDescriptor type);

// Clears a target as the statement does at its start: a string becomes empty
// (a fixed-length one all spaces); another target without
// INPUT_TYPE_NOT_STORED gets size / 8 zero bytes.
void input_target_clear(void* address, TypeDescriptor type);
