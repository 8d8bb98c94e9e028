// The clipboard as plain text. The program's text is 8-bit code page 437;
// the host's clipboard is UTF-8 (host_clipboard.h): bytes 0 to 127 are
// ASCII, the others code page 437's characters (255 the no-break space), and
// a character code page 437 lacks reads back as "?". Program thread only.
#pragma once

#include <cstdint>
#include <string>

struct StringDescriptor;

// Replaces the clipboard's contents with the text, up to its first zero byte.
void clipboard_set_text(StringDescriptor* text);
// The clipboard's text up to its first zero byte, or the empty string.
StringDescriptor* clipboard_get_text();

// The conversions (exposed for tests).
std::string clipboard_utf8_from_cp437(const uint8_t* text, int32_t length);
std::string clipboard_cp437_from_utf8(const std::string& utf8);

// How long reading waits for the clipboard's owner.
constexpr int32_t CLIPBOARD_TIMEOUT_MS = 2000;
