// File statements: the statements and functions the translated program calls
// on file numbers: open and close (one file or everything), sequential print
// with columns and zones, byte, line and character reads with the
// sequential-file rules (CR LF line ends, byte 26 ends the file), block
// transfers, size, end of file, position and location, byte-range locks and
// the next free number. They work on the record layer (file_record.h) and
// turn its FileStatus answers into runtime errors.
//
// The common mapping of a FileStatus, used by every statement that reads,
// writes, seeks, sizes or locks: -2 -> 258, -3 -> 54, -4 -> 5, -7 -> 70,
// any other negative code -> 75; a read's -10 (short at the end) is no error.
//
// Program thread only. The close-all also runs on the event thread during the
// orderly shutdown, after the program thread has stopped.
#pragma once

#include <cstdint>

struct StringDescriptor;

// A view of a variable's bytes for the transfer statements.
struct ByteElement {
  uint8_t* data;
  int32_t length;  // never negative
};

// An element from the static pool (reclaimed with the pool's mark).
ByteElement* byte_element_new(void* data, int32_t length);
// Fills an element the caller owns; answers it.
ByteElement* byte_element_set(void* data, int32_t length, ByteElement* element);

// Bytes delivered by the latest file_read_block.
extern int32_t file_last_read_bytes;

// Raises the common mapping of a negative status (nothing for 0 and -10).
void file_status_raise(int64_t status);

// ---- open and close ----------------------------------------------------------------------

// Access clauses and lock clauses of the open statement.
enum FileAccessClause : int32_t { FILE_ACCESS_NONE = 0, FILE_ACCESS_READ_WRITE = 1,
                                  FILE_ACCESS_READ = 2, FILE_ACCESS_WRITE = 3 };
enum FileLockClause : int32_t { FILE_LOCK_NONE = 0, FILE_LOCK_SHARED = 1, FILE_LOCK_READ_WRITE = 2,
                                FILE_LOCK_READ = 3, FILE_LOCK_WRITE = 4 };
// Modes of the open statement (0 counts as 1; append opens as output).
enum FileOpenMode : int32_t { FILE_OPEN_RANDOM = 1, FILE_OPEN_BINARY = 2, FILE_OPEN_INPUT = 3,
                              FILE_OPEN_OUTPUT = 4, FILE_OPEN_APPEND = 5 };

// The open statement. Errors: a given record length of 0 or below -1 (or
// beyond 2^31 - 1): 5; a number below 1: 52; already open: 55; the open's
// status: -5 53, -6 76, -7 70, -8 68, -11 64, others 53.
void file_open(StringDescriptor* name, int32_t mode, int32_t access, int32_t lock, int32_t number,
               int64_t record_length, int32_t record_length_given);
// The open statement's short form: the mode's first letter R, B, I, O or A
// (either case); anything else, the empty text included: 54.
void file_open_mode_letter(StringDescriptor* mode_text, int32_t number, StringDescriptor* name,
                           int64_t record_length, int32_t record_length_given);

// The close statement: number given and 0 or above: that file when bound
// (nothing otherwise); below 0: a connection handle; not given: everything.
void file_close(int32_t number, int32_t given);
// Closes every connection handle (except the development link), then every
// bound file. The end of the program, the program reset and the shutdown
// call it. Tests no pending error.
void file_close_all();

// ---- block transfers ------------------------------------------------------------------------

void file_write_block(int32_t number, int64_t position, const uint8_t* bytes, int64_t count);
void file_read_block(int32_t number, int64_t position, uint8_t* buffer, int64_t count);

// ---- print ---------------------------------------------------------------------------------------

// One string item of a print statement into a file (see the source for the
// column and zone rules). The screen device prints on the screen.
void file_print_string(int32_t number, StringDescriptor* text, int32_t space, int32_t comma,
                       int32_t newline);
// The column of a bound number's record for the text engine: 2 for the
// screen device, 1 with *column for a file, 0 when not bound.
int32_t file_print_column(int32_t number, int32_t* column);

// ---- byte helpers (record indices) ------------------------------------------------------------

// The next byte 0..255; -1 at the end or at a byte 26 (which stays unread);
// -2 after raising the mapped error of a failed read.
int32_t file_read_char(int32_t index);
// Completes a line end after CR or LF: -1 at the end, -2 after a read error,
// else 0. CR LF, LF CR, a lone CR and a lone LF are each one line end.
int32_t file_skip_line_end(int32_t index, int32_t first);
// Consumes the rest of a field and its separator after a number field, given
// the byte (or -1) that ended it.
void file_skip_separator(int32_t index, int32_t last);

// A growable byte buffer for the lines and fields the readers gather; starts
// as {nullptr, 0, 0}, and its owner frees data with std::free.
struct FileBytes {
  uint8_t* data;
  int64_t length;
  int64_t capacity;
};
// Appends c; false (the buffer as it was) when memory runs out.
bool file_bytes_push(FileBytes* b, uint8_t c);

// ---- queries ----------------------------------------------------------------------------------------

int64_t file_length(int32_t number);
int32_t file_eof(int32_t number);
// 1-based record (random access) or byte number; below 1: 63.
void file_seek_set(int32_t number, int64_t position);
int64_t file_seek_get(int32_t number);
int64_t file_location(int32_t number);
int32_t file_free_number();

// ---- character and line reads ---------------------------------------------------------------------

// count bytes from a file (number given) or from the keyboard.
StringDescriptor* input_chars(int32_t count, int32_t number, int32_t number_given);
// The line input statement on a file.
void file_line_input(int32_t number, StringDescriptor* target);
void file_line_input_sequential(int32_t index, StringDescriptor* target);
void file_line_input_binary(int32_t number, StringDescriptor* target);

// ---- locks ------------------------------------------------------------------------------------------

// given: 1 first given, 2 last given. Record numbers for random access, byte
// numbers (1-based) otherwise; sequential files always lock the whole file.
void file_lock(int32_t number, int64_t first, int64_t last, int32_t given);
void file_unlock(int32_t number, int64_t first, int64_t last, int32_t given);
