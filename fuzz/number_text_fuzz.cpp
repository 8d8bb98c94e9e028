// Feeds raw bit patterns to the number-to-text forms. Decimal texts of finite
// values must equal the printf-built construction (in the "C" locale); other
// values must give their fixed texts; digit texts must read back as the
// value (two's complement for negative values, with at least the source
// width). Any disagreement aborts.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/number_text.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "tests/core/number_text_reference.h"
#include "tests/support/runtime_setup.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& got, const std::string& want) {
  fprintf(stderr, "%s: got [%s] want [%s]\n", what, got.c_str(), want.c_str());
  abort();
}

std::string non_finite_text(double v) { return std::isnan(v) ? " NAN" : v < 0 ? "-INF" : " INF"; }

// The digit text of v read back: the value itself, with at least width bits
// for a negative value.
void check_digits(const std::string& text, int64_t v, int bits_per_digit, int width_bits) {
  uint64_t u = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), u, 1 << bits_per_digit);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) fail("digits", text, "?");
  if (v >= 0) {
    if (u != uint64_t(v) || (text.size() > 1 && text[0] == '0')) fail("digits", text, std::to_string(v));
    return;
  }
  int bits = int(text.size()) * bits_per_digit;
  if (bits_per_digit == 3) {  // octal: the top digit holds the one or two bits left over
    for (int w : {width_bits, 16, 32, 64})
      if ((w + 2) / 3 == int(text.size())) bits = w;
  }
  if (bits > 64) bits = 64;
  const int64_t back = bits == 64 ? int64_t(u) : int64_t(u << (64 - bits)) >> (64 - bits);
  if (back != v || bits < width_bits) fail("negative digits", text, std::to_string(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    runtime_reset();
    return true;
  }();
  (void)ready;
  if (size < 31) return 0;
  error_state_reset();
  const uint32_t mark = string_temp_count;

  double d;
  float f;
  int64_t v;
  long double x = 0;
  memcpy(&d, data, 8);
  memcpy(&f, data + 8, 4);
  memcpy(&v, data + 12, 8);
  memcpy(&x, data + 20, 10);
  const uint8_t width_pick = data[30];

  const std::string dt = string_text_take(number_str_double(d));
  const std::string dw = std::isfinite(d) ? number_reference::printf_double(d) : non_finite_text(d);
  if (dt != dw) fail("double", dt, dw);
  const std::string ft = string_text_take(number_str_single(f));
  const std::string fw = std::isfinite(f) ? number_reference::printf_single(f) : non_finite_text(f);
  if (ft != fw) fail("single", ft, fw);

  const int hex_width = 2 << (width_pick & 3);         // 2, 4, 8, 16 digits
  const int bit_width = 8 << ((width_pick >> 2) & 3);  // 8, 16, 32, 64 bits
  check_digits(string_text_take(number_hex_string(v, hex_width)), v, 4, hex_width * 4);
  check_digits(string_text_take(number_oct_string(v, bit_width)), v, 3, bit_width);
  check_digits(string_text_take(number_bin_string(v, bit_width)), v, 1, bit_width);

  // The extended forms: the decimal text of the nearest double; the digit
  // texts of the rounded value, or error 6 outside the signed 64-bit range.
  const std::string xt = string_text_take(number_str_float(&x));
  if (xt != string_text_take(number_str_double(double(x)))) fail("extended", xt, "double form");
  const std::string hx = string_text_take(number_hex_string_float(&x));
  constexpr long double TWO63 = 9223372036854775808.0L;
  // The range is that of the rounded value (just below 2^63 rounds onto it).
  const long double nearest = std::nearbyint(x);
  if (nearest > -TWO63 && nearest < TWO63) {
    if (error_is_pending()) fail("extended in range raised", hx, "");
    const int64_t rounded = int64_t(nearest);
    if (hx != string_text_take(number_hex_string(rounded, 8))) fail("extended hex", hx, "rounded hex");
  } else if (!hx.empty() || error_pending.load() != ERR_OVERFLOW) {
    fail("extended out of range", hx, "");
  }

  if (string_temp_count != mark) fail("temporaries left", "", "");
  error_state_reset();
  return 0;
}
