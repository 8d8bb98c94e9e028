// The user's known folders as the user-dirs.dirs file names them, read from
// a made-up home and configuration folder.
#include "runtime/host/host_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runtime/host/host_env.h"
#include "tests/host/host_interrupt_support.h"
#include "tests/support/temp_dir.h"

namespace {

class HostUserDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_temp_dir_make("host_fs_");
    // The program's variables, not the process's (which is left alone).
    host_env_take();
    host_env_set("HOME", (dir + "/home").c_str());
    host_env_set("XDG_CONFIG_HOME", dir.c_str());
  }
  void TearDown() override {
    host_env_take();
    std::remove((dir + "/user-dirs.dirs").c_str());
    rmdir(dir.c_str());
  }
  std::string music_folder(const std::string& file_text) {
    FILE* f = std::fopen((dir + "/user-dirs.dirs").c_str(), "wb");
    if (!f) return "<no file>";
    std::fwrite(file_text.data(), 1, file_text.size(), f);
    std::fclose(f);
    char buf[8192];
    const size_t n = host_fs_known_folder(HOST_FOLDER_MUSIC, buf, sizeof buf);
    return std::string(buf, n);
  }
  std::string dir;
};

TEST_F(HostUserDirs, LinesOfTheFile) {
  const std::string home = dir + "/home";
  struct Case {
    const char* what;
    std::string text;
    std::string folder;
  } cases[] = {
      {"below home", "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n", home + "/Tunes"},
      {"home alone", "XDG_MUSIC_DIR=\"$HOME\"\n", home},
      {"CR LF line ends", "XDG_MUSIC_DIR=\"$HOME/Tunes\"\r\nXDG_VIDEOS_DIR=/v\r\n", home + "/Tunes"},
      {"the last line wins", "XDG_MUSIC_DIR=/first\nXDG_MUSIC_DIR=\"/second \\\"one\\\"\"\n", "/second \"one\""},
      // Another variable that begins with HOME is no home folder.
      {"$HOME then more letters", "XDG_MUSIC_DIR=\"$HOMEWORK/tunes\"\n", home + "/Music"},
      // A quote left open ends with its line, not with the line end in it.
      {"quote left open", "XDG_MUSIC_DIR=\"$HOME/Tunes\nXDG_VIDEOS_DIR=/v\n", home + "/Tunes"},
      // A long line is one line: its tail does not set a key.
      {"long comment", "#" + std::string(4094, 'x') + "XDG_MUSIC_DIR=\"/from/a/comment\"\n", home + "/Music"},
      // The value is one word, read as a shell reads it: an unquoted one
      // ends at the first blank, where a "#" starts a comment.
      {"comment after an unquoted value", "XDG_MUSIC_DIR=/srv/music  # my music\n", "/srv/music"},
      {"blanks after an unquoted value", "XDG_MUSIC_DIR=/srv/music \t\n", "/srv/music"},
      {"comment after a quoted value", "XDG_MUSIC_DIR=\"$HOME/a b\" # the band\n", home + "/a b"},
      {"hash inside a word", "XDG_MUSIC_DIR=/srv/no#comment\n", "/srv/no#comment"},
      {"escaped blank", "XDG_MUSIC_DIR=/srv/my\\ music\n", "/srv/my music"},
      // Another word after the value makes the line a command that sets
      // nothing.
      {"a command after the value", "XDG_MUSIC_DIR=/srv/music ls\n", home + "/Music"},
      // Quoted and unquoted pieces join into one word.
      {"pieces of one word", "XDG_MUSIC_DIR=\"$HOME\"/Tunes'/ and more'\n", home + "/Tunes/ and more"},
      {"single quotes take everything as it is", "XDG_MUSIC_DIR='/srv/\\$x \"q\"'\n", "/srv/\\$x \"q\""},
      // Inside double quotes a backslash escapes only \\ \" \` and $;
      // before any other character it stays.
      {"escaped dollar is no home", "XDG_MUSIC_DIR=\"\\$HOME/Tunes\"\n", home + "/Music"},
      {"escapes inside double quotes", "XDG_MUSIC_DIR=\"/s/\\\\ \\\" \\` \\$ \\n \\a\"\n", "/s/\\ \" ` $ \\n \\a"},
      {"$HOME before a quote", "XDG_MUSIC_DIR=$HOME\"/Tunes\"\n", home + "/Tunes"},
  };
  for (const Case& c : cases) EXPECT_EQ(music_folder(c.text), c.folder) << c.what;
}

