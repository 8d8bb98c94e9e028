// Relaxed atomic stores and loads of shared memory (see shared_words.h).
#include "runtime/core/shared_words.h"

#include <cstring>

namespace {

typedef SharedUnit<8>::type word8;
typedef SharedUnit<4>::type word4;
typedef SharedUnit<2>::type word2;

// Every load that the moves and reads make of their source, whatever its
// width: the one place where they touch memory that may not be theirs.
template <typename T>
inline T load_atomic(const uint8_t* at) {
#if defined(SHARED_WORDS_OBSERVE_LOADS)
  shared_words_observe_load(at, sizeof(T));
#endif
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

// Loads one unit of 1, 2, 4 or 8 bytes from s at any address, with atomic
// loads only inside the unit's own bytes: one load where s is aligned to
// the unit, else byte by byte (the ends of a move; the middle goes by words).
inline uint64_t load_unit(const uint8_t* s, size_t unit) {
  if ((uintptr_t(s) & (unit - 1)) == 0) {
    switch (unit) {
      case 8: return load_atomic<word8>(s);
      case 4: return load_atomic<word4>(s);
      case 2: return load_atomic<word2>(s);
      default: return load_atomic<uint8_t>(s);
    }
  }
  uint64_t v = 0;
  for (size_t b = 0; b < unit; ++b) v |= uint64_t(load_atomic<uint8_t>(s + b)) << (8 * b);
  return v;
}

// Stores the low `unit` bytes of v at d (aligned to the unit): an atomic
// store where the destination is shared, else a plain one.
template <bool StoreShared>
inline void store_unit(uint8_t* d, uint64_t v, size_t unit) {
  switch (unit) {
    case 8:
      if (StoreShared) store_atomic<word8>(d, v);
      else std::memcpy(d, &v, 8);
      break;
    case 4:
      if (StoreShared) store_atomic<word4>(d, uint32_t(v));
      else { const uint32_t u = uint32_t(v); std::memcpy(d, &u, 4); }
      break;
    case 2:
      if (StoreShared) store_atomic<word2>(d, uint16_t(v));
      else { const uint16_t u = uint16_t(v); std::memcpy(d, &u, 2); }
      break;
    default:
      if (StoreShared) __atomic_store_n(d, uint8_t(v), __ATOMIC_RELAXED);
      else *d = uint8_t(v);
      break;
  }
}

// The largest unit (at most 8 bytes) that d is aligned to.
inline size_t unit_of(const uint8_t* d) { return low_bit(uintptr_t(d) | 8); }

// Moves n bytes front to back in units aligned on the destination, each
// loaded before it is stored (the ends of a move).
template <bool StoreShared>
void move_units_up(uint8_t* d, const uint8_t* s, size_t n) {
  for (size_t i = 0; i < n;) {
    const size_t unit = unit_within(unit_of(d + i), n - i);
    store_unit<StoreShared>(d + i, load_unit(s + i, unit), unit);
    i += unit;
  }
}

// The same back to front.
void move_units_down(uint8_t* d, const uint8_t* s, size_t n) {
  for (size_t j = n; j > 0;) {
    const size_t unit = unit_within(unit_of(d + j), j);
    j -= unit;
    store_unit<true>(d + j, load_unit(s + j, unit), unit);
  }
}

// The 8 source bytes that start K bytes into the aligned word lo and run on
// into the next aligned word hi (K 1 to 7). K is a constant: shifts by a
// register cost several instructions each on x86-64.
template <unsigned K>
inline uint64_t joined(uint64_t lo, uint64_t hi) {
  return (lo >> (8 * K)) | (hi << (64 - 8 * K));
}

// The words of a forward move whose source lies K bytes past the
// destination's alignment, from i (d + i 8-byte aligned, i >= K) while the
// source word above the next destination word ends inside the n bytes:
// the destination word at d + i takes the top 8 - K bytes of the source
// word at s + i - K and the low K of the next. Each source word is loaded
// before the store that could overwrite it. Answers where it stopped.
template <bool StoreShared, unsigned K>
size_t words_forward(uint8_t* d, const uint8_t* s, size_t i, size_t n) {
  if (i + 16 > n + K) return i;
  const uint8_t* w = s + i - K;
  uint64_t lo = load_atomic<word8>(w);
  for (; i + 40 <= n + K; i += 32, w += 32) {
    const uint64_t h0 = load_atomic<word8>(w + 8), h1 = load_atomic<word8>(w + 16);
    const uint64_t h2 = load_atomic<word8>(w + 24), h3 = load_atomic<word8>(w + 32);
    store_unit<StoreShared>(d + i, joined<K>(lo, h0), 8);
    store_unit<StoreShared>(d + i + 8, joined<K>(h0, h1), 8);
    store_unit<StoreShared>(d + i + 16, joined<K>(h1, h2), 8);
    store_unit<StoreShared>(d + i + 24, joined<K>(h2, h3), 8);
    lo = h3;
  }
  for (; i + 16 <= n + K; i += 8, w += 8) {
    const uint64_t hi = load_atomic<word8>(w + 8);
    store_unit<StoreShared>(d + i, joined<K>(lo, hi), 8);
    lo = hi;
  }
  return i;
}

// The same back to front, from j (d + j 8-byte aligned, the source word at
// s + j - K inside the range) while the source word below the next
// destination word starts inside it: the destination word that ends at
// d + j takes the top 8 - K bytes of the word at s + j - 8 - K and the low
// K of the word at s + j - K. Answers where it stopped.
template <unsigned K>
size_t words_backward(uint8_t* d, const uint8_t* s, size_t j) {
  if (j < 8 + K) return j;
  const uint8_t* w = s + j - K;
  uint64_t hi = load_atomic<word8>(w);
  for (; j >= 32 + K; j -= 32, w -= 32) {
    const uint64_t l0 = load_atomic<word8>(w - 8), l1 = load_atomic<word8>(w - 16);
    const uint64_t l2 = load_atomic<word8>(w - 24), l3 = load_atomic<word8>(w - 32);
    store_atomic<word8>(d + j - 8, joined<K>(l0, hi));
    store_atomic<word8>(d + j - 16, joined<K>(l1, l0));
    store_atomic<word8>(d + j - 24, joined<K>(l2, l1));
    store_atomic<word8>(d + j - 32, joined<K>(l3, l2));
    hi = l3;
  }
  for (; j >= 8 + K; j -= 8, w -= 8) {
    const uint64_t lo = load_atomic<word8>(w - 8);
    store_atomic<word8>(d + j - 8, joined<K>(lo, hi));
    hi = lo;
  }
  return j;
}

// Moves n bytes front to back (a destination below an overlapping source)
// with atomic loads of the source, which another thread may write: aligned
// 8-byte stores on the destination and aligned 8-byte loads on the source,
// whatever the two addresses are modulo 8. Where they differ by k bytes,
// each destination word is put together by shifts from the two source words
// it spans; only words wholly inside the source range are loaded (a word
// beyond it may be memory of someone else), so the head runs on in units
// until the source word under the first destination word starts inside.
// Each word is loaded before the store that could overwrite it.
template <bool StoreShared>
void move_forward(uint8_t* d, const uint8_t* s, size_t n) {
  const size_t k = (uintptr_t(s) - uintptr_t(d)) & 7;
  size_t head = (0 - uintptr_t(d)) & 7;
  if (head < k) head += 8;
  if (head > n) head = n;
  move_units_up<StoreShared>(d, s, head);
  size_t i = head;
  if (k == 0) {
    for (; i + 32 <= n; i += 32) {
      const uint64_t w0 = load_atomic<word8>(s + i), w1 = load_atomic<word8>(s + i + 8);
      const uint64_t w2 = load_atomic<word8>(s + i + 16), w3 = load_atomic<word8>(s + i + 24);
      store_unit<StoreShared>(d + i, w0, 8);
      store_unit<StoreShared>(d + i + 8, w1, 8);
      store_unit<StoreShared>(d + i + 16, w2, 8);
      store_unit<StoreShared>(d + i + 24, w3, 8);
    }
  } else {
    switch (k) {
      case 1: i = words_forward<StoreShared, 1>(d, s, i, n); break;
      case 2: i = words_forward<StoreShared, 2>(d, s, i, n); break;
      case 3: i = words_forward<StoreShared, 3>(d, s, i, n); break;
      case 4: i = words_forward<StoreShared, 4>(d, s, i, n); break;
      case 5: i = words_forward<StoreShared, 5>(d, s, i, n); break;
      case 6: i = words_forward<StoreShared, 6>(d, s, i, n); break;
      default: i = words_forward<StoreShared, 7>(d, s, i, n); break;
    }
  }
  for (; k == 0 && i + 8 <= n; i += 8) store_unit<StoreShared>(d + i, load_atomic<word8>(s + i), 8);
  move_units_up<StoreShared>(d + i, s + i, n - i);
}

// The same back to front, for a destination above an overlapping source:
// the tail runs down in units until the destination is 8-byte aligned and
// the source word above the last destination word ends inside the range.
void move_backward(uint8_t* d, const uint8_t* s, size_t n) {
  const size_t k = (uintptr_t(s) - uintptr_t(d)) & 7;
  size_t tail = uintptr_t(d + n) & 7;
  if (k != 0 && tail < 8 - k) tail += 8;
  if (tail > n) tail = n;
  size_t j = n - tail;
  move_units_down(d + j, s + j, tail);
  if (k == 0) {
    for (; j >= 32; j -= 32) {
      const uint64_t w0 = load_atomic<word8>(s + j - 32), w1 = load_atomic<word8>(s + j - 24);
      const uint64_t w2 = load_atomic<word8>(s + j - 16), w3 = load_atomic<word8>(s + j - 8);
      store_atomic<word8>(d + j - 8, w3);
      store_atomic<word8>(d + j - 16, w2);
      store_atomic<word8>(d + j - 24, w1);
      store_atomic<word8>(d + j - 32, w0);
    }
    for (; j >= 8; j -= 8) store_atomic<word8>(d + j - 8, load_atomic<word8>(s + j - 8));
  } else {
    switch (k) {
      case 1: j = words_backward<1>(d, s, j); break;
      case 2: j = words_backward<2>(d, s, j); break;
      case 3: j = words_backward<3>(d, s, j); break;
      case 4: j = words_backward<4>(d, s, j); break;
      case 5: j = words_backward<5>(d, s, j); break;
      case 6: j = words_backward<6>(d, s, j); break;
      default: j = words_backward<7>(d, s, j); break;
    }
  }
  move_units_down(d, s, j);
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
