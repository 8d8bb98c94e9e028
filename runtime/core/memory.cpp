#include "runtime/core/memory.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/shared_words.h"

void* (*memory_realloc)(void* old, size_t size) = realloc;

void* memory_zeroed(void* (*seam)(void*, size_t), void* (*plain)(void*, size_t), size_t size) {
  if (seam == plain) return calloc(1, size);
  void* p = seam(nullptr, size);
  if (p) memset(p, 0, size);
  return p;
}

void memory_allocator_reset() { memory_realloc = realloc; }

// ---- conventional memory ----------------------------------------------------------------

SharedMem<uint8_t> conventional_memory;
uint32_t cmem_segment_base = CMEM_STRING_AREA;

namespace {

void cmem_blocks_reset();

}  // namespace

void cmem_init() {
  if (!conventional_memory) {
    // Made before any other thread runs; never freed.
    conventional_memory = shared_mem(static_cast<uint8_t*>(malloc(CMEM_SIZE)));
    if (!conventional_memory) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  }
  shared_fill8(conventional_memory, CMEM_SIZE, 0);
  cmem_segment_base = CMEM_STRING_AREA;
  cmem_blocks_reset();
}

uint8_t* cmem_private(uint32_t address, uint32_t size) {
  if (address < CMEM_STRING_AREA || address > CMEM_GRAPHICS || size > CMEM_GRAPHICS - address)
    return nullptr;
  // The string area and the blocks: no other thread reads or writes them.
  return shared_mem_plain(conventional_memory) + address;
}

namespace {

// Segments and offsets may be given signed or unsigned: -65,536..65,535.
bool cmem_word_in_range(int64_t v) { return v >= -65536 && v <= 65535; }

}  // namespace

void cmem_segment_set(int64_t segment, int32_t given) {
  if (error_is_pending()) return;
  if (!given) {
    cmem_segment_base = CMEM_STRING_AREA;
    return;
  }
  if (!cmem_word_in_range(segment)) {
    error_raise(ERR_OVERFLOW);
    return;
  }
  cmem_segment_base = uint32_t(uint16_t(segment)) * 16;
}

int32_t cmem_peek(int64_t offset) {
  if (error_is_pending()) return 0;
  if (!cmem_word_in_range(offset)) {
    error_raise(ERR_OVERFLOW);
    return 0;
  }
  return conventional_memory.load(cmem_segment_base + uint16_t(offset));
}

void cmem_poke(int64_t offset, int64_t value) {
  if (error_is_pending()) return;
  if (!cmem_word_in_range(offset)) {
    error_raise(ERR_OVERFLOW);
    return;
  }
  // The byte may be a text cell of the shown page, which the frame builder
  // reads meanwhile.
  conventional_memory.store(cmem_segment_base + uint16_t(offset), uint8_t(value));
}

// ---- conventional blocks ------------------------------------------------------------------

namespace {

CmemBlockNode cmem_nodes[CMEM_BLOCK_NODES];
int32_t cmem_free_nodes[CMEM_BLOCK_NODES];  // indices of recycled nodes
int32_t cmem_free_node_count = 0;
int32_t cmem_nodes_used = 0;                 // nodes taken in index order so far
CmemBlockNode* cmem_block_head = nullptr;     // highest block first

void cmem_blocks_reset() {
  cmem_block_head = nullptr;
  cmem_free_node_count = 0;
  cmem_nodes_used = 0;
}

}  // namespace

