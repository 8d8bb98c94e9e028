/*
 * Keeps the process's argc and argv and builds, once at start-up, one permanent string of every
 * argument after the program name joined by single spaces; command_line_get hands out copies of
 * that string or of one argument, and command_arg_count counts the arguments after the name.
 */
#include "runtime/core/command_line.h"

#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"

StringDescriptor* command_line_text = nullptr;
int32_t program_argc = 0;
char** program_argv = nullptr;

void command_line_init(int32_t argc, char** argv) {
  program_argc = argc;
  program_argv = argv;
  uint32_t total = 0;
  // Each argument after the first adds one byte for its separating space: arguments "a" and "bc"
  // give 1 + (1 + 2) = 4 bytes.
  for (int32_t i = 1; i < argc; i++) total += uint32_t(strlen(argv[i])) + (i > 1 ? 1 : 0);
  command_line_text = string_new(total, false);
  uint8_t* out = command_line_text->data;
  for (int32_t i = 1; i < argc; i++) {
    if (i > 1) *out++ = ' ';
    size_t n = strlen(argv[i]);
    memcpy(out, argv[i], n);
    out += n;
  }
}

StringDescriptor* command_line_get(int32_t index, int32_t index_given) {
  if (error_is_pending()) return string_new(0, true);
  if (!index_given) {
    if (!command_line_text) return string_new(0, true);
    return string_new_copy(command_line_text->data, uint32_t(command_line_text->length));
  }
  // Index 0 is allowed and copies the program name.
  if (index < 0 || index >= program_argc || !program_argv) return string_new(0, true);
  return string_new_copy_text(program_argv[index]);
}

int32_t command_arg_count() {
  if (error_is_pending()) return 0;
  return program_argc - 1;
}
