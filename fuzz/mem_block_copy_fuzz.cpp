// Memory-block copies between every kind of range, against memmove.
//
// The ranges are those of tests/support/copy_ranges.h, 512 bytes each:
// ranges of the same memory share bytes, so a copy between them (or within
// one) overlaps either way. Each memory's window has 64 bytes before its
// range and 704 after it where the memory goes on, so that a stray write
// near a range shows at the copy that makes it; new memory and the image's
// pixels end at their heap blocks, where AddressSanitizer watches instead.
//
// Input: 1 byte that seeds the window bytes, then records of 9 bytes, one
// copy each:
//   source kind, destination kind (each modulo 7);
//   source offset, destination offset (2 bytes each): -64 to 576 bytes from
//   the start of the range; with the top bit of the destination's set, its
//   low 5 bits less 16 are instead its distance from the source offset
//   (kept in -64 to 576), so that near overlaps come often;
//   length (2 bytes): -8 to 599;
//   flags: below 0x80 none; else bits 0-1 and 2-3 the source's and the
//   destination's state (1 a stale copy of the block, whose lock has moved
//   on; 2 no lock), bits 4 and 5 a wild source or destination address
//   (outside the block, by the offset bytes), bit 6 a wild length (by the
//   length bytes), with bit 7 alone an error already pending.
// After every copy the error must be the documented one, and every window
// must equal its plain model, on which a successful copy did a memmove.
// After every input every byte outside the windows, in the allocations they
// lie in (new memory, the program image's pixels and the conventional
// memory, whose video memory is the shown page), must be as it was when the
// ranges were made: a copy that strays into the conventional memory, where
// AddressSanitizer watches nothing, shows there. The input is then run
// again with that comparison after every copy, to name the copy.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_host.h"
#include "fuzz/fuzz_input.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "tests/support/copy_ranges.h"
#include "tests/support/runtime_setup.h"

namespace {

constexpr size_t kRange = 512;                      // bytes of every range
constexpr size_t kLead = 64;                        // window bytes before a range, where there are any
constexpr size_t kTrail = 704;                      // and after it: the furthest offset and length reach
constexpr size_t kWindowMax = kLead + kRange + kTrail;
constexpr int32_t kOffsets = int32_t(kLead + kRange + kLead) + 1;  // offsets -64 .. 576
constexpr int32_t kLengths = 608;                                  // lengths -8 .. 599
constexpr int kKinds = COPY_RANGE_KINDS;
constexpr int kMemories = COPY_RANGE_MEMORIES;

CopyRanges g_made;
const CopyWindow* g_windows = g_made.windows;
const CopyRange* g_ranges = g_made.ranges;
uint8_t g_model[COPY_RANGE_MEMORIES][kWindowMax];

// The bytes the windows are seeded from: with seed byte s, window m gets the
// bytes from kSeedStep * s + kWindowMax * m on, so that within an input no
// two windows hold the same bytes. Random bytes, so that a copy that moves
// the wrong ones, or a byte too many, shows almost surely.
constexpr size_t kSeedStep = 131;
uint8_t g_pattern[kSeedStep * 255 + kWindowMax * kMemories];

bool g_made_once = false;

// The ranges over a fresh runtime, made once per process: a copy changes
// nothing of the runtime but the error word and the bytes it moves, and
// every input seeds all the windows again, so each input starts from the
// same state as in a process of its own (a finding reproduces when its input
// runs alone). Remaking them per input (the whole runtime reset, mode 13 and
// a program image) took most of the time.
void ranges_make_once() {
  if (g_made_once) return;
  runtime_reset();
  host_api.message_box = fuzz_message_box;
  const char* why = nullptr;
  if (!copy_ranges_make(&g_made, kRange, kLead, kTrail, &why)) {
    fprintf(stderr, "cannot make the ranges: %s\n", why);
    abort();
  }
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (uint8_t& byte : g_pattern) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    byte = uint8_t(x >> 32);
  }
  g_made_once = true;
}

// The state every input starts from, apart from the window bytes: no error
// pending, and every range's block still valid (its lock not moved on).
void start_state_check() {
  error_state_reset();
  for (const CopyRange& r : g_made.ranges) {
    if (r.block.lock && r.block.lock->id == r.block.lock_id) continue;
    fprintf(stderr, "the block of %s is no longer valid\n", r.name);
    abort();
  }
}

