#include "runtime/files/file_statement.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/key_input.h"
#include "runtime/files/connection.h"
#include "runtime/files/file_record.h"
#include "runtime/files/serial_port.h"
#include "runtime/host/host.h"
#include "runtime/screen/text_output.h"

int32_t file_last_read_bytes = 0;

namespace {

constexpr uint8_t kEndOfText = 26;
constexpr int64_t kZone = 14;

// The record of a bound number, or null.
FileRecord* bound_record(int32_t number, int32_t* index) {
  if (file_number_check(number) != 1) return nullptr;
  *index = file_number_record(number);
  return file_record_get(*index);
}

// The record of a bound number; raises "Bad file number" and answers null
// when the number is not bound.
FileRecord* bound_record_or_raise(int32_t number, int32_t* index) {
  FileRecord* r = bound_record(number, index);
  if (!r) error_raise(ERR_BAD_FILE_NUMBER);
  return r;
}

// The record of a bound number that may be written (or read): raises "Bad
// file number" or "Path/File access error" and answers null otherwise.
FileRecord* usable_record(int32_t number, int32_t* index, bool write) {
  FileRecord* r = bound_record_or_raise(number, index);
  if (r && !(write ? r->can_write : r->can_read)) {
    error_raise(ERR_PATH_FILE_ACCESS);
    return nullptr;
  }
  return r;
}

// Assigns bytes to target; lines beyond the string limit raise 7.
void assign_bytes(StringDescriptor* target, const uint8_t* data, int64_t length) {
  if (!target) return;
  if (length > INT32_MAX) {
    error_raise(ERR_OUT_OF_MEMORY);
    return;
  }
  string_assign(target, string_new_copy(data, uint32_t(length)));
}

// Puts the byte just read back by stepping one byte back.
void step_back(int32_t index) {
  FileRecord* r = file_record_get(index);
  if (r && r->position > 0) file_record_seek(index, r->position - 1);
}

// The byte range of a lock statement; false after raising its error.
bool lock_bytes(const FileRecord* r, int64_t first, int64_t last, int32_t given, int64_t* from,
                int64_t* to) {
  if (r->mode == FILE_MODE_INPUT || r->mode == FILE_MODE_OUTPUT) given = 0;
  const bool random = r->mode == FILE_MODE_RANDOM;
  const int64_t unit = random ? r->record_length : 1;
  *from = -1;
  *to = -1;
  if (given & 1) {
    if (first < 1 || __builtin_mul_overflow(first - 1, unit, from)) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return false;
    }
  }
  if (given & 2) {
    int64_t start;
    if (last < 1 || __builtin_mul_overflow(last - 1, unit, &start) ||
        __builtin_add_overflow(start, unit - 1, to)) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return false;
    }
  } else if (given & 1) {
    *to = *from + unit - 1;  // that one record or byte
  }
  return true;
}

void lock_statement(int32_t number, int64_t first, int64_t last, int32_t given, bool lock) {
  if (error_pending) return;
  int32_t index;
  FileRecord* r = bound_record_or_raise(number, &index);
  if (!r) return;
  int64_t from, to;
  if (!lock_bytes(r, first, last, given, &from, &to)) return;
  const int32_t s = lock ? file_record_lock(index, from, to) : file_record_unlock(index, from, to);
  file_status_raise(s);
}

}  // namespace

// ---- byte elements ------------------------------------------------------------------------------------

ByteElement* byte_element_new(void* data, int32_t length) {
  auto* e = static_cast<ByteElement*>(static_pool_alloc(sizeof(ByteElement)));
  return byte_element_set(data, length, e);
}

ByteElement* byte_element_set(void* data, int32_t length, ByteElement* element) {
  if (!element) return nullptr;
  element->data = static_cast<uint8_t*>(data);
  element->length = length < 0 ? 0 : length;
  return element;
}

void file_status_raise(int64_t status) {
  if (status >= 0 || status == FILE_SHORT_READ) return;
  switch (status) {
    case FILE_BAD_RECORD: error_raise(ERR_INVALID_HANDLE); break;
    case FILE_NOT_ALLOWED: error_raise(ERR_BAD_FILE_MODE); break;
    case FILE_BAD_ARGUMENT: error_raise(ERR_ILLEGAL_FUNCTION_CALL); break;
    case FILE_ACCESS_DENIED: error_raise(ERR_PERMISSION_DENIED); break;
    default: error_raise(ERR_PATH_FILE_ACCESS); break;
  }
}

