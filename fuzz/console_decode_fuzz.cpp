// The terminal input decoder on arbitrary bytes, consumed the way the console
// reader does: decode the front of the buffer, drop what was used, and at the
// end decode with no more bytes to come. The bytes sit in a heap buffer of
// exactly their size, so AddressSanitizer reports any read past them. Every
// step must use at least one byte when the input is final, never more than
// there are, and give an event of a known kind with sane fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/host/host_console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> pending(data, data + size);
  int32_t held = 0;
  size_t at = 0;
  while (at < pending.size()) {
    size_t left = pending.size() - at;
    uint8_t* exact = static_cast<uint8_t*>(malloc(left));
    memcpy(exact, pending.data() + at, left);
    HostConsoleEvent ev{};
    int32_t used = host_console_decode(exact, int32_t(left), false, &held, &ev);
    if (used == 0) used = host_console_decode(exact, int32_t(left), true, &held, &ev);
    free(exact);
    if (used <= 0 || size_t(used) > left) abort();
    if (ev.kind < HOST_CONSOLE_OTHER || ev.kind > HOST_CONSOLE_MOUSE) abort();
    if (ev.kind == HOST_CONSOLE_KEY && (ev.scan_code < 0 || ev.scan_code > 127 || ev.release != 0)) abort();
    if (ev.kind == HOST_CONSOLE_MOUSE) {
      if (ev.column < 0 || ev.row < 0) abort();
      if ((ev.buttons & 0xFFFF) & ~7) abort();
      int32_t wheel = int16_t(uint32_t(ev.buttons) >> 16);
      if (wheel != 0 && wheel != 120 && wheel != -120) abort();
    }
    if (held & ~7) abort();
    at += size_t(used);
  }
  return 0;
}
