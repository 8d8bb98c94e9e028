// The program's environment: a table of the runtime, made from the process
// environment once at start-up, which the environment statement and
// functions read and change, and which the runtime's own lookups that a
// program may steer (the known folders from HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME and TMPDIR) read. The programs the program starts get the
// table as their environment, and a command name is looked up along its PATH
// (host_process.h, host_chain.h).
//
// The process environment itself is never written once a thread beside the
// first has started: the C library's getenv takes no lock, and its readers
// are many (Xlib, freeglut, Mesa with its own threads, GLEW), so a setenv
// that grows it could free the array one of them walks. The runtime's X
// connections read DISPLAY and the rest from the process environment, which
// therefore stays the one the user gave (with the window's renderer settings,
// host_window.h, which start-up adds before any thread starts).
//
// Each entry is a text "NAME=value" as the process got it or as a set made
// it; the table answers as the C library's environment does:
//   - a read by name finds the first entry whose text begins with the name
//     followed by "=" (an empty name finds none);
//   - a set of a new name adds an entry at the end; of a name already there,
//     replaces its first entry in place;
//   - a removal takes every entry of the name; a name not there is no error;
//   - a set or removal of a name that is empty or holds "=" is refused and
//     changes nothing.
// Entries the process was started with that hold no "=", or a name twice,
// stay as they are until a removal of that name.
//
// Made on the first thread before any other starts (start-up, host_env_take);
// then read and changed on the program thread only.
#pragma once

#include <cstdint>

// The table becomes a copy of the process environment, entry for entry.
void host_env_take();

// The number of entries.
int32_t host_env_count();
// The entry at 0-based position index ("NAME=value"), null beyond the last.
// Valid until the next set or removal.
const char* host_env_entry(int32_t index);
// The value of a variable, null when it is not set. Names are case-sensitive.
// Valid until the next set or removal.
const char* host_env_get(const char* name);
// Sets a variable (replacing its value); false when refused (a name that is
// empty or holds "=").
bool host_env_set(const char* name, const char* value);
// Removes a variable; false when refused (a name that is empty or holds
// "="). Removing a variable that is not set is no error.
bool host_env_unset(const char* name);

// The table as the environment of a program to start: its entries, ending
// in a null entry. Valid until the next set or removal.
char* const* host_env_block();
