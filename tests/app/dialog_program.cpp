// A small program on the runtime for the end-to-end tests of the error
// dialog: it prints a line, fails with error 5 at line 20, prints another line
// and ends with the end statement. Its routine follows the statement protocol.
#include "runtime/core/error.h"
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

void routine(void*) {
  program_start_hook();
  mark = string_temp_count;
  if (error_jump) host_exit(99);
  statement(10, [] { window_title_set(string_new_literal("Dialog Program")); });
  print_line(15, "before the error");
  statement(20, [] { math_sqr(-1); });
  print_line(30, "after the error");
  program_end_pause();
}

}  // namespace

int main(int argc, char** argv) { runtime_main(argc, argv, ProgramHooks{nullptr, routine}); }
