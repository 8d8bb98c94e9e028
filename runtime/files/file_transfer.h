// Binary and random-access transfers: the get and put statements that move a
// variable's bytes or a string between the program and a file (or a
// connection, given as a negative number; none exists in this build).
//
// Positions are 1-based: a record number for random-access files, a byte
// number for binary files; a position that is not given means the current
// one. A get or put on a random-access file always advances by exactly one
// record.
//
// Strings in random-access records carry a little-endian length header at
// the start of the record: 2 bytes for a length L below 32768; otherwise 8
// bytes, the first two holding (L AND 0x7FFF) OR 0x8000 and the next six L
// shifted right by 15. Header and bytes must fit the record (error 59). A
// put leaves the rest of the record as it was.
//
// Errors: 52 a number not bound (or a connection that is not a stream), 54 a
// sequential file, 75 no read (get) or write (put) access, 59 data that does
// not fit a record, 63 a position below 1; the record layer's status takes
// the common mapping; a get's short read at the end is no error (the rest is
// zero-filled).
//
// Program thread only.
#pragma once

#include <cstdint>

struct ByteElement;
struct StringDescriptor;

void file_get_bytes(int32_t number, int64_t position, ByteElement* element, int32_t position_given);
void file_put_bytes(int32_t number, int64_t position, ByteElement* element, int32_t position_given);
void file_get_string(int32_t number, int64_t position, StringDescriptor* target,
                     int32_t position_given);
void file_put_string(int32_t number, int64_t position, ByteElement* element, int32_t position_given);

// The header of a random-access string of length bytes into header (8 bytes
// of room); answers its size, 2 or 8.
int32_t file_string_header_encode(uint64_t length, uint8_t* header);
// Decodes the header at the start of a record of record_length bytes: the
// length and the header size, or false when the record is too short for its
// header (2 or 8 bytes) or the length does not fit behind the header. Reads
// no byte past the record.
bool file_string_header_decode(const uint8_t* record, int64_t record_length, uint64_t* length,
                               int32_t* header_size);
