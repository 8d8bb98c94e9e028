#include "runtime/files/shell.h"

#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/timing.h"
#include "runtime/display/console.h"
#include "runtime/display/window.h"
#include "runtime/host/host.h"
#include "runtime/host/host_process.h"

int32_t shell_cmd_cache = -1;
const char* shell_interpreter = "/bin/sh";

void shell_state_reset() {
  shell_cmd_cache = -1;
  shell_interpreter = "/bin/sh";
}

// ---- built-in names ---------------------------------------------------------------------

namespace {

const char* const builtin_names[] = {
    "ASSOC", "BREAK", "BCDBOOT", "BCDEDIT", "CALL",  "CD",       "CHDIR",    "CLS",   "COLOR", "COPY",
    "DATE",  "DEFRAG", "DEL",    "DIR",     "ECHO",  "ENDLOCAL", "ERASE",    "FOR",   "FTYPE", "GOTO",
    "GRAFTABL", "IF",  "MD",     "MKDIR",   "MKLINK", "MOVE",    "PATH",     "PAUSE", "POPD",  "PROMPT",
    "PUSHD", "RD",     "REM",    "REN",     "RENAME", "RMDIR",   "SET",      "SETLOCAL", "SHIFT", "START",
    "TIME",  "TITLE",  "TYPE",   "VER",     "VERIFY", "VOL"};

}  // namespace

static_assert(sizeof builtin_names / sizeof builtin_names[0] == 46);

int32_t shell_is_builtin_text(const uint8_t* text, int32_t length) {
  if (length <= 0 || length > 16) return 0;
  char upper[16];
  for (int32_t i = 0; i < length; i++) {
    uint8_t c = text[i];
    upper[i] = char(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  // The whole text: a NUL byte inside it is part of the text, not its end.
  for (const char* name : builtin_names)
    if (std::strlen(name) == size_t(length) && std::memcmp(name, upper, size_t(length)) == 0) return 1;
  return 0;
}

int32_t shell_is_builtin(const StringDescriptor* text) {
  if (!text) return 0;
  return shell_is_builtin_text(text->data, int32_t(text->length));
}

namespace {

bool is_builtin(const std::string& s) {
  return shell_is_builtin_text(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())) != 0;
}

}  // namespace

// ---- words ------------------------------------------------------------------------------

std::vector<std::string> shell_parameters_split(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

namespace {

// Splits at the first blank outside double quotes (a quote toggles the
// quoting): the command word before it, the parameters after it. False when
// there is no such blank (the whole text is the word).
bool command_split(const std::string& text, std::string* word, std::string* params) {
  bool quoted = false;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '"') quoted = !quoted;
    else if (text[i] == ' ' && !quoted) {
      *word = text.substr(0, i);
      *params = text.substr(i + 1);
      return true;
    }
  }
  *word = text;
  params->clear();
  return false;
}

std::string unquoted(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '"') out += c;
  return out;
}

// ---- starting ---------------------------------------------------------------------------

// Once the end has been asked for no further command starts: the program
// thread parks and lets the event thread end the program. While a command
// runs the event thread only idles, and a program that starts its next
// command the moment the last one ends would otherwise never give it a
// turn in which to see the request.
void end_check() {
  if (!window_end_requested()) return;
  event_thread_wake();
  program_thread_stop();
}

// Starts file with the arguments (argv[0] is the file); 0 when it did not start.
int64_t start(const std::string& file, const std::vector<std::string>& args, bool search,
              bool hidden) {
  end_check();
  std::vector<const char*> argv;
  argv.push_back(file.c_str());
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  HostSpawn s{file.c_str(), argv.data(), search, hidden};
  return host_process_api.spawn(&s);
}

// Waits with shell_running set, so the event thread idles meanwhile. An end
// asked for while the command ran takes effect as it ends.
int32_t wait_for(int64_t pid) {
  shell_running = 1;
  int32_t code = host_process_api.wait(pid);
  shell_running = 0;
  end_check();
  return code;
}

}  // namespace

int32_t shell_cmd_available() {
  if (shell_cmd_cache == -1) {
    int64_t pid = start(shell_interpreter, {"-c", "exit 0"}, false, true);
    if (pid != 0) host_process_api.wait(pid);
    shell_cmd_cache = pid != 0 ? 1 : 0;
  }
  return shell_cmd_cache;
}

