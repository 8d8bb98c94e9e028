// The shutdown and the end statement (see shutdown.h).
#include "runtime/program/shutdown.h"

#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/timing.h"
#include "runtime/core/traps.h"
#include "runtime/display/console.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/key_input.h"
#include "runtime/display/window.h"
#include "runtime/files/file_statement.h"
#include "runtime/host/host.h"
#include "runtime/host/host_window.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/printer_page.h"
#include "runtime/screen/text_output.h"
#include "runtime/screen/text_screen.h"

// ---- the shutdown -------------------------------------------------------------------------------------

void runtime_shutdown() {
  program_stop = 1;
  event_pending = 1;
  // Every wait of the program and timer threads ends on program_stop; each
  // thread wakes this one as it marks itself done.
  program_wake();
  timer_thread_wake();
  for (;;) {
    const uint32_t seen = event_wake_word.load();
    if (thread_done_mask.load() == (THREAD_DONE_PROGRAM | THREAD_DONE_TIMER)) break;
    host_wait(&event_wake_word, seen, HOST_WAIT_FOREVER);
  }
  printer_page_final_handover();
  file_close_all();
  host_window_stop();
  host_exit(program_exit_code.load());
}

// ---- the end statement --------------------------------------------------------------------------------

namespace {

// The end statement's waits read the keyboard, which answers nothing while an
// error is pending: such an error goes to its dialog first.
void end_pause_error_check() {
  if (error_is_pending()) event_poll(0, 0, nullptr);
}

}  // namespace

void program_end_pause() {
  file_close_all();
  end_pause_error_check();
  exit_handled_by_program = 0;
  if (!window_state.hidden.load()) {
    image_dest_set(image_display_get());
    ImageRecord* page = image_dest;
    int32_t rows = page->is_text ? page->height : page->height / font_table.height[page->font];
    text_region_set(rows, rows, 1);
    print_string(string_empty, 1);
    print_string(string_new_literal("Press any key to continue"), 0);
    uint32_t mark = string_temp_count;
    for (;;) {
      end_pause_error_check();
      bool empty = bios_keyboard_read()->length == 0;
      string_temps_release_runtime(mark, 0);
      if (empty) break;
      host_sleep_ms(0);
    }
    auto_display = 1;
    // Waits for a key without polling: the key cores and the shutdown wake
    // the program thread.
    for (;;) {
      uint32_t seen = program_wake_word.load();
      if (program_stop) program_thread_stop();
      end_pause_error_check();
      bool key = bios_keyboard_read()->length != 0;
      string_temps_release_runtime(mark, 0);
      if (key) break;
      program_wait(seen, HOST_WAIT_FOREVER);
    }
  } else if (option_console) {
    console_end_wait();
  }
  program_exit_requested = 1;
  program_thread_stop();
}
