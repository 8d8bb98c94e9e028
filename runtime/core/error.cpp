/*
 * Keeps the runtime's error state words, maps error numbers to messages and critical titles, and
 * runs the error path. error_raise records the first non-critical number and flags the next
 * statement boundary. At that boundary event_poll waits out a pause, then hands a pending error to
 * error_dispatch. error_dispatch either re-enters the routine to run its handler, or shows a
 * dialog whose "No" parks the program thread. Critical numbers never become pending: they show a
 * box and end the process at once.
 */
#include "runtime/core/error.h"
#include "runtime/core/core_hooks.h"
#include "runtime/core/timing.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/command_line.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/host/host.h"

// error_raise writes this only through compare-exchange, so the first number raised stays until
// dispatch clears it.
std::atomic<int32_t> error_pending{0};
std::atomic<int32_t> event_pending{0};
std::atomic<int32_t> statement_redo{0};
std::atomic<int32_t> error_resume_request{0};
std::atomic<int32_t> error_handler_set{0};
std::atomic<int32_t> error_in_handler{0};
std::atomic<int32_t> error_jump{0};
std::atomic<int32_t> event_poll_suppress{0};
int32_t error_code = 0;
double error_line = 0;
double line_last_executed = 0;
int32_t error_source_line = 0;
int32_t error_include_line = 0;
const char* error_include_file = nullptr;

// ---- message table ------------------------------------------------------------------

namespace {

struct ErrorMessage {
  int32_t number;
  const char* text;
};

// Numbers absent from this table, such as 11 or 15, get "Unprintable error" from
// error_message_text.
const ErrorMessage error_messages[] = {
    {0, "No error"},
    {1, "NEXT without FOR"},
    {2, "Syntax error"},
    {3, "RETURN without GOSUB"},
    {4, "Out of DATA"},
    {5, "Illegal function call"},
    {6, "Overflow"},
    {7, "Out of memory"},
    {8, "Label not defined"},
    {9, "Subscript out of range"},
    {10, "Duplicate definition"},
    {12, "Illegal in direct mode"},
    {13, "Type mismatch"},
    {14, "Out of string space"},
    {16, "String formula too complex"},
    {17, "Cannot continue"},
    {18, "Function not defined"},
    {19, "No RESUME"},
    {20, "RESUME without error"},
    {24, "Device timeout"},
    {25, "Device fault"},
    {26, "FOR without NEXT"},
    {27, "Out of paper"},
    {29, "WHILE without WEND"},
    {30, "WEND without WHILE"},
    {33, "Duplicate label"},
    {35, "Subprogram not defined"},
    {37, "Argument-count mismatch"},
    {38, "Array not defined"},
    {40, "Variable required"},
    {50, "FIELD overflow"},
    {51, "Internal error"},
    {52, "Bad file name or number"},
    {53, "File not found"},
    {54, "Bad file mode"},
    {55, "File already open"},
    {56, "FIELD statement active"},
    {57, "Device I/O error"},
    {58, "File already exists"},
    {59, "Bad record length"},
    {61, "Disk full"},
    {62, "Input past end of file"},
    {63, "Bad record number"},
    {64, "Bad file name"},
    {67, "Too many files"},
    {68, "Device unavailable"},
    {69, "Communication-buffer overflow"},
    {70, "Permission denied"},
    {71, "Disk not ready"},
    {72, "Disk-media error"},
    {73, "Feature unavailable"},
    {74, "Rename across disks"},
    {75, "Path/File access error"},
    {76, "Path not found"},
    {258, "Invalid handle"},
    {300, "Memory region out of range"},
    {301, "Invalid size"},
    {302, "Source memory region out of range"},
    {303, "Destination memory region out of range"},
    {304, "Source and destination memory regions out of range"},
    {305, "Source memory has been freed"},
    {306, "Destination memory has been freed"},
    {307, "Memory already freed"},
    {308, "Memory has been freed"},
    {309, "Memory not initialized"},
    {310, "Source memory not initialized"},
    {311, "Destination memory not initialized"},
    {312, "Source and destination memory not initialized"},
    {313, "Source and destination memory have been freed"},
    {314, "_ASSERT failed"},
    {315, "_ASSERT failed (check console for description)"},
};

}  // namespace

// A linear scan; the first entry with the number gives the text.
const char* error_message_text(int32_t n) {
  for (const ErrorMessage& m : error_messages)
    if (m.number == n) return m.text;
  return "Unprintable error";
}

// ---- critical numbers ---------------------------------------------------------------------