namespace {

// How one form of the command statements behaves.
struct ShellForm {
  bool hidden;
  bool wait;
  bool full_screen;         // leave full screen around the command
  bool console_mode;        // a shown console runs the text through the interpreter at once
  bool empty_word_fails;    // a text that begins with a blank answers 1, not 0
};

// The command attempts for a non-empty text. *started tells whether any
// process started; the answer is the exit code (0 when not waited for).
int32_t command_attempts(const std::string& text, const ShellForm& form, bool* started) {
  *started = false;
  int64_t pid = 0;
  if (shell_cmd_available()) {
    if (!is_builtin(text)) pid = start(text, {}, true, form.hidden);
    if (pid == 0) {
      std::string word, params;
      bool has_params = command_split(text, &word, &params);
      if (word.empty()) {
        *started = !form.empty_word_fails;
        return form.empty_word_fails ? 1 : 0;
      }
      if (has_params && !is_builtin(word))
        pid = start(unquoted(word), shell_parameters_split(params), true, form.hidden);
      if (pid == 0) pid = start(shell_interpreter, {"-c", text}, false, form.hidden);
      if (pid == 0) return 1;
    }
    *started = true;
    if (!form.wait) {
      host_process_api.release(pid);
      return 0;
    }
    return wait_for(pid);
  }
  // No interpreter at its usual place: whatever "sh" the path holds, and no
  // exit code is collected on this path.
  pid = start("sh", {"-c", text}, true, form.hidden);
  if (pid == 0) return 0;
  *started = true;
  if (form.wait) wait_for(pid);
  else host_process_api.release(pid);
  return 0;
}

// The interactive interpreter of an empty shown command.
int32_t interactive(bool wait) {
  int64_t pid = start(shell_interpreter, {}, false, false);
  if (pid == 0) return 1;
  if (!wait) {
    host_process_api.release(pid);
    return 0;
  }
  return wait_for(pid);
}

bool console_mode() { return option_console != 0 && console_visible != 0; }

// Leaves full screen, answering the mode to return to (0 when none).
int32_t full_screen_leave() {
  int32_t old = fullscreen_state.current_mode.load();
  if (old == 0) return 0;
  fullscreen_state.request = 0;
  while (fullscreen_state.current_mode.load() != 0) host_sleep_ms(0);
  return old;
}

void full_screen_return(int32_t old) {
  if (old == 0) return;
  fullscreen_state.request = old;
  while (fullscreen_state.current_mode.load() == 0) host_sleep_ms(0);
}

}  // namespace

std::string shell_host_text(const StringDescriptor* s) {
  if (!s || s->length == 0) return std::string();
  std::string t(reinterpret_cast<const char*>(s->data), s->length);
  size_t zero = t.find('\0');
  if (zero != std::string::npos) t.resize(zero);
  return t;
}

namespace {

// A shown command waited for (the function and the statement).
int32_t run_shown_waiting(const std::string& text) {
  const ShellForm form{false, true, true, true, false};
  int32_t old = full_screen_leave();
  int32_t code;
  bool started;
  if (text.empty()) {
    code = interactive(true);
  } else if (console_mode()) {
    int64_t pid = start(shell_interpreter, {"-c", text}, false, false);
    code = pid != 0 ? wait_for(pid) : 1;
  } else {
    code = command_attempts(text, form, &started);
  }
  full_screen_return(old);
  return code;
}

}  // namespace

int32_t shell_run_exit_code(StringDescriptor* command) {
  if (error_pending) return 1;
  return run_shown_waiting(shell_host_text(command));
}

int32_t shell_run_hidden_exit_code(StringDescriptor* command) {
  if (error_pending) return 1;
  std::string text = shell_host_text(command);
  if (!command || command->length == 0) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 1;
  }
  const ShellForm form{true, true, false, false, true};
  bool started;
  return command_attempts(text, form, &started);
}

void shell_run(StringDescriptor* command, int32_t given) {
  if (error_pending) return;
  run_shown_waiting(given ? shell_host_text(command) : std::string());
}

namespace {

// A hidden command of the statement, waited for or not; the command must be
// given and not empty.
void run_hidden(StringDescriptor* command, int32_t bits, bool wait) {
  if (!(bits & SHELL_COMMAND_GIVEN) || !command || command->length == 0) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  const ShellForm form{true, wait, false, false, false};
  bool started;
  command_attempts(shell_host_text(command), form, &started);
}

}  // namespace

void shell_run_hidden_nowait(StringDescriptor* command, int32_t bits) {
  if (error_pending) return;
  run_hidden(command, bits, false);
}

void shell_run_hidden(StringDescriptor* command, int32_t bits) {
  if (error_pending) return;
  if (bits & SHELL_NOWAIT) {
    shell_run_hidden_nowait(command, bits & SHELL_COMMAND_GIVEN);
    return;
  }
  run_hidden(command, bits, true);
}

void shell_run_nowait(StringDescriptor* command, int32_t bits) {
  if (error_pending) return;
  if (bits & SHELL_HIDDEN) {
    shell_run_hidden_nowait(command, bits & SHELL_COMMAND_GIVEN);
    return;
  }
  std::string text = bits & SHELL_COMMAND_GIVEN ? shell_host_text(command) : std::string();
  if (text.empty()) {
    interactive(false);
    return;
  }
  const ShellForm form{false, false, false, false, false};
  bool started;
  command_attempts(text, form, &started);
}

// ---- running another program -----------------------------------------------------------

void session_run_program(StringDescriptor* path) {
  if (error_pending) return;
  std::string text = shell_host_text(path);
  int64_t pid = 0;
  if (!text.empty()) {
    pid = start(text, {}, true, false);
    if (pid == 0) {
      std::string word, params;
      if (command_split(text, &word, &params) && !word.empty())
        pid = start(unquoted(word), shell_parameters_split(params), true, false);
    }
  }
  if (pid == 0) {
    error_raise(ERR_FILE_NOT_FOUND);
    return;
  }
  host_process_api.release(pid);
  program_exit_requested = 1;
  program_thread_stop();
}
