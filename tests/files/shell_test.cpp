// External commands: the order of the attempts (which program each one
// offers and with which arguments), the forms' differences (hidden, waiting,
// empty commands, full screen), and real commands for exit codes, argument
// vectors, hidden streams, signal state, zombies and the program's
// environment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/console.h"
#include "runtime/display/window.h"
#include "runtime/files/environment.h"
#include "runtime/files/shell.h"
#include "runtime/host/host_process.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"
#include "tests/support/temp_dir.h"

namespace {

// ---- a recording host ---------------------------------------------------------------------

struct Attempt {
  // The program offered to the host: "/bin/sh" for the interpreter, otherwise the whole command
  // text or its first word.
  std::string file;
  std::vector<std::string> argv;
  // Whether the host looks the file up along the path; AttemptsFollowTheFixedOrder expects it
  // false only for "/bin/sh".
  bool search;
  bool hidden;
};

// State shared by the fake host functions and the tests; each test or case starts clean by
// assigning a fresh Recorder, so attempts, pids and snapshots never carry over.
struct Recorder {
  std::vector<Attempt> attempts;
  std::set<std::string> startable;  // files that start
  std::vector<int64_t> waited;
  // Pids handed to release, that is, started but not waited for.
  std::vector<int64_t> released;
  // What every wait answers, whatever pid it is given.
  int32_t exit_code = 0;
  // 99 stays until fake_wait overwrites it, so a test can tell whether a wait happened and what it
  // saw.
  int32_t shell_running_in_wait = 99;
  int32_t full_screen_in_wait = 99;
  // Starts at 100 and only grows, so every successful start gets a non-zero pid; 0 is kept for a
  // failed start.
  int64_t next_pid = 100;
};
// A global because the fakes are plain function pointers in host_process_api and carry no context.
Recorder rec;

// Records every attempt, started or not, copying the NULL-terminated argv into strings; returns a
// new pid only when the file is in startable, and 0 otherwise, which the runtime takes as a failed
// start.
int64_t fake_spawn(const HostSpawn* s) {
  Attempt a{s->file, {}, s->search, s->hidden};
  for (const char* const* p = s->argv; *p; p++) a.argv.push_back(*p);
  rec.attempts.push_back(a);
  return rec.startable.count(s->file) ? rec.next_pid++ : 0;
}

// Snapshots shell_running and the full-screen mode at the moment of waiting, so a test can check
// the state during the wait after the call has returned.
int32_t fake_wait(int64_t pid) {
  rec.waited.push_back(pid);
  rec.shell_running_in_wait = shell_running.load();
  rec.full_screen_in_wait = fullscreen_state.current_mode.load();
  return rec.exit_code;
}

void fake_release(int64_t pid) { rec.released.push_back(pid); }

class ShellFake : public ::testing::Test {
 protected:
  // Installs the fakes with only "/bin/sh" startable; a request of -1 means none is pending, since
  // the window thread in the full-screen test acts only on values of 0 or more.
  void SetUp() override {
    runtime_text_screen_setup();
    rec = Recorder{};
    // Clears the cached probe result, so a test that does not set shell_cmd_cache sees the probe
    // as its first attempt.
    shell_state_reset();
    console_state_reset();
    host_process_api = {fake_spawn, fake_wait, fake_release};
    rec.startable = {"/bin/sh"};
    fullscreen_state.current_mode = 0;
    fullscreen_state.request = -1;
  }
  // Puts the real host functions back, so later tests never run against the fakes.
  void TearDown() override {
    host_process_api_reset();
    shell_state_reset();
  }
  // The attempts after the probe.
  std::vector<Attempt> commands() const {
    std::vector<Attempt> v = rec.attempts;
    // The probe is dropped only when it is the first attempt; with shell_cmd_cache set beforehand
    // there is no probe and nothing is removed.
    if (!v.empty() && v[0].argv == std::vector<std::string>{"/bin/sh", "-c", "exit 0"}) v.erase(v.begin());
    return v;
  }
};

// Writes each attempt as "[file: <arg> <arg>]". For example, file "ls" with argv {"ls", "-l"}
// gives "[ls: <ls> <-l>]"; the brackets keep blanks inside an argument visible.
std::string show(const std::vector<Attempt>& v) {
  std::ostringstream os;
  for (const Attempt& a : v) {
    os << "[" << a.file << ":";
    for (const std::string& s : a.argv) os << " <" << s << ">";
    os << "]";
  }
  return os.str();
}

// ---- the attempts -----------------------------------------------------------------------------

struct AttemptCase {
  const char* name;
  std::string command;
  std::set<std::string> startable;  // besides the interpreter
  std::string want;                 // the attempts, as show() writes them
  int32_t want_code;                // of shell_run_hidden_exit_code (wait answers 7)
};

TEST_F(ShellFake, AttemptsFollowTheFixedOrder) {
  const AttemptCase cases[] = {
      {"built-in name goes straight to the interpreter", "dir", {},
       "[/bin/sh: </bin/sh> <-c> <dir>]", 7},
      {"built-in word with parameters: whole offer, then the interpreter", "DIR /W", {},
       "[DIR /W: <DIR /W>][/bin/sh: </bin/sh> <-c> <DIR /W>]", 7},
      {"a path with blanks starts on the first offer", "/opt/my dir/tool", {"/opt/my dir/tool"},
       "[/opt/my dir/tool: </opt/my dir/tool>]", 7},
      {"a quoted path splits after its closing quote", "\"/opt/my dir/tool\" -x \"a b\" c",
       {"/opt/my dir/tool"},
       "[\"/opt/my dir/tool\" -x \"a b\" c: <\"/opt/my dir/tool\" -x \"a b\" c>]"
       "[/opt/my dir/tool: </opt/my dir/tool> <-x> <a b> <c>]", 7},
      {"program with parameters starts on the second offer", "ls -l  /tmp", {"ls"},
       "[ls -l  /tmp: <ls -l  /tmp>][ls: <ls> <-l> </tmp>]", 7},
      {"nothing starts: the interpreter has the whole text", "nosuch a b", {},
       "[nosuch a b: <nosuch a b>][nosuch: <nosuch> <a> <b>]"
       "[/bin/sh: </bin/sh> <-c> <nosuch a b>]", 7},
      {"a word without parameters is offered once", "nosuch", {},
       "[nosuch: <nosuch>][/bin/sh: </bin/sh> <-c> <nosuch>]", 7},
      {"a leading blank ends the hidden function with 1", " ls", {"ls"}, "[ ls: < ls>]", 1},
  };
  // Each case starts from a fresh Recorder with wait answering 7, so a result of 7 shows that the
  // started program was waited for and its code passed through.
  for (const AttemptCase& c : cases) {
    SCOPED_TRACE(c.name);
    rec = Recorder{};
    rec.exit_code = 7;
    rec.startable = c.startable;
    rec.startable.insert("/bin/sh");
    // Marks the interpreter as available, so no probe is made and the case's attempts are exactly
    // its command's.
    shell_cmd_cache = 1;
    StringDescriptor* cmd = heap_var(c.command);
    EXPECT_EQ(shell_run_hidden_exit_code(cmd), c.want_code);
    EXPECT_EQ(show(commands()), c.want);
    for (const Attempt& a : rec.attempts) {
      EXPECT_TRUE(a.hidden);
      EXPECT_EQ(a.search, a.file != "/bin/sh") << "the interpreter is named by its path";
    }
    // "ls -l  /tmp" traces as a failed whole-text offer, then "ls" with {"-l", "/tmp"} (the double
    // blank gives no empty argument), which starts and is waited for once; the leading-blank case
    // waits for nothing.
    EXPECT_EQ(rec.waited.size(), c.want_code == 7 ? 1u : 0u);
    EXPECT_EQ(error_pending.load(), 0);
  }
}

// With nothing startable, both exit-code functions answer 1 and no wait is made, so 1 never comes
// from a wait here.
TEST_F(ShellFake, OnlyAFailedInterpreterStartGivesOne) {
  rec.startable = {};  // not even the interpreter
  shell_cmd_cache = 1;
  rec.exit_code = 127;
  EXPECT_EQ(shell_run_hidden_exit_code(heap_var("nosuch x")), 1);
  EXPECT_EQ(shell_run_exit_code(heap_var("nosuch x")), 1);
  EXPECT_TRUE(rec.waited.empty()) << "nothing started, nothing waited for";
  // The interpreter's own 127 for an unknown command is an exit code like any other.
  rec.startable = {"/bin/sh"};
  // Now the interpreter starts and the wait's 127 passes through unchanged.
  EXPECT_EQ(shell_run_hidden_exit_code(heap_var("nosuch x")), 127);
}

// The shown function answers 0 where the hidden one answers 1 for the same leading blank, and
// neither tries the interpreter after the one failed offer.
TEST_F(ShellFake, LeadingBlankShownFunctionAnswersZeroWithoutInterpreter) {
  shell_cmd_cache = 1;
  rec.exit_code = 9;
  EXPECT_EQ(shell_run_exit_code(heap_var(" ls")), 0);
  EXPECT_EQ(show(commands()), "[ ls: < ls>]");
}

// The probe's wait answers 5, yet availability is 1, so the probe's exit code does not decide it.
TEST_F(ShellFake, ProbeRunsOnceAndItsFailureUsesTheSecondInterpreter) {
  rec.exit_code = 5;
  EXPECT_EQ(shell_cmd_available(), 1);
  ASSERT_EQ(rec.attempts.size(), 1u);
  EXPECT_EQ(rec.attempts[0].argv, (std::vector<std::string>{"/bin/sh", "-c", "exit 0"}));
  EXPECT_TRUE(rec.attempts[0].hidden);
  EXPECT_EQ(rec.waited.size(), 1u);
  EXPECT_EQ(shell_cmd_available(), 1);
  EXPECT_EQ(rec.attempts.size(), 1u) << "cached";

  // No interpreter at its place: "sh" from the path, and no exit code.
  rec = Recorder{};
  rec.exit_code = 5;
  rec.startable = {"sh"};
  // Clears the cached probe so it runs again and fails, because "/bin/sh" no longer starts.
  shell_state_reset();
  EXPECT_EQ(shell_run_hidden_exit_code(heap_var("ls -l")), 0);
  // After the failed probe the command goes to "sh -c" searched along the path, and the exit-code
  // function answers 0 even though the wait answered 5.
  EXPECT_EQ(shell_cmd_cache, 0);
  EXPECT_EQ(show(rec.attempts), "[/bin/sh: </bin/sh> <-c> <exit 0>][sh: <sh> <-c> <ls -l>]");
  EXPECT_TRUE(rec.attempts[1].search);
  EXPECT_EQ(rec.waited.size(), 1u) << "waited for, though the code is not collected";
}

// ---- the forms ----------------------------------------------------------------------------------

TEST_F(ShellFake, WaitingFormsSetShellRunningOnlyWhileWaiting) {
  // The cache is left unset here, so the probe runs first; commands() drops it, leaving entry 0 as
  // the command's own attempt.
  rec.startable = {"/bin/sh", "true"};
  rec.exit_code = 4;
  EXPECT_EQ(shell_run_exit_code(heap_var("true")), 4);
  EXPECT_EQ(rec.shell_running_in_wait, 1);
  EXPECT_EQ(shell_running.load(), 0);
  EXPECT_FALSE(commands().at(0).hidden) << "the shown form shares the streams";
}

struct FormCase {
  const char* name;
  // Captureless lambdas in the table convert to this plain function pointer.
  void (*run)(StringDescriptor*);
  bool hidden;
  bool waits;
};

// "prog" starts on its first offer, so each form makes exactly one attempt; a waiting form waits
// once and releases nothing, a no-wait form releases once.
TEST_F(ShellFake, StatementFormsHideAndWaitAsTheirTableSays) {
  const FormCase cases[] = {
      {"shown statement", [](StringDescriptor* c) { shell_run(c, 1); }, false, true},
      {"hidden statement", [](StringDescriptor* c) { shell_run_hidden(c, SHELL_COMMAND_GIVEN); }, true, true},
      {"hidden statement, no wait", [](StringDescriptor* c) { shell_run_hidden(c, SHELL_COMMAND_GIVEN | SHELL_NOWAIT); },
       true, false},
      {"shown no-wait", [](StringDescriptor* c) { shell_run_nowait(c, SHELL_COMMAND_GIVEN); }, false, false},
      {"no-wait, hidden bit", [](StringDescriptor* c) { shell_run_nowait(c, SHELL_COMMAND_GIVEN | SHELL_HIDDEN); },
       true, false},
      {"hidden no-wait", [](StringDescriptor* c) { shell_run_hidden_nowait(c, SHELL_COMMAND_GIVEN); }, true, false},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    rec = Recorder{};
    rec.startable = {"/bin/sh", "prog"};
    shell_cmd_cache = 1;
    c.run(heap_var("prog"));
    ASSERT_EQ(rec.attempts.size(), 1u);
    EXPECT_EQ(rec.attempts[0].hidden, c.hidden);
    EXPECT_EQ(rec.waited.size(), c.waits ? 1u : 0u);
    EXPECT_EQ(rec.released.size(), c.waits ? 0u : 1u) << "a process not waited for goes to the reaper";
    EXPECT_EQ(error_pending.load(), 0);
  }
}

TEST_F(ShellFake, EmptyCommands) {
  shell_cmd_cache = 1;
  // Hidden forms: error 5, nothing started.
  struct {
    const char* name;
    // Takes no arguments; each lambda builds its own command, or passes none.
    void (*run)();
  } hidden[] = {
      {"hidden function", [] { EXPECT_EQ(shell_run_hidden_exit_code(heap_var("")), 1); }},
      {"hidden statement", [] { shell_run_hidden(heap_var(""), SHELL_COMMAND_GIVEN); }},
      {"hidden statement, missing", [] { shell_run_hidden(nullptr, 0); }},
      {"hidden no-wait", [] { shell_run_hidden_nowait(heap_var(""), SHELL_COMMAND_GIVEN); }},
      {"no-wait with hidden bit, missing", [] { shell_run_nowait(nullptr, SHELL_HIDDEN); }},
  };
  for (auto& c : hidden) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's error, so each case's pending error is its own.
    error_state_reset();
    rec = Recorder{};
    c.run();
    // Every hidden form, statement or function, raises the same error for an empty or missing
    // command, and the function still answers 1.
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    EXPECT_TRUE(rec.attempts.empty());
  }
  // Shown forms: an interactive interpreter, sharing the streams.
  error_state_reset();
  rec = Recorder{};
  rec.startable = {"/bin/sh"};
  rec.exit_code = 3;
  // The empty shown function starts an interactive interpreter and answers the wait's 3.
  EXPECT_EQ(shell_run_exit_code(heap_var("")), 3);
  shell_run(heap_var(""), 1);
  shell_run(nullptr, 0);
  shell_run_nowait(nullptr, 0);
  EXPECT_EQ(show(rec.attempts), "[/bin/sh: </bin/sh>][/bin/sh: </bin/sh>][/bin/sh: </bin/sh>][/bin/sh: </bin/sh>]");
  for (const Attempt& a : rec.attempts) EXPECT_FALSE(a.hidden);
  // Three of the four shown calls wait (the function and both shell_run calls); the no-wait call
  // is released instead.
  EXPECT_EQ(rec.waited.size(), 3u);
  EXPECT_EQ(rec.released.size(), 1u);
  EXPECT_EQ(error_pending.load(), 0);
}

