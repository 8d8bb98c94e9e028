/*
 * Implements the dialect's string built-ins on StringDescriptor values from the string engine.
 * Every public entry point returns a neutral value at once while an error is pending; otherwise it
 * works on the raw bytes, then consumes its temporary arguments through string_consume or
 * string_consume_pair. Part-taking and case functions route their result through string_part or
 * string_case, which return the argument itself, change a modifiable temporary in place, or copy
 * into a new temporary. Searches and comparisons use unsigned bytes with no locale, and predicates
 * return -1 for true. Statements that write a destination (mid assignment, lset, rset, space
 * assignment) never consume that destination.
 */
#include "runtime/core/string_ops.h"

#include <cstring>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"

// ---- ownership helpers -------------------------------------------------------------------

namespace {

// A temporary whose bytes this module may change, cut or move forward: its
// buffer is its own heap buffer.
bool string_modifiable(const StringDescriptor* s) {
  // Only when all four conditions hold may string_part and string_case write into s or move its
  // data pointer. A permanent string, a fixed-length one, a literal or one in the conventional
  // area is copied instead.
  return s->temporary && !s->fixed_length && !s->read_only && !s->in_conventional;
}

// Frees a temporary argument (one that was not handed back as the result).
void string_consume(StringDescriptor* s) {
  // Variables and literals are not temporaries, so their owner keeps them.
  if (s->temporary) string_free(s);
}

void string_consume_pair(StringDescriptor* a, StringDescriptor* b) {
  string_consume(a);
  // The same temporary passed as both arguments, as in string_compare(t, t), is freed only once.
  if (b != a) string_consume(b);
}

// The result while an error is pending or after one was raised.
StringDescriptor* string_neutral() { return string_new(0, true); }

// The n bytes of s from offset on as a result (0 <= offset, offset + n <=
// length): s itself when that is all of it, s cut in place when it is a
// modifiable temporary, else a new temporary (and s is consumed).
StringDescriptor* string_part(StringDescriptor* s, int64_t offset, int64_t n) {
  // No copy is made here. For example, left(s, 5) on a 5-byte s returns s, and so does any empty
  // part of an empty s.
  if (offset == 0 && n == s->length) return s;
  if (string_modifiable(s)) {
    // The data pointer moves forward instead of copying. For example, mid("HELLO", 2, 3) on a
    // modifiable temporary advances data by 1 and sets the length to 3, giving "ELL". The
    // narrowing to int32 holds because n never exceeds the length.
    s->data += offset;
    s->length = int32_t(n);
    return s;
  }
  // Made first: a new heap string may move the heap, so s's data is read
  // afterwards.
  StringDescriptor* r = string_new(uint32_t(n), true);
  if (n) memcpy(r->data, s->data + offset, size_t(n));
  // s is consumed only after its bytes have been copied out.
  string_consume(s);
  return r;
}

// ---- case and character codes ---------------------------------------------------------

StringDescriptor* string_case(StringDescriptor* s, uint8_t first, uint8_t last) {
  if (error_is_pending()) return string_neutral();
  // An empty argument has nothing to convert, so it is returned as is, even when it is permanent.
  if (s->length == 0) return s;
  StringDescriptor* r = s;
  // A string that must not change is converted in a private copy, so the variable or literal keeps
  // its case.
  if (!string_modifiable(s)) {
    r = string_new(uint32_t(s->length), true);
    memcpy(r->data, s->data, size_t(s->length));
    string_consume(s);
  }
  for (int32_t i = 0; i < r->length; i++) {
    uint8_t c = r->data[i];
    // XOR with 0x20 flips the ASCII case bit: 'a' (0x61) becomes 'A' (0x41). Only bytes in
    // first..last flip, so bytes above 127 are never touched.
    if (c >= first && c <= last) r->data[i] = uint8_t(c ^ 0x20);
  }
  return r;
}

}  // namespace

StringDescriptor* string_ucase(StringDescriptor* s) { return string_case(s, 'a', 'z'); }
StringDescriptor* string_lcase(StringDescriptor* s) { return string_case(s, 'A', 'Z'); }

StringDescriptor* string_chr(int32_t code) {
  if (error_is_pending()) return string_neutral();
  if (code < 0 || code > 255) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return string_neutral();
  }
  StringDescriptor* r = string_new(1, true);
  r->data[0] = uint8_t(code);
  return r;
}

StringDescriptor* string_from_byte_word(int32_t byte, int32_t value) {
  if (error_is_pending()) return string_neutral();
  StringDescriptor* r = string_new(3, true);
  // The word is stored low byte first: byte 7 with value 0x1234 gives the bytes 07 34 12. Bits of
  // byte above 8 and bits of value above 16 are dropped.
  r->data[0] = uint8_t(byte);
  r->data[1] = uint8_t(value);
  r->data[2] = uint8_t(uint32_t(value) >> 8);
  return r;
}

