// Shared pieces of the file layer tests: a fresh runtime with the file hooks
// and an empty record table, a private temporary folder, file contents in and
// out, modes taken away and given back, and a child process that runs as an
// unprivileged user.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/file_record.h"
#include "runtime/files/file_statement.h"
#include "runtime/files/files_hooks.h"
#include "tests/support/runtime_setup.h"
#include "tests/support/temp_dir.h"

// The pending error number, cleared.
inline int32_t error_take() {
  const int32_t e = error_pending.load();
  error_pending = 0;
  event_pending = 0;
  return e;
}

inline void file_put_contents(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string file_contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary string holding text (a program's file name or value).
inline StringDescriptor* text_temp(const std::string& text) {
  return string_new_copy(text.data(), uint32_t(text.size()));
}

// True when file modes do not bind this process: its effective capabilities
// (CapEff in /proc/self/status) let it read or write past them
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), as root's do.
inline bool file_modes_bypassed() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps & 0x6) != 0;  // bits 1 and 2
  }
  return geteuid() == 0;
}

// What run_unprivileged answers when the body could not run or did not end.
constexpr int UNPRIVILEGED_NO_SWITCH = -1;  // root, and the switch to nobody failed
constexpr int UNPRIVILEGED_BYPASS = -2;     // file modes do not bind the child
constexpr int UNPRIVILEGED_DIED = -3;       // the child ended on a signal

// Why a test whose body run_unprivileged could not run cannot show what it
// tests; null for an answer of the body itself (or a child that died, a
// failure of the test).
inline const char* unprivileged_cannot_show(int code) {
  switch (code) {
    case UNPRIVILEGED_NO_SWITCH:
      return "running as root, and the switch to user nobody failed: file modes would not bind the body";
    case UNPRIVILEGED_BYPASS:
      return "this process's capabilities let it read and write past file modes, which the test needs to bind it";
    default:
      return nullptr;
  }
}

// Runs body in a forked child as an unprivileged user, one whom file modes
// bind: the user the test runs as, or, when that is root, user and group
// nobody (65534). Answers the body's result (0 to 249), or one of the
// UNPRIVILEGED_ answers above.
template <typename Body>
int run_unprivileged(Body body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(250);
    if (file_modes_bypassed()) _exit(251);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return UNPRIVILEGED_DIED;
  if (WEXITSTATUS(status) == 250) return UNPRIVILEGED_NO_SWITCH;
  if (WEXITSTATUS(status) == 251) return UNPRIVILEGED_BYPASS;
  return WEXITSTATUS(status);
}

// A fresh runtime (text screen, strings, no open records) with the file
// hooks installed, and a private folder that everyone may enter.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_text_screen_setup();
    files_hooks_install();
    dir = test_temp_dir_make("files_");
    chmod(dir.c_str(), 0777);
  }
  void TearDown() override {
    file_close_all();
    error_take();
    // Every mode a test took bits from is given back first, however the test
    // ended: a folder without write access cannot be emptied by its owner.
    for (auto it = changed_modes.rbegin(); it != changed_modes.rend(); ++it)
      if (chmod(it->first.c_str(), it->second) != 0) ADD_FAILURE() << "could not give " << it->first << " its mode back";
    changed_modes.clear();
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  // Sets the mode of a file or folder of the folder; TearDown gives it back.
  void mode_change(const std::string& name, mode_t mode) {
    struct stat st {};
    ASSERT_EQ(stat(path(name).c_str(), &st), 0) << name;
    changed_modes.emplace_back(path(name), st.st_mode & 07777);
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0) << name;
  }

  // The open statement on a path of the folder; answers the error it raised.
  int32_t open_file(const std::string& name, int32_t mode, int32_t number, int32_t access = 0,
                    int32_t lock = 0, int64_t record_length = 0, int32_t length_given = 0) {
    file_open(text_temp(path(name)), mode, access, lock, number, record_length, length_given);
    return error_take();
  }

  std::string dir;
  std::vector<std::pair<std::string, mode_t>> changed_modes;  // path, mode before
};
