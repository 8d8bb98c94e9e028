// What the key tests share: the BIOS keyboard ring read back from the
// emulated memory.
#pragma once

#include <utility>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/display/key_input.h"

// The character and scan-code pairs waiting in the BIOS ring, oldest first.
inline std::vector<std::pair<int, int>> bios_pairs() {
  std::vector<std::pair<int, int>> out;
  int head = conventional_memory.load(BIOS_KEY_HEAD);
  const int tail = conventional_memory.load(BIOS_KEY_TAIL);
  while (head != tail) {
    out.push_back({conventional_memory.load(0x400 + head), conventional_memory.load(0x401 + head)});
    head = head + 2 > BIOS_KEY_RING_LAST ? BIOS_KEY_RING_FIRST : head + 2;
  }
  return out;
}
