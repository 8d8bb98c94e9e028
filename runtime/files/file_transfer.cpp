/*
 * Runs get and put for random-access and binary files on top of the record layer. transfer_record
 * checks the number, mode and access, transfer_start turns a 1-based position into a byte offset,
 * and file_record_read or file_record_write moves the bytes. On a random-access file, a transfer
 * shorter than the record is followed by a seek to the record's end, so every transfer moves
 * exactly one record. String transfers on random-access files put a length header before the
 * bytes, built by file_string_header_encode and checked by file_string_header_decode; on binary
 * files they fall back to plain byte transfers.
 */
#include "runtime/files/file_transfer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/connection.h"
#include "runtime/files/file_record.h"
#include "runtime/files/file_statement.h"

namespace {

constexpr int32_t ERR_BAD_RECORD_LENGTH = 59;

// The record of a number for a transfer in direction `write`, or null after
// raising the error.
FileRecord* transfer_record(int32_t number, bool write, int32_t* index) {
  // Negative numbers, and any check answer other than 1, give bad file number before the record is
  // looked up.
  if (number < 0 || file_number_check(number) != 1) {
    error_raise(ERR_BAD_FILE_NUMBER);  // no connection is a stream in this build
    return nullptr;
  }
  *index = file_number_record(number);
  FileRecord* r = file_record_get(*index);
  if (!r) {
    error_raise(ERR_BAD_FILE_NUMBER);
    return nullptr;
  }
  if (r->mode != FILE_MODE_RANDOM && r->mode != FILE_MODE_BINARY) {
    error_raise(ERR_BAD_FILE_MODE);
    return nullptr;
  }
  // write chooses which access flag is tested.
  if (write ? !r->can_write : !r->can_read) {
    error_raise(ERR_PATH_FILE_ACCESS);
    return nullptr;
  }
  return r;
}

// The start byte of a transfer, or -1 for the current position; false after
// raising 63.
bool transfer_start(const FileRecord* r, int64_t position, int32_t given, int64_t* start) {
  *start = -1;
  if (!given) return true;
  // unit is the number of bytes per position step. For example, position 3 with 128-byte records
  // gives start 256; on a binary file, position 3 gives 2.
  const int64_t unit = r->mode == FILE_MODE_RANDOM ? r->record_length : 1;
  // A position below 1, or a product that overflows int64, gives 63 instead of a wrapped offset.
  if (position < 1 || __builtin_mul_overflow(position - 1, unit, start)) {
    error_raise(ERR_BAD_RECORD_NUMBER);
    return false;
  }
  return true;
}

// Moves a random-access file to the end of the record begun at start (-1:
// the record began length bytes before the current position).
void record_end_move(int32_t index, int64_t start, int64_t length) {
  FileRecord* r = &file_records[index];
  // With start -1, the record began length bytes back. For example, after 44 bytes read that leave
  // the position at 300, from is 256, and with 128-byte records to is 384.
  const int64_t from = start >= 0 ? start : r->position - length;
  int64_t to;
  // Both an overflow and a failed seek are raised as bad file mode.
  if (__builtin_add_overflow(from, r->record_length, &to) || file_record_seek(index, to) != FILE_OK)
    error_raise(ERR_BAD_FILE_MODE);
}

void transfer_bytes(int32_t number, int64_t position, ByteElement* element, int32_t given, bool write) {
  if (error_pending) return;
  int32_t index;
  FileRecord* r = transfer_record(number, write, &index);
  if (!r) return;
  // A null element moves zero bytes; on a random-access file that still advances to the next
  // record.
  const int64_t length = element ? element->length : 0;
  // Data longer than a record is refused before the position is checked.
  if (r->mode == FILE_MODE_RANDOM && length > r->record_length) {
    error_raise(ERR_BAD_RECORD_LENGTH);
    return;
  }
  int64_t start;
  if (!transfer_start(r, position, given, &start)) return;
  const bool random = r->mode == FILE_MODE_RANDOM;
  const int64_t record_length = r->record_length;
  uint8_t* data = element ? element->data : nullptr;
  const int32_t s = write ? file_record_write(index, start, data, length)
                          : file_record_read(index, start, data, length);
  if (s != FILE_OK) {
    file_status_raise(s);
    return;
  }
  // A full-length transfer already ends at the record's end; only a shorter one needs the extra
  // seek.
  if (random && length < record_length) record_end_move(index, start, length);
}

}  // namespace

void file_get_bytes(int32_t number, int64_t position, ByteElement* element, int32_t position_given) {
  transfer_bytes(number, position, element, position_given, false);
}

void file_put_bytes(int32_t number, int64_t position, ByteElement* element, int32_t position_given) {
  transfer_bytes(number, position, element, position_given, true);
}

