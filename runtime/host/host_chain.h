// Starting the next program of a chaining, and making its hand-over file.
//
// The next program is started with posix_spawn and an argument
// vector, never through a shell (the chaining tag holds "(", "$" and "*",
// which a shell would expand). The started program gets the program's
// environment table (host_env.h) as its environment, and inherits the
// standard handles, with default signal dispositions and an empty signal
// mask; the files of the runtime are close-on-exec.
//
// Program thread only.
#pragma once

#include <cstdint>

// Starts path with argv (argv[0] first, null-terminated) without waiting.
// Answers the process id, or minus the host error number when the program
// could not be started (a missing or non-executable file included).
int64_t host_chain_start(const char* path, char* const argv[]);

// Starts path with argv and waits for it: its exit code, 128 + the signal
// that ended it, or -1 when it could not be started.
int32_t host_chain_run_wait(const char* path, char* const argv[]);

// Makes the hand-over file at path for writing, never through a link and
// never over anything already there (O_CREAT | O_EXCL | O_NOFOLLOW, mode
// 0600): the descriptor, or minus the host error number; -EEXIST when the
// name is taken by anything, a link included (dangling or not).
int32_t host_chain_file_create(const char* path);

// Opens the hand-over file at path for reading only, and only when it is a
// regular file: never made when missing, never through a link (O_RDONLY |
// O_NOFOLLOW, no O_CREAT), and a folder, a device or a pipe is not opened
// for reading (its kind is looked at before the open, without waiting for
// a writer, and again on the open descriptor). The descriptor, or minus the
// host error number: -ENOENT when nothing is there, -ELOOP for a link
// (dangling or not), -EISDIR for a folder, -ENXIO for any other kind.
int32_t host_chain_file_open_read(const char* path);

// Reads up to count bytes, fewer only at the end of the file: how many,
// or minus the host error number.
int64_t host_chain_file_read(int32_t fd, uint8_t* bytes, int64_t count);

// Writes all count bytes: 0, or the host error number (ENOSPC for a write
// that stopped short).
int32_t host_chain_file_write(int32_t fd, const uint8_t* bytes, int64_t count);

// Closes it: 0, or the host error number.
int32_t host_chain_file_close(int32_t fd);

// True when there is an entry of any kind at path; a link is not followed,
// so a dangling one counts. A folder that cannot be searched holds none.
bool host_chain_name_taken(const char* path);
