// Host files: open, read, write, size, byte-range locks, delete and rename of
// disk files, with the sharing and locking rules the file records expect.
//
// Paths arrive in the program's spelling; "\\" is turned into "/" here.
// Every handle is opened close-on-exec, so programs started later inherit no
// files or locks.
//
// Sharing. Every open handle is listed in an in-process table keyed by the
// file's (device, inode) with its access (1 read, 2 write) and deny bits
// (1 deny read, 2 deny write). An open is refused (FILE_ACCESS_DENIED) when it
// wants an access that an earlier handle of the same file denies, or denies an
// access that an earlier handle holds. Delete and rename of a file that this
// process has open are refused the same way. Other processes are not bound by
// the deny bits (the host has no such thing).
//
// Locks. Byte ranges are locked with open-file-description locks, which
// conflict between handles of one process as well as between processes. On
// top the table keeps each handle's ranges: a lock that overlaps any range
// already locked on the same file (by any handle, the same one included) is
// refused, and an unlock must name exactly a range its handle locked. Host
// locks are advisory, so reads and writes first ask whether another handle
// holds a lock over their bytes and are refused (FILE_ACCESS_DENIED) when one
// does.
//
// Answers are the file statuses of host_file_status.h.
//
// The program thread owns the table; the orderly shutdown closes handles on
// the event thread only after the program thread has stopped.
#pragma once

#include <cstdint>

#include "runtime/host/host_file_status.h"

// How host_file_open treats an existing or missing file.
enum HostFileDisposition : int32_t {
  HOST_FILE_OPEN_EXISTING = 0,    // fails when the file is missing
  HOST_FILE_OPEN_ALWAYS = 1,      // creates a missing file
  HOST_FILE_CREATE_TRUNCATE = 2,  // creates a missing file, empties an existing one
                                  // (only after the sharing rule allowed the open)
};

// Host spelling of a program path: a NUL-terminated copy with every "\\"
// turned into "/", into buf (at most capacity bytes with the NUL); false
// when it does not fit or holds a NUL byte.
bool host_file_path(const uint8_t* name, int64_t length, char* buf, int64_t capacity);

// Opens a disk file. access: 1 read, 2 write (0 counts as read); deny: 1 deny
// read, 2 deny write. Answers the handle (0 or above) or FILE_NOT_FOUND,
// FILE_PATH_NOT_FOUND, FILE_ACCESS_DENIED, FILE_DEVICE_NOT_READY or
// FILE_OTHER_FAILURE. A directory cannot be opened (FILE_ACCESS_DENIED).
int32_t host_file_open(const char* path, int32_t access, int32_t deny, int32_t disposition);

// Closes a handle, drops its table entry and its locks.
void host_file_close(int32_t handle);

// Reads up to count bytes at byte position; loops until count bytes have
// come or a read returns 0. Answers the bytes read, FILE_ACCESS_DENIED when
// another handle holds a lock over the bytes, FILE_OTHER_FAILURE on a host
// failure.
int64_t host_file_read(int32_t handle, int64_t position, uint8_t* buffer, int64_t count);

// One look ahead for a statement that reads on: asks once for the locks of
// other handles over count bytes at position; when one holds a byte there,
// *locked is the first such byte (else -1) and only the bytes before it are
// read. Answers the bytes read (fewer at the end of the file or before the
// locked byte), FILE_BAD_ARGUMENT for a negative position or count,
// FILE_ACCESS_DENIED when the host refuses access, FILE_OTHER_FAILURE on a
// host failure.
int64_t host_file_read_ahead(int32_t handle, int64_t position, uint8_t* buffer, int64_t count,
                             int64_t* locked);

// Writes count bytes at byte position. Answers the bytes written (fewer than
// count when the host stopped short), FILE_ACCESS_DENIED for a lock of
// another handle or a host refusal of access, FILE_OTHER_FAILURE on another
// failure.
int64_t host_file_write(int32_t handle, int64_t position, const uint8_t* buffer, int64_t count);

// Size in bytes, FILE_NOT_ALLOWED when the host cannot tell.
int64_t host_file_size(int32_t handle);

// Checks that the handle can be positioned at position: FILE_OK, or
// FILE_NOT_ALLOWED for a handle that cannot be positioned (a pipe or a
// socket), FILE_BAD_ARGUMENT for a negative position. Every read and write
// names its position, so nothing is moved on the host and no host call is
// made.
int32_t host_file_seek(int32_t handle, int64_t position);

// Locks or unlocks bytes first .. last (last = INT64_MAX: to the end of the
// 64-bit range). FILE_OK; FILE_BAD_ARGUMENT for a range whose last byte is
// below its first or a negative first; FILE_ACCESS_DENIED for a conflict, an
// overlap with a locked range or an unlock that matches no range of this
// handle; FILE_OTHER_FAILURE for another failure.
int32_t host_file_lock(int32_t handle, int64_t first, int64_t last);
int32_t host_file_unlock(int32_t handle, int64_t first, int64_t last);

// Deletes or renames a file: FILE_OK, FILE_ACCESS_DENIED when this process has
// the file open, else the open mapping of the host's error (FILE_NOT_FOUND,
// FILE_PATH_NOT_FOUND, FILE_ACCESS_DENIED, FILE_OTHER_FAILURE).
int32_t host_file_remove(const char* path);
int32_t host_file_rename(const char* from, const char* to);

// Open handles of the table (tests).
int32_t host_file_open_count();

// True when a handle of this process has the file at path open.
bool host_file_in_use(const char* path);
