// String built-ins of the dialect: case conversion, character codes, length,
// left, right and middle parts, assignment into the middle of a string,
// padding and repetition, justified assignment, searches, trimming and
// comparisons. Built on the string engine (string_engine.h).
//
// Program thread only. Every entry point returns at once while an error is
// pending: string results are then a new empty temporary, numbers 0, and
// statements do nothing. The only error raised here is 5 ("Illegal function
// call").
//
// Ownership of the arguments:
// - Every string argument that is a temporary is consumed: the built-in frees
//   it, or hands it back as its result (a temporary passed twice is freed
//   once). Destinations (mid, justified and space assignment) are not
//   consumed.
// - Results are new temporaries, with two exceptions for the parts and
//   conversions (case, left, right, middle, trims): an empty argument, or a
//   part that covers the whole argument, is the argument itself (which may
//   be a permanent string); and a modifiable temporary (temporary, and
//   neither fixed-length, read-only nor in the conventional string area) is
//   changed in place and returned: its bytes are converted, its length is
//   cut, or its data pointer moves forward. Any other argument is left as it
//   is and the result is a new temporary.
#pragma once

#include <cstdint>

struct StringDescriptor;

// ---- case and character codes ---------------------------------------------------------

// a..z made capitals / A..Z made small letters; other bytes unchanged.
StringDescriptor* string_ucase(StringDescriptor* s);
StringDescriptor* string_lcase(StringDescriptor* s);

// The one-byte string of code; a code outside 0..255 raises error 5 and gives
// an empty temporary.
StringDescriptor* string_chr(int32_t code);

// Three bytes: the low byte of `byte`, then the low 16 bits of value, low
// byte first.
StringDescriptor* string_from_byte_word(int32_t byte, int32_t value);

// Length of s.
int32_t string_len(StringDescriptor* s);

// First byte of s (0..255); an empty s raises error 5 and gives 0.
int32_t string_asc(StringDescriptor* s);

// Byte at the 1-based position; a position outside 1..length raises error 5
// and gives 0.
int32_t string_asc_at(StringDescriptor* s, int32_t position);

// ---- parts ---------------------------------------------------------------------------------

// The first / last n bytes; n is clamped to 0..length.
StringDescriptor* string_left(StringDescriptor* s, int32_t n);
StringDescriptor* string_right(StringDescriptor* s, int32_t n);

// The middle part from the 1-based start.
// With a length (length_given != 0): a start below 1 shortens the length by
// the missing positions and starts at 1; a length below 1 or a start beyond
// the end gives the empty string; a part running past the end is cut there.
// Without a length: a start below 1 counts as 1; a start beyond the end
// gives the empty string; otherwise the part runs to the end.
StringDescriptor* string_mid(StringDescriptor* s, int32_t start, int32_t length, int32_t length_given);

// Overwrites part of dest with the bytes of src, in place; dest's length
// never changes. Without a length (length_given == 0) src's length is used.
// A start below 1 skips the first 1 - start bytes of src, shortens the length
// by as many and starts at 1. A length below 1 or a start beyond the end of
// dest does nothing; otherwise the length is cut to the rest of dest and to
// the rest of src. dest and src may be the same string. Nothing happens to
// the shared empty string; a read-only dest (a literal) raises error 5. A
// bound dest is written like any other string: only the justified
// assignments store into the record buffer.
void string_mid_assign(StringDescriptor* dest, int32_t start, int32_t length, StringDescriptor* src,
                       int32_t length_given);

// ---- trimming --------------------------------------------------------------------------------

// Without leading / trailing blanks (byte 32 only; tabs stay); string_trim
// is string_rtrim of string_ltrim.
StringDescriptor* string_ltrim(StringDescriptor* s);
StringDescriptor* string_rtrim(StringDescriptor* s);
StringDescriptor* string_trim(StringDescriptor* s);

// ---- padding and repetition ------------------------------------------------------------------

// n blanks; n below 0 counts as 0.
StringDescriptor* string_space(int32_t n);

// n copies of the low byte of code (no range test on code); n below 0 counts
// as 0.
StringDescriptor* string_repeat(int32_t n, int32_t code);

// dest = string_space(n), through string_assign.
void string_assign_spaces(StringDescriptor* dest, int32_t n);

// Justified assignment: dest keeps its length. A shorter src is copied to
// the start (lset) or the end (rset) of dest and the rest is filled with
// blanks; otherwise the first dest-length bytes of src are copied. A
// read-only dest raises error 5. A dest bound to a record buffer is then
// written through core_hooks.string_field_store.
void string_lset(StringDescriptor* dest, StringDescriptor* src);
void string_rset(StringDescriptor* dest, StringDescriptor* src);

// ---- searches ----------------------------------------------------------------------------------

// 1-based position of the first match of pattern in s at or after start
// (1 when start_given == 0), or 0. An empty s gives 0. A start below 1
// counts as 1, except that with an empty pattern it gives 0. A start beyond
// the end gives 0; an empty pattern otherwise gives the start.
int32_t string_instr(int32_t start, StringDescriptor* s, StringDescriptor* pattern, int32_t start_given);

// 1-based position of the last match of pattern in s that begins at or
// before start, or 0. An empty s or a pattern longer than s gives 0. Without
// a start, or with one below 1, beyond the end or where the pattern does not
// fit, the start is the last position where the pattern fits (a pattern
// equal to s gives 1). An empty pattern gives start - 1.
int32_t string_instrrev(int32_t start, StringDescriptor* s, StringDescriptor* pattern, int32_t start_given);

// ---- comparisons ---------------------------------------------------------------------------------

// -1, 0 or 1 by unsigned bytes; a string that is a prefix of a longer one is
// less (so the empty string is less than every other). The nocase form folds
// A..Z to a..z on both sides.
int32_t string_compare(StringDescriptor* a, StringDescriptor* b);
int32_t string_compare_nocase(StringDescriptor* a, StringDescriptor* b);

// -1 for true, 0 for false. Equal means the same length and the same bytes;
// the order is that of string_compare.
int32_t string_equal(StringDescriptor* a, StringDescriptor* b);
int32_t string_not_equal(StringDescriptor* a, StringDescriptor* b);
int32_t string_greater(StringDescriptor* a, StringDescriptor* b);
int32_t string_less(StringDescriptor* a, StringDescriptor* b);
int32_t string_less_equal(StringDescriptor* a, StringDescriptor* b);
int32_t string_greater_equal(StringDescriptor* a, StringDescriptor* b);
