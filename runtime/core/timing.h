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

// Start-up: reads the calendar time, spins (no sleep) until the second
// changes, then records clock_base and midnight_ms_at_base. When the calendar
// time cannot be had there is no wait and the local time of time 0 is used;
// when the local time cannot be had the base is midnight (0).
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
// The console's form of the sleep statement: answers true when the
// destination is the console and it has slept there. Null without a console
// layer (every sleep then waits on the program's own keys).
extern bool (*time_sleep_console_hook)(int32_t seconds, int32_t seconds_given);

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

// Puts the words above back to their start values (base 0, no deadline,
// display rate 60). Tests.
void timing_reset();
