#include "tests/support/runtime_setup.h"

#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "tests/support/fake_host.h"

void runtime_screen_tables_setup() {
  host_api_reset();
  error_state_reset();
  program_state_reset();
  cmem_init();
  mem_lock_init();
  font_tables_init();
  image_allocator_reset();
  image_table_init();
  screen_state_reset();
}

void runtime_text_screen_setup() {
  runtime_screen_tables_setup();
  fake_dialogs_install();
  string_engine_init();
  string_engine_startup_strings();
  screen_keyline_redraw_hook = nullptr;
  text_output_reset();
  print_links_clear();
  screen_init();
}

std::string string_text(const StringDescriptor* s) {
  return std::string(reinterpret_cast<const char*>(s->data), size_t(s->length));
}

StringDescriptor* heap_var(const std::string& text) {
  StringDescriptor* s = string_new(uint32_t(text.size()), false);
  if (!text.empty()) memcpy(s->data, text.data(), text.size());
  return s;
}
