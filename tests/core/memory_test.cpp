#include "runtime/core/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/shared_words.h"
#include "runtime/display/display_hooks.h"
#include "runtime/host/host.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "tests/core/unordered_wait.h"
#include "tests/support/copy_ranges.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
  }
  void TearDown() override { runtime_reset(); }
  // The emulated address of a pointer into the conventional memory, and the
  // pointer at an emulated address of the program's own range (blocks).
  static uint32_t emulated(const void* p) {
    return uint32_t(reinterpret_cast<uintptr_t>(p) - conventional_memory.address());
  }
  static uint8_t* at(uint32_t address) { return cmem_private(address, 0); }
};

// ---- peek and poke -------------------------------------------------------------------------

TEST_F(MemoryTest, PokeAndPeekGoThroughTheSegment) {
  cmem_segment_set(0xB800, 1);
  cmem_poke(0, 65);
  EXPECT_EQ(conventional_memory.load(0xB8000), 65);
  EXPECT_EQ(cmem_peek(0), 65);

  // Without a segment the base is the string area; only the low byte is stored.
  cmem_segment_set(0, 0);
  cmem_poke(3, 0x1FF);
  EXPECT_EQ(conventional_memory.load(0x503), 0xFF);

  // Negative offsets and segments are their unsigned 16-bit selves.
  conventional_memory.store(0x500 + 0xFFFF, 0x5A);
  EXPECT_EQ(cmem_peek(-1), 0x5A);
  cmem_segment_set(-1, 1);  // 0xFFFF: the highest segment reaches the end of the array
  EXPECT_EQ(cmem_segment_base, 0xFFFF0u);
  cmem_poke(65535, 7);
  EXPECT_EQ(conventional_memory.load(0xFFFF0 + 0xFFFF), 7);
  cmem_segment_set(-65536, 1);
  EXPECT_EQ(cmem_segment_base, 0u);
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(MemoryTest, OutOfRangeSegmentsAndOffsetsRaiseOverflow) {
  struct Case {
    const char* what;
    void (*run)();
  };
  const Case cases[] = {
      {"peek 65536", [] { EXPECT_EQ(cmem_peek(65536), 0); }},
      {"peek -65537", [] { EXPECT_EQ(cmem_peek(-65537), 0); }},
      {"poke 65536", [] { cmem_poke(65536, 9); }},
      {"poke -65537", [] { cmem_poke(-65537, 9); }},
      {"segment 65536", [] { cmem_segment_set(65536, 1); }},
      {"segment -65537", [] { cmem_segment_set(-65537, 1); }},
  };
  for (const Case& c : cases) {
    error_state_reset();
    cmem_segment_set(0x1000, 1);
    c.run();
    EXPECT_EQ(error_pending.load(), ERR_OVERFLOW) << c.what;
    EXPECT_EQ(cmem_segment_base, 0x10000u) << c.what;
  }
  // No poke reached memory (65536 as unsigned 16-bit would be offset 0).
  EXPECT_EQ(conventional_memory.load(0x10000), 0);
  EXPECT_EQ(conventional_memory.load(0x10000 + 0xFFFF), 0);
}

TEST_F(MemoryTest, PeekAndPokeDoNothingWhileAnErrorIsPending) {
  conventional_memory.store(0x500, 3);
  error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  cmem_poke(0, 99);
  EXPECT_EQ(cmem_peek(0), 0);
  cmem_segment_set(0xB800, 1);
  EXPECT_EQ(conventional_memory.load(0x500), 3);
  EXPECT_EQ(cmem_segment_base, 0x500u);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

// ---- conventional blocks ------------------------------------------------------------------

TEST_F(MemoryTest, ConventionalBlocksFillFromTheTop) {
  uint8_t* a = cmem_block_alloc(1);
  uint8_t* b = cmem_block_alloc(1);
  EXPECT_EQ(emulated(a), 0x9FFF0u);
  EXPECT_EQ(emulated(b), 0x9FFE0u);
  cmem_block_free(a);
  EXPECT_EQ(emulated(cmem_block_alloc(1)), 0x9FFF0u);

  // Size 0 answers 0xA0000 and allocates nothing; freeing it is harmless.
  uint8_t* none = cmem_block_alloc(0);
  EXPECT_EQ(emulated(none), 0xA0000u);
  cmem_block_free(none);
  // Null, an address inside a block and an address outside the array do nothing.
  cmem_block_free(nullptr);
  cmem_block_free(b + 1);
  uint8_t outside = 0;
  cmem_block_free(&outside);
  EXPECT_EQ(emulated(cmem_block_alloc(17)), 0x9FFE0u - 32);
}

// An independent model: live blocks by start address, and first fit from the top.
struct IntervalModel {
  std::map<uint32_t, uint32_t> live;  // start -> end

  // The address the allocator must answer, 0 when there is no room.
  uint32_t fit(uint32_t need) const {
    uint32_t cursor = 0xA0000;
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
      if (cursor - it->second >= need) return cursor - need;
      cursor = it->first;
    }
    return cursor - 0x10500 >= need ? cursor - need : 0;
  }
};

TEST_F(MemoryTest, ConventionalBlockScriptsMatchTheIntervalModel) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    cmem_init();
    IntervalModel model;
    std::mt19937 rng(seed);
    for (int op = 0; op < 4000; op++) {
      bool do_alloc = model.live.empty() || rng() % 100 < 55;
      if (do_alloc) {
        // Mostly small sizes, some up to the 64 KB limit, exact granules included.
        uint32_t r = rng() % 100;
        int64_t size = r < 70 ? 1 + rng() % 200 : r < 90 ? 16 * (1 + rng() % 64) : 1 + rng() % 65536;
        uint32_t need = (uint32_t(size) + 15) & ~15u;
        uint32_t want = model.fit(need);
        if (!want) continue;  // would end the process with 506
        uint32_t got = emulated(cmem_block_alloc(size));
        ASSERT_EQ(got, want) << "seed " << seed << " op " << op << " size " << size;
        ASSERT_EQ(got % 16, 0u);
        ASSERT_GE(got, 0x10500u);
        ASSERT_LE(got + need, 0xA0000u);
        auto next = model.live.lower_bound(got);
        ASSERT_TRUE(next == model.live.end() || next->first >= got + need) << "overlap above";
        if (next != model.live.begin()) {
          ASSERT_LE(std::prev(next)->second, got) << "overlap below";
        }
        model.live[got] = got + need;
      } else if (rng() % 10 == 0) {
        // Frees that must change nothing: inside a block (starts are multiples
        // of 16), the top, null.
        auto it = std::next(model.live.begin(), long(rng() % model.live.size()));
        const uint32_t bogus[] = {it->first + 8, 0xA0000u};
        cmem_block_free(at(bogus[rng() % 2]));
        cmem_block_free(nullptr);
      } else {
        auto it = std::next(model.live.begin(), long(rng() % model.live.size()));
        cmem_block_free(at(it->first));
        model.live.erase(it);
      }
    }
    // The allocator's list still agrees: every gap is found where the model sees it.
    ASSERT_NE(model.fit(16), 0u);
    ASSERT_EQ(emulated(cmem_block_alloc(16)), model.fit(16));
  }
}

