// Chaining: the names of a chaining text, the hand-over name and the tag
// test; the stored page record that cannot overwrite what only the live
// process knows; the block reader's bounds; the receiver's folder bounds and
// command text; and the round trip through a helper program for each kind of
// screen.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/core/command_line.h"
#include "runtime/core/program.h"
#include "runtime/files/chain.h"
#include "runtime/files/connection.h"
#include "runtime/host/host.h"
#include "runtime/host/host_env.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "tests/files/chain_dump.h"
#include "tests/files/file_test_support.h"
#include "tests/support/fake_host.h"

namespace {

TEST(ChainNames, ProgramAndSourceNamesFromTheText) {
  struct Case {
    const char* text;
    const char* program;
    const char* source;
  } cases[] = {
      {"demo.bas", "demo", "demo.bas"},
      {"demo.BaS one two", "demo one two", "demo.BaS"},
      {"demo.EXE", "demo", "demo.bas"},
      {"demo extra", "demo  extra", "demo.bas"},
      {"demo", "demo", "demo.bas"},
      {"/opt/my.tools/demo.bas x", "\\opt\\my.tools\\demo x", "\\opt\\my.tools\\demo.bas"},
      {"sub/demo", "sub\\demo", "sub\\demo.bas"},
      {"demo.txt", "demo.txt", "demo.txt.bas"},
  };
  for (const Case& c : cases) {
    const ChainNames n = chain_names(c.text);
    EXPECT_EQ(n.program, c.program) << c.text;
    EXPECT_EQ(n.source, c.source) << c.text;
  }
}

TEST(ChainNames, HandOverNameFromTheClockFraction) {
  struct Case {
    double fraction;
    const char* name;
  } cases[] = {{0.05, "chain100.tmp"}, {0.5, "chain500.tmp"}, {0.0, "chain100.tmp"},
               {0.999, "chain998.tmp"}, {0.101, "chain101.tmp"}, {NAN, "chain100.tmp"}};
  for (const Case& c : cases) EXPECT_EQ(chain_file_name(c.fraction), c.name) << c.fraction;
}

TEST(ChainNames, TagTestNeedsTheMarkerChainThreeDigitsAndTmp) {
  const std::string tag = chain_tag;
  struct Case {
    std::string text;
    bool tagged;
  } cases[] = {
      {tag + "chain123.tmp", true},
      {"arg " + tag + "chain417.tmp", true},
      {tag + "chain1*3.tmp", false},  // a wildcard would reach the delete
      {tag + "chain12?.tmp", false},
      {tag + "chainabc.tmp", false},
      {"(unique-tag:=/@*$+?)chain123.tmp", false},
      {tag + "chain123.tmq", false},
      {"chain123.tmp", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(chain_command_has_tag(c.text), c.tagged) << c.text;
}

// ---- the stored page record -------------------------------------------------------------------

class ChainScreen : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    // Chaining moves hand-over files through this test program's own folder,
    // which the chaining tests of other test processes share: they take
    // turns, by a lock on a file there held for the whole test.
    char exe[4096];
    std::string own(exe, host_exe_path(exe, sizeof exe));
    own_lock = open((own.substr(0, own.rfind('/')) + "/chain_tests.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(own_lock, 0);
    ASSERT_EQ(flock(own_lock, LOCK_EX), 0);
    connection_lists_make();
    chain_started_hook = [] { started++; };
    started = 0;
    char cwd[4096];
    home = std::string(cwd, host_current_dir(cwd, sizeof cwd));
    ASSERT_TRUE(host_change_dir(dir.c_str()));
  }
  void TearDown() override {
    host_change_dir(home.c_str());
    chain_started_hook_reset();
    FileTest::TearDown();
    if (own_lock >= 0) close(own_lock);
  }
  static inline int started = 0;
  std::string home;
  int own_lock = -1;
};

TEST_F(ChainScreen, StoredRecordKeepsTheLiveFormatAndClampsCursorAndRegion) {
  ImageRecord* live = image_dest;
  const ImageRecord before = *live;
  ImageRecord stored;
  std::memset(&stored, 0xA5, sizeof stored);  // every field a hostile value
  stored.cursor_col.store(500);
  stored.cursor_row.store(-7);
  stored.region_top = 3;
  stored.region_bottom = 900;
  stored.fg_color = 14;
  stored.view_x1 = -5;
  stored.gcursor_x = NAN;
  chain_record_merge(live, stored);

  EXPECT_EQ(live->mem_lock, before.mem_lock);
  EXPECT_EQ(live->lock_id, before.lock_id);
  EXPECT_EQ(live->in_use, before.in_use);
  EXPECT_EQ(live->is_text, before.is_text);
  EXPECT_EQ(live->is_console, before.is_console);
  EXPECT_EQ(live->width, before.width);
  EXPECT_EQ(live->height, before.height);
  EXPECT_EQ(live->bytes_per_pixel, before.bytes_per_pixel);
  EXPECT_EQ(live->bits_per_pixel, before.bits_per_pixel);
  EXPECT_EQ(live->color_mask, before.color_mask);
  EXPECT_EQ(live->mode, before.mode);
  EXPECT_EQ(live->font, before.font);
  EXPECT_EQ(live->pixels, before.pixels);
  EXPECT_EQ(live->flags, before.flags);
  EXPECT_EQ(live->palette, before.palette);
  EXPECT_EQ(live->fg_color, 14u);
  EXPECT_EQ(live->cursor_col.load(), 80);
  EXPECT_EQ(live->cursor_row.load(), 1);
  EXPECT_EQ(live->region_top, 3);
  EXPECT_EQ(live->region_bottom, 25);
  EXPECT_EQ(live->view_x1, before.view_x1);    // a view outside the page is not taken
  EXPECT_EQ(live->gcursor_x, before.gcursor_x);  // nor a value that is not finite
  EXPECT_LE(live->pending_wrap.load(), 2);
  EXPECT_GE(live->print_mode, 1);
  EXPECT_LE(live->print_mode, 3);
}

// A block in memory for the reader.
struct Block {
  std::vector<uint8_t> bytes;
  size_t at = 0;
  Block& i32(int32_t v) {
    for (int i = 0; i < 4; i++) bytes.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    return *this;
  }
  Block& raw(const void* p, size_t n) {
    bytes.insert(bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return *this;
  }
  ChainSource source() {
    return ChainSource{[](void* c, uint8_t* buffer, int64_t count) {
                         auto* b = static_cast<Block*>(c);
                         int64_t i = 0;
                         for (; i < count && b->at < b->bytes.size(); i++) buffer[i] = b->bytes[b->at++];
                         return i;
                       },
                       this};
  }
};

TEST_F(ChainScreen, ReaderStopsAtValuesOutOfBounds) {
  struct Case {
    const char* what;
    Block block;
    int32_t last_tag;
  } cases[] = {
      {"page number above the page table", Block().i32(260).i32(1024).i32(511), 260},
      {"negative page number", Block().i32(260).i32(-1).i32(511), 260},
      {"image wider than the bound", Block().i32(257).i32(32).i32(CHAIN_IMAGE_SIZE_MAX + 1).i32(10).i32(511), 257},
      {"image of no height", Block().i32(257).i32(256).i32(10).i32(0).i32(511), 257},
      {"image of another mode", Block().i32(257).i32(13).i32(10).i32(10).i32(511), 257},
      {"unknown screen mode", Block().i32(256).i32(5).i32(511), 256},
      {"text size beyond the grid", Block().i32(256).i32(0).i32(258).i32(100000).i32(25).i32(511), 258},
      {"active page out of range", Block().i32(261).i32(5000).i32(0).i32(511), 261},
      {"unknown tag", Block().i32(300).i32(511), 300},
      {"empty block reads as zero", Block(), 0},
      {"a page cut short", Block().i32(260).i32(3).i32(0x07410741), 260},
      {"a palette cut short", Block().i32(262).i32(0), 262},
  };
  for (Case& c : cases) {
    runtime_text_screen_setup();
    files_hooks_install();
    const int32_t slot_before = page_slot(0);
    EXPECT_EQ(chain_screen_block_read(c.block.source()), c.last_tag) << c.what;
    EXPECT_EQ(error_take(), 0) << c.what;
    EXPECT_EQ(page_slot(0), slot_before) << c.what;
    EXPECT_EQ(screen_is_image, 0) << c.what;
  }
}

TEST_F(ChainScreen, PageRecordAndPixelsAreSizedByTheLivePage) {
  // A stored record that claims a huge page: the pixels read are the live
  // page's, the next tag is read in step.
  ImageRecord stored = *image_dest;
  stored.width = 65535;
  stored.height = 65535;
  std::vector<uint8_t> cells(80 * 25 * 2, 0x41);
  Block b;
  b.i32(260).i32(0).raw(cells.data(), cells.size()).raw(&stored, sizeof stored).i32(261).i32(0).i32(0).i32(511);
  EXPECT_EQ(chain_screen_block_read(b.source()), 511);
  EXPECT_EQ(image_dest->width, 80);
  EXPECT_EQ(image_dest->height, 25);
  EXPECT_EQ(image_dest->pixels.load(0), 0x41);
  EXPECT_EQ(error_take(), 0);
}

TEST_F(ChainScreen, PageSelectionMakesAPageThatDoesNotExistYet) {
  struct Case {
    const char* what;
    int32_t mode;
    int32_t active, visual;
  } cases[] = {
      {"mode 13, page 1 active and shown", 13, 1, 1},
      {"mode 13, page 2 active, page 0 shown", 13, 2, 0},
      {"mode 12, page 0 active, page 3 shown", 12, 0, 3},
      {"text pages", 0, 3, 5},
  };
  for (const Case& c : cases) {
    runtime_text_screen_setup();
    files_hooks_install();
    Block b;
    b.i32(256).i32(c.mode).i32(261).i32(c.active).i32(c.visual).i32(511);
    EXPECT_EQ(chain_screen_block_read(b.source()), 511) << c.what;
    EXPECT_EQ(error_take(), 0) << c.what;
    ASSERT_NE(page_slot(c.active), 0) << c.what;
    ASSERT_NE(page_slot(c.visual), 0) << c.what;
    EXPECT_EQ(image_dest->mode, c.mode) << c.what;
    EXPECT_EQ(image_dest_slot, page_slot(c.active)) << c.what;
    EXPECT_EQ(image_display_slot.load(), page_slot(c.visual)) << c.what;
  }
}

// ---- receiving --------------------------------------------------------------------------------

// Sets the command line to the words given (the program name first).
void command_line_set(std::vector<std::string>& words, std::vector<char*>& argv) {
  argv.clear();
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  command_line_init(int32_t(words.size()), argv.data());
}

TEST_F(ChainScreen, ReceiverBoundsTheFolderLengthAndKeepsTheBlockInStep) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0777), 0);
  struct Case {
    const char* what;
    int32_t length;
    std::string folder_bytes;
    bool changes_folder;
  } cases[] = {
      {"a folder", 0, dir + "/sub", true},
      {"a negative length reads as none", -12, "", false},
      {"a length of 4096 is skipped over", 4096, std::string(4096, 'x'), false},
      {"a longer one too", 70000, std::string(70000, '/'), false},
  };
  for (Case& c : cases) {
    ASSERT_TRUE(host_change_dir(dir.c_str()));
    const int32_t length = c.length ? c.length : int32_t(c.folder_bytes.size());
    Block b;
    b.i32(512).i32(length).raw(c.folder_bytes.data(), c.folder_bytes.size());
    b.i32(261).i32(0).i32(0).i32(511).i32(0);
    file_put_contents(path("chain321.tmp"), std::string(b.bytes.begin(), b.bytes.end()));
    std::vector<std::string> words = {"prog", "word", std::string(chain_tag) + "chain321.tmp"};
    std::vector<char*> argv;
    command_line_set(words, argv);

    chain_receive();
    EXPECT_EQ(error_take(), 0) << c.what;
    char cwd[4096];
    const std::string now(cwd, host_current_dir(cwd, sizeof cwd));
    EXPECT_EQ(now, c.changes_folder ? dir + "/sub" : dir) << c.what;
    EXPECT_EQ(access(path("chain321.tmp").c_str(), F_OK), -1) << c.what << ": the file is gone";
    EXPECT_EQ(string_text(command_line_text), "word") << c.what;
    EXPECT_EQ(command_arg_count(), 1) << c.what;
  }
}

TEST_F(ChainScreen, ReceiverLeavesOtherCommandTextsAlone) {
  file_put_contents(path("chain123.tmp"), "keep");
  struct Case {
    std::vector<std::string> words;
    std::string text_after;
  } cases[] = {
      {{"p", "short.tmp"}, "short.tmp"},
      {{"p", "x(unique-tag:=/@*$+-)chain123.tmq"}, "x(unique-tag:=/@*$+-)chain123.tmq"},
      {{"p", "(unique-tag:=/@*$+-)chain12*.tmp"}, "(unique-tag:=/@*$+-)chain12*.tmp"},
      {{"p", "(unique-tag:=/@*$+-)chainABC.tmp"}, "(unique-tag:=/@*$+-)chainABC.tmp"},
  };
  for (Case& c : cases) {
    std::vector<char*> argv;
    command_line_set(c.words, argv);
    chain_receive();
    EXPECT_EQ(string_text(command_line_text), c.text_after);
    EXPECT_EQ(file_contents(path("chain123.tmp")), "keep") << c.text_after;
  }
}

TEST_F(ChainScreen, ReceiverOfExactlyTheTagAndNameLeavesAnEmptyTextAndNoFile) {
  // The named file does not exist: nothing is made and nothing restored.
  std::vector<std::string> words = {"p", std::string(chain_tag) + "chain555.tmp"};
  std::vector<char*> argv;
  command_line_set(words, argv);
  chain_receive();
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(string_text(command_line_text), "");
  EXPECT_EQ(access(path("chain555.tmp").c_str(), F_OK), -1);
}

// Every entry under a folder, depth first: its kind and, for a link, where
// it points; for a file, its bytes.
std::string folder_listing(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string listing;
  for (const std::string& name : names) {
    const std::string full = folder + "/" + name;
    struct stat st {};
    lstat(full.c_str(), &st);
    listing += full;
    if (S_ISLNK(st.st_mode)) {
      char to[4096];
      const ssize_t n = readlink(full.c_str(), to, sizeof to);
      listing += " -> " + std::string(to, size_t(n > 0 ? n : 0)) + "\n";
    } else if (S_ISDIR(st.st_mode)) {
      listing += "/\n" + folder_listing(full);
    } else if (S_ISREG(st.st_mode)) {
      listing += " [" + file_contents(full) + "]\n";
    } else {
      listing += " (mode " + std::to_string(st.st_mode & S_IFMT) + ")\n";
    }
  }
  return listing;
}

// The receiver opens only a regular file under the hand-over name, for
// reading only. Anything else there is no hand-over: the program starts as
// without one (the folder and the screen as they were, no error), nothing
// is made anywhere, not even where a link points, and what was there stays
// as it was. The tag and the name come off the command text all the same.
TEST_F(ChainScreen, ReceiverTakesOnlyARegularFileAndMakesNothing) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0777), 0);
  // The user's file holds what would be a hand-over: into sub, mode 13.
  Block user;
  user.i32(512).i32(int32_t(path("sub").size())).raw(path("sub").data(), path("sub").size());
  user.i32(256).i32(13).i32(511).i32(0);
  file_put_contents(path("elsewhere/letter"), std::string(user.bytes.begin(), user.bytes.end()));
  const std::string name = path("chain124.tmp");
  struct Case {
    const char* what;
    std::function<int()> make;  // 0 when made
  } cases[] = {
      {"a dangling link", [&] { return symlink(path("elsewhere/made.tmp").c_str(), name.c_str()); }},
      {"a link to the user's file", [&] { return symlink(path("elsewhere/letter").c_str(), name.c_str()); }},
      {"a folder", [&] { return mkdir(name.c_str(), 0777); }},
      {"a named pipe, as a device", [&] { return mkfifo(name.c_str(), 0666); }},
      {"a missing file", [] { return 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.make(), 0) << strerror(errno);
    std::vector<std::string> words = {"prog", "word", std::string(chain_tag) + "chain124.tmp"};
    std::vector<char*> argv;
    command_line_set(words, argv);
    const std::string listing = folder_listing(dir);
    const std::string screen = chain_screen_dump();

    // On its own thread: an open that waits for a pipe's writer is let go
    // by one once the time-out, which only a hang reaches, has passed.
    std::atomic<bool> done{false};
    std::thread receiver([&] {
      chain_receive();
      done = true;
    });
    const bool in_time = wait_until([&] { return done.load(); }, 30000);
    if (!in_time) close(open(name.c_str(), O_WRONLY | O_NONBLOCK));
    receiver.join();
    EXPECT_TRUE(in_time) << "the receiver waited on the entry";

    EXPECT_EQ(error_take(), 0);
    char cwd[4096];
    EXPECT_EQ(std::string(cwd, host_current_dir(cwd, sizeof cwd)), dir);
    EXPECT_EQ(chain_screen_dump(), screen);
    EXPECT_EQ(folder_listing(dir), listing) << "an entry was made, changed or removed";
    EXPECT_EQ(string_text(command_line_text), "word");
    EXPECT_EQ(command_arg_count(), 1);
    ASSERT_TRUE(host_change_dir(dir.c_str()));
    if (std::system(("rm -rf '" + name + "'").c_str()) != 0) ADD_FAILURE() << "could not remove " << name;
  }
}

