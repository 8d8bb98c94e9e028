// Program-wide state words: the thread and shutdown flags, the program
// options and the statement routine the program thread runs.
//
// These words are shared between the window, program, timer and event
// threads without locks; each is a std::atomic so that the plain flag
// protocol (one writer sets, the others poll) is free of data races.
#pragma once

#include <atomic>
#include <cstdint>

// End the program now (end statement, error dialog "No", chaining, running
// another program, the close hot keys). The event thread starts the shutdown.
extern std::atomic<uint8_t> program_exit_requested;

// The exit code of the orderly shutdown: 0, or 1 once the window has been
// destroyed by another program. A non-zero code also ends the program at
// once, whatever the routine handles itself and whether or not an external
// command runs (the event thread tests it with the close requests).
extern std::atomic<int32_t> program_exit_code;

// Set once by the event thread when the shutdown begins. Every wait of the
// program thread then parks it; the timer thread ends.
extern std::atomic<uint8_t> program_stop;

// Bit 1: the program thread has parked itself. Bit 2: the timer thread has
// ended. The shutdown waits for 3. Each writer sets its bit through
// thread_done_set (timing.h).
extern std::atomic<int32_t> thread_done_mask;
enum : int32_t { THREAD_DONE_PROGRAM = 1, THREAD_DONE_TIMER = 2 };

// Set by main after the timer thread has started; screen changes ask the frame
// builder to stand still only while it is set.
extern std::atomic<int32_t> display_running;

// VGA retrace emulation and the frame clock, written by the event thread.
extern std::atomic<int32_t> vertical_retrace_latched;
extern std::atomic<int32_t> vertical_retrace_active;
extern std::atomic<int32_t> frame_tick_counter;

// Set by the Pause key: holds the program in event_poll.
extern std::atomic<int32_t> program_paused;

// Cleared when a sleep statement starts; set by a key press and by a
// dispatched timer to end the sleep.
extern std::atomic<int32_t> sleep_interrupt;

// An external command runs: set to 1 by the command statements while it
// runs; the event thread turns it into -1 and idles until it is 0 again.
extern std::atomic<int32_t> shell_running;

// The routine declares that it handles closing itself.
extern std::atomic<int32_t> exit_handled_by_program;

// Program options, fixed by program_options_apply before start-up reads them.
extern int32_t option_console;
extern int32_t option_start_hidden;
extern int32_t option_assert_checks;
extern int32_t option_scaling;
extern int32_t option_resizable;

// The directory the process started in and the executable's own directory
// (start-up changes into it). Permanent strings made by start-up; null
// before it.
struct StringDescriptor;
extern StringDescriptor* start_directory;
extern StringDescriptor* exe_directory;

// The translated routine that the program thread runs is core_hooks.routine
// (core_hooks.h).

// Puts every word above back to its start-up value (start-up and tests).
void program_state_reset();
