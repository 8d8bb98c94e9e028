/*
 * Manages every runtime string. Descriptors come from pooled blocks and are recycled through a
 * free stack; their bytes live either in a growable heap or in a fixed conventional area, where
 * permanent strings also get 4-byte records placed downward from the record top. Each live string
 * that is neither fixed nor read-only sits in the heap or conventional list at its list_slot, in
 * ascending address order. Temporaries also sit in the temporary list from index 1, so
 * string_temps_release can free everything made since a routine's mark. string_engine_init_sized
 * must run before any string is made, string_engine_startup_strings after it, and
 * string_engine_check verifies the invariants.
 */
#include "runtime/core/string_engine.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"

StringHeap string_heap;
// Starts at 1 because temporary-list entry 0 is never used, so a temp_slot of 0 can mean "not
// listed".
uint32_t string_temp_count = 1;
// Both stay null until string_engine_startup_strings makes them in the conventional area.
StringDescriptor* string_empty = nullptr;
StringDescriptor* string_one_space = nullptr;

namespace {

void* string_mem_realloc_default(void* p, size_t size) { return realloc(p, size); }

}  // namespace

// Every engine allocation, including frees made through realloc-style calls and new blocks, goes
// through this pointer so that a replacement can force a failure path.
void* (*string_mem_realloc)(void* p, size_t size) = string_mem_realloc_default;

void string_allocator_reset() { string_mem_realloc = string_mem_realloc_default; }

namespace {

// Short name for the one instance inside this file.
StringHeap& sh = string_heap;

// Data of views over a null text: a valid address for zero bytes.
uint8_t string_no_text[1] = {0};

// A released descriptor is marked so that string_engine_check can tell it
// from a live one; string_descriptor_acquire zeroes it again.
constexpr int32_t RELEASED_LENGTH = -1;

// ---- allocation -------------------------------------------------------------------

// Resizes an array to `count` elements of `element` bytes; the critical
// number `error` ends the process when that fails.
template <typename T>
T* array_resize(T* p, uint64_t count, int32_t error) {
  // The division test catches a wrapped product. A count of 0 is treated as failure too, since
  // realloc with size 0 gives no usable array.
  uint64_t bytes = count * sizeof(T);
  if (count == 0 || bytes / sizeof(T) != count || bytes > SIZE_MAX) error_critical(error);
  void* q = string_mem_realloc(p, size_t(bytes));
  if (!q) error_critical(error);
  return static_cast<T*>(q);
}

// Doubles a list capacity; fails with `error` when the doubled capacity (plus
// the spare entry) no longer fits 32 bits.
uint32_t capacity_doubled(uint32_t capacity, int32_t error) {
  // The bound leaves room for the spare entry. For example, 0x7FFFFFFF passes and doubles to
  // 0xFFFFFFFE, and +1 gives 0xFFFFFFFF, which still fits; one more would wrap.
  if (capacity > (UINT32_MAX - 1) / 2) error_critical(error);
  return capacity * 2;
}

// ---- descriptors ------------------------------------------------------------------

void descriptor_block_new() {
  if (sh.block_count == sh.block_table_capacity) {
    // The table of block pointers starts at 8 entries and doubles. Blocks themselves are never
    // freed or moved, so descriptor addresses stay valid for the engine's life.
    uint32_t capacity = sh.block_table_capacity ? sh.block_table_capacity * 2 : 8;
    sh.blocks = array_resize(sh.blocks, capacity, ERR_OOM_STRING_FREE_STACK);
    sh.block_table_capacity = capacity;
  }
  // A new block that cannot be had ends the process like the free stack that
  // cannot grow: both mean no descriptor can be handed out.
  if (sh.block_size == 0) error_critical(ERR_OOM_STRING_FREE_STACK);
  auto* block = static_cast<StringDescriptor*>(memory_zeroed(
      string_mem_realloc, string_mem_realloc_default, size_t(sh.block_size) * sizeof(StringDescriptor)));
  if (!block) error_critical(ERR_OOM_STRING_FREE_STACK);
  sh.blocks[sh.block_count++] = block;
  // The new block becomes the only one handed out from, starting at index 0. Older blocks are
  // reached only through the free stack.
  sh.block_next = 0;
}

}  // namespace