int32_t string_len(StringDescriptor* s) {
  if (error_is_pending()) return 0;
  int32_t n = s->length;
  // The length is read before consuming, because s may be freed.
  string_consume(s);
  return n;
}

int32_t string_asc(StringDescriptor* s) {
  if (error_is_pending()) return 0;
  int32_t c = 0;
  if (s->length < 1)
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  else
    c = s->data[0];
  string_consume(s);
  return c;
}

int32_t string_asc_at(StringDescriptor* s, int32_t position) {
  if (error_is_pending()) return 0;
  int32_t c = 0;
  // The position is 1-based, so position 1 reads data[0], and 0 or length + 1 raise. s is consumed
  // on the error path as well.
  if (position < 1 || position > s->length)
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  else
    c = s->data[position - 1];
  string_consume(s);
  return c;
}

// ---- parts ---------------------------------------------------------------------------------

StringDescriptor* string_left(StringDescriptor* s, int32_t n) {
  if (error_is_pending()) return string_neutral();
  if (s->length == 0) return s;
  // The count is clamped: n = -3 gives 0, and n = 10 on a 4-byte string gives 4.
  int64_t k = n < 0 ? 0 : n > s->length ? s->length : n;
  return string_part(s, 0, k);
}

StringDescriptor* string_right(StringDescriptor* s, int32_t n) {
  if (error_is_pending()) return string_neutral();
  if (s->length == 0) return s;
  int64_t k = n < 0 ? 0 : n > s->length ? s->length : n;
  // The part ends at the last byte: "ABCDE" with n = 2 starts at offset 3 and gives "DE".
  return string_part(s, s->length - k, k);
}

StringDescriptor* string_mid(StringDescriptor* s, int32_t start, int32_t length, int32_t length_given) {
  if (error_is_pending()) return string_neutral();
  const int64_t size = s->length;
  if (size == 0) return s;
  // 64-bit arithmetic: start + length must not wrap for extreme arguments.
  int64_t from = start;
  int64_t n;
  if (length_given) {
    n = length;
    if (from < 1) {
      // Positions before 1 count against the length. Start -1 with length 5 gives n = 5 + (-2) = 3
      // from position 1, covering positions 1..3.
      n += from - 1;
      from = 1;
    }
    // string_part(s, 0, 0) gives the empty result: a modifiable temporary is cut to length 0 in
    // place, any other string yields a new empty temporary.
    if (n < 1 || from > size) return string_part(s, 0, 0);
    // A part that runs past the end is cut there: with size 5, from 4 and n 10, n becomes 2.
    if (from - 1 + n > size) n = size - from + 1;
  } else {
    if (from < 1) from = 1;
    if (from > size) return string_part(s, 0, 0);
    n = size - from + 1;
  }
  return string_part(s, from - 1, n);
}

void string_mid_assign(StringDescriptor* dest, int32_t start, int32_t length, StringDescriptor* src,
                       int32_t length_given) {
  if (error_is_pending()) return;
  // Writes into the shared empty string are skipped without an error.
  if (dest != string_empty) {
    if (dest->read_only) {
      // A literal is constant text: it is never written.
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    } else {
      int64_t at = start;
      int64_t n = length_given ? length : src->length;
      int64_t skip = 0;
      if (at < 1) {
        // Bytes of src that would land before position 1 are skipped. With start -1 and src "ABCD"
        // without a length, skip is 2 and n is 2, so "CD" is written at the start of dest.
        skip = 1 - at;
        n -= skip;
        at = 1;
      }
      if (n > 0 && at <= dest->length) {
        // n is bounded by the bytes left in dest after at and by the bytes left in src after skip,
        // so dest never grows.
        if (n > dest->length - (at - 1)) n = dest->length - (at - 1);
        if (n > src->length - skip) n = src->length - skip;
        uint8_t* to = dest->data + (at - 1);
        const uint8_t* from = src->data + skip;
        // memmove is used because dest and src may be the same or overlapping buffers. When to
        // equals from, the copy would change nothing.
        if (n > 0 && to != from) memmove(to, from, size_t(n));
      }
    }
  }
  // dest is never consumed; src is consumed only when it is a different descriptor.
  if (src != dest) string_consume(src);
}

// ---- trimming --------------------------------------------------------------------------------

StringDescriptor* string_ltrim(StringDescriptor* s) {
  if (error_is_pending()) return string_neutral();
  int64_t k = 0;
  while (k < s->length && s->data[k] == ' ') k++;
  // An all-blank string gives k == length, so the part is empty.
  return string_part(s, k, s->length - k);
}

