// The sources of the moves and reads with shared loads, and every way a
// move or read meets one: shared by the shared-words tests (the runtime's
// own build) and the test that sees each load (shared_loads_observed.cpp,
// a build of its own).
//
// The bytes just before and just after a source of shared loads may be
// memory of someone else: unmapped, or written by another thread. The word
// that holds the source's first (or last) byte holds bytes before (after)
// it as well unless that end is aligned, so the moves and reads load such
// a word only where the source fills it. The uses of a source are every way
// a move or read meets it: moved onto memory apart from it and read into
// private memory, the destination at each alignment (front to back), and
// moved 1 to 15 bytes down (front to back, overlapping) and up (back to
// front, overlapping) within the source's own memory.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/shared_words.h"

inline constexpr size_t kArea = 256;
inline constexpr size_t kBase = 64;  // start of the ranges inside the area
inline constexpr size_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 100};

// kArea bytes of a pattern in which neighbouring bytes differ.
inline void pattern(uint8_t* area) {
  for (size_t i = 0; i < kArea; ++i) area[i] = uint8_t(i * 7 + 3);
}

inline SharedMem<uint8_t> shared(uint8_t* p) { return shared_mem(p); }

struct SourceUse {
  enum Kind { MOVED_APART, READ_APART, MOVED_WITHIN } kind;
  ptrdiff_t at;  // the destination's offset from an 8-aligned base (apart), or from the source (within)
};

// The uses of the n bytes at s, which lie inside [lo, lo + size): those
// moved within that memory only where the destination lies inside it too.
inline std::vector<SourceUse> source_uses(const uint8_t* lo, size_t size, const uint8_t* s, size_t n) {
  std::vector<SourceUse> uses;
  for (ptrdiff_t to = 0; to < 8; ++to) {
    uses.push_back({SourceUse::MOVED_APART, to});
    uses.push_back({SourceUse::READ_APART, to});
  }
  const ptrdiff_t first = s - lo;
  for (ptrdiff_t shift = -15; shift <= 15; ++shift) {
    if (shift != 0 && first + shift >= 0 && size_t(first + shift) + n <= size)
      uses.push_back({SourceUse::MOVED_WITHIN, shift});
  }
  return uses;
}

// The destination of a use of s: apart ones at kBase + at in `apart`.
inline uint8_t* source_use_to(const SourceUse& use, uint8_t* s, uint8_t* apart) {
  return use.kind == SourceUse::MOVED_WITHIN ? s + use.at : apart + kBase + use.at;
}

inline void source_use_run(const SourceUse& use, uint8_t* to, uint8_t* s, size_t n) {
  if (use.kind == SourceUse::READ_APART) shared_read(to, shared(s), n);
  else shared_move(shared(to), shared(s), n);
}

inline std::string source_use_text(const SourceUse& use, const uint8_t* s, size_t n) {
  static const char* const kinds[] = {"moved apart to +", "read apart to +", "moved within by "};
  return std::string(kinds[use.kind]) + std::to_string(use.at) + ": " + std::to_string(n) + " bytes from " +
         std::to_string(reinterpret_cast<uintptr_t>(s) % 8) + " bytes past an aligned word";
}

// Runs every use of the n bytes at s inside [lo, lo + size), on fresh
// patterns there and in `apart` (kArea bytes) each time, through
// `watch(run)`, which runs it and answers what it saw wrong (empty when
// nothing); each must give the bytes memmove gives, with nothing else
// changed in either memory.
inline void expect_uses_of(uint8_t* lo, size_t size, uint8_t* s, size_t n, uint8_t* apart,
                           const std::function<std::string(const std::function<void()>&)>& watch) {
  std::vector<uint8_t> want(size);
  alignas(8) uint8_t want_apart[kArea];
  for (const SourceUse& use : source_uses(lo, size, s, n)) {
    for (size_t i = 0; i < size; ++i) lo[i] = want[i] = uint8_t(i * 13 + 1);
    pattern(apart);
    pattern(want_apart);
    uint8_t* to = source_use_to(use, s, apart);
    uint8_t* want_to = use.kind == SourceUse::MOVED_WITHIN ? want.data() + (to - lo) : want_apart + (to - apart);
    std::memmove(want_to, want.data() + (s - lo), n);
    const std::string fault = watch([&] { source_use_run(use, to, s, n); });
    ASSERT_EQ(fault, "") << source_use_text(use, s, n);
    ASSERT_EQ(std::memcmp(lo, want.data(), size), 0) << source_use_text(use, s, n);
    ASSERT_EQ(std::memcmp(apart, want_apart, kArea), 0) << source_use_text(use, s, n);
  }
}
