// File statements: the statements and functions the translated program calls
// on file numbers: open and close (one file or everything), sequential print
// with columns and zones, byte, line and character reads with the
// sequential-file rules (CR LF line ends, byte 26 ends the file), block
// transfers, size, end of file, position and location, byte-range locks and
// the next free number. They work on the record layer (file_record.h) and
// turn its FileStatus answers into runtime errors.
//
// The common mapping of a FileStatus, used by every statement that reads,
// writes, seeks, sizes or locks: FILE_BAD_RECORD -> 258, FILE_NOT_ALLOWED ->
// 54, FILE_BAD_ARGUMENT -> 5, FILE_ACCESS_DENIED -> 70, any other failure ->
// 75; a read's FILE_SHORT_READ (short at the end) is no error.
//
// Program thread only. The close-all also runs on the event thread during the
// orderly shutdown, after the program thread has stopped.
#pragma once

#include <cstdint>

struct FileRecord;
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

// Raises the common mapping of a negative status (nothing for FILE_OK and
// FILE_SHORT_READ).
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
// own mapping of its status: FILE_PATH_NOT_FOUND 76, FILE_ACCESS_DENIED 70,
// FILE_DEVICE_NOT_READY 68, FILE_BAD_SERIAL 64, any other (FILE_NOT_FOUND
// among them) 53.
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

// ---- statement readers ------------------------------------------------------------------------------

// One statement's reading of a file open for sequential input (a line, a
// field of the input statement, or characters). On a disk file it reads
// ahead: the first byte asked for reads a chunk at the position (one lock
// probe over the chunk and one host read), later chunks are read after the
// bytes held, and every byte is taken from them by the rules of
// file_read_char, so the record's position and end-of-file flag move exactly
// as byte-by-byte reading would move them. A byte that another handle locks,
// or a failed host read, ends the bytes held: asking for that byte raises
// what the byte read would raise there. file_reader_end drops the bytes at
// the end of the statement, so the next statement reads the file afresh.
// A serial port, the screen device, a record without read access or one that
// is not valid is read byte by byte through file_read_char: their bytes are
// consumed by reading.
constexpr int64_t FILE_READER_LOCAL = 512;
struct FileReader {
  int32_t index;
  FileRecord* record;  // reading ahead on this record; null: byte by byte
  uint8_t* data;       // ahead: the file's bytes from base; byte by byte: what runs took
  int64_t base;        // file byte of data[0]
  int64_t length;      // bytes held
  int64_t capacity;
  int64_t chunk;       // bytes of the next host read
  int32_t stop;        // what the byte after the bytes held meets: 0 not read yet,
                       // FILE_SHORT_READ the end, or the failure to raise there
  int32_t pending;     // byte by byte: what a run read and did not take, or FILE_READER_NONE
  uint8_t local[FILE_READER_LOCAL];
};
constexpr int32_t FILE_READER_NONE = -3;

// Starts reading at the record's position; first_chunk sizes the first host
// read to the statement's work.
void file_reader_begin(FileReader* rd, int32_t index, int64_t first_chunk);
// Drops the bytes held.
void file_reader_end(FileReader* rd);
// The next byte as file_read_char answers it: 0..255, -1 at the end or at a
// byte 26, -2 after raising the error of a failed read.
int32_t file_reader_char(FileReader* rd);
// Puts the byte just taken back.
void file_reader_back(FileReader* rd);
// Takes the bytes from the position on that are none of a, b, c and byte 26,
// at most limit of them, and answers how many; they are data[*from ...].
// What ends the run (a stop byte, the end, a failure) is left for
// file_reader_char.
int64_t file_reader_run(FileReader* rd, uint8_t a, uint8_t b, uint8_t c, int64_t limit, int64_t* from);
// file_skip_line_end and file_skip_separator on the reader.
int32_t file_reader_skip_line_end(FileReader* rd, int32_t first);
void file_reader_skip_separator(FileReader* rd, int32_t last);

// A growable byte buffer for the lines and fields the readers gather; starts
// as {nullptr, 0, 0}, and its owner frees data with std::free.
struct FileBytes {
  uint8_t* data;
  int64_t length;
  int64_t capacity;
};
// Appends c, or count bytes; false (the buffer as it was) when memory runs out.
bool file_bytes_push(FileBytes* b, uint8_t c);
bool file_bytes_append(FileBytes* b, const uint8_t* bytes, int64_t count);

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
