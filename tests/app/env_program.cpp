// A small program on the runtime for the end-to-end tests of the environment
// statement beside start-up. Its first statements set 600 variables, remove
// every other one and give a quarter of them a new value with the blank
// form, while the window is still being made; then it reads them all back,
// prints whether each is as it should be, and ends with the end statement.
// Its routine follows the statement protocol. With "hidden" as its second
// argument it starts hidden and shows its window after those statements.
//
// It brings its own getenv, secure_getenv, setenv and unsetenv: the
// executable's come first for every library of the process (Xlib, freeglut,
// Mesa, GLEW), so each read and write of the environment by anyone is noted.
// The reads walk the environment as the C library's getenv does; the writes
// call the C library's. With a file named as its first argument, the notes
// go there as the program exits, one line each:
//   read <thread> <variable> <held> <after> <start-up>
//   write <thread> <variable>
// <thread> is the thread's name; <held> 1 when the thread held a read hold
// (host_env.h); <after> 1 when the program thread had been asked for (from
// then on a write may come); <start-up> 1 for a read of the first thread
// before its window loop's first turn. Lines come in the order the calls
// began. Reads inside the C library itself (the time zone, a child's PATH)
// do not pass through here.
//
// Start-up is let go on to make the window only once the program thread has
// come to its first write, so that every run meets the worst order: a write
// that does not wait for start-up's reads comes before them.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/statement.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/window.h"
#include "runtime/files/environment.h"
#include "runtime/host/host.h"
#include "runtime/host/host_env.h"
#include "runtime/host/host_window.h"
#include "runtime/program/shutdown.h"
#include "runtime/program/startup.h"
#include "runtime/screen/text_output.h"

extern char** environ;