TEST_F(MemoryTest, ConventionalAreaCanBeFilledExactly) {
  // 0xA0000 - 0x10500 = 588,544 bytes: eight 64 KB blocks and 64,256 bytes.
  for (int i = 1; i <= 8; i++) EXPECT_EQ(emulated(cmem_block_alloc(65536)), 0xA0000u - uint32_t(i) * 65536);
  EXPECT_EQ(emulated(cmem_block_alloc(64256)), 0x10500u);
  // A hole in the middle is found again.
  cmem_block_free(at(0xA0000 - 3 * 65536));
  EXPECT_EQ(emulated(cmem_block_alloc(100)), 0xA0000u - 2 * 65536 - 112);
}

// ---- static pool and return stack -----------------------------------------------------------

TEST_F(MemoryTest, StaticPoolBumpsInEightsAndGrowsWithoutMovingOldData) {
  auto* a = static_cast<uint8_t*>(static_pool_alloc(3));
  auto* b = static_cast<uint8_t*>(static_pool_alloc(8));
  auto* c = static_cast<uint8_t*>(static_pool_alloc(1));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(c - b, 8);
  memset(a, 0x11, 24);

  uint8_t* old_start = static_pool.start;
  void* mark = static_pool.bump;
  auto* big = static_cast<uint8_t*>(static_pool_alloc(STATIC_POOL_INITIAL));
  EXPECT_NE(static_pool.start, old_start);
  EXPECT_EQ(big, static_pool.start);
  EXPECT_EQ(static_pool.size, STATIC_POOL_INITIAL + 2 * STATIC_POOL_INITIAL);
  memset(big, 0x22, STATIC_POOL_INITIAL);
  EXPECT_EQ(a[23], 0x11);  // the old block is kept

  // A mark inside the current block is restored; one outside gives the block start.
  void* inside = static_pool.bump;
  static_pool_alloc(64);
  static_pool_restore(inside);
  EXPECT_EQ(static_pool.bump, inside);
  static_pool_restore(mark);
  EXPECT_EQ(static_pool.bump, static_pool.start);
}

TEST_F(MemoryTest, ReturnStackDoublesAndKeepsItsEntries) {
  gosub_stack_init();
  ASSERT_EQ(gosub_stack_capacity, GOSUB_STACK_INITIAL);
  for (int32_t i = 0; i < gosub_stack_capacity; i++) gosub_stack[i] = i * 3;
  gosub_stack_grow();
  ASSERT_EQ(gosub_stack_capacity, 2 * GOSUB_STACK_INITIAL);
  for (int32_t i = 0; i < GOSUB_STACK_INITIAL; i++) ASSERT_EQ(gosub_stack[i], i * 3);
  gosub_stack[gosub_stack_capacity - 1] = 1;
}

// ---- locks ----------------------------------------------------------------------------------

TEST_F(MemoryTest, LockIdsCountUpAndRecordsAreReused) {
  MemLock* first = mem_lock_new();
  MemLock* second = mem_lock_new();
  EXPECT_EQ(first->id, 0x40000000u);
  EXPECT_EQ(second->id, 0x40000001u);
  mem_lock_free(first);
  EXPECT_EQ(first->id, 0u);
  mem_lock_free(first);  // already free: must not be pushed twice
  MemLock* again = mem_lock_new();
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->id, 0x40000002u);
  EXPECT_NE(mem_lock_new(), first);  // the record was on the free stack once only

  // Past a chunk of 10,000 records ids keep counting and records stay distinct.
  std::vector<MemLock*> many;
  for (int i = 0; i < 25000; i++) many.push_back(mem_lock_new());
  EXPECT_EQ(many.back()->id, 0x40000003u + 25000);
  std::sort(many.begin(), many.end());
  EXPECT_EQ(std::adjacent_find(many.begin(), many.end()), many.end());
  // Releasing more than the free stack's first capacity of 1,000.
  for (int i = 0; i < 3000; i++) mem_lock_free(many[size_t(i)]);
  for (int i = 0; i < 3000; i++) mem_lock_new();
  EXPECT_EQ(error_pending.load(), 0);
}

// ---- blocks ---------------------------------------------------------------------------------

