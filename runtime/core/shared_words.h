// Memory that one thread writes while another reads it without a lock, and
// the types that make every access to it a shared one.
//
// The shown page is the case in point: the program thread prints into its
// text cells, draws into its pixels and moves its cursor, and machine code
// and memory-block copies write into video memory, while the frame builder
// reads them on the event thread (and, in mode 10, rewrites palette entries
// the program also reads). Such memory is reached only through SharedMem (a
// pointer) and SharedWord (a field of a record): their loads and stores are
// relaxed atomic accesses, and they have no other way in, so a plain
// `p[i] = v` or `v = p[i]` into shared memory does not compile. No lock is
// taken anywhere.
//
// What a relaxed access costs: on x86-64 a single relaxed atomic load or
// store is the same instruction as a plain one, but the compiler may not
// widen a loop of them into vector moves, and a loop of single stores runs
// at the speed of single stores. Loops over whole runs therefore use the
// bulk functions below, which move aligned 8-byte words; and memory that no
// other thread can reach at the moment (an image that is not shown) is
// worked on through PrivateMem, the same interface with plain accesses,
// which the compiler widens freely.
//
// Word sizes may differ between writer and reader: a row of cells stored as
// 8-byte words and read cell by cell, pixels stored one byte at a time and
// read 8 bytes at a time. The C++ memory model gives no meaning to atomic
// accesses of different sizes that overlap, so for those this code relies on
// the machine and the compiler, not on the language:
//   - every atomic access is naturally aligned and at most 8 bytes wide, and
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
// inside one access, so a reader sees it whole; machine code may store a
// word at an odd address byte by byte, and a reader may then see a cell half
// changed. A frame built meanwhile shows part of a statement's drawing; the
// next frame shows all of it.
//
// Loads by the writer: where the calling thread is the only one that writes
// some memory (the program thread and pixels, cells and video memory), its
// own loads of that memory race with nothing, since the other thread only
// reads. The bulk functions named `_by_writer` load plainly for that reason
// (the fastest loads, at any alignment); the others load atomically and
// serve memory that another thread writes too (palettes, the BIOS data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if !defined(__x86_64__)
#error "shared_words relies on x86-64 accesses of mixed sizes (see above)"
#endif

// ---- the units ----------------------------------------------------------------------------------

// The integer of each access width, allowed to alias any other type: the
// same bytes are reached as bytes, cells, pixels and words.
template <size_t Bytes>
struct SharedUnit;
template <>
struct SharedUnit<1> {
  typedef uint8_t __attribute__((may_alias)) type;
};
template <>
struct SharedUnit<2> {
  typedef uint16_t __attribute__((may_alias)) type;
};
template <>
struct SharedUnit<4> {
  typedef uint32_t __attribute__((may_alias)) type;
};
template <>
struct SharedUnit<8> {
  typedef uint64_t __attribute__((may_alias)) type;
};

template <typename T>
concept SharedScalar = std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 ||
                                                 sizeof(T) == 4 || sizeof(T) == 8);

// A relaxed atomic load or store of the T at `at` (aligned to T).
template <SharedScalar T>
inline T shared_unit_load(const T* at) {
  using U = typename SharedUnit<sizeof(T)>::type;
  return T(__atomic_load_n(reinterpret_cast<const U*>(at), __ATOMIC_RELAXED));
}
template <SharedScalar T>
inline void shared_unit_store(T* at, T value) {
  using U = typename SharedUnit<sizeof(T)>::type;
  __atomic_store_n(reinterpret_cast<U*>(at), U(value), __ATOMIC_RELAXED);
}

// ---- a field of a record ----------------------------------------------------------------------

// One field that another thread reads (the cursor words of an image record):
// the same size and alignment as T, reached only through load and store.
// Records that hold one stay trivially copyable, so a whole record may still
// be copied where no other thread reads it.
template <SharedScalar T>
class SharedWord {
 public:
  T load() const { return shared_unit_load(&value_); }
  void store(T value) { shared_unit_store(&value_, value); }

 private:
  T value_;
};

// ---- a pointer into shared memory -----------------------------------------------------------

template <SharedScalar T>
class SharedMem;

// The SharedMem over p (null stays null).
template <SharedScalar T>
SharedMem<T> shared_mem(T* p);

