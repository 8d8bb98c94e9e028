// Handle lists: pools of fixed-size elements addressed by small 1-based
// indices. Elements never move while the list lives, so an index and the
// element address it names stay valid together until the element is removed.
//
// Lookup (list_get) takes no lock. A list made by list_new_locked owns two
// mutexes: one held for a whole list_add, one around every push and pop of the
// free-index stack; such a list can be added to and removed from by several
// threads while others look elements up. Lists made by list_new are for one
// writer at a time (readers may still look up concurrently).
//
// Publication order: an element's address is stored in the index table before
// the highest index is raised (release), and list_get reads the highest index
// first (acquire), so a reader never sees an index whose address is not there.
// A replaced index table stays readable until list_free (a lookup may still be
// reading it); the replaced tables together are smaller than the current one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct MutexHolder;

// Most blocks a list can have; entry 0 of the block table is a placeholder,
// so elements lie in at most 62 real blocks (1, 3, 7, ... 2^62 - 1 slots).
constexpr int HANDLE_LIST_MAX_BLOCKS = 63;

// One list. Every element is followed by an 8-byte trailer holding its own
// index (0 while the element is free). Slots are rounded up to 16 bytes so
// elements holding pointers, doubles or extended values stay aligned.
struct HandleList {
  uint64_t element_size;     // bytes of one element, as given at creation
  uint64_t slot_size;        // bytes of one slot: element, padding, trailer; a multiple of 16
  uint64_t trailer_offset;   // offset of the trailer in a slot (element size rounded up to 8)
  uint8_t* current_block;    // block that new elements are taken from
  int64_t used;              // slots of the current block handed out so far
  int64_t block_capacity;    // slots of the current block (0 for the placeholder, then 1, 3, 7, ...)
  int64_t* free_stack;       // indices of freed elements; entries 1..free_top are valid
  int64_t* retired_free_stack;  // the previous free stack, freed at the next growth
  int64_t free_top;          // indices on the free stack
  int64_t free_capacity;     // capacity of the free stack (0, 1, 3, 7, ...)
  uint8_t* blocks[HANDLE_LIST_MAX_BLOCKS];  // every block allocated; [0] is an empty placeholder
  int64_t block_count;       // entries used in the block table
  std::atomic<uint8_t**> index_table;       // element address of each index 1..highest;
                                            // entry 0 links to the table this one replaced
  uint8_t** retired_index_table;            // the table the current one replaced (kept, see below)
  std::atomic<int64_t> highest;             // indices handed out so far (1..highest)
  int64_t index_capacity;    // capacity of the index table (0, 1, 3, 7, ...)
  MutexHolder* add_mutex;    // held for a whole list_add, or null
  MutexHolder* free_mutex;   // held around the free stack, or null
};

// A list without mutexes / with its add and free mutexes.
HandleList* list_new(uint64_t element_size);
HandleList* list_new_locked(uint64_t element_size);

// Hands out an index whose element is zeroed: the most recently freed index
// first, else the next new one. A failed allocation is a critical
// out-of-memory error (257) after two "Alert" boxes for the block case.
int64_t list_add(HandleList* list);

// -1 when the element was live and is now free; 0 when the index is out of
// range (below 1 or above the highest) or already free. A freed element keeps
// its contents until its index is handed out again.
int64_t list_remove(HandleList* list, int64_t index);

// Element address of a live index; null when out of range or free. No lock.
void* list_get(HandleList* list, int64_t index);

// The element's index from its trailer (0 when free or for a null element).
int64_t list_index_of(HandleList* list, const void* element);

// Releases the list with everything it owns.
void list_free(HandleList* list);

// The allocator of the list record, blocks and tables (calloc). Tests replace
// it to make an allocation fail; handle_list_allocator_reset puts calloc back.
extern void* (*handle_list_calloc)(size_t count, size_t size);
void handle_list_allocator_reset();
