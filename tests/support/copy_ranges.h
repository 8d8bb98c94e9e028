// Every kind of range a memory block can cover, for the tests and the fuzz
// target of memory-block copies: new memory, a conventional block, a
// program image, the program image by address, the shown page, the shown
// page by address and a block by address over the BIOS data. Ranges with the
// same memory share their bytes (an image and a block by address over its
// pixels), so copies between them overlap.
//
// Each memory is watched through a window: its range with a lead before it
// and a trail after it where the memory goes on (the conventional block, the
// shown page, the conventional memory around the BIOS data); new memory and
// the image's pixels end with their ranges. The windows lie in three
// allocations: new memory's block, the program image's pixels and the
// conventional memory, which holds three (the conventional block's, the
// BIOS data's and the shown page's: mode 13's page is the video memory).
// Copies write only inside the windows, so every other byte of those
// allocations must stay as it was when the ranges were made:
// copy_ranges_stray_write compares them with a copy kept then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/memory.h"

constexpr int COPY_RANGE_KINDS = 7;
constexpr int COPY_RANGE_MEMORIES = 5;
constexpr int COPY_RANGE_ALLOCATIONS = 3;

// One range: bytes bytes from base, covered by block.
struct CopyRange {
  const char* name;
  MemBlock block;
  int memory;     // index of its window; ranges with the same one share bytes
  uint8_t* base;  // first byte of the range, 8-byte aligned
};

// The bytes one memory's ranges may touch, and a margin where the memory
// goes on.
struct CopyWindow {
  uint8_t* at;  // first byte watched
  size_t size;  // bytes watched
};

// One allocation that windows lie in, whole, and its bytes as they were
// when the ranges were made.
struct CopyAllocation {
  const char* name;
  uint8_t* at;                // first byte
  size_t size;                // bytes
  std::vector<uint8_t> kept;  // the size bytes at the making
};

struct CopyRanges {
  CopyRange ranges[COPY_RANGE_KINDS];
  CopyWindow windows[COPY_RANGE_MEMORIES];
  CopyAllocation allocations[COPY_RANGE_ALLOCATIONS];
};

// Makes the ranges of bytes bytes each (a multiple of 64, at most 512 so
// that the BIOS data's range ends inside the string area) on a runtime just
// reset: mode 13 with its shown page (as start-up sets it, with the private
// image hook installed) and a program image. Windows have lead bytes before
// and trail bytes after the range where the memory goes on (lead at most 1024,
// lead + bytes + trail at most 60,000), and keeps a copy of every allocation
// they lie in. False when something cannot be made, with the reason in *why.
bool copy_ranges_make(CopyRanges* out, size_t bytes, size_t lead, size_t trail, const char** why);

// The first byte outside the windows that differs from the kept copy, as
// "<allocation>, byte <offset> (<hex>): <now>, was <before>" (the offset
// in the conventional memory is the emulated address), or "" when there is
// none. Other threads may read the allocations meanwhile but not write them
// outside the windows: with ranges of 256 bytes or more the BIOS data, which
// the runtime's other threads write, lies wholly inside its window.
std::string copy_ranges_stray_write(const CopyRanges* ranges);
