// Stores and loads of memory another thread reads or writes: the moves (by
// the writer, with shared loads, from private memory), the fills (bytes,
// cells, pixels), the single stores and loads of 1 to 4 bytes and the reads
// give the bytes that memmove, a plain fill and memcpy give, for every
// alignment of both ends, both directions of overlap and lengths around the
// word sizes, and write nothing outside their range.
#include "runtime/core/shared_words.h"

#include <gtest/gtest.h>

#include <cstring>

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
