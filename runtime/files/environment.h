// The program's environment: count the entries, read a variable by name or
// an entry by position, set and remove variables. They act on the runtime's
// table of it (host_env.h), made from the process environment at start-up;
// the commands and programs the program starts get the table. Names are
// case-sensitive, as the host's are. Program thread only.
#pragma once

#include <cstdint>

struct StringDescriptor;

// The number of entries (0 for an empty environment).
int32_t environ_count();
// The value of the named variable; the empty string when it is not set.
StringDescriptor* environ_get(StringDescriptor* name);
// The entry at the 1-based position ("NAME=value"); a position below 1 raises
// error 5; beyond the last entry the empty string.
StringDescriptor* environ_get_by_index(int32_t position);
// Sets or removes a variable. The name ends at the first blank or, when there
// is none, at the first "="; a separator at the end removes the variable,
// otherwise the rest is the value. A text without either raises error 5.
void environ_set(StringDescriptor* text);
