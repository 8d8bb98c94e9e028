// The read statement over arbitrary data texts.
//
// The first input byte chooses target types, the rest is the data text (in a
// heap buffer of exactly its size). Every item is read in turn with one of
// the readers; checks:
//   - a successful read moves the position forward and not past the end, a
//     failed one leaves it at the item (so the walk ends after at most one
//     read per byte: bounded work);
//   - errors are only 2, 4 and 6, and 4 only at the end of the data;
//   - a plain decimal item of at most 17 significant digits converts to the
//     double that std::from_chars gives, and a plain integer item reads as
//     a 64-bit integer exactly when std::from_chars can read it, to the same
//     value;
//   - the string engine stays consistent.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "fuzz/fuzz_host.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/number_read.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "tests/support/runtime_setup.h"

namespace {

const uint8_t* g_data;
size_t g_size;

[[noreturn]] void fail(const char* why) {
  fprintf(stderr, "data reader: %s [%.*s]\n", why, int(g_size > 200 ? 200 : g_size),
          reinterpret_cast<const char*>(g_data));
  abort();
}

// The item at [from, end): up to the next comma.
std::string item_at(const uint8_t* d, int64_t from, int64_t end) {
  int64_t to = from;
  while (to < end && d[to] != ',') ++to;
  return std::string(reinterpret_cast<const char*>(d + from), size_t(to - from));
}

// [+-]digits[.digits][Ee[+-]digits]: answers the significant mantissa digits
// and whether the exponent has at most 18 significant digits; -1 when the
// item has another shape.
int plain_decimal_digits(const std::string& s, bool* integer) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  int digits = 0, significant = 0;
  bool leading = true;
  *integer = true;
  auto digit = [&](char c) {
    ++digits;
    if (c != '0') leading = false;
    if (!leading) ++significant;
  };
  while (i < s.size() && isdigit(uint8_t(s[i]))) digit(s[i++]);
  if (i < s.size() && s[i] == '.') {
    *integer = false;
    ++i;
    while (i < s.size() && isdigit(uint8_t(s[i]))) digit(s[i++]);
  }
  if (digits == 0) return -1;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    *integer = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    int exponent_significant = 0;
    size_t first = i;
    while (i < s.size() && isdigit(uint8_t(s[i]))) {
      if (exponent_significant || s[i] != '0') ++exponent_significant;
      ++i;
    }
    if (i == first || exponent_significant > 18) return -1;
  }
  if (i != s.size()) return -1;
  // Trailing zeros are kept as digits by the reader but add nothing.
  return significant;
}

void check_plain_item(const std::string& item) {
  bool integer = false;
  const int significant = plain_decimal_digits(item, &integer);
  if (significant < 0) return;
  const std::string unsigned_text = item[0] == '+' ? item.substr(1) : item;
  const char* first = unsigned_text.data();
  const char* last = first + unsigned_text.size();

  int64_t pos = 0;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(item.data());
  const int32_t status = number_parse_data(bytes, &pos, int64_t(item.size()));
  if (status == NUMBER_PARSE_TOO_MANY_DIGITS) {
    // Only past 256 stored digits (every digit from the first non-zero one).
    size_t first = item.find_first_of("123456789");
    size_t stored = 0;
    for (size_t i = first; i < item.size() && item[i] != 'E' && item[i] != 'e'; ++i) {
      stored += isdigit(uint8_t(item[i])) ? 1 : 0;
    }
    if (first == std::string::npos || stored <= NUMBER_DIGITS_MAX) fail("too many digits below 257");
    return;
  }
  if (status != NUMBER_PARSE_OK) fail("plain item does not parse");
  if (significant <= 17 && number_digit_state.count <= 17) {
    double want = 0;
    const auto r = std::from_chars(first, last, want);
    const int32_t ok = number_digits_to_float();
    const double got = double(number_digit_state.float_result);
    if (r.ec == std::errc() && r.ptr == last) {
      if (ok && got != want && !(got == 0 && want == 0)) fail("double differs from from_chars");
      if (!ok && want < std::numeric_limits<double>::max() &&
          want > -std::numeric_limits<double>::max()) {
        fail("double refused below the largest double");
      }
    } else if (r.ec == std::errc::result_out_of_range) {
      // Overflow must fail; underflow reads 0 or a subnormal.
      if (ok && std::fabs(got) > 1) fail("out-of-range double accepted");
    }
  }
  if (integer) {
    int64_t want = 0;
    const auto r = std::from_chars(first, last, want);
    error_state_reset();
    pos = 0;
    const int64_t got = data_read_int64(bytes, &pos, int64_t(item.size()));
    const int32_t error = error_pending;
    error_state_reset();
    if (r.ec == std::errc() && r.ptr == last) {
      if (error || got != want) fail("int64 differs from from_chars");
    } else if (error != ERR_OVERFLOW) {
      fail("int64 beyond range not refused");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static const bool ready = [] {
    fuzz_runtime_start_small_strings();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  static const uint32_t types[] = {
      16, 8, 32, 64, 1, 16 | NUMBER_TYPE_UNSIGNED, 32 | NUMBER_TYPE_UNSIGNED,
      32 | NUMBER_TYPE_FLOAT, 64 | NUMBER_TYPE_FLOAT, 256 | NUMBER_TYPE_FLOAT};
  const uint8_t selector = input[0];
  uint8_t* data = static_cast<uint8_t*>(malloc(size));  // exactly the text's bytes
  memcpy(data, input + 1, size - 1);
  const int64_t end = int64_t(size - 1);
  g_data = data;
  g_size = size - 1;

  error_state_reset();
  StringDescriptor* target = string_new(0, false);
  const uint32_t mark = string_temp_count;
  int64_t pos = 0;
  int64_t reads = 0;
  for (int step = 0;; ++step) {
    if (++reads > end + 2) fail("the walk does not end");
    const int64_t start = pos;
    const int reader = (selector + step) % 4;
    switch (reader) {
      case 0: data_read_number(data, &pos, end, types[(selector / 4 + step) % 10]); break;
      case 1: data_read_int64(data, &pos, end); break;
      case 2: data_read_uint64(data, &pos, end); break;
      default: data_read_string(data, &pos, end, target); break;
    }
    string_temps_release(mark, 0);
    const int32_t error = error_pending;
    if (start < end) check_plain_item(item_at(data, start, end));
    if (error == 0) {
      if (pos <= start || pos > end) fail("position did not move forward within the data");
      continue;
    }
    error_state_reset();
    if (pos != start) fail("failed read moved the position");
    if (error == 4) {
      if (start >= end) break;
      // A string item with a character after its closing quote is refused
      // as if the data had run out.
      if (reader != 3 || data[start] != '"') fail("out of data before the end");
    } else if (error != 2 && error != ERR_OVERFLOW) {
      fail("unexpected error number");
    }
    // Skip the bad item as a handler would.
    while (pos < end && data[pos] != ',') ++pos;
    if (pos < end) ++pos;
  }
  if (const char* why = string_engine_check()) fail(why);
  string_free(target);
  free(data);
  return 0;
}
