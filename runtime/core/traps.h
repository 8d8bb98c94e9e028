// Event traps (keys, controller buttons, timers) and the timer thread.
//
// The event sources only count: the key-press core (window thread) counts key
// presses, a controller back end counts button presses and the timer thread
// marks due timers; each then sets event_pending. The handlers run on the
// program thread at a statement boundary, through event_traps_dispatch, which
// event_poll calls when no error is pending.
//
// Trap states: off (events are not counted), on (counted and dispatched),
// stopped (counted and held, dispatched once switched on again).
//
// Threads: the pending counts and the fields the event sources read are
// std::atomic and change without locks. The timer table itself (timer_traps / timer_trap_count) is replaced
// only while the timer thread stands still (timer_table_handshake) or does not
// run, so the timer thread's plain reads of the table pointer and count never
// race with its growth.
#pragma once

#include <atomic>
#include <cstdint>

struct StringDescriptor;

enum TrapState : uint8_t { TRAP_OFF = 0, TRAP_ON = 1, TRAP_STOPPED = 2 };

// The kinds of the control statements.
enum TrapControlKind : int32_t {
  TRAP_CONTROL_ON = 1,
  TRAP_CONTROL_OFF = 2,
  TRAP_CONTROL_STOP = 3,
  TRAP_CONTROL_FREE = 4,  // timers only
};

// ---- key traps ---------------------------------------------------------------------------

constexpr int32_t KEY_TRAP_COUNT = 32;  // entries 0..31; the statements use 1..31

// One entry of the key trap table.
struct KeyDefinition {
  std::atomic<int32_t> handler_id{0};   // the routine's handler number, 0 = none
  uint64_t target = 0;                  // passed to the handler (program thread only)
  std::atomic<uint8_t> state{0};        // TrapState
  std::atomic<uint8_t> pending{0};      // presses waiting for dispatch
  int32_t key_code = 0;                 // KeyCode that fires the trap (fixed at start-up)
  int32_t alternate_key_code = 0;       // a second code that fires it (keypad arrows)
  std::atomic<uint8_t> scan_code{0};    // user-defined keys 15..29: scan code that fires it
  std::atomic<uint8_t> shift_flags{0};  // user-defined keys: modifier and lock conditions
  StringDescriptor* label = nullptr;    // function-key text; null until first defined.
                                        // Program thread only (the key line draws it).
};

extern KeyDefinition key_definitions[KEY_TRAP_COUNT];

// The function-key texts as the key-press core types them on the window
// thread. The program's label strings live in the string heap, which moves
// them, so the key statement publishes a copy of each label here and the core
// reads the copy; both under one lock.
constexpr int32_t KEY_LABEL_MAX = 256;
void key_label_publish(int32_t key, const uint8_t* bytes, int32_t length);
// Copies key's text into out (KEY_LABEL_MAX bytes); answers its length, 0 when none.
int32_t key_label_read(int32_t key, uint8_t* out);

// Set while a key-trap handler runs (no key trap is dispatched meanwhile).
extern int32_t key_trap_guard;

// The start-up defaults: keys 1..10 F1..F10, 11..14 the arrows with their
// keypad alternatives, 30 F11, 31 F12; handlers, states and counts cleared.
void key_trap_defaults_set();

// The key trap statement: n in 1..31, else error 5. Clears the pending count.
void key_trap_register(int32_t n, int32_t handler_id, uint64_t target);

// The key trap control statement: n in 0..31 (0 = every entry 0..31), else
// error 5. Kinds: on (announces a held count), off (drops it), stop (keeps at
// most one); other kinds do nothing.
void key_trap_control(int32_t n, int32_t kind);

// Counts one event for entry n (0..31) as the key-press core does for a firing
// entry: on adds one (8-bit, wraps), stopped holds exactly one; sets
// event_pending. Off entries and out-of-range n are ignored. Any thread.
void key_trap_event_count(int32_t n);

// ---- controller-button traps -----------------------------------------------------------------

constexpr int32_t STRIG_TRAP_COUNT = 65536;  // entry (controller - 1) * 256 + (button - 1)

struct StrigTrap {
  std::atomic<int32_t> handler_id{0};  // 0 = none
  uint64_t target = 0;                 // passed to the handler (program thread only)
  std::atomic<uint8_t> state{0};       // TrapState
  std::atomic<uint8_t> pending{0};     // presses waiting for dispatch
};

extern StrigTrap strig_traps[STRIG_TRAP_COUNT];

// Set while a button-trap handler runs.
extern int32_t strig_trap_guard;

// Bits of the given mask of strig_trap_control. A mask of 0 or below means no
// button number was given: the statement applies to every entry.
enum : int32_t { STRIG_GIVEN_N = 1, STRIG_GIVEN_CONTROLLER = 2 };

// The button trap statement. n in 0..65535 and even; without a controller,
// bit value 2 of n selects controller 2 (the classic numbering); a given
// controller lies in 1..65535. Violations raise error 5. The button is
// n / 4 + 1; controllers or buttons above 256 make the statement do nothing.
void strig_trap_register(int32_t n, int32_t controller, int32_t controller_given,
                         int32_t handler_id, uint64_t target);

