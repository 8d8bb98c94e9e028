/*
 * Wraps host services: heap-allocated mutex holders, message boxes, separator rewriting, the
 * millisecond clock, a log file opened on first use and a polled request/acknowledge pair of
 * atomic words.
 */
#include "runtime/core/service.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"

MutexHolder* mutex_new() { return new MutexHolder; }

void mutex_free(MutexHolder* holder) { delete holder; }

void mutex_lock(MutexHolder* holder) {
  // A null holder is skipped, not locked.
  if (holder) holder->mutex.lock();
}

void mutex_unlock(MutexHolder* holder) {
  if (holder) holder->mutex.unlock();
}

void mutex_noop() {}

int message_box(void*, const char* text, const char* title, uint32_t style) {
  return host_message_box(text, title, style);
}

void alert_text(const char* text) { host_message_box(text, "Alert", HOST_MB_OK); }

void alert_number(int64_t n) {
  char buf[100] = {};
  snprintf(buf, sizeof buf, "%" PRId64, n);
  alert_text(buf);
}

uint8_t* path_to_backslashes(StringDescriptor* s) {
  for (int32_t i = 0; i < s->length; i++)
    if (s->data[i] == '\\') s->data[i] = '/';
  return s->data;
}

uint32_t clock_ms_get() { return host_clock_ms(); }

static FILE* debug_log = nullptr;

void debug_log_open() {
  // Set before fopen, so a failed open is never retried and later writes skip the log.
  static bool opened = false;
  if (opened) return;
  opened = true;
  debug_log = fopen("log.txt", "w");
}

void debug_log_text(const char* text) {
  debug_log_open();
  if (debug_log) {
    fputs(text, debug_log);
    // Flushed after each text so the file stays current.
    fflush(debug_log);
  }
}

void debug_log_number(int64_t n) {
  // Enough for the longest int64 text, 20 characters with the sign, plus the terminator.
  char buf[32];
  snprintf(buf, sizeof buf, "%" PRId64, n);
  debug_log_text(buf);
}

static std::atomic<int32_t> handshake_request{0};
static std::atomic<int32_t> handshake_ack{0};

// Raises the request, then polls every 1 ms until the acknowledgement is non-zero and returns that
// value.
int32_t handshake_request_wait() {
  handshake_request = 1;
  int32_t answer;
  while ((answer = handshake_ack.load()) == 0) host_sleep_ms(1);
  return answer;
}

void handshake_ack_clear() { handshake_ack = 0; }