uint8_t* cmem_block_alloc(int64_t size) {
  if (size < 0 || size > 65536) error_critical(ERR_OOM_CMEM_BLOCK_SIZE);
  if (size == 0) return cmem_private(CMEM_GRAPHICS, 0);
  uint32_t need = (uint32_t(size) + 15) & ~uint32_t(15);

  // First fit from the top: try the gap above each block, highest first.
  uint32_t cursor = CMEM_GRAPHICS;
  CmemBlockNode* above = nullptr;  // the block just above the gap being tried
  CmemBlockNode* node = cmem_block_head;
  for (; node; node = node->next) {
    if (cursor - node->end >= need) break;
    cursor = node->start;
    above = node;
  }
  if (!node && cursor - CMEM_BLOCKS_LOW < need) error_critical(ERR_OOM_CMEM_BLOCK_ROOM);

  CmemBlockNode* taken;
  if (cmem_free_node_count > 0) {
    taken = &cmem_nodes[cmem_free_nodes[--cmem_free_node_count]];
  } else {
    if (cmem_nodes_used >= CMEM_BLOCK_NODES) error_critical(ERR_OOM_CMEM_BLOCK_NODES);
    taken = &cmem_nodes[cmem_nodes_used];
    taken->index = cmem_nodes_used++;
  }
  taken->start = cursor - need;
  taken->end = cursor;
  taken->size = int32_t(need);
  if (above) {
    taken->next = above->next;
    above->next = taken;
  } else {
    taken->next = cmem_block_head;
    cmem_block_head = taken;
  }
  return cmem_private(taken->start, need);
}

void cmem_block_free(const void* pointer) {
  if (!pointer || !conventional_memory) return;
  uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
  uintptr_t base = conventional_memory.address();
  if (p < base || p - base >= CMEM_SIZE) return;
  uint32_t address = uint32_t(p - base);
  if (address == CMEM_GRAPHICS) return;
  CmemBlockNode* above = nullptr;
  for (CmemBlockNode* node = cmem_block_head; node; above = node, node = node->next) {
    if (node->start != address) continue;
    if (above)
      above->next = node->next;
    else
      cmem_block_head = node->next;
    node->next = nullptr;
    cmem_free_nodes[cmem_free_node_count++] = node->index;
    return;
  }
}

// ---- static pool ------------------------------------------------------------------------------

StaticPool static_pool = {};

namespace {

// Every pool block carries a header linking it to the block made before it,
// so that static_pool_init can release them all; blocks are kept otherwise.
struct StaticPoolHeader {
  StaticPoolHeader* previous;
  uint64_t unused;  // keeps the data 16-byte aligned
};
StaticPoolHeader* static_pool_last = nullptr;

// A new current block of size bytes; false when it cannot be had.
bool static_pool_block_new(uint64_t size) {
  if (size > (uint64_t(1) << 56)) return false;
  auto* header = static_cast<StaticPoolHeader*>(memory_realloc(nullptr, sizeof(StaticPoolHeader) + size));
  if (!header) return false;
  header->previous = static_pool_last;
  static_pool_last = header;
  static_pool.start = reinterpret_cast<uint8_t*>(header + 1);
  static_pool.bump = static_pool.start;
  static_pool.end = static_pool.start + size;
  static_pool.size = size;
  return true;
}

}  // namespace

void static_pool_init() {
  while (static_pool_last) {
    StaticPoolHeader* previous = static_pool_last->previous;
    free(static_pool_last);
    static_pool_last = previous;
  }
  static_pool = {};
  if (!static_pool_block_new(STATIC_POOL_INITIAL)) error_critical(ERR_OOM_STATIC_POOL);
}

void* static_pool_alloc(uint64_t n) {
  if (!static_pool.start) static_pool_init();
  if (n > (uint64_t(1) << 48)) error_critical(ERR_OOM_STATIC_POOL);
  uint64_t m = (n + 7) & ~uint64_t(7);
  uint64_t used = uint64_t(static_pool.bump - static_pool.start);
  if (used + m >= static_pool.size) {
    if (!static_pool_block_new(m + 2 * static_pool.size)) error_critical(ERR_OOM_STATIC_POOL);
  }
  uint8_t* answer = static_pool.bump;
  static_pool.bump += m;
  return answer;
}

