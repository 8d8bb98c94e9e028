/*
 * Keeps every open file or device as a record in one growable table, with host handles in a
 * parallel array, and recycles released slots through a stack. Program file numbers map to record
 * indices through a sorted array searched by binary search, so only bound numbers take memory.
 * Opening a name makes it the screen device, a serial port or a disk file. Transfers check the
 * record, optionally seek, then call host or serial I/O at the record's own position and update
 * position and end_of_file. Every result is a status code; only failing to grow a table aborts.
 */
#include "runtime/files/file_record.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/core/string_engine.h"
#include "runtime/host/host_file.h"

// file_records and file_os_handles always grow together, one entry per index ever handed out;
// released entries stay in place for reuse.
FileRecord* file_records = nullptr;
int64_t* file_os_handles = nullptr;
int32_t file_record_count = 0;
uint64_t file_record_serial = 1;

namespace {

int32_t* free_stack = nullptr;  // released slots, reused most recent first
int32_t free_count = 0;
int32_t free_capacity = 0;

// Bound file numbers, sorted by number: a program may use #2000000000 without
// a table of that size.
struct NumberBinding {
  int32_t number;
  int32_t index;
};
NumberBinding* number_bindings = nullptr;
int32_t number_count = 0;
int32_t number_capacity = 0;
int32_t number_highest = 0;  // highest number ever checked or bound

// Bytes delivered by the most recent file_record_read; it is zeroed on entry so that a read
// failing its checks reports 0.
int64_t last_read_count = 0;

// Position of number in number_bindings, or where it would go.
int32_t number_slot(int32_t number, bool* found) {
  int32_t lo = 0, hi = number_count;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (number_bindings[mid].number < number) lo = mid + 1;
    else hi = mid;
  }
  *found = lo < number_count && number_bindings[lo].number == number;
  return lo;
}

void* grow(void* p, int32_t* capacity, size_t element) {
  // Capacity doubles from 8 (0, 8, 16, 32), so repeated binds cost amortised constant
  // reallocations.
  const int32_t next = *capacity ? *capacity * 2 : 8;
  void* q = std::realloc(p, element * size_t(next));
  if (!q) std::abort();  // out of memory for a table of a few entries
  *capacity = next;
  return q;
}

// Keeps file_record_count + 1 representable as an int32_t when the table grows by one.
constexpr int32_t RECORD_INDEX_LIMIT = INT32_MAX - 1;

// Compares only the first five bytes, upper-casing lowercase letters, so "scrn:" and
// "SCRN:anything" both name the screen.
bool is_screen_name(const uint8_t* name, int64_t length) {
  static const char kScreen[] = "SCRN:";
  if (length < 5) return false;
  for (int i = 0; i < 5; ++i) {
    uint8_t c = name[i];
    if (c >= 'a' && c <= 'z') c = uint8_t(c - 32);
    if (c != uint8_t(kScreen[i])) return false;
  }
  return true;
}

// The checks and the seek that start a transfer on a record that may be
// written (or read), from `position` or, for -1, from where the record
// stands. FILE_OK with *out set, or what failed.
int32_t transfer_start(int32_t index, int64_t position, int64_t count, bool write, FileRecord** out) {
  // Checks run in a fixed order (valid record, then access and device kind, then count), so a bad
  // count returns before any seek and the position is not moved.
  FileRecord* r = file_record_get(index);
  if (!r) return FILE_BAD_RECORD;
  if (!(write ? r->can_write : r->can_read) || r->screen_device) return FILE_NOT_ALLOWED;
  if (count < 0) return FILE_BAD_ARGUMENT;
  if (position != -1) {
    const int32_t s = file_record_seek(index, position);
    if (s != FILE_OK) return s;
  }
  *out = r;
  return FILE_OK;
}

// The status of a failed host transfer (a host file's status, or a serial
// port's -1): a refused access stays one, anything else is another failure.
int32_t transfer_failure(int64_t host_status) {
  return host_status == FILE_ACCESS_DENIED ? FILE_ACCESS_DENIED : FILE_OTHER_FAILURE;
}

}  // namespace

