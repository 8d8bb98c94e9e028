// The event thread: its cycle and the BIOS tick count it keeps.
//
// Threads: the event thread alone runs the cycle. Every turn it writes the
// BIOS tick count, emulates the vertical retrace, expires a waiting printer
// page and builds a frame every second turn; while an external command runs
// it idles. The lock keys follow the host's own lock events (lock_keys_follow
// in key_callbacks.h), not the cycle. When the cycle ends (a close request the
// program does not handle, or the end of the program) the thread performs
// the shutdown (shutdown.h), which ends the process.
#pragma once

#include <cstdint>

#include "runtime/core/timing.h"  // the BIOS tick count the cycle writes

// The event thread's entry and its loop: cycles until the shutdown must
// start, then performs it.
void event_thread_entry(void*);
[[noreturn]] void event_thread_run();

// Where the loop stands: the turn bit (frame steps come on the cycles that
// set it) and the time on the host clock (host_clock_ms) at which the cycle
// under way ends. The cycles keep to that time whatever a cycle's work, a
// rest or a key that cut it short took; the event thread's loop keeps one.
struct EventCycle {
  bool turn = false;
  bool placed = false;  // due holds a time (false: the next cycle starts the count from now)
  uint32_t due = 0;
};

// One cycle of the loop; answers false when the shutdown must start. While
// the program thread waits for a key (program_waiting) and nothing else
// needs the cycle, one call rests for the cycles up to the next change of
// the blink phase and counts them as run (event_rest_cycles); a rest cut
// short (a key, a frame asked for) counts those whose end has passed and
// leaves the one under way to the next call. An end request made meanwhile
// ends the rest and makes this call the last. While an external command
// runs a call idles 64 ms; a close request cuts that short, and so does the
// end of the command when the end of the program was asked for meanwhile
// (the command statements then start no further command).
bool event_thread_cycle(EventCycle* cycle);

// The length of a cycle: 15 ms, the retrace, 1 ms.
constexpr uint32_t EVENT_CYCLE_MS = 16;

// How far behind its time the loop may fall and still make the lost cycles
// up (one blink phase: 8 frame steps); a cycle found later than that starts
// the count anew from now.
constexpr uint32_t EVENT_CATCH_UP_MS = 16 * EVENT_CYCLE_MS;

// The cycles a rest may skip from a frame clock and turn bit: those before
// the cycle whose frame step flips bit 3 of the clock.
int32_t event_rest_cycles(int32_t tick_counter, bool turn);

// Waits on event_wake_word until the clock reaches `until`, building a frame
// at once whenever one is asked for meanwhile (frame_build_soon); returns
// early when the program must end.
void event_cycle_wait_until(uint32_t until);