void static_pool_restore(void* mark) {
  uintptr_t m = reinterpret_cast<uintptr_t>(mark);
  if (m >= reinterpret_cast<uintptr_t>(static_pool.start) && m <= reinterpret_cast<uintptr_t>(static_pool.end))
    static_pool.bump = static_cast<uint8_t*>(mark);
  else
    static_pool.bump = static_pool.start;
}

// ---- subroutine return stack -----------------------------------------------------------

int32_t* gosub_stack = nullptr;
int32_t gosub_stack_capacity = 0;

void gosub_stack_init() {
  free(gosub_stack);
  gosub_stack = nullptr;
  gosub_stack_capacity = 0;
  gosub_stack_grow();
}

void gosub_stack_grow() {
  if (gosub_stack_capacity < 0 || gosub_stack_capacity > INT32_MAX / 2) error_critical(ERR_OUT_OF_STACK_SPACE);
  int32_t capacity = gosub_stack_capacity ? 2 * gosub_stack_capacity : GOSUB_STACK_INITIAL;
  auto* grown = static_cast<int32_t*>(memory_realloc(gosub_stack, size_t(capacity) * sizeof(int32_t)));
  if (!grown) error_critical(ERR_OUT_OF_STACK_SPACE);
  gosub_stack = grown;
  gosub_stack_capacity = capacity;
}

// ---- memory locks ------------------------------------------------------------------------

namespace {

// Lock records come in chunks linked to the chunk made before them; chunks
// live until mem_lock_init, so a block's lock pointer always names a record.
struct MemLockChunk {
  MemLockChunk* previous;
  MemLock records[MEM_LOCK_CHUNK];
};

MemLockChunk* mem_lock_chunk = nullptr;  // the current chunk
int32_t mem_lock_chunk_used = 0;         // records of it handed out
MemLock** mem_lock_free_stack = nullptr;
int64_t mem_lock_free_top = 0;
int64_t mem_lock_free_capacity = 0;
uint64_t mem_lock_id_counter = MEM_LOCK_ID_FIRST - 1;

// Scratch buffers answered by failed range checks. One buffer is reused; when
// a request outgrows it a bigger one takes its place and the old one is kept
// (linked from the new one) until mem_lock_init, because a caller may still
// be writing through an earlier answer. Growth doubles, so the kept buffers
// add up to less than the current one.
struct ScratchHeader {
  ScratchHeader* previous;
  uint64_t capacity;
};
ScratchHeader* mem_scratch = nullptr;

void mem_scratch_release() {
  while (mem_scratch) {
    ScratchHeader* previous = mem_scratch->previous;
    free(mem_scratch);
    mem_scratch = previous;
  }
}

// A zeroed buffer of at least size bytes (at least 64); 518 when it cannot be had.
void* mem_scratch_get(int64_t size) {
  uint64_t need = size > 64 ? uint64_t(size) : 64;
  if (!mem_scratch || mem_scratch->capacity < need) {
    uint64_t capacity = mem_scratch && mem_scratch->capacity * 2 > need ? mem_scratch->capacity * 2 : need;
    ScratchHeader* grown = nullptr;
    if (capacity < (uint64_t(1) << 56))
      grown = static_cast<ScratchHeader*>(memory_realloc(nullptr, sizeof(ScratchHeader) + capacity));
    if (!grown) error_critical(ERR_OOM_MEM_SCRATCH);
    grown->previous = mem_scratch;
    grown->capacity = capacity;
    mem_scratch = grown;
  }
  void* data = mem_scratch + 1;
  memset(data, 0, need);
  return data;
}

}  // namespace

void mem_lock_init() {
  while (mem_lock_chunk) {
    MemLockChunk* previous = mem_lock_chunk->previous;
    for (MemLock& lock : mem_lock_chunk->records)
      if (lock.id != 0 && lock.type == MEM_LOCK_OWNS_DATA) free(lock.data);
    free(mem_lock_chunk);
    mem_lock_chunk = previous;
  }
  mem_lock_chunk_used = 0;
  free(mem_lock_free_stack);
  mem_lock_free_stack = nullptr;
  mem_lock_free_top = 0;
  mem_lock_free_capacity = 0;
  mem_lock_id_counter = MEM_LOCK_ID_FIRST - 1;
  mem_scratch_release();
}

