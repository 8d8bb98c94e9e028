// The user's known folders as the user-dirs.dirs file names them, read from
// a made-up home and configuration folder.
#include "runtime/host/host_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class HostUserDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ovr_host_fs_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* old = getenv(v);
      saved.push_back({v, old ? old : "", old != nullptr});
    }
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  void TearDown() override {
    for (const Saved& s : saved) {
      if (s.set) setenv(s.name, s.value.c_str(), 1);
      else unsetenv(s.name);
    }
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
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved;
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

}  // namespace