// With an error already pending, every form returns at once: the functions answer 1, nothing is
// offered, and the pending error is left as it was.
TEST_F(ShellFake, PendingErrorStartsNothing) {
  error_raise(ERR_FILE_NOT_FOUND);
  EXPECT_EQ(shell_run_exit_code(heap_var("prog")), 1);
  EXPECT_EQ(shell_run_hidden_exit_code(heap_var("prog")), 1);
  shell_run(heap_var("prog"), 1);
  shell_run_nowait(heap_var("prog"), SHELL_COMMAND_GIVEN);
  session_run_program(heap_var("prog"));
  EXPECT_TRUE(rec.attempts.empty());
  EXPECT_EQ(error_pending.load(), ERR_FILE_NOT_FOUND);
}

// With a visible console in console mode, the whole text goes straight to the interpreter, with
// none of the runtime's own offers.
TEST_F(ShellFake, ConsoleModeRunsTheTextThroughTheInterpreter) {
  option_console = 1;
  console_visible = 1;
  rec.startable = {"/bin/sh", "prog"};
  rec.exit_code = 6;
  shell_cmd_cache = 1;
  EXPECT_EQ(shell_run_exit_code(heap_var("prog a")), 6);
  EXPECT_EQ(show(rec.attempts), "[/bin/sh: </bin/sh> <-c> <prog a>]");
  // A hidden console is no console mode.
  rec.attempts.clear();
  console_visible = 0;
  EXPECT_EQ(shell_run_exit_code(heap_var("prog a")), 6);
  // With the console hidden, the usual offers come back, and "prog" starts on the second one.
  EXPECT_EQ(show(rec.attempts), "[prog a: <prog a>][prog: <prog> <a>]");
  // Restores the option so that later tests run outside console mode.
  option_console = 0;
}

