// The string engine: mutable, length-counted byte strings with automatic
// temporaries, a growable heap and a second string area inside the emulated
// conventional memory.
//
// Strings are made, changed and freed on the program thread only (start-up
// makes the first ones before the worker threads run).
//
// The engine is the storage layer under every statement, the error dialog
// included, so its operations do not test error_pending: they always leave
// valid strings behind. Its failures are the critical out-of-memory numbers
// 508 to 515, which end the process.
#pragma once

#include <cstddef>
#include <cstdint>

struct FieldBinding;  // link of a string to a random-access record buffer

// One runtime string. The descriptor never moves while the string lives.
struct StringDescriptor {
  uint8_t* data;                  // first byte; not NUL-terminated
  int32_t length;                 // number of bytes
  uint8_t in_conventional;        // bytes lie in the conventional string area
  uint8_t* cmem_record;           // 4-byte record (u16 length, u16 offset) of a
                                  // permanent conventional or fixed string, or null
  uint32_t cmem_record_offset;    // offset of that record from the area base
  uint32_t list_slot;             // index in the owning list (heap or conventional)
  uint8_t temporary;              // the string is a temporary
  uint32_t temp_slot;             // index in the temporary list (0 = not listed)
  uint8_t fixed_length;           // fixed-length string over caller memory
  uint8_t read_only;              // a view of constant text (a literal)
  FieldBinding* field_binding;    // set while bound to a record buffer
};

// The global string state (one instance, string_heap).
//
// Descriptors come from blocks that are never freed while the engine lives and
// are recycled through the free stack. Heap strings lie in `heap` in the order
// of heap_list (ascending addresses); strings of the conventional area lie
// from offset 256 of the area upward in the order of cmem_list, and the 4-byte
// records of permanent ones are placed downward from cmem_record_top. A list
// entry is null once its string has left it. Each list array holds
// capacity + 1 entries (room for one more).
struct StringHeap {
  // descriptor pool
  StringDescriptor** blocks;      // every block taken so far
  uint32_t block_count;
  uint32_t block_table_capacity;
  uint32_t block_size;            // descriptors per block
  uint32_t block_next;            // next unused descriptor of the newest block
  StringDescriptor** free_stack;  // released descriptors, taken first
  uint32_t free_count;
  uint32_t free_capacity;

  // heap
  uint8_t* heap;
  size_t heap_size;
  size_t heap_top;                // fill mark: new strings are placed here
  StringDescriptor** heap_list;
  uint32_t heap_count;
  uint32_t heap_capacity;

  // conventional string area (inside conventional_memory)
  uint8_t* cmem_base;             // emulated address 0x500
  uint32_t cmem_size;             // 65,536 (smaller in tests)
  uint32_t cmem_used;             // fill mark, from 256 upward
  uint32_t cmem_record_top;       // lowest 4-byte record
  StringDescriptor** cmem_list;
  uint32_t cmem_count;
  uint32_t cmem_capacity;

  // temporaries (the count is string_temp_count)
  StringDescriptor** temp_list;   // index 0 is never used
  uint32_t temp_capacity;
};

extern StringHeap string_heap;

// The temporary mark: the next free index of the temporary list. A routine
// saves it in its prologue and releases down to it after every statement.
extern uint32_t string_temp_count;

// Shared permanent strings of the conventional area, made by start-up.
extern StringDescriptor* string_empty;
extern StringDescriptor* string_one_space;

// Offset of the first string in the conventional string area.
constexpr uint32_t STRING_CMEM_FIRST = 256;
// Bytes of slack behind every new heap string, for growth in place.
constexpr uint32_t STRING_HEAP_SLACK = 32;

// ---- set-up -----------------------------------------------------------------------

// Sizes of the string state. string_engine_init takes the standard ones;
// tests pass small ones so that packing, compaction and growth happen often.
struct StringEngineSizes {
  uint32_t descriptor_block;  // descriptors per block
  uint32_t free_stack;        // first capacity of the free-descriptor stack
  uint32_t heap;              // first heap size in bytes
  uint32_t list;              // first capacity of the heap and conventional lists
  uint32_t temp_list;         // first capacity of the temporary list
  uint32_t cmem_area;         // bytes of the conventional string area (at most 65,536)
};
constexpr StringEngineSizes STRING_ENGINE_STANDARD_SIZES = {65536, 65536, 1048576,
                                                            65535, 65535, 65536};

// Allocates the string state (descriptor block, stacks, lists, 1 MB heap) and
// places the conventional string area at emulated address 0x500 of the
// conventional memory, which must exist. Frees any earlier state first, so
// tests can start over.
void string_engine_init();
void string_engine_init_sized(const StringEngineSizes& sizes);

// Start-up: lowers the conventional descriptor top by 8 bytes (to 65,528)
// and zeroes those 8 bytes, then makes string_empty and string_one_space.
void string_engine_startup_strings();

// ---- making strings -------------------------------------------------------------

StringDescriptor* string_descriptor_acquire();
uint32_t string_descriptor_release(StringDescriptor* s);

StringDescriptor* string_new(uint32_t length, bool temporary);
StringDescriptor* string_new_cmem(uint32_t length, bool temporary);
StringDescriptor* string_new_literal(const char* text);
StringDescriptor* string_new_literal_len(const char* text, uint32_t length);
StringDescriptor* string_new_fixed(uint8_t* address, uint32_t length, bool temporary);
// New temporary heap string holding a copy of length bytes (text may be null
// when length is 0), or of a NUL-terminated text (null gives "").
StringDescriptor* string_new_copy(const void* bytes, uint32_t length);
StringDescriptor* string_new_copy_text(const char* text);
StringDescriptor* string_make_temp(StringDescriptor* s);

// ---- operations ---------------------------------------------------------------------

// dest = src. A fixed-length dest is padded with spaces or cut; otherwise dest
// takes over the buffer of a plain temporary src of the same storage, or the
// bytes are copied (in place when they fit, else dest moves). A temporary src
// is consumed. Assigning a string to itself changes nothing. A read-only dest
// (a literal) cannot be written: error 5.
StringDescriptor* string_assign(StringDescriptor* dest, StringDescriptor* src);
// a + b as a new temporary; an empty operand gives the other operand itself.
// Temporary operands are consumed.
StringDescriptor* string_concat(StringDescriptor* a, StringDescriptor* b);
void string_free(StringDescriptor* s);
int32_t string_temps_release(uint32_t mark, int32_t value);
int32_t string_temps_release_runtime(uint32_t mark, int32_t value);
// Exchanges the contents of two strings (fixed-length ones pad or cut).
// Neither string is consumed, temporaries included.
void string_swap(StringDescriptor* a, StringDescriptor* b);

// ---- storage upkeep -------------------------------------------------------------------

void string_heap_compact(uint32_t request);
void string_cmem_area_compact(uint32_t request);
void string_list_compact();
void string_cmem_list_compact();
void string_temp_list_grow();

// ---- the record-buffer binding and the allocation seam ----------------------------------

// A bound string is detached through core_hooks.string_field_detach before
// its descriptor is released.

// Every allocation of the engine goes through this (realloc semantics; a
// null pointer allocates). Tests replace it to make an allocation fail;
// string_allocator_reset puts the C library's realloc back.
extern void* (*string_mem_realloc)(void* p, size_t size);
void string_allocator_reset();

// ---- checks -------------------------------------------------------------------------------

// Walks the whole string state and answers null when it is consistent, else
// a static text naming the first broken rule: every live string in its one
// list with the right slot, lists in address order without overlap, records
// matching their strings, the temporary list matching the temporary flags,
// fill marks covering the strings.
const char* string_engine_check();
