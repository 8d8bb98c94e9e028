// Memory that one thread writes while another reads it without a lock.
//
// The shown page is the case in point: the program thread prints into its
// text cells and moves its cursor while the frame builder reads both on the
// event thread. Every store to such memory, and every load of it on the
// reading thread, goes through the functions here, as relaxed atomic
// accesses: the reader sees each word either old or new, never torn and
// never a data race, and no lock is taken. On x86-64 a relaxed atomic load or
// store is the same instruction as a plain one, so the writers keep their
// speed; only the compiler's own widening into vector moves is given up,
// which the bulk functions below make good by moving 8-byte words.
//
// The bulk functions work on raw bytes and use the widest unit (8, 4, 2 or 1
// bytes) that both addresses allow, so 2-byte text cells are always moved
// whole. Word sizes may differ between writer and reader (a row of cells
// stored as 8-byte words, read cell by cell): each access is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// Copies bytes into shared memory, from shared or private memory; the two
// may overlap (as for memmove).
void shared_copy(void* to, const void* from, size_t bytes);

// Fills count 2-byte cells (2-byte aligned) with one value.
void shared_fill16(uint16_t* cells, size_t count, uint16_t value);

// Reads bytes that another thread writes into private memory: the loads
// are atomic, the stores plain (fastest when both addresses have the same
// alignment modulo 8).
void shared_read(void* to, const void* from, size_t bytes);
