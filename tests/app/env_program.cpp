// A small program on the runtime for the end-to-end tests of the program's
// environment beside the threads that read the process's. Its first
// statements set 600 variables, remove every other one and give a quarter
// of them a new value with the blank form, while the window is still being
// made; then it reads them all back, prints whether each is as it should be,
// and ends with the end statement. Its routine follows the statement
// protocol. With "hidden" as its second argument it starts hidden and shows
// its window after those statements.
//
// It brings its own getenv, secure_getenv, setenv, unsetenv, putenv and
// clearenv: the executable's come first for every library of the process
// (Xlib, freeglut, Mesa, GLEW), so each call by anyone is noted. The reads
// walk the environment as the C library's getenv does; the writes call the
// C library's. As the runtime starts its first thread it notes the process
// environment: the place of `environ`, its entries' places and their texts;
// the routine compares them after each group of statements and the exit
// once more, and notes what differs. With a file named as its first
// argument, the notes go there as the program exits, one line each:
//   read <thread> <variable> <late>
//   write <thread> <call> <variable> <late>
//   changed <where> <what>
//   given <entry>         (an entry of the program's environment table that
//                          is not the process environment's as it was given)
// <thread> is the thread's name; <late> 1 once the runtime has started a
// thread. Lines come in the order the calls began. Reads inside the C
// library itself (the time zone) do not pass through here.
//
// Start-up is let go on to make the window only once the program thread has
// made its first statement, so that the program's statements run while the
// window, its context and the shader cache are made.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/statement.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/window.h"
#include "runtime/files/environment.h"
#include "runtime/host/host.h"
#include "runtime/host/host_env.h"
#include "runtime/program/shutdown.h"
#include "runtime/program/startup.h"
#include "runtime/screen/text_output.h"

extern char** environ;