// [address, address + length) lies wholly in the block (no wrap-around).
bool inside(const MemBlock& b, uint64_t address, int64_t length) {
  using wide = unsigned __int128;
  return length >= 0 && address >= b.address && wide(address) + wide(length) <= wide(b.address) + wide(b.size);
}

// The error a copy must raise, 0 for none.
int32_t error_wanted(const MemBlock& from, uint64_t from_address, int64_t length, const MemBlock& to,
                     uint64_t to_address) {
  if (!from.lock && !to.lock) return ERR_MEM_BOTH_NOT_INITIALIZED;
  if (!to.lock) return ERR_MEM_DEST_NOT_INITIALIZED;
  if (!from.lock) return ERR_MEM_SOURCE_NOT_INITIALIZED;
  const bool from_freed = from.lock->id != from.lock_id, to_freed = to.lock->id != to.lock_id;
  if (from_freed && to_freed) return ERR_MEM_BOTH_FREED;
  if (from_freed) return ERR_MEM_SOURCE_FREED;
  if (to_freed) return ERR_MEM_DEST_FREED;
  if (length < 0) return ERR_MEM_INVALID_SIZE;
  const bool from_inside = inside(from, from_address, length), to_inside = inside(to, to_address, length);
  if (from_inside && !to_inside) return ERR_MEM_DEST_OUT_OF_RANGE;
  if (!from_inside && !to_inside) return ERR_MEM_BOTH_OUT_OF_RANGE;
  if (!from_inside) return ERR_MEM_SOURCE_OUT_OF_RANGE;
  return 0;
}

// A copy of the block in the given state: 1 a stale copy (its lock has a
// newer id, as after a free), 2 without a lock; else the block itself.
MemBlock block_in_state(const MemBlock& b, uint32_t state) {
  MemBlock copy = b;
  if (state == 1) copy.lock_id = MEM_LOCK_ID_INVALID;
  if (state == 2) copy.lock = nullptr;
  return copy;
}

// An address outside the block (or just at its end) chosen by v.
uint64_t wild_address(const MemBlock& b, uint32_t v) {
  switch (v % 3) {
    case 0: return b.address + b.size + (v >> 2);
    case 1: return b.address - 1 - (v >> 2);
    default: return UINT64_MAX - (v >> 8);
  }
}

// A length that is negative or reaches past every block, chosen by v.
int64_t wild_length(uint32_t v) {
  switch (v % 4) {
    case 0: return INT64_MIN + (v >> 2);
    case 1: return -1 - int64_t(v >> 2);
    case 2: return INT64_MAX - (v >> 2);
    default: return (int64_t{1} << 32) + (v >> 2);
  }
}

// Where the address lies in its memory's window (the caller knows it does).
size_t window_index(int memory, uint64_t address) {
  return size_t(address - reinterpret_cast<uintptr_t>(g_windows[memory].at));
}

bool in_window(int memory, uint64_t address, size_t n) {
  const uint64_t start = reinterpret_cast<uintptr_t>(g_windows[memory].at);
  return address >= start && address - start <= g_windows[memory].size - n && n <= g_windows[memory].size;
}

void report(const char* what, const CopyRange& from, uint64_t from_address, int64_t length, const CopyRange& to,
            uint64_t to_address) {
  fprintf(stderr, "mem_block_copy %s: %s +%lld to %s +%lld, length %lld\n", what, from.name,
          (long long)(from_address - reinterpret_cast<uintptr_t>(from.base)), to.name,
          (long long)(to_address - reinterpret_cast<uintptr_t>(to.base)), (long long)length);
}

