#include "tests/support/runtime_setup.h"

#include <cstring>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/format_output.h"
#include "runtime/core/handle_list.h"
#include "runtime/core/memory.h"
#include "runtime/core/number_read.h"
#include "runtime/core/program.h"
#include "runtime/core/random.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/string_ops.h"
#include "runtime/core/timing.h"
#include "runtime/core/traps.h"
#include "runtime/display/console.h"
#include "runtime/display/display.h"
#include "runtime/display/display_callback_state.h"
#include "runtime/display/display_toolkit.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/hardware_image.h"
#include "runtime/display/renderer.h"
#include "runtime/display/input_device.h"
#include "runtime/display/key_callbacks.h"
#include "runtime/display/key_input.h"
#include "runtime/display/mouse.h"
#include "runtime/display/window.h"
#include "runtime/files/chain.h"
#include "runtime/files/connection.h"
#include "runtime/files/file_record.h"
#include "runtime/host/host.h"
#include "runtime/host/host_console.h"
#include "runtime/host/host_env.h"
#include "runtime/host/host_hooks.h"
#include "runtime/host/host_input.h"
#include "runtime/host/host_keys.h"
#include "runtime/host/host_process.h"
#include "runtime/host/host_retry.h"
#include "runtime/host/host_shader_cache.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/key_line.h"
#include "runtime/display/line_input.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/printer_page.h"
#include "runtime/screen/screen_hooks.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "tests/support/fake_host.h"

namespace {

// Every seam (a host call, an allocator or a toolkit call that tests swap
// for a fake): the real one.
void seams_reset() {
  host_api_reset();
  host_keys_api_reset();
  host_console_api_reset();
  host_input_api_reset();
  host_process_api_reset();
  host_shader_cache_api_reset();
  host_sleep_calls_reset();
  memory_allocator_reset();
  handle_list_allocator_reset();
  string_allocator_reset();
  image_allocator_reset();
  key_modifiers_get_reset();
  display_toolkit_reset();
  mouse_toolkit_reset();
  display_texture_update_reset();
  hardware_command_draw_reset();
  hardware_texture_upload_reset();
  net_socket_layer_reset();
  chain_started_hook_reset();
}

// The upward hooks (the tables start-up fills, or a test) and the links
// inside a layer (set by an area's own set-up, or a test): none.
void hooks_clear() {
  host_hooks = {};
  core_hooks = {};
  screen_hooks = {};
  screen_printer_width_hook = nullptr;
  screen_keyline_redraw_hook = nullptr;
  print_links_clear();
  key_exit_request_bits = nullptr;
  key_fullscreen_link = {};
  input_console_read_char = nullptr;
  mouse_console_state_hook = nullptr;
}

void core_reset() {
  error_state_reset();
  program_state_reset();
  cmem_init();
  mem_lock_init();
  static_pool_init();
  gosub_stack_init();
  string_engine_init();
  number_read_reset();
  format_output_reset();
  random_reset();
  timing_reset();
  traps_init();
}

// Areas whose own set-up also installs their hooks (cleared afterwards).
void screen_reset() {
  font_tables_init();
  image_table_init();
  screen_state_reset();
  text_output_reset();
  keyline_init();
  line_input_init();
  printer_page_init();
}

// Every file record closed (its host handle and locks too), the record and
// file number tables empty.
void files_reset() { file_records_reset(); }

void display_reset() {
  console_state_reset();
  key_input_init();
  key_callbacks_init();
  device_table_init();
  mouse_init();
  window_state_reset();
  frame_builder_init();
  display_init();
  hardware_image_init();
  gl_renderer_state_reset();
}

}  // namespace

void runtime_reset() {
  seams_reset();
  host_env_take();  // the program's environment: the process's, as at start-up
  core_reset();
  screen_reset();
  display_reset();
  files_reset();
  hooks_clear();
}

void runtime_cmem_clear_alone() {
  // No frame builder nor event thread runs: the bytes are this thread's alone.
  memset(shared_mem_plain(conventional_memory), 0, CMEM_SIZE);
}

void runtime_screen_tables_setup() { runtime_reset(); }

void runtime_text_screen_setup() {
  runtime_reset();
  fake_dialogs_install();
  string_engine_startup_strings();
  screen_init();
}

std::string string_text(const StringDescriptor* s) {
  return std::string(reinterpret_cast<const char*>(s->data), size_t(s->length));
}

std::string string_text_take(StringDescriptor* s) {
  std::string text = string_text(s);
  string_free(s);
  return text;
}

StringDescriptor* heap_var(const std::string& text) {
  StringDescriptor* s = string_new(uint32_t(text.size()), false);
  if (!text.empty()) memcpy(s->data, text.data(), text.size());
  return s;
}