// ---- records and file numbers ------------------------------------------------------------------

int32_t file_record_alloc() {
  int32_t index;
  // Released slots are reused before the table grows; growth is one entry at a time and may move
  // the table, so earlier FileRecord pointers become stale.
  if (free_count > 0) {
    index = free_stack[--free_count];
  } else {
    if (file_record_count >= RECORD_INDEX_LIMIT) std::abort();
    void* r = std::realloc(file_records, sizeof(FileRecord) * size_t(file_record_count + 1));
    // The handles array is grown only after the records array grew; failure of either aborts.
    void* h = r ? std::realloc(file_os_handles, sizeof(int64_t) * size_t(file_record_count + 1)) : nullptr;
    if (!r || !h) std::abort();
    file_records = static_cast<FileRecord*>(r);
    file_os_handles = static_cast<int64_t*>(h);
    index = file_record_count++;
  }
  // Zeroing clears a reused slot's buffer pointers, which file_record_close has already freed.
  std::memset(&file_records[index], 0, sizeof(FileRecord));
  file_os_handles[index] = -1;
  file_records[index].serial = file_record_serial++;
  return index;
}

FileRecord* file_record_get(int32_t index) {
  if (index < 0 || index >= file_record_count) return nullptr;
  FileRecord* r = &file_records[index];
  // Released slots have both open and screen_device cleared, so they read as invalid here.
  return r->open || r->screen_device ? r : nullptr;
}

bool file_record_valid(int32_t index) { return file_record_get(index) != nullptr; }

int32_t file_number_check(int32_t number) {
  if (number < 1) return FILE_BAD_RECORD;
  // Even an unbound number raises the high mark, which file_number_highest reports.
  if (number > number_highest) number_highest = number;
  bool found;
  number_slot(number, &found);
  return found ? 1 : 0;
}

int32_t file_number_record(int32_t number) {
  if (number < 1) return -1;
  bool found;
  const int32_t at = number_slot(number, &found);
  return found ? number_bindings[at].index : -1;
}

int32_t file_number_next_free() {
  // Bindings are sorted: the first gap in 1, 2, 3 ... is the answer.
  int32_t expect = 1;
  // With bound numbers {1, 2, 4} the loop stops at 4 and answers 3.
  for (int32_t i = 0; i < number_count; ++i) {
    if (number_bindings[i].number != expect) break;
    // Stops the count at INT32_MAX instead of overflowing when every number up to it is bound.
    if (expect == INT32_MAX) return INT32_MAX;
    ++expect;
  }
  return expect;
}

int32_t file_number_bound_from(int32_t from) {
  bool found;
  const int32_t at = number_slot(from < 1 ? 1 : from, &found);
  // Answers 0 for none, which is never a bound number since numbers start at 1.
  return at < number_count ? number_bindings[at].number : 0;
}

int32_t file_number_highest() { return number_highest; }

void file_number_bind(int32_t number, int32_t index) {
  if (number < 1 || index < 0 || index >= file_record_count) return;
  if (number > number_highest) number_highest = number;
  bool found;
  const int32_t at = number_slot(number, &found);
  // A number already bound is overwritten in place; a new one is inserted at its sorted slot after
  // shifting the tail one entry right.
  if (!found) {
    if (number_count == number_capacity)
      number_bindings = static_cast<NumberBinding*>(grow(number_bindings, &number_capacity, sizeof(NumberBinding)));
    std::memmove(&number_bindings[at + 1], &number_bindings[at],
                 sizeof(NumberBinding) * size_t(number_count - at));
    ++number_count;
  }
  number_bindings[at] = NumberBinding{number, index};
  file_records[index].file_number = number;
}

void file_number_unbind(int32_t number) {
  bool found;
  // A number below 1 skips the search, so found is never read unset.
  const int32_t at = number < 1 ? 0 : number_slot(number, &found);
  if (number < 1 || !found) return;
  std::memmove(&number_bindings[at], &number_bindings[at + 1],
               sizeof(NumberBinding) * size_t(number_count - at - 1));
  --number_count;
}