namespace {

struct CriticalError {
  int32_t first, last;
  const char* text;
};

// Ranges are inclusive: 260 and 261 share one text, and 502..518 are the seventeen numbered
// out-of-memory points.
const CriticalError critical_errors[] = {
    {11, 11, "Division by zero"},
    {256, 256, "Out of stack space"},
    {257, 257, "Out of memory"},
    {259, 259, "Cannot find dynamic library file"},
    {260, 261, "Sub/Function does not exist in dynamic library"},
    {270, 270, "_GL command called outside of SUB _GL's scope"},
    {271, 271, "END/SYSTEM called within SUB _GL's scope"},
    {502, 518, "Out of memory"},
};

const CriticalError* critical_entry(int32_t n) {
  for (const CriticalError& c : critical_errors)
    if (n >= c.first && n <= c.last) return &c;
  return nullptr;
}

}  // namespace

bool error_is_critical(int32_t n) { return critical_entry(n) != nullptr; }

const char* error_critical_title(int32_t n) {
  // "Critical Error #2" .. "#18" for the runtime's own out-of-memory points.
  static const char* const numbered[] = {
      "Critical Error #2",  "Critical Error #3",  "Critical Error #4",  "Critical Error #5",
      "Critical Error #6",  "Critical Error #7",  "Critical Error #8",  "Critical Error #9",
      "Critical Error #10", "Critical Error #11", "Critical Error #12", "Critical Error #13",
      "Critical Error #14", "Critical Error #15", "Critical Error #16", "Critical Error #17",
      "Critical Error #18",
  };
  // 257 is "#1"; 502 maps to numbered[0] ("#2") and 518 to numbered[16] ("#18"); other critical
  // numbers such as 11 get the plain title.
  if (!error_is_critical(n)) return nullptr;
  if (n == 257) return "Critical Error #1";
  if (n >= 502 && n <= 518) return numbered[n - 502];
  return "Critical Error";
}

// A non-critical n has no entry and falls back to its ordinary message under the plain title.
void error_critical(int32_t n) {
  const CriticalError* c = critical_entry(n);
  const char* title = c ? error_critical_title(n) : "Critical Error";
  host_message_box(c ? c->text : error_message_text(n), title, HOST_MB_OK | HOST_MB_SYSTEMMODAL);
  host_exit(ERROR_EXIT_CODE);
}

void error_raise(int32_t n) {
  // The critical test comes before the n <= 0 rewrite, so 0 and negative numbers are never
  // critical and become 5.
  if (error_is_critical(n)) error_critical(n);
  int32_t expected = 0;
  if (n <= 0) n = ERR_ILLEGAL_FUNCTION_CALL;
  // The first error wins: a second one raised before the boundary is lost.
  if (!error_pending.compare_exchange_strong(expected, n)) return;
  // Makes the routine call event_poll at its next statement boundary.
  event_pending = 1;
  program_wake();  // a key wait of the program thread ends on it
}

// ---- the dialog ---------------------------------------------------------------------------

