#include "runtime/core/handle_list.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/core/error.h"
#include "runtime/core/alert.h"

// ---- mutexes ------------------------------------------------------------------------------

// A holder of one unnamed mutex. A list without mutexes has null holders, and
// locking or unlocking a null holder does nothing.
struct MutexHolder {
  std::mutex mutex;
};

namespace {

MutexHolder* mutex_new() { return new MutexHolder; }

void mutex_free(MutexHolder* holder) { delete holder; }

void mutex_lock(MutexHolder* holder) {
  if (holder) holder->mutex.lock();
}

void mutex_unlock(MutexHolder* holder) {
  if (holder) holder->mutex.unlock();
}

}  // namespace

// ---- lists --------------------------------------------------------------------------------

void* (*handle_list_calloc)(size_t count, size_t size) = calloc;

void handle_list_allocator_reset() { handle_list_calloc = calloc; }

namespace {

// The trailer word is read by lock-free lookups while writers set and clear it.
std::atomic_ref<int64_t> trailer_of(const HandleList* list, const void* element) {
  return std::atomic_ref<int64_t>(
      *reinterpret_cast<int64_t*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(element)) +
                                  list->trailer_offset));
}

constexpr uint64_t round_up(uint64_t n, uint64_t granule) { return (n + granule - 1) / granule * granule; }

HandleList* list_create(uint64_t element_size, bool locked) {
  // Sizes this large cannot be allocated anyway; refusing them here keeps the
  // slot arithmetic below from wrapping.
  if (element_size > (uint64_t(1) << 48)) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  HandleList* list = static_cast<HandleList*>(handle_list_calloc(1, sizeof(HandleList)));
  uint8_t* placeholder = static_cast<uint8_t*>(handle_list_calloc(1, 8));
  if (!list || !placeholder) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  new (&list->index_table) std::atomic<uint8_t**>(nullptr);
  new (&list->highest) std::atomic<int64_t>(0);
  list->element_size = element_size;
  list->trailer_offset = round_up(element_size, 8);
  list->slot_size = round_up(list->trailer_offset + 8, 16);
  list->blocks[0] = placeholder;
  list->block_count = 1;
  list->current_block = placeholder;
  list->used = 0;
  list->block_capacity = 0;
  if (locked) {
    list->add_mutex = mutex_new();
    list->free_mutex = mutex_new();
  }
  return list;
}

}  // namespace

HandleList* list_new(uint64_t element_size) { return list_create(element_size, false); }
HandleList* list_new_locked(uint64_t element_size) { return list_create(element_size, true); }

namespace {

// A new block of twice the current capacity plus one; the old blocks stay.
void list_block_grow(HandleList* list) {
  int64_t capacity = 2 * list->block_capacity + 1;
  uint8_t* block = nullptr;
  if (list->block_count < HANDLE_LIST_MAX_BLOCKS)
    block = static_cast<uint8_t*>(handle_list_calloc(size_t(capacity) + 1, list->slot_size));
  if (!block) {
    alert_text("list_add: failed to allocate new buffer, structure size:");
    alert_number(int64_t(list->slot_size));
    error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  }
  list->blocks[list->block_count++] = block;
  list->current_block = block;
  list->block_capacity = capacity;
  list->used = 0;
}

// A bigger index table with the old entries. A lookup may have loaded the old
// table's address just before and read from it at any later time, and nothing
// tells the writer when it is done; so replaced tables are never freed while
// the list lives. Entry 0 (no index uses it) links each table to the one it
// replaced. Capacities double, so the kept tables add up to less than the
// current one.
void list_index_table_grow(HandleList* list) {
  int64_t capacity = 2 * list->index_capacity + 1;
  uint8_t** table = static_cast<uint8_t**>(handle_list_calloc(size_t(capacity) + 1, sizeof(uint8_t*)));
  if (!table) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  uint8_t** old = list->index_table.load(std::memory_order_relaxed);
  if (old) memcpy(table, old, sizeof(uint8_t*) * size_t(list->index_capacity + 1));
  table[0] = reinterpret_cast<uint8_t*>(old);
  list->retired_index_table = old;
  list->index_table.store(table, std::memory_order_release);
  list->index_capacity = capacity;
}

}  // namespace