// The button trap control statement; n and controller as for registration,
// kinds as for keys.
void strig_trap_control(int32_t n, int32_t controller, int32_t kind, int32_t given_mask);

// Counts one press for table entry `entry` (as for keys); for a controller
// back end. Any thread.
void strig_trap_event_count(int32_t entry);

// The dispatcher walks the controllers that core_hooks.strig_controller_count
// counts.

// ---- timer traps -------------------------------------------------------------------------------

struct TimerTrap {
  std::atomic<uint8_t> allocated{0};    // the timer exists
  std::atomic<int32_t> handler_id{0};   // 0 = none
  std::atomic<uint64_t> target{0};      // passed to the handler
  std::atomic<uint8_t> state{0};        // TrapState
  std::atomic<uint8_t> pending{0};      // TIMER_PENDING_*
  std::atomic<double> interval{0};      // seconds
  std::atomic<double> last_trigger{0};  // seconds of host_clock_ms; 0 = not yet armed
};

enum : uint8_t { TIMER_PENDING_NONE = 0, TIMER_PENDING_DUE = 1, TIMER_PENDING_DISPATCHING = 2 };

// The growable timer table (timer 0 is the classic one, reserved at start-up).
// Only the program thread writes these two words.
extern TimerTrap* timer_traps;
extern int32_t timer_trap_count;

// 0 the timer thread runs; 1 the program thread asks it to stand still; 2 it
// stands still.
extern std::atomic<int32_t> timer_table_handshake;

// Set while timer_thread_run runs (cleared before it marks itself done).
extern std::atomic<int32_t> timer_thread_running;

// Whole scans of the timer table the timer thread has completed (for watchers
// that need to know a scan has seen a change).
extern std::atomic<uint32_t> timer_thread_scans;

// The timer thread waits on this word between scans: until the next
// millisecond at which a timer can arm or fire, or, with no active timer,
// until woken. Every change that can make a timer due sooner wakes it (the
// statements here do so themselves; the shutdown calls timer_thread_wake
// after setting program_stop).
extern std::atomic<uint32_t> timer_wake_word;
void timer_thread_wake();

// The clock millisecond at which timer t, as it stands, next arms or fires
// (the first c after now_ms with 0.001 x c - last trigger > interval), or
// HOST_WAIT_FOREVER when it cannot (not allocated, no handler, off, an event
// already due, an interval that is not a number). Far deadlines are brought
// to at most 2^30 ms ahead, where the scan simply looks again.
uint32_t timer_next_due_ms(const TimerTrap& t, uint32_t now_ms);

// Reserves timer 0: allocated, no handler, off, nothing pending.
void timer_slot_zero_reserve();

// A new timer number (0 while an error is pending): a freed number, else the
// table grows by one (parking the timer thread meanwhile). The timer starts
// allocated, off, without handler and without pending event. Gives up and
// answers 0 without growing when program_stop is set before the timer thread
// has answered (the shutdown must not wait on a thread that has ended).
int32_t timer_handle_new();

// Frees timer n: not allocated, no handler, number pushed for reuse. n must be
// an allocated timer other than 0, else error 5 (a number is never pushed twice).
void timer_handle_free(int32_t n);

// The timer statement: n an allocated timer, else error 5. Clears a due event,
// sets interval, target and handler, and disarms the timer.
void timer_trap_register(int32_t n, double interval, int32_t handler_id, uint64_t target);

// The timer control statement: without n timer 0; n must be allocated (error
// 5). Kinds: on, off (clears a due event, disarms), stop, free (timer 0: error
// 5); other kinds do nothing.
void timer_trap_control(int32_t n, int32_t kind, int32_t n_given);

// Asks the timer thread to stand still and waits (zero-length sleeps) until it
// does. True when it stands still or does not run; false when program_stop
// ended the wait first.
bool timer_thread_pause();
// Lets it run again.
void timer_thread_resume();

// Thread entry (argument ignored) and the scan loop. Ends on program_stop and
// then sets THREAD_DONE_TIMER in thread_done_mask. Between scans it waits on
// timer_wake_word (host_wait) until the earliest timer_next_due_ms.
void timer_thread_entry(void* argument);
void timer_thread_run();

// ---- dispatch -----------------------------------------------------------------------------------

// A dispatched trap runs core_hooks.trap_handler, the routine's handler
// switch (consumed only, while the routine declares no trap handler).

// Runs the pending traps; called by event_poll when no error is pending.
// Button traps and key traps (each under its guard), then due timers; button
// and key traps and timers are skipped while the routine runs its error handler.
void event_traps_dispatch();

// ---- set-up --------------------------------------------------------------------------------------

// Allocates the trap tables zeroed: key and button tables cleared, the timer
// free-number stack (room for 8) and a one-entry timer table (not yet
// reserved). Clears the guards and the handshake. The timer thread must not
// run. Start-up (the application unit's static initialisation) and tests.
void traps_init();