namespace {

// Formats into a buffer measured first; null when the memory cannot be had.
char* format_measured(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf uses up its va_list, so a copy is taken for the second pass. The first pass measures
// with a null buffer, and the allocation adds one byte for the terminating NUL. A negative length
// (an encoding failure) gives null.
char* format_measured(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  char* buf = length < 0 ? nullptr : static_cast<char*>(malloc(size_t(length) + 1));
  if (buf) vsnprintf(buf, size_t(length) + 1, format, again);
  va_end(again);
  return buf;
}

// The program's file name: argument 0 after its last "/" or "\\". (Read
// directly: the command-line statement answers nothing while an error is
// pending, and one always is here.)
const char* program_name_for_dialog() {
  // For "/usr/bin/game" or "C:\dir\game.exe" the cut lands after the last separator, giving "game"
  // or "game.exe".
  const char* text = program_argc > 0 && program_argv && program_argv[0] ? program_argv[0] : "";
  const char* cut = text;
  for (const char* p = text; *p; p++)
    if (*p == '/' || *p == '\\') cut = p + 1;
  return cut;
}

}  // namespace

void error_dispatch() {
  int32_t n = error_pending;
  // Numbers 300..315 (memory-block and assertion errors) are fatal: a handler never sees them and
  // the dialog offers no "Continue?".
  bool fatal = n >= 300 && n <= 315;

  // The handler is entered only when one is set and not already running, so an error raised inside
  // the handler goes to the dialog instead.
  if (error_handler_set && !error_in_handler && !fatal) {
    error_code = n;
    // Clearing the pending number first lets runtime entry points work again inside the handler;
    // error_line keeps the last recorded line for the handler to read.
    error_pending = 0;
    error_line = line_last_executed;
    error_jump = 1;
    // error_jump tells the routine's prologue to go straight to its handler; without a routine
    // hook the error is simply consumed.
    if (core_hooks.routine) core_hooks.routine(nullptr);
    return;
  }

  const char* program = program_name_for_dialog();
  uint32_t line = uint32_t(error_include_line ? error_include_line : error_source_line);
  const char* file = error_include_line ? (error_include_file ? error_include_file : "") : "main module";
  char* body = format_measured("Line: %u (in %s)\n%s%s", line, file, error_message_text(n),
                               fatal ? "" : "\nContinue?");
  char* title = format_measured("%s%u - %s", fatal ? "Critical Error #" : "Unhandled Error #",
                                uint32_t(n), program);
  // Without both texts no dialog can be shown, so the process ends with the error exit code.
  if (!body || !title) host_exit(ERROR_EXIT_CODE);

  if (fatal) {
    host_message_box(body, title, HOST_MB_OK);
    host_exit(ERROR_EXIT_CODE);
  }
  int answer = host_message_box(body, title, HOST_MB_YESNO | HOST_MB_SYSTEMMODAL);
  free(body);
  free(title);
  // "No" requests program exit and parks the thread for good, so the lines below run only for
  // "Yes" or any other answer.
  if (answer == HOST_ANSWER_NO) {
    program_exit_requested = 1;
    program_thread_stop();
  }
  // After "Yes" the error is dropped and the routine goes on past the failing statement.
  error_pending = 0;
}

// ---- the statement boundary ----------------------------------------------------------------

void event_poll(int32_t line, int32_t include_line, const char* include_file) {
  // While suppressed, even event_pending stays set, so the next boundary polls again.
  if (event_poll_suppress) return;
  // The flags are cleared before dispatch, so an error or event raised during dispatch sets them
  // afresh for the following boundary.
  event_pending = 0;
  statement_redo = 0;
  // A pause is waited out in 10 ms steps; a stop request, even one that arrives during the pause,
  // parks the thread instead.
  while (program_paused || program_stop) {
    if (program_stop) program_thread_stop();
    host_sleep_ms(10);
  }
  if (error_is_pending()) {
    // The location is recorded before dispatch so the dialog and the handler can report it.
    error_source_line = line;
    error_include_line = include_line;
    error_include_file = include_file;
    error_dispatch();
    // A resume statement run by the handler turns into statement_redo, which makes the routine run
    // the failing statement again.
    if (error_resume_request) {
      error_resume_request = 0;
      statement_redo = 1;
    }
    return;
  }
  // Event traps are served only at a boundary without a pending error.
  event_traps_dispatch();
}

void program_thread_stop() {
  // Marks the program thread as finished, then waits in 16 ms steps until the stop flag is seen,
  // then sleeps forever without returning.
  thread_done_set(THREAD_DONE_PROGRAM);
  // A parked thread sleeps in real time whatever clock the rest of the
  // runtime is given: it outlives every caller that might swap the clock.
  while (!program_stop) host_real_sleep_ms(16);
  for (;;) host_real_sleep_ms(16);
}

uint8_t program_stop_get() { return program_stop; }

// ---- accessors ------------------------------------------------------------------------------

StringDescriptor* error_message_get(int32_t n, int32_t n_given) {
  // Without n this is error_code, which stays 0 ("No error") until some error has entered a
  // handler.
  if (!n_given) n = error_code;
  return string_new_copy_text(error_message_text(n));
}

int32_t error_code_get() { return error_code; }
double error_line_get() { return error_line; }
int32_t error_source_line_get() { return error_source_line; }
int32_t error_include_line_get() { return error_include_line; }
StringDescriptor* error_include_file_get() { return string_new_copy_text(error_include_file); }

void error_assert(int32_t condition, StringDescriptor* message, int32_t message_given) {
  // The statement does nothing when assertion checks are off or when the condition holds.
  if (!option_assert_checks || condition) return;
  // The message goes out only for a console program given a message; number 315 then tells the
  // dialog that the text is on the console.
  if (option_console && message_given && message) {
    if (core_hooks.error_assert_console) {
      core_hooks.error_assert_console(message);
    } else {
      // A console program's console is this process's standard output.
      fwrite(message->data, 1, size_t(message->length), stdout);
      fputc('\n', stdout);
      fflush(stdout);
    }
    error_raise(ERR_ASSERT_FAILED_CONSOLE);
  } else {
    error_raise(ERR_ASSERT_FAILED);
  }
}

void program_start_hook() { host_fpu_control_set(); }

// Clears the pending number and the handler flags as well as the recorded locations, so the state
// matches a program that has raised nothing.
void error_state_reset() {
  error_pending = 0;
  event_pending = 0;
  statement_redo = 0;
  error_resume_request = 0;
  error_handler_set = 0;
  error_in_handler = 0;
  error_jump = 0;
  event_poll_suppress = 0;
  error_code = 0;
  error_line = 0;
  line_last_executed = 0;
  error_source_line = 0;
  error_include_line = 0;
  error_include_file = nullptr;
}