TEST_F(MemoryTest, BlockLifecycle) {
  MemBlock m = mem_block_new(16);
  ASSERT_NE(m.address, 0u);
  EXPECT_EQ(m.size, 16u);
  EXPECT_EQ(m.type_flags, MEM_BLOCK_PLAIN);
  EXPECT_EQ(m.element_size, 1u);
  EXPECT_EQ(m.image, -1);
  EXPECT_EQ(m.lock->type, MEM_LOCK_OWNS_DATA);
  EXPECT_EQ(mem_block_valid(&m), -1);
  memset(reinterpret_cast<void*>(m.address), 1, 16);

  MemBlock copy = m;
  mem_block_free(&m);
  EXPECT_EQ(m.lock_id, MEM_LOCK_ID_INVALID);
  EXPECT_EQ(mem_block_valid(&copy), 0);
  EXPECT_EQ(mem_block_valid(&m), 0);
  EXPECT_EQ(error_pending.load(), 0);

  mem_block_free(&copy);
  EXPECT_EQ(error_pending.load(), ERR_MEM_ALREADY_FREED);
  error_state_reset();
  mem_block_free(&m);
  EXPECT_EQ(error_pending.load(), ERR_MEM_ALREADY_FREED);
  error_state_reset();

  MemBlock unset{};
  mem_block_free(&unset);
  EXPECT_EQ(error_pending.load(), ERR_MEM_NOT_INITIALIZED);
}

TEST_F(MemoryTest, BlockMakersAndTheirFailedForms) {
  MemBlock empty = mem_block_new(0);
  EXPECT_EQ(empty.address, 1u);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.lock->type, MEM_LOCK_PLAIN);
  EXPECT_EQ(mem_block_valid(&empty), -1);

  MemBlock negative = mem_block_new(-1);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(negative.address, 0u);
  EXPECT_EQ(negative.size, 0u);
  EXPECT_EQ(negative.type_flags, 0u);
  EXPECT_EQ(negative.lock->type, MEM_LOCK_PLAIN);
  // While the error is pending nothing is allocated.
  MemBlock pending = mem_block_new(64);
  EXPECT_EQ(pending.address, 0u);
  EXPECT_EQ(pending.lock->type, MEM_LOCK_PLAIN);
  MemBlock pending_at = mem_block_at(0x1234, 8);
  EXPECT_EQ(pending_at.address, 0u);
  EXPECT_EQ(pending_at.type_flags, 0u);
  error_state_reset();

  MemBlock at_negative = mem_block_at(0x1234, -1);
  EXPECT_EQ(error_pending.load(), ERR_MEM_INVALID_SIZE);
  EXPECT_EQ(at_negative.address, 0u);
  EXPECT_EQ(at_negative.type_flags, 0u);
  error_state_reset();

  uint8_t raw[32];
  MemBlock at = mem_block_at(reinterpret_cast<uintptr_t>(raw), 32);
  EXPECT_EQ(at.size, 32u);
  EXPECT_EQ(at.lock->type, MEM_LOCK_PLAIN);
  EXPECT_EQ(at.type_flags, MEM_BLOCK_PLAIN);
  EXPECT_EQ(mem_block_valid(&at), -1);

  // A block made over an existing lock shares its validity.
  MemBlock made = mem_block_make(reinterpret_cast<uintptr_t>(raw), 8, MEM_BLOCK_IMAGE_BASE + 4, 4, at.lock);
  EXPECT_EQ(made.lock_id, at.lock_id);
  EXPECT_EQ(made.image, -1);
  mem_block_free(&at);
  EXPECT_EQ(mem_block_valid(&made), 0);
  EXPECT_EQ(error_pending.load(), 0);
}

void* realloc_failing(void*, size_t) { return nullptr; }

// Zeroed memory through an allocator seam: all zero from the plain
// allocator, from a replaced seam cleared after the seam gave it (the seam
// is used), null when the seam fails.
size_t seam_calls = 0;
void* seam_dirty(void* old, size_t size) {
  seam_calls++;
  void* p = realloc(old, size);
  if (p) memset(p, 0xA5, size);
  return p;
}
TEST_F(MemoryTest, ZeroedMemoryThroughASeam) {
  const size_t sizes[] = {1, 4096, 3 << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    for (bool replaced : {false, true}) {
      seam_calls = 0;
      auto* p = static_cast<uint8_t*>(memory_zeroed(replaced ? seam_dirty : realloc, realloc, size));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(seam_calls, replaced ? 1u : 0u);
      size_t nonzero = 0;
      for (size_t i = 0; i < size; i++) nonzero += p[i] != 0;
      EXPECT_EQ(nonzero, 0u);
      p = static_cast<uint8_t*>(realloc(p, size * 2));  // still the C library's memory
      ASSERT_NE(p, nullptr);
      free(p);
    }
  }
  EXPECT_EQ(memory_zeroed(realloc_failing, realloc, 64), nullptr);
}

TEST_F(MemoryTest, FailedNewBlockAllocationIsAnEmptyBlockWithoutError) {
  mem_lock_free(mem_lock_new());  // the lock chunk exists; only the block's memory fails
  memory_realloc = realloc_failing;
  MemBlock m = mem_block_new(100);
  memory_allocator_reset();
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(m.address, 0u);
  EXPECT_EQ(m.size, 0u);
  EXPECT_EQ(m.type_flags, 0u);
  EXPECT_EQ(m.lock->type, MEM_LOCK_PLAIN);
}

TEST_F(MemoryTest, ScopeAndImageLocksStayWithTheirOwners) {
  for (int32_t type : {int32_t(MEM_LOCK_IMAGE), int32_t(MEM_LOCK_SCOPE)}) {
    MemLock* lock = mem_lock_new();
    lock->type = type;
    uint64_t id = lock->id;
    MemBlock m = mem_block_make(0x1000, 16, MEM_BLOCK_PLAIN, 1, lock);
    mem_block_free(&m);
    EXPECT_EQ(lock->id, id);
    EXPECT_EQ(m.lock_id, MEM_LOCK_ID_INVALID);
    EXPECT_EQ(mem_block_valid(&m), 0);
    mem_block_free(&m);
    EXPECT_EQ(error_pending.load(), ERR_MEM_ALREADY_FREED);
    error_state_reset();
  }
}