MemLock* mem_lock_new() {
  MemLock* lock;
  if (mem_lock_free_top > 0) {
    lock = mem_lock_free_stack[--mem_lock_free_top];
  } else {
    if (!mem_lock_chunk || mem_lock_chunk_used >= MEM_LOCK_CHUNK) {
      // Zeroed, so records never handed out read as free (id 0).
      auto* chunk = static_cast<MemLockChunk*>(memory_zeroed(memory_realloc, realloc, sizeof(MemLockChunk)));
      if (!chunk) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
      chunk->previous = mem_lock_chunk;
      mem_lock_chunk = chunk;
      mem_lock_chunk_used = 0;
    }
    lock = &mem_lock_chunk->records[mem_lock_chunk_used++];
  }
  lock->id = ++mem_lock_id_counter;
  lock->type = MEM_LOCK_PLAIN;
  lock->data = nullptr;
  return lock;
}

void mem_lock_free(MemLock* lock) {
  if (!lock || lock->id == 0) return;
  lock->id = 0;
  if (lock->type == MEM_LOCK_OWNS_DATA) free(lock->data);
  lock->data = nullptr;
  if (mem_lock_free_top >= mem_lock_free_capacity) {
    int64_t capacity = mem_lock_free_capacity ? 2 * mem_lock_free_capacity : MEM_LOCK_FREE_STACK_INITIAL;
    auto* grown = static_cast<MemLock**>(memory_realloc(mem_lock_free_stack, size_t(capacity) * sizeof(MemLock*)));
    if (!grown) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
    mem_lock_free_stack = grown;
    mem_lock_free_capacity = capacity;
  }
  mem_lock_free_stack[mem_lock_free_top++] = lock;
}

// ---- memory blocks ----------------------------------------------------------------------

MemBlock mem_block_make(uint64_t address, uint64_t size, uint64_t type_flags, uint64_t element_size,
                        MemLock* lock) {
  return MemBlock{address, size, lock ? lock->id : MEM_LOCK_ID_INVALID, lock, type_flags, element_size, -1};
}

MemBlock mem_block_at(uint64_t address, int64_t size) {
  MemLock* lock = mem_lock_new();
  if (error_is_pending() || size < 0) {
    if (!error_is_pending()) error_raise(ERR_MEM_INVALID_SIZE);
    return mem_block_make(0, 0, 0, 1, lock);
  }
  return mem_block_make(address, uint64_t(size), MEM_BLOCK_PLAIN, 1, lock);
}

MemBlock mem_block_new(int64_t size) {
  MemLock* lock = mem_lock_new();
  if (error_is_pending()) return mem_block_make(0, 0, 0, 1, lock);
  if (size < 0) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return mem_block_make(0, 0, 0, 1, lock);
  }
  if (size == 0) return mem_block_make(1, 0, MEM_BLOCK_PLAIN, 1, lock);
  void* data = uint64_t(size) < (uint64_t(1) << 56) ? memory_realloc(nullptr, size_t(size)) : nullptr;
  if (!data) return mem_block_make(0, 0, 0, 1, lock);
  lock->type = MEM_LOCK_OWNS_DATA;
  lock->data = data;
  return mem_block_make(reinterpret_cast<uintptr_t>(data), uint64_t(size), MEM_BLOCK_PLAIN, 1, lock);
}

void mem_block_free(MemBlock* block) {
  if (error_is_pending()) return;
  if (!block->lock) {
    error_raise(ERR_MEM_NOT_INITIALIZED);
    return;
  }
  if (block->lock->id != block->lock_id) {
    error_raise(ERR_MEM_ALREADY_FREED);
    return;
  }
  if (block->lock->type == MEM_LOCK_PLAIN || block->lock->type == MEM_LOCK_OWNS_DATA) mem_lock_free(block->lock);
  block->lock_id = MEM_LOCK_ID_INVALID;
}

