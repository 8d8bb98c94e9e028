/*
 * Brings the runtime up and down: runtime_main runs the static tables, then the start-up steps in
 * a fixed order, starts the program, timer and event threads, and gives the calling thread to the
 * window loop. The event thread repeats event_thread_cycle, which writes the tick count, paces
 * frames and stops when an exit is asked for; then runtime_shutdown waits for the program and
 * timer threads to report done before exiting. program_end_pause is the program thread's end
 * statement: a prompt and key waits, then a request that ends the event loop.
 */
#include "runtime/core/startup.h"

#include <cstring>

#include "runtime/core/command_line.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/timing.h"
#include "runtime/core/traps.h"
#include "runtime/display/display.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/hardware_image.h"
#include "runtime/display/input_device.h"
#include "runtime/display/key_callbacks.h"
#include "runtime/display/key_input.h"
#include "runtime/display/mouse.h"
#include "runtime/display/toolkit.h"
#include "runtime/display/window.h"
#include "runtime/files/host_services.h"
#include "runtime/host/host.h"
#include "runtime/host/host_window.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/key_line.h"
#include "runtime/screen/line_input.h"
#include "runtime/screen/printer_page.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "runtime/screen/text_screen.h"

StringDescriptor* start_directory = nullptr;
StringDescriptor* exe_directory = nullptr;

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

// A permanent string holding the current directory.
static StringDescriptor* current_directory_string() {
  static char buf[65536];
  // host_current_dir fills buf and returns the length; the text is copied into a new descriptor,
  // so buf is reused on the next call.
  size_t n = host_current_dir(buf, sizeof buf);
  StringDescriptor* s = string_new(0, false);
  string_assign(s, string_new_copy(buf, uint32_t(n)));
  return s;
}

// Changes into the executable's own folder: the path is cut at its last "/"
// (the slash removed); a failure is ignored.
static void enter_exe_directory() {
  static char path[65536];
  size_t n = host_exe_path(path, sizeof path);
  // Scans back from the end for the last slash: "/a/b" becomes "/a", while "/b" becomes "/"
  // because a slash at index 0 cuts after itself. With no slash the path is left whole.
  for (size_t i = n; i-- > 0;) {
    if (path[i] == '/') {
      path[i == 0 ? 1 : i] = 0;
      break;
    }
  }
  host_change_dir(path);
}

// The two built-in 32-bit images (nothing reads them): a bordered square and
// a ring.
static void builtin_images_make() {
  for (int32_t size : {16, 32}) {
    int32_t handle = image_new(size, size, 32, 1);
    // Only a handle below -1 is taken as a made image, and its record sits at the negated handle.
    if (handle >= -1) continue;
    ImageRecord* r = image_record(-handle);
    auto* px = reinterpret_cast<uint32_t*>(r->pixels);
    for (int32_t y = 0; y < size; y++)
      for (int32_t x = 0; x < size; x++) {
        // dx and dy are doubled offsets from the centre, so they stay integers for even sizes. For
        // size 16, x=13 and y=7 give dx=11, dy=-1, d2=122, which lies between 100 and 196 and so
        // is ring.
        int32_t dx = 2 * x - size + 1, dy = 2 * y - size + 1;
        int32_t d2 = dx * dx + dy * dy;
        bool edge = x == 0 || y == 0 || x == size - 1 || y == size - 1;
        bool ring = d2 >= (size - 6) * (size - 6) && d2 <= (size - 2) * (size - 2);
        px[y * size + x] = edge ? 0xFF808080u : ring ? 0xFF00AAAAu : 0x00000000u;
      }
  }
}

void runtime_startup(int argc, char** argv, const ProgramHooks& hooks) {
  gl_renderer_state_reset();                        // 2
  frame_builder_init();                             // 3
  if (hooks.options_apply) hooks.options_apply();   // 4
  window_init();                                    // 4, 8: window options
  hardware_image_init();                            // 5: hardware image and command lists
  mouse_init();                                     // 5, 6: the mouse queues and the first one
  key_trap_defaults_set();                          // 9
  timer_slot_zero_reserve();                        // 10
  static_pool_init();                               // 15
  cmem_init();                                      // 16
  string_engine_startup_strings();                  // 17, 18
  start_directory = current_directory_string();     // 19
  enter_exe_directory();                            // 20
  // Read after the change of folder, so this holds the executable's folder, or the start folder if
  // the change failed.
  exe_directory = current_directory_string();
  command_line_init(argc, argv);                    // 22
  timing_base_fix();                                // 23
  key_input_init();                                 // 14, 25: port buffer, empty rings
  key_callbacks_init();
  lock_keys_take_over();                            // 24
  key_buffers_clear(1, 1);                          // 25: the BIOS ring stays empty
  display_init();
  printer_page_init();
  keyline_init();
  screen_init();                                    // 29
  services_hooks_install();                         // 30: console image, host services
  line_input_init();
  builtin_images_make();                            // 31
  input_devices_register_builtin();                 // 32
}

void runtime_threads_start(const ProgramHooks& hooks) {
  host_thread_start(hooks.thread_entry, nullptr);   // 33
  host_thread_start(timer_thread_entry, nullptr);   // 34
  // Set before the event thread starts, so that thread already sees the display as running.
  display_running = 1;                              // 35
  host_thread_start(event_thread_entry, nullptr);   // 36
}