TEST_F(MemoryTest, CheckRangeAnswersTheAddressOnlyForRangesInside) {
  MemBlock m = mem_block_new(64);
  uint64_t a = m.address;
  EXPECT_EQ(mem_block_check_range(&m, a, 64), reinterpret_cast<void*>(a));
  EXPECT_EQ(mem_block_check_range(&m, a + 60, 4), reinterpret_cast<void*>(a + 60));
  EXPECT_EQ(mem_block_check_range(&m, a + 64, 0), reinterpret_cast<void*>(a + 64));

  // A block near the top of the address space: a check that added address and
  // size would wrap around and pass.
  MemBlock high = mem_block_at(UINT64_MAX - 0xFF, 0x100);
  MemBlock freed = mem_block_new(8);
  MemBlock copy_of_freed = freed;
  mem_block_free(&freed);
  MemBlock unset{};
  struct Case {
    const char* what;
    const MemBlock* block;
    uint64_t address;
    int64_t size;
    int32_t error;
  };
  const Case cases[] = {
      {"one byte past the end", &m, a + 61, 4, ERR_MEM_REGION_OUT_OF_RANGE},
      {"below the start", &m, a - 1, 2, ERR_MEM_REGION_OUT_OF_RANGE},
      {"negative size", &m, a, -1, ERR_MEM_REGION_OUT_OF_RANGE},
      {"far above", &m, a + (uint64_t(1) << 63), 8, ERR_MEM_REGION_OUT_OF_RANGE},
      {"address + size wraps to a small value", &m, UINT64_MAX - 3, 8, ERR_MEM_REGION_OUT_OF_RANGE},
      {"past the end of a block at the top", &high, UINT64_MAX - 0xF, 0x20, ERR_MEM_REGION_OUT_OF_RANGE},
      {"freed", &copy_of_freed, copy_of_freed.address, 1, ERR_MEM_FREED},
      {"no lock", &unset, 0, 4, ERR_MEM_NOT_INITIALIZED},
  };
  for (const Case& c : cases) {
    error_state_reset();
    auto* p = static_cast<uint8_t*>(mem_block_check_range(c.block, c.address, c.size));
    EXPECT_EQ(error_pending.load(), c.error) << c.what;
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_NE(reinterpret_cast<uintptr_t>(p), c.address) << c.what;
    // The scratch answer is zeroed and writable for the whole size.
    size_t n = c.size > 0 && c.size < 4096 ? size_t(c.size) : 0;
    for (size_t i = 0; i < n; i++) ASSERT_EQ(p[i], 0) << c.what;
    memset(p, 0x77, n);
  }
  error_state_reset();
  EXPECT_EQ(mem_block_check_range(&high, UINT64_MAX - 0xF, 0x10), reinterpret_cast<void*>(UINT64_MAX - 0xF));
}

TEST_F(MemoryTest, ScratchOfFailedChecksIsReusedAndStaysWritable) {
  MemBlock m = mem_block_new(8);
  error_raise(ERR_MEM_REGION_OUT_OF_RANGE);  // pending: every check answers scratch
  auto* first = static_cast<uint8_t*>(mem_block_check_range(&m, m.address, 4));
  memset(first, 0x55, 4);
  auto* second = static_cast<uint8_t*>(mem_block_check_range(&m, m.address, 4));
  EXPECT_EQ(second, first);  // one buffer, not a new allocation per failure
  EXPECT_EQ(second[0], 0);   // zeroed again
  // A bigger request takes a new buffer; an answer given before stays writable.
  auto* big = static_cast<uint8_t*>(mem_block_check_range(&m, m.address, 100000));
  EXPECT_NE(big, first);
  memset(big, 1, 100000);
  memset(first, 2, 64);
  EXPECT_EQ(static_cast<uint8_t*>(mem_block_check_range(&m, m.address, 50)), big);
}

// ---- fills ------------------------------------------------------------------------------------

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(buf, sizeof buf, "%02X", p[i]);
    s += buf;
  }
  return s;
}

TEST_F(MemoryTest, PatternFillsRepeatAndCutTheLastRepetition) {
  uint8_t buf[80];
  auto fresh = [&] { memset(buf, 0xCC, sizeof buf); };

  fresh();
  mem_pattern_fill(buf, 5, "AB", 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "ABABA\xCC");
  fresh();
  mem_pattern_fill(buf, 2, "ABCDE", 5);  // shorter than the pattern
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "AB\xCC");
  fresh();
  mem_pattern_fill(buf, 0, "A", 1);
  mem_pattern_fill(buf, 4, "A", 0);
  mem_pattern_fill(buf, -4, "A", 1);
  EXPECT_EQ(buf[0], 0xCC);

  struct Case {
    const char* what;
    void (*fill)(void*, int64_t);
    int64_t length;
    const char* expect;  // the first length bytes, then one guard byte
  };
  const Case cases[] = {
      {"i8", [](void* p, int64_t n) { mem_fill_i8(p, n, -2); }, 3, "FEFEFECC"},
      {"i16", [](void* p, int64_t n) { mem_fill_i16(p, n, 0x1234); }, 7, "34123412341234CC"},
      {"i32", [](void* p, int64_t n) { mem_fill_i32(p, n, 0x01020304); }, 6, "040302010403CC"},
      {"i64", [](void* p, int64_t n) { mem_fill_i64(p, n, 0x1122334455667788); }, 10,
       "88776655443322118877CC"},
      {"f32", [](void* p, int64_t n) { mem_fill_f32(p, n, 1.0f); }, 9, "0000803F0000803F00CC"},
      {"f64", [](void* p, int64_t n) { mem_fill_f64(p, n, -2.0); }, 9, "00000000000000C000CC"},
      {"offset", [](void* p, int64_t n) { mem_fill_offset(p, n, 0xA0B0C0D0E0F00102); }, 8,
       "0201F0E0D0C0B0A0CC"},
  };
  for (const Case& c : cases) {
    fresh();
    c.fill(buf, c.length);
    EXPECT_EQ(hex(buf, size_t(c.length) + 1), c.expect) << c.what;
  }
}