int32_t file_record_release(int32_t index) {
  // A record already released fails this check, so an index is never pushed onto the free stack
  // twice.
  FileRecord* r = file_record_get(index);
  if (!r) return FILE_BAD_RECORD;
  if (free_count == free_capacity)
    free_stack = static_cast<int32_t*>(grow(free_stack, &free_capacity, sizeof(int32_t)));
  free_stack[free_count++] = index;
  r->open = 0;
  r->screen_device = 0;  // a second release finds nothing to release
  if (r->file_number > 0) {
    file_number_unbind(r->file_number);
    r->file_number = 0;
  }
  return FILE_OK;
}

int32_t file_record_close(int32_t index) {
  // Only the free stack may be reallocated below, not the record table, so r stays usable after
  // the release.
  FileRecord* r = file_record_get(index);
  if (!r) return FILE_BAD_RECORD;
  // Sampled before the release clears screen_device.
  const bool screen = r->screen_device != 0;
  file_record_release(index);
  if (screen) return FILE_OK;
  std::free(r->record_buffer);
  r->record_buffer = nullptr;
  std::free(r->bound_strings);
  r->bound_strings = nullptr;
  r->bound_count = 0;
  const int64_t handle = file_os_handles[index];
  file_os_handles[index] = -1;
  if (handle >= 0) {
    // Serial port and disk handles are told apart by serial_settings.port, which every non-serial
    // open path sets to 0.
    if (r->serial_settings.port != 0) serial_port_close(int32_t(handle));
    else host_file_close(int32_t(handle));
  }
  return FILE_OK;
}

// ---- opening ----------------------------------------------------------------------------------------

int32_t file_record_open(const StringDescriptor* name, int32_t access, int32_t deny, int32_t disposition,
                         bool fall_back) {
  // A null name is opened as an empty name.
  if (!name) return file_record_open_bytes(nullptr, 0, access, deny, disposition, fall_back);
  return file_record_open_bytes(name->data, name->length, access, deny, disposition, fall_back);
}

int32_t file_record_open_bytes(const uint8_t* name, int64_t length, int32_t access, int32_t deny,
                               int32_t disposition, bool fall_back) {
  if (length < 0) length = 0;
  // The name with a NUL appended.
  char* text = static_cast<char*>(std::malloc(size_t(length) + 1));
  if (!text) return FILE_OTHER_FAILURE;
  if (length) std::memcpy(text, name, size_t(length));
  text[length] = 0;

  const int32_t index = file_record_alloc();
  // Taken only after file_record_alloc, which may move the table.
  FileRecord* r = &file_records[index];
  if (is_screen_name(reinterpret_cast<const uint8_t*>(text), length)) {
    r->screen_device = 1;
    std::free(text);
    return index;
  }
  r->can_read = (access & 1) ? 1 : 0;
  r->can_write = (access & 2) ? 1 : 0;
  r->deny_read = (deny & 1) ? 1 : 0;
  r->deny_write = (deny & 2) ? 1 : 0;
  r->position = 0;

  // A serial port.
  const int32_t serial = serial_spec_parse(text, &r->serial_settings);
  std::free(text);
  text = nullptr;
  r->open = 1;  // so that a failure below can release it
  // -1 marks a malformed serial spec; the port is zeroed before the release so the record does not
  // look like a serial port.
  if (serial == -1) {
    r->serial_settings.port = 0;
    file_record_release(index);
    return FILE_BAD_SERIAL;
  }
  if (serial != 0) {
    const int32_t handle = serial_port_open(&r->serial_settings, r->can_read != 0, r->can_write != 0);
    if (handle < 0) {
      r->serial_settings.port = 0;
      file_record_release(index);
      return FILE_DEVICE_NOT_READY;
    }
    file_os_handles[index] = handle;
    return index;
  }
  // Neither screen nor serial: open is cleared while the disk open runs, and the caller's original
  // bytes are used since text is freed.
  r->serial_settings.port = 0;
  r->open = 0;
  const uint8_t* spelled = name;

  // A disk file.
  char* path = static_cast<char*>(std::malloc(size_t(length) + 1));
  int32_t handle = FILE_NOT_FOUND;
  // If host_file_path fails or the buffer cannot be had, handle keeps FILE_NOT_FOUND.
  if (path && host_file_path(spelled, length, path, length + 1)) {
    handle = host_file_open(path, access & 3, deny & 3, disposition);
    // Falls back to read-only, then write-only, setting can_read and can_write to match the
    // attempt; if both fail the last status is returned.
    if (handle < 0 && fall_back) {
      r->can_read = 1;
      r->can_write = 0;
      handle = host_file_open(path, 1, deny & 3, disposition);
      if (handle < 0) {
        r->can_read = 0;
        r->can_write = 1;
        handle = host_file_open(path, 2, deny & 3, disposition);
      }
    }
  }
  std::free(path);
  // Set again so file_record_release accepts the record on failure.
  r->open = 1;
  if (handle < 0) {
    file_record_release(index);
    return handle;
  }
  file_os_handles[index] = handle;
  return index;
}

