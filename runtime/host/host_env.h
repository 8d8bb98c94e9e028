// The process environment: the program's own reads and writes, and the read
// hold that every other thread keeps while it may read the environment.
//
// glibc's getenv takes no lock, and a setenv that grows the environment may
// free the array a reader on another thread is walking. Many readers are not
// ours: Xlib reads DISPLAY, XAUTHORITY and HOME as it opens a connection (and
// its colour data base's variable at a first colour name), freeglut reads
// its options as it starts, Mesa reads dozens of variables as it makes a
// context and some only at a first draw or compile. So the writes here wait
// until no other thread reads:
//   - host_env_set and host_env_unset take the lock alone; they are called on
//     the program thread only, which never holds a read hold then;
//   - a thread other than the program thread reads the environment, itself or
//     through a library, only between host_env_read_begin and
//     host_env_read_end (or within a HostEnvRead's scope). Holds of several
//     threads run side by side; one thread's holds nest.
// Start-up holds one from before the program thread starts until the window
// is open, so the program's first write comes after every start-up reader;
// the window thread then holds one for each turn of its loop but not while it
// sleeps, and every X connection is opened under one. The program thread's
// own reads (the statements, its files' folders, its child processes'
// environment) need none: no write runs beside them.
#pragma once

#include <cstdint>

// ---- the read hold --------------------------------------------------------------------

// Begins a read hold of the calling thread: waits while a write runs. A
// thread that holds one already only counts it.
void host_env_read_begin();
// Ends the calling thread's innermost read hold; the last one lets writes in.
void host_env_read_end();
// True while the calling thread holds a read hold (tests and checks).
bool host_env_read_held();

// A read hold for one scope.
struct HostEnvRead {
  HostEnvRead() { host_env_read_begin(); }
  ~HostEnvRead() { host_env_read_end(); }
  HostEnvRead(const HostEnvRead&) = delete;
  HostEnvRead& operator=(const HostEnvRead&) = delete;
};

// Writes begun that wait for the read holds to end (tests: a write that
// waits has counted itself here first).
int32_t host_env_writes_waiting();

// ---- the program thread's reads and writes ---------------------------------------------

// The number of entries of the process environment.
int32_t host_env_count();
// The entry at 0-based position index ("NAME=value"), null beyond the last.
const char* host_env_entry(int32_t index);
// The value of a variable, null when it is not set. Names are case-sensitive.
const char* host_env_get(const char* name);
// Sets a variable (replacing its value) once no other thread holds a read
// hold; false when the system refuses (a name that is empty or holds "=").
bool host_env_set(const char* name, const char* value);
// Removes a variable once no other thread holds a read hold; false when the
// system refuses.
bool host_env_unset(const char* name);
