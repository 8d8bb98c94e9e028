// A small program on the runtime for the end-to-end tests of external
// commands: it prints a line, then runs the command named by its first
// argument as a hidden command, waited for, again and again, each starting
// the moment the last one ends. Its routine follows the statement protocol.
#include "runtime/core/command_line.h"
#include "runtime/core/error.h"
#include "runtime/core/statement.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/window.h"
#include "runtime/files/shell.h"
#include "runtime/program/startup.h"
#include "runtime/screen/text_output.h"

namespace {

uint32_t mark;

template <typename Body>
void statement(int32_t line, Body body) {
  statement_run(mark, line, body);
}

void routine(void*) {
  program_start_hook();
  mark = string_temp_count;
  statement(10, [] { window_title_set(string_new_literal("Command Program")); });
  statement(20, [] { print_string(string_new_literal("running commands"), 1); });
  for (;;) statement(30, [] { shell_run_hidden(command_line_get(1, 1), SHELL_COMMAND_GIVEN); });
}

}  // namespace

int main(int argc, char** argv) { runtime_main(argc, argv, ProgramHooks{nullptr, routine, nullptr}); }