// ---- transfers ---------------------------------------------------------------------------------------

int64_t file_record_size(int32_t index) {
  FileRecord* r = file_record_get(index);
  if (!r) return FILE_BAD_RECORD;
  if (r->screen_device) return FILE_BAD_ARGUMENT;
  if (r->serial_settings.port != 0) return FILE_NOT_ALLOWED;
  // The host's size or its negative status is passed through.
  return host_file_size(int32_t(file_os_handles[index]));
}

int32_t file_record_seek(int32_t index, int64_t position) {
  FileRecord* r = file_record_get(index);
  if (!r) return FILE_BAD_RECORD;
  if (position < 0) return FILE_BAD_ARGUMENT;
  if (r->screen_device || r->serial_settings.port != 0) return FILE_NOT_ALLOWED;
  const int64_t handle = file_os_handles[index];
  if (host_file_seek(int32_t(handle), position) != FILE_OK) return FILE_NOT_ALLOWED;
  r->position = position;
  // Only a set flag needs the size.
  if (r->end_of_file) {
    const int64_t size = host_file_size(int32_t(handle));
    if (size >= 0 && position <= size) r->end_of_file = 0;
  }
  return FILE_OK;
}

int64_t file_record_position(int32_t index) {
  FileRecord* r = file_record_get(index);
  return r ? r->position : int64_t(FILE_BAD_RECORD);
}

int32_t file_record_write(int32_t index, int64_t position, const uint8_t* bytes, int64_t count) {
  FileRecord* r;
  const int32_t start = transfer_start(index, position, count, true, &r);
  if (start != FILE_OK) return start;
  // A zero count still ran the checks and any seek.
  if (count == 0) return FILE_OK;
  const int64_t handle = file_os_handles[index];
  const int64_t written = r->serial_settings.port != 0
                              ? serial_port_write(int32_t(handle), &r->serial_settings, bytes, count)
                              : host_file_write(int32_t(handle), r->position, bytes, count);
  if (written < 0) return transfer_failure(written);
  // Saturates at INT64_MAX instead of overflowing the position.
  r->position = written > INT64_MAX - r->position ? INT64_MAX : r->position + written;
  return written < count ? FILE_SHORT_WRITE : FILE_OK;
}

int32_t file_record_read(int32_t index, int64_t position, uint8_t* buffer, int64_t count) {
  last_read_count = 0;
  FileRecord* r;
  const int32_t start = transfer_start(index, position, count, false, &r);
  if (start != FILE_OK) return start;
  const int64_t handle = file_os_handles[index];
  int64_t got = 0;
  // A zero count reads nothing but still counts as a full read, so it clears end_of_file.
  if (count > 0) {
    got = r->serial_settings.port != 0
              ? serial_port_read(int32_t(handle), &r->serial_settings, buffer, count)
              : host_file_read(int32_t(handle), r->position, buffer, count);
    if (got < 0) return transfer_failure(got);
  }
  r->position = got > INT64_MAX - r->position ? INT64_MAX : r->position + got;
  last_read_count = got;
  if (got < count) {
    // The unread tail is zeroed: count 10 with 4 bytes got zeroes bytes 4 to 9, and the short read
    // sets end_of_file.
    std::memset(buffer + got, 0, size_t(count - got));
    r->end_of_file = 1;
    return FILE_SHORT_READ;
  }
  r->end_of_file = 0;
  return FILE_OK;
}

