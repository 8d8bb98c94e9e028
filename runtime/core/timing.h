// The clock and calendar of the dialect: seconds since midnight, the date and
// time texts, the delay, sleep and frame-rate statements and the display rate.
//
// All clock readings come from host_clock_ms (milliseconds since the process
// started, 32 bits, wrapping). The time of day is that clock moved onto the
// local midnight by the base that start-up fixes (timing_base_fix):
//   ms since midnight = (clock - clock_base + midnight_ms_at_base) mod 86,400,000
// in unsigned 32-bit arithmetic.
//
// Waits sleep 9 ms at a time with an event poll (line 0) between the sleeps, so
// events, pending errors and the shutdown are honoured within about 10 ms;
// remainders below 10 ms are slept in one piece.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/host/host.h"

struct StringDescriptor;

// The clock value taken at start-up just after the calendar second changed,
// and the milliseconds since local midnight at that moment (a whole second).
// Written by start-up before the worker threads run; read by any thread.
extern uint32_t clock_base;
extern uint32_t midnight_ms_at_base;

// The frame-rate limiter's last deadline in clock milliseconds; 0 = none yet.
extern double frame_rate_deadline;

// Redisplays per second (1 to 200, 60 at start); read by the window thread.
extern std::atomic<double> display_rate;

// Start-up: records clock_base and midnight_ms_at_base from the calendar
// time with its sub-second part (host_time_now_ms), so that the time of day
// is exact to the millisecond at once: the same values as waiting for the
// next calendar second and taking that, without the wait. When the calendar
// time cannot be had the local time of time 0 is used; when the local time
// cannot be had the base is midnight (0).
void timing_base_fix();

// Milliseconds since local midnight (formula above).
uint32_t time_ms_since_midnight();

// Seconds since midnight. Without an accuracy, in steps of 1/18.2 s (the PC
// timer tick) with single-precision resolution; with one, rounded to a
// multiple of it (accuracy <= 0: error 5). Rounds to nearest, ties to even;
// the last ~27 ms of a day round up to 86,400. Runs on the program and the
// event thread (it only reads).
double time_seconds(double accuracy, int32_t accuracy_given);

// Waits x seconds (0 to 2,147,483.647, else error 5), polling events.
void time_delay(double seconds);

// The sleep statement: waits the given seconds, or without a positive time
// until a key press or a dispatched timer (sleep_interrupt); ends early on
// either, and on program_stop.
void time_sleep(int32_t seconds, int32_t seconds_given);
// (The console's form of the sleep statement is core_hooks.time_sleep_console.)

// Paces a loop to fps turns per second (fps <= 0 or a period above one minute:
// error 5): a steady rate that absorbs short delays and restarts its schedule
// after a stall of more than 32 ms.
void frame_rate_limit(double fps);

// Kind 2 sets display_rate (rate below 1: error 5; capped at 200); kind 1 is
// accepted and changes nothing; any other kind: error 5.
void display_rate_set(double rate, int32_t kind);

// "MM-DD-YYYY" / "HH:MM:SS" of the local calendar as new temporaries; error 5
// and an empty string when the calendar or local time cannot be had.
StringDescriptor* date_string();
StringDescriptor* time_string();

// The statements that set the date and the time: accepted and ignored.
void date_set(StringDescriptor* text);
void time_set(StringDescriptor* text);

// ---- the program thread's waits -------------------------------------------------------------
//
// The program thread waits for keys on one wake word instead of polling: the
// key cores wake it when a key reaches the BIOS ring, error_raise when an
// error is raised, and the shutdown after it has set program_stop. A waiter
// reads the word, tests what it waits for, then calls program_wait with what
// it read (host_wait), so no wake between the test and the wait is lost.
extern HostWakeWord program_wake_word;
void program_wake();
// Waits until woken or until deadline_ms (HOST_WAIT_FOREVER: none). Any time
// the program thread has spent waiting, the BIOS tick count is brought up to
// date before it goes on (the event thread may not have written it for a
// while, see event_cycle.h).
void program_wait(uint32_t seen, uint32_t deadline_ms);
// True while the program thread is inside program_wait: it reads nothing of
// the emulated machine meanwhile.
extern std::atomic<int32_t> program_waiting;

// The event thread waits on this word between the steps of its cycle (see
// event_cycle.h): woken for a frame wanted at once (frame_build_soon), a close
// or end request, the program thread leaving a wait while the event thread
// rests, and the shutdown.
extern HostWakeWord event_wake_word;
void event_thread_wake();
// Sets a bit of thread_done_mask (program.h) and wakes the event thread, on
// which the shutdown waits for the mask.
void thread_done_set(int32_t bit);
// Set by the event thread while it rests (skips cycles nobody can observe):
// the program thread then wakes it when it leaves a wait.
extern std::atomic<int32_t> event_thread_resting;

// The BIOS tick count at 0x46C..0x46E: 18.2 ticks per second of the local
// time of day (highest 1,572,479, one millisecond before midnight). The event
// thread writes it every cycle; the program thread after a wait.
uint32_t bios_tick_count();
void bios_tick_write();

// Puts the words above back to their start values (base 0, no deadline,
// display rate 60). Tests.
void timing_reset();