StringDescriptor* string_descriptor_acquire() {
  StringDescriptor* s;
  if (sh.free_count) {
    // Recycled descriptors are preferred, so blocks are only consumed when none has been released.
    s = sh.free_stack[--sh.free_count];
  } else {
    if (sh.block_count == 0 || sh.block_next == sh.block_size) descriptor_block_new();
    s = &sh.blocks[sh.block_count - 1][sh.block_next++];
  }
  *s = StringDescriptor{};
  return s;
}

uint32_t string_descriptor_release(StringDescriptor* s) {
  if (sh.free_count == sh.free_capacity) {
    uint32_t capacity = capacity_doubled(sh.free_capacity, ERR_OOM_STRING_FREE_STACK);
    // The stack array holds exactly capacity entries and grows before the push, so free_count
    // never exceeds free_capacity.
    sh.free_stack = array_resize(sh.free_stack, capacity, ERR_OOM_STRING_FREE_STACK);
    sh.free_capacity = capacity;
  }
  s->data = nullptr;
  // The null data with length -1 is what string_engine_check counts as released. The count
  // returned is the stack depth after the push.
  s->length = RELEASED_LENGTH;
  sh.free_stack[sh.free_count++] = s;
  return sh.free_count;
}

// ---- lists --------------------------------------------------------------------------

namespace {

void heap_list_append(StringDescriptor* s) {
  // The list array has capacity + 1 entries, so index capacity is still writable; squeezing
  // happens only once that spare entry is used too.
  if (sh.heap_count > sh.heap_capacity) string_list_compact();
  sh.heap_list[sh.heap_count] = s;
  s->list_slot = sh.heap_count++;
}

void cmem_list_append(StringDescriptor* s) {
  if (sh.cmem_count > sh.cmem_capacity) string_cmem_list_compact();
  sh.cmem_list[sh.cmem_count] = s;
  s->list_slot = sh.cmem_count++;
}

void temp_list_add(StringDescriptor* s) {
  // Same rule as the other lists: growth happens only after the spare entry at index temp_capacity
  // is taken.
  if (string_temp_count > sh.temp_capacity) string_temp_list_grow();
  sh.temp_list[string_temp_count] = s;
  s->temp_slot = string_temp_count++;
  // A temporary's slot is its position at the time it was made, so string_temps_release frees
  // temporaries in reverse order of creation.
  s->temporary = 1;
}

// Moves the live entries down in order, renumbering their strings, and
// doubles the list when it stays at least half full.
void list_squeeze(StringDescriptor**& list, uint32_t& count, uint32_t& capacity,
                  int32_t error) {
  uint32_t live = 0;
  for (uint32_t i = 0; i < count; i++) {
    StringDescriptor* s = list[i];
    if (!s) continue;
    // Order is kept, so address order along the list survives compaction; each moved string's
    // list_slot is rewritten to match.
    list[live] = s;
    s->list_slot = live++;
  }
  count = live;
  // For example, with capacity 8 and 5 live entries, 5 >= 4 grows the list to 16 (17 entries).
  // With 3 live entries, the squeezed list alone makes room.
  if (live >= capacity / 2) {
    uint32_t grown = capacity_doubled(capacity, error);
    list = array_resize(list, uint64_t(grown) + 1, error);
    capacity = grown;
  }
}

}  // namespace

void string_list_compact() {
  list_squeeze(sh.heap_list, sh.heap_count, sh.heap_capacity, ERR_OOM_STRING_HEAP_LIST);
}

void string_cmem_list_compact() {
  list_squeeze(sh.cmem_list, sh.cmem_count, sh.cmem_capacity, ERR_OOM_STRING_CMEM_LIST);
}

void string_temp_list_grow() {
  // The early return only matters for outside callers. From temp_list_add the count exceeds the
  // capacity, so growth always follows.
  if (string_temp_count < sh.temp_capacity / 2) return;
  uint32_t grown = capacity_doubled(sh.temp_capacity, ERR_OOM_STRING_TEMP_LIST);
  sh.temp_list = array_resize(sh.temp_list, uint64_t(grown) + 1, ERR_OOM_STRING_TEMP_LIST);
  sh.temp_capacity = grown;
}

// ---- the conventional string area ----------------------------------------------------