namespace {

// ---- the notes ----------------------------------------------------------------------------

struct EnvNote {
  std::atomic<bool> ready;  // the rest is written
  bool write;
  bool held, after, start_up;
  char thread[16];
  char name[48];
};

constexpr size_t NOTE_MAX = 1 << 14;
EnvNote notes[NOTE_MAX];
std::atomic<size_t> note_count{0};
std::atomic<bool> program_asked{false};
std::atomic<bool> main_begun{false};  // the window layer's record is made
std::atomic<uint32_t> side_writes{0};  // writes by threads other than the first

void note(bool write, const char* name, size_t length) {
  const size_t at = note_count.fetch_add(1);
  if (at >= NOTE_MAX) return;
  EnvNote& n = notes[at];
  n.write = write;
  n.held = host_env_read_held();
  n.after = program_asked.load();
  n.start_up = syscall(SYS_gettid) == getpid() && (!main_begun.load() || host_window_counters().loop_turns == 0);
  prctl(PR_GET_NAME, n.thread, 0, 0, 0);
  n.thread[sizeof n.thread - 1] = 0;
  for (char& c : n.thread)
    if (c == ' ') c = '_';
  if (length >= sizeof n.name) length = sizeof n.name - 1;
  std::memcpy(n.name, name, length);
  n.name[length] = 0;
  n.ready.store(true);
}

const char* env_find(const char* name) {
  if (!name) return nullptr;
  const size_t length = std::strlen(name);
  note(false, name, length);
  if (!environ || length == 0 || std::strchr(name, '=')) return nullptr;
  for (char** e = environ; *e; e++)
    if (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
  return nullptr;
}

template <typename Fn>
Fn next_of(const char* symbol) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

// Each line as one write; the file is the first argument.
const char* notes_path = nullptr;

void notes_write() {
  if (!notes_path) return;
  const int fd = open(notes_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const size_t count = std::min(note_count.load(), NOTE_MAX);
  for (size_t i = 0; i < count; i++) {
    const EnvNote& n = notes[i];
    if (!n.ready.load()) continue;  // begun on a thread still inside
    char line[128];
    const int length = n.write ? snprintf(line, sizeof line, "write %s %s\n", n.thread, n.name)
                               : snprintf(line, sizeof line, "read %s %s %d %d %d\n", n.thread, n.name,
                                          int(n.held), int(n.after), int(n.start_up));
    const ssize_t written = write(fd, line, size_t(length));
    (void)written;
  }
  if (note_count.load() > NOTE_MAX) {
    static const char full[] = "full\n";
    const ssize_t written = write(fd, full, sizeof full - 1);
    (void)written;
  }
  close(fd);
}

void exit_noted(int code) {
  notes_write();
  host_real_exit(code);
}

// Every thread of the runtime takes its name as its first act, so that even
// its first read is noted under it; the program thread's start is noted
// before it is asked for.
struct NamedStart {
  void (*fn)(void*);
  void* arg;
  char name[16];
};

void named_begin(void* start) {
  const NamedStart s = *static_cast<NamedStart*>(start);
  delete static_cast<NamedStart*>(start);
  prctl(PR_SET_NAME, s.name, 0, 0, 0);
  s.fn(s.arg);
}

int thread_start_named(void (*fn)(void*), void* arg, const char* name) {
  const bool program = name && std::strcmp(name, "ovr-program") == 0;
  if (program) program_asked.store(true);
  auto* start = new NamedStart{fn, arg, {}};
  if (name) std::strncpy(start->name, name, sizeof start->name - 1);
  const int error = host_real_thread_start(named_begin, start, name);
  if (error != 0) {
    delete start;
    return error;
  }
  if (program) {
    // Start-up goes on to make the window only once the program thread has
    // come to its first write: written already, or waiting for start-up's
    // reads. Either way its first write is noted in the same place each run.
    const uint32_t until = host_real_clock_ms() + 30000;
    while (host_env_writes_waiting() == 0 && side_writes.load() == 0 && int32_t(until - host_real_clock_ms()) > 0)
      host_real_sleep_ms(1);
  }
  return 0;
}

// ---- the routine ---------------------------------------------------------------------------

constexpr int VARIABLES = 600;
uint32_t mark;
bool start_hidden = false;

void options_apply() { option_start_hidden = start_hidden ? 1 : 0; }

template <typename Body>
void statement(int32_t line, Body body) {
  statement_run(mark, line, body);
}

std::string variable(int i) { return "OVR_ENV_" + std::to_string(i); }
// Every other variable is removed; of those kept, every other one gets its
// second value.
bool removed(int i) { return i % 2 == 1; }
bool renamed(int i) { return i % 4 == 2; }
// A value set with "=" holds no blank (the blank would end the name).
std::string first_value(int i) { return "first-" + std::to_string(i) + std::string(size_t(i % 40), 'x'); }
std::string second_value(int i) { return "second=" + std::to_string(i) + " and more"; }

void environ_statement(const std::string& text) {
  environ_set(string_new_copy_text(text.c_str()));
}

std::string text_of(StringDescriptor* s) {
  return std::string(reinterpret_cast<const char*>(s->data), s->length);
}

// The first variable that is not as it should be, or "" when all are; and
// how many entries of the list hold one of them.
std::string first_wrong(int* listed) {
  for (int i = 0; i < VARIABLES; i++) {
    const std::string want = removed(i) ? "" : renamed(i) ? second_value(i) : first_value(i);
    if (text_of(environ_get(string_new_copy_text(variable(i).c_str()))) != want) return variable(i);
    string_temps_release(mark, 0);
  }
  *listed = 0;
  const int32_t count = environ_count();
  for (int32_t p = 1; p <= count; p++) {
    if (text_of(environ_get_by_index(p)).rfind("OVR_ENV_", 0) == 0) ++*listed;
    string_temps_release(mark, 0);
  }
  return "";
}

void routine(void*) {
  program_start_hook();
  mark = string_temp_count;
  for (int i = 0; i < VARIABLES; i++)
    statement(10, [i] { environ_statement(variable(i) + "=" + first_value(i)); });
  for (int i = 0; i < VARIABLES; i++)
    if (removed(i)) statement(20, [i] { environ_statement(variable(i) + (i % 3 ? "=" : " ")); });
  for (int i = 0; i < VARIABLES; i++)
    if (renamed(i)) statement(30, [i] { environ_statement(variable(i) + " " + second_value(i)); });
  statement(40, [] { window_title_set(string_new_literal("Environment Program")); });
  if (start_hidden) statement(45, [] { window_show(); });
  statement(50, [] {
    int listed = 0;
    const std::string wrong = first_wrong(&listed);
    std::string line;
    if (!wrong.empty()) line = "environment wrong at " + wrong;
    else if (listed != VARIABLES / 2) line = "environment lists " + std::to_string(listed);
    else line = "environment as set: " + std::to_string(listed) + " kept";
    print_string(string_new_copy_text(line.c_str()), 1);
  });
  program_end_pause();
}

}  // namespace

// ---- the environment's entry points ---------------------------------------------------------

extern "C" char* getenv(const char* name) noexcept { return const_cast<char*>(env_find(name)); }
extern "C" char* secure_getenv(const char* name) noexcept { return const_cast<char*>(env_find(name)); }

void note_write(const char* name) {
  note(true, name, std::strlen(name));
  if (syscall(SYS_gettid) != getpid()) side_writes.fetch_add(1);
}

extern "C" int setenv(const char* name, const char* value, int overwrite) noexcept {
  static const auto next = next_of<int (*)(const char*, const char*, int)>("setenv");
  note_write(name);
  return next(name, value, overwrite);
}

extern "C" int unsetenv(const char* name) noexcept {
  static const auto next = next_of<int (*)(const char*)>("unsetenv");
  note_write(name);
  return next(name);
}

int main(int argc, char** argv) {
  main_begun.store(true);
  if (argc > 1) {
    notes_path = argv[1];
    host_api.exit_process = exit_noted;
  }
  start_hidden = argc > 2 && std::strcmp(argv[2], "hidden") == 0;
  host_api.thread_start = thread_start_named;
  runtime_main(argc, argv, ProgramHooks{options_apply, routine, nullptr});
}
