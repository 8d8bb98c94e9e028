// The emulated conventional memory with its segment peek and poke and its
// block allocator, the static pool, the subroutine return stack, memory locks
// and memory blocks with their checked fill and copy operations, and the byte
// exchange of the exchange statement.
//
// Everything here belongs to the program thread, except the BIOS data bytes
// and the video memory inside the conventional memory, which the event thread,
// the window thread and the frame builder also touch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/shared_words.h"

// ---- conventional memory ----------------------------------------------------------------

// The emulated real-mode address space: 0xFFFF * 16 + 0xFFFF + 4 bytes, so
// every segment:offset access of up to 4 bytes lies inside it.
constexpr uint32_t CMEM_SIZE = 1114099;
constexpr uint32_t CMEM_BIOS_DATA = 0x400;
constexpr uint32_t CMEM_STRING_AREA = 0x500;
constexpr uint32_t CMEM_STRING_AREA_SIZE = 0x10000;
constexpr uint32_t CMEM_BLOCKS_LOW = 0x10500;
constexpr uint32_t CMEM_GRAPHICS = 0xA0000;
constexpr uint32_t CMEM_TEXT = 0xB8000;

// The memory itself. The window and event threads write the BIOS data (the
// keyboard ring and flags, the tick count) and the frame builder reads the
// video memory, so it is reached through SharedMem; the program's own ranges
// (the conventional string area and the conventional blocks) are also had as
// plain bytes through cmem_private. Set once by cmem_init.
extern SharedMem<uint8_t> conventional_memory;

// Emulated address of the segment that peek and poke use (default 0x500).
extern uint32_t cmem_segment_base;

// The checked accessor of the emulated memory: the size bytes at emulated
// address `address`, or null when any of them would lie past the end. Code
// that addresses the memory with values it did not make itself (the x86
// interpreter) reads and writes only through it.
inline SharedMem<uint8_t> cmem_checked(uint64_t address, uint32_t size) {
  if (size > CMEM_SIZE || address > uint64_t(CMEM_SIZE - size)) return {};
  return conventional_memory + ptrdiff_t(address);
}

// The size bytes at `address` as plain bytes, where they lie wholly in the
// part of the memory that only the program thread reaches: from the string
// area (CMEM_STRING_AREA) up to the video memory (CMEM_GRAPHICS). Null for a
// range that reaches into the BIOS data below or the video memory above.
uint8_t* cmem_private(uint32_t address, uint32_t size);

// Allocates (first call) and zeroes the conventional memory, puts the peek and
// poke segment back to 0x500 and empties the block allocator.
void cmem_init();

// With a segment (given != 0) the base becomes (segment as unsigned 16-bit)
// x 16; without, 0x500. A segment outside -65,536..65,535 raises error 6.
void cmem_segment_set(int64_t segment, int32_t given);

// The byte at base + (offset as unsigned 16-bit); error 6 and 0 for an offset
// outside -65,536..65,535.
int32_t cmem_peek(int64_t offset);

// Stores the low byte of value at base + (offset as unsigned 16-bit).
void cmem_poke(int64_t offset, int64_t value);

// ---- conventional blocks ------------------------------------------------------------------

// Blocks inside the conventional memory, allocated downward from 0xA0000 to
// 0x10500 in 16-byte granules, first fit from the top. Nodes come from a fixed
// table; freed node indices are reused before unused ones.
constexpr int32_t CMEM_BLOCK_NODES = 147136;

// One allocated block, in an address-ordered list, highest address first.
struct CmemBlockNode {
  uint32_t start;       // emulated address of the first byte
  uint32_t end;         // start + size
  int32_t size;         // bytes, a multiple of 16
  int32_t index;        // index of the node in the node table
  CmemBlockNode* next;  // next block below, or null
};

// A block of size bytes (rounded up to 16): a pointer into the conventional
// memory. Size 0 answers emulated address 0xA0000 without allocating. A size
// above 65,536 (or below 0) ends the process with 505, no room with 506, no
// free node with 507.
uint8_t* cmem_block_alloc(int64_t size);

// Frees the block that starts at pointer; null, 0xA0000 and addresses that
// start no block do nothing.
void cmem_block_free(const void* pointer);

// ---- static pool ------------------------------------------------------------------------------

// A bump allocator for the routine's numeric variables and other scratch.
struct StaticPool {
  uint8_t* start;  // first byte of the current block
  uint8_t* bump;   // next free byte
  uint8_t* end;    // start + size
  uint64_t size;   // bytes of the current block
};

