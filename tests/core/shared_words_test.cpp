// Stores and loads of memory another thread reads or writes: the moves (by
// the writer, with shared loads, from private memory), the fills (bytes,
// cells, pixels), the single stores and loads of 1 to 4 bytes and the reads
// give the bytes that memmove, a plain fill and memcpy give, for every
// alignment of both ends, both directions of overlap and lengths around the
// word sizes, and write nothing outside their range.
#include "runtime/core/shared_words.h"

#include <gtest/gtest.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/unordered_wait.h"

namespace {

constexpr size_t kArea = 256;
constexpr size_t kBase = 64;  // start of the ranges inside the area
const size_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 100};

void pattern(uint8_t* area) {
  for (size_t i = 0; i < kArea; ++i) area[i] = uint8_t(i * 7 + 3);
}

SharedMem<uint8_t> shared(uint8_t* p) { return shared_mem(p); }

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

// ---- nothing beside the source is loaded ------------------------------------------------
//
// The bytes just before and just after a source of shared loads may be
// memory of someone else: unmapped, or written by another thread. The word
// that holds the source's first (or last) byte holds bytes before (after)
// it as well unless that end is aligned, so the moves and reads load such
// a word only where the source fills it. The uses of a source below are
// every way a move or read meets it: moved onto memory apart from it and
// read into private memory, the destination at each alignment (front to
// back), and moved 1 to 15 bytes down (front to back, overlapping) and up
// (back to front, overlapping) within the source's own memory.

struct SourceUse {
  enum Kind { MOVED_APART, READ_APART, MOVED_WITHIN } kind;
  ptrdiff_t at;  // the destination's offset from an 8-aligned base (apart), or from the source (within)
};

// The uses of the n bytes at s, which lie inside [lo, lo + size): those
// moved within that memory only where the destination lies inside it too.
std::vector<SourceUse> source_uses(const uint8_t* lo, size_t size, const uint8_t* s, size_t n) {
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
uint8_t* source_use_to(const SourceUse& use, uint8_t* s, uint8_t* apart) {
  return use.kind == SourceUse::MOVED_WITHIN ? s + use.at : apart + kBase + use.at;
}

void source_use_run(const SourceUse& use, uint8_t* to, uint8_t* s, size_t n) {
  if (use.kind == SourceUse::READ_APART) shared_read(to, shared(s), n);
  else shared_move(shared(to), shared(s), n);
}

std::string source_use_text(const SourceUse& use, const uint8_t* s, size_t n) {
  static const char* const kinds[] = {"moved apart to +", "read apart to +", "moved within by "};
  return std::string(kinds[use.kind]) + std::to_string(use.at) + ": " + std::to_string(n) + " bytes from " +
         std::to_string(reinterpret_cast<uintptr_t>(s) % 8) + " bytes past an aligned word";
}

// Runs every use of the n bytes at s inside [lo, lo + size), on fresh
// patterns there and in `apart` (kArea bytes) each time, through
// `watch(run)`, which runs it and answers what it saw wrong (empty when
// nothing); each must give the bytes memmove gives, with nothing else
// changed in either memory.
void expect_uses_of(uint8_t* lo, size_t size, uint8_t* s, size_t n, uint8_t* apart,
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

TEST(SharedWords, SharedLoadsStayOffThePagesBesideTheSource) {
  // The source flush against a page that cannot be reached, the page before
  // it and the page after it: a load of a word outside the source on that
  // page ends the test with a fault. (An aligned word never spans two
  // pages, so a word holding bytes of the source and bytes beside it is the
  // watchpoint test's to find.)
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

// Hardware watchpoints of this thread (perf_event_open) on one byte: two
// counters of the instructions that touch it, one of all accesses and one
// of stores (the processor has no watchpoint of loads alone), whose
// difference is the loads. The processor has four such registers: two
// bytes are watched at a time.
struct ByteWatch {
  int all = -1;
  int stores = -1;
};

int byte_watch_counter(const void* at, uint32_t type) {
  perf_event_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.type = PERF_TYPE_BREAKPOINT;
  attr.size = sizeof attr;
  attr.bp_type = type;
  attr.bp_addr = reinterpret_cast<uintptr_t>(at);
  attr.bp_len = HW_BREAKPOINT_LEN_1;
  attr.disabled = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  return int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

void byte_watch_close(ByteWatch* w) {
  if (w->all >= 0) close(w->all);
  if (w->stores >= 0) close(w->stores);
  *w = ByteWatch();
}

// Watches the byte at `at`; false, with errno set, when the system gives no
// watchpoint.
bool byte_watch_open(ByteWatch* w, const void* at) {
  w->all = byte_watch_counter(at, HW_BREAKPOINT_RW);
  w->stores = w->all < 0 ? -1 : byte_watch_counter(at, HW_BREAKPOINT_W);
  if (w->stores >= 0) return true;
  const int why = errno;
  byte_watch_close(w);
  errno = why;
  return false;
}

void byte_watch_start(const ByteWatch& w) {
  for (int fd : {w.all, w.stores}) {
    ioctl(fd, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
  }
}

void byte_watch_stop(const ByteWatch& w) {
  for (int fd : {w.all, w.stores}) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
}

// The loads of the byte counted since byte_watch_start; -1 when a counter
// cannot be read.
int64_t byte_watch_loads(const ByteWatch& w) {
  uint64_t all = 0, stores = 0;
  if (read(w.all, &all, sizeof all) != ssize_t(sizeof all)) return -1;
  if (read(w.stores, &stores, sizeof stores) != ssize_t(sizeof stores)) return -1;
  return int64_t(all - stores);
}

TEST(SharedWords, SharedLoadsTouchNoByteBesideTheSource) {
  // The bytes just before and just after the source are watched while it
  // is used, at every alignment of both ends: the word that holds an end
  // holds a watched byte too wherever that end is not aligned, so a load of
  // it is counted; a store where the destination covers them is not.
  alignas(8) uint8_t area[kArea] = {};
  alignas(8) uint8_t apart[kArea];
  ByteWatch probe;
  if (!byte_watch_open(&probe, area)) {
    const int why = errno;
    if (why == EACCES || why == EPERM || why == ENOENT || why == ENODEV || why == EOPNOTSUPP || why == ENOSYS ||
        why == ENOSPC)
      GTEST_SKIP() << "this system gives no hardware watchpoints: " << std::strerror(why);
    FAIL() << "perf_event_open: " << std::strerror(why);
  }
  byte_watch_close(&probe);
  for (size_t from = 0; from < 8; ++from) {
    for (size_t bytes : kLengths) {
      uint8_t* s = area + kBase + from;
      ByteWatch before, after;
      ASSERT_TRUE(byte_watch_open(&before, s - 1)) << std::strerror(errno);
      ASSERT_TRUE(byte_watch_open(&after, s + bytes)) << std::strerror(errno);
      const auto watch_ends = [&](const std::function<void()>& use) {
        byte_watch_start(before);
        byte_watch_start(after);
        use();
        byte_watch_stop(before);
        byte_watch_stop(after);
        const int64_t loads_before = byte_watch_loads(before), loads_after = byte_watch_loads(after);
        if (loads_before == 0 && loads_after == 0) return std::string();
        return "loads of the byte before the source: " + std::to_string(loads_before) +
               ", of the byte after it: " + std::to_string(loads_after);
      };
      ASSERT_NO_FATAL_FAILURE(expect_uses_of(area, kArea, s, bytes, apart, watch_ends));
      byte_watch_close(&before);
      byte_watch_close(&after);
    }
  }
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
