// Start-up: the process entry's sequence from the static tables to the
// window loop, in named phases, and the start of the worker threads.
//
// This is the top of the runtime: it wires every area below it (host, core,
// screen, display and the areas above them) by calling each area's set-up in
// order; nothing below includes it. The hooks through which a lower area
// reaches an upper one (host_hooks, core_hooks, screen_hooks) are filled
// first, by the installers program_hooks_install, display_hooks_install and
// files_hooks_install, each called by name (the README's layout section
// lists the tables and their installers). The event cycle (event_cycle.h)
// and the shutdown (shutdown.h) live beside it.
//
// Threads: the first thread runs start-up and then the window loop for good;
// it starts the program thread (the translated routine), the timer thread and
// the event thread in that order. Before any of them it makes the program's
// environment table from the process environment (host_env.h) and then adds
// the renderer's settings to the process environment, which nothing writes
// after that.
#pragma once

#include <cstdint>

// What the translated program supplies to start-up.
struct ProgramHooks {
  void (*options_apply)();      // sets the program options (first thing)
  void (*thread_entry)(void*);  // the program thread's entry
  // The routine's trap handler switch (core_hooks.trap_handler); null for a
  // routine that declares no trap handler.
  void (*trap_handler)(int32_t handler_id, uint64_t target);
};

// Fills the program's entries of core_hooks: the routine (thread_entry),
// which the error dispatcher re-enters to run its error handler, and the
// trap handler switch. runtime_startup calls it first; tests that start no
// runtime call it to plug in a routine.
void program_hooks_install(const ProgramHooks& hooks);

// The process entry: the environment table, the renderer settings, start-up,
// the worker threads, the window and its loop.
// Never returns; the process ends through the shutdown (0), a missing display
// mode (1) or the error paths.
[[noreturn]] void runtime_main(int argc, char** argv, const ProgramHooks& hooks);

// The runtime's static initialisation: the tables that exist before start-up
// (memory locks, fonts, images, strings, traps, return stack, devices).
void runtime_static_init();

// Everything before the worker threads start, on the calling thread: every
// upward hook (program_hooks_install, display_hooks_install,
// files_hooks_install), the frame tables, the program options and the window state, the event tables,
// memory and the start-up strings, the directories, the command line and the
// clock, the keyboard, the screen and the input devices. Tests run it without
// a window.
void runtime_startup(int argc, char** argv, const ProgramHooks& hooks);

// Starts the threads the program runs on: the arithmetic fault watcher, the
// lock key follower (where the host can report lock changes), the timer
// thread, the event thread once the display counts as running, and last the
// program thread. When one cannot start, the process ends with exit code 1
// and says which on standard error (host_start_failed), before any of the
// routine has run.
void runtime_threads_start(const ProgramHooks& hooks);
