// The event thread: its cycle and the BIOS tick count it keeps.
//
// Threads: the event thread alone runs the cycle. Every turn it writes the
// BIOS tick count, emulates the vertical retrace, expires a waiting printer
// page and alternates a frame step with a sync of the lock keys; while an
// external command runs it idles. When the cycle ends (a close request the
// program does not handle, or the end of the program) the thread performs
// the shutdown (shutdown.h), which ends the process.
#pragma once

#include <cstdint>

// The event thread's entry and its loop: cycles until the shutdown must
// start, then performs it.
void event_thread_entry(void*);
[[noreturn]] void event_thread_run();

// One turn of the loop (the turn bit alternates frame steps and lock-key
// syncs); answers false when the shutdown must start.
bool event_thread_cycle(bool* turn);

// The BIOS tick count at 0x46C..0x46E: 18.2 ticks per second of the local time
// of day. The event thread writes it every cycle.
uint32_t bios_tick_count();
void bios_tick_write();
