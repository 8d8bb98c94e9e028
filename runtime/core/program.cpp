/*
 * Defines the shared state words and program options declared in program.h, all starting at zero
 * or null, and a reset that stores each of them back one by one.
 */
#include "runtime/core/program.h"

std::atomic<uint8_t> program_exit_requested{0};
std::atomic<uint8_t> program_stop{0};
std::atomic<int32_t> program_exit_code{0};
std::atomic<int32_t> thread_done_mask{0};
std::atomic<int32_t> display_running{0};
std::atomic<int32_t> vertical_retrace_latched{0};
std::atomic<int32_t> vertical_retrace_active{0};
std::atomic<int32_t> frame_tick_counter{0};
std::atomic<int32_t> program_paused{0};
std::atomic<int32_t> sleep_interrupt{0};
std::atomic<int32_t> exit_handled_by_program{0};
std::atomic<int32_t> shell_running{0};

// Plain ints, not atomics, so they must not change once other threads read them.
int32_t option_console = 0;
int32_t option_start_hidden = 0;
int32_t option_assert_checks = 0;
int32_t option_scaling = 0;
int32_t option_resizable = 0;

StringDescriptor* start_directory = nullptr;
StringDescriptor* exe_directory = nullptr;

void program_state_reset() {
  // Each store is a separate sequentially consistent atomic store, so a thread running meanwhile
  // could see some words already reset and others not.
  program_exit_requested = 0;
  program_stop = 0;
  program_exit_code = 0;
  thread_done_mask = 0;
  display_running = 0;
  vertical_retrace_latched = 0;
  vertical_retrace_active = 0;
  frame_tick_counter = 0;
  program_paused = 0;
  sleep_interrupt = 0;
  exit_handled_by_program = 0;
  shell_running = 0;
  option_console = 0;
  option_start_hidden = 0;
  option_assert_checks = 0;
  option_scaling = 0;
  option_resizable = 0;
  // The pointers are only dropped; the strings they named are not freed here.
  start_directory = nullptr;
  exe_directory = nullptr;
}
