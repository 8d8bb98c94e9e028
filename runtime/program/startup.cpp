#include "runtime/program/startup.h"

#include <cstring>

#include "runtime/core/command_line.h"
#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/timing.h"
#include "runtime/core/traps.h"
#include "runtime/display/console.h"
#include "runtime/display/display.h"
#include "runtime/display/display_hooks.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/hardware_image.h"
#include "runtime/display/input_device.h"
#include "runtime/display/key_callbacks.h"
#include "runtime/display/key_input.h"
#include "runtime/display/line_input.h"
#include "runtime/display/mouse.h"
#include "runtime/display/renderer.h"
#include "runtime/display/toolkit.h"
#include "runtime/display/window.h"
#include "runtime/files/connection.h"
#include "runtime/files/files_hooks.h"
#include "runtime/host/host.h"
#include "runtime/host/host_env.h"
#include "runtime/host/host_shader_cache.h"
#include "runtime/host/host_window.h"
#include "runtime/program/event_cycle.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/key_line.h"
#include "runtime/screen/printer_page.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "runtime/screen/text_screen.h"

// ---- static initialisation ------------------------------------------------------------------------

void runtime_static_init() {
  host_window_xlib_init();  // before any other Xlib call of the process
  cmem_init();              // the string area lives inside it
  mem_lock_init();
  font_tables_init();
  image_table_init();
  string_engine_init();
  traps_init();
  gosub_stack_init();
  device_table_init();
}

// ---- start-up ---------------------------------------------------------------------------------------

namespace {

// A permanent string holding the current directory.
StringDescriptor* current_directory_string() {
  static char buf[65536];
  size_t n = host_current_dir(buf, sizeof buf);
  StringDescriptor* s = string_new(0, false);
  string_assign(s, string_new_copy(buf, uint32_t(n)));
  return s;
}

// Changes into the executable's own folder; a failure is ignored.
void enter_exe_directory() { host_change_dir(host_exe_folder().c_str()); }

// The two built-in 32-bit images (nothing reads them): a bordered square and
// a ring.
void builtin_images_make() {
  for (int32_t size : {16, 32}) {
    int32_t handle = image_new(size, size, 32, 1);
    if (handle >= -1) continue;
    image_pixels_visit(image_record(-handle), [size](auto pixels) {
      auto px = pixels.template as<uint32_t>();
      for (int32_t y = 0; y < size; y++)
        for (int32_t x = 0; x < size; x++) {
          int32_t dx = 2 * x - size + 1, dy = 2 * y - size + 1;
          int32_t d2 = dx * dx + dy * dy;
          bool edge = x == 0 || y == 0 || x == size - 1 || y == size - 1;
          bool ring = d2 >= (size - 6) * (size - 6) && d2 <= (size - 2) * (size - 2);
          px.store(size_t(y * size + x), edge ? 0xFF808080u : ring ? 0xFF00AAAAu : 0x00000000u);
        }
    });
  }
}

// The renderer's state and the frame ring, before anything can ask for a
// frame.
void frame_tables_make() {
  gl_renderer_state_reset();
  frame_builder_init();
}

// The program's options and its routine come first, then the window state
// that depends on them (size, scaling, resizing, hidden start).
void program_options_take(const ProgramHooks& hooks) {
  if (hooks.options_apply) hooks.options_apply();
  window_init();
}

// Every upward hook, before anything can call one: the program's routine and
// trap handler, then the display's and the file layer's functions (the
// README's layout section lists each table and its installers).
void hooks_install(const ProgramHooks& hooks) {
  program_hooks_install(hooks);
  display_hooks_install();
  files_hooks_install();
}

// The hardware image table with its command lists, the mouse queues with the
// first mouse, the key traps' defaults and the timer table's reserved slot 0.
void event_tables_make() {
  hardware_image_init();
  mouse_init();
  key_trap_defaults_set();
  timer_slot_zero_reserve();
}

// The static pool, conventional memory and the strings every program has.
void memory_make() {
  static_pool_init();
  cmem_init();
  string_engine_startup_strings();
}

// Notes the directory the process started in, changes into the executable's
// own folder and notes that one too.
void directories_take() {
  start_directory = current_directory_string();
  enter_exe_directory();
  exe_directory = current_directory_string();
}

// The keyboard: the port buffer and the empty key rings, the toolkit's key
// callbacks, the host's lock keys taken over and the BIOS ring emptied.
void input_tables_make() {
  key_input_init();
  key_callbacks_init();
  lock_keys_take_over();
  key_buffers_clear(1, 1);
}

// The display words, the printer page, the function-key line, the 80 x 25
// text screen, the console (its image, for a console program), the input
// statement's editor and the built-in images.
void screen_make() {
  display_init();
  printer_page_init();
  keyline_init();
  screen_init();
  console_startup();
  line_input_init();
  builtin_images_make();
}

}  // namespace

void program_hooks_install(const ProgramHooks& hooks) {
  core_hooks.routine = hooks.thread_entry;
  core_hooks.trap_handler = hooks.trap_handler;
}

void runtime_startup(int argc, char** argv, const ProgramHooks& hooks) {
  hooks_install(hooks);
  frame_tables_make();
  program_options_take(hooks);
  event_tables_make();
  memory_make();
  directories_take();
  command_line_init(argc, argv);
  timing_base_fix();
  input_tables_make();
  screen_make();
  input_devices_register_builtin();
  connection_lists_make();
}

namespace {

// A thread start-up needs that could not start ends the program with exit
// code 1 and a line naming it, before its window opens.
void thread_started_or_end(int error, const char* what) {
  if (error != 0) host_start_failed(what, error);
}

}  // namespace

void runtime_threads_start(const ProgramHooks& hooks) {
  // The threads that wait for their work come first, the routine's last: when
  // one cannot start, nothing of the program has run yet.
  thread_started_or_end(host_arith_fault_watch(), "arithmetic fault thread");
  thread_started_or_end(lock_keys_follow(), "lock key thread");
  thread_started_or_end(host_thread_create(timer_thread_entry, nullptr, "ovr-timer"), "timer thread");
  display_running = 1;
  thread_started_or_end(host_thread_create(event_thread_entry, nullptr, "ovr-event"), "event thread");
  thread_started_or_end(host_thread_create(hooks.thread_entry, nullptr, "ovr-program"), "program thread");
}

namespace {

// The window, its OpenGL context and the toolkit's callbacks. A window that
// starts hidden is made only once the program shows it (window_create waits).
void window_open(int* argc, char** argv) {
  window_create(argc, argv);
  gl_renderer_glew_start();
  toolkit_callbacks_register();
}

}  // namespace

void runtime_main(int argc, char** argv, const ProgramHooks& hooks) {
  // While this is the only thread. The program's environment is the one the
  // user gave: taken before the runtime adds its settings for the libraries
  // (no concern of the program, nor of the commands it runs). Those settings
  // are the process environment's last writes: from the first thread on,
  // threads of the libraries read it without a lock.
  host_env_take();
  host_window_renderer_settings();
  host_shader_cache_settle();  // the shader cache off on a full disk
  runtime_static_init();
  runtime_startup(argc, argv, hooks);
  runtime_threads_start(hooks);
  window_open(&argc, argv);
  window_loop_run();
}
