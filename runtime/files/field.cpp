/*
 * Implements the field statement and the record get and put of random-access files. field_begin
 * stores the file number and record length in one statement state. Each field_add then binds a
 * string to the next stretch of the record buffer, allocating a FieldBinding and appending the
 * string to the record's bound list. A binding is checked against the record's serial before each
 * use, so a binding left by a closed or reopened file is dropped only when its string is next
 * stored or detached. A get refreshes every bound string from the buffer, and a store into a bound
 * string writes it back and refreshes the rest.
 */
#include "runtime/files/field.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/file_record.h"
#include "runtime/files/file_statement.h"
#include "runtime/host/host.h"

namespace {

constexpr int32_t ERR_FIELD_OVERFLOW = 50;

// The field statement in progress.
struct FieldState {
  bool failed;
  int32_t file_number;
  int64_t offset;
  int64_t record_length;
};
// The state starts as failed, so a field_add with no successful field_begin before it does
// nothing.
FieldState field_state = {true, 0, 0, 0};

// The random-access record of a number, or null.
FileRecord* random_record(int32_t number) {
  if (file_number_check(number) != 1) return nullptr;
  FileRecord* r = file_record_get(file_number_record(number));
  return r && r->mode == FILE_MODE_RANDOM ? r : nullptr;
}

// The record a binding belongs to while it is current, else null.
FileRecord* binding_record(const FieldBinding* b) {
  FileRecord* r = random_record(b->file_number);
  // Comparing serials rejects a binding made before the file was closed or reopened, even when the
  // same number now names a random-access record.
  return r && r->serial == b->serial ? r : nullptr;
}

void binding_free(StringDescriptor* s) {
  std::free(s->field_binding);
  s->field_binding = nullptr;
}

void field_fail(int32_t error) {
  field_state.failed = true;
  error_raise(error);
}

// The random record of the statement's file number; fails the statement
// with "Bad file number" or "Bad file mode" when there is none.
FileRecord* field_record(int32_t number) {
  if (file_number_check(number) != 1) {
    field_fail(ERR_BAD_FILE_NUMBER);
    return nullptr;
  }
  FileRecord* r = random_record(number);
  if (!r) field_fail(ERR_BAD_FILE_MODE);
  return r;
}

// Copies the buffer into every bound string of a record known to be sound.
void record_refresh(FileRecord* r) {
  for (int32_t i = 0; i < r->bound_count; ++i) {
    StringDescriptor* s = r->bound_strings[i];
    if (!s) host_exit(7704);
    const FieldBinding* b = s->field_binding;
    if (!b) continue;
    const int32_t width = int32_t(b->width);
    // A string longer than the stretch is cut to the width unless it is fixed-length. A shorter
    // writable string is replaced by a new string of width bytes: with width 10 and length 4, the
    // string becomes 10 bytes and then receives all 10.
    if (s->length > width) {
      if (!s->fixed_length) s->length = width;
    } else if (s->length < width && !s->read_only) {
      string_assign(s, string_new(uint32_t(width), true));
    }
    // A fixed-length string keeps its own length: only what fits is copied.
    const int32_t n = s->length < width ? s->length : width;
    if (n > 0 && !s->read_only) std::memcpy(s->data, r->record_buffer + b->offset, size_t(n));
  }
}

}  // namespace

int64_t field_begin(int32_t number) {
  // The statement is marked failed first, so every early return leaves the later clauses inert.
  field_state.failed = true;
  if (error_pending) return 0;
  // Negative numbers name connections, never random-access files.
  if (number < 0) {
    error_raise(ERR_BAD_FILE_MODE);
    return 0;
  }
  FileRecord* r = field_record(number);
  if (!r) return 0;
  field_state = FieldState{false, number, 0, r->record_length};
  return r->record_length;
}