// The plain pointer behind a SharedMem. Only where no other thread can reach
// the bytes at the moment, and the name at the call says why: memory being
// allocated or freed, an image no other thread reads (image_private_pixels),
// the program's own ranges of the conventional memory (cmem_private), and
// the bulk functions here.
template <SharedScalar T>
T* shared_mem_plain(SharedMem<T> p);

// A pointer to units of T in memory that another thread reads: 8 bytes, like
// the plain pointer it holds, and as cheap to pass and copy. Indexing,
// offsets and comparisons work as for pointers; every access is a relaxed
// atomic load or store of one aligned unit.
template <SharedScalar T>
class SharedMem {
 public:
  SharedMem() = default;  // trivial: a zeroed record holds null pointers

  T load(size_t i) const { return shared_unit_load(at_ + i); }
  void store(size_t i, T value) const { shared_unit_store(at_ + i, value); }
  // The same with order, for a ring's head and tail words: what was stored
  // before a store_release is seen by a thread after its load_acquire of the
  // stored value.
  T load_acquire(size_t i) const {
    using U = typename SharedUnit<sizeof(T)>::type;
    return T(__atomic_load_n(reinterpret_cast<const U*>(at_ + i), __ATOMIC_ACQUIRE));
  }
  void store_release(size_t i, T value) const {
    using U = typename SharedUnit<sizeof(T)>::type;
    __atomic_store_n(reinterpret_cast<U*>(at_ + i), U(value), __ATOMIC_RELEASE);
  }

  // The same bytes as units of U (pixels of a byte page as 32-bit words, a
  // text page's bytes as cells).
  template <SharedScalar U>
  SharedMem<U> as() const {
    SharedMem<U> p;
    p.at_ = reinterpret_cast<U*>(at_);
    return p;
  }
  // Any SharedMem is one of bytes too, as any pointer is a void pointer.
  operator SharedMem<uint8_t>() const
    requires(!std::is_same_v<T, uint8_t>)
  {
    return as<uint8_t>();
  }

  SharedMem operator+(ptrdiff_t n) const { return from(at_ + n); }
  SharedMem operator-(ptrdiff_t n) const { return from(at_ - n); }
  SharedMem& operator+=(ptrdiff_t n) {
    at_ += n;
    return *this;
  }
  ptrdiff_t operator-(SharedMem other) const { return at_ - other.at_; }
  bool operator==(const SharedMem& other) const = default;
  explicit operator bool() const { return at_ != nullptr; }

  // The address as a number: memory blocks keep their ranges so, and the
  // bulk functions choose their units by it.
  uintptr_t address() const { return reinterpret_cast<uintptr_t>(at_); }

 private:
  template <SharedScalar U>
  friend class SharedMem;
  friend SharedMem shared_mem<T>(T* p);
  friend T* shared_mem_plain<T>(SharedMem p);

  static SharedMem from(T* p) {
    SharedMem s;
    s.at_ = p;
    return s;
  }

  T* at_;
};

template <SharedScalar T>
inline SharedMem<T> shared_mem(T* p) {
  return SharedMem<T>::from(p);
}

template <SharedScalar T>
inline T* shared_mem_plain(SharedMem<T> p) {
  return p.at_;
}

static_assert(sizeof(SharedMem<uint8_t>) == 8 && alignof(SharedMem<uint8_t>) == 8);
static_assert(std::is_trivially_copyable_v<SharedMem<uint32_t>> &&
              std::is_standard_layout_v<SharedMem<uint32_t>>);
static_assert(sizeof(SharedWord<int16_t>) == 2 && alignof(SharedWord<int16_t>) == 2 &&
              std::is_trivially_copyable_v<SharedWord<int16_t>>);

// The interface of SharedMem over memory no other thread can reach at the
// moment: plain loads and stores, which the compiler may widen. A loop
// written once for either type (a template or a generic lambda) serves a
// shown page and a private image alike (image_pixels_visit, image.h).
template <SharedScalar T>
class PrivateMem {
 public:
  PrivateMem() = default;
  explicit PrivateMem(T* at) : at_(at) {}

  T load(size_t i) const { return at_[i]; }
  void store(size_t i, T value) const { at_[i] = value; }

  template <SharedScalar U>
  PrivateMem<U> as() const {
    return PrivateMem<U>(reinterpret_cast<U*>(at_));
  }

  PrivateMem operator+(ptrdiff_t n) const { return PrivateMem(at_ + n); }
  ptrdiff_t operator-(PrivateMem other) const { return at_ - other.at_; }
  explicit operator bool() const { return at_ != nullptr; }
  uintptr_t address() const { return reinterpret_cast<uintptr_t>(at_); }