// ---- chaining ---------------------------------------------------------------------------------

std::vector<std::string> hand_over_files(const std::string& folder) {
  std::vector<std::string> found;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "chain", 5) == 0 && std::strstr(e->d_name, ".tmp")) found.push_back(e->d_name);
    closedir(d);
  }
  return found;
}

// The folder of this test program: the chaining program's own folder.
std::string own_folder() {
  char exe[4096];
  std::string own(exe, host_exe_path(exe, sizeof exe));
  return own.substr(0, own.rfind('/'));
}

// The hand-over files of a folder that name the given folder (other tests
// may chain through the same own folder at the same time).
std::vector<std::string> hand_over_files_naming(const std::string& folder, const std::string& named) {
  std::vector<std::string> found;
  for (const std::string& f : hand_over_files(folder))
    if (file_contents(folder + "/" + f).find(named) != std::string::npos) found.push_back(f);
  return found;
}

TEST_F(ChainScreen, FailedChainingRaises53AndLeavesNoFile) {
  // The program is neither in the target folder nor in the own one, and
  // the translator is missing: the file moved on to the own folder goes.
  chain_run(text_temp(path("missing_program") + " arg"));
  EXPECT_EQ(error_take(), ERR_FILE_NOT_FOUND);
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(hand_over_files(dir).empty());
  EXPECT_TRUE(hand_over_files_naming(own_folder(), dir).empty());
  chain_run(text_temp(""));
  EXPECT_EQ(error_take(), ERR_FILE_NOT_FOUND);
}

