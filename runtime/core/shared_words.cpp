// Relaxed atomic stores and loads of shared memory (see shared_words.h).
#include "runtime/core/shared_words.h"

#include <cstring>

namespace {

typedef uint64_t __attribute__((may_alias)) word8;
typedef uint32_t __attribute__((may_alias)) word4;
typedef uint16_t __attribute__((may_alias)) word2;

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
    // Four words at a time: scrolling a text screen lives on this loop.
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

}  // namespace

void shared_copy(void* to, const void* from, size_t bytes) {
  uint8_t* d = static_cast<uint8_t*>(to);
  const uint8_t* s = static_cast<const uint8_t*>(from);
  if (bytes == 0 || d == s) return;
  if (d < s || d >= s + bytes) move_forward<true>(d, s, bytes);
  else move_backward(d, s, bytes);
}

namespace {

// Fills count units of T (aligned to T) with value: single units up to the
// first 8-byte boundary, then 8-byte words four at a time, then the rest.
template <typename T>
void fill_units(T* units, size_t count, T value) {
  size_t i = 0;
  for (; i < count && (uintptr_t(units + i) & 7) != 0; ++i) shared_store(units[i], value);
  uint64_t word = value;
  for (size_t bits = sizeof(T) * 8; bits < 64; bits *= 2) word |= word << bits;
  constexpr size_t per_word = 8 / sizeof(T);
  for (; i + 4 * per_word <= count; i += 4 * per_word) {
    shared_store_word(units + i, word);
    shared_store_word(units + i + per_word, word);
    shared_store_word(units + i + 2 * per_word, word);
    shared_store_word(units + i + 3 * per_word, word);
  }
  for (; i + per_word <= count; i += per_word) shared_store_word(units + i, word);
  for (; i < count; ++i) shared_store(units[i], value);
}

}  // namespace

void shared_fill8(uint8_t* bytes, size_t count, uint8_t value) { fill_units(bytes, count, value); }

void shared_fill16(uint16_t* cells, size_t count, uint16_t value) { fill_units(cells, count, value); }

void shared_fill32(uint32_t* pixels, size_t count, uint32_t value) {
  fill_units(pixels, count, value);
}

void shared_read(void* to, const void* from, size_t bytes) {
  move_forward<false>(static_cast<uint8_t*>(to), static_cast<const uint8_t*>(from), bytes);
}
