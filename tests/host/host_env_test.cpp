// The program's environment table: made from the process environment, it
// answers reads, sets and removals as the C library's environment does, it
// never writes the process environment, and the programs the program starts
// get it, looked up along its PATH as posix_spawnp looks along the
// process's.
//
// The C library's answers are taken in a child process of the test's own
// (fork), which may write its environment freely: this process may have
// other threads that read theirs.
#include "runtime/host/host_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/host/host.h"
#include "runtime/host/host_chain.h"
#include "runtime/host/host_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

// Runs fn in a child process and answers the text it returns ("<child
// failed>" when the child did not end normally).
std::string in_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string text = fn();
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(2);
      done += size_t(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char block[4096];
  for (ssize_t n; (n = read(fds[0], block, sizeof block)) != 0;) {
    if (n > 0) text.append(block, size_t(n));
    else if (errno != EINTR) break;
  }
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "<child failed>";
  return text;
}

// The process environment's entries, one a line.
std::string process_listing() {
  std::string out;
  for (char** e = environ; e && *e; e++) out += std::string(*e) + "\n";
  return out;
}

// The table's entries, one a line.
std::string table_listing() {
  std::string out;
  for (int32_t i = 0; i < host_env_count(); i++) out += std::string(host_env_entry(i)) + "\n";
  return out;
}

// The entries a process started with (its /proc environ), one a line.
std::string started_listing(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out += text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// The environment the tests start the table from: a duplicate name, an entry
// without "=", a value holding "=", odd bytes.
const std::vector<std::string> start_entries = {
    "PATH=/usr/bin:/bin", "HOME=/home/user", "DUP=first", "DUP=second", "NOEQ", "A=B=C", "\xE9T\xC9=caf\xE9", "EMPTY="};

// In a child: the process environment becomes start_entries.
void child_environment_start() {
  static std::vector<std::string> texts;
  static std::vector<char*> array;
  texts = start_entries;
  array.clear();
  for (std::string& e : texts) array.push_back(e.data());
  array.push_back(nullptr);
  clearenv();
  environ = array.data();
}

// One change to the environment: a set (value given) or a removal.
struct EnvChange {
  const char* name;
  const char* value;  // null: a removal
};

const EnvChange changes[] = {
    {"NEW", "one"},         {"HOME", "/root"},      {"DUP", "third"},   {"NOEQ", "now"},
    {"A=B", "refused"},     {"", "refused"},        {"A=B", nullptr},   {"", nullptr},
    {"GONE", nullptr},      {"\xE9T\xC9", "th\xE9"}, {"TAB\tX", "1"},    {"EMPTY", ""},
    {"NEW", "two=2 and 3"}, {"DUP", nullptr},       {"PATH", nullptr},  {"PATH", "/opt"},
    {"=", "refused"},       {"A", nullptr},         {"path", "lower"},  {"EMPTY", nullptr},
};

const char* const read_names[] = {"PATH", "path", "HOME", "DUP", "NOEQ", "A", "A=B", "B", "\xE9T\xC9",
                                  "TAB\tX", "EMPTY", "NEW", "GONE", "", "="};

// A line for a change's answer, the listing after it and every read.
std::string transcript_line(bool answer, const std::string& listing, const char* (*get)(const char*)) {
  std::string line = std::string(answer ? "ok" : "refused") + "\n" + listing;
  for (const char* name : read_names) {
    const char* v = get(name);
    line += std::string("[") + name + "] " + (v ? "=" + std::string(v) : "unset") + "\n";
  }
  return line + "--\n";
}

TEST(HostEnv, ReadsSetsAndRemovalsAnswerAsTheCLibrarysEnvironment) {
  const std::string glibc = in_child([] {
    child_environment_start();
    std::string out = transcript_line(true, process_listing(), [](const char* n) -> const char* { return getenv(n); });
    for (const EnvChange& c : changes) {
      const bool ok = c.value ? setenv(c.name, c.value, 1) == 0 : unsetenv(c.name) == 0;
      out += transcript_line(ok, process_listing(), [](const char* n) -> const char* { return getenv(n); });
    }
    return out;
  });
  ASSERT_NE(glibc, "<child failed>");
  const std::string table = in_child([] {
    child_environment_start();
    host_env_take();
    std::string out = transcript_line(true, table_listing(), host_env_get);
    for (const EnvChange& c : changes) {
      const bool ok = c.value ? host_env_set(c.name, c.value) : host_env_unset(c.name);
      out += transcript_line(ok, table_listing(), host_env_get);
    }
    return out;
  });
  EXPECT_EQ(table, glibc);
  // The transcript holds what it should: a refused set, and the order of a
  // new name after a removal.
  EXPECT_NE(glibc.find("refused\n"), std::string::npos);
  EXPECT_NE(glibc.find("path=lower\n[PATH]"), std::string::npos) << glibc;
}

// Sets and removals, many enough to grow any array several times, leave the
// process environment as it is: the array, its place and every text; and a
// change of the process environment after the table was made does not reach
// the table.
TEST(HostEnv, TheTableIsACopyAndNeverWritesTheProcessEnvironment) {
  const std::string answer = in_child([] {
    child_environment_start();
    host_env_take();
    std::string out;
    if (table_listing() != process_listing()) out += "the table is no copy:\n" + table_listing();
    char** const array = environ;
    std::vector<char*> pointers(environ, environ + start_entries.size() + 1);
    for (int i = 0; i < 2000; i++) host_env_set(("OVR_GROW_" + std::to_string(i)).c_str(), "value");
    for (int i = 0; i < 2000; i += 2) host_env_unset(("OVR_GROW_" + std::to_string(i)).c_str());
    host_env_set("HOME", "/elsewhere");
    host_env_unset("DUP");
    host_env_unset("PATH");
    if (environ != array) out += "environ moved\n";
    for (size_t i = 0; i < pointers.size(); i++)
      if (environ[i] != pointers[i]) out += "entry " + std::to_string(i) + " replaced\n";
    for (size_t i = 0; i < start_entries.size(); i++)
      if (pointers[i] != start_entries[i]) out += "entry " + std::to_string(i) + " changed\n";
    if (host_env_count() != int32_t(start_entries.size()) + 1000 - 3)
      out += "table count " + std::to_string(host_env_count()) + "\n";
    setenv("OVR_AFTER", "process", 1);
    if (host_env_get("OVR_AFTER")) out += "a process change reached the table\n";
    return out;
  });
  EXPECT_EQ(answer, "");
}

// A command, a program the program runs and the next program of a chain get
// the table, entry for entry, whatever the process environment holds.
TEST(HostEnv, ProgramsStartedGetTheTableAsTheirEnvironment) {
  const std::string dir = test_temp_dir_make("host_env_");
  const std::string answer = in_child([&] {
    child_environment_start();
    host_env_take();
    host_env_set("HOME", "/elsewhere");
    host_env_set("OVR_ADDED", "added value");
    host_env_unset("DUP");
    const std::string want = table_listing();
    std::string out;
    // The shell's own environment as it was started: the file names the
    // output file.
    const char* script = "cat /proc/$$/environ > \"$0\"";
    const std::string by_process = dir + "/process", by_chain = dir + "/chain";
    const char* argv[] = {"/bin/sh", "-c", script, by_process.c_str(), nullptr};
    int64_t pid = 0;
    const HostSpawn s{"/bin/sh", argv, false, true};
    if (host_process_start(&s, &pid) != 0 || host_real_process_wait(pid) != 0) out += "the command did not run\n";
    else if (started_listing(by_process) != want) out += "a command got:\n" + started_listing(by_process);
    char* chain_argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                          const_cast<char*>(by_chain.c_str()), nullptr};
    if (host_chain_run_wait("/bin/sh", chain_argv) != 0) out += "the chained program did not run\n";
    else if (started_listing(by_chain) != want) out += "a chained program got:\n" + started_listing(by_chain);
    return out;
  });
  EXPECT_EQ(answer, "");
}