namespace {

// ---- the notes ----------------------------------------------------------------------------

enum NoteKind : uint8_t { NOTE_READ, NOTE_WRITE };

struct EnvNote {
  std::atomic<bool> ready;  // the rest is written
  NoteKind kind;
  bool late;
  char thread[16];
  char call[16];
  char name[48];
};

constexpr size_t NOTE_MAX = 1 << 14;
EnvNote notes[NOTE_MAX];
std::atomic<size_t> note_count{0};
std::atomic<bool> threads_begun{false};  // the runtime has started a thread

void note(NoteKind kind, const char* call, const char* name, size_t length) {
  const size_t at = note_count.fetch_add(1);
  if (at >= NOTE_MAX) return;
  EnvNote& n = notes[at];
  n.kind = kind;
  n.late = threads_begun.load();
  prctl(PR_GET_NAME, n.thread, 0, 0, 0);
  n.thread[sizeof n.thread - 1] = 0;
  for (char& c : n.thread)
    if (c == ' ') c = '_';
  std::strncpy(n.call, call, sizeof n.call - 1);
  if (length >= sizeof n.name) length = sizeof n.name - 1;
  std::memcpy(n.name, name, length);
  n.name[length] = 0;
  for (char& c : n.name)
    if (c == ' ' || c == '\n') c = '_';
  n.ready.store(true);
}

const char* env_find(const char* name) {
  if (!name) return nullptr;
  const size_t length = std::strlen(name);
  note(NOTE_READ, "getenv", name, length);
  if (!environ || length == 0 || std::strchr(name, '=')) return nullptr;
  for (char** e = environ; *e; e++)
    if (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
  return nullptr;
}

template <typename Fn>
Fn next_of(const char* symbol) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

// ---- the process environment as the threads began ----------------------------------------

// Lines of differences and of the table's start ("changed ...", "given ..."),
// written with the notes.
std::mutex& findings_mutex = *new std::mutex;
std::vector<std::string>& findings = *new std::vector<std::string>;

void finding(const std::string& line) {
  std::lock_guard<std::mutex> lock(findings_mutex);
  if (findings.size() < 100) findings.push_back(line);
}

struct EnvSnapshot {
  char** array = nullptr;          // environ
  std::vector<char*> entries;      // its pointers, up to and with the null one
  std::vector<std::string> texts;  // their texts
};
EnvSnapshot& snapshot = *new EnvSnapshot;

void snapshot_take() {
  snapshot.array = environ;
  for (char** e = environ; e && *e; e++) {
    snapshot.entries.push_back(*e);
    snapshot.texts.push_back(*e);
  }
  snapshot.entries.push_back(nullptr);
}

// Notes every way in which the process environment is not as it was when
// the runtime started its first thread.
void snapshot_compare(const char* where) {
  const std::string at = std::string("changed ") + where + " ";
  if (environ != snapshot.array) {
    finding(at + "environ moved");
    return;
  }
  for (size_t i = 0; i < snapshot.entries.size(); i++) {
    if (environ[i] != snapshot.entries[i]) {
      finding(at + "entry " + std::to_string(i) + " replaced");
      return;
    }
    if (i < snapshot.texts.size() && snapshot.texts[i] != environ[i]) {
      finding(at + "entry " + std::to_string(i) + " rewritten");
      return;
    }
  }
}

// The process environment as it was given, before start-up.
std::vector<std::string>& given = *new std::vector<std::string>;

// Notes where the program's table differs from the environment given.
void table_compare_given() {
  const size_t count = size_t(host_env_count());
  for (size_t i = 0; i < std::max(count, given.size()); i++) {
    const char* entry = host_env_entry(int32_t(i));
    const std::string table = entry ? entry : "<none>";
    const std::string want = i < given.size() ? given[i] : "<none>";
    if (table != want) finding("given " + std::to_string(i) + " " + table.substr(0, 40) + " not " + want.substr(0, 40));
  }
}

// ---- writing the notes ----------------------------------------------------------------------

// Each line as one write; the file is the first argument.
const char* notes_path = nullptr;

void line_write(int fd, const char* line, int length) {
  if (length <= 0) return;
  const ssize_t written = write(fd, line, size_t(std::min(length, 511)));
  (void)written;
}

void notes_write() {
  if (!notes_path) return;
  const int fd = open(notes_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const size_t count = std::min(note_count.load(), NOTE_MAX);
  for (size_t i = 0; i < count; i++) {
    const EnvNote& n = notes[i];
    if (!n.ready.load()) continue;  // begun on a thread still inside
    char line[512];
    const int length = n.kind == NOTE_WRITE
                           ? snprintf(line, sizeof line, "write %s %s %s %d\n", n.thread, n.call, n.name, int(n.late))
                           : snprintf(line, sizeof line, "read %s %s %d\n", n.thread, n.name, int(n.late));
    line_write(fd, line, length);
  }
  if (note_count.load() > NOTE_MAX) line_write(fd, "full\n", 5);
  std::lock_guard<std::mutex> lock(findings_mutex);
  for (const std::string& f : findings) {
    const std::string line = f + "\n";
    line_write(fd, line.c_str(), int(line.size()));
  }
  close(fd);
}

void exit_noted(int code) {
  snapshot_compare("at-exit");
  notes_write();
  host_real_exit(code);
}

// ---- the threads ---------------------------------------------------------------------------

// Every thread of the runtime takes its name as its first act, so that even
// its first read is noted under it. The first start notes the process
// environment; the program thread's start lets start-up go on only once
// the routine has made its first statement.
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

std::atomic<bool> first_statement_made{false};

int thread_start_named(void (*fn)(void*), void* arg, const char* name) {
  if (!threads_begun.load()) {
    snapshot_take();
    threads_begun.store(true);
  }
  const bool program = name && std::strcmp(name, "ovr-program") == 0;
  auto* start = new NamedStart{fn, arg, {}};
  if (name) std::strncpy(start->name, name, sizeof start->name - 1);
  const int error = host_real_thread_start(named_begin, start, name);
  if (error != 0) {
    delete start;
    return error;
  }
  if (program) {
    const uint32_t until = host_real_clock_ms() + 30000;
    while (!first_statement_made.load() && int32_t(until - host_real_clock_ms()) > 0) host_real_sleep_ms(1);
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
  table_compare_given();
  for (int i = 0; i < VARIABLES; i++) {
    statement(10, [i] { environ_statement(variable(i) + "=" + first_value(i)); });
    first_statement_made.store(true);
  }
  snapshot_compare("after-sets");
  for (int i = 0; i < VARIABLES; i++)
    if (removed(i)) statement(20, [i] { environ_statement(variable(i) + (i % 3 ? "=" : " ")); });
  snapshot_compare("after-removals");
  for (int i = 0; i < VARIABLES; i++)
    if (renamed(i)) statement(30, [i] { environ_statement(variable(i) + " " + second_value(i)); });
  snapshot_compare("after-changes");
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
  snapshot_compare("at-the-end");
  program_end_pause();
}

}  // namespace

// ---- the environment's entry points ---------------------------------------------------------

extern "C" char* getenv(const char* name) noexcept { return const_cast<char*>(env_find(name)); }
extern "C" char* secure_getenv(const char* name) noexcept { return const_cast<char*>(env_find(name)); }

namespace {

void note_write(const char* call, const char* name) {
  const char* n = name ? name : "";
  const char* eq = std::strchr(n, '=');
  note(NOTE_WRITE, call, n, eq ? size_t(eq - n) : std::strlen(n));
}

}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) noexcept {
  static const auto next = next_of<int (*)(const char*, const char*, int)>("setenv");
  note_write("setenv", name);
  return next(name, value, overwrite);
}

extern "C" int unsetenv(const char* name) noexcept {
  static const auto next = next_of<int (*)(const char*)>("unsetenv");
  note_write("unsetenv", name);
  return next(name);
}

extern "C" int putenv(char* entry) noexcept {
  static const auto next = next_of<int (*)(char*)>("putenv");
  note_write("putenv", entry);
  return next(entry);
}

extern "C" int clearenv() noexcept {
  static const auto next = next_of<int (*)()>("clearenv");
  note_write("clearenv", "");
  return next();
}

int main(int argc, char** argv) {
  for (char** e = environ; e && *e; e++) given.push_back(*e);
  if (argc > 1) {
    notes_path = argv[1];
    host_api.exit_process = exit_noted;
  }
  start_hidden = argc > 2 && std::strcmp(argv[2], "hidden") == 0;
  host_api.thread_start = thread_start_named;
  runtime_main(argc, argv, ProgramHooks{options_apply, routine, nullptr});
}