namespace {

// Rewrites the 4-byte record (u16 length, u16 offset, little-endian) of a
// string that has one.
void cmem_record_write(StringDescriptor* s) {
  uint8_t* record = s->cmem_record;
  if (!record) return;
  // Only the low 16 bits of length and offset are stored, little-endian. For example, length 300
  // (0x012C) is written as 0x2C, 0x01.
  uint32_t length = uint32_t(s->length);
  uint32_t offset = uint32_t(s->data - sh.cmem_base);
  record[0] = uint8_t(length);
  record[1] = uint8_t(length >> 8);
  record[2] = uint8_t(offset);
  record[3] = uint8_t(offset >> 8);
}

// Places a new record below the lowest one for s; `error` when it would reach
// down into the strings.
void cmem_record_place(StringDescriptor* s, int32_t error) {
  // Records grow downward toward cmem_used; the 4 bytes must not reach below the strings' fill
  // mark.
  if (sh.cmem_record_top < sh.cmem_used + 4) error_critical(error);
  sh.cmem_record_top -= 4;
  s->cmem_record = sh.cmem_base + sh.cmem_record_top;
  s->cmem_record_offset = sh.cmem_record_top;
  cmem_record_write(s);
}

}  // namespace

void string_cmem_area_compact(uint32_t request) {
  uint32_t dest = STRING_CMEM_FIRST;
  // Unlike the heap, every gap is closed. Strings slide down from offset 256 in list order, and
  // each moved permanent string's record is rewritten with the new offset.
  for (uint32_t i = 0; i < sh.cmem_count; i++) {
    StringDescriptor* s = sh.cmem_list[i];
    if (!s) continue;
    if (s->data != sh.cmem_base + dest) {
      memmove(sh.cmem_base + dest, s->data, size_t(s->length));
      s->data = sh.cmem_base + dest;
      cmem_record_write(s);
    }
    dest += uint32_t(s->length);
  }
  sh.cmem_used = dest;
  // After packing, the request must fit between the fill mark and the lowest record; there is no
  // growing the area, so a shortfall ends the process.
  if (uint64_t(sh.cmem_record_top) < uint64_t(request) + sh.cmem_used)
    error_critical(ERR_OOM_STRING_CMEM_AREA);
}

StringDescriptor* string_new_cmem(uint32_t length, bool temporary) {
  StringDescriptor* s = string_descriptor_acquire();
  // A permanent string also needs its 4-byte record below the record top, so
  // the room asked for includes it: packing must not be skipped when the
  // string alone fits but the string and its record do not.
  uint64_t need = uint64_t(length) + (temporary ? 0 : 4);
  // For example, with cmem_used 1000, record top 1100 and a 98-byte permanent string, the need is
  // 102 > 100, so packing runs first.
  if (uint64_t(sh.cmem_used) + need > sh.cmem_record_top)
    string_cmem_area_compact(need > UINT32_MAX ? UINT32_MAX : uint32_t(need));
  // Placement happens after any packing, since packing changes cmem_used.
  s->data = sh.cmem_base + sh.cmem_used;
  s->length = int32_t(length);
  s->in_conventional = 1;
  sh.cmem_used += length;
  cmem_list_append(s);
  if (temporary)
    temp_list_add(s);
  else
    cmem_record_place(s, ERR_OOM_STRING_CMEM_RECORD);
  return s;
}

// ---- the heap -----------------------------------------------------------------------------

void string_heap_compact(uint32_t request) {
  // Gaps of up to the slack stay in place, so live strings keep their room to
  // grow; larger gaps are closed.
  size_t dest = 0;
  // For example, with slack 32, a string at 100 while dest is 40 leaves a 60-byte gap, so it is
  // moved to 40. A string at 60 leaves a 20-byte gap and stays put.
  for (uint32_t i = 0; i < sh.heap_count; i++) {
    StringDescriptor* s = sh.heap_list[i];
    if (!s) continue;
    size_t at = size_t(s->data - sh.heap);
    if (at > dest + STRING_HEAP_SLACK) {
      memmove(sh.heap + dest, s->data, size_t(s->length));
      s->data = sh.heap + dest;
      at = dest;
    }
    dest = at + size_t(s->length);
  }
  sh.heap_top = dest;
  // The heap is kept only when the request plus twice the packed size plus slack stays below it.
  // Otherwise, with size 1000, top 400 and request 300, it grows to 300 + 2000 = 2300 bytes.
  if (uint64_t(request) + 2 * uint64_t(sh.heap_top) + STRING_HEAP_SLACK < sh.heap_size) return;

  uint64_t grown = uint64_t(request) + 2 * uint64_t(sh.heap_size);
  // A fresh buffer is taken instead of a realloc because every listed string's data pointer must
  // be rebased from the old base before the old buffer is freed.
  uint8_t* fresh = array_resize(static_cast<uint8_t*>(nullptr), grown, ERR_OOM_STRING_HEAP);
  memcpy(fresh, sh.heap, sh.heap_top);
  for (uint32_t i = 0; i < sh.heap_count; i++) {
    StringDescriptor* s = sh.heap_list[i];
    if (s) s->data = fresh + (s->data - sh.heap);
  }
  free(sh.heap);
  sh.heap = fresh;
  sh.heap_size = size_t(grown);
}

