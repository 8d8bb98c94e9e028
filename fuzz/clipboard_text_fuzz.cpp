// The clipboard's text conversions on arbitrary bytes: any code page 437 text
// survives the trip to UTF-8 and back up to its first zero byte; any byte
// string taken as UTF-8 becomes code page 437 without a zero byte and
// without growing; and what that gives makes the trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/files/clipboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string until_zero = bytes.substr(0, strnlen(bytes.c_str(), size));
  std::string utf8 = clipboard_utf8_from_cp437(data, int32_t(size));
  if (clipboard_cp437_from_utf8(utf8) != until_zero) abort();
  std::string cp437 = clipboard_cp437_from_utf8(bytes);
  if (cp437.size() > size || cp437.find('\0') != std::string::npos) abort();
  std::string again = clipboard_utf8_from_cp437(reinterpret_cast<const uint8_t*>(cp437.data()), int32_t(cp437.size()));
  if (clipboard_cp437_from_utf8(again) != cp437) abort();
  return 0;
}