// For example, length 40000: its low 15 bits are 0x1C40, and OR 0x8000 gives 0x9C40, stored as 40
// 9C. The rest, 40000 >> 15, is 1, stored as 01 followed by five zero bytes, for 8 bytes in all.
int32_t file_string_header_encode(uint64_t length, uint8_t* header) {
  if (length < 32768) {
    header[0] = uint8_t(length);
    header[1] = uint8_t(length >> 8);
    return 2;
  }
  const uint16_t first = uint16_t((length & 0x7FFF) | 0x8000);
  const uint64_t rest = length >> 15;
  header[0] = uint8_t(first);
  header[1] = uint8_t(first >> 8);
  for (int i = 0; i < 6; ++i) header[2 + i] = uint8_t(rest >> (8 * i));
  return 8;
}

bool file_string_header_decode(const uint8_t* record, int64_t record_length, uint64_t* length,
                               int32_t* header_size) {
  if (record_length < 2) return false;  // not even the short header
  const uint16_t first = uint16_t(record[0] | record[1] << 8);
  if (first & 0x8000) {
    // The long header needs 8 bytes, so a record of 7 bytes or fewer fails.
    if (record_length <= 7) return false;
    uint64_t rest = 0;
    for (int i = 0; i < 6; ++i) rest |= uint64_t(record[2 + i]) << (8 * i);
    *length = (first & 0x7FFF) + (rest << 15);
    *header_size = 8;
  } else {
    *length = first;
    *header_size = 2;
  }
  // The length must fit behind the header: a 128-byte record with a short header accepts lengths
  // up to 126.
  return record_length >= *header_size && *length <= uint64_t(record_length - *header_size);
}

void file_get_string(int32_t number, int64_t position, StringDescriptor* target,
                     int32_t position_given) {
  if (error_pending) return;
  int32_t index;
  FileRecord* r = transfer_record(number, false, &index);
  if (!r || !target) return;
  // A binary file reads straight into the target's existing bytes, so the target's current length
  // decides the count.
  if (r->mode == FILE_MODE_BINARY) {
    ByteElement view = {target->data, target->length};
    file_get_bytes(number, position, &view, position_given);
    return;
  }
  const int64_t record_length = r->record_length;
  // A record of 0 or 1 byte cannot hold even the 2-byte header.
  if (record_length <= 1) {
    error_raise(ERR_BAD_RECORD_LENGTH);
    return;
  }
  int64_t start;
  if (!transfer_start(r, position, position_given, &start)) return;
  // The whole record is read into scratch, and every exit after this point frees it.
  uint8_t* scratch = static_cast<uint8_t*>(std::malloc(size_t(record_length)));
  if (!scratch) {
    error_raise(ERR_OUT_OF_MEMORY);
    return;
  }
  const int32_t s = file_record_read(index, start, scratch, record_length);
  // delivered is the number of bytes the read actually gave; a short read is accepted, and only
  // other statuses are raised.
  const int64_t delivered = file_record_last_read_count();
  if (s != FILE_OK && s != FILE_SHORT_READ) {
    std::free(scratch);
    file_status_raise(s);
    return;
  }
  // Nothing read assigns an empty string and makes no seek.
  if (delivered == 0) {
    std::free(scratch);
    string_assign(target, string_new_copy(nullptr, 0));
    return;
  }
  // A partial record still moves on to the record's end.
  if (delivered < record_length) {
    record_end_move(index, start, delivered);
    if (error_pending) {
      std::free(scratch);
      return;
    }
  }
  uint64_t length;
  int32_t header;
  if (!file_string_header_decode(scratch, record_length, &length, &header)) {
    std::free(scratch);
    // Back to the record's start, so that a retry reads the same record.
    file_record_seek(index, start >= 0 ? start : file_records[index].position - record_length);
    error_raise(ERR_BAD_RECORD_LENGTH);
    return;
  }
  // The target gets a new string of the length bytes that follow the header.
  string_assign(target, string_new_copy(scratch + header, uint32_t(length)));
  std::free(scratch);
}

void file_put_string(int32_t number, int64_t position, ByteElement* element, int32_t position_given) {
  if (error_pending) return;
  int32_t index;
  FileRecord* r = transfer_record(number, true, &index);
  if (!r) return;
  // A binary put writes the bare bytes, without a header.
  if (r->mode == FILE_MODE_BINARY) {
    file_put_bytes(number, position, element, position_given);
    return;
  }
  const int64_t length = element ? element->length : 0;
  uint8_t header[8];
  const int32_t header_size = file_string_header_encode(uint64_t(length), header);
  // The header and the bytes must fit one record: a 128-byte record takes at most 126 bytes behind
  // a short header.
  if (length + header_size > r->record_length) {
    error_raise(ERR_BAD_RECORD_LENGTH);
    return;
  }
  // The header and the bytes are joined so that one put writes them both; when the record is
  // longer, that put's seek skips the rest, which stays unchanged.
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(size_t(length + header_size)));
  if (!buffer) {
    error_raise(ERR_OUT_OF_MEMORY);
    return;
  }
  std::memcpy(buffer, header, size_t(header_size));
  if (length) std::memcpy(buffer + header_size, element->data, size_t(length));
  ByteElement whole = {buffer, int32_t(length + header_size)};
  file_put_bytes(number, position, &whole, position_given);
  std::free(buffer);
}
