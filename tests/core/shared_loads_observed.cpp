// Every load that the moves and reads with shared loads make of their
// source, seen one by one: this program holds a build of shared_words.cpp of
// its own, with SHARED_WORDS_OBSERVE_LOADS defined, in which each atomic
// load of a source reports its address and width here just before it is
// made. (The runtime's build of that file has no such call; this program
// links nothing else of the runtime.)
//
// The bytes beside a source may be memory of someone else: unmapped, or
// written by another thread. An aligned 8-byte word that holds a source's
// first or last byte and bytes beside it can be loaded without a fault
// (it never spans a page), and the bytes that are not the source's are
// shifted out of the result, so neither the bytes moved nor a guard page
// shows such a load; only its address does. The check needs nothing of the
// machine beyond the loads themselves, so it gives one verdict everywhere.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/shared_words.h"
#include "tests/core/shared_source_uses.h"

namespace {

struct ObservedLoad {
  uintptr_t at;
  size_t bytes;
};

// The loads seen while a use runs; null when none is being watched.
std::vector<ObservedLoad>* observed_loads = nullptr;

// What is wrong with the loads of a use of the n bytes at s (empty when
// nothing): a load that is not aligned to its width (not one indivisible
// access) or that takes a byte outside [s, s + n) (the first of them, with
// its offset from the source), or a byte of the source that no shared load
// took (the bytes came some other way, or the loads went unseen).
std::string loads_fault(const std::vector<ObservedLoad>& loads, const uint8_t* s, size_t n) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(s);
  std::vector<bool> taken(n, false);
  for (size_t i = 0; i < loads.size(); ++i) {
    const ObservedLoad& load = loads[i];
    const ptrdiff_t offset = ptrdiff_t(load.at - first);
    const std::string which = "load " + std::to_string(i + 1) + " of " + std::to_string(loads.size()) + ", " +
                              std::to_string(load.bytes) + " bytes at " + std::to_string(offset) +
                              " from the source's first byte";
    if (load.at % load.bytes != 0) return which + ", is not aligned to its width";
    if (offset < 0 || size_t(offset) + load.bytes > n) return which + ", takes bytes outside the source";
    for (size_t b = 0; b < load.bytes; ++b) taken[size_t(offset) + b] = true;
  }
  for (size_t b = 0; b < n; ++b) {
    if (!taken[b])
      return "byte " + std::to_string(b) + " of the source was taken by no shared load (" +
             std::to_string(loads.size()) + " loads seen)";
  }
  return "";
}

TEST(SharedWordsLoads, EveryLoadOfASourceLiesInsideIt) {
  // Every use of a source, the source at each of the 8 offsets from an
  // aligned word and of every length from 0 to 100 bytes (the word loops
  // end at every remainder): every load lies inside the source, and the
  // moves give the bytes memmove gives.
  alignas(8) uint8_t area[kArea];
  alignas(8) uint8_t apart[kArea];
  std::vector<ObservedLoad> loads;
  for (size_t from = 0; from < 8; ++from) {
    for (size_t bytes = 0; bytes <= 100; ++bytes) {
      uint8_t* s = area + kBase + from;
      const auto watch = [&](const std::function<void()>& use) {
        loads.clear();
        observed_loads = &loads;
        use();
        observed_loads = nullptr;
        return loads_fault(loads, s, bytes);
      };
      ASSERT_NO_FATAL_FAILURE(expect_uses_of(area, kArea, s, bytes, apart, watch));
    }
  }
}

}  // namespace

void shared_words_observe_load(const void* at, size_t bytes) {
  if (observed_loads != nullptr) observed_loads->push_back({reinterpret_cast<uintptr_t>(at), bytes});
}