int64_t field_add(StringDescriptor* s, int64_t width) {
  if (field_state.failed) return 0;
  if (error_pending) {
    field_state.failed = true;
    return 0;
  }
  if (width < 0) {
    field_fail(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  // The room left is record_length minus offset. With a 20-byte record and offset 15, a width of 6
  // fails with 50 while a width of 5 fits exactly.
  if (width > field_state.record_length - field_state.offset) {
    field_fail(ERR_FIELD_OVERFLOW);
    return 0;
  }
  const int32_t number = field_state.file_number;
  // The file is checked again on each clause, and the statement fails if the number no longer
  // names a random-access record.
  FileRecord* r = field_record(number);
  if (!r) return 0;
  // A null string only reserves the width, which skips a stretch of the buffer.
  if (!s) return field_state.offset += width;
  // A string bound again is first removed from its earlier record's list.
  if (s->field_binding) field_string_detach(s);
  auto* b = static_cast<FieldBinding*>(std::malloc(sizeof(FieldBinding)));
  // Both allocations happen before anything is bound, so a failure leaves the string unbound. A
  // grown list is kept even then, because bound_count is unchanged.
  void* list = std::realloc(r->bound_strings, sizeof(StringDescriptor*) * size_t(r->bound_count + 1));
  if (!b || !list) {
    std::free(b);
    if (list) r->bound_strings = static_cast<StringDescriptor**>(list);
    field_fail(ERR_OUT_OF_MEMORY);
    return 0;
  }
  *b = FieldBinding{number, r->serial, width, field_state.offset};
  s->field_binding = b;
  r->bound_strings = static_cast<StringDescriptor**>(list);
  r->bound_strings[r->bound_count++] = s;
  // Refreshing fills the newly bound string with the buffer's current bytes.
  record_refresh(r);
  field_state.offset += width;
  return field_state.offset;
}

void field_refresh(int32_t number) {
  if (number < 0) host_exit(7701);
  if (file_number_check(number) != 1) host_exit(7702);
  FileRecord* r = random_record(number);
  if (!r) host_exit(7703);
  record_refresh(r);
}

void field_string_store(StringDescriptor* s) {
  if (!s || !s->field_binding) return;
  const FieldBinding* b = s->field_binding;
  FileRecord* r = binding_record(b);
  if (!r) {
    binding_free(s);  // the file is gone: the string keeps its value, unbound
    return;
  }
  // At most width bytes are copied, and the rest of the stretch is padded with blanks: a 3-byte
  // value in a 5-byte stretch writes the value and then two spaces.
  const int64_t n = s->length < b->width ? s->length : b->width;
  uint8_t* at = r->record_buffer + b->offset;
  if (n > 0) std::memmove(at, s->data, size_t(n));
  if (n < b->width) std::memset(at + n, ' ', size_t(b->width - n));
  // Every bound string is then refreshed, so strings bound over the same bytes see the change.
  field_refresh(b->file_number);
}

void field_string_detach(StringDescriptor* s) {
  if (!s || !s->field_binding) return;
  // A stale binding sits in no current list, so only its allocation is freed.
  if (FileRecord* r = binding_record(s->field_binding)) {
    for (int32_t i = 0; i < r->bound_count; ++i) {
      if (r->bound_strings[i] != s) continue;
      // This closes the gap and keeps the order of the remaining entries.
      std::memmove(&r->bound_strings[i], &r->bound_strings[i + 1],
                   sizeof(StringDescriptor*) * size_t(r->bound_count - i - 1));
      --r->bound_count;
      break;
    }
  }
  binding_free(s);
}

namespace {

// The random-access record of a get or put, or null after raising its error.
FileRecord* record_statement_target(int32_t number, int64_t record, int32_t given, bool write,
                                    int32_t* index, int64_t* start) {
  // Negative numbers skip the number check and fail below as a bad file mode.
  if (number >= 0 && file_number_check(number) != 1) {
    error_raise(ERR_BAD_FILE_NUMBER);
    return nullptr;
  }
  FileRecord* r = number < 0 ? nullptr : file_record_get(file_number_record(number));
  if (!r || r->mode != FILE_MODE_RANDOM) {
    error_raise(ERR_BAD_FILE_MODE);
    return nullptr;
  }
  *index = file_number_record(number);
  if (write ? !r->can_write : !r->can_read) {
    error_raise(ERR_PATH_FILE_ACCESS);
    return nullptr;
  }
  *start = -1;
  // Record n starts at (n - 1) times record_length: record 3 of 128-byte records starts at byte
  // 256. A product that overflows is reported as a bad record number.
  if (given && (record < 1 || __builtin_mul_overflow(record - 1, r->record_length, start))) {
    error_raise(ERR_BAD_RECORD_NUMBER);
    return nullptr;
  }
  return r;
}

}  // namespace

void file_get_record(int32_t number, int64_t record, int32_t given) {
  if (error_pending) return;
  int32_t index;
  int64_t start;
  FileRecord* r = record_statement_target(number, record, given, false, &index, &start);
  if (!r) return;
  const int32_t s = file_record_read(index, start, r->record_buffer, r->record_length);
  // A short read still refreshes the bound strings.
  if (s != FILE_OK && s != FILE_SHORT_READ) {
    file_status_raise(s);
    return;
  }
  field_refresh(number);
}

void file_put_record(int32_t number, int64_t record, int32_t given) {
  if (error_pending) return;
  int32_t index;
  int64_t start;
  FileRecord* r = record_statement_target(number, record, given, true, &index, &start);
  if (!r) return;
  file_status_raise(file_record_write(index, start, r->record_buffer, r->record_length));
}
