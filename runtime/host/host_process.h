// The host's processes: starting other programs, waiting for them and
// collecting their exit codes. Children get the program's environment table
// (host_env.h) as their environment, and a bare name is looked up along the
// table's PATH as posix_spawnp would look it up along the process's: a name
// with a "/" is taken as it is; else each place of PATH in order (an empty
// place is the current folder; no PATH at all is the C library's default,
// confstr(_CS_PATH)), going on past a place where the program is missing or
// may not be run, or which is no folder (ENOENT, EACCES, ENOTDIR and the
// like); when none starts, EACCES if some place refused, else the last
// place's error. Any other error, such as a file that is no program
// (ENOEXEC), ends the search with that error.
//
// Programs start through posix_spawn with an argument vector; nothing here
// passes a text through a shell unless the caller names the shell itself as
// the program. A child starts with the default disposition of every signal
// and an empty signal mask, whatever this process has changed. A hidden child
// gets /dev/null as standard input, output and error; a shown one shares
// this process's.
//
// A process that is started and not waited for goes to the reaper: a thread
// of this file that collects each such child with waitpid(pid, WNOHANG) a
// little after it ends, so no zombie stays behind. The reaper waits for its
// own children only (never waitpid(-1)), so the waits of other parts of the
// program are not disturbed. The reaper list is guarded by its own mutex;
// everything else is called on the program thread.
//
// The start, wait and release services go through host_process_api, so tests
// can record the attempts of the command statements without starting
// anything; host_process_api_reset() puts the real host back.
#pragma once

#include <cstddef>
#include <cstdint>

// One program to start.
struct HostSpawn {
  const char* file;           // the program: a path, or a bare name to look up
  const char* const* argv;    // argument vector, null-terminated; argv[0] first
  bool search;                // look a bare name up on the table's PATH
  bool hidden;                // standard streams to /dev/null
};

struct HostProcessApi {
  // Starts the program; answers the process id, or 0 when it could not be
  // started (no such file, not executable, not a program, out of processes).
  int64_t (*spawn)(const HostSpawn* spawn);
  // Waits for the process to end and answers its exit code: the code it
  // passed to exit, 128 + the signal number when a signal ended it, -1 when
  // it cannot be waited for.
  int32_t (*wait)(int64_t pid);
  // Gives up a started process that nobody waits for: the reaper collects it.
  void (*release)(int64_t pid);
};

extern HostProcessApi host_process_api;
void host_process_api_reset();

// Starts the program as the real spawn does: 0 with *pid set, or the error
// number with *pid 0 (ENOENT for an empty name).
int32_t host_process_start(const HostSpawn* spawn, int64_t* pid);

// The real implementations, for tests that wrap them.
int64_t host_real_process_spawn(const HostSpawn* spawn);
int32_t host_real_process_wait(int64_t pid);
void host_real_process_release(int64_t pid);

// Released processes the reaper has not collected yet (tests).
int32_t host_process_unreaped();