// ---- the search along PATH ------------------------------------------------------------------

// Folders of programs named "prog" that write their folder's name to a file
// when they run, and places where a "prog" is not one that runs.
class HostEnvSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_temp_dir_make("host_env_path_");
    ran = dir + "/ran";
    for (const char* d : {"empty", "good", "other", "denied", "folder", "noprog", "here"}) mkdir((dir + "/" + d).c_str(), 0777);
    program(dir + "/good/prog", "good");
    program(dir + "/other/prog", "other");
    program(dir + "/here/prog", "here");
    program(dir + "/denied/prog", "denied");
    chmod((dir + "/denied/prog").c_str(), 0644);  // not executable
    mkdir((dir + "/folder/prog").c_str(), 0777);   // a folder of that name
    std::ofstream(dir + "/noprog/prog") << "no program: no #! line\n";
    chmod((dir + "/noprog/prog").c_str(), 0755);
    std::ofstream(dir + "/plainfile") << "a file, no folder\n";
    program(dir + "/good/" + std::string(NAME_MAX, 'n'), "long");
  }
  void program(const std::string& path, const std::string& tag) {
    std::ofstream(path) << "#!/bin/sh\necho " << tag << " >> '" << ran << "'\n";
    chmod(path.c_str(), 0755);
  }
  // What ran since the last call (the tags, one a line), and no trace left.
  std::string ran_take() {
    std::ifstream f(ran);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(ran.c_str());
    return text;
  }
  std::string dir, ran;
};

