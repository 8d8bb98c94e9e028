// Relaxed atomic stores and loads of shared memory (see shared_words.h).
#include "runtime/core/shared_words.h"

#include <cstring>

namespace {

typedef SharedUnit<8>::type word8;
typedef SharedUnit<4>::type word4;
typedef SharedUnit<2>::type word2;

template <typename T>
inline T load_atomic(const uint8_t* at) {
  return __atomic_load_n(reinterpret_cast<const T*>(at), __ATOMIC_RELAXED);
}

template <typename T>
inline void store_atomic(uint8_t* at, T value) {
  __atomic_store_n(reinterpret_cast<T*>(at), value, __ATOMIC_RELAXED);
}

// The lowest set bit of x (x != 0).
inline size_t low_bit(uintptr_t x) { return size_t(x & (~x + 1)); }

// The largest power of two, at most unit, that is at most n (n >= 1).
inline size_t unit_within(size_t unit, size_t n) {
  while (unit > n) unit >>= 1;
  return unit;
}

// ---- moves with atomic loads ------------------------------------------------------------------

// Moves one unit of 1, 2, 4 or 8 bytes, both addresses aligned to it: an
// atomic load, and an atomic store where the destination is shared too.
template <bool StoreShared>
inline void move_unit(uint8_t* d, const uint8_t* s, size_t unit) {
  switch (unit) {
    case 8: {
      const uint64_t v = load_atomic<word8>(s);
      if (StoreShared) store_atomic<word8>(d, v);
      else std::memcpy(d, &v, 8);
      break;
    }
    case 4: {
      const uint32_t v = load_atomic<word4>(s);
      if (StoreShared) store_atomic<word4>(d, v);
      else std::memcpy(d, &v, 4);
      break;
    }
    case 2: {
      const uint16_t v = load_atomic<word2>(s);
      if (StoreShared) store_atomic<word2>(d, v);
      else std::memcpy(d, &v, 2);
      break;
    }
    default: {
      const uint8_t v = __atomic_load_n(s, __ATOMIC_RELAXED);
      if (StoreShared) __atomic_store_n(d, v, __ATOMIC_RELAXED);
      else *d = v;
      break;
    }
  }
}

// Moves n bytes front to back in units as large as the common alignment of
// the two addresses allows (up to 8 bytes); smaller units before the first
// aligned address and after the last whole unit.
template <bool StoreShared>
void move_forward(uint8_t* d, const uint8_t* s, size_t n) {
  const size_t common = low_bit((uintptr_t(d) ^ uintptr_t(s)) | 8);
  size_t i = 0;
  while (i < n && (uintptr_t(d + i) & (common - 1)) != 0) {
    const size_t unit = unit_within(low_bit(uintptr_t(d + i)), n - i);
    move_unit<StoreShared>(d + i, s + i, unit);
    i += unit;
  }
  if (common == 8) {
    for (; i + 32 <= n; i += 32) {
      const uint64_t w0 = load_atomic<word8>(s + i);
      const uint64_t w1 = load_atomic<word8>(s + i + 8);
      const uint64_t w2 = load_atomic<word8>(s + i + 16);
      const uint64_t w3 = load_atomic<word8>(s + i + 24);
      if (StoreShared) {
        store_atomic<word8>(d + i, w0);
        store_atomic<word8>(d + i + 8, w1);
        store_atomic<word8>(d + i + 16, w2);
        store_atomic<word8>(d + i + 24, w3);
      } else {
        std::memcpy(d + i, &w0, 8);
        std::memcpy(d + i + 8, &w1, 8);
        std::memcpy(d + i + 16, &w2, 8);
        std::memcpy(d + i + 24, &w3, 8);
      }
    }
  }
  for (; i + common <= n; i += common) move_unit<StoreShared>(d + i, s + i, common);
  while (i < n) {
    const size_t unit = unit_within(common, n - i);
    move_unit<StoreShared>(d + i, s + i, unit);
    i += unit;
  }
}

// The same back to front, for a destination above an overlapping source.
void move_backward(uint8_t* d, const uint8_t* s, size_t n) {
  const size_t common = low_bit((uintptr_t(d) ^ uintptr_t(s)) | 8);
  size_t j = n;
  while (j > 0 && (uintptr_t(d + j) & (common - 1)) != 0) {
    const size_t unit = unit_within(low_bit(uintptr_t(d + j)), j);
    j -= unit;
    move_unit<true>(d + j, s + j, unit);
  }
  for (; j >= common; j -= common) move_unit<true>(d + j - common, s + j - common, common);
  while (j > 0) {
    const size_t unit = unit_within(common, j);
    j -= unit;
    move_unit<true>(d + j, s + j, unit);
  }
}

// ---- moves with plain loads -------------------------------------------------------------------

// 8 bytes loaded plainly at any alignment (one unaligned move).
inline uint64_t load_plain(const uint8_t* s) {
  uint64_t v;
  std::memcpy(&v, s, 8);
  return v;
}

// Stores `unit` bytes (1, 2, 4 or 8; d aligned to it) loaded plainly from s
// at any alignment.
inline void store_unit_from(uint8_t* d, const uint8_t* s, size_t unit) {
  switch (unit) {
    case 8: {
      uint64_t v;
      std::memcpy(&v, s, 8);
      store_atomic<word8>(d, v);
      break;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, s, 4);
      store_atomic<word4>(d, v);
      break;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, s, 2);
      store_atomic<word2>(d, v);
      break;
    }
    default:
      __atomic_store_n(d, *s, __ATOMIC_RELAXED);
      break;
  }
}

