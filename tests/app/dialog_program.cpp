// A small program on the runtime for the end-to-end tests of the error
// dialog: it prints a line, fails with error 5 at line 20, prints another line
// and ends with the end statement. Its routine follows the statement protocol.
//
// With the argument "handler" the routine sets an error handler first: the
// error re-enters the routine, whose prologue jumps to the handler; the
// handler prints the error number and its line and ends the program. With
// "no-handler" the routine declares a handler it does not have, so the
// re-entry ends the process with exit code 99.
#include <cstring>

#include "runtime/core/command_line.h"
#include "runtime/core/error.h"
#include "runtime/core/number_text.h"
#include "runtime/core/numeric.h"
#include "runtime/core/statement.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/window.h"
#include "runtime/host/host.h"
#include "runtime/program/shutdown.h"
#include "runtime/program/startup.h"
#include "runtime/screen/text_output.h"

namespace {

uint32_t mark;

template <typename Body>
void statement(int32_t line, Body body) {
  statement_run(mark, line, body);
}

void print_line(int32_t line, const char* text) {
  statement(line, [&] {
    if (!error_is_pending()) {
      print_string(string_new_literal(text), 0);
      print_string(string_empty, 1);
    }
  });
}

bool has_handler = false;

// The error handler: reached only through the prologue's jump.
[[noreturn]] void error_handler() {
  error_in_handler = 1;
  statement(100, [] {
    print_string(string_new_literal("handled error "), 0);
    print_string(number_str_int32(error_code), 0);
    print_string(string_new_literal(" at line "), 0);
    print_string(number_str_int32(int32_t(error_source_line)), 1);
  });
  print_line(110, "handler done");
  program_end_pause();
  for (;;) host_sleep_ms(1000);
}

bool argument_is(const char* text) {
  StringDescriptor* a = command_line_get(1, 1);
  const size_t n = strlen(text);
  const bool same = static_cast<size_t>(a->length) == n && memcmp(a->data, text, n) == 0;
  return same;
}

void routine(void*) {
  program_start_hook();
  mark = string_temp_count;
  if (error_jump) {
    error_jump = 0;
    if (!has_handler) host_exit(99);  // the routine has no error handler
    error_handler();
  }
  statement(5, [] {
    has_handler = argument_is("handler");
    if (has_handler || argument_is("no-handler")) error_handler_set = 1;
  });
  statement(10, [] { window_title_set(string_new_literal("Dialog Program")); });
  print_line(15, "before the error");
  statement(20, [] { math_sqr(-1); });
  print_line(30, "after the error");
  program_end_pause();
}

}  // namespace

int main(int argc, char** argv) { runtime_main(argc, argv, ProgramHooks{nullptr, routine, nullptr}); }