TEST_F(MemoryTest, ExtendedFillRepeatsThirtyTwoBytes) {
  long double value = -1.5L;
  uint8_t bytes[10];
  memcpy(bytes, &value, 10);
  uint8_t buf[80];
  memset(buf, 0xCC, sizeof buf);
  mem_fill_f80(buf, 70, &value);
  for (int i = 0; i < 70; i++) {
    int k = i % 32;
    ASSERT_EQ(buf[i], k < 10 ? bytes[k] : 0) << i;
  }
  EXPECT_EQ(buf[70], 0xCC);

  MemBlock m = mem_block_new(64);
  mem_block_fill_f80(&m, m.address, 64, &value);
  auto* p = reinterpret_cast<uint8_t*>(m.address);
  EXPECT_EQ(memcmp(p, buf, 64), 0);
}

TEST_F(MemoryTest, CheckedFillsRaiseInOrder) {
  MemBlock m = mem_block_new(16);
  auto* p = reinterpret_cast<uint8_t*>(m.address);
  memset(p, 0, 16);
  mem_block_fill_i16(&m, m.address + 2, 12, 0x0102);
  EXPECT_EQ(hex(p, 16), "00000201020102010201020102010000");
  mem_block_fill_i32(&m, m.address, 16, 7);
  mem_block_fill_i64(&m, m.address, 8, -1);
  mem_block_fill_f32(&m, m.address + 8, 4, 0.0f);
  mem_block_fill_f64(&m, m.address + 8, 8, 0.0);
  mem_block_fill_offset(&m, m.address, 8, 0);
  mem_block_fill_i8(&m, m.address + 15, 1, 9);
  EXPECT_EQ(hex(p, 16), "00000000000000000000000000000009");
  EXPECT_EQ(error_pending.load(), 0);

  MemBlock freed = mem_block_new(16);
  MemBlock stale = freed;
  mem_block_free(&freed);
  MemBlock unset{};
  struct Case {
    const char* what;
    const MemBlock* block;
    uint64_t address;
    int64_t length;
    int64_t pattern_length;
    int32_t error;
  };
  const Case cases[] = {
      {"no lock", &unset, 0, 1, 1, ERR_MEM_NOT_INITIALIZED},
      {"freed, bad length too", &stale, stale.address, -1, 0, ERR_MEM_FREED},
      {"negative length", &m, m.address, -1, 1, ERR_MEM_INVALID_SIZE},
      {"empty pattern", &m, m.address, 4, 0, ERR_MEM_INVALID_SIZE},
      {"negative pattern length", &m, m.address, 4, -3, ERR_MEM_INVALID_SIZE},
      {"past the end", &m, m.address + 1, 16, 1, ERR_MEM_REGION_OUT_OF_RANGE},
      {"address + length wraps", &m, UINT64_MAX - 3, 8, 1, ERR_MEM_REGION_OUT_OF_RANGE},
      {"huge length", &m, m.address + 8, INT64_MAX, 1, ERR_MEM_REGION_OUT_OF_RANGE},
  };
  for (const Case& c : cases) {
    error_state_reset();
    mem_block_fill(c.block, c.address, c.length, "\xAA\xBB", c.pattern_length);
    EXPECT_EQ(error_pending.load(), c.error) << c.what;
  }
  EXPECT_EQ(hex(p, 16), "00000000000000000000000000000009");
}

// ---- copy -------------------------------------------------------------------------------------

TEST_F(MemoryTest, CopyErrorMatrix) {
  enum State { VALID, FREED, NO_LOCK };
  struct Case {
    State source, dest;
    int64_t length;
    bool source_inside, dest_inside;
    int32_t error;
  };
  // In order of precedence: each row also breaks the rules below it where it can.
  const Case cases[] = {
      {FREED, FREED, -1, false, false, ERR_MEM_BOTH_FREED},
      {FREED, VALID, -1, false, false, ERR_MEM_SOURCE_FREED},
      {VALID, FREED, -1, false, false, ERR_MEM_DEST_FREED},
      {VALID, VALID, -1, false, false, ERR_MEM_INVALID_SIZE},
      {VALID, VALID, 8, true, false, ERR_MEM_DEST_OUT_OF_RANGE},
      {VALID, VALID, 8, false, false, ERR_MEM_BOTH_OUT_OF_RANGE},
      {VALID, VALID, 8, false, true, ERR_MEM_SOURCE_OUT_OF_RANGE},
      {NO_LOCK, NO_LOCK, -1, false, false, ERR_MEM_BOTH_NOT_INITIALIZED},
      {FREED, NO_LOCK, -1, false, false, ERR_MEM_DEST_NOT_INITIALIZED},
      {NO_LOCK, FREED, -1, false, false, ERR_MEM_SOURCE_NOT_INITIALIZED},
      {VALID, VALID, 8, true, true, ERR_NONE},
      {VALID, VALID, 0, true, true, ERR_NONE},
  };
  for (const Case& c : cases) {
    error_state_reset();
    MemBlock blocks[2];
    const State states[2] = {c.source, c.dest};
    for (int i = 0; i < 2; i++) {
      blocks[i] = mem_block_new(16);
      memset(reinterpret_cast<void*>(blocks[i].address), i ? 0 : 0x5A, 16);
      if (states[i] == FREED) {
        MemBlock original = blocks[i];
        mem_block_free(&original);  // this copy keeps the old id
      } else if (states[i] == NO_LOCK) {
        blocks[i].lock = nullptr;
      }
    }
    uint64_t source_address = blocks[0].address + (c.source_inside ? 4 : 12);
    uint64_t dest_address = blocks[1].address + (c.dest_inside ? 8 : 9);
    mem_block_copy(&blocks[0], source_address, c.length, &blocks[1], dest_address);
    std::string where = std::to_string(c.error);
    EXPECT_EQ(error_pending.load(), c.error) << where;
    if (c.dest != FREED) {
      auto* d = reinterpret_cast<uint8_t*>(blocks[1].address);
      int moved = c.error == ERR_NONE ? int(c.length) : 0;
      for (int k = 0; k < 16; k++) EXPECT_EQ(d[k], k >= 8 && k < 8 + moved ? 0x5A : 0) << where << " byte " << k;
    }
  }
}