TEST_F(ShellFake, ShownFormsLeaveFullScreenAndReturnToTheSameMode) {
  // The window thread: carries out full-screen requests.
  std::atomic<bool> stop{false};
  // Stands in for the window thread: exchange(-1) takes a pending request and clears it in one
  // step, so each request is carried out only once.
  std::thread window([&] {
    while (!stop) {
      int32_t r = fullscreen_state.request.exchange(-1);
      if (r >= 0) fullscreen_state.current_mode = r;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Starting in mode 2 shows both that the shown form switches to mode 0 for the wait and that it
  // returns to 2 afterwards.
  fullscreen_state.current_mode = 2;
  rec.startable = {"/bin/sh", "prog"};
  shell_cmd_cache = 1;
  shell_run(heap_var("prog"), 1);
  EXPECT_EQ(rec.full_screen_in_wait, 0);
  EXPECT_EQ(fullscreen_state.current_mode.load(), 2);
  // The hidden forms leave full screen alone.
  rec.full_screen_in_wait = 99;
  shell_run_hidden(heap_var("prog"), SHELL_COMMAND_GIVEN);
  EXPECT_EQ(rec.full_screen_in_wait, 2);
  // The thread captures stop by reference, so it is stopped and joined before the test's stack
  // goes away.
  stop = true;
  window.join();
  fullscreen_state.current_mode = 0;
}

// When neither offer starts, run-program raises the file-not-found error, does not fall back to
// the interpreter, and does not ask the program to end.
TEST_F(ShellFake, RunProgramFailureRaises53) {
  rec.startable = {};
  session_run_program(heap_var("nosuch -x"));
  EXPECT_EQ(error_pending.load(), ERR_FILE_NOT_FOUND);
  EXPECT_EQ(show(rec.attempts), "[nosuch -x: <nosuch -x>][nosuch: <nosuch> <-x>]");
  EXPECT_EQ(program_exit_requested.load(), 0);
}

TEST_F(ShellFake, RunProgramStartsAndEndsThisProgram) {
  rec.startable = {"other"};
  std::atomic<bool> started{false};
  // The statement parks its thread for good, so it runs on one of its own.
  std::thread([&] {
    started = true;
    session_run_program(heap_var("other --flag"));
  }).detach();
  ASSERT_TRUE(wait_until([] { return (thread_done_mask.load() & THREAD_DONE_PROGRAM) != 0; }));
  EXPECT_EQ(program_exit_requested.load(), 1);
  EXPECT_EQ(show(rec.attempts), "[other --flag: <other --flag>][other: <other> <--flag>]");
  // The new program is released rather than waited for, while this program is asked to exit.
  EXPECT_EQ(rec.released.size(), 1u);
  EXPECT_EQ(error_pending.load(), 0);
}

// ---- names and words ----------------------------------------------------------------------------

TEST(ShellWords, BuiltinNamesMatchTheWholeUpperCasedText) {
  // The match is on the whole text and ignores case: a trailing or leading blank, parameters, or a
  // NUL byte counted in the length all make it fail.
  const struct {
    std::string text;
    int32_t want;
  } cases[] = {{"dir", 1},       {"Dir", 1},      {"VER", 1},  {"graftabl", 1},
               {"vol", 1},       {"assoc", 1},    {"SetLocal", 1},
               {"DIR /W", 0},    {"dir ", 0},     {" dir", 0}, {"", 0},
               {"cmd", 0},       {"ls", 0},       {"setlocalx", 0},
               {"di", 0},        {std::string("dir\0", 4), 0},  // the whole text, a NUL byte too
               {std::string("VER\0X", 5), 0}};
  // Resets the runtime before string_new_copy allocates strings.
  runtime_reset();
  for (auto& c : cases) {
    // PrintToString shows embedded NUL bytes escaped, so the trace names the case.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(shell_is_builtin_text(reinterpret_cast<const uint8_t*>(c.text.data()), int32_t(c.text.size())),
              c.want);
    EXPECT_EQ(shell_is_builtin(string_new_copy(c.text.data(), uint32_t(c.text.size()))), c.want);
  }
  EXPECT_EQ(shell_is_builtin(nullptr), 0);
}

// Quotes group blanks and are removed, even in the middle of a word ("x\"y z\"w" gives "xy zw");
// an empty pair gives an empty parameter; "$", backquotes and backslashes stay as written.
TEST(ShellWords, ParametersSplitAtBlanksOutsideQuotes) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"\" a", {"", "a"}},
      {"  ", {}},
      {"$HOME `id` \\n", {"$HOME", "`id`", "\\n"}},
  };
  for (auto& c : cases) EXPECT_EQ(shell_parameters_split(c.text), c.want) << c.text;
}