StringDescriptor* string_new(uint32_t length, bool temporary) {
  // A length field is 32-bit signed; a longer string cannot be held.
  if (length > uint32_t(INT32_MAX)) error_critical(ERR_OOM_STRING_HEAP);
  if (sh.heap_size < uint64_t(length) + sh.heap_top + STRING_HEAP_SLACK)
    string_heap_compact(length + STRING_HEAP_SLACK);
  StringDescriptor* s = string_descriptor_acquire();
  s->length = int32_t(length);
  s->data = sh.heap + sh.heap_top;
  // The fill mark moves past the slack as well, so the string can later grow in place by up to 32
  // bytes.
  sh.heap_top += size_t(length) + STRING_HEAP_SLACK;
  heap_list_append(s);
  if (temporary) temp_list_add(s);
  return s;
}

// ---- views and fixed strings -------------------------------------------------------------

StringDescriptor* string_new_literal_len(const char* text, uint32_t length) {
  if (length > uint32_t(INT32_MAX)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    length = 0;
  }
  StringDescriptor* s = string_descriptor_acquire();
  // The view points straight at the caller's text with no copy, so that text must outlive the
  // temporary. A null text gives a zero-length view at a valid address.
  if (text) {
    s->data = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
    s->length = int32_t(length);
  } else {
    s->data = string_no_text;
  }
  s->read_only = 1;
  // A literal view is always a temporary. It is in neither storage list, so freeing it only
  // releases the descriptor.
  temp_list_add(s);
  return s;
}

StringDescriptor* string_new_literal(const char* text) {
  return string_new_literal_len(text, text ? uint32_t(strlen(text)) : 0);
}

StringDescriptor* string_new_fixed(uint8_t* address, uint32_t length, bool temporary) {
  if (length > uint32_t(INT32_MAX)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    length = 0;
  }
  StringDescriptor* s = string_descriptor_acquire();
  s->data = address;
  s->length = int32_t(length);
  s->fixed_length = 1;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  uintptr_t base = reinterpret_cast<uintptr_t>(sh.cmem_base);
  // The bytes are the caller's. The area test only decides whether a permanent fixed string gets a
  // conventional record.
  bool inside = at > base && at < base + sh.cmem_size;
  s->in_conventional = inside;
  if (temporary)
    temp_list_add(s);
  else if (inside)
    cmem_record_place(s, ERR_OOM_STRING_FIXED_RECORD);
  return s;
}

StringDescriptor* string_make_temp(StringDescriptor* s) {
  // Already-listed temporaries are left alone, so calling this twice does not list a string twice.
  if (!s->temp_slot) temp_list_add(s);
  return s;
}

// ---- freeing -----------------------------------------------------------------------------------

namespace {

// The point where a string bound to a record buffer is detached before its
// descriptor goes back to the pool.
void string_binding_detach(StringDescriptor* s) {
  // The hook is optional; without it a bound string is released with no notification.
  if (s->field_binding && core_hooks.string_field_detach) core_hooks.string_field_detach(s);
}

void heap_top_after_free() {
  while (sh.heap_count && !sh.heap_list[sh.heap_count - 1]) sh.heap_count--;
  if (!sh.heap_count) {
    sh.heap_top = 0;
    return;
  }
  StringDescriptor* last = sh.heap_list[sh.heap_count - 1];
  // The top is put back past the last string's slack, capped at the heap size. For example, with a
  // last string at 500 of length 10, the top is 542.
  size_t top = size_t(last->data - sh.heap) + size_t(last->length) + STRING_HEAP_SLACK;
  sh.heap_top = top < sh.heap_size ? top : sh.heap_size;
}

}  // namespace