// Each case: the search path (null: PATH not set), the name, and what
// posix_spawnp answers with that PATH in the process environment: its error
// and the program that ran. The table's search must answer the same with
// that PATH in the table, whatever PATH the process has.
TEST_F(HostEnvSearch, ANameIsLookedUpAlongTheTablesPathAsPosixSpawnpWould) {
  const std::string d = dir + "/";
  const std::string long_name(NAME_MAX, 'n'), too_long(NAME_MAX + 1, 'n');
  struct Case {
    const char* what;
    std::string path;
    bool path_set;
    std::string file;
    int error;
    std::string ran;
  } cases[] = {
      {"second place", d + "empty:" + d + "good:" + d + "other", true, "prog", 0, "good\n"},
      {"first place wins", d + "other:" + d + "good", true, "prog", 0, "other\n"},
      {"past a file that may not run", d + "denied:" + d + "good", true, "prog", 0, "good\n"},
      {"past a folder of the name", d + "folder:" + d + "good", true, "prog", 0, "good\n"},
      {"past a place that is a file", d + "plainfile:" + d + "good", true, "prog", 0, "good\n"},
      {"past a missing place", d + "missing:" + d + "good", true, "prog", 0, "good\n"},
      {"a trailing slash", d + "good/", true, "prog", 0, "good\n"},
      {"only refused", d + "denied", true, "prog", EACCES, ""},
      {"refused, then missing", d + "denied:" + d + "empty", true, "prog", EACCES, ""},
      {"a folder only", d + "folder", true, "prog", EACCES, ""},
      {"missing everywhere", d + "empty:" + d + "other", true, "nothing", ENOENT, ""},
      {"a file last", d + "empty:" + d + "plainfile", true, "prog", ENOTDIR, ""},
      {"no program ends the search", d + "noprog:" + d + "good", true, "prog", ENOEXEC, ""},
      {"an empty place is the current folder", d + "empty::" + d + "good", true, "prog", 0, "here\n"},
      {"a leading colon", ":" + d + "good", true, "prog", 0, "here\n"},
      {"a trailing colon", d + "empty:", true, "prog", 0, "here\n"},
      {"an empty PATH", "", true, "prog", 0, "here\n"},
      {"a name with a slash is not looked up", d + "good", true, "./prog", 0, "here\n"},
      {"a path with a slash", d + "other", true, d + "good/prog", 0, "good\n"},
      {"a relative path with a slash", d + "good", true, "../good/prog", 0, "good\n"},
      {"an empty name", d + "good", true, "", ENOENT, ""},
      {"a long name", d + "good", true, long_name, 0, "long\n"},
      {"too long a name", d + "good", true, too_long, ENAMETOOLONG, ""},
      {"no PATH: the default places", "", false, "true", 0, ""},
      {"no PATH: not there", "", false, "prog", ENOENT, ""},
  };
  ASSERT_TRUE(host_change_dir((dir + "/here").c_str()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* argv[] = {c.file.c_str(), nullptr};
    // posix_spawnp itself, with the case's PATH in a child's process
    // environment; the program's exit code is part of the answer.
    const std::string glibc = in_child([&] {
      if (c.path_set) setenv("PATH", c.path.c_str(), 1);
      else unsetenv("PATH");
      pid_t pid = 0;
      const int error = posix_spawnp(&pid, c.file.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ);
      int status = -1;
      if (error == 0) waitpid(pid, &status, 0);
      return std::to_string(error) + " " + std::to_string(status);
    });
    const std::string glibc_ran = ran_take();
    EXPECT_EQ(glibc, std::to_string(c.error) + (c.error ? " -1" : " 0")) << "posix_spawnp answered otherwise";
    EXPECT_EQ(glibc_ran, c.ran) << "posix_spawnp ran another program";

    // The table's search, with a PATH in the process environment that
    // would find another program (or none).
    const std::string table = in_child([&] {
      setenv("PATH", (d + "other:" + d + "denied").c_str(), 1);
      host_env_take();
      if (c.path_set) host_env_set("PATH", c.path.c_str());
      else host_env_unset("PATH");
      int64_t pid = 0;
      const HostSpawn s{c.file.c_str(), argv, true, false};
      const int error = host_process_start(&s, &pid);
      const int status = error == 0 ? host_real_process_wait(pid) << 8 : -1;
      return std::to_string(error) + " " + std::to_string(status);
    });
    EXPECT_EQ(table, glibc);
    EXPECT_EQ(ran_take(), glibc_ran);
  }
}

}  // namespace