// ---- real commands ------------------------------------------------------------------------------

class ShellReal : public ::testing::Test {
 protected:
  // Uses the real host functions and a fresh temporary folder for each test.
  void SetUp() override {
    runtime_text_screen_setup();
    host_process_api_reset();
    shell_state_reset();
    console_state_reset();
    dir = test_temp_dir_make("shell_");
  }
  void TearDown() override {
    // The folder is single-quoted so a blank in its path stays part of one argument to rm.
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // A missing file reads as empty text.
  std::string read(const std::string& name) {
    std::ifstream f(dir + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Writes a sh script and makes it executable (0755), so it can be started directly, not only
  // through the interpreter.
  void script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  std::string dir;
};

TEST_F(ShellReal, ExitCodes) {
  script(dir + "/code5", "exit 5");
  script(dir + "/killed", "kill -TERM $$");
  // An end by a signal is answered as 128 plus its number, so SIGTERM gives 143 on Linux; the ";"
  // case goes through the interpreter, which then kills itself.
  const struct {
    std::string command;
    int32_t want;
  } cases[] = {
      {"exit 3", 3},                                // through the interpreter
      {dir + "/killed", 128 + SIGTERM},             // ended by a signal
      {"ovr_no_such_xyz; kill -KILL $$", 128 + SIGKILL},  // the interpreter itself killed
      {"ovr_no_such_command_xyz", 127},             // the interpreter's "not found"
      {dir + "/code5", 5},                          // started directly
      {"true", 0},
      {"false", 1},
  };
  for (auto& c : cases) EXPECT_EQ(shell_run_hidden_exit_code(heap_var(c.command)), c.want) << c.command;
  // Back at 0 after every waited command has returned.
  EXPECT_EQ(shell_running.load(), 0);
}

TEST_F(ShellReal, ArgumentsReachTheProgramUnexpanded) {
  std::string folder = dir + "/my dir";
  mkdir(folder.c_str(), 0755);
  std::string out = dir + "/args";
  script(folder + "/show", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out + "'");
  // The quoted path holds a blank and starts directly, so "$HOME", the backquotes and "(x)" reach
  // the script unexpanded, as its bracketed output shows.
  std::string cmd = "\"" + folder + "/show\" one \"two words\" $HOME `id` (x)";
  EXPECT_EQ(shell_run_hidden_exit_code(heap_var(cmd)), 0);
  EXPECT_EQ(read("args"), "[one][two words][$HOME][`id`][(x)]");
}

TEST_F(ShellReal, HiddenCommandsGetNullStreamsAndDefaultSignals) {
  // This process ignores SIGINT and blocks SIGUSR1; a command starts clean.
  struct sigaction old_int;
  // The test process ignores SIGINT and blocks SIGUSR1 first, so the check shows whether the
  // started program inherits either of them.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  std::string probe = dir + "/probe";
  // The mask is read by the started program itself (exec, not a child of the
  // shell: the shell blocks signals of its own around the children it forks).
  script(probe, "readlink /proc/$$/fd/0 /proc/$$/fd/2 > '" + dir + "/fds'; exec grep -E '^Sig(Blk|Ign)' /proc/self/status > '" +
                    dir + "/sig'");
  int32_t code = shell_run_hidden_exit_code(heap_var(probe));
  // Restores the signal state before any check can fail and end the test early.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  EXPECT_EQ(code, 0);
  // The script reads its own descriptors 0 and 2 through /proc; both are /dev/null for a hidden
  // command.
  EXPECT_EQ(read("fds"), "/dev/null\n/dev/null\n");
  std::string sig = read("sig");
  EXPECT_NE(sig.find("SigBlk:\t0000000000000000"), std::string::npos) << sig;
  size_t ign_at = sig.find("SigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos);
  // Reads the 16 hex digits after "SigIgn:\t" (8 characters); bit SIGINT-1 is set when SIGINT is
  // ignored.
  unsigned long long ignored = std::stoull(sig.substr(ign_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << sig;
}

// The programs the command attempts started, in order.
std::vector<std::string> started_files;
// Wraps the real spawn and records only starts that succeed, so failed offers (pid 0) do not
// appear in started_files.
int64_t noting_spawn(const HostSpawn* s) {
  const int64_t pid = host_real_process_spawn(s);
  if (pid) started_files.push_back(s->file);
  return pid;
}

// A program that sets PATH, HOME and a variable of its own and then runs a
// command by its bare name: the command is found along the new PATH, by
// the runtime's own attempts (the whole text; the word with its parameters)
// and by the interpreter, and sees all three. The process's environment is
// left as it was, so the command's folder is on no PATH but the program's.
TEST_F(ShellReal, ACommandIsFoundOnTheProgramsPathAndSeesItsVariables) {
  const std::string bin = dir + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0777), 0);
  script(bin + "/ovr_env_dump", "cat /proc/$$/environ > '" + dir + "/env'");
  const std::string path = "PATH=" + bin + ":/usr/bin:/bin", home = "HOME=" + dir + "/home";
  // PATH is set with "=" while HOME and the new variable use a blank; the checks below expect all
  // three in the command's environment.
  environ_set(heap_var(path));
  environ_set(heap_var("HOME " + dir + "/home"));
  environ_set(heap_var("OVR_SHELL_NEW new value"));
  ASSERT_EQ(error_pending.load(), 0);
  // Needs no undoing: the next ShellReal SetUp calls host_process_api_reset.
  host_process_api.spawn = noting_spawn;
  const struct {
    const char* command;
    std::string started;  // the program that started
  } cases[] = {
      {"ovr_env_dump", "ovr_env_dump"},
      {"ovr_env_dump one two", "ovr_env_dump"},
      {"ovr_env_dump|cat", shell_interpreter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Removes the previous case's output, so an old file cannot pass for this run.
    unlink((dir + "/env").c_str());
    shell_cmd_cache = 1;
    started_files.clear();
    EXPECT_EQ(shell_run_hidden_exit_code(heap_var(c.command)), 0);
    EXPECT_EQ(started_files, std::vector<std::string>{c.started});
    std::set<std::string> seen;
    std::stringstream entries(read("env"));
    // /proc/<pid>/environ separates its entries with NUL bytes.
    for (std::string e; std::getline(entries, e, '\0');) seen.insert(e);
    ASSERT_FALSE(seen.empty()) << "the command did not run";
    EXPECT_EQ(seen.count(path), 1u);
    EXPECT_EQ(seen.count(home), 1u);
    EXPECT_EQ(seen.count("OVR_SHELL_NEW=new value"), 1u);
  }
  EXPECT_EQ(getenv("OVR_SHELL_NEW"), nullptr) << "the process environment was written";
  const char* process_path = getenv("PATH");
  EXPECT_EQ(std::string(process_path ? process_path : "").find(bin), std::string::npos);
}

// Locks around the list so it stays consistent if starts happen on more than one thread.
std::mutex pid_mutex;
std::vector<int64_t> spawned_pids;
int64_t recording_spawn(const HostSpawn* s) {
  int64_t pid = host_real_process_spawn(s);
  std::lock_guard<std::mutex> lock(pid_mutex);
  if (pid) spawned_pids.push_back(pid);
  return pid;
}

// An ended but unreaped process still has its /proc entry, so "gone" means it has been reaped.
bool is_gone(int64_t pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

// The process's state letter from /proc (Z once it has ended unreaped), 0
// when there is no such process.
char process_state(int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks or ")", so the last ")" is used; for "123 (sh)
  // Z 1 ..." the state letter two characters later is 'Z'. A missing file gives empty text and 0.
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

TEST_F(ShellReal, CommandsNotWaitedForLeaveNoZombies) {
  spawned_pids.clear();
  host_process_api.spawn = recording_spawn;
  // Skips the probe, so the three entries in spawned_pids are the three commands: "sleep 0.2"
  // starts on its second offer, "exit 0" only through the interpreter, "true" on its first.
  shell_cmd_cache = 1;
  shell_run_hidden_nowait(heap_var("sleep 0.2"), SHELL_COMMAND_GIVEN);
  shell_run_hidden(heap_var("exit 0"), SHELL_COMMAND_GIVEN | SHELL_NOWAIT);
  shell_run_nowait(heap_var("true"), SHELL_COMMAND_GIVEN | SHELL_HIDDEN);
  ASSERT_EQ(spawned_pids.size(), 3u);
  EXPECT_EQ(shell_running.load(), 0) << "nothing was waited for";
  // Every released process must be reaped without any wait, and the unreaped count must drop to 0.
  for (int64_t pid : spawned_pids) EXPECT_TRUE(wait_until([&] { return is_gone(pid); })) << pid;
  EXPECT_TRUE(wait_until([] { return host_process_unreaped() == 0; }));
}

TEST_F(ShellReal, WaitedChildIsCollectedByItsWaitNotTheReaper) {
  const char* argv[] = {"/bin/sh", "-c", "exit 9", nullptr};
  // The fields are file, argv, search and hidden: "/bin/sh" by its path, without path lookup,
  // hidden.
  HostSpawn s{"/bin/sh", argv, false, true};
  int64_t pid = host_real_process_spawn(&s);
  ASSERT_GT(pid, 0);
  // A released process being reaped meanwhile does not steal this one's status.
  // Both have ended (the waited one is left unreaped) and the released one
  // has been reaped before the wait.
  const char* argv2[] = {"/bin/sh", "-c", "exit 0", nullptr};
  HostSpawn s2{"/bin/sh", argv2, false, true};
  host_real_process_release(host_real_process_spawn(&s2));
  // The waited child is left as a zombie while the released one is reaped; its status must still
  // be there for its own wait.
  EXPECT_TRUE(wait_until([&] { return process_state(pid) == 'Z'; })) << "the child did not end";
  EXPECT_TRUE(wait_until([] { return host_process_unreaped() == 0; })) << "the released child was not reaped";
  EXPECT_EQ(host_real_process_wait(pid), 9);
  // A second wait finds nothing to collect and answers -1.
  EXPECT_EQ(host_real_process_wait(pid), -1) << "collected once";
}

TEST_F(ShellReal, ProgramsThatCannotStartAreNotStarted) {
  std::string not_exec = dir + "/plain";
  std::ofstream(not_exec) << "text\n";
  const struct {
    std::string file;
    bool search;
  } cases[] = {{"/nonexistent/prog", false}, {not_exec, false}, {"ovr_no_such_program_xyz", true}, {dir, false}};
  for (auto& c : cases) {
    const char* argv[] = {c.file.c_str(), nullptr};
    HostSpawn s{c.file.c_str(), argv, c.search, true};
    EXPECT_EQ(host_real_process_spawn(&s), 0) << c.file;
  }
}

}  // namespace