// ---- moves across file systems ----------------------------------------------------------

// A folder of the test program's own and one in /dev/shm, which is a file
// system of its own on most hosts: a move between them is a copy.
class HostFsMove : public ::testing::Test {
 protected:
  void SetUp() override {
    here = test_temp_dir_make("host_fs_move");
    char pattern[] = "/dev/shm/ovr_host_fs_move_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    there = pattern;
    struct stat a, b;
    ASSERT_EQ(stat(here.c_str(), &a), 0);
    ASSERT_EQ(stat(there.c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system";
  }
  void TearDown() override {
    for (const std::string& name : made_there) unlink((there + "/" + name).c_str());
    rmdir(there.c_str());
  }
  std::string moved_to(const std::string& name) {
    made_there.push_back(name);
    return there + "/" + name;
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string here, there;
  std::vector<std::string> made_there;
};

using HostInterruptedMove = HostFsMove;

// The source is a named pipe, whose open waits for a writer: the writer comes
// only after the open has been cut by many signals.
TEST_F(HostInterruptedMove, OpenWaitsThroughSignals) {
  const std::string from = here + "/pipe", to = moved_to("pipe");
  ASSERT_EQ(mkfifo(from.c_str(), 0600), 0);
  std::thread writer;
  int32_t error = -1;
  const int taken = while_interrupted([&] { error = host_fs_move(from.c_str(), to.c_str()); }, 20, [&] {
    writer = std::thread([&] {
      std::ofstream(from, std::ios::binary) << "through the pipe";
    });
  });
  EXPECT_GE(taken, 20);
  EXPECT_EQ(error, 0) << strerror(error);
  if (error != 0 && writer.joinable()) {
    // The move gave up: be the reader the writer waits for.
    const int unblock = open(from.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    close(unblock);
  }
  if (writer.joinable()) writer.join();
  EXPECT_EQ(contents(to), "through the pipe");
}

// Two moves on two threads at once, each of a file of many pieces whose
// bytes tell where they belong: each copy holds its own file's bytes.
using HostFsMoveThreads = HostFsMove;

TEST_F(HostFsMoveThreads, TwoCopiesAtOnceKeepTheirOwnBytes) {
  constexpr size_t SIZE = size_t(4) << 20;
  std::string bytes[2];
  for (int f = 0; f < 2; f++) {
    bytes[f].resize(SIZE);
    for (size_t i = 0; i < SIZE; i++) bytes[f][i] = char((i * 7 + size_t(f) * 101 + i / 65536) & 0xFF);
  }
  for (int round = 0; round < 3; round++) {
    std::string from[2], to[2];
    for (int f = 0; f < 2; f++) {
      const std::string name = "copy" + std::to_string(round) + "_" + std::to_string(f);
      from[f] = here + "/" + name;
      to[f] = moved_to(name);
      put(from[f], bytes[f]);
    }
    std::atomic<int> ready{0};
    int32_t error[2] = {-1, -1};
    std::thread movers[2];
    for (int f = 0; f < 2; f++) {
      movers[f] = std::thread([&, f] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();  // both start together
        error[f] = host_fs_move(from[f].c_str(), to[f].c_str());
      });
    }
    for (std::thread& t : movers) t.join();
    for (int f = 0; f < 2; f++) {
      EXPECT_EQ(error[f], 0) << "round " << round << ", file " << f;
      EXPECT_TRUE(contents(to[f]) == bytes[f]) << "round " << round << ", file " << f << " holds other bytes";
    }
  }
}

}  // namespace
