// Memory that one thread writes while another reads it without a lock.
//
// The shown page is the case in point: the program thread prints into its
// text cells, draws into its pixels and moves its cursor, and machine code
// and memory-block copies write into video memory, while the frame builder
// reads them on the event thread. Every store to such memory, and every load
// of it on the reading thread, goes through the functions here, as relaxed
// atomic accesses, and no lock is taken. On x86-64 a relaxed atomic load or
// store is the same instruction as a plain one, so the writers keep their
// speed; only the compiler's own widening into vector moves is given up,
// which the bulk functions below make good by moving 8-byte words.
//
// The bulk functions work on raw bytes and use the widest unit (8, 4, 2 or 1
// bytes) that both addresses allow, so 2-byte text cells and 4-byte pixels
// of aligned rows are always moved whole. Writer and reader may use different word sizes for
// the same bytes: a row of cells stored as 8-byte words and read cell by
// cell, pixels stored one byte at a time and read 8 bytes at a time. The C++
// memory model gives no meaning to atomic accesses of different sizes that
// overlap, so for those this code relies on the machine and the compiler,
// not on the language:
//   - every access is naturally aligned and at most 8 bytes wide, and
//     x86-64 performs such an access as one indivisible access, whatever
//     size other accesses to the same bytes have: each byte a reader gets
//     is one that some store wrote (old or new), never a mixture of bits;
//   - GCC and Clang emit each relaxed atomic access as one move of its own
//     width: they neither split one nor merge two (the standard would let
//     them merge; neither does);
//   - ThreadSanitizer reports a race only where one of the two accesses is
//     not atomic, whatever their sizes, so it sees every mixed pair here
//     as race-free.
// Nothing orders one word against another: a reader may see a later word of
// a fill before an earlier one, and a wide load may take bytes of two
// stores. The runtime's own stores keep each text cell and each 32-bit pixel
// in one access, so a reader sees it whole; machine code and copies between
// addresses of different alignment may store one byte at a time, and a
// reader may then see a cell half changed. A frame built meanwhile shows
// part of a statement's drawing; the next frame shows all of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if !defined(__x86_64__)
#error "shared_words relies on x86-64 accesses of mixed sizes (see above)"
#endif

// A store of one field or cell that another thread reads.
template <typename T>
inline void shared_store(T& word, std::type_identity_t<T> value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

// A load of one field or cell that another thread writes.
template <typename T>
inline T shared_load(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}

// Stores 8 bytes at an 8-byte aligned address (four text cells, for one).
inline void shared_store_word(void* at, uint64_t value) {
  typedef uint64_t __attribute__((may_alias)) word;
  __atomic_store_n(static_cast<word*>(at), value, __ATOMIC_RELAXED);
}

// Stores 4 bytes at a 4-byte aligned address (a 32-bit pixel, for one).
inline void shared_store_u32(void* at, uint32_t value) {
  typedef uint32_t __attribute__((may_alias)) word;
  __atomic_store_n(static_cast<word*>(at), value, __ATOMIC_RELAXED);
}

// Stores the low `bytes` bytes (1, 2 or 4) of value at any address: one
// word where the address is aligned to it, else byte by byte (machine code
// stores words at odd addresses).
inline void shared_store_bytes(void* at, uint32_t value, size_t bytes) {
  auto* p = static_cast<uint8_t*>(at);
  if ((uintptr_t(p) & (bytes - 1)) == 0) {
    typedef uint16_t __attribute__((may_alias)) half;
    if (bytes == 4) shared_store_u32(p, value);
    else if (bytes == 2) __atomic_store_n(reinterpret_cast<half*>(p), uint16_t(value), __ATOMIC_RELAXED);
    else __atomic_store_n(p, uint8_t(value), __ATOMIC_RELAXED);
    return;
  }
  for (size_t i = 0; i < bytes; ++i) __atomic_store_n(p + i, uint8_t(value >> (8 * i)), __ATOMIC_RELAXED);
}

// Copies bytes into shared memory, from shared or private memory; the two
// may overlap (as for memmove).
void shared_copy(void* to, const void* from, size_t bytes);

// Fills count bytes, 2-byte cells (2-byte aligned) or 4-byte pixels (4-byte
// aligned) with one value: 8-byte words where aligned, single units at the
// ends.
void shared_fill8(uint8_t* bytes, size_t count, uint8_t value);
void shared_fill16(uint16_t* cells, size_t count, uint16_t value);
void shared_fill32(uint32_t* pixels, size_t count, uint32_t value);

// Reads bytes that another thread writes into private memory: the loads
// are atomic, the stores plain (fastest when both addresses have the same
// alignment modulo 8).
void shared_read(void* to, const void* from, size_t bytes);