void string_free(StringDescriptor* s) {
  string_binding_detach(s);
  if (s->temp_slot) {
    sh.temp_list[s->temp_slot] = nullptr;
    while (string_temp_count > 1 && !sh.temp_list[string_temp_count - 1]) string_temp_count--;
  }
  if (!s->fixed_length && !s->read_only) {
    if (s->in_conventional) {
      sh.cmem_list[s->list_slot] = nullptr;
      // Only the last conventional entry shortens the count. Inner null entries are reclaimed by
      // packing or list squeezing.
      if (s->list_slot + 1 == sh.cmem_count) sh.cmem_count--;
    } else {
      sh.heap_list[s->list_slot] = nullptr;
      heap_top_after_free();
    }
  }
  string_descriptor_release(s);
}

int32_t string_temps_release(uint32_t mark, int32_t value) {
  // Entries are freed from the top down, so everything made after the mark is released. The value
  // is returned untouched, so a caller can release and return a result in one expression.
  if (mark < 1) mark = 1;  // entry 0 is never used
  while (string_temp_count > mark) {
    string_temp_count--;
    StringDescriptor* s = sh.temp_list[string_temp_count];
    if (s) string_free(s);
  }
  return value;
}

int32_t string_temps_release_runtime(uint32_t mark, int32_t value) {
  return string_temps_release(mark, value);
}

// ---- assignment ----------------------------------------------------------------------------------

namespace {

// dest takes over the buffer of the plain temporary src of the same storage.
void string_take_over(StringDescriptor* d, StringDescriptor* s) {
  // d's old buffer becomes a gap, and d takes src's list slot. Because that slot matches src's
  // buffer position, address order along the list stays intact.
  StringDescriptor** list = d->in_conventional ? sh.cmem_list : sh.heap_list;
  list[d->list_slot] = nullptr;
  list[s->list_slot] = d;
  d->list_slot = s->list_slot;
  sh.temp_list[s->temp_slot] = nullptr;
  // The temporary count drops only when src was the newest temporary; otherwise its null entry
  // waits for the next release.
  if (s->temp_slot + 1 == string_temp_count) string_temp_count--;
  d->data = s->data;
  d->length = s->length;
  string_binding_detach(s);
  // src's descriptor is returned to the pool here, which is why string_assign returns before its
  // own free of a temporary src.
  string_descriptor_release(s);
}

// Copies the longer src into d: in place when the bytes up to the next string
// (or the end of the storage, for the last one) hold it, else d moves to the
// fill mark of its storage.
void string_copy_growing(StringDescriptor* d, StringDescriptor* s) {
  const bool conv = d->in_conventional;
  const size_t n = size_t(s->length);
  StringDescriptor** list = conv ? sh.cmem_list : sh.heap_list;
  uint32_t& count = conv ? sh.cmem_count : sh.heap_count;
  uint8_t* base = conv ? sh.cmem_base : sh.heap;
  size_t end = conv ? sh.cmem_record_top : sh.heap_size;
  size_t at = size_t(d->data - base);

  // "Last" means the string's bytes may run up to the end of its storage, not only up to the next
  // string.
  bool last = d->list_slot + 1 == count;
  if (!last) {
    StringDescriptor* next = nullptr;
    for (uint32_t i = d->list_slot + 1; i < count && !next; i++) next = list[i];
    if (next) {
      if (size_t(next->data - base) >= at + n) {
        memmove(d->data, s->data, n);
        d->length = int32_t(n);
        return;
      }
    } else {
      // Only null entries follow d, so they are cut off and d becomes the last string.
      count = d->list_slot + 1;
      last = true;
    }
  }
  // For example, d at 900 in a 1000-byte heap taking 80 bytes fits in place, and the fill mark
  // becomes 980.
  if (last && at + n <= end) {
    memmove(d->data, s->data, n);
    d->length = int32_t(n);
    if (conv)
      sh.cmem_used = uint32_t(at + n);
    else
      sh.heap_top = at + n;
    return;
  }

  // Relocation: d's old bytes become a gap; no slack behind the new place.
  list[d->list_slot] = nullptr;
  if (conv) {
    // The data of a listed src in the same storage is rebased by packing or heap growth, so the
    // copy below reads from the right place.
    if (uint64_t(sh.cmem_used) + n > sh.cmem_record_top) string_cmem_area_compact(uint32_t(n));
    cmem_list_append(d);
    d->data = sh.cmem_base + sh.cmem_used;
    sh.cmem_used += uint32_t(n);
  } else {
    if (uint64_t(sh.heap_top) + n > sh.heap_size) string_heap_compact(uint32_t(n));
    heap_list_append(d);
    d->data = sh.heap + sh.heap_top;
    sh.heap_top += n;
  }
  memcpy(d->data, s->data, n);
  d->length = int32_t(n);
}

}  // namespace

