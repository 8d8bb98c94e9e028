// The decimal texts of the number-to-text forms built a second, independent
// way: printf's "% .nE" rendering read at fixed positions (the exponent
// widened to three digits), a sixteenth digit 9 answered by rendering one
// digit less, then printf's "% .nf" for the fixed form. It must run in the
// "C" locale. The runtime derives both forms from one correctly rounded digit
// row instead; the two must agree on every finite value. Used by the tests and
// the fuzz target.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace number_reference {

// Widens a two-digit exponent at position at to three digits.
inline void widen_exponent(std::string& s, size_t at, size_t three_digit_length) {
  if (s.size() + 1 == three_digit_length) s.insert(at, "0");
}

inline std::string printf_form(double value, int precision, int fixed_max_e, int fixed_min_lsd, char letter) {
  char buf[64];
  snprintf(buf, sizeof buf, "% .*E", precision - 1, value);
  std::string s = buf;
  const size_t e_pos = size_t(precision) + 2;  // sign, digit, point, precision - 1 digits
  widen_exponent(s, e_pos + 2, e_pos + 5);
  if (letter == 'D' && s[e_pos - 1] == '9') {
    snprintf(buf, sizeof buf, "% .*E", precision - 2, value);
    s = buf;
    s.insert(e_pos - 1, "0");
    widen_exponent(s, e_pos + 2, e_pos + 5);
  }
  int count = precision;
  for (size_t i = e_pos - 1; i >= 1; i--) {
    if (s[i] == '.') continue;
    if (s[i] != '0') break;
    count--;
  }
  if (count == 0) return " 0";
  const int e = (s[e_pos + 1] == '-' ? -1 : 1) * std::atoi(s.c_str() + e_pos + 2);
  if (e <= fixed_max_e && e - count >= fixed_min_lsd) {
    int d = count - e - 1;
    if (d < 0) d = 0;
    char fmt[16];
    if (letter == 'D') snprintf(fmt, sizeof fmt, "%% .%02df", d);
    else snprintf(fmt, sizeof fmt, "%% .%df", d);
    snprintf(buf, sizeof buf, fmt, value);
    std::string f = buf;
    if (f[1] == '0') f.erase(1, 1);
    return f;
  }
  std::string out = s.substr(0, 2);
  if (count > 1) out += "." + s.substr(3, size_t(count - 1));
  out += letter;
  out += s[e_pos + 1];
  out += std::abs(e) >= 100 ? s.substr(e_pos + 2, 3) : s.substr(e_pos + 3, 2);
  return out;
}

inline std::string printf_single(float v) { return printf_form(double(v), 7, 6, -8, 'E'); }
inline std::string printf_double(double v) { return printf_form(v, 16, 15, -17, 'D'); }

}  // namespace number_reference