// ---- open and close ---------------------------------------------------------------------------------

void file_open(StringDescriptor* name, int32_t mode, int32_t access, int32_t lock, int32_t number,
               int64_t record_length, int32_t record_length_given) {
  if (error_pending) return;
  if (record_length_given && (record_length == 0 || record_length < -1 || record_length > INT32_MAX)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  const int32_t check = file_number_check(number);
  if (check < 0) {
    error_raise(ERR_BAD_FILE_NUMBER);
    return;
  }
  if (check == 1) {
    error_raise(ERR_FILE_ALREADY_OPEN);
    return;
  }
  if (mode == 0) mode = FILE_OPEN_RANDOM;
  if (mode < FILE_OPEN_RANDOM || mode > FILE_OPEN_APPEND) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  int32_t access_bits, deny_bits = 0, kind;
  switch (mode) {
    case FILE_OPEN_INPUT: access_bits = 1; kind = OPEN_EXISTING; break;
    case FILE_OPEN_OUTPUT: access_bits = 2; kind = OPEN_CREATE_TRUNCATE; break;
    case FILE_OPEN_APPEND: access_bits = 2; kind = OPEN_ALWAYS; break;
    default: access_bits = 3; kind = OPEN_WITH_FALLBACKS; break;
  }
  if (access >= FILE_ACCESS_READ_WRITE && access <= FILE_ACCESS_WRITE) {
    access_bits = access == FILE_ACCESS_READ_WRITE ? 3 : access == FILE_ACCESS_READ ? 1 : 2;
    if (kind == OPEN_WITH_FALLBACKS) kind = OPEN_ALWAYS;
  }
  switch (lock) {
    case FILE_LOCK_SHARED: deny_bits = 0; break;
    case FILE_LOCK_READ_WRITE: deny_bits = 3; break;
    case FILE_LOCK_READ: deny_bits = 1; break;
    case FILE_LOCK_WRITE: deny_bits = 2; break;
    default: break;
  }
  const int32_t index = file_record_open(name, access_bits, deny_bits, kind);
  if (index < 0) {
    switch (index) {
      case FILE_PATH_NOT_FOUND: error_raise(ERR_PATH_NOT_FOUND); break;
      case FILE_ACCESS_DENIED: error_raise(ERR_PERMISSION_DENIED); break;
      case FILE_DEVICE_NOT_READY: error_raise(ERR_DEVICE_UNAVAILABLE); break;
      case FILE_BAD_SERIAL: error_raise(ERR_BAD_FILE_NAME); break;
      default: error_raise(ERR_FILE_NOT_FOUND); break;
    }
    return;
  }
  file_number_bind(number, index);
  FileRecord* r = &file_records[index];
  r->mode = uint8_t(mode == FILE_OPEN_APPEND ? FILE_MODE_OUTPUT : mode);
  r->column = 1;
  if (mode == FILE_OPEN_RANDOM) {
    r->record_length = record_length_given && record_length != -1 ? record_length : 128;
    r->record_buffer = static_cast<uint8_t*>(std::calloc(size_t(r->record_length), 1));
    if (!r->record_buffer) {
      file_record_close(index);
      error_raise(ERR_OUT_OF_MEMORY);
      return;
    }
  }
  if (r->screen_device || r->serial_settings.port != 0) return;
  if (mode == FILE_OPEN_APPEND) {
    const int64_t size = file_record_size(index);
    if (size >= 1) file_record_seek(index, size);
  }
  if (mode == FILE_OPEN_INPUT) {
    // A file that starts with byte 26 is at its end at once. Only a disk file
    // of a known, non-zero size is peeked, so no device byte is eaten.
    const int64_t size = file_record_size(index);
    if (size > 0) {
      uint8_t first = 0;
      const int32_t s = file_record_read(index, -1, &first, 1);
      if (s != FILE_OK && s != FILE_SHORT_READ) {
        error_raise(s == FILE_ACCESS_DENIED ? ERR_PERMISSION_DENIED : ERR_PATH_FILE_ACCESS);
        return;
      }
      const bool at_end = first == kEndOfText;
      file_record_seek(index, 0);
      if (at_end) r->end_of_file = 1;
    }
  }
}

void file_open_mode_letter(StringDescriptor* mode_text, int32_t number, StringDescriptor* name,
                           int64_t record_length, int32_t record_length_given) {
  if (error_pending) return;
  int32_t mode = 0;
  if (mode_text && mode_text->length > 0) {
    switch (mode_text->data[0] | 0x20) {
      case 'r': mode = FILE_OPEN_RANDOM; break;
      case 'b': mode = FILE_OPEN_BINARY; break;
      case 'i': mode = FILE_OPEN_INPUT; break;
      case 'o': mode = FILE_OPEN_OUTPUT; break;
      case 'a': mode = FILE_OPEN_APPEND; break;
      default: break;
    }
  }
  if (mode == 0) {
    error_raise(ERR_BAD_FILE_MODE);
    return;
  }
  file_open(name, mode, FILE_ACCESS_NONE, FILE_LOCK_NONE, number, record_length, record_length_given);
}

void file_close(int32_t number, int32_t given) {
  if (error_pending) return;
  if (!given) {
    file_close_all();
    return;
  }
  if (number < 0) {
    connection_handle_close(number);
    return;
  }
  if (file_number_check(number) == 1) file_record_close(file_number_record(number));
}

void file_close_all() {
  connection_close_all();
  // Bound numbers in ascending order, without walking the unbound ones.
  for (int32_t n = file_number_bound_from(1); n > 0; n = n == INT32_MAX ? 0 : file_number_bound_from(n + 1))
    file_record_close(file_number_record(n));
}

// ---- block transfers ------------------------------------------------------------------------------------

void file_write_block(int32_t number, int64_t position, const uint8_t* bytes, int64_t count) {
  if (error_pending) return;
  int32_t index;
  if (!usable_record(number, &index, true)) return;
  file_status_raise(file_record_write(index, position, bytes, count));
}

void file_read_block(int32_t number, int64_t position, uint8_t* buffer, int64_t count) {
  file_last_read_bytes = 0;
  if (error_pending) return;
  int32_t index;
  if (!usable_record(number, &index, false)) return;
  const int32_t s = file_record_read(index, position, buffer, count);
  const int64_t got = file_record_last_read_count();
  file_last_read_bytes = got > INT32_MAX ? INT32_MAX : int32_t(got);
  file_status_raise(s);
}

// ---- print --------------------------------------------------------------------------------------------------

void file_print_string(int32_t number, StringDescriptor* text, int32_t space, int32_t comma,
                       int32_t newline) {
  if (error_pending || number < 0) return;
  int32_t index;
  FileRecord* r = bound_record_or_raise(number, &index);
  if (!r) return;
  if (r->screen_device) {
    print_string(text ? text : string_empty, newline);
    return;
  }
  if (r->mode != FILE_MODE_OUTPUT) {
    error_raise(ERR_BAD_FILE_MODE);
    return;
  }
  if (!r->can_write) {
    error_raise(ERR_PATH_FILE_ACCESS);
    return;
  }
  const int32_t length = text ? text->length : 0;
  if (length > 0) {
    const int32_t s = file_record_write(index, -1, text->data, length);
    if (s != 0) {
      file_status_raise(s);
      return;
    }
    r = &file_records[index];
    for (int32_t i = 0; i < length; ++i) {
      if (text->data[i] == '\r') r->column = 1;
      else if (text->data[i] != '\n') ++r->column;
    }
  }
  static const uint8_t kBlanks[32] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  int64_t pad = 0;
  if (space || comma) pad = 1;
  if (comma) {
    const int64_t after = (r->column + pad - 1) % kZone;
    if (after != 0) pad += kZone - after;
  }
  if (pad > 0) {
    const int32_t s = file_record_write(index, -1, kBlanks, pad);
    if (s != 0) {
      file_status_raise(s);
      return;
    }
    file_records[index].column += pad;
  }
  if (newline) {
    const int32_t s = file_record_write(index, -1, reinterpret_cast<const uint8_t*>("\r\n"), 2);
    if (s != 0) {
      file_status_raise(s);
      return;
    }
    file_records[index].column = 1;
  }
}

int32_t file_print_column(int32_t number, int32_t* column) {
  int32_t index;
  FileRecord* r = bound_record(number, &index);
  if (!r) return 0;
  if (r->screen_device) return 2;
  if (column) *column = r->column > INT32_MAX ? INT32_MAX : int32_t(r->column);
  return 1;
}

// ---- byte helpers -----------------------------------------------------------------------------------------

int32_t file_read_char(int32_t index) {
  uint8_t c = 0;
  const int32_t s = file_record_read(index, -1, &c, 1);
  if (s == FILE_SHORT_READ) return -1;
  if (s != FILE_OK) {
    file_status_raise(s);
    return -2;
  }
  if (c == kEndOfText) {
    step_back(index);
    file_records[index].end_of_file = 1;
    return -1;
  }
  return c;
}

int32_t file_skip_line_end(int32_t index, int32_t first) {
  const int32_t c = file_read_char(index);
  if (c < 0) return c;
  const int32_t partner = first == '\r' ? '\n' : '\r';
  if (c != partner) {
    step_back(index);
    return 0;
  }
  // A peek, so that the end of the file right after the line end sets the
  // end-of-file flag.
  const int32_t next = file_read_char(index);
  if (next == -2) return -2;
  if (next >= 0) step_back(index);
  return 0;
}

void file_skip_separator(int32_t index, int32_t last) {
  if (index < 0) return;
  int32_t c = last;
  bool blanks = c == ' ';
  for (;;) {
    if (c == '\r' || c == '\n') {
      file_skip_line_end(index, c);
      return;
    }
    if (c == ',' || c < 0) return;
    if (blanks && c != ' ') {
      step_back(index);  // the start of something else
      return;
    }
    c = file_read_char(index);
    if (c == ' ') blanks = true;
  }
}

bool file_bytes_push(FileBytes* b, uint8_t c) {
  if (b->length == b->capacity) {
    const int64_t next = b->capacity ? b->capacity * 2 : 128;
    void* p = std::realloc(b->data, size_t(next));
    if (!p) return false;
    b->data = static_cast<uint8_t*>(p);
    b->capacity = next;
  }
  b->data[b->length++] = c;
  return true;
}

// ---- queries ---------------------------------------------------------------------------------------------------

int64_t file_length(int32_t number) {
  if (number < 0) {
    error_raise(ERR_BAD_FILE_NUMBER);  // no connection is ever a stream here
    return 0;
  }
  int32_t index;
  if (!bound_record_or_raise(number, &index)) return 0;
  const int64_t size = file_record_size(index);
  if (size < 0) {
    file_status_raise(size);
    return 0;
  }
  return size;
}

int32_t file_eof(int32_t number) {
  if (number < 0) {
    error_raise(ERR_BAD_FILE_NUMBER);
    return 0;
  }
  int32_t index;
  FileRecord* r = bound_record_or_raise(number, &index);
  if (!r) return 0;
  if (r->screen_device) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  if (r->end_of_file) return -1;
  if (r->mode == FILE_MODE_INPUT && r->serial_settings.port == 0 && file_record_at_end(index) == 1) return -1;
  return 0;
}

void file_seek_set(int32_t number, int64_t position) {
  if (error_pending) return;
  int32_t index;
  FileRecord* r = bound_record_or_raise(number, &index);
  if (!r) return;
  if (position < 1) {
    error_raise(ERR_BAD_RECORD_NUMBER);
    return;
  }
  int64_t byte = position - 1;
  if (r->mode == FILE_MODE_RANDOM && __builtin_mul_overflow(position - 1, r->record_length, &byte)) {
    error_raise(ERR_BAD_RECORD_NUMBER);
    return;
  }
  file_status_raise(file_record_seek(index, byte));
}

int64_t file_seek_get(int32_t number) {
  int32_t index;
  FileRecord* r = bound_record_or_raise(number, &index);
  if (!r) return 0;
  if (r->screen_device) return 0;
  if (r->mode == FILE_MODE_RANDOM) return r->position / r->record_length + 1;
  return r->position == INT64_MAX ? INT64_MAX : r->position + 1;
}

int64_t file_location(int32_t number) {
  int32_t index;
  FileRecord* r = bound_record_or_raise(number, &index);
  if (!r) return 0;
  if (r->screen_device) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  if (r->serial_settings.port != 0) return serial_port_input_count(int32_t(file_os_handles[index]));
  if (r->mode == FILE_MODE_RANDOM) return r->position / r->record_length;
  if (r->mode == FILE_MODE_BINARY) return r->position;
  return r->position / 128;
}

int32_t file_free_number() { return file_number_next_free(); }

// ---- character and line reads ----------------------------------------------------------------------------

namespace {

// count bytes at the current position of a binary file. The string gets the
// bytes delivered; a read that comes short at the end of the file is no error
// and sets the end of the file. Room is made for what the file holds from
// the position plus one byte, which finds the end, so a huge count costs
// nothing up front; should the file grow meanwhile, the read goes on in
// pieces up to the count.
StringDescriptor* input_chars_binary(int32_t index, int32_t count) {
  const int64_t size = file_record_size(index);
  const int64_t position = file_records[index].position;
  int64_t piece = size >= position ? size - position + 1 : 4096;
  FileBytes taken = {nullptr, 0, 0};
  for (;;) {
    const int64_t want = count - taken.length < piece ? count - taken.length : piece;
    void* grown = std::realloc(taken.data, size_t(taken.length + want));
    if (!grown) {
      std::free(taken.data);
      error_raise(ERR_OUT_OF_MEMORY);
      return string_new_copy(nullptr, 0);
    }
    taken.data = static_cast<uint8_t*>(grown);
    const int32_t s = file_record_read(index, -1, taken.data + taken.length, want);
    if (s != FILE_OK && s != FILE_SHORT_READ) {
      std::free(taken.data);
      file_status_raise(s);
      return string_new_copy(nullptr, 0);
    }
    taken.length += file_record_last_read_count();
    if (s == FILE_SHORT_READ || taken.length == count) break;
    piece = taken.length > 4096 ? taken.length : 4096;  // the file grew: growing pieces
  }
  StringDescriptor* out = string_new_copy(taken.data, uint32_t(taken.length));
  std::free(taken.data);
  return out;
}

}  // namespace


StringDescriptor* input_chars(int32_t count, int32_t number, int32_t number_given) {
  if (error_pending) return string_new_copy(nullptr, 0);
  if (!number_given) {
    if (count < 0) {
      error_raise(ERR_BAD_FILE_NUMBER);
      return string_new_copy(nullptr, 0);
    }
    // The string grows with the keys taken: a huge count costs nothing
    // until keys arrive.
    FileBytes keys = {nullptr, 0, 0};
    while (keys.length < count && !program_stop.load()) {
      StringDescriptor* key = bios_keyboard_read();
      const bool got_key = key && key->length > 0;
      if (got_key && !file_bytes_push(&keys, key->data[0])) {
        std::free(keys.data);
        error_raise(ERR_OUT_OF_MEMORY);
        return string_new_copy(nullptr, 0);
      }
      if (key && key->temporary) string_free(key);
      if (got_key) continue;
      if (event_pending) event_poll(0, 0, nullptr);
      if (error_pending) break;
      host_sleep_ms(10);
    }
    StringDescriptor* out = string_new_copy(keys.data, uint32_t(keys.length));
    std::free(keys.data);
    return out;
  }
  int32_t index;
  FileRecord* r = bound_record_or_raise(number, &index);
  if (!r) return string_new_copy(nullptr, 0);
  if (r->mode != FILE_MODE_BINARY && r->mode != FILE_MODE_INPUT) {
    error_raise(ERR_INPUT_PAST_END);
    return string_new_copy(nullptr, 0);
  }
  if (!r->can_read) {
    error_raise(ERR_PATH_FILE_ACCESS);
    return string_new_copy(nullptr, 0);
  }
  if (count < 0) {
    error_raise(ERR_BAD_FILE_NUMBER);
    return string_new_copy(nullptr, 0);
  }
  if (count == 0) return string_new_copy(nullptr, 0);
  if (r->mode == FILE_MODE_BINARY) return input_chars_binary(index, count);
  FileBytes taken = {nullptr, 0, 0};
  for (int32_t i = 0; i < count; ++i) {
    const int32_t c = file_read_char(index);
    if (c < 0) {
      std::free(taken.data);
      if (c == -1) error_raise(ERR_INPUT_PAST_END);
      return string_new_copy(nullptr, 0);
    }
    if (!file_bytes_push(&taken, uint8_t(c))) {
      std::free(taken.data);
      error_raise(ERR_OUT_OF_MEMORY);
      return string_new_copy(nullptr, 0);
    }
    if (!file_records[index].end_of_file) {
      const int32_t peek = file_read_char(index);
      if (peek >= 0) step_back(index);
      if (peek == -2) {
        std::free(taken.data);
        return string_new_copy(nullptr, 0);
      }
    }
  }
  StringDescriptor* out = string_new_copy(taken.data, uint32_t(taken.length));
  std::free(taken.data);
  return out;
}

void file_line_input(int32_t number, StringDescriptor* target) {
  if (error_pending) return;
  int32_t index;
  const FileRecord* r = usable_record(number, &index, false);
  if (!r) return;
  if (r->mode == FILE_MODE_BINARY) file_line_input_binary(number, target);
  else if (r->mode == FILE_MODE_INPUT) file_line_input_sequential(index, target);
  else error_raise(ERR_BAD_FILE_MODE);
}

void file_line_input_sequential(int32_t index, StringDescriptor* target) {
  FileBytes line = {nullptr, 0, 0};
  bool first = true;
  for (;;) {
    const int32_t c = file_read_char(index);
    if (c == -2) {
      std::free(line.data);
      return;  // the target stays as it was
    }
    if (c == -1) {
      if (first) {
        if (target) string_assign(target, string_new_copy(nullptr, 0));
        error_raise(ERR_INPUT_PAST_END);
        std::free(line.data);
        return;
      }
      break;
    }
    first = false;
    if (c == '\r' || c == '\n') {
      if (file_skip_line_end(index, c) == -2) {
        std::free(line.data);
        return;
      }
      break;
    }
    if (!file_bytes_push(&line, uint8_t(c))) {
      std::free(line.data);
      error_raise(ERR_OUT_OF_MEMORY);
      return;
    }
  }
  assign_bytes(target, line.data, line.length);
  std::free(line.data);
}

void file_line_input_binary(int32_t number, StringDescriptor* target) {
  int32_t index;
  FileRecord* r = bound_record_or_raise(number, &index);
  if (!r) return;
  const int64_t start = r->position;  // 0-based
  const int64_t size = file_record_size(index);
  if (size < 0) {
    file_status_raise(size);
    return;
  }
  if (size < start + 1) {
    error_raise(ERR_INPUT_PAST_END);
    return;
  }
  // The line grows piece by piece (512 bytes at a time), each piece read once.
  FileBytes line = {nullptr, 0, 0};
  int64_t lf = -1;  // index of the line feed in line
  for (;;) {
    const int64_t at = start + line.length;
    const int64_t piece = size - at < 512 ? size - at : 512;
    if (line.length + piece > line.capacity) {
      const int64_t next = line.capacity ? line.capacity * 2 : 512;
      void* p = std::realloc(line.data, size_t(next < line.length + piece ? line.length + piece : next));
      if (!p) {
        std::free(line.data);
        error_raise(ERR_OUT_OF_MEMORY);
        return;
      }
      line.data = static_cast<uint8_t*>(p);
      line.capacity = next < line.length + piece ? line.length + piece : next;
    }
    const int32_t s = file_record_read(index, at, line.data + line.length, piece);
    if (s != FILE_OK && s != FILE_SHORT_READ) {
      std::free(line.data);
      file_status_raise(s);
      return;
    }
    const int64_t got = file_record_last_read_count();
    const void* hit = got > 0 ? std::memchr(line.data + line.length, '\n', size_t(got)) : nullptr;
    line.length += got;
    if (hit) {
      lf = static_cast<const uint8_t*>(hit) - line.data;
      break;
    }
    if (got < piece || at + got >= size) break;  // the end of the file
  }
  FileRecord* rec = &file_records[index];
  int64_t length = line.length;
  if (lf < 0) {
    // No line feed up to the end: the rest of the file is the line, as it is.
    rec->position = start + line.length;
    rec->end_of_file = 1;
  } else {
    length = lf;
    const int64_t after = start + lf + 1;  // the byte after the line feed
    if (size - after > 2) {
      file_record_seek(index, after);
    } else {
      file_record_seek(index, size);
      file_records[index].end_of_file = 1;
    }
    if (length > 0 && line.data[length - 1] == '\r') --length;
  }
  assign_bytes(target, line.data, length);
  std::free(line.data);
}

// ---- locks -----------------------------------------------------------------------------------------------------

void file_lock(int32_t number, int64_t first, int64_t last, int32_t given) {
  lock_statement(number, first, last, given, true);
}

void file_unlock(int32_t number, int64_t first, int64_t last, int32_t given) {
  lock_statement(number, first, last, given, false);
}