StringDescriptor* string_assign(StringDescriptor* d, StringDescriptor* s) {
  // A string assigned to itself keeps its value; a temporary one must not be
  // consumed, since it is the destination too.
  if (d == s) return d;
  if (d->read_only) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return d;
  }

  if (d->fixed_length) {
    // The shorter length is copied and the rest is space-padded. For example, a 5-byte fixed d
    // assigned "ab" becomes "ab   ", and "abcdefg" is cut to "abcde".
    int32_t m = s->length < d->length ? s->length : d->length;
    memmove(d->data, s->data, size_t(m));
    memset(d->data + m, ' ', size_t(d->length - m));
  } else if (s->temporary && !s->fixed_length && !s->read_only &&
             s->in_conventional == d->in_conventional) {
    string_take_over(d, s);
    cmem_record_write(d);
    return d;
  } else if (s->length <= d->length) {
    memmove(d->data, s->data, size_t(s->length));
    d->length = s->length;
  } else {
    string_copy_growing(d, s);
  }
  // A fixed or copied-into destination no longer needs a temporary src, so it is consumed here.
  // The take-over path has already released it.
  if (s->temporary) string_free(s);
  cmem_record_write(d);
  return d;
}

// ---- concatenation and exchange ------------------------------------------------------------

StringDescriptor* string_concat(StringDescriptor* a, StringDescriptor* b) {
  // The operand itself is returned with its temporary status unchanged, so the caller still owns
  // it as before and nothing is consumed.
  if (b->length == 0) return a;
  if (a->length == 0) return b;
  int64_t total = int64_t(a->length) + int64_t(b->length);
  if (total > INT32_MAX) error_critical(ERR_OOM_STRING_HEAP);
  // Made first: making it may move heap strings, so the operands' data is
  // read afterwards.
  StringDescriptor* r = string_new(uint32_t(total), true);
  memcpy(r->data, a->data, size_t(a->length));
  memcpy(r->data + a->length, b->data, size_t(b->length));
  if (a->temporary) string_free(a);
  // When both operands are the same temporary, it is freed only once.
  if (b->temporary && b != a) string_free(b);
  return r;
}

namespace {

// A permanent heap copy of s's bytes (s is not consumed).
StringDescriptor* string_copy_permanent(StringDescriptor* s) {
  StringDescriptor* c = string_new(uint32_t(s->length), false);
  memcpy(c->data, s->data, size_t(s->length));
  return c;
}

}  // namespace

void string_swap(StringDescriptor* a, StringDescriptor* b) {
  if (a == b) return;
  // Both values are taken from permanent copies: assigning from a temporary
  // would consume it while it is still the other destination.
  StringDescriptor* copy_a = string_copy_permanent(a);
  // A permanent b is safe to read directly: assigning from it does not consume it.
  StringDescriptor* from_b = b->temporary ? string_copy_permanent(b) : b;
  string_assign(a, from_b);
  string_assign(b, copy_a);
  // Both copies are permanent heap strings, so they are freed explicitly once the exchange is
  // done.
  string_free(copy_a);
  if (from_b != b) string_free(from_b);
}

// ---- set-up -----------------------------------------------------------------------------------

namespace {

void string_engine_release_all() {
  // On the first call every pointer is still null from static initialisation, and free(nullptr)
  // does nothing, so this works before any state exists.
  for (uint32_t i = 0; i < sh.block_count; i++) free(sh.blocks[i]);
  free(sh.blocks);
  free(sh.free_stack);
  free(sh.heap);
  free(sh.heap_list);
  free(sh.cmem_list);
  free(sh.temp_list);
  // The state is reset to all zero, so counts, fill marks and capacities start over.
  sh = StringHeap{};
}

uint32_t at_least_one(uint32_t n) { return n ? n : 1; }

}  // namespace

