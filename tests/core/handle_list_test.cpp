#include "runtime/core/handle_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/host/host.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

struct Payload {
  int64_t a;
  double b;
  uint8_t bytes[7];
};

class HandleListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
    list = list_new(sizeof(Payload));
  }
  void TearDown() override {
    list_free(list);
    runtime_reset();
  }
  Payload* at(int64_t index) { return static_cast<Payload*>(list_get(list, index)); }
  HandleList* list = nullptr;
};

bool all_zero(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

TEST_F(HandleListTest, FreedIndicesComeBackMostRecentFirstAndZeroed) {
  ASSERT_EQ(list_add(list), 1);
  ASSERT_EQ(list_add(list), 2);
  ASSERT_EQ(list_add(list), 3);
  Payload* one = at(1);
  Payload* three = at(3);
  for (int64_t i = 1; i <= 3; i++) {
    at(i)->a = i * 100;
    at(i)->b = 2.5;
    memset(at(i)->bytes, 0xEE, sizeof at(i)->bytes);
  }

  EXPECT_EQ(list_remove(list, 1), -1);
  EXPECT_EQ(list_remove(list, 3), -1);
  // A freed element keeps its contents until it is handed out again.
  EXPECT_EQ(one->a, 100);

  EXPECT_EQ(list_add(list), 3);
  EXPECT_EQ(at(3), three);
  EXPECT_TRUE(all_zero(three, sizeof(Payload)));
  EXPECT_EQ(list_add(list), 1);
  EXPECT_EQ(at(1), one);
  EXPECT_TRUE(all_zero(one, sizeof(Payload)));
  EXPECT_EQ(at(2)->a, 200);  // the live neighbour is untouched
  EXPECT_EQ(list_add(list), 4);
}

TEST_F(HandleListTest, RemoveAnswersMinusOneOnlyForLiveIndices) {
  for (int i = 0; i < 5; i++) list_add(list);
  struct Case {
    int64_t index;
    int64_t answer;
  };
  const Case cases[] = {{0, 0}, {-1, 0}, {INT64_MIN, 0}, {6, 0}, {INT64_MAX, 0}, {4, -1}, {4, 0}, {5, -1}, {1, -1}};
  for (const Case& c : cases) EXPECT_EQ(list_remove(list, c.index), c.answer) << "index " << c.index;
}

TEST_F(HandleListTest, GetAndIndexOfSeeOnlyLiveElements) {
  list_add(list);
  list_add(list);
  void* second = list_get(list, 2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(list_index_of(list, second), 2);

  list_remove(list, 2);
  EXPECT_EQ(list_get(list, 2), nullptr);
  EXPECT_EQ(list_index_of(list, second), 0);
  EXPECT_NE(list_get(list, 1), nullptr);
  for (int64_t bad : {int64_t(0), int64_t(-1), int64_t(3), INT64_MAX}) EXPECT_EQ(list_get(list, bad), nullptr);
  EXPECT_EQ(list_index_of(list, nullptr), 0);
}

TEST_F(HandleListTest, BlocksOfOneThreeSevenAndAddressesNeverChange) {
  std::vector<void*> first;
  for (int i = 1; i <= 11; i++) {
    ASSERT_EQ(list_add(list), i);
    first.push_back(list_get(list, i));
  }
  EXPECT_EQ(list->block_count, 1 + 3);  // the placeholder and blocks of 1, 3, 7 slots
  EXPECT_EQ(list->block_capacity, 7);
  EXPECT_EQ(list->used, 7);
  // The index table grew past 11 through 1, 3, 7, 15.
  EXPECT_EQ(list->index_capacity, 15);

  std::vector<void*> all(first);
  for (int i = 12; i <= 3000; i++) {
    ASSERT_EQ(list_add(list), i);
    all.push_back(list_get(list, i));
    static_cast<Payload*>(all.back())->a = i;
  }
  for (int i = 1; i <= 11; i++) EXPECT_EQ(list_get(list, i), first[size_t(i - 1)]) << i;
  // Every element has its own slot: writing all of them leaves the others intact.
  for (int i = 1; i <= 3000; i++) {
    ASSERT_EQ(list_get(list, i), all[size_t(i - 1)]);
    ASSERT_EQ(list_index_of(list, all[size_t(i - 1)]), i);
    if (i >= 12) {
      ASSERT_EQ(static_cast<Payload*>(all[size_t(i - 1)])->a, i);
    }
  }
}

TEST_F(HandleListTest, FreeStackGrowthKeepsOrder) {
  for (int i = 0; i < 200; i++) list_add(list);
  for (int64_t i = 1; i <= 200; i++) ASSERT_EQ(list_remove(list, i), -1);
  for (int64_t i = 200; i >= 1; i--) ASSERT_EQ(list_add(list), i);
  EXPECT_EQ(list_add(list), 201);
}

// Element sizes that would misalign the next slot if slots were not rounded.
TEST(HandleListAlignment, ElementsAreSixteenByteAlignedWhateverTheirSize) {
  for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(4), uint64_t(8), uint64_t(10), uint64_t(12),
                        uint64_t(17), uint64_t(24), uint64_t(40), uint64_t(100)}) {
    HandleList* list = list_new(size);
    EXPECT_EQ(list->slot_size % 16, 0u);
    EXPECT_GE(list->slot_size, size + 8);
    for (int i = 1; i <= 40; i++) {
      ASSERT_EQ(list_add(list), i);
      auto* e = static_cast<uint8_t*>(list_get(list, i));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(e) % 16, 0u) << "size " << size << " index " << i;
      memset(e, 0xFF, size);  // a full element never reaches its trailer
      ASSERT_EQ(list_index_of(list, e), i);
    }
    list_free(list);
  }
}

