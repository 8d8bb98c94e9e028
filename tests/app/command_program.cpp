// A small program on the runtime for the end-to-end tests of external
// commands: it prints a line, then runs the command named by its first
// argument as a hidden command, waited for, again and again, each starting
// the moment the last one ends. Its routine follows the statement protocol.
//
// The file named by its second argument gets the program's own record of
// its end, a line each of "request <ns>" the moment it sees an end asked
// for and "exit <ns>" as it exits (realtime nanoseconds, as date +%s%N gives
// them), so that a test can tell when the request had reached it and how
// long the program took from there, without its own clock's delays.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "runtime/core/command_line.h"
#include "runtime/core/error.h"
#include "runtime/core/statement.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/timing.h"
#include "runtime/display/window.h"
#include "runtime/files/shell.h"
#include "runtime/host/host.h"
#include "runtime/program/startup.h"
#include "runtime/screen/text_output.h"

namespace {

uint32_t mark;
const char* record_path = nullptr;
HostWakeWord request_recorded{0};  // 1 once the request's record is written

// Appends "<word> <realtime ns>" to the record in one write.
void record(const char* word) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char line[64];
  const int n = snprintf(line, sizeof line, "%s %lld\n", word,
                         (long long)now.tv_sec * 1000000000 + now.tv_nsec);
  const int fd = open(record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t written = write(fd, line, size_t(n));
  (void)written;
  close(fd);
}

// Every end request wakes the event thread through its wake word: waiting
// on the same word, this thread sees the request as soon as the event
// thread can.
void request_watch() {
  for (;;) {
    const uint32_t seen = event_wake_word.load();
    if (window_end_requested()) break;
    host_real_wait(&event_wake_word, seen, HOST_WAIT_FOREVER);
  }
  record("request");
  host_real_wake(&request_recorded);
}

// Every end through the shutdown has woken the watch, which may still wait
// for a processor: its record comes first (a generous time-out only for an
// exit without a request).
void exit_recorded(int code) {
  const uint32_t until = host_real_clock_ms() + 10000;
  while (request_recorded.load() == 0 && int32_t(until - host_real_clock_ms()) > 0)
    host_real_wait(&request_recorded, 0, until);
  record("exit");
  host_real_exit(code);
}

template <typename Body>
void statement(int32_t line, Body body) {
  statement_run(mark, line, body);
}

void routine(void*) {
  program_start_hook();
  mark = string_temp_count;
  if (record_path) std::thread(request_watch).detach();
  statement(10, [] { window_title_set(string_new_literal("Command Program")); });
  statement(20, [] { print_string(string_new_literal("running commands"), 1); });
  for (;;) statement(30, [] { shell_run_hidden(command_line_get(1, 1), SHELL_COMMAND_GIVEN); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    record_path = argv[2];
    host_api.exit_process = exit_recorded;
  }
  runtime_main(argc, argv, ProgramHooks{nullptr, routine, nullptr});
}