int32_t mem_block_valid(const MemBlock* block) {
  if (error_is_pending()) return 0;
  return block->lock && block->lock->id == block->lock_id ? -1 : 0;
}

namespace {

// [address, address + size) inside [block address, block address + block size],
// written so that no sum can wrap.
bool mem_range_inside(const MemBlock* block, uint64_t address, int64_t size) {
  if (size < 0) return false;
  uint64_t n = uint64_t(size);
  return address >= block->address && n <= block->size && address - block->address <= block->size - n;
}

}  // namespace

void* mem_block_check_range(const MemBlock* block, uint64_t address, int64_t size) {
  if (error_is_pending()) return mem_scratch_get(size);
  if (!block->lock)
    error_raise(ERR_MEM_NOT_INITIALIZED);
  else if (block->lock->id != block->lock_id)
    error_raise(ERR_MEM_FREED);
  else if (!mem_range_inside(block, address, size))
    error_raise(ERR_MEM_REGION_OUT_OF_RANGE);
  else
    return reinterpret_cast<void*>(address);
  return mem_scratch_get(size);
}

void mem_block_fill(const MemBlock* block, uint64_t address, int64_t length, const void* pattern,
                    int64_t pattern_length) {
  if (error_is_pending()) return;
  if (!block->lock)
    error_raise(ERR_MEM_NOT_INITIALIZED);
  else if (block->lock->id != block->lock_id)
    error_raise(ERR_MEM_FREED);
  else if (length < 0 || pattern_length < 1)
    error_raise(ERR_MEM_INVALID_SIZE);
  else if (!mem_range_inside(block, address, length))
    error_raise(ERR_MEM_REGION_OUT_OF_RANGE);
  else
    mem_pattern_fill(reinterpret_cast<void*>(address), length, pattern, pattern_length);
}

void mem_pattern_fill(void* address, int64_t length, const void* pattern, int64_t n) {
  if (length < 1 || n < 1) return;
  // The address may lie in a page's pixels or in video memory, which the
  // frame builder reads meanwhile.
  const SharedMem<uint8_t> dest = shared_mem(static_cast<uint8_t*>(address));
  uint64_t total = uint64_t(length);
  if (n == 1) {
    shared_fill8(dest, total, *static_cast<const uint8_t*>(pattern));
    return;
  }
  // One copy of the pattern, then the filled part doubles until the length is
  // reached; each copy starts at a multiple of n, so the cycle never breaks.
  uint64_t done = uint64_t(n) < total ? uint64_t(n) : total;
  shared_copy(dest, pattern, done);
  while (done < total) {
    uint64_t chunk = done < total - done ? done : total - done;
    shared_move(dest + ptrdiff_t(done), dest, chunk);
    done += chunk;
  }
}

void mem_block_fill_i8(const MemBlock* block, uint64_t address, int64_t length, int8_t value) {
  mem_block_fill(block, address, length, &value, 1);
}
void mem_block_fill_i16(const MemBlock* block, uint64_t address, int64_t length, int16_t value) {
  mem_block_fill(block, address, length, &value, 2);
}
void mem_block_fill_i32(const MemBlock* block, uint64_t address, int64_t length, int32_t value) {
  mem_block_fill(block, address, length, &value, 4);
}
void mem_block_fill_i64(const MemBlock* block, uint64_t address, int64_t length, int64_t value) {
  mem_block_fill(block, address, length, &value, 8);
}
void mem_block_fill_f32(const MemBlock* block, uint64_t address, int64_t length, float value) {
  mem_block_fill(block, address, length, &value, 4);
}
void mem_block_fill_f64(const MemBlock* block, uint64_t address, int64_t length, double value) {
  mem_block_fill(block, address, length, &value, 8);
}
void mem_block_fill_offset(const MemBlock* block, uint64_t address, int64_t length, uint64_t value) {
  mem_block_fill(block, address, length, &value, 8);
}