TEST_F(ChainScreen, LinksNamedLikeHandOverFilesAreNeverFollowed) {
  // Another user may plant links under every name the hand-over file can
  // take, in the folder it is written in and in the folder it moves to. The
  // chaining steps past them to a free name, and nothing is ever made at
  // where they point.
  ASSERT_EQ(mkdir(path("targets").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(path("sub").c_str(), 0777), 0);
  struct Case {
    const char* what;
    const char* links_in;  // folder of the test folder that holds the links
    const char* program;   // in the test folder
    int32_t free_name;     // the one name without a link, 0 for none
  } cases[] = {
      {"links where the file is written", "", "missing_program", 777},
      {"links in the target folder", "sub", "sub/missing_program", 777},
      {"every name taken", "", "missing_program", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string links = *c.links_in ? path(c.links_in) : dir;
    std::vector<std::string> planted;
    for (int32_t n = 100; n <= 998; n++) {
      if (n == c.free_name) continue;
      const std::string name = "chain" + std::to_string(n) + ".tmp";
      ASSERT_EQ(symlink(path("targets/" + name).c_str(), (links + "/" + name).c_str()), 0);
      planted.push_back(name);
    }
    started = 0;
    chain_run(text_temp(path(c.program)));
    EXPECT_EQ(error_take(), ERR_FILE_NOT_FOUND);
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(hand_over_files(path("targets")).empty()) << "made through a link";
    for (const std::string& name : planted) {
      char to[4096];
      const ssize_t n = readlink((links + "/" + name).c_str(), to, sizeof to);
      ASSERT_GT(n, 0) << name << " is no longer a link";
      EXPECT_EQ(std::string(to, size_t(n)), path("targets/" + name));
      unlink((links + "/" + name).c_str());
    }
    EXPECT_TRUE(hand_over_files(dir).empty());
    EXPECT_TRUE(hand_over_files(path("sub")).empty());
  }
}

TEST_F(ChainScreen, HandOverFileIsReadableByItsOwnerOnly) {
  // A program that leaves the file where chaining put it: beside it.
  file_put_contents(path("next"), "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(chmod(path("next").c_str(), 0755), 0);
  chain_started_pid = 0;
  chain_run(text_temp(path("next")));
  ASSERT_EQ(error_take(), 0);
  ASSERT_EQ(started, 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid_t(chain_started_pid), &status, 0), pid_t(chain_started_pid));
  const std::vector<std::string> files = hand_over_files(dir);
  ASSERT_EQ(files.size(), 1u);
  struct stat st;
  ASSERT_EQ(lstat(path(files[0]).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string bytes = file_contents(path(files[0]));
  ASSERT_GE(bytes.size(), 8 + dir.size());
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x02\x00\x00", 4));
  std::string folder = dir;  // in the program's spelling
  std::replace(folder.begin(), folder.end(), '/', '\\');
  EXPECT_EQ(bytes.substr(8, folder.size()), folder);
  EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\xff\x01\x00\x00\x00\x00\x00\x00", 8));
}

// The screens a program can hand over, each set up from a fresh text screen.
struct ScreenKind {
  const char* what;
  void (*make)();
};

void text_pages() {
  screen_set(0, 0, 2, 1, 0, SCREEN_ACTIVE_GIVEN | SCREEN_VISUAL_GIVEN);
  print_bytes(reinterpret_cast<const uint8_t*>("page two"), 8, 1);
  color_set(14, 1, 0, COLOR_FG_GIVEN | COLOR_BG_GIVEN);
  print_bytes(reinterpret_cast<const uint8_t*>("yellow"), 6, 0);
  screen_set(0, 0, 0, 0, 0, SCREEN_ACTIVE_GIVEN);
  print_bytes(reinterpret_cast<const uint8_t*>("page zero"), 9, 1);
  screen_set(0, 0, 2, 1, 0, SCREEN_ACTIVE_GIVEN | SCREEN_VISUAL_GIVEN);  // destination 2, shown 1
}

void text_43_rows() {
  screen_width_set(WIDTH_KIND_SCREEN, 80, 43, 0, 0, WIDTH_COLUMNS_GIVEN | WIDTH_ROWS_GIVEN);
  print_bytes(reinterpret_cast<const uint8_t*>("tall"), 4, 1);
}

void mode_13() {
  screen_set(13, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  for (int i = 0; i < 320 * 200; i += 7) image_dest->pixels.store(i, uint8_t(i));
  palette_entry_set(5, 0x00123456, 0, 0);
  print_bytes(reinterpret_cast<const uint8_t*>("graphics"), 8, 1);
}

void mode_12_two_pages() {
  screen_set(12, 0, 1, 0, 0, SCREEN_MODE_GIVEN | SCREEN_ACTIVE_GIVEN | SCREEN_VISUAL_GIVEN);
  for (int i = 0; i < 640 * 480; i += 13) image_dest->pixels.store(i, uint8_t(i & 15));
  image_dest->view_x1 = 10;
  image_dest->view_x2 = 100;
  image_dest->gcursor_x = 33.5f;
}

void image_32() {
  const int32_t h = image_new(200, 120, 32, 1);
  ASSERT_LT(h, -1);
  screen_set(h, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  const SharedMem<uint32_t> px = image_pixels32(image_dest);
  for (int i = 0; i < 200 * 120; i++) px.store(i, 0xFF000000u | uint32_t(i * 2654435761u >> 8));
  print_bytes(reinterpret_cast<const uint8_t*>("true colour"), 11, 1);
}

void mode_12_shown_page_one() {
  screen_set(12, 0, 0, 1, 0, SCREEN_MODE_GIVEN | SCREEN_ACTIVE_GIVEN | SCREEN_VISUAL_GIVEN);
  for (int i = 0; i < 640 * 480; i += 11) image_dest->pixels.store(i, uint8_t(i & 15));
}

// The tags of a screen block, each with its values in words ("256 13",
// "258 80x25", "260 page 1", ...); page tags are sized by the live pages.
std::vector<std::string> block_tags(const std::string& bytes) {
  std::vector<std::string> tags;
  size_t at = 0;
  auto i32 = [&]() {
    int32_t v = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    at += 4;
    return v;
  };
  while (at < bytes.size()) {
    const int32_t tag = i32();
    std::string t = std::to_string(tag);
    if (tag == 256 || tag == 259) {
      t += " " + std::to_string(i32());
    } else if (tag == 257) {
      const int32_t mode = i32();
      const int32_t w = i32();
      t += " " + std::to_string(mode) + " " + std::to_string(w) + "x" + std::to_string(i32());
    } else if (tag == 258) {
      const int32_t columns = i32();
      t += " " + std::to_string(columns) + "x" + std::to_string(i32());
    } else if (tag == 260) {
      const int32_t page = i32();
      t += " page " + std::to_string(page);
      const ImageRecord* r = image_record(page_slot(page));
      if (!r) return tags;
      at += image_pixel_bytes(r) + sizeof(ImageRecord);
    } else if (tag == 261) {
      const int32_t active = i32();
      t += " " + std::to_string(active) + " " + std::to_string(i32());
    } else if (tag == 262) {
      at += 256 * 4;
    }
    tags.push_back(t);
    if (tag == 511) break;
  }
  if (at != bytes.size()) tags.push_back("then " + std::to_string(bytes.size() - at) + " bytes more");
  return tags;
}

// The screen block through a file number: written from the live screen, read
// back by a fresh runtime into the same screen.
TEST_F(ChainScreen, ScreenBlockThroughAFileNumber) {
  struct Case {
    const char* what;
    void (*make)();
    std::vector<std::string> tags;
  } cases[] = {
      // The text screen has its eight pages from the start.
      {"80 x 25 text at mode 0, page 0 written last", [] {},
       {"256 0", "258 80x25", "259 16", "260 page 1", "260 page 2", "260 page 3", "260 page 4", "260 page 5",
        "260 page 6", "260 page 7", "260 page 0", "261 0 0", "262", "511"}},
      {"text pages, the destination written last", text_pages,
       {"256 0", "258 80x25", "259 16", "260 page 0", "260 page 1", "260 page 3", "260 page 4", "260 page 5",
        "260 page 6", "260 page 7", "260 page 2", "261 2 1", "262", "511"}},
      {"mode 12, page 0 written after page 1", mode_12_shown_page_one,
       {"256 12", "259 16", "260 page 1", "260 page 0", "261 0 1", "262", "511"}},
      {"a 32-bit image has no palette", image_32, {"257 32 200x120", "259 16", "260 page 0", "261 0 0", "511"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runtime_text_screen_setup();
    files_hooks_install();
    c.make();
    ASSERT_EQ(error_take(), 0);
    const std::string expected = chain_screen_dump();
    unlink(path("block").c_str());
    ASSERT_EQ(open_file("block", FILE_OPEN_BINARY, 3), 0);
    chain_screen_state_write(3);
    file_close(3, 1);
    ASSERT_EQ(error_take(), 0);
    EXPECT_EQ(block_tags(file_contents(path("block"))), c.tags);

    runtime_text_screen_setup();
    files_hooks_install();
    ASSERT_EQ(open_file("block", FILE_OPEN_BINARY, 7), 0);
    EXPECT_EQ(chain_screen_state_read(7), 511);
    file_close(7, 1);
    EXPECT_EQ(error_take(), 0);
    EXPECT_EQ(chain_screen_dump(), expected);
  }

  // While an error is pending neither writes nor reads anything.
  const std::string before = file_contents(path("block"));
  runtime_text_screen_setup();
  files_hooks_install();
  ASSERT_EQ(open_file("block", FILE_OPEN_BINARY, 3), 0);
  const std::string fresh = chain_screen_dump();
  error_raise(ERR_OVERFLOW);
  chain_screen_state_write(3);
  EXPECT_EQ(chain_screen_state_read(3), 0);
  EXPECT_EQ(error_take(), ERR_OVERFLOW);
  file_close(3, 1);
  EXPECT_EQ(file_contents(path("block")), before);
  EXPECT_EQ(chain_screen_dump(), fresh);
}

#ifdef OVR_CHAIN_HELPER
TEST_F(ChainScreen, RoundTripThroughAHelperProgramForEachKindOfScreen) {
  const std::string helper = OVR_CHAIN_HELPER;
  const std::string helper_folder = helper.substr(0, helper.rfind('/'));
  const ScreenKind kinds[] = {{"text pages", text_pages},
                              {"text 80 x 43", text_43_rows},
                              {"mode 13 with a palette", mode_13},
                              {"mode 12 with two pages", mode_12_two_pages},
                              {"32-bit image", image_32}};
  for (const ScreenKind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    runtime_text_screen_setup();
    files_hooks_install();
    connection_lists_make();
    chain_started_hook = [] { started++; };  // the reset put the real one back
    kind.make();
    ASSERT_EQ(error_take(), 0);
    const std::string expected = chain_screen_dump();
    const std::string dump = path("dump.txt");
    unlink(dump.c_str());
    host_env_set("OVR_CHAIN_DUMP", dump.c_str());
    started = 0;
    chain_started_pid = 0;

    chain_run(text_temp(helper + " one two"));
    ASSERT_EQ(error_take(), 0);
    ASSERT_EQ(started, 1);
    // Written here, moved beside the helper before it started: none is left
    // here at once.
    EXPECT_TRUE(hand_over_files(dir).empty());
    int status = 0;
    ASSERT_EQ(waitpid(pid_t(chain_started_pid), &status, 0), pid_t(chain_started_pid));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string got = file_contents(dump);
    EXPECT_EQ(got.substr(0, expected.size()), expected);
    EXPECT_NE(got.find("folder " + helper_folder + "\n"), std::string::npos) << got;
    EXPECT_NE(got.find("command [one two] arguments 2\n"), std::string::npos) << got;
    EXPECT_NE(got.find("error 0\n"), std::string::npos) << got;
    EXPECT_NE(got.find("hand-over file gone 1\n"), std::string::npos) << got;
  }
  host_env_unset("OVR_CHAIN_DUMP");
}

TEST_F(ChainScreen, ATargetFolderWithoutTheProgramFallsBackToTheOwnFolder) {
  // The helper lies beside this test program, not in the target folder: the
  // second launch moves the file into the own folder and starts it there;
  // the folder handed over is still the target folder.
  const std::string helper = OVR_CHAIN_HELPER;
  ASSERT_EQ(helper.substr(0, helper.rfind('/')), own_folder());
  ASSERT_TRUE(host_change_dir(home.c_str()));
  mkdir(path("target").c_str(), 0777);
  const std::string dump = path("dump.txt");
  host_env_set("OVR_CHAIN_DUMP", dump.c_str());
  chain_run(text_temp(path("target") + "/ovr_chain_helper.bas word"));
  host_env_unset("OVR_CHAIN_DUMP");
  ASSERT_EQ(error_take(), 0);
  ASSERT_EQ(started, 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid_t(chain_started_pid), &status, 0), pid_t(chain_started_pid));
  const std::string got = file_contents(dump);
  EXPECT_NE(got.find("folder " + path("target") + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("command [word] arguments 1\n"), std::string::npos) << got;
  EXPECT_NE(got.find("hand-over file gone 1\n"), std::string::npos) << got;
  EXPECT_TRUE(hand_over_files(path("target")).empty());
}
#endif

}  // namespace
