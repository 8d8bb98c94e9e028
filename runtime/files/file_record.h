// File and device records: every open file or device of the runtime is a
// FileRecord in one growable table; the program addresses records by file
// number through file_numbers. This layer allocates and releases records,
// binds file numbers, opens disk files, the screen device "SCRN:" and serial
// ports, and reads, writes, seeks, sizes and locks them. It raises no runtime
// errors: every operation answers a FileStatus, and each statement maps it to
// an error number of its own.
//
// Threads: everything runs on the program thread, without locks. The one
// other caller is the orderly shutdown, which closes all files on the event
// thread only after the program thread has stopped.
//
// Reads and writes go straight to the host: the layer keeps no buffer of its
// own, so nothing written is ever held back. The record knows its position
// and every host transfer names it, so no host file pointer is moved.
#pragma once

#include <cstdint>

#include "runtime/files/serial_port.h"
#include "runtime/host/host_file.h"
#include "runtime/host/host_file_status.h"

struct StringDescriptor;

// Modes set by the open statement.
enum FileMode : uint8_t {
  FILE_MODE_RANDOM = 1,
  FILE_MODE_BINARY = 2,
  FILE_MODE_INPUT = 3,
  FILE_MODE_OUTPUT = 4,  // output and append
};

// One open file or device. Zeroed whole when its slot is handed out.
struct FileRecord {
  uint64_t serial;          // from file_record_serial, never repeated
  uint8_t open;             // holds an open host handle
  uint8_t can_read;
  uint8_t can_write;
  uint8_t deny_read;        // sharing: others may not read
  uint8_t deny_write;       // sharing: others may not write
  int64_t position;         // current byte, 0-based
  uint8_t end_of_file;      // the last read came up short, or met a byte 26
  int32_t file_number;      // bound program file number, 0 when none
  uint8_t mode;             // FileMode, set by the open statement
  int64_t record_length;    // random access: bytes per record
  uint8_t* record_buffer;   // random access: record_length bytes; owned
  StringDescriptor** bound_strings;  // strings bound to the buffer; owned
  int32_t bound_count;
  int64_t column;           // print column for sequential output, 1-based
  SerialSettings serial_settings;    // port 0 for anything but a serial port
  uint8_t screen_device;    // 1 for "SCRN:"
};

// The record table and the host handles beside it (-1: none). Indices are
// 0-based and internal; a record's address is stable only until the next
// allocation.
extern FileRecord* file_records;
extern int64_t* file_os_handles;
extern int32_t file_record_count;
extern uint64_t file_record_serial;  // next serial, from 1

// ---- records and file numbers -------------------------------------------------------------

// Index of a zeroed record with a new serial.
int32_t file_record_alloc();
// The record at index when it is valid (open or the screen device), else null.
FileRecord* file_record_get(int32_t index);
bool file_record_valid(int32_t index);

// FILE_BAD_RECORD for a number below 1; 1 when bound; 0 when free. Huge
// numbers cost no memory: only bound numbers are stored.
int32_t file_number_check(int32_t number);
// The record index bound to number, or -1.
int32_t file_number_record(int32_t number);
// The lowest free number from 1 up.
int32_t file_number_next_free();
// The lowest bound number from `from` up, 0 when none.
int32_t file_number_bound_from(int32_t from);
// The highest number ever checked or bound (0 at start).
int32_t file_number_highest();
void file_number_bind(int32_t number, int32_t index);
void file_number_unbind(int32_t number);

// FILE_BAD_RECORD when not valid; else frees the slot, clears open and
// screen_device and unbinds its number; FILE_OK.
int32_t file_record_release(int32_t index);
// Release plus, for a host file, the record buffer, the bound-string list and
// the host handle; FILE_OK or the release's status.
int32_t file_record_close(int32_t index);

// Opens name (bytes, no NUL needed) with access bits (1 read, 2 write), deny
// bits (1 deny read, 2 deny write) and a HostFileDisposition, which says what
// happens to a missing or an existing disk file. With fall_back set, a disk
// file that does not open with the access asked for is opened for reading
// only, and failing that for writing only. The new index, or FILE_NOT_FOUND,
// FILE_PATH_NOT_FOUND, FILE_ACCESS_DENIED, FILE_DEVICE_NOT_READY,
// FILE_OTHER_FAILURE or FILE_BAD_SERIAL.
int32_t file_record_open(const StringDescriptor* name, int32_t access, int32_t deny, int32_t disposition,
                         bool fall_back = false);
int32_t file_record_open_bytes(const uint8_t* name, int64_t length, int32_t access, int32_t deny,
                               int32_t disposition, bool fall_back = false);

int64_t file_record_size(int32_t index);
int32_t file_record_seek(int32_t index, int64_t position);
int64_t file_record_position(int32_t index);
// position -1: the current one.
int32_t file_record_write(int32_t index, int64_t position, const uint8_t* bytes, int64_t count);
int32_t file_record_read(int32_t index, int64_t position, uint8_t* buffer, int64_t count);
int64_t file_record_last_read_count();
// A look ahead of a statement that reads a disk file on: up to count bytes at
// position into buffer, one lock probe over them and one host read, with
// position and end_of_file left alone. When another handle locks a byte of
// the range, *locked is the first such byte (else -1) and only the bytes
// before it are read. Answers the bytes delivered (fewer at the end of the
// file, or before the locked byte), or FILE_BAD_RECORD, FILE_NOT_ALLOWED (no
// read access, the screen, a serial port), FILE_BAD_ARGUMENT, FILE_ACCESS_DENIED
// or FILE_OTHER_FAILURE.
int64_t file_record_read_ahead(int32_t index, int64_t position, uint8_t* buffer, int64_t count,
                               int64_t* locked);
int32_t file_record_at_end(int32_t index);
int32_t file_record_eof_flag(int32_t index);
// first -1: byte 0; last -1: to the end of the 64-bit range. A last byte
// below the first is a bad range (FILE_BAD_ARGUMENT).
int32_t file_record_lock(int32_t index, int64_t first, int64_t last);
int32_t file_record_unlock(int32_t index, int64_t first, int64_t last);

// Closes every record and empties the tables (tests).
void file_records_reset();