namespace {

// The 32-byte pattern of an extended value: its 10 bytes, then 22 zero bytes.
void f80_pattern(uint8_t pattern[32], const long double* value) {
  memset(pattern, 0, 32);
  memcpy(pattern, value, 10);
}

}  // namespace

void mem_block_fill_f80(const MemBlock* block, uint64_t address, int64_t length, const long double* value) {
  uint8_t pattern[32];
  f80_pattern(pattern, value);
  mem_block_fill(block, address, length, pattern, 32);
}

void mem_fill_i8(void* address, int64_t length, int8_t value) { mem_pattern_fill(address, length, &value, 1); }
void mem_fill_i16(void* address, int64_t length, int16_t value) { mem_pattern_fill(address, length, &value, 2); }
void mem_fill_i32(void* address, int64_t length, int32_t value) { mem_pattern_fill(address, length, &value, 4); }
void mem_fill_i64(void* address, int64_t length, int64_t value) { mem_pattern_fill(address, length, &value, 8); }
void mem_fill_f32(void* address, int64_t length, float value) { mem_pattern_fill(address, length, &value, 4); }
void mem_fill_f64(void* address, int64_t length, double value) { mem_pattern_fill(address, length, &value, 8); }
void mem_fill_offset(void* address, int64_t length, uint64_t value) {
  mem_pattern_fill(address, length, &value, 8);
}
void mem_fill_f80(void* address, int64_t length, const long double* value) {
  uint8_t pattern[32];
  f80_pattern(pattern, value);
  mem_pattern_fill(address, length, pattern, 32);
}

namespace {

// The size bytes at `address` as plain bytes when they lie wholly in the
// program's own part of the conventional memory (cmem_private); else null.
uint8_t* cmem_range_private(uint64_t address, uint64_t size) {
  const uint64_t base = conventional_memory.address();
  if (!conventional_memory || address < base || address - base >= CMEM_SIZE || size > CMEM_SIZE) return nullptr;
  return cmem_private(uint32_t(address - base), uint32_t(size));
}

// The checked range [address, address + size) of a valid block as plain
// bytes where no other thread reaches them, else null: the block's own
// allocation (mem_block_new; only the program knows its address), pixels of
// an image that is no screen page (core_hooks.image_block_private) and the
// program's part of the conventional memory. Anything else may be a shown
// page, video memory, the BIOS data or a palette.
uint8_t* mem_range_private(const MemBlock* block, uint64_t address, uint64_t size) {
  const MemLock* lock = block->lock;
  if (lock->type == MEM_LOCK_OWNS_DATA && block->address == reinterpret_cast<uintptr_t>(lock->data))
    return reinterpret_cast<uint8_t*>(address);
  if (lock->type == MEM_LOCK_IMAGE && block->image < 0)
    return core_hooks.image_block_private ? core_hooks.image_block_private(block->image, address, size) : nullptr;
  return cmem_range_private(address, size);
}

// True when no other thread writes the checked range (other threads may
// read it): the pixels and text cells of any image and the conventional
// memory above the BIOS data, video memory included. The program thread is
// their only writer, so its plain loads of them race with nothing.
bool mem_range_written_here(const MemBlock* block, uint64_t address, uint64_t size) {
  if (block->lock->type == MEM_LOCK_IMAGE && block->image < 0) return true;
  const uint64_t base = conventional_memory.address();
  return conventional_memory && address >= base + CMEM_STRING_AREA && address - base <= CMEM_SIZE &&
         size <= CMEM_SIZE - (address - base);
}

// Moves n checked bytes between two valid blocks, overlap allowed: plainly
// (memmove) where no other thread reaches either range; into memory another
// thread reads in aligned 8-byte atomic stores; from memory another thread
// may write in aligned 8-byte atomic loads (shared_words.h). Each way runs
// at the same speed whatever the two addresses are modulo 8.
void mem_range_move(const MemBlock* dest, uint64_t dest_address, const MemBlock* source,
                    uint64_t source_address, size_t n) {
  uint8_t* to = mem_range_private(dest, dest_address, n);
  const uint8_t* from = mem_range_private(source, source_address, n);
  if (to && from) {
    memmove(to, from, n);
    return;
  }
  const SharedMem<uint8_t> shared_to = shared_mem(reinterpret_cast<uint8_t*>(dest_address));
  const SharedMem<uint8_t> shared_from = shared_mem(reinterpret_cast<uint8_t*>(source_address));
  const bool from_here = from != nullptr || mem_range_written_here(source, source_address, n);
  // Two blocks may name the same bytes in different ways (a block over an
  // address inside an image's pixels), so a private range may still overlap.
  const bool apart = dest_address + n <= source_address || source_address + n <= dest_address;
  if (to && apart) {
    if (from_here) shared_read_by_writer(to, shared_from, n);
    else shared_read(to, shared_from, n);
  } else if (from_here) {
    shared_move_by_writer(shared_to, shared_from, n);
  } else {
    shared_move(shared_to, shared_from, n);
  }
}

}  // namespace

