// Starting the next program of a chaining: posix_spawn with an argument
// vector, never through a shell (the chaining tag holds "(", "$" and "*",
// which a shell would expand). The started program inherits the
// environment and the standard handles, with default signal dispositions
// and an empty signal mask; the files of the runtime are close-on-exec.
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
