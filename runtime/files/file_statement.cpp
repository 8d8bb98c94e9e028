#include "runtime/files/file_statement.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The open statement's own mapping of a failed open: it names what kept the
// file from opening, where the other statements' mapping (file_status_raise)
// names what went wrong with an open file.
void open_status_raise(int32_t status) {
  switch (status) {
    case FILE_PATH_NOT_FOUND: error_raise(ERR_PATH_NOT_FOUND); break;
    case FILE_ACCESS_DENIED: error_raise(ERR_PERMISSION_DENIED); break;
    case FILE_DEVICE_NOT_READY: error_raise(ERR_DEVICE_UNAVAILABLE); break;
    case FILE_BAD_SERIAL: error_raise(ERR_BAD_FILE_NAME); break;
    default: error_raise(ERR_FILE_NOT_FOUND); break;
  }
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
  int32_t access_bits, deny_bits = 0, disposition;
  bool fall_back = false;  // random and binary files without an access clause
  switch (mode) {
    case FILE_OPEN_INPUT: access_bits = 1; disposition = HOST_FILE_OPEN_EXISTING; break;
    case FILE_OPEN_OUTPUT: access_bits = 2; disposition = HOST_FILE_CREATE_TRUNCATE; break;
    case FILE_OPEN_APPEND: access_bits = 2; disposition = HOST_FILE_OPEN_ALWAYS; break;
    default: access_bits = 3; disposition = HOST_FILE_OPEN_ALWAYS; fall_back = true; break;
  }
  if (access >= FILE_ACCESS_READ_WRITE && access <= FILE_ACCESS_WRITE) {
    access_bits = access == FILE_ACCESS_READ_WRITE ? 3 : access == FILE_ACCESS_READ ? 1 : 2;
    fall_back = false;
  }
  switch (lock) {
    case FILE_LOCK_SHARED: deny_bits = 0; break;
    case FILE_LOCK_READ_WRITE: deny_bits = 3; break;
    case FILE_LOCK_READ: deny_bits = 1; break;
    case FILE_LOCK_WRITE: deny_bits = 2; break;
    default: break;
  }
  const int32_t index = file_record_open(name, access_bits, deny_bits, disposition, fall_back);
  if (index < 0) {
    open_status_raise(index);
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
    if (s != FILE_OK) {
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
    if (s != FILE_OK) {
      file_status_raise(s);
      return;
    }
    file_records[index].column += pad;
  }
  if (newline) {
    const int32_t s = file_record_write(index, -1, reinterpret_cast<const uint8_t*>("\r\n"), 2);
    if (s != FILE_OK) {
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

// ---- statement readers ---------------------------------------------------------------------------------

namespace {

constexpr int64_t kChunkLimit = 64 * 1024;  // the largest host read of a reader
constexpr int32_t kNoMemory = INT32_MIN;     // a reader's stop: no room for more bytes

// Length of the run at p (of at most n bytes) that holds none of a, b, c and
// byte 26.
int64_t plain_run(const uint8_t* p, int64_t n, uint8_t a, uint8_t b, uint8_t c) {
  int64_t i = 0;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(char(a)), vb = _mm_set1_epi8(char(b)), vc = _mm_set1_epi8(char(c));
  const __m128i vz = _mm_set1_epi8(char(kEndOfText));
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, vc), _mm_cmpeq_epi8(x, vz)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask) return i + __builtin_ctz(unsigned(mask));
  }
#endif
  for (; i < n; ++i) {
    const uint8_t x = p[i];
    if (x == a || x == b || x == c || x == kEndOfText) return i;
  }
  return n;
}

// Room for need bytes in the reader; false when memory runs out.
bool reader_room(FileReader* rd, int64_t need) {
  if (need <= rd->capacity) return true;
  const int64_t next = need > rd->capacity * 2 ? need : rd->capacity * 2;
  uint8_t* p;
  if (rd->data == rd->local) {
    p = static_cast<uint8_t*>(std::malloc(size_t(next)));
    if (p) std::memcpy(p, rd->local, size_t(rd->length));
  } else {
    p = static_cast<uint8_t*>(std::realloc(rd->data, size_t(next)));
  }
  if (!p) return false;
  rd->data = p;
  rd->capacity = next;
  return true;
}

// Reads the next chunk after the bytes held; false when no byte came, and
// then stop says why.
bool reader_fill(FileReader* rd) {
  if (rd->stop != 0) return false;
  const int64_t want = rd->chunk;
  if (!reader_room(rd, rd->length + want)) {
    rd->stop = kNoMemory;
    return false;
  }
  const int64_t at = rd->base + rd->length;
  int64_t locked = -1;
  const int64_t got = file_record_read_ahead(rd->index, at, rd->data + rd->length, want, &locked);
  if (got < 0) {
    rd->stop = int32_t(got);
    return false;
  }
  rd->length += got;
  // Short: the end of the file, or the first byte another handle locks.
  if (got < want) rd->stop = locked >= 0 && locked == at + got ? FILE_ACCESS_DENIED : FILE_SHORT_READ;
  rd->chunk = want * 2 < kChunkLimit ? want * 2 : kChunkLimit;
  return got > 0;
}

// Raises what reading the byte at a reader's stop raises.
void reader_raise(int32_t stop) {
  if (stop == kNoMemory) error_raise(ERR_OUT_OF_MEMORY);
  else file_status_raise(stop);
}

}  // namespace

void file_reader_begin(FileReader* rd, int32_t index, int64_t first_chunk) {
  rd->index = index;
  FileRecord* r = file_record_get(index);
  const bool ahead = r && r->can_read && !r->screen_device && r->serial_settings.port == 0;
  rd->record = ahead ? r : nullptr;
  rd->data = rd->local;
  rd->base = ahead ? r->position : 0;
  rd->length = 0;
  rd->capacity = FILE_READER_LOCAL;
  rd->chunk = first_chunk < 1 ? 1 : first_chunk > kChunkLimit ? kChunkLimit : first_chunk;
  rd->stop = 0;
  rd->pending = FILE_READER_NONE;
}

void file_reader_end(FileReader* rd) {
  if (rd->data != rd->local) std::free(rd->data);
  rd->data = rd->local;
  rd->length = 0;
  rd->capacity = FILE_READER_LOCAL;
}

int32_t file_reader_char(FileReader* rd) {
  FileRecord* r = rd->record;
  if (!r) {
    const int32_t c = rd->pending;
    if (c == FILE_READER_NONE) return file_read_char(rd->index);
    rd->pending = FILE_READER_NONE;
    return c;
  }
  const int64_t at = r->position - rd->base;
  if (at >= rd->length && !reader_fill(rd)) {
    if (rd->stop == FILE_SHORT_READ) {
      r->end_of_file = 1;  // a short read
      return -1;
    }
    reader_raise(rd->stop);
    return -2;
  }
  const uint8_t c = rd->data[at];
  if (c == kEndOfText) {
    r->end_of_file = 1;  // read, stepped back onto, and the end
    return -1;
  }
  ++r->position;
  r->end_of_file = 0;
  return c;
}

void file_reader_back(FileReader* rd) {
  FileRecord* r = rd->record;
  if (!r) {
    step_back(rd->index);
    return;
  }
  if (r->position > 0) --r->position;  // after a byte taken, so the flag is clear
}

int64_t file_reader_run(FileReader* rd, uint8_t a, uint8_t b, uint8_t c, int64_t limit, int64_t* from) {
  FileRecord* r = rd->record;
  int64_t taken = 0;
  if (!r) {
    // Byte by byte: the byte that ends the run waits for file_reader_char.
    *from = rd->length;
    while (taken < limit && rd->pending == FILE_READER_NONE) {
      const int32_t x = file_read_char(rd->index);
      if (x < 0 || x == a || x == b || x == c) {
        rd->pending = x;
      } else if (!reader_room(rd, rd->length + 1)) {
        error_raise(ERR_OUT_OF_MEMORY);
        rd->pending = -2;
      } else {
        rd->data[rd->length++] = uint8_t(x);
        ++taken;
      }
    }
    return taken;
  }
  int64_t at = r->position - rd->base;
  *from = at;
  while (taken < limit) {
    if (at >= rd->length && !reader_fill(rd)) break;
    const int64_t room = rd->length - at < limit - taken ? rd->length - at : limit - taken;
    const int64_t n = plain_run(rd->data + at, room, a, b, c);
    taken += n;
    at += n;
    if (n < room) break;  // a stop byte
  }
  if (taken > 0) {
    r->position += taken;
    r->end_of_file = 0;
  }
  return taken;
}

int32_t file_reader_skip_line_end(FileReader* rd, int32_t first) {
  const int32_t c = file_reader_char(rd);
  if (c < 0) return c;
  const int32_t partner = first == '\r' ? '\n' : '\r';
  if (c != partner) {
    file_reader_back(rd);
    return 0;
  }
  // A peek, so that the end of the file right after the line end sets the
  // end-of-file flag.
  const int32_t next = file_reader_char(rd);
  if (next == -2) return -2;
  if (next >= 0) file_reader_back(rd);
  return 0;
}

void file_reader_skip_separator(FileReader* rd, int32_t last) {
  if (rd->index < 0) return;
  int32_t c = last;
  bool blanks = c == ' ';
  for (;;) {
    if (c == '\r' || c == '\n') {
      file_reader_skip_line_end(rd, c);
      return;
    }
    if (c == ',' || c < 0) return;
    if (blanks && c != ' ') {
      file_reader_back(rd);  // the start of something else
      return;
    }
    c = file_reader_char(rd);
    if (c == ' ') blanks = true;
  }
}

int32_t file_skip_line_end(int32_t index, int32_t first) {
  FileReader rd;
  file_reader_begin(&rd, index, 4);
  const int32_t s = file_reader_skip_line_end(&rd, first);
  file_reader_end(&rd);
  return s;
}

void file_skip_separator(int32_t index, int32_t last) {
  FileReader rd;
  file_reader_begin(&rd, index, 64);
  file_reader_skip_separator(&rd, last);
  file_reader_end(&rd);
}

bool file_bytes_push(FileBytes* b, uint8_t c) { return file_bytes_append(b, &c, 1); }

bool file_bytes_append(FileBytes* b, const uint8_t* bytes, int64_t count) {
  if (count <= 0) return true;
  if (b->length + count > b->capacity) {
    int64_t next = b->capacity ? b->capacity * 2 : 128;
    if (next < b->length + count) next = b->length + count;
    void* p = std::realloc(b->data, size_t(next));
    if (!p) return false;
    b->data = static_cast<uint8_t*>(p);
    b->capacity = next;
  }
  std::memcpy(b->data + b->length, bytes, size_t(count));
  b->length += count;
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
// and sets the end of the file. A count up to one chunk is read in one piece
// straight into the string; a larger one in growing pieces, so that a huge
// count costs only what the file holds. When a later piece fails, the
// position goes back to where the read began, as if the count had been
// read at once.
StringDescriptor* input_chars_binary(int32_t index, int32_t count) {
  if (count <= kChunkLimit) {
    StringDescriptor* out = string_new(uint32_t(count), true);
    const int32_t s = file_record_read(index, -1, out->data, count);
    if (s != FILE_OK && s != FILE_SHORT_READ) {
      string_free(out);
      file_status_raise(s);
      return string_new_copy(nullptr, 0);
    }
    out->length = int32_t(file_record_last_read_count());
    return out;
  }
  const int64_t start = file_records[index].position;
  int64_t piece = kChunkLimit;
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
      file_records[index].position = start;
      file_status_raise(s);
      return string_new_copy(nullptr, 0);
    }
    taken.length += file_record_last_read_count();
    if (s == FILE_SHORT_READ || taken.length == count) break;
    if (piece < (int64_t(1) << 24)) piece *= 2;
  }
  StringDescriptor* out = string_new_copy(taken.data, uint32_t(taken.length));
  std::free(taken.data);
  return out;
}