void mem_block_copy(const MemBlock* source, uint64_t source_address, int64_t length, const MemBlock* dest,
                    uint64_t dest_address) {
  if (error_is_pending()) return;
  if (!source->lock || !dest->lock) {
    error_raise(!source->lock && !dest->lock ? ERR_MEM_BOTH_NOT_INITIALIZED
                : !dest->lock                ? ERR_MEM_DEST_NOT_INITIALIZED
                                             : ERR_MEM_SOURCE_NOT_INITIALIZED);
    return;
  }
  bool source_freed = source->lock->id != source->lock_id;
  bool dest_freed = dest->lock->id != dest->lock_id;
  if (source_freed || dest_freed) {
    error_raise(source_freed && dest_freed ? ERR_MEM_BOTH_FREED
                : source_freed             ? ERR_MEM_SOURCE_FREED
                                           : ERR_MEM_DEST_FREED);
    return;
  }
  if (length < 0) {
    error_raise(ERR_MEM_INVALID_SIZE);
    return;
  }
  bool source_inside = mem_range_inside(source, source_address, length);
  bool dest_inside = mem_range_inside(dest, dest_address, length);
  if (source_inside && !dest_inside)
    error_raise(ERR_MEM_DEST_OUT_OF_RANGE);
  else if (!source_inside && !dest_inside)
    error_raise(ERR_MEM_BOTH_OUT_OF_RANGE);
  else if (!source_inside)
    error_raise(ERR_MEM_SOURCE_OUT_OF_RANGE);
  else if (length > 0)
    mem_range_move(dest, dest_address, source, source_address, size_t(length));
}

// ---- exchange -------------------------------------------------------------------------------

void memory_swap(void* a, void* b, int64_t n) {
  if (n < 1) return;
  // Either region may lie over a shown page or video memory: shared loads
  // and stores, whole words where the addresses allow.
  SharedMem<uint8_t> pa = shared_mem(static_cast<uint8_t*>(a));
  SharedMem<uint8_t> pb = shared_mem(static_cast<uint8_t*>(b));
  const uint64_t words = uint64_t(n) / 4;
  for (uint64_t i = 0; i < words; i++, pa += 4, pb += 4) {
    const uint32_t wa = shared_load_bytes<4>(pa);
    const uint32_t wb = shared_load_bytes<4>(pb);
    shared_store_bytes<4>(pa, wb);
    shared_store_bytes<4>(pb, wa);
  }
  for (uint64_t i = 0; i < uint64_t(n) % 4; i++) {
    const uint8_t t = pa.load(i);
    pa.store(i, pb.load(i));
    pb.store(i, t);
  }
}
