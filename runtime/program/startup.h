// Start-up, threads and shutdown: the process entry's sequence, the event
// thread with its loop and the orderly shutdown, and the end statement.
//
// Threads: the first thread runs start-up and then the window loop for good;
// it starts the program thread (the translated routine), the timer thread and
// the event thread in that order. The event thread keeps the BIOS tick count,
// builds frames, keeps the lock keys in step with the host, hands over a
// waiting printer page and performs the shutdown, which ends the process.
#pragma once

#include <cstdint>

struct StringDescriptor;

// What the translated program supplies to start-up.
struct ProgramHooks {
  void (*options_apply)();      // sets the program options (first thing)
  void (*thread_entry)(void*);  // the program thread's entry
};

// The directory the process started in and the executable's own directory
// (start-up changes into it). Permanent strings.
extern StringDescriptor* start_directory;
extern StringDescriptor* exe_directory;

// The process entry: start-up, the worker threads, the window and its loop.
// Never returns; the process ends through the shutdown (0), a missing display
// mode (1) or the error paths.
[[noreturn]] void runtime_main(int argc, char** argv, const ProgramHooks& hooks);

// The runtime's static initialisation: the tables that exist before start-up
// (memory locks, fonts, images, strings, traps, return stack, devices).
void runtime_static_init();

// Start-up steps 2 to 32: everything before the worker threads start, on the
// calling thread. Tests run it without a window.
void runtime_startup(int argc, char** argv, const ProgramHooks& hooks);

// Starts the program, timer and event threads (steps 33 to 36).
void runtime_threads_start(const ProgramHooks& hooks);

// The event thread. event_thread_cycle runs one turn of its loop (the turn
// bit alternates frame steps and lock-key syncs) and answers false when the
// shutdown must start.
void event_thread_entry(void*);
[[noreturn]] void event_thread_run();
bool event_thread_cycle(bool* turn);

// The BIOS tick count at 0x46C..0x46E: 18.2 ticks per second of the local time
// of day. The event thread writes it every cycle.
uint32_t bios_tick_count();
void bios_tick_write();

// The orderly shutdown on the event thread: stops the program and timer
// threads, hands over a waiting printer page, closes everything and ends the
// process with exit code 0.
[[noreturn]] void runtime_shutdown();

// The routine's end statement: "Press any key to continue" on the bottom row,
// a key, then the end of the program. Never returns.
[[noreturn]] void program_end_pause();