extern StaticPool static_pool;
constexpr uint64_t STATIC_POOL_INITIAL = 1048576;

// Makes the initial 1 MB block (releasing every earlier block).
void static_pool_init();

// n bytes (rounded up to 8), 8-byte aligned, not zeroed. When the current
// block is used up a new one of m + 2 x (old size) bytes is made; the old one
// stays, so earlier allocations remain valid. 504 when that fails.
void* static_pool_alloc(uint64_t n);

// Sets the bump pointer back to mark, or to the block start when mark lies
// outside the current block.
void static_pool_restore(void* mark);

// ---- subroutine return stack -----------------------------------------------------------

extern int32_t* gosub_stack;          // return entries
extern int32_t gosub_stack_capacity;  // entries the array holds
constexpr int32_t GOSUB_STACK_INITIAL = 16384;

// Allocates the initial 16,384 entries (releasing an earlier array).
void gosub_stack_init();

// Doubles the capacity (an empty stack gets the initial 16,384 entries).
// A negative capacity, a capacity that cannot double and a failed
// reallocation end the process with 256.
void gosub_stack_grow();

// ---- memory locks ------------------------------------------------------------------------

enum MemLockType : int32_t {
  MEM_LOCK_PLAIN = 0,       // a raw address range
  MEM_LOCK_OWNS_DATA = 1,   // owns the allocation in data
  MEM_LOCK_IMAGE = 2,       // the lock of an image
  MEM_LOCK_SCOPE = 3,       // scope token of a routine
};

// A validity token: blocks remember the id their lock had when they were
// made and are valid while it still has it.
struct MemLock {
  uint64_t id;    // current id; 0 while the record is free
  int32_t type;   // MemLockType
  void* data;     // the owned allocation (type 1)
};

constexpr uint64_t MEM_LOCK_ID_FIRST = 0x40000000;    // the first id handed out
constexpr uint64_t MEM_LOCK_ID_INVALID = 0x3FFFFFFD;  // never matches a lock
constexpr int32_t MEM_LOCK_CHUNK = 10000;
constexpr int32_t MEM_LOCK_FREE_STACK_INITIAL = 1000;

// Releases every lock chunk (freeing the data of live type-1 locks) and the
// scratch buffers of failed range checks; ids start over. Start-up and tests.
void mem_lock_init();

// A record stamped with the next id, type 0, no data; the maker sets the type.
MemLock* mem_lock_new();

// id = 0, a type-1 lock's data is freed, the record goes on the free stack.
// A record that is already free is left alone.
void mem_lock_free(MemLock* lock);

// ---- memory blocks ----------------------------------------------------------------------

constexpr uint64_t MEM_BLOCK_PLAIN = 0x4000;      // type flags of plain bytes
constexpr uint64_t MEM_BLOCK_IMAGE_BASE = 3200;   // + bytes per pixel for an image

// A memory-block value, copied freely; all copies become invalid together.
struct MemBlock {
  uint64_t address;       // first byte
  uint64_t size;          // bytes
  uint64_t lock_id;       // the lock's id when the block was made; MEM_LOCK_ID_INVALID after a free
  MemLock* lock;          // the lock that certifies the block
  uint64_t type_flags;    // MEM_BLOCK_PLAIN, MEM_BLOCK_IMAGE_BASE + bytes per pixel, 0 when failed
  uint64_t element_size;  // 1 for plain blocks, bytes per pixel for images
  int32_t image;          // the image's handle, -1 for none
};

// A block over a raw address range (new type-0 lock). A negative size raises
// 301; it and a pending error give address 0, size 0, type flags 0.
MemBlock mem_block_at(uint64_t address, int64_t size);

// A block of newly allocated memory owned by its lock. Negative size: error 5.
// Size 0: address 1, size 0. A failed allocation gives address 0, size 0,
// type flags 0 and raises nothing.
MemBlock mem_block_new(int64_t size);

// A block certified by an existing lock (its current id); image -1.
MemBlock mem_block_make(uint64_t address, uint64_t size, uint64_t type_flags, uint64_t element_size,
                        MemLock* lock);

// Releases a plain or owning block (image and scope locks stay with their
// owners) and marks this copy freed. 309 without a lock, 307 when freed.
void mem_block_free(MemBlock* block);

