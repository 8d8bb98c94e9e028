// Runtime errors and the statement protocol.
//
// Errors are numbers, not exceptions. A failing operation calls error_raise
// and returns a neutral value; every runtime entry point returns at once while
// an error is pending. At the next statement boundary event_poll hands the
// error to error_dispatch, which shows the "Unhandled Error #" dialog or enters
// the routine's own handler. Critical numbers end the process at once.
//
// The statement protocol of a translated routine:
//   prologue:   program_start_hook(); install the arithmetic-fault handler;
//               mark = string_temp_count; make the variables once;
//               if error_jump: enter the handler (or exit 99 without one).
//   statement:  run it; string_temps_release(mark, value);
//               if (event_pending) { event_poll(line, 0, nullptr);
//                                    if (statement_redo) run it again; }
//   condition:  true when non-zero or when an error is pending.
#pragma once

#include <atomic>
#include <cstdint>

struct StringDescriptor;

// Error numbers with a name used by the runtime's own code.
enum ErrorNumber : int32_t {
  ERR_NONE = 0,
  ERR_SYNTAX = 2,
  ERR_OUT_OF_DATA = 4,
  ERR_ILLEGAL_FUNCTION_CALL = 5,
  ERR_OVERFLOW = 6,
  ERR_OUT_OF_MEMORY = 7,
  ERR_SUBSCRIPT_OUT_OF_RANGE = 9,
  ERR_DIVISION_BY_ZERO = 11,
  ERR_TYPE_MISMATCH = 13,
  ERR_OUT_OF_STRING_SPACE = 14,
  ERR_BAD_FILE_NUMBER = 52,
  ERR_FILE_NOT_FOUND = 53,
  ERR_BAD_FILE_MODE = 54,
  ERR_FILE_ALREADY_OPEN = 55,
  ERR_INPUT_PAST_END = 62,
  ERR_BAD_RECORD_NUMBER = 63,
  ERR_BAD_FILE_NAME = 64,
  ERR_DEVICE_UNAVAILABLE = 68,
  ERR_PERMISSION_DENIED = 70,
  ERR_PATH_FILE_ACCESS = 75,
  ERR_PATH_NOT_FOUND = 76,
  ERR_OUT_OF_STACK_SPACE = 256,
  ERR_CRITICAL_OUT_OF_MEMORY = 257,
  ERR_INVALID_HANDLE = 258,
  ERR_MEM_REGION_OUT_OF_RANGE = 300,
  ERR_MEM_INVALID_SIZE = 301,
  ERR_MEM_SOURCE_OUT_OF_RANGE = 302,
  ERR_MEM_DEST_OUT_OF_RANGE = 303,
  ERR_MEM_BOTH_OUT_OF_RANGE = 304,
  ERR_MEM_SOURCE_FREED = 305,
  ERR_MEM_DEST_FREED = 306,
  ERR_MEM_ALREADY_FREED = 307,
  ERR_MEM_FREED = 308,
  ERR_MEM_NOT_INITIALIZED = 309,
  ERR_MEM_SOURCE_NOT_INITIALIZED = 310,
  ERR_MEM_DEST_NOT_INITIALIZED = 311,
  ERR_MEM_BOTH_NOT_INITIALIZED = 312,
  ERR_MEM_BOTH_FREED = 313,
  ERR_ASSERT_FAILED = 314,
  ERR_ASSERT_FAILED_CONSOLE = 315,
  // The runtime's own out-of-memory points: "Critical Error #2" to "#18".
  ERR_OOM_BASE = 500,
  ERR_OOM_IMAGE_TABLE = 502,
  ERR_OOM_IMAGE_FREE_STACK = 503,
  ERR_OOM_STATIC_POOL = 504,
  ERR_OOM_CMEM_BLOCK_SIZE = 505,
  ERR_OOM_CMEM_BLOCK_ROOM = 506,
  ERR_OOM_CMEM_BLOCK_NODES = 507,
  ERR_OOM_STRING_FREE_STACK = 508,
  ERR_OOM_STRING_CMEM_LIST = 509,
  ERR_OOM_STRING_HEAP_LIST = 510,
  ERR_OOM_STRING_TEMP_LIST = 511,
  ERR_OOM_STRING_HEAP = 512,
  ERR_OOM_STRING_CMEM_AREA = 513,
  ERR_OOM_STRING_CMEM_RECORD = 514,
  ERR_OOM_STRING_FIXED_RECORD = 515,
  ERR_OOM_INPUT_FIRST = 516,
  ERR_OOM_INPUT_SECOND = 517,
  ERR_OOM_MEM_SCRATCH = 518,
};

