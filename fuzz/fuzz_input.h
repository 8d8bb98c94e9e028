// What every fuzz target reads its input with, and how it reports a
// finding.
//
// FuzzReader hands out the input a few bytes at a time, little-endian; once
// the input is used up every byte reads as 0, so a target never has to test
// the length before a read. fuzz_check (or FUZZ_CHECK, which names the
// failed condition) ends the run with a message, which libFuzzer reports as
// a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct FuzzReader {
  const uint8_t* p;
  size_t left;

  // The next n bytes (at most 8) as a little-endian number.
  uint64_t take(size_t n) {
    uint64_t v = 0;
    for (size_t k = 0; k < n && left > 0; ++k, --left) v |= uint64_t{*p++} << (8 * k);
    return v;
  }
  uint32_t u8() { return uint32_t(take(1)); }
  uint32_t u16() { return uint32_t(take(2)); }
  uint32_t u32() { return uint32_t(take(4)); }

  // Any float or double at all, NaNs and infinities included: the next 4
  // or 8 bytes as its bits.
  float any_float() {
    uint32_t bits = u32();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  double any_double() {
    uint64_t bits = take(8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
};

// Aborts with a message when a check fails.
inline void fuzz_check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

#define FUZZ_CHECK(condition) fuzz_check((condition), #condition)
