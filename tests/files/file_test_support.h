// Shared pieces of the file layer tests: a fresh runtime with the file hooks
// and an empty record table, a private temporary folder, file contents in and
// out, and a child process that runs as an unprivileged user.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

// Runs body in a forked child that has dropped to user and group nobody
// (65534); answers the child's exit code (body's result), or -1 when the
// child could not drop its privileges or died.
template <typename Body>
int run_unprivileged(Body body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(250);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 250) return -1;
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
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  // The open statement on a path of the folder; answers the error it raised.
  int32_t open_file(const std::string& name, int32_t mode, int32_t number, int32_t access = 0,
                    int32_t lock = 0, int64_t record_length = 0, int32_t length_given = 0) {
    file_open(text_temp(path(name)), mode, access, lock, number, record_length, length_given);
    return error_take();
  }

  std::string dir;
};