TEST_F(MemoryTest, CopyWithinOneBlockHandlesOverlap) {
  MemBlock m = mem_block_new(10);
  auto* p = reinterpret_cast<char*>(m.address);
  memcpy(p, "0123456789", 10);
  mem_block_copy(&m, m.address, 8, &m, m.address + 2);
  EXPECT_EQ(std::string(p, 10), "0101234567");
  mem_block_copy(&m, m.address + 2, 8, &m, m.address);
  EXPECT_EQ(std::string(p, 10), "0123456767");
  EXPECT_EQ(error_pending.load(), 0);
}

// Which pixels a copy may move plainly: the hook start-up installs answers
// the plain bytes of a range wholly inside a program image's pixels, and
// null for every screen page, shown or not, over video memory or not, and
// for a program image while it is the screen (the frame builder reads
// those while the program copies onto them).
TEST_F(MemoryTest, CopiesTakeOnlyImagesThatAreNoScreenPageAsPrivate) {
  display_hooks_install();
  auto private_at = [](const MemBlock& b, uint64_t offset, uint64_t size) {
    return core_hooks.image_block_private(b.image, b.address + offset, size);
  };
  auto expect_shared = [&](int32_t handle, const char* what) {
    const MemBlock b = mem_block_of_image(handle, 1);
    ASSERT_EQ(error_pending.load(), 0) << what;
    ASSERT_GE(b.size, 64u) << what;
    EXPECT_EQ(private_at(b, 0, b.size), nullptr) << what;
    EXPECT_EQ(private_at(b, 8, 16), nullptr) << what;
  };
  auto expect_private = [&](int32_t handle, const char* what) {
    const MemBlock b = mem_block_of_image(handle, 1);
    ASSERT_EQ(error_pending.load(), 0) << what;
    auto* pixels = reinterpret_cast<uint8_t*>(b.address);
    EXPECT_EQ(private_at(b, 0, b.size), pixels) << what;
    EXPECT_EQ(private_at(b, 8, 16), pixels + 8) << what;
    EXPECT_EQ(private_at(b, b.size - 16, 16), pixels + b.size - 16) << what;
    EXPECT_EQ(private_at(b, b.size - 16, 17), nullptr) << what << ": past the end";
    EXPECT_EQ(core_hooks.image_block_private(b.image, b.address - 1, 4), nullptr) << what << ": before the start";
  };

  screen_set(13, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  expect_shared(0, "screen 13's page, over video memory");
  const int32_t image = image_new(64, 32, 13, 1);
  expect_private(image, "a program image");
  screen_set(12, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  expect_shared(0, "screen 12's page, allocated");
  screen_set(0, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  expect_shared(0, "the text screen's page 0");
  expect_shared(7, "the text screen's page 7, not shown");
  screen_set(image, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  expect_shared(image, "a program image made the screen");
  screen_set(12, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  expect_private(image, "the program image once the screen is another");
  EXPECT_EQ(error_pending.load(), 0);
}

// Copies between every kind of range a block can cover, against memmove on
// plain copies of the same bytes: new memory, a conventional block and a
// program image (no other thread reaches them), the shown page (the frame
// builder reads it), the BIOS data (other threads write it), and blocks by
// address over the program image and over the shown page, which name the
// same bytes as those images' own blocks do. Every relative offset of the
// two addresses modulo 8, lengths around the word sizes, and both
// directions of overlap where two ranges share bytes. No byte outside the
// ranges changes: AddressSanitizer watches nothing inside the conventional
// memory, which holds the conventional block, the BIOS data and the shown
// page.
constexpr size_t kCopyArea = 256;
constexpr size_t kCopyBase = 64;  // the ranges start this far into an area
const size_t kCopyLengths[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40, 47, 48, 49, 63, 64, 65, 100};

TEST_F(MemoryTest, CopiesBetweenEveryKindOfRangeAreMemmoveAtEveryOffset) {
  CopyRanges made;
  const char* why = nullptr;
  ASSERT_TRUE(copy_ranges_make(&made, kCopyArea, 0, 0, &why)) << why;
  constexpr int kMemories = COPY_RANGE_MEMORIES;
  ASSERT_EQ(error_pending.load(), 0);

  uint8_t want[kMemories][kCopyArea];
  uint8_t got[kCopyArea];
  for (const CopyRange& from : made.ranges) {
    for (const CopyRange& to : made.ranges) {
      SCOPED_TRACE(std::string(from.name) + " to " + to.name);
      // Sharing bytes: both ends 0 to 15 bytes on, overlapping either way.
      const size_t offsets = from.memory == to.memory ? 16 : 8;
      for (size_t to_at = 0; to_at < offsets; ++to_at) {
        for (size_t from_at = 0; from_at < offsets; ++from_at) {
          for (size_t bytes : kCopyLengths) {
            for (int m = 0; m < kMemories; ++m)
              for (size_t i = 0; i < kCopyArea; ++i) want[m][i] = uint8_t(i * 7 + m * 61 + 3);
            for (const CopyRange& r : {from, to}) shared_copy(shared_mem(r.base), want[r.memory], kCopyArea);
            std::memmove(want[to.memory] + kCopyBase + to_at, want[from.memory] + kCopyBase + from_at, bytes);
            mem_block_copy(&from.block, reinterpret_cast<uintptr_t>(from.base) + kCopyBase + from_at,
                           int64_t(bytes), &to.block, reinterpret_cast<uintptr_t>(to.base) + kCopyBase + to_at);
            ASSERT_EQ(error_pending.load(), 0);
            for (const CopyRange& r : {from, to}) {
              shared_read(got, shared_mem(r.base), kCopyArea);
              ASSERT_EQ(std::memcmp(got, want[r.memory], kCopyArea), 0)
                  << r.name << " differs; to +" << to_at << " from +" << from_at << " bytes " << bytes;
            }
          }
        }
      }
      ASSERT_EQ(copy_ranges_stray_write(&made), "");
    }
  }
}

// A source that another thread writes all the while: each byte a copy
// gives is one the writer stored there (of its two patterns), at every
// offset, into memory no other thread reaches and into memory other
// threads read (the copy loads the source in whole aligned words; under
// ThreadSanitizer a plain load of it would be a race with the writer).
TEST(MemoryCopyThreads, CopiesFromMemoryAnotherThreadWritesGiveOnlyStoredBytes) {
  runtime_reset();
  constexpr size_t kArea = 512;
  alignas(8) static uint8_t written[kArea];
  uint8_t patterns[2][kArea];
  for (size_t i = 0; i < kArea; ++i) {
    patterns[0][i] = uint8_t(i * 7 + 3);
    patterns[1][i] = uint8_t(~(i * 7 + 3));
  }
  const SharedMem<uint8_t> source = shared_mem(written);
  shared_copy(source, patterns[0], kArea);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0};
  std::thread writer([&] {
    for (uint64_t round = 0; !stop.load(std::memory_order_relaxed); ++round) {
      // Whole words, and single bytes at odd places too.
      shared_copy(source, patterns[round & 1], kArea);
      for (size_t i = round % 13; i < kArea; i += 13) source.store(i, patterns[(round >> 1) & 1][i]);
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });

  const MemBlock from = mem_block_at(source.address(), kArea);
  const MemBlock fresh = mem_block_new(kArea);
  const MemBlock video = mem_block_at(conventional_memory.address() + CMEM_TEXT, kArea);
  struct Dest {
    const char* name;
    const MemBlock* block;
    SharedMem<uint8_t> at;
  };
  const Dest dests[] = {
      {"new memory", &fresh, shared_mem(reinterpret_cast<uint8_t*>(fresh.address))},
      {"video memory", &video, conventional_memory + CMEM_TEXT},
  };
  const size_t lengths[] = {7, 64, 333};
  uint8_t got[kArea];
  const uint64_t first = rounds.load();
  int passes = 0;
  // Until the writer has gone on for a while during the copies.
  while (passes < 2 || rounds.load() - first < 200) {
    for (const Dest& d : dests) {
      for (size_t from_at = 0; from_at < 8; ++from_at) {
        for (size_t bytes : lengths) {
          const size_t to_at = 3;
          mem_block_copy(&from, source.address() + from_at, int64_t(bytes), d.block, d.at.address() + to_at);
          shared_read(got, d.at + ptrdiff_t(to_at), bytes);
          for (size_t i = 0; i < bytes; ++i) {
            const size_t k = from_at + i;
            ASSERT_TRUE(got[i] == patterns[0][k] || got[i] == patterns[1][k])
                << d.name << " from +" << from_at << " bytes " << bytes << ": byte " << i;
          }
        }
      }
    }
    ++passes;
    std::this_thread::yield();
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(error_pending.load(), 0);
  runtime_reset();
}

// Copies onto the shown page's own block while another thread reads the
// page all the while, as the frame builder does: from memory no other
// thread reaches (new memory, a conventional block, a program image) and
// from the page itself, at every offset. Each gives the bytes memmove gives,
// none changes a byte outside the ranges, and under ThreadSanitizer a plain store onto the page is a race with the
// reader. The reader has read the page before the first copy and reads it
// again after the last, and the waits for it order nothing, so such a store
// is seen whichever access comes first.
TEST(MemoryCopyThreads, CopiesOntoTheShownPageWhileAnotherThreadReadsItStoreSharedWords) {
  runtime_reset();
  constexpr size_t kArea = 512;
  CopyRanges made;
  const char* why = nullptr;
  ASSERT_TRUE(copy_ranges_make(&made, kArea, 0, 0, &why)) << why;
  const CopyRange& page = made.ranges[4];
  ASSERT_STREQ(page.name, "the shown page");
  uint8_t model[COPY_RANGE_MEMORIES][kArea];
  for (int m = 0; m < COPY_RANGE_MEMORIES; ++m)
    for (size_t i = 0; i < kArea; ++i) model[m][i] = uint8_t(i * 7 + m * 61 + 3);
  const CopyRange* sources[] = {&made.ranges[0], &made.ranges[1], &made.ranges[2], &page};
  for (const CopyRange* r : sources) shared_copy(shared_mem(r->base), model[r->memory], kArea);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> passes{0};
  std::thread reader([&] {
    uint8_t seen[kArea];
    while (!stop.load(std::memory_order_relaxed)) {
      shared_read(seen, shared_mem(page.base), kArea);
      passes.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::string fault;
  if (!unordered_wait_count(passes, 1)) fault = "the reader made no pass";
  const size_t lengths[] = {1, 7, 64, 333};
  uint8_t got[kArea];
  for (const CopyRange* from : sources) {
    for (size_t from_at = 0; from_at < 8 && fault.empty(); ++from_at) {
      for (size_t to_at = 0; to_at < 8 && fault.empty(); ++to_at) {
        for (size_t bytes : lengths) {
          std::memmove(model[page.memory] + to_at, model[from->memory] + from_at, bytes);
          mem_block_copy(&from->block, reinterpret_cast<uintptr_t>(from->base) + from_at, int64_t(bytes),
                         &page.block, reinterpret_cast<uintptr_t>(page.base) + to_at);
          shared_read(got, shared_mem(page.base), kArea);
          if (error_pending.load() != 0 || std::memcmp(got, model[page.memory], kArea) != 0) {
            fault = std::string("from ") + from->name + " +" + std::to_string(from_at) + " to +" +
                    std::to_string(to_at) + ", " + std::to_string(bytes) + " bytes: the page differs";
            break;
          }
        }
      }
    }
  }
  if (fault.empty() && !unordered_wait_count(passes, passes.load(std::memory_order_relaxed) + 2))
    fault = "the reader made no more passes";
  stop.store(true);
  reader.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(copy_ranges_stray_write(&made), "");
  runtime_reset();
}

// ---- exchange ---------------------------------------------------------------------------------

TEST_F(MemoryTest, SwapExchangesWordsThenTheRest) {
  char a[16] = "abcdefghijklmno";
  char b[16] = "ABCDEFGHIJKLMNO";
  memory_swap(a + 1, b + 1, 11);  // unaligned, 2 words and 3 bytes
  EXPECT_STREQ(a, "aBCDEFGHIJKLmno");
  EXPECT_STREQ(b, "AbcdefghijklMNO");
  memory_swap(a, b, 0);
  memory_swap(a, b, -5);
  EXPECT_STREQ(a, "aBCDEFGHIJKLmno");
}

// The exchange as it has always been done, on plain bytes: n / 4 words, each
// pair loaded before either is stored, then the rest byte by byte. Regions
// that overlap come out of it in a definite way, which must not change.
void swap_model(uint8_t* a, uint8_t* b, int64_t n) {
  if (n < 1) return;
  for (int64_t i = 0; i < n / 4; ++i, a += 4, b += 4) {
    uint8_t wa[4], wb[4];
    memcpy(wa, a, 4);
    memcpy(wb, b, 4);
    memcpy(a, wb, 4);
    memcpy(b, wa, 4);
  }
  for (int64_t i = 0; i < n % 4; ++i) std::swap(a[i], b[i]);
}

TEST_F(MemoryTest, SwapOfOverlappingAndUnalignedRegionsMatchesTheModel) {
  // Every start alignment of the first region, the second one before, on or
  // after it (overlapping or not), lengths across several words and rests.
  for (int a_at = 9; a_at < 17; ++a_at) {
    for (int delta = -9; delta <= 9; ++delta) {
      for (int64_t n = 0; n <= 14; ++n) {
        std::vector<uint8_t> mine(40), model(40);
        for (size_t k = 0; k < mine.size(); ++k) mine[k] = model[k] = uint8_t(k * 37 + 11);
        memory_swap(mine.data() + a_at, mine.data() + a_at + delta, n);
        swap_model(model.data() + a_at, model.data() + a_at + delta, n);
        ASSERT_EQ(mine, model) << "first at " << a_at << ", second " << delta << " from it, " << n
                               << " bytes";
      }
    }
  }
}

// ---- critical exits -----------------------------------------------------------------------------

class MemoryDeathTest : public MemoryTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MemoryTest::SetUp();
    fake_dialogs_install();
    fake_dialogs_echo_to_stderr(true);
  }
};

TEST_F(MemoryDeathTest, ConventionalBlockTooLargeIs505) {
  EXPECT_EXIT(cmem_block_alloc(65537), ::testing::ExitedWithCode(1),
              "BOX\\[Critical Error #5\\|Out of memory\\]");
  EXPECT_EXIT(cmem_block_alloc(-16), ::testing::ExitedWithCode(1), "BOX\\[Critical Error #5\\|Out of memory\\]");
}

TEST_F(MemoryDeathTest, NoRoomForAConventionalBlockIs506) {
  for (int i = 0; i < 8; i++) cmem_block_alloc(65536);
  cmem_block_alloc(64256 - 16);
  EXPECT_EXIT(cmem_block_alloc(17), ::testing::ExitedWithCode(1), "BOX\\[Critical Error #6\\|Out of memory\\]");
  // 16 bytes still fit.
  EXPECT_EQ(emulated(cmem_block_alloc(16)), 0x10500u);
}

TEST_F(MemoryDeathTest, StaticPoolThatCannotGrowIs504) {
  memory_realloc = realloc_failing;
  EXPECT_EXIT(static_pool_alloc(STATIC_POOL_INITIAL), ::testing::ExitedWithCode(1),
              "BOX\\[Critical Error #4\\|Out of memory\\]");
}

TEST_F(MemoryDeathTest, ScratchThatCannotBeHadIs518) {
  MemBlock m = mem_block_new(4);
  memory_realloc = realloc_failing;
  EXPECT_EXIT(mem_block_check_range(&m, m.address, 8), ::testing::ExitedWithCode(1),
              "BOX\\[Critical Error #18\\|Out of memory\\]");
}

TEST_F(MemoryDeathTest, ReturnStackThatCannotGrowIs256) {
  gosub_stack_init();
  memory_realloc = realloc_failing;
  EXPECT_EXIT(gosub_stack_grow(), ::testing::ExitedWithCode(1), "BOX\\[Critical Error\\|Out of stack space\\]");
  memory_allocator_reset();
  gosub_stack_capacity = -1;
  EXPECT_EXIT(gosub_stack_grow(), ::testing::ExitedWithCode(1), "BOX\\[Critical Error\\|Out of stack space\\]");
  gosub_stack_capacity = INT32_MAX / 2 + 1;
  EXPECT_EXIT(gosub_stack_grow(), ::testing::ExitedWithCode(1), "BOX\\[Critical Error\\|Out of stack space\\]");
  gosub_stack_capacity = GOSUB_STACK_INITIAL;
}

}  // namespace