void runtime_main(int argc, char** argv, const ProgramHooks& hooks) {
  runtime_static_init();
  runtime_startup(argc, argv, hooks);
  runtime_threads_start(hooks);
  // Window creation, renderer start and the loop stay on the calling thread once the other three
  // threads are running.
  window_create(&argc, argv);                       // 37-42
  gl_renderer_glew_start();                         // 43, 44
  toolkit_callbacks_register();                     // 45
  window_loop_run();                                // 46
}

// ---- the event thread ---------------------------------------------------------------------------------

uint32_t bios_tick_count() {
  uint32_t t = time_ms_since_midnight();
  // Milliseconds since midnight scaled to ticks: 1000 ms gives 18.2, truncated to 18.
  return uint32_t(double(t) * 0.0182);
}

void bios_tick_write() {
  uint32_t ticks = bios_tick_count();
  // Only the low three bytes of the count are written, each as its own atomic byte store, so a
  // reader may see bytes of two different counts.
  uint8_t* p = conventional_memory + 0x46C;
  std::atomic_ref<uint8_t>(p[0]).store(uint8_t(ticks));
  std::atomic_ref<uint8_t>(p[1]).store(uint8_t(ticks >> 8));
  std::atomic_ref<uint8_t>(p[2]).store(uint8_t(ticks >> 16));
}

// The frame step: a frame when automatic display is on, then the frame clock.
static void frame_step() {
  frame_build_auto();
  frame_tick_counter.fetch_add(1);
}

bool event_thread_cycle(bool* turn) {
  // Returning false ends event_thread_run's loop, which then shuts the runtime down. An exit
  // request stops the loop only while the program has not taken over its handling.
  if (exit_request_bits.load() != 0 && exit_handled_by_program.load() == 0) return false;  // 1
  bios_tick_write();                                                                    // 2
  int32_t shell = shell_running.load();                                                 // 3
  // Shell state 1 gets one frame and becomes -1; while it stays -1 each cycle only sleeps 64 ms.
  if (shell == 1) {
    shell_running = -1;
    frame_step();
    vertical_retrace_active = 0;
    return true;
  }
  if (shell == -1) {
    host_sleep_ms(64);
    return true;
  }
  // A normal cycle sleeps at least 16 ms in all, with the retrace flags raised for the last
  // millisecond.
  host_sleep_ms(15);                                                                    // 4
  vertical_retrace_latched = 1;
  vertical_retrace_active = 1;
  host_sleep_ms(1);
  if (program_exit_requested.load()) return false;                                      // 5
  *turn = !*turn;                                                                       // 6
  printer_page_expire(double(time_ms_since_midnight()) / 1000.0);                       // 7
  // turn flips every cycle, so frames and lock-key syncs alternate: at least 32 ms between frames.
  if (*turn) frame_step();                                                              // 8
  vertical_retrace_active = 0;                                                          // 9
  if (!*turn) lock_keys_sync();                                                         // 10
  return true;
}

void event_thread_run() {
  bool turn = false;
  while (event_thread_cycle(&turn)) {
  }
  runtime_shutdown();
}

void event_thread_entry(void*) { event_thread_run(); }

void runtime_shutdown() {
  // Both flags tell the program thread to stop; the wait then polls every 16 ms until exactly the
  // program and timer done bits are set.
  program_stop = 1;
  event_pending = 1;
  while (thread_done_mask.load() != (THREAD_DONE_PROGRAM | THREAD_DONE_TIMER)) host_sleep_ms(16);
  printer_page_final_handover();
  // Files and connections are closed here once the file layer exists.
  host_window_stop();
  host_exit(0);
}

// ---- the end statement --------------------------------------------------------------------------------

// The end statement's waits read the keyboard, which answers nothing while an
// error is pending: such an error goes to its dialog first.
static void end_pause_error_check() {
  if (error_pending) event_poll(0, 0, nullptr);
}

void program_end_pause() {
  end_pause_error_check();
  exit_handled_by_program = 0;
  if (!window_state.hidden.load()) {
    image_dest_set(image_display_get());
    ImageRecord* page = image_dest;
    // A text page's height is already in rows; a graphics page is divided by its font's height, so
    // 480 pixels with a 16-pixel font gives 30 rows.
    int32_t rows = page->is_text ? page->height : page->height / font_table.height[page->font];
    text_region_set(rows, rows, 1);
    print_string(string_empty, 1);
    print_string(string_new_literal("Press any key to continue"), 0);
    // Temporary strings made by each keyboard read after this mark are released on every pass, so
    // the waits do not pile them up.
    uint32_t mark = string_temp_count;
    // First drains keys typed before the prompt, reading until the keyboard returns an empty
    // string.
    for (;;) {
      end_pause_error_check();
      bool empty = bios_keyboard_read()->length == 0;
      string_temps_release_runtime(mark, 0);
      if (empty) break;
      host_sleep_ms(0);
    }
    auto_display = 1;
    // Then waits in 100 ms steps for a new key, leaving through program_thread_stop if a stop is
    // requested meanwhile.
    for (;;) {
      host_sleep_ms(100);
      if (program_stop) program_thread_stop();
      end_pause_error_check();
      bool key = bios_keyboard_read()->length != 0;
      string_temps_release_runtime(mark, 0);
      if (key) break;
    }
  } else if (option_console && program_end_console_wait_hook) {
    program_end_console_wait_hook();
  }
  // Makes the event thread's next cycle return false, which leads to runtime_shutdown.
  program_exit_requested = 1;
  program_thread_stop();
}