int64_t file_record_read_ahead(int32_t index, int64_t position, uint8_t* buffer, int64_t count,
                               int64_t* locked) {
  *locked = -1;
  FileRecord* r = file_record_get(index);
  if (!r) return FILE_BAD_RECORD;
  if (!r->can_read || r->screen_device || r->serial_settings.port != 0) return FILE_NOT_ALLOWED;
  if (count < 0 || position < 0) return FILE_BAD_ARGUMENT;
  // Reads at the given position; r->position and end_of_file are not touched.
  const int64_t got = host_file_read_ahead(int32_t(file_os_handles[index]), position, buffer, count, locked);
  if (got < 0) return transfer_failure(got);
  return got;
}

int64_t file_record_last_read_count() { return last_read_count; }

int32_t file_record_at_end(int32_t index) {
  FileRecord* r = file_record_get(index);
  if (!r) return FILE_BAD_RECORD;
  const int64_t size = file_record_size(index);
  // A negative size (screen, serial port or host failure) reads as not at the end.
  return size >= 0 && r->position >= size ? 1 : 0;
}

int32_t file_record_eof_flag(int32_t index) {
  FileRecord* r = file_record_get(index);
  if (!r) return FILE_BAD_RECORD;
  return r->end_of_file ? 1 : 0;
}

namespace {

// The byte range of a lock or unlock: FILE_BAD_ARGUMENT for a bad one.
int32_t lock_range(int64_t* first, int64_t* last) {
  // (-1, -1) becomes 0 to INT64_MAX; (5, 3) is a bad range.
  if (*first < -1 || *last < -1) return FILE_BAD_ARGUMENT;
  if (*first == -1) *first = 0;
  if (*last == -1) *last = INT64_MAX;
  return *last < *first ? FILE_BAD_ARGUMENT : FILE_OK;
}

int32_t lock_or_unlock(int32_t index, int64_t first, int64_t last, bool lock) {
  FileRecord* r = file_record_get(index);
  if (!r) return FILE_BAD_RECORD;
  // The range is checked before the device kind, so a bad range on the screen still answers
  // FILE_BAD_ARGUMENT.
  if (lock_range(&first, &last) != FILE_OK) return FILE_BAD_ARGUMENT;
  if (r->screen_device || r->serial_settings.port != 0) return FILE_OTHER_FAILURE;
  const int32_t handle = int32_t(file_os_handles[index]);
  const int32_t s = lock ? host_file_lock(handle, first, last) : host_file_unlock(handle, first, last);
  // Host statuses other than these three all become FILE_OTHER_FAILURE.
  if (s == FILE_OK || s == FILE_ACCESS_DENIED || s == FILE_BAD_ARGUMENT) return s;
  return FILE_OTHER_FAILURE;
}

}  // namespace

int32_t file_record_lock(int32_t index, int64_t first, int64_t last) {
  return lock_or_unlock(index, first, last, true);
}

int32_t file_record_unlock(int32_t index, int64_t first, int64_t last) {
  return lock_or_unlock(index, first, last, false);
}

void file_records_reset() {
  // Closing each index unbinds its number and frees its buffers before the tables go; indices
  // already released just answer FILE_BAD_RECORD.
  for (int32_t i = 0; i < file_record_count; ++i) file_record_close(i);
  std::free(file_records);
  std::free(file_os_handles);
  std::free(free_stack);
  std::free(number_bindings);
  file_records = nullptr;
  file_os_handles = nullptr;
  free_stack = nullptr;
  number_bindings = nullptr;
  file_record_count = 0;
  free_count = free_capacity = 0;
  number_count = number_capacity = 0;
  number_highest = 0;
  file_record_serial = 1;
  last_read_count = 0;
}