  T* plain() const { return at_; }

 private:
  T* at_;
};

// ---- single accesses of any alignment --------------------------------------------------------

// The unsigned integer of an access of Bytes bytes (1, 2 or 4).
template <size_t Bytes>
using SharedBytesUnit =
    std::conditional_t<Bytes == 1, uint8_t, std::conditional_t<Bytes == 2, uint16_t, uint32_t>>;

// Loads Bytes bytes (1, 2 or 4), little-endian, from any address: one
// atomic access where the address is aligned to the size, else byte by byte
// (machine code reaches words at odd addresses). Inline, as the x86
// interpreter makes one such access per operand.
template <size_t Bytes>
inline uint32_t shared_load_bytes(SharedMem<uint8_t> at) {
  static_assert(Bytes == 1 || Bytes == 2 || Bytes == 4);
  if (Bytes == 1 || (at.address() & (Bytes - 1)) == 0) return at.as<SharedBytesUnit<Bytes>>().load(0);
  uint32_t value = 0;
  for (size_t i = 0; i < Bytes; ++i) value |= uint32_t(at.load(i)) << (8 * i);
  return value;
}

// Stores the low Bytes bytes (1, 2 or 4) of value, little-endian, at any
// address, by the same rule.
template <size_t Bytes>
inline void shared_store_bytes(SharedMem<uint8_t> at, uint32_t value) {
  static_assert(Bytes == 1 || Bytes == 2 || Bytes == 4);
  if (Bytes == 1 || (at.address() & (Bytes - 1)) == 0) {
    at.as<SharedBytesUnit<Bytes>>().store(0, SharedBytesUnit<Bytes>(value));
    return;
  }
  for (size_t i = 0; i < Bytes; ++i) at.store(i, uint8_t(value >> (8 * i)));
}

// ---- bulk moves and fills -------------------------------------------------------------------

// Copies bytes from private memory (never overlapping) into shared memory:
// the source is loaded plainly at any alignment, the destination stored in
// aligned 8-byte words, with smaller aligned units at its ends.
void shared_copy(SharedMem<uint8_t> to, const void* from, size_t bytes);

// Moves bytes within shared memory (overlap allowed, as for memmove) where
// the calling thread is the only writer of the source (the program thread
// and pixels, cells or video memory): plain source loads at any alignment,
// aligned 8-byte stores. The fast way for transfers onto a shown page.
void shared_move_by_writer(SharedMem<uint8_t> to, SharedMem<uint8_t> from, size_t bytes);

// Moves bytes within shared memory (overlap allowed) whose source another
// thread may write too (palettes, memory blocks over any address): aligned
// 8-byte atomic stores, and aligned 8-byte atomic loads of the source only
// (no word past either end of it), each destination word put together by
// shifts where the two addresses differ modulo 8; units of 1 to 4 bytes at
// the ends.
void shared_move(SharedMem<uint8_t> to, SharedMem<uint8_t> from, size_t bytes);

// Reads shared bytes that another thread writes into private memory (the
// frame builder's reads): the loads of shared_move, plain stores.
void shared_read(void* to, SharedMem<uint8_t> from, size_t bytes);

#if defined(SHARED_WORDS_OBSERVE_LOADS)
// Only in a build of shared_words.cpp with SHARED_WORDS_OBSERVE_LOADS
// defined, which the test of the loads compiles into a program of its own
// (the runtime's build has no such call): shared_move and shared_read call
// this, which that program supplies, with the address and width (1, 2, 4
// or 8 bytes) of each atomic load of their source, just before the load.
void shared_words_observe_load(const void* at, size_t bytes);
#endif

// Reads shared bytes into private memory on the one thread that writes them:
// a plain copy (the source is only read elsewhere).
inline void shared_read_by_writer(void* to, SharedMem<uint8_t> from, size_t bytes) {
  if (bytes > 0) __builtin_memcpy(to, shared_mem_plain(from), bytes);
}

// Fills count bytes, 2-byte cells (2-byte aligned) or 4-byte pixels (4-byte
// aligned) with one value: 8-byte words where aligned, single units at the
// ends.
void shared_fill8(SharedMem<uint8_t> bytes, size_t count, uint8_t value);
void shared_fill16(SharedMem<uint16_t> cells, size_t count, uint16_t value);
void shared_fill32(SharedMem<uint32_t> pixels, size_t count, uint32_t value);