StringDescriptor* string_rtrim(StringDescriptor* s) {
  if (error_is_pending()) return string_neutral();
  int64_t n = s->length;
  while (n > 0 && s->data[n - 1] == ' ') n--;
  return string_part(s, 0, n);
}

StringDescriptor* string_trim(StringDescriptor* s) {
  if (error_is_pending()) return string_neutral();
  // ltrim's result (s itself, s moved forward, or a new temporary) becomes rtrim's argument, which
  // consumes it if rtrim has to copy.
  return string_rtrim(string_ltrim(s));
}

// ---- padding and repetition ------------------------------------------------------------------

StringDescriptor* string_repeat(int32_t n, int32_t code) {
  if (error_is_pending()) return string_neutral();
  if (n < 0) n = 0;
  StringDescriptor* r = string_new(uint32_t(n), true);
  // Only the low byte of code is used: code 321 fills with byte 65.
  if (n) memset(r->data, uint8_t(code), size_t(n));
  return r;
}

StringDescriptor* string_space(int32_t n) { return string_repeat(n, ' '); }

void string_assign_spaces(StringDescriptor* dest, int32_t n) {
  if (error_is_pending()) return;
  // string_space builds a temporary, and string_assign takes it as the new value of dest.
  string_assign(dest, string_space(n));
}

namespace {

void string_justify(StringDescriptor* dest, StringDescriptor* src, bool right) {
  if (error_is_pending()) return;
  if (dest->read_only) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  } else {
    const int32_t dn = dest->length;
    const int32_t sn = src->length;
    if (sn < dn) {
      // Bytes first, blanks after: src may overlap dest (a fixed string over
      // the same memory), and memmove reads it before the fill writes.
      const int32_t pad = dn - sn;
      if (right) {
        memmove(dest->data + pad, src->data, size_t(sn));
        memset(dest->data, ' ', size_t(pad));
      } else {
        memmove(dest->data, src->data, size_t(sn));
        memset(dest->data + sn, ' ', size_t(pad));
      }
    } else if (dest != src) {
      // When src is at least as long, only dest's length in bytes is copied and the tail of src is
      // dropped. When dest and src are the same descriptor, nothing is copied.
      memmove(dest->data, src->data, size_t(dn));
    }
    // The hook runs after the bytes are final, so the record buffer receives the justified text.
    // It is skipped when no hook is installed.
    if (dest->field_binding && core_hooks.string_field_store) core_hooks.string_field_store(dest);
  }
  if (src != dest) string_consume(src);
}

}  // namespace

void string_lset(StringDescriptor* dest, StringDescriptor* src) { string_justify(dest, src, false); }
void string_rset(StringDescriptor* dest, StringDescriptor* src) { string_justify(dest, src, true); }

// ---- searches ----------------------------------------------------------------------------------

namespace {

// First match of p (m > 0 bytes) in s (n bytes) at a 0-based index from `from`
// on; -1 when none.
int64_t bytes_find(const uint8_t* s, int64_t n, const uint8_t* p, int64_t m, int64_t from) {
  // When m > n, last is negative and the loop does not run.
  const int64_t last = n - m;  // last index where p fits
  while (from <= last) {
    // memchr finds candidates for the first pattern byte, searching only positions where the whole
    // pattern still fits.
    const void* hit = memchr(s + from, p[0], size_t(last - from + 1));
    if (!hit) return -1;
    from = static_cast<const uint8_t*>(hit) - s;
    if (memcmp(s + from, p, size_t(m)) == 0) return from;
    from++;
  }
  return -1;
}

// The search from the left on raw bytes (arguments not consumed).
int32_t instr_bytes(int64_t start, const StringDescriptor* s, const StringDescriptor* p) {
  const int64_t n = s->length;
  const int64_t m = p->length;
  if (n == 0) return 0;
  if (start < 1) {
    if (m == 0) return 0;
    start = 1;
  }
  if (start > n) return 0;
  // An empty pattern matches at the start itself: start 3 returns 3.
  if (m == 0) return int32_t(start);
  // When the pattern cannot fit from start, there is no match: s "ABCDE", start 4 and m 3 give 3 +
  // 3 > 5, so 0.
  if (start - 1 + m > n) return 0;
  int64_t at = bytes_find(s->data, n, p->data, m, start - 1);
  return at < 0 ? 0 : int32_t(at + 1);
}

}  // namespace

int32_t string_instr(int32_t start, StringDescriptor* s, StringDescriptor* pattern, int32_t start_given) {
  if (error_is_pending()) return 0;
  // Without start_given, the start argument is ignored and the search begins at 1.
  int32_t r = instr_bytes(start_given ? start : 1, s, pattern);
  string_consume_pair(s, pattern);
  return r;
}