int64_t list_add(HandleList* list) {
  mutex_lock(list->add_mutex);

  // Most recently freed index first. The emptiness test is made under the
  // free mutex, so a concurrent remove cannot slip between test and pop.
  int64_t index = 0;
  mutex_lock(list->free_mutex);
  if (list->free_top > 0) {
    index = list->free_stack[list->free_top--];
    uint8_t* element = list->index_table.load(std::memory_order_relaxed)[index];
    memset(element, 0, list->trailer_offset);
    trailer_of(list, element).store(index, std::memory_order_release);
  }
  mutex_unlock(list->free_mutex);

  if (!index) {
    if (list->used >= list->block_capacity) list_block_grow(list);
    index = list->highest.load(std::memory_order_relaxed) + 1;
    uint8_t* element = list->current_block + uint64_t(list->used + 1) * list->slot_size;
    list->used++;
    trailer_of(list, element).store(index, std::memory_order_relaxed);
    if (index > list->index_capacity) list_index_table_grow(list);
    list->index_table.load(std::memory_order_relaxed)[index] = element;
    // Publish last: a reader that sees this index also sees its address.
    list->highest.store(index, std::memory_order_release);
  }

  mutex_unlock(list->add_mutex);
  return index;
}

namespace {

void list_free_stack_grow(HandleList* list) {
  int64_t capacity = 2 * list->free_capacity + 1;
  int64_t* stack = static_cast<int64_t*>(handle_list_calloc(size_t(capacity) + 1, sizeof(int64_t)));
  if (!stack) error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  if (list->free_stack) memcpy(stack, list->free_stack, sizeof(int64_t) * size_t(list->free_top + 1));
  free(list->retired_free_stack);
  list->retired_free_stack = list->free_stack;
  list->free_stack = stack;
  list->free_capacity = capacity;
}

}  // namespace

int64_t list_remove(HandleList* list, int64_t index) {
  int64_t answer = 0;
  mutex_lock(list->free_mutex);
  if (index >= 1 && index <= list->highest.load(std::memory_order_acquire)) {
    uint8_t* element = list->index_table.load(std::memory_order_acquire)[index];
    std::atomic_ref<int64_t> trailer = trailer_of(list, element);
    if (trailer.load(std::memory_order_acquire) != 0) {
      if (list->free_top >= list->free_capacity) list_free_stack_grow(list);
      list->free_stack[++list->free_top] = index;
      trailer.store(0, std::memory_order_release);
      answer = -1;
    }
  }
  mutex_unlock(list->free_mutex);
  return answer;
}

void* list_get(HandleList* list, int64_t index) {
  if (index < 1 || index > list->highest.load(std::memory_order_acquire)) return nullptr;
  uint8_t* element = list->index_table.load(std::memory_order_acquire)[index];
  if (trailer_of(list, element).load(std::memory_order_acquire) == 0) return nullptr;
  return element;
}

int64_t list_index_of(HandleList* list, const void* element) {
  if (!element) return 0;
  return trailer_of(list, element).load(std::memory_order_acquire);
}

void list_free(HandleList* list) {
  if (!list) return;
  for (int64_t i = 0; i < list->block_count; i++) free(list->blocks[i]);
  free(list->free_stack);
  free(list->retired_free_stack);
  for (uint8_t** table = list->index_table.load(); table;) {
    uint8_t** replaced = reinterpret_cast<uint8_t**>(table[0]);
    free(table);
    table = replaced;
  }
  mutex_free(list->add_mutex);
  mutex_free(list->free_mutex);
  free(list);
}
