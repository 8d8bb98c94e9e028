// The core's upward hooks: the calls by which core code reaches the areas
// above it (the routine, the display, the file layer). Start-up fills the
// table in runtime/program (program_hooks_install, display_hooks_install,
// files_hooks_install; the README lists every table and
// its installers). A caller skips an entry that is null, as in a
// test that has not installed it; what it then does is said per entry.
//
// Threads: filled on the first thread before the worker threads start, read
// by every thread afterwards; tests fill and clear entries while no runtime
// thread runs.
#pragma once

#include <cstdint>

struct StringDescriptor;

struct CoreHooks {
  // -- the translated program (ProgramHooks) --
  // The routine the program thread runs (its thread entry). The error
  // dispatcher calls it again, with a null argument, to enter the routine's
  // own error handler; a routine without one ends the process with exit
  // code 99 in its prologue. Null: the dispatcher does not re-enter.
  void (*routine)(void*);
  // The routine's handler switch over handler ids, called with the
  // handler's target. Left null by a routine that declares no trap handler
  // (this session): a dispatched event is then only consumed.
  void (*trap_handler)(int32_t handler_id, uint64_t target);

  // -- the display --
  // The number of registered input devices of kind 1 (game controllers), in
  // device order; controller k (from 0) owns button-trap entries k * 256 ..
  // k * 256 + 255, and only the first 256 are walked. Null: no controller
  // exists and button traps are never dispatched.
  int32_t (*strig_controller_count)();
  // The seed prompt of the random statement: prints "Random-number seed
  // (-32768 to 32767)? " and reads one 16-bit integer with the input
  // statement's line editor into *n; false when nothing was read. Null: the
  // statement leaves the state.
  bool (*random_seed_prompt)(int32_t* n);
  // The console's form of the sleep statement: answers true when the
  // destination is the console and it has slept there. Null: every sleep
  // waits on the program's own keys.
  bool (*time_sleep_console)(int32_t seconds, int32_t seconds_given);
  // Prints the assertion's text on the console. Null: the text goes to
  // standard output as it is.
  void (*error_assert_console)(StringDescriptor* message);

  // The plain bytes of [address, address + size) when they lie in the
  // pixels of the image `image` (its negative slot) and no other thread
  // reads that image, i.e. the frame builder cannot show it (no screen
  // page): a memory-block copy moves such bytes plainly. Null otherwise,
  // and null entry: every image's pixels count as read by the builder.
  uint8_t* (*image_block_private)(int32_t image, uint64_t address, uint64_t size);

  // -- the file layer's record-buffer bindings --
  // Detaches a bound string before its descriptor is released (called when
  // field_binding is set). Null: nothing is detached.
  void (*string_field_detach)(StringDescriptor* s);
  // Called after a justified assignment into a string whose field_binding is
  // set. Null: the string just keeps the assigned bytes.
  void (*string_field_store)(StringDescriptor* s);
};
extern CoreHooks core_hooks;
