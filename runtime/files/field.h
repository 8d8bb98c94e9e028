// Record-buffer bindings: the field statement binds program strings to
// consecutive stretches of a random-access file's record buffer. A record get
// copies the buffer into every bound string, a justified assignment into a
// bound string copies it back into the buffer, and a record put writes the
// buffer.
//
// A binding is current while its file number is bound to a random-access
// record whose serial equals the binding's; closing or reopening the file
// makes older bindings stale. A stale binding stays on its string until the
// string is freed, bound again or stored into.
//
// The refresh checks its ground and ends the process at once (exit codes
// 7701 negative file number, 7702 not bound, 7703 not random access, 7704 an
// empty entry in the bound list) through host_exit, which flushes what the
// program wrote. A parent process sees these codes modulo 256 (21 to 24).
//
// Program thread only.
#pragma once

#include <cstdint>

struct StringDescriptor;

// The link of a bound string, owned by the string (field_binding) and freed
// when the string is detached.
struct FieldBinding {
  int32_t file_number;  // the number the string was bound through
  uint64_t serial;      // the record's serial at binding time
  int64_t width;        // bytes of the stretch
  int64_t offset;       // first byte of the stretch in the record buffer
};

// The field statement: field_begin answers the record length (errors 52, 54);
// each clause then binds a string and answers the offset after it (errors 5,
// 50, 52, 54; after any failure the rest of the statement does nothing).
int64_t field_begin(int32_t number);
int64_t field_add(StringDescriptor* s, int64_t width);

// Copies the record buffer into every string bound to the file.
void field_refresh(int32_t number);
// After a justified assignment into a bound string.
void field_string_store(StringDescriptor* s);
// Removes a string's binding (current or stale).
void field_string_detach(StringDescriptor* s);

// The record get and put statements through the record buffer.
void file_get_record(int32_t number, int64_t record, int32_t given);
void file_put_record(int32_t number, int64_t record, int32_t given);