void string_engine_init_sized(const StringEngineSizes& sizes) {
  string_engine_release_all();
  if (!conventional_memory) cmem_init();

  // Sizes of zero are raised to 1 so that every array has at least one element and array_resize
  // does not fail on a zero count.
  sh.block_size = at_least_one(sizes.descriptor_block);
  descriptor_block_new();
  sh.free_capacity = at_least_one(sizes.free_stack);
  sh.free_stack = array_resize(sh.free_stack, sh.free_capacity, ERR_OOM_STRING_FREE_STACK);

  sh.heap_size = at_least_one(sizes.heap);
  sh.heap = array_resize(sh.heap, sh.heap_size, ERR_OOM_STRING_HEAP);
  sh.heap_capacity = at_least_one(sizes.list);
  sh.heap_list = array_resize(sh.heap_list, uint64_t(sh.heap_capacity) + 1, ERR_OOM_STRING_HEAP_LIST);

  uint32_t area = sizes.cmem_area;
  if (area > CMEM_STRING_AREA_SIZE) area = CMEM_STRING_AREA_SIZE;
  // The area is clamped into a range that keeps the 256-byte reserved start plus at least 8 bytes,
  // which string_engine_startup_strings takes off the top.
  if (area < STRING_CMEM_FIRST + 8) area = STRING_CMEM_FIRST + 8;
  // The area is the program thread's alone: plain bytes.
  sh.cmem_base = cmem_private(CMEM_STRING_AREA, area);
  sh.cmem_size = area;
  // Strings start at offset 256 and records grow down from the end of the area.
  sh.cmem_used = STRING_CMEM_FIRST;
  sh.cmem_record_top = area;
  sh.cmem_capacity = at_least_one(sizes.list);
  sh.cmem_list = array_resize(sh.cmem_list, uint64_t(sh.cmem_capacity) + 1, ERR_OOM_STRING_CMEM_LIST);

  sh.temp_capacity = at_least_one(sizes.temp_list);
  sh.temp_list = array_resize(sh.temp_list, uint64_t(sh.temp_capacity) + 1, ERR_OOM_STRING_TEMP_LIST);
  sh.temp_list[0] = nullptr;
  string_temp_count = 1;

  string_empty = nullptr;
  string_one_space = nullptr;
}

void string_engine_init() { string_engine_init_sized(STRING_ENGINE_STANDARD_SIZES); }

void string_engine_startup_strings() {
  // These 8 zeroed bytes sit above every record, so the first records (those of string_empty and
  // string_one_space) are placed below them.
  sh.cmem_record_top -= 8;
  memset(sh.cmem_base + sh.cmem_record_top, 0, 8);
  string_empty = string_new_cmem(0, false);
  string_one_space = string_new_cmem(1, false);
  string_one_space->data[0] = ' ';
}

// ---- checks ---------------------------------------------------------------------------------------

namespace {

const char* check_list(StringDescriptor* const* list, uint32_t count, uint32_t capacity,
                       const uint8_t* first, const uint8_t* fill, bool conv) {
  // Lists may hold capacity + 1 entries, counting the spare one.
  if (count > capacity + 1) return "list count beyond its capacity";
  const uint8_t* prev_end = first;
  for (uint32_t i = 0; i < count; i++) {
    const StringDescriptor* s = list[i];
    if (!s) continue;
    // The released marker is tested before the negative length check, so a pooled descriptor still
    // referenced by a list gets its own message.
    if (s->length == RELEASED_LENGTH && !s->data) return "released descriptor in a string list";
    if (s->length < 0) return "negative length";
    if (s->list_slot != i) return "list slot does not name the string's entry";
    if (s->fixed_length || s->read_only) return "fixed or read-only string in a string list";
    if (bool(s->in_conventional) != conv) return "string in the list of the other storage";
    // Each live string must start at or after the previous one's end, which checks order and
    // overlap together, with the first string starting no lower than the storage's first byte.
    if (s->data < prev_end) return "strings out of address order or overlapping";
    if (s->data + s->length > fill) return "string reaches beyond the fill mark";
    if (!conv && s->cmem_record) return "heap string with a conventional record";
    if (conv && !s->temporary && !s->cmem_record) return "permanent conventional string without record";
    prev_end = s->data + s->length;
  }
  return nullptr;
}

const char* check_record(const StringDescriptor* s) {
  if (!s->cmem_record) return nullptr;
  if (s->cmem_record != sh.cmem_base + s->cmem_record_offset) return "record pointer and offset disagree";
  // A record must lie between the record top and the end of the area.
  if (s->cmem_record_offset < sh.cmem_record_top || s->cmem_record_offset + 4 > sh.cmem_size)
    return "record outside the record region";
  const uint8_t* r = s->cmem_record;
  uint32_t length = r[0] | uint32_t(r[1]) << 8;
  uint32_t offset = r[2] | uint32_t(r[3]) << 8;
  if (length != uint32_t(s->length)) return "record length differs from the string";
  if (offset != uint32_t(s->data - sh.cmem_base)) return "record offset differs from the string";
  return nullptr;
}

}  // namespace