namespace {

int32_t instrrev_bytes(int64_t start, bool start_given, const StringDescriptor* s,
                       const StringDescriptor* p) {
  const int64_t n = s->length;
  const int64_t m = p->length;
  if (n == 0 || m > n) return 0;
  const int64_t last = n - m + 1;  // last 1-based position where p fits
  if (!start_given) {
    if (m == n && memcmp(s->data, p->data, size_t(n)) == 0) return 1;
    start = last;
  }
  // An out-of-range start falls back to the last fitting position: with n 5, m 2 and start 9,
  // start becomes 4.
  if (start < 1 || start > n) start = last;
  // An empty pattern gives start - 1. Without a start, last is n + 1, so the result is n.
  if (m == 0) return int32_t(start - 1);
  if (start > last) start = last;
  // The last match that begins at or before start: scanning down from start
  // finds the same match as repeated forward searches from position 1.
  for (int64_t at = start - 1; at >= 0; at--)
    if (s->data[at] == p->data[0] && memcmp(s->data + at, p->data, size_t(m)) == 0) return int32_t(at + 1);
  return 0;
}

}  // namespace

int32_t string_instrrev(int32_t start, StringDescriptor* s, StringDescriptor* pattern, int32_t start_given) {
  if (error_is_pending()) return 0;
  int32_t r = instrrev_bytes(start, start_given != 0, s, pattern);
  string_consume_pair(s, pattern);
  return r;
}

// ---- comparisons ---------------------------------------------------------------------------------

namespace {

// Only A..Z gain bit 0x20; all other bytes, including those above 127, stay as they are.
uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c | 0x20) : c; }

int32_t compare_bytes(const StringDescriptor* a, const StringDescriptor* b, bool nocase) {
  const int32_t common = a->length < b->length ? a->length : b->length;
  int d = 0;
  if (!nocase) {
    // memcmp compares the bytes as unsigned char, so 0x80 sorts after 'z'.
    if (common) d = memcmp(a->data, b->data, size_t(common));
  } else {
    for (int32_t i = 0; i < common && d == 0; i++) d = int(fold(a->data[i])) - int(fold(b->data[i]));
  }
  // Equal common bytes are decided by length: "AB" against "ABC" gives -1.
  if (d == 0) d = a->length < b->length ? -1 : a->length > b->length ? 1 : 0;
  // memcmp and the fold loop may return any magnitude, so the sign is reduced to -1, 0 or 1.
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

int32_t compare_consuming(StringDescriptor* a, StringDescriptor* b, bool nocase) {
  int32_t r = compare_bytes(a, b, nocase);
  string_consume_pair(a, b);
  return r;
}

}  // namespace

int32_t string_compare(StringDescriptor* a, StringDescriptor* b) {
  if (error_is_pending()) return 0;
  return compare_consuming(a, b, false);
}

int32_t string_compare_nocase(StringDescriptor* a, StringDescriptor* b) {
  if (error_is_pending()) return 0;
  return compare_consuming(a, b, true);
}

namespace {

// -1, with all bits set, is the dialect's true.
int32_t truth(bool b) { return b ? -1 : 0; }

}  // namespace

int32_t string_equal(StringDescriptor* a, StringDescriptor* b) {
  if (error_is_pending()) return 0;
  // Lengths are compared first, so memcmp never reads past the shorter string, and it is skipped
  // when both strings are empty.
  bool same = a->length == b->length && (a->length == 0 || memcmp(a->data, b->data, size_t(a->length)) == 0);
  string_consume_pair(a, b);
  return truth(same);
}

int32_t string_not_equal(StringDescriptor* a, StringDescriptor* b) {
  if (error_is_pending()) return 0;
  // string_equal consumes both arguments itself, so only its -1/0 result is inverted here.
  return truth(string_equal(a, b) == 0);
}

// This predicate and the three after it test the sign from compare_consuming, which consumes both
// arguments.
int32_t string_greater(StringDescriptor* a, StringDescriptor* b) {
  if (error_is_pending()) return 0;
  return truth(compare_consuming(a, b, false) > 0);
}

int32_t string_less(StringDescriptor* a, StringDescriptor* b) {
  if (error_is_pending()) return 0;
  return truth(compare_consuming(a, b, false) < 0);
}

int32_t string_less_equal(StringDescriptor* a, StringDescriptor* b) {
  if (error_is_pending()) return 0;
  return truth(compare_consuming(a, b, false) <= 0);
}

int32_t string_greater_equal(StringDescriptor* a, StringDescriptor* b) {
  if (error_is_pending()) return 0;
  return truth(compare_consuming(a, b, false) >= 0);
}