// count bytes of a sequential file, raw (CR and LF included). After each
// byte, unless the end of the file is set, one byte is peeked and put back
// unless that set the end, so that taking the last byte of the file sets it.
// Meeting the end or a byte 26 before the count: error 62.
StringDescriptor* input_chars_sequential(int32_t index, int32_t count) {
  FileReader rd;
  file_reader_begin(&rd, index, int64_t(count) + 1);  // the bytes and the peek after them
  FileBytes taken = {nullptr, 0, 0};                  // byte by byte
  int64_t got = 0;
  bool ok = true;
  while (ok && got < count) {
    if (rd.record) {
      // Ahead: a run of bytes, each peek inside it found the next byte; only
      // the peek after its last byte is left to do.
      int64_t from;
      const int64_t n = file_reader_run(&rd, kEndOfText, kEndOfText, kEndOfText, count - got, &from);
      if (n > 0) {
        got += n;
        if (!rd.record->end_of_file) {
          const int32_t peek = file_reader_char(&rd);
          if (peek >= 0) file_reader_back(&rd);
          ok = peek != -2;
        }
        continue;
      }
    }
    const int32_t c = file_reader_char(&rd);
    if (c < 0) {
      if (c == -1) error_raise(ERR_INPUT_PAST_END);
      ok = false;
      break;
    }
    if (!file_bytes_push(&taken, uint8_t(c))) {
      error_raise(ERR_OUT_OF_MEMORY);
      ok = false;
      break;
    }
    ++got;
    if (!file_records[index].end_of_file) {
      const int32_t peek = file_reader_char(&rd);
      if (peek >= 0) file_reader_back(&rd);
      ok = peek != -2;
    }
  }
  StringDescriptor* out = !ok          ? string_new_copy(nullptr, 0)
                          : rd.record ? string_new_copy(rd.data, uint32_t(got))
                                      : string_new_copy(taken.data, uint32_t(got));
  std::free(taken.data);
  file_reader_end(&rd);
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
  return input_chars_sequential(index, count);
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
  FileReader rd;
  file_reader_begin(&rd, index, 512);
  int64_t from;
  const int64_t length = file_reader_run(&rd, '\r', '\n', kEndOfText, INT64_MAX, &from);
  const int32_t c = file_reader_char(&rd);
  if (c == -1 && length == 0) {
    // The end at the very first byte.
    if (target) string_assign(target, string_new_copy(nullptr, 0));
    error_raise(ERR_INPUT_PAST_END);
  } else if (c != -2 && !((c == '\r' || c == '\n') && file_reader_skip_line_end(&rd, c) == -2)) {
    assign_bytes(target, rd.data + from, length);
  }  // a read error leaves the target as it was
  file_reader_end(&rd);
}