// Seeds the windows and runs the input's copies, checking each; with
// stray_check_each, also the bytes outside the windows after every copy
// (false when they changed).
bool copies_run(const uint8_t* data, size_t size, bool stray_check_each) {
  FuzzReader in{data, size};
  const uint32_t seed = in.u8();
  for (int m = 0; m < kMemories; ++m) {
    std::memcpy(g_model[m], g_pattern + kSeedStep * seed + kWindowMax * size_t(m), g_windows[m].size);
    // No other thread runs here: the windows are filled and read plainly,
    // not by the shared moves under test.
    std::memcpy(g_windows[m].at, g_model[m], g_windows[m].size);
  }

  while (in.left >= 9) {
    const CopyRange& from = g_ranges[in.u8() % kKinds];
    const CopyRange& to = g_ranges[in.u8() % kKinds];
    const uint32_t from_v = in.u16(), to_v = in.u16(), length_v = in.u16();
    const uint32_t flags = in.u8();
    const bool odd = (flags & 0x80) != 0;
    const MemBlock from_block = block_in_state(from.block, odd ? flags & 3 : 0);
    const MemBlock to_block = block_in_state(to.block, odd ? (flags >> 2) & 3 : 0);
    const int64_t from_offset = int64_t(from_v % kOffsets) - int64_t(kLead);
    const uint64_t from_address = odd && (flags & 0x10)
                                      ? wild_address(from.block, from_v)
                                      : reinterpret_cast<uintptr_t>(from.base) + uint64_t(from_offset);
    int64_t to_offset = int64_t(to_v % kOffsets) - int64_t(kLead);
    if (to_v & 0x8000) to_offset = std::clamp<int64_t>(from_offset + int64_t(to_v & 0x1F) - 16, -int64_t(kLead),
                                                       int64_t(kOffsets) - 1 - int64_t(kLead));
    const uint64_t to_address = odd && (flags & 0x20) ? wild_address(to.block, to_v)
                                                      : reinterpret_cast<uintptr_t>(to.base) + uint64_t(to_offset);
    const int64_t length = odd && (flags & 0x40) ? wild_length(length_v) : int64_t(length_v % kLengths) - 8;
    const bool pending = flags == 0x80;

    int32_t want = pending ? ERR_ILLEGAL_FUNCTION_CALL
                           : error_wanted(from_block, from_address, length, to_block, to_address);
    if (want == 0 && length > 0) {
      // A copy that succeeds stays in the windows (a harness fault otherwise).
      const size_t n = size_t(length);
      if (!in_window(from.memory, from_address, n) || !in_window(to.memory, to_address, n)) {
        report("reaches past the windows", from, from_address, length, to, to_address);
        abort();
      }
      std::memmove(g_model[to.memory] + window_index(to.memory, to_address),
                   g_model[from.memory] + window_index(from.memory, from_address), n);
    }

    error_state_reset();
    if (pending) error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    mem_block_copy(&from_block, from_address, length, &to_block, to_address);
    const int32_t got_error = error_pending.load();
    error_state_reset();
    if (got_error != want) {
      fprintf(stderr, "error %d, wanted %d\n", got_error, want);
      report("raised the wrong error", from, from_address, length, to, to_address);
      abort();
    }
    for (int m = 0; m < kMemories; ++m) {
      const uint8_t* got = g_windows[m].at;
      if (std::memcmp(got, g_model[m], g_windows[m].size) == 0) continue;
      for (size_t i = 0; i < g_windows[m].size; ++i) {
        if (got[i] == g_model[m][i]) continue;
        fprintf(stderr, "window %d byte %zu (range %+lld) is %u, memmove gives %u\n", m, i,
                (long long)i - (long long)(g_windows[m].size == kRange ? 0 : kLead), got[i], g_model[m][i]);
        report("differs from memmove", from, from_address, length, to, to_address);
        abort();
      }
    }
    if (stray_check_each) {
      const std::string stray = copy_ranges_stray_write(&g_made);
      if (stray.empty()) continue;
      report("wrote outside the windows", from, from_address, length, to, to_address);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ranges_make_once();
  start_state_check();
  copies_run(data, size, false);
  const std::string stray = copy_ranges_stray_write(&g_made);
  if (stray.empty()) return 0;
  fprintf(stderr, "mem_block_copy wrote outside the windows: %s\n", stray.c_str());
  // Again from the bytes kept at the making, to name the copy.
  for (const CopyAllocation& a : g_made.allocations) std::memcpy(a.at, a.kept.data(), a.size);
  start_state_check();
  if (copies_run(data, size, true)) fprintf(stderr, "which a second run did not repeat\n");
  abort();
}