// ---- state words ---------------------------------------------------------------------

extern std::atomic<int32_t> error_pending;         // pending number, 0 when none
extern std::atomic<int32_t> event_pending;         // call event_poll at the next boundary
extern std::atomic<int32_t> statement_redo;        // run the failed statement again
extern std::atomic<int32_t> error_resume_request;  // set by a resume statement in a handler
extern std::atomic<int32_t> error_handler_set;     // the routine has an active handler
extern std::atomic<int32_t> error_in_handler;      // the routine is running its handler
extern std::atomic<int32_t> error_jump;            // re-entry to run the handler
extern std::atomic<int32_t> event_poll_suppress;   // event_poll returns at once
extern int32_t error_code;                         // error that entered the handler
extern double error_line;                          // line_last_executed at that moment
extern double line_last_executed;                  // line the routine last recorded
extern int32_t error_source_line;                  // line passed to event_poll
extern int32_t error_include_line;                 // line in an included file, 0 = main
extern const char* error_include_file;             // that file's name, null = main

// True while an error waits for the next statement boundary. Every runtime
// entry point asks this first and returns a neutral value when it holds.
inline bool error_is_pending() { return error_pending.load() != 0; }

// ---- operations ---------------------------------------------------------------------------

// Raises error n (n <= 0 counts as 5). Critical numbers show their box and end
// the process with exit code 1 (ERROR_EXIT_CODE); others become pending unless
// one already is.
void error_raise(int32_t n);

// The exit code of a process that an error ends: a critical number, a fatal
// one (300 to 315) after its box, or a dialog that cannot be made. A parent
// or a script sees the run failed.
constexpr int ERROR_EXIT_CODE = 1;

// Raises critical number n: shows its box and ends the process with exit code
// 1. Never returns, so a caller that has just found a null pointer stops here.
[[noreturn]] void error_critical(int32_t n);

// True for the numbers that end the process at once.
bool error_is_critical(int32_t n);

// Message of n ("Unprintable error" for numbers without one). Static text.
const char* error_message_text(int32_t n);

// Title of the box of critical number n ("Critical Error", "Critical Error #1",
// "Critical Error #2" ... "#18"); null for other numbers.
const char* error_critical_title(int32_t n);

// Called by event_poll with a pending error: dialog, end, or handler entry.
// A fatal number (300 to 315) shows an OK box and ends the process with exit
// code 1; "No" in the dialog of any other ends the program in order (0).
void error_dispatch();

// The statement-boundary poll.
void event_poll(int32_t line, int32_t include_line, const char* include_file);

// Parks the calling program thread for good.
[[noreturn]] void program_thread_stop();

uint8_t program_stop_get();

// Temporary string of the message of n; without n, of error_code.
StringDescriptor* error_message_get(int32_t n, int32_t n_given);
int32_t error_code_get();
double error_line_get();
int32_t error_source_line_get();
int32_t error_include_line_get();
StringDescriptor* error_include_file_get();

// The assertion statement.
void error_assert(int32_t condition, StringDescriptor* message, int32_t message_given);
// (A console program prints the text on the console through
// core_hooks.error_assert_console.)

// First call of every routine's prologue: the x87 control word 0x037F.
void program_start_hook();

// Clears every word above (start-up and tests).
void error_state_reset();