// -1 while the block's lock still has the block's id, else 0.
int32_t mem_block_valid(const MemBlock* block);

// The address when [address, address + size) lies inside the valid block.
// Otherwise 309 (no lock), 308 (freed) or 300 (outside), and the answer is a
// zeroed scratch buffer of at least size bytes, so that a caller that goes on
// writing does no harm; the same happens while an error is pending.
void* mem_block_check_range(const MemBlock* block, uint64_t address, int64_t size);

// Fills length bytes from address with the pattern repeated. 309 no lock,
// 308 freed, 301 negative length or pattern length below 1, 300 outside.
void mem_block_fill(const MemBlock* block, uint64_t address, int64_t length, const void* pattern,
                    int64_t pattern_length);

// Unchecked: n = 1 sets every byte; otherwise the n pattern bytes repeat over
// the length, the last repetition cut. Nothing for length or n below 1.
void mem_pattern_fill(void* address, int64_t length, const void* pattern, int64_t n);

// The typed fills: checked members go through mem_block_fill, raw members
// through mem_pattern_fill, with the value's bytes as the pattern. The
// extended value is passed by address; its pattern is 32 bytes (the 10 bytes
// of the value followed by 22 zero bytes).
void mem_block_fill_i8(const MemBlock* block, uint64_t address, int64_t length, int8_t value);
void mem_block_fill_i16(const MemBlock* block, uint64_t address, int64_t length, int16_t value);
void mem_block_fill_i32(const MemBlock* block, uint64_t address, int64_t length, int32_t value);
void mem_block_fill_i64(const MemBlock* block, uint64_t address, int64_t length, int64_t value);
void mem_block_fill_f32(const MemBlock* block, uint64_t address, int64_t length, float value);
void mem_block_fill_f64(const MemBlock* block, uint64_t address, int64_t length, double value);
void mem_block_fill_f80(const MemBlock* block, uint64_t address, int64_t length, const long double* value);
void mem_block_fill_offset(const MemBlock* block, uint64_t address, int64_t length, uint64_t value);
void mem_fill_i8(void* address, int64_t length, int8_t value);
void mem_fill_i16(void* address, int64_t length, int16_t value);
void mem_fill_i32(void* address, int64_t length, int32_t value);
void mem_fill_i64(void* address, int64_t length, int64_t value);
void mem_fill_f32(void* address, int64_t length, float value);
void mem_fill_f64(void* address, int64_t length, double value);
void mem_fill_f80(void* address, int64_t length, const long double* value);
void mem_fill_offset(void* address, int64_t length, uint64_t value);

// Fills store with relaxed atomic stores in 8-byte words (shared_words.h):
// a block may lie over video memory or a page's pixels, which the frame
// builder reads meanwhile.
//
// Moves length bytes (overlap-safe) when both blocks are valid and both
// ranges lie inside them: plainly between ranges that no other thread
// reaches (blocks of new memory, of images that are no screen page, of the
// program's part of the conventional memory), else with atomic 8-byte
// stores into a range another thread reads and atomic 8-byte loads from one
// another thread may write (any range but pixels and the conventional
// memory above the BIOS data), at any alignment of the two addresses. Otherwise the first matching error: a lock missing
// from both 312, destination 311, source 310; both freed 313, source 305,
// destination 306; negative length 301; destination outside 303, both 304,
// source 302.
void mem_block_copy(const MemBlock* source, uint64_t source_address, int64_t length,
                    const MemBlock* dest, uint64_t dest_address);

// ---- exchange -------------------------------------------------------------------------------

// Exchanges n bytes of two regions: n / 4 four-byte words, then the rest.
void memory_swap(void* a, void* b, int64_t n);

// ---- allocation ---------------------------------------------------------------------------

// The allocator behind the static pool, the return stack, new blocks, lock
// chunks and scratch buffers (realloc; memory it answers is released with
// free). Tests replace it to make an allocation fail.
extern void* (*memory_realloc)(void* old, size_t size);

// `size` zeroed bytes from an allocator seam of realloc's shape (tests put
// failing ones in). While the seam is still `plain`, its own default, the
// memory comes from calloc: what the system hands out fresh is zero already
// and is not written, so not taken, until it is used. Otherwise the seam
// gives it and it is cleared. Null when it cannot be had.
void* memory_zeroed(void* (*seam)(void*, size_t), void* (*plain)(void*, size_t), size_t size);
void memory_allocator_reset();
