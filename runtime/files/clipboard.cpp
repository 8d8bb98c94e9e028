/*
 * Converts text between the program's 8-bit code page 437 strings and the host clipboard's UTF-8.
 * Setting encodes each byte as one to three UTF-8 bytes and hands the result to the host. Reading
 * fetches UTF-8 within the timeout, decodes it back to one byte per character, and gives an empty
 * string when the host fails. Both directions stop at the first zero, and both entries skip their
 * work while an error is pending.
 */
#include "runtime/files/clipboard.h"

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host_clipboard.h"
#include "runtime/screen/codepage437.h"

namespace {

// The Unicode code point of a code page 437 byte for the clipboard (the
// control codes stay controls; 255 is the no-break space).
uint32_t cp437_code_point(uint8_t c) {
  // Bytes below 128, the control codes included, pass through unchanged; only 128 to 254 go
  // through the table.
  if (c < 128) return c;
  if (c == 255) return 0xA0;
  return codepage437_unicode[c];
}

}  // namespace

std::string clipboard_utf8_from_cp437(const uint8_t* text, int32_t length) {
  std::string out;
  for (int32_t i = 0; i < length; i++) {
    uint32_t cp = cp437_code_point(text[i]);
    if (cp == 0) break;
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string clipboard_cp437_from_utf8(const std::string& utf8) {
  std::string out;
  size_t i = 0, n = utf8.size();
  while (i < n) {
    uint8_t c = uint8_t(utf8[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) cp = c, len = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, len = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, len = 3;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, len = 4;
    else cp = 0xFFFD, len = 1;  // a stray continuation byte
    // A lead byte whose sequence runs past the end or meets a byte that is not a continuation
    // becomes U+FFFD and advances only one byte, so decoding picks up again at the very next byte.
    bool ok = len == 1 || i + len <= n;
    for (size_t k = 1; ok && k < len; k++) {
      uint8_t cc = uint8_t(utf8[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) cp = 0xFFFD, len = 1;
    if (cp == 0) break;  // the text ends at its first zero
    int32_t code = codepage437_code_of(cp);
    // Code points that codepage437_code_of cannot place come out as '?'.
    out += char(code < 0 ? '?' : code);
    i += len;
  }
  return out;
}

void clipboard_set_text(StringDescriptor* text) {
  if (error_pending) return;
  std::string utf8 = text ? clipboard_utf8_from_cp437(text->data, int32_t(text->length)) : std::string();
  host_clipboard_set(utf8.data(), utf8.size());  // a failure leaves the clipboard as it was
}

StringDescriptor* clipboard_get_text() {
  if (error_pending) return string_new(0, true);
  std::string utf8;
  if (!host_clipboard_get(&utf8, CLIPBOARD_TIMEOUT_MS)) return string_new_copy_text("");
  std::string cp437 = clipboard_cp437_from_utf8(utf8);
  return string_new_copy(cp437.data(), uint32_t(cp437.size()));
}
