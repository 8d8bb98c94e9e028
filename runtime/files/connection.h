// The connection layer as the file statements see it: network connections
// ("TCP/IP:" names) live in a handle list of their own and reach the close,
// size, end-of-file and transfer statements as negative file numbers.
//
// This build has no socket layer: every connection open gives 0, so no
// connection handle ever exists. The lookups here therefore find nothing and
// the close-all closes nothing; the full layer replaces this file when it is
// built, keeping these calls.
//
// Program thread only (the close-all also runs in the orderly shutdown after
// the program thread has stopped).
#pragma once

#include <cstdint>

// True when the negative file number names a connection whose entry is a
// stream. Never true in this build.
bool connection_stream_exists(int32_t number);

// Closes the connection named by a negative file number; a missing entry
// does nothing (in this build every entry is missing).
void connection_handle_close(int32_t number);

// Closes every connection handle except the development-environment link.
// Nothing is open in this build.
void connection_close_all();
