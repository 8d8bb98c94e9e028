// The command line as the program received it: the arguments after the
// program name joined with single spaces, and each argument by position.
#pragma once

#include <cstdint>

struct StringDescriptor;

extern StringDescriptor* command_line_text;  // joined arguments (permanent string)
extern int32_t program_argc;
extern char** program_argv;

// Keeps argc/argv and makes command_line_text. The string engine must exist.
void command_line_init(int32_t argc, char** argv);

// Without an index a copy of command_line_text; with one a copy of that
// argument (0 = the program as started); out of range gives an empty string.
StringDescriptor* command_line_get(int32_t index, int32_t index_given);

// Number of arguments after the program name.
int32_t command_arg_count();