const char* string_engine_check() {
  if (sh.heap_top > sh.heap_size) return "heap top beyond the heap size";
  // The fill mark must lie within [256, record top].
  if (sh.cmem_used < STRING_CMEM_FIRST || sh.cmem_used > sh.cmem_record_top)
    return "conventional fill mark outside the string region";
  if (sh.cmem_record_top > sh.cmem_size) return "record top beyond the area";
  if (string_temp_count < 1 || string_temp_count > sh.temp_capacity + 1)
    return "temporary count outside the list";

  if (const char* e = check_list(sh.heap_list, sh.heap_count, sh.heap_capacity, sh.heap,
                                 sh.heap + sh.heap_top, false))
    return e;
  if (const char* e = check_list(sh.cmem_list, sh.cmem_count, sh.cmem_capacity,
                                 sh.cmem_base + STRING_CMEM_FIRST, sh.cmem_base + sh.cmem_used, true))
    return e;

  for (uint32_t i = 1; i < string_temp_count; i++) {
    const StringDescriptor* s = sh.temp_list[i];
    if (!s) continue;
    if (s->length < 0) return "released descriptor in the temporary list";
    if (!s->temporary || s->temp_slot != i) return "temporary list entry does not match its string";
  }

  // Every free-stack entry must carry the released marker.
  for (uint32_t i = 0; i < sh.free_count; i++)
    if (sh.free_stack[i]->length != RELEASED_LENGTH || sh.free_stack[i]->data)
      return "live descriptor on the free stack";

  uint32_t released = 0;
  for (uint32_t b = 0; b < sh.block_count; b++) {
    // Only the newest block is partly used, up to block_next; older blocks are scanned in full.
    uint32_t used = b + 1 == sh.block_count ? sh.block_next : sh.block_size;
    for (uint32_t k = 0; k < used; k++) {
      const StringDescriptor* s = &sh.blocks[b][k];
      if (s->length == RELEASED_LENGTH && !s->data) {
        released++;
        continue;
      }
      // The temporary flag and a non-zero temp_slot must go together.
      if (bool(s->temporary) != (s->temp_slot != 0)) return "temporary flag and slot disagree";
      if (s->temp_slot && (s->temp_slot >= string_temp_count || sh.temp_list[s->temp_slot] != s))
        return "temporary missing from the temporary list";
      // A read-only view is only valid as a temporary.
      if (s->read_only && !s->temporary) return "view that is not temporary";
      if (!s->fixed_length && !s->read_only) {
        StringDescriptor* const* list = s->in_conventional ? sh.cmem_list : sh.heap_list;
        uint32_t count = s->in_conventional ? sh.cmem_count : sh.heap_count;
        if (s->list_slot >= count || list[s->list_slot] != s) return "string missing from its list";
      }
      if (const char* e = check_record(s)) return e;
    }
  }
  // Every descriptor marked released must be on the free stack exactly once, so the two counts
  // must match.
  if (released != sh.free_count) return "released descriptors and free stack disagree";
  return nullptr;
}

StringDescriptor* string_new_copy(const void* bytes, uint32_t length) {
  StringDescriptor* s = string_new(length, true);
  // The copy is skipped for length 0, so a null bytes pointer is accepted in that case.
  if (length) memcpy(s->data, bytes, length);
  return s;
}

StringDescriptor* string_new_copy_text(const char* text) {
  // A null text gives length 0, which makes an empty temporary heap string.
  return string_new_copy(text, text ? uint32_t(strlen(text)) : 0);
}
