// Service helpers: mutexes, message boxes, the debug log, host path spelling
// and the process clock.
#pragma once

#include <cstdint>
#include <mutex>

struct StringDescriptor;

// ---- mutexes ---------------------------------------------------------------------

// A holder of one unnamed mutex. A null holder makes lock and unlock do nothing.
struct MutexHolder {
  std::mutex mutex;
};

MutexHolder* mutex_new();
void mutex_free(MutexHolder* holder);
void mutex_lock(MutexHolder* holder);
void mutex_unlock(MutexHolder* holder);
void mutex_noop();

// ---- message boxes -----------------------------------------------------------------

// The dialog of the program (answers HOST_ANSWER_*). The first argument is
// ignored (it names the owner on hosts that have one).
int message_box(void* ignored, const char* text, const char* title, uint32_t style);

// Internal failures: a box titled "Alert" with an OK button.
void alert_text(const char* text);
void alert_number(int64_t n);

// ---- paths ----------------------------------------------------------------------------

// Turns the path separators of a string's bytes into this host's spelling, in
// place ("\\" becomes "/" here); answers the string's data. No terminator is
// added and the length is unchanged.
uint8_t* path_to_backslashes(StringDescriptor* s);

// ---- clock ---------------------------------------------------------------------------------

// Milliseconds since the process started.
uint32_t clock_ms_get();

// ---- debug log ---------------------------------------------------------------------------

// "log.txt" in the current directory, opened once per process and truncated.
void debug_log_open();
void debug_log_text(const char* text);
void debug_log_number(int64_t n);

// ---- the unused request/acknowledge pair --------------------------------------------------

int32_t handshake_request_wait();
void handshake_ack_clear();