// Front to back, aligned on the destination: its head in rising units up to
// the first 8-byte boundary, then 8-byte words (four at a time, each word
// loaded before any is stored, so a source just above the destination is
// read before it is overwritten), then the tail in falling units.
void plain_forward(uint8_t* d, const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n && (uintptr_t(d + i) & 7) != 0) {
    const size_t unit = unit_within(low_bit(uintptr_t(d + i)), n - i);
    store_unit_from(d + i, s + i, unit);
    i += unit;
  }
  for (; i + 32 <= n; i += 32) {
    const uint64_t w0 = load_plain(s + i), w1 = load_plain(s + i + 8);
    const uint64_t w2 = load_plain(s + i + 16), w3 = load_plain(s + i + 24);
    store_atomic<word8>(d + i, w0);
    store_atomic<word8>(d + i + 8, w1);
    store_atomic<word8>(d + i + 16, w2);
    store_atomic<word8>(d + i + 24, w3);
  }
  for (; i + 8 <= n; i += 8) store_unit_from(d + i, s + i, 8);
  while (i < n) {
    const size_t unit = unit_within(4, n - i);
    store_unit_from(d + i, s + i, unit);
    i += unit;
  }
}

// Back to front, for a destination above an overlapping source: the tail
// down to the last 8-byte boundary, then words, then the head.
void plain_backward(uint8_t* d, const uint8_t* s, size_t n) {
  size_t j = n;
  while (j > 0 && (uintptr_t(d + j) & 7) != 0) {
    const size_t unit = unit_within(low_bit(uintptr_t(d + j)), j);
    j -= unit;
    store_unit_from(d + j, s + j, unit);
  }
  for (; j >= 32; j -= 32) {
    const uint64_t w0 = load_plain(s + j - 32), w1 = load_plain(s + j - 24);
    const uint64_t w2 = load_plain(s + j - 16), w3 = load_plain(s + j - 8);
    store_atomic<word8>(d + j - 8, w3);
    store_atomic<word8>(d + j - 16, w2);
    store_atomic<word8>(d + j - 24, w1);
    store_atomic<word8>(d + j - 32, w0);
  }
  for (; j >= 8; j -= 8) store_unit_from(d + j - 8, s + j - 8, 8);
  while (j > 0) {
    const size_t unit = unit_within(low_bit(uintptr_t(d + j)), j);
    j -= unit;
    store_unit_from(d + j, s + j, unit);
  }
}

// Fills count units of T (aligned to T) with value: single units up to the
// first 8-byte boundary, then 8-byte words four at a time, then the rest.
template <typename T>
void fill_units(T* units, size_t count, T value) {
  size_t i = 0;
  for (; i < count && (uintptr_t(units + i) & 7) != 0; ++i) shared_unit_store(units + i, value);
  uint64_t word = value;
  for (size_t bits = sizeof(T) * 8; bits < 64; bits *= 2) word |= word << bits;
  constexpr size_t per_word = 8 / sizeof(T);
  auto* w = reinterpret_cast<uint8_t*>(units);
  for (; i + 4 * per_word <= count; i += 4 * per_word) {
    store_atomic<word8>(w + i * sizeof(T), word);
    store_atomic<word8>(w + (i + per_word) * sizeof(T), word);
    store_atomic<word8>(w + (i + 2 * per_word) * sizeof(T), word);
    store_atomic<word8>(w + (i + 3 * per_word) * sizeof(T), word);
  }
  for (; i + per_word <= count; i += per_word) store_atomic<word8>(w + i * sizeof(T), word);
  for (; i < count; ++i) shared_unit_store(units + i, value);
}

}  // namespace

void shared_copy(SharedMem<uint8_t> to, const void* from, size_t bytes) {
  if (bytes == 0) return;
  plain_forward(shared_mem_plain(to), static_cast<const uint8_t*>(from), bytes);
}

void shared_move_by_writer(SharedMem<uint8_t> to, SharedMem<uint8_t> from, size_t bytes) {
  uint8_t* d = shared_mem_plain(to);
  const uint8_t* s = shared_mem_plain(from);
  if (bytes == 0 || d == s) return;
  if (d < s || d >= s + bytes) plain_forward(d, s, bytes);
  else plain_backward(d, s, bytes);
}

void shared_move(SharedMem<uint8_t> to, SharedMem<uint8_t> from, size_t bytes) {
  uint8_t* d = shared_mem_plain(to);
  const uint8_t* s = shared_mem_plain(from);
  if (bytes == 0 || d == s) return;
  if (d < s || d >= s + bytes) move_forward<true>(d, s, bytes);
  else move_backward(d, s, bytes);
}

void shared_read(void* to, SharedMem<uint8_t> from, size_t bytes) {
  move_forward<false>(static_cast<uint8_t*>(to), shared_mem_plain(from), bytes);
}

void shared_fill8(SharedMem<uint8_t> bytes, size_t count, uint8_t value) {
  fill_units(shared_mem_plain(bytes), count, value);
}

void shared_fill16(SharedMem<uint16_t> cells, size_t count, uint16_t value) {
  fill_units(shared_mem_plain(cells), count, value);
}

void shared_fill32(SharedMem<uint32_t> pixels, size_t count, uint32_t value) {
  fill_units(shared_mem_plain(pixels), count, value);
}
