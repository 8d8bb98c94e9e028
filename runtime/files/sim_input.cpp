/*
 * Turns a click request and a text into host input events. The click moves the pointer first, then
 * presses and releases the mapped button. Typing walks the text byte by byte, tapping keys or
 * wrapping them in a modifier's press and release, and reads a 0 byte as a prefix whose next byte
 * is a scan code.
 */
#include "runtime/files/sim_input.h"

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host_input.h"

void input_simulate_click(int32_t x, int32_t y, int32_t button, int32_t button_given) {
  if (error_pending) return;
  if (!button_given) button = 1;
  host_input_api.pointer_move(x, y);
  // The program's right button is X's button 3, its middle button X's 2.
  int32_t x_button = button == 1 ? 1 : button == 2 ? 3 : button == 3 ? 2 : 0;
  // The pointer has already moved, so an unmapped button still moves it.
  if (x_button == 0) return;
  host_input_api.button(x_button, true);
  host_input_api.button(x_button, false);
}

namespace {

void tap(uint32_t keysym) {
  host_input_api.key(keysym, true);
  host_input_api.key(keysym, false);
}

// The modifier is held across the whole tap so the host sees the combination.
void tap_with(uint32_t modifier, uint32_t keysym) {
  host_input_api.key(modifier, true);
  tap(keysym);
  host_input_api.key(modifier, false);
}

// The keysym of an extended key's scan code; 0 when it has none here.
uint32_t extended_keysym(uint8_t scan) {
  switch (scan) {
    case 75: return HOST_KEYSYM_LEFT;
    case 77: return HOST_KEYSYM_RIGHT;
    case 72: return HOST_KEYSYM_UP;
    case 80: return HOST_KEYSYM_DOWN;
    case 82: return HOST_KEYSYM_INSERT;
    case 71: return HOST_KEYSYM_HOME;
    case 83: return HOST_KEYSYM_DELETE;
    case 79: return HOST_KEYSYM_END;
    case 81: return HOST_KEYSYM_PAGE_DOWN;
    case 73: return HOST_KEYSYM_PAGE_UP;
    default: return 0;
  }
}

}  // namespace

void input_simulate_typing(StringDescriptor* text) {
  if (error_pending || !text) return;
  const uint8_t* p = text->data;
  uint32_t n = text->length;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t c = p[i];
    // Codes 9, 8 and 13 are tested before the 1 to 26 range; otherwise 9 would become Control+i.
    if (c == 9) tap(HOST_KEYSYM_TAB);
    else if (c == 8) tap(HOST_KEYSYM_BACKSPACE);
    else if (c == 13) tap(HOST_KEYSYM_RETURN);
    else if (c >= 1 && c <= 26) tap_with(HOST_KEYSYM_CONTROL, uint32_t('a' + c - 1));
    else if (c >= 32 && c <= 126) {
      if (host_input_api.key_needs_shift(c)) tap_with(HOST_KEYSYM_SHIFT, c);
      else tap(c);
    } else if (c == 0) {
      if (i + 1 >= n) break;  // a 0 as the last character is skipped
      // Advancing i here keeps the scan code from also being typed as a character; for example, 0
      // then 72 taps Up, and unknown codes tap nothing.
      uint8_t scan = p[++i];
      if (scan == 15) tap_with(HOST_KEYSYM_SHIFT, HOST_KEYSYM_TAB);
      else if (uint32_t k = extended_keysym(scan)) tap(k);
    }
  }
}
