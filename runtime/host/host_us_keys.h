// The US keyboard layout of the printable ASCII characters: for each key of
// the main block that types one, its unshifted and shifted character and its
// PC set-1 make code. The console gives a typed character the make code of
// its key; the key cores build their translation table from the same rows.
//
// Constant data and pure functions: any thread.
#pragma once

#include <cstdint>

struct HostUsKey {
  char plain;
  char shifted;
  int32_t make;
};

inline constexpr HostUsKey host_us_keys[] = {
    {'1', '!', 2},   {'2', '@', 3},   {'3', '#', 4},   {'4', '$', 5},   {'5', '%', 6},
    {'6', '^', 7},   {'7', '&', 8},   {'8', '*', 9},   {'9', '(', 10},  {'0', ')', 11},
    {'-', '_', 12},  {'=', '+', 13},  {'[', '{', 26},  {']', '}', 27},  {';', ':', 39},
    {'\'', '"', 40}, {'`', '~', 41},  {'\\', '|', 43}, {',', '<', 51},  {'.', '>', 52},
    {'/', '?', 53},  {' ', ' ', 57},
    {'q', 'Q', 16},  {'w', 'W', 17},  {'e', 'E', 18},  {'r', 'R', 19},  {'t', 'T', 20},
    {'y', 'Y', 21},  {'u', 'U', 22},  {'i', 'I', 23},  {'o', 'O', 24},  {'p', 'P', 25},
    {'a', 'A', 30},  {'s', 'S', 31},  {'d', 'D', 32},  {'f', 'F', 33},  {'g', 'G', 34},
    {'h', 'H', 35},  {'j', 'J', 36},  {'k', 'K', 37},  {'l', 'L', 38},  {'z', 'Z', 44},
    {'x', 'X', 45},  {'c', 'C', 46},  {'v', 'V', 47},  {'b', 'B', 48},  {'n', 'N', 49},
    {'m', 'M', 50},
};

// The make code of the US key that types the character c, shifted or not;
// 0 when no key of the table types it (control characters, 127 and above).
constexpr int32_t host_us_scan_code(uint8_t c) {
  for (const HostUsKey& k : host_us_keys)
    if (uint8_t(k.plain) == c || uint8_t(k.shifted) == c) return k.make;
  return 0;
}