// ---- allocation failures end the process -------------------------------------------------

std::atomic<int> calloc_calls_left{0};
std::atomic<size_t> calloc_fail_size{0};

// Fails every allocation once the countdown is used up.
void* calloc_counted(size_t count, size_t size) {
  if (calloc_calls_left.fetch_sub(1) <= 0) return nullptr;
  return calloc(count, size);
}

// Fails the allocations of element size calloc_fail_size (tables, stacks).
void* calloc_failing_size(size_t count, size_t size) {
  if (size == calloc_fail_size.load() && count > 1) return nullptr;
  return calloc(count, size);
}

class HandleListDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    runtime_reset();
    fake_dialogs_install();
    fake_dialogs_echo_to_stderr(true);
  }
  void TearDown() override { runtime_reset(); }
};

TEST_F(HandleListDeathTest, FailedBlockAllocationAlertsTwiceThenEndsWithOutOfMemory) {
  HandleList* list = list_new(20);  // slots of 20 + pad 4 + trailer 8 = 32 bytes
  calloc_calls_left = 0;
  handle_list_calloc = calloc_counted;
  EXPECT_EXIT(list_add(list), ::testing::ExitedWithCode(1),
              "BOX\\[Alert\\|list_add: failed to allocate new buffer, structure size:\\]\n"
              "BOX\\[Alert\\|32\\]\n"
              "BOX\\[Critical Error #1\\|Out of memory\\]");
  handle_list_allocator_reset();
  list_free(list);
}

TEST_F(HandleListDeathTest, FullBlockTableIsTreatedAsAFailedBlock) {
  HandleList* list = list_new(8);
  // Pretend 62 blocks exist: the next growth has no table entry left.
  list->block_count = HANDLE_LIST_MAX_BLOCKS;
  EXPECT_EXIT(list_add(list), ::testing::ExitedWithCode(1),
              "BOX\\[Alert\\|list_add: failed to allocate new buffer.*\\]\n.*"
              "BOX\\[Critical Error #1\\|Out of memory\\]");
  list->block_count = 1;
  list_free(list);
}

TEST_F(HandleListDeathTest, FailedIndexTableOrFreeStackGrowthEndsWithOutOfMemory) {
  HandleList* list = list_new(8);
  ASSERT_EQ(list_add(list), 1);
  calloc_fail_size = sizeof(uint8_t*);  // index tables and free stacks alike
  handle_list_calloc = calloc_failing_size;
  // The second add needs a bigger index table (capacity 1 -> 3).
  EXPECT_EXIT(list_add(list), ::testing::ExitedWithCode(1), "BOX\\[Critical Error #1\\|Out of memory\\]");
  // The first remove needs a free stack.
  EXPECT_EXIT(list_remove(list, 1), ::testing::ExitedWithCode(1), "BOX\\[Critical Error #1\\|Out of memory\\]");
  handle_list_allocator_reset();
  list_free(list);
}

