/*
 * Holds small host services: a fixed description of the operating system, a message box that shows
 * a number, a printer hand-over that does nothing, and a reset of session state. os_description,
 * debug_show_value and session_state_reset return early while an error is pending.
 */
#include "runtime/files/host_services.h"

#include <string>

#include "runtime/core/error.h"
#include "runtime/core/number_text.h"
#include "runtime/core/random.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/display/key_input.h"
#include "runtime/host/host.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/printer_page.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_screen.h"

StringDescriptor* os_description() {
  if (error_pending) return string_new(0, true);
  StringDescriptor* s = string_new_literal("[LINUX][64BIT]");
  return s;
}

int32_t debug_show_value(int64_t value) {
  if (error_pending) return 0;
  StringDescriptor* text = number_str_int64(value);
  // The number's text is copied into a std::string to get a zero-terminated text for the box, and
  // the temporary string is freed.
  std::string t(reinterpret_cast<const char*>(text->data), text->length);
  string_free(text);
  return host_message_box(t.c_str(), "showvalue", HOST_MB_OK | HOST_MB_SYSTEMMODAL);
}

void printer_page_output(int32_t page_handle) { (void)page_handle; }

uint32_t util_plus_one(uint32_t n) { return n + 1; }

void session_state_reset() {
  if (error_pending) return;
  // Starts at 1, so entry 0 keeps its definition.
  for (int32_t k = 1; k < KEY_TRAP_COUNT; k++) {
    key_definitions[k].handler_id = 0;
    key_definitions[k].state = TRAP_OFF;
    key_definitions[k].pending = 0;
  }
  key_trap_guard = 0;
  screen_set(0, 0, 0, 0, 0, SCREEN_MODE_GIVEN | SCREEN_ACTIVE_GIVEN | SCREEN_VISUAL_GIVEN);
  screen_width_set(WIDTH_KIND_SCREEN, 80, 25, 0, 0, WIDTH_COLUMNS_GIVEN | WIDTH_ROWS_GIVEN);
  text_region_set(0, 0, 0);
  palette_load_default(image_dest);
  // The colours, 7 on 0, are set only when image_dest is not null.
  if (image_dest) {
    image_dest->fg_color = 7;
    image_dest->bg_color = 0;
  }
  random_reset();
  key_buffers_clear(0, 0);
}
