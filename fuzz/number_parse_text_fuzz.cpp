// The text-to-number built-in on arbitrary bytes.
//
// The text lies in a heap buffer of exactly its size, so AddressSanitizer
// reports any read past it. Checks:
//   - the only error is 6, for a prefixed number, and then the result is 0;
//   - the result is never NaN;
//   - blanks and tabs do not change a number without "&";
//   - a plain decimal text reads as the C library reads it (strtold in the
//     "C" locale, "D" taken as "E").
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/error.h"
#include "runtime/core/number_read.h"
#include "tests/support/runtime_setup.h"

namespace {

[[noreturn]] void fail(const char* why, const uint8_t* data, size_t size) {
  fprintf(stderr, "number_parse_text: %s [%.*s]\n", why, int(size > 200 ? 200 : size),
          reinterpret_cast<const char*>(data));
  abort();
}

long double parse_copy(const std::string& s) {
  uint8_t* buf = static_cast<uint8_t*>(malloc(s.size() + 1));
  memcpy(buf, s.data(), s.size());
  const long double v = number_parse_text_bytes(buf, int64_t(s.size()));
  free(buf);
  return v;
}

// [+-]digits[.digits][(E|D)[+-]digits] with at least one mantissa digit and
// at most 18 significant exponent digits; the library's spelling of it.
bool plain_decimal(const std::string& s, std::string* library_text) {
  size_t i = 0;
  std::string out;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
  size_t mantissa_digits = 0;
  while (i < s.size() && isdigit(uint8_t(s[i]))) out += s[i++], ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    out += s[i++];
    while (i < s.size() && isdigit(uint8_t(s[i]))) out += s[i++], ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e' || s[i] == 'D' || s[i] == 'd')) {
    out += 'E';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
    size_t significant = 0;
    while (i < s.size() && isdigit(uint8_t(s[i]))) {
      if (significant || s[i] != '0') ++significant;
      out += s[i++];
    }
    if (significant > 18) return false;
  }
  if (i != s.size()) return false;
  *library_text = out;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  static const bool ready = [] {
    runtime_reset();
    return true;
  }();
  (void)ready;
  error_state_reset();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const long double got = parse_copy(text);
  const bool has_prefix = text.find('&') != std::string::npos;

  if (error_is_pending()) {
    if (error_pending != ERR_OVERFLOW) fail("error other than 6", data, size);
    if (!has_prefix) fail("error 6 without a prefixed number", data, size);
    if (got != 0) fail("error 6 with a non-zero result", data, size);
    error_state_reset();
    return 0;
  }
  if (std::isnan(got)) fail("NaN", data, size);

  if (!has_prefix) {
    std::string packed;
    for (char c : text) {
      if (c != ' ' && c != '\t') packed += c;
    }
    const long double again = parse_copy(packed);
    if (!(again == got)) fail("blanks change the value", data, size);
    std::string library_text;
    if (plain_decimal(packed, &library_text)) {
      const long double want = strtold_l(library_text.c_str(), nullptr, c_locale);
      if (!(want == got)) {
        fprintf(stderr, "got %.21Lg want %.21Lg\n", got, want);
        fail("disagrees with the library", data, size);
      }
    }
  }
  if (error_is_pending()) fail("error raised on a second read", data, size);
  return 0;
}
