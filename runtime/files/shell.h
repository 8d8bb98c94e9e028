// External commands: the shell statements and functions, which run a command
// text on the host, shown or hidden, waiting for it or not, and the statement
// that starts another program and ends this one.
//
// A command is offered to the host in a fixed order of attempts, and each
// attempt knows whether its program started before the next one is tried:
//   1. the whole text as a program (a path with blanks in it starts here),
//      unless the text is one of the command interpreter's built-in names;
//   2. the text split at its first blank outside double quotes: the command
//      word (quotes removed) as the program and the rest as its parameters,
//      split at blanks outside double quotes, unless the word is a built-in
//      name or there are no parameters;
//   3. the command interpreter, "/bin/sh -c" with the whole text.
// Only an interpreter that cannot be started makes the command fail (exit
// code 1); an unknown command is the interpreter's own exit code (127). A
// command ended by a signal answers 128 + the signal number. Shown commands
// share this process's standard streams; hidden ones get /dev/null.
//
// When the interpreter does not answer the probe (running "/bin/sh -c exit 0"
// fails), the text goes to "sh" looked up on PATH instead and no exit code is
// collected (0). An empty shown command starts an interactive "/bin/sh".
//
// Program thread only. While a command is waited for, shell_running
// (program.h) is 1 and the event thread idles. Once the end of the program
// has been asked for (a close or break key, a close request the routine does
// not handle, the end statement, the shutdown), no further command starts:
// the statement that would start one, or that waited for one, parks the
// program thread for the shutdown instead of returning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct StringDescriptor;

// -1 until the probe has run, then 1 when the interpreter could be started, else 0.
extern int32_t shell_cmd_cache;

// The interpreter the probe and the third attempt use.
extern const char* shell_interpreter;

// Bits of the statement forms.
enum : int32_t {
  SHELL_NOWAIT = 1,         // shell_run_hidden: do not wait
  SHELL_HIDDEN = 1,         // shell_run_nowait: hidden
  SHELL_COMMAND_GIVEN = 2,  // a command text was given
};

// The function forms answer the command's exit code (1 while an error is
// pending, and when no attempt could start it).
int32_t shell_run_exit_code(StringDescriptor* command);
int32_t shell_run_hidden_exit_code(StringDescriptor* command);
// The statement forms.
void shell_run(StringDescriptor* command, int32_t given);
void shell_run_hidden(StringDescriptor* command, int32_t bits);
void shell_run_nowait(StringDescriptor* command, int32_t bits);
void shell_run_hidden_nowait(StringDescriptor* command, int32_t bits);

// The probe, run once per process: 1 when the interpreter can be started.
int32_t shell_cmd_available();
// 1 when the whole text, upper-cased, is one of the built-in names.
int32_t shell_is_builtin(const StringDescriptor* text);
int32_t shell_is_builtin_text(const uint8_t* text, int32_t length);

// Starts another program and ends this one. The text is the program, or the
// program and its parameters as a command line (the same first two attempts
// as the shell). A program that cannot be started raises 53; otherwise
// program_exit_requested is set and the program thread stops for good.
void session_run_program(StringDescriptor* path);

// Splits a parameter text at blanks outside double quotes; the quotes are
// removed ("" makes an empty parameter). The chaining statement splits a
// program name into the file and its arguments with it too.
std::vector<std::string> shell_parameters_split(const std::string& text);

// The text of a string as the host sees it: up to its first zero byte (empty
// for a null string). The environment functions pass names with it too.
std::string shell_host_text(const StringDescriptor* s);

// The probe cache back to -1 (tests).
void shell_state_reset();