void file_line_input_binary(int32_t number, StringDescriptor* target) {
  int32_t index;
  FileRecord* r = bound_record_or_raise(number, &index);
  if (!r) return;
  // Read as chunks of 512, 1024, 1536 ... bytes from the position p, each cut
  // to the s - p bytes the file of size s holds from there, until one holds a
  // LF; each chunk is read whole or fails. Here the line is read in pieces
  // that end at multiples of 512 bytes from p, each with one lock probe and
  // one host read, up to its LF, the end of the file or a byte another handle
  // locks; the size is asked only when the pieces do not tell it.
  const int64_t start = r->position;  // 0-based
  uint8_t local[512];
  uint8_t* data = local;
  int64_t capacity = sizeof local, length = 0, lf = -1, locked = -1, piece = 512;
  int64_t size = -1;  // known once a piece came short
  int32_t failed = 0;
  for (;;) {
    if (length + piece > capacity) {
      const int64_t next = length + piece > capacity * 2 ? length + piece : capacity * 2;
      uint8_t* p = static_cast<uint8_t*>(data == local ? std::malloc(size_t(next)) : std::realloc(data, size_t(next)));
      if (!p) {
        if (data != local) std::free(data);
        error_raise(ERR_OUT_OF_MEMORY);
        return;
      }
      if (data == local) std::memcpy(p, local, size_t(length));
      data = p;
      capacity = next;
    }
    int64_t lock = -1;
    const int64_t at = start + length;
    const int64_t got = file_record_read_ahead(index, at, data + length, piece, &lock);
    if (got < 0) {
      failed = int32_t(got);
      break;
    }
    const void* hit = got > 0 ? std::memchr(data + length, '\n', size_t(got)) : nullptr;
    length += got;
    if (hit) lf = static_cast<const uint8_t*>(hit) - data;
    if (lock >= 0 && lock == at + got) {
      locked = length;  // the locked byte, unless the file ends before it
      break;
    }
    if (got < piece) {
      size = start + length;
      break;
    }
    if (hit) break;
    piece = length < kChunkLimit ? length : kChunkLimit;
  }
  if (!failed && (locked >= 0 || (lf >= 0 && size < 0 && length - lf - 1 <= 2))) {
    // Whether the locked byte lies in the file, or whether more than two
    // bytes follow the LF, takes the size.
    size = file_record_size(index);
    if (size < 0) {
      if (data != local) std::free(data);
      file_status_raise(size);
      return;
    }
    if (locked >= 0 && size <= start + locked) locked = -1;
  }
  if (!failed && length == 0 && locked < 0) {
    if (data != local) std::free(data);
    error_raise(ERR_INPUT_PAST_END);  // nothing at the position
    return;
  }
  // A locked byte fails the chunk that first holds it, unless an earlier
  // chunk held the LF.
  if (!failed && locked >= 0 && (lf < 0 || lf >= locked / 512 * 512)) failed = FILE_ACCESS_DENIED;
  FileRecord* rec = &file_records[index];
  if (failed) {
    if (data != local) std::free(data);
    rec->position = start;  // where the failed chunk's read began
    rec->end_of_file = 0;
    file_status_raise(failed);
    return;
  }
  int64_t line = length;
  if (lf < 0) {
    // No line feed up to the end: the rest of the file is the line, as it is.
    rec->position = start + length;
    rec->end_of_file = 1;
  } else {
    line = lf;
    const int64_t after = start + lf + 1;  // the byte after the line feed
    if (size < 0 || size - after > 2) {
      rec->position = after;
      rec->end_of_file = 0;
    } else {
      rec->position = size;  // one or two bytes after the last LF are no line
      rec->end_of_file = 1;
    }
    if (line > 0 && data[line - 1] == '\r') --line;
  }
  assign_bytes(target, data, line);
  if (data != local) std::free(data);
}

// ---- locks -----------------------------------------------------------------------------------------------------

void file_lock(int32_t number, int64_t first, int64_t last, int32_t given) {
  lock_statement(number, first, last, given, true);
}

void file_unlock(int32_t number, int64_t first, int64_t last, int32_t given) {
  lock_statement(number, first, last, given, false);
}
