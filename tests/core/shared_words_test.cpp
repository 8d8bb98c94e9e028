// Stores and loads of memory another thread reads or writes: the moves (by
// the writer, with shared loads, from private memory), the fills (bytes,
// cells, pixels), the single stores and loads of 1 to 4 bytes and the reads
// give the bytes that memmove, a plain fill and memcpy give, for every
// alignment of both ends, both directions of overlap and lengths around the
// word sizes, and write nothing outside their range.
#include "runtime/core/shared_words.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/shared_source_uses.h"
#include "tests/core/unordered_wait.h"

namespace {

struct Move {
  const char* name;
  void (*move)(SharedMem<uint8_t> to, SharedMem<uint8_t> from, size_t bytes);
};

const Move kMoves[] = {
    {"by the writer", shared_move_by_writer},
    {"with shared loads", shared_move},
};

TEST(SharedWords, MovesAreMemmoveForEveryAlignmentAndOverlap) {
  // Destination and source in one area, 0 to 15 bytes from an 8-aligned
  // base: overlapping forwards, backwards, and the same address.
  alignas(8) uint8_t want[kArea];
  alignas(8) uint8_t got[kArea];
  for (const Move& m : kMoves) {
    SCOPED_TRACE(m.name);
    for (size_t to = 0; to < 16; ++to) {
      for (size_t from = 0; from < 16; ++from) {
        for (size_t bytes : kLengths) {
          pattern(want);
          pattern(got);
          std::memmove(want + kBase + to, want + kBase + from, bytes);
          m.move(shared(got + kBase + to), shared(got + kBase + from), bytes);
          ASSERT_EQ(std::memcmp(want, got, kArea), 0)
              << "to +" << to << " from +" << from << " bytes " << bytes;
        }
      }
    }
  }
}

TEST(SharedWords, SharedLoadsReadNoWordPastTheSource) {
  // The source ends where its allocation ends, at every alignment: a word
  // loaded beyond it (memory of someone else, which another thread may be
  // writing) is a heap overflow under AddressSanitizer.
  alignas(8) uint8_t want[kArea];
  alignas(8) uint8_t got[kArea];
  for (size_t from = 0; from < 8; ++from) {
    for (size_t bytes : kLengths) {
      uint8_t* block = new uint8_t[from + bytes];
      for (size_t i = 0; i < from + bytes; ++i) block[i] = uint8_t(i * 13 + 1);
      for (size_t to = 0; to < 8; ++to) {
        pattern(want);
        std::memcpy(want + kBase + to, block + from, bytes);
        pattern(got);
        shared_move(shared(got + kBase + to), shared(block + from), bytes);
        EXPECT_EQ(std::memcmp(want, got, kArea), 0) << "moved: to +" << to << " from +" << from << " bytes " << bytes;
        pattern(got);
        shared_read(got + kBase + to, shared(block + from), bytes);
        EXPECT_EQ(std::memcmp(want, got, kArea), 0) << "read: to +" << to << " from +" << from << " bytes " << bytes;
      }
      delete[] block;
    }
  }
}

TEST(SharedWords, SharedLoadsStayOffThePagesBesideTheSource) {
  // The source flush against a page that cannot be reached, the page before
  // it and the page after it: a load of a word outside the source on that
  // page ends the test with a fault. (An aligned word never spans two
  // pages, so a word holding bytes of the source and bytes beside it is for
  // the test that sees every load to find: shared_loads_observed.cpp.)
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
  uint8_t* lo = static_cast<uint8_t*>(map) + page;
  ASSERT_EQ(mprotect(map, page, PROT_NONE), 0) << std::strerror(errno);
  ASSERT_EQ(mprotect(lo + page, page, PROT_NONE), 0) << std::strerror(errno);
  alignas(8) uint8_t apart[kArea];
  const auto run = [](const std::function<void()>& use) {
    use();
    return std::string();
  };
  for (size_t bytes : kLengths) {
    ASSERT_NO_FATAL_FAILURE(expect_uses_of(lo, page, lo, bytes, apart, run));
    ASSERT_NO_FATAL_FAILURE(expect_uses_of(lo, page, lo + page - bytes, bytes, apart, run));
  }
  munmap(map, 3 * page);
}

TEST(SharedWordsThreads, SharedLoadsTouchNoByteAnotherThreadWritesBesideTheSource) {
  // Every use of a source, each in memory of its own whose bytes outside
  // its source and destination another thread writes plainly all the while
  // (they are that thread's memory): under ThreadSanitizer a load of one of
  // them is a race. The writer has written them all before the first use
  // and writes them all again after the last, and the waits for it order
  // nothing, so a stray load is seen whichever access comes first.
  constexpr size_t kStride = 160, kLead = 32;  // the source's start in its memory
  struct Use {
    SourceUse use;
    size_t from;  // the source's offset from kLead
    size_t n;
    uint8_t* s;
    uint8_t* to;
    uint8_t* mine;  // [mine, mine_end): source and destination within, the source alone apart
    uint8_t* mine_end;
  };
  std::vector<Use> uses;
  for (size_t from = 0; from < 8; ++from) {
    for (size_t bytes : kLengths) {
      alignas(8) uint8_t layout[kStride];
      for (const SourceUse& use : source_uses(layout, kStride, layout + kLead + from, bytes))
        uses.push_back({use, from, bytes, nullptr, nullptr, nullptr, nullptr});
    }
  }
  std::vector<uint64_t> pool(uses.size() * kStride / 8);
  uint8_t* const memory = reinterpret_cast<uint8_t*>(pool.data());
  for (size_t i = 0; i < uses.size() * kStride; ++i) memory[i] = uint8_t(i * 7 + 3);
  alignas(8) static uint8_t apart[kArea];
  for (size_t u = 0; u < uses.size(); ++u) {
    Use& use = uses[u];
    use.s = memory + u * kStride + kLead + use.from;
    use.to = source_use_to(use.use, use.s, apart);
    const bool within = use.use.kind == SourceUse::MOVED_WITHIN;
    use.mine = within ? std::min(use.s, use.to) : use.s;
    use.mine_end = within ? std::max(use.s, use.to) + use.n : use.s + use.n;
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> passes{0};
  std::thread writer([&] {
    for (uint64_t round = 1; !stop.load(std::memory_order_relaxed); ++round) {
      for (size_t u = 0; u < uses.size(); ++u) {
        uint8_t* const start = memory + u * kStride;
        for (uint8_t* p = start; p < uses[u].mine; ++p) *p = uint8_t(round);
        for (uint8_t* p = uses[u].mine_end; p < start + kStride; ++p) *p = uint8_t(round);
      }
      passes.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::string fault;
  std::vector<uint8_t> want;
  if (!unordered_wait_count(passes, 1)) fault = "the writer made no pass";
  for (size_t u = 0; u < uses.size() && fault.empty(); ++u) {
    const Use& use = uses[u];
    want.assign(use.mine, use.mine_end);
    if (use.use.kind == SourceUse::MOVED_WITHIN)
      std::memmove(want.data() + (use.to - use.mine), want.data() + (use.s - use.mine), use.n);
    source_use_run(use.use, use.to, use.s, use.n);
    if (!std::equal(use.mine, use.mine_end, want.begin()) ||
        (use.use.kind != SourceUse::MOVED_WITHIN && !std::equal(use.s, use.s + use.n, use.to)))
      fault = "wrong bytes: " + source_use_text(use.use, use.s, use.n);
  }
  if (fault.empty() && !unordered_wait_count(passes, passes.load(std::memory_order_relaxed) + 2))
    fault = "the writer made no more passes";
  stop.store(true);
  writer.join();
  EXPECT_EQ(fault, "");
}

// Fills of count units of T starting `first` units past an 8-aligned base,
// against a plain loop; the units around the range keep their values.
template <typename T>
void expect_fill(void (*fill)(SharedMem<T>, size_t, T), T value) {
  constexpr size_t units = kArea / sizeof(T);
  alignas(8) T want[units];
  alignas(8) T got[units];
  for (size_t first = 0; first < 8; ++first) {
    for (size_t count = 0; count < 40; ++count) {
      for (size_t i = 0; i < units; ++i) want[i] = got[i] = T(i * 0x01010101u);
      for (size_t i = 0; i < count; ++i) want[first + i] = value;
      fill(shared_mem(got + first), count, value);
      ASSERT_EQ(std::memcmp(want, got, sizeof want), 0)
          << sizeof(T) << "-byte units, first " << first << " count " << count;
    }
  }
}

TEST(SharedWords, FillStoresEveryUnitAndNoOther) {
  expect_fill<uint8_t>(shared_fill8, 0xA5);
  expect_fill<uint16_t>(shared_fill16, 0x4F20);
  expect_fill<uint32_t>(shared_fill32, 0xFF336699u);
}

// Bytes bytes stored and loaded back at every offset from an 8-aligned base:
// the bytes memcpy gives, the bytes around untouched.
template <size_t Bytes>
void expect_bytes_at_any_address() {
  alignas(8) uint8_t want[kArea];
  alignas(8) uint8_t got[kArea];
  const uint32_t value = 0xA1B2C3D4u;
  const uint32_t mask = Bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * Bytes)) - 1;
  for (size_t to = 0; to < 8; ++to) {
    pattern(want);
    pattern(got);
    std::memcpy(want + kBase + to, &value, Bytes);
    shared_store_bytes<Bytes>(shared(got + kBase + to), value);
    ASSERT_EQ(std::memcmp(want, got, kArea), 0) << Bytes << " bytes at +" << to;
    EXPECT_EQ(shared_load_bytes<Bytes>(shared(got + kBase + to)), value & mask)
        << Bytes << " bytes at +" << to;
  }
}

TEST(SharedWords, BytesAtAnyAddressAreStoredAndLoadedLittleEndian) {
  // Words of machine code land at odd addresses too.
  expect_bytes_at_any_address<1>();
  expect_bytes_at_any_address<2>();
  expect_bytes_at_any_address<4>();
}

// Copies between private and shared memory that never overlap: into shared
// memory from private, and out of it by the reader and by the writer.
struct Copy {
  const char* name;
  void (*copy)(uint8_t* to, uint8_t* from, size_t bytes);
};

const Copy kCopies[] = {
    {"into shared memory", [](uint8_t* to, uint8_t* from, size_t n) { shared_copy(shared(to), from, n); }},
    {"read", [](uint8_t* to, uint8_t* from, size_t n) { shared_read(to, shared(from), n); }},
    {"read by the writer",
     [](uint8_t* to, uint8_t* from, size_t n) { shared_read_by_writer(to, shared(from), n); }},
};

TEST(SharedWords, CopiesBetweenPrivateAndSharedMemoryAreMemcpyForEveryAlignment) {
  alignas(8) uint8_t source[kArea];
  for (size_t i = 0; i < kArea; ++i) source[i] = uint8_t(i * 13 + 1);
  alignas(8) uint8_t want[kArea];
  alignas(8) uint8_t got[kArea];
  for (const Copy& c : kCopies) {
    SCOPED_TRACE(c.name);
    for (size_t to = 0; to < 8; ++to) {
      for (size_t from = 0; from < 8; ++from) {
        for (size_t bytes : kLengths) {
          pattern(want);
          pattern(got);
          std::memcpy(want + kBase + to, source + from, bytes);
          c.copy(got + kBase + to, source + from, bytes);
          ASSERT_EQ(std::memcmp(want, got, kArea), 0)
              << "to +" << to << " from +" << from << " bytes " << bytes;
        }
      }
    }
  }
}

TEST(SharedWords, TypedViewsReachTheSameBytes) {
  alignas(8) uint8_t bytes[16] = {};
  const SharedMem<uint8_t> p = shared(bytes);
  p.as<uint32_t>().store(1, 0x44332211u);
  EXPECT_EQ(p.load(4), 0x11);
  EXPECT_EQ(p.load(7), 0x44);
  EXPECT_EQ(p.as<uint16_t>().load(3), 0x4433);
  const SharedMem<uint8_t> back = p.as<uint32_t>() + 2;  // any SharedMem is one of bytes
  EXPECT_EQ(back - p, 8);
  EXPECT_EQ((p + 4).address(), reinterpret_cast<uintptr_t>(bytes + 4));
  EXPECT_FALSE(SharedMem<uint8_t>{});
}

}  // namespace