// ---- threads -------------------------------------------------------------------------------

// Two writers add and remove on a locked list while readers look indices up
// without a lock. Readers must never see an index whose element address is
// missing, and an index must always name the same address.
TEST(HandleListThreads, LockFreeLookupDuringConcurrentAddsAndRemoves) {
  constexpr int kMaxIndex = 1 << 14;
  constexpr int kWriters = 2;
  constexpr int kReaders = 3;
  constexpr int kOpsPerWriter = 6000;
  HandleList* list = list_new_locked(sizeof(Payload));

  std::vector<std::atomic<int>> owner(kMaxIndex + 1);  // writer that holds the index, 0 when none
  for (auto& o : owner) o = 0;
  std::vector<std::atomic<void*>> address(kMaxIndex + 1);  // first address seen for each index
  for (auto& a : address) a = nullptr;
  std::atomic<int> writers_done{0};
  std::atomic<int64_t> sightings{0};
  std::atomic<int> failures{0};

  auto note_address = [&](int64_t index, void* p) {
    void* expected = nullptr;
    if (!address[size_t(index)].compare_exchange_strong(expected, p) && expected != p) failures++;
  };

  auto writer = [&](int me) {
    std::mt19937 rng(uint32_t(me) * 7919u);
    std::vector<int64_t> mine;
    for (int op = 0; op < kOpsPerWriter; op++) {
      if (mine.size() < 50 || rng() % 3 != 0) {
        int64_t index = list_add(list);
        if (index < 1 || index > kMaxIndex) {
          failures++;
          break;
        }
        if (owner[size_t(index)].exchange(me) != 0) failures++;  // handed out twice
        auto* e = static_cast<Payload*>(list_get(list, index));
        if (!e || !all_zero(e, sizeof(Payload))) failures++;
        if (e) {
          note_address(index, e);
          e->a = index;
          e->b = me;
        }
        mine.push_back(index);
      } else {
        size_t pick = rng() % mine.size();
        int64_t index = mine[pick];
        mine[pick] = mine.back();
        mine.pop_back();
        auto* e = static_cast<Payload*>(list_get(list, index));
        if (!e || e->a != index || e->b != me) failures++;
        owner[size_t(index)] = 0;
        if (list_remove(list, index) != -1) failures++;
      }
    }
    writers_done++;
  };

  auto reader = [&](int me) {
    std::mt19937 rng(uint32_t(me) * 104729u);
    // At least a few thousand lookups, however the threads are scheduled
    // (each writer leaves live elements behind, so some are found).
    for (int lookups = 0; writers_done.load() < kWriters || lookups < 5000; lookups++) {
      int64_t highest = list->highest.load(std::memory_order_acquire);
      int64_t index = int64_t(rng() % uint32_t(highest + 2));  // 0 and highest + 1 included
      void* p = list_get(list, index);
      if (!p) continue;
      if (index < 1 || reinterpret_cast<uintptr_t>(p) % 16 != 0) failures++;
      int64_t seen = list_index_of(list, p);
      if (seen != 0 && seen != index) failures++;
      note_address(index, p);
      sightings++;
    }
  };

  std::vector<std::thread> threads;
  for (int w = 1; w <= kWriters; w++) threads.emplace_back(writer, w);
  for (int r = 1; r <= kReaders; r++) threads.emplace_back(reader, r);
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(sightings.load(), 0);
  // Every index handed out still names the address it was first seen at.
  int64_t highest = list->highest.load();
  for (int64_t i = 1; i <= highest; i++) {
    void* first = address[size_t(i)].load();
    ASSERT_NE(first, nullptr) << i;
    void* now = list_get(list, i);
    if (now) {
      EXPECT_EQ(now, first) << i;
    }
  }
  list_free(list);
}

}  // namespace
