// Paths as the program spells them ("\\" between the parts) turned into this
// host's spelling. Program thread only.
#pragma once

#include <cstdint>

struct StringDescriptor;

// Turns every "\\" of the string's bytes into "/" in place and answers the
// string's data. No terminator is added and the length is unchanged.
uint8_t* path_to_host(StringDescriptor* s);
