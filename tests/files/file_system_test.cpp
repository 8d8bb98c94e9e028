// The file system statements: delete by pattern, rename without replacing,
// directories and path tests, the listing's cells and the listing itself,
// known folders under a made-up home, and the move of chaining.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "runtime/core/program.h"
#include "runtime/files/file_system.h"
#include "runtime/host/host.h"
#include "runtime/host/host_env.h"
#include "runtime/host/host_fs.h"
#include "runtime/screen/image.h"
#include "tests/files/file_test_support.h"

namespace {

// Each case passes a name and a directory flag to dir_list_cell and compares the whole cell,
// trailing blanks included. A base is padded to eight and the part from the dot onward to four,
// and six blanks follow, which gives 18 characters. A longer ending pushes the cell wider:
// "data.json" gives 4+4 for "data", then ".json" (5) and 6 blanks, making 19.
TEST(ListingCell, LinuxNamesInTheirCells) {
  // A name of up to 11 characters with a dot: its first dot and the three
  // characters after it stand at positions 9 to 12, whatever comes before.
  struct Case {
    const char* name;
    // True selects the "<DIR>" marker in place of an ending; every directory row here yields a
    // cell of 18.
    bool directory;
    const char* cell;
  } cases[] = {
      {"A.TXT", false, "A       .TXT      "},
      {"readme", false, "readme            "},
      {"src", true, "src         <DIR> "},
      {"archive.tar.gz", false, "archive.tar.gz      "},  // longer than 11: as it is
      {"a.b.c", false, "a       .b.c      "},           // the first dot is the one laid out
      {".", true, "        .   <DIR> "},
      {"..", true, "        ..  <DIR> "},
      {".vim", false, "        .vim      "},            // a first dot first: no base
      {".bashrc", false, "        .bashrc      "},      // the rest after .bas follows on
      {"data.json", false, "data    .json      "},
      {"a.b.c.d.e.f", false, "a       .b.c.d.e.f      "},
      {"notes.", false, "notes   .         "},
      {"ABCDEFGH.TX", false, "ABCDEFGH.TX       "},      // a base of eight
      {"ABCDEFGH.TXT", false, "ABCDEFGH.TXT      "},    // 12 characters, dot ninth
      {"ABCDEFGHI.T", false, "ABCDEFGHI.T       "},     // base of nine: left-aligned
      {"x", false, "x                 "},
  };
  // Streaming the name labels a failing case with the input that broke it.
  for (const Case& c : cases) EXPECT_EQ(dir_list_cell(c.name, c.directory), c.cell) << c.name;
}

// Each row gives a pattern, a name and the expected result of host_fs_name_matches. "*.txt" fails
// on "a.txt.bak" because ".txt" must close the name, while "x.*" takes "x" but not "xy". "*?"
// fails on the empty name because "?" needs one character of its own.
TEST(NameMatch, StarAndQuestionMarkAreTheOnlyWildcards) {
  // Brackets, backslashes and the rest stand for themselves; the ".*" ending
  // also matches the names without that extension.
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"a[1].txt", "a[1].txt", true},
      {"a[1].txt", "a1.txt", false},
      {"[a-z]*", "[a-z]x", true},
      {"[a-z]*", "b.txt", false},
      {"[!a]*", "b", false},
      {"*.[ch]", "main.c", false},
      {"*.[ch]", "main.[ch]", true},
      {"a[?].txt", "a[1].txt", true},
      {"a[?].txt", "a?.txt", false},
      {"*]", "x]", true},
      {"[", "[", true},
      {"back\\slash", "back\\slash", true},
      {"back\\slash", "backslash", false},
      {"a\\*", "a\\bc", true},
      {"a\\*", "a*", false},
      {"a\\?", "a?", false},
      {"-*", "-rf", true},
      {"-?", "-r", true},
      {"*", "--", true},
      {"-*", "x-", false},
      {"*", "", true},
      {"", "", true},
      {"?", "", false},
      {"*?", "", false},
      {"**", "x", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*a", "bba", true},
      {"?.txt", "ab.txt", false},
      {"*.txt", "a.txt.bak", false},
      {"a?c", "a.c", true},
      {".*", ".hidden", true},
      {"*.*", "noext", true},
      {"*.*", "a[1]", true},
      {"x.*", "x", true},
      {"x.*", "xy", false},
      {"a[1].*", "a[1]", true},
      {"a[1].*", "a1", false},
      {"ABC", "abc", false},  // case-sensitive
  };
  // The pattern and name in the message identify which of the rows failed.
  for (const Case& c : cases)
    EXPECT_EQ(host_fs_name_matches(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
}

// file_rename_error folds several host error numbers into one runtime code: EACCES and EEXIST
// share a value, and EXDEV, EPERM, ENOTEMPTY and EISDIR share another.
TEST(RenameErrors, HostErrorsToRuntimeErrors) {
  struct Case {
    int32_t host_error;
    int32_t runtime_error;
  } cases[] = {{ENOENT, 53}, {EINVAL, 64}, {EACCES, 75}, {EEXIST, 75},
               {EXDEV, 5},   {EPERM, 5},   {ENOTEMPTY, 5}, {EISDIR, 5}};
  // Streaming the host number identifies the row on failure.
  for (const Case& c : cases) EXPECT_EQ(file_rename_error(c.host_error), c.runtime_error) << c.host_error;
}

// Fixture adding file helpers on top of FileTest's dir and path().
class FileSystem : public FileTest {
 protected:
  // Each file holds its own name as its contents, so later contents checks tell which file ended
  // up at which path.
  void make_files(std::initializer_list<const char*> names) {
    for (const char* n : names) file_put_contents(path(n), n);
  }
  // F_OK asks only whether the entry exists, not whether it can be read or written.
  bool exists(const std::string& name) { return access(path(name).c_str(), F_OK) == 0; }
};

// Every case rebuilds the same five files and the folder "sub", deletes by its pattern, then
// checks the count returned, the pending error and the sorted survivors. The "sub" case shows a
// matching directory is not deleted and counts as no match.
TEST_F(FileSystem, DeleteByPattern) {
  struct Case {
    const char* pattern;
    int64_t count;
    int32_t error;
    std::vector<std::string> left;
  } cases[] = {
      {"*.txt", 2, 0, {"b.dat", "noext", ".hidden", "sub"}},
      {"*.*", 5, 0, {"sub"}},  // names without a dot too, hidden ones included
      {"noext.*", 1, 0, {"a.txt", "c.txt", "b.dat", ".hidden", "sub"}},
      {"?.txt", 2, 0, {"b.dat", "noext", ".hidden", "sub"}},
      {"sub", 0, 53, {"a.txt", "c.txt", "b.dat", "noext", ".hidden", "sub"}},  // only a directory
      {"*.none", 0, 53, {"a.txt", "c.txt", "b.dat", "noext", ".hidden", "sub"}},
      {"b.dat", 1, 0, {"a.txt", "c.txt", "noext", ".hidden", "sub"}},
  };
  for (const Case& c : cases) {
    // The shell's * skips names starting with a dot, so .hidden is named on its own. Clearing
    // first gives each case the same starting set and removes "sub" so mkdir can make it again.
    std::system(("rm -rf '" + dir + "'/* '" + dir + "'/.hidden").c_str());
    make_files({"a.txt", "c.txt", "b.dat", "noext", ".hidden"});
    mkdir(path("sub").c_str(), 0777);
    // file_kill_matching returns how many files it removed; the pattern is a full path built by
    // path().
    EXPECT_EQ(file_kill_matching(text_temp(path(c.pattern))), c.count) << c.pattern;
    // error_take returns the pending error and leaves none behind: after a refusal is taken, the
    // next check expects 0.
    EXPECT_EQ(error_take(), c.error) << c.pattern;
    std::vector<std::string> left;
    for (const char* n : {"a.txt", "c.txt", "b.dat", "noext", ".hidden", "sub"})
      if (exists(n)) left.push_back(n);
    std::vector<std::string> want = c.left;
    // Sorting both lists makes the comparison independent of the order of the name list and of the
    // case's list.
    std::sort(want.begin(), want.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, want) << c.pattern;
  }
}

// Seven names with brackets, leading dashes and a backslash are recreated for each case. "[ab]*"
// removes nothing because no name begins with the literal "[ab]". "-*" removing two shows a
// leading dash is just part of the name.
TEST_F(FileSystem, DeleteByPatternTakesBracketsAndDashesAsThemselves) {
  const std::vector<std::string> names = {"a[1].txt", "a1.txt", "b.txt", "[a-z]b.txt", "-rf", "-x.txt",
                                          "back\\slash"};
  struct Case {
    const char* pattern;
    int64_t count;
    int32_t error;
    std::vector<std::string> gone;
  } cases[] = {
      {"a[1].txt", 1, 0, {"a[1].txt"}},
      {"[a-z]*.txt", 1, 0, {"[a-z]b.txt"}},
      {"a[?].txt", 1, 0, {"a[1].txt"}},
      {"[ab]*", 0, 53, {}},
      {"-*", 2, 0, {"-rf", "-x.txt"}},
      {"*1*", 2, 0, {"a[1].txt", "a1.txt"}},
      {"back?slash", 1, 0, {"back\\slash"}},
  };
  for (const Case& c : cases) {
    // None of these names starts with a dot, so the shell's * clears them all.
    std::system(("rm -rf '" + dir + "'/*").c_str());
    for (const std::string& n : names) file_put_contents(path(n), n);
    EXPECT_EQ(file_kill_matching(text_temp(path(c.pattern))), c.count) << c.pattern;
    EXPECT_EQ(error_take(), c.error) << c.pattern;
    for (const std::string& n : names) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), n) != c.gone.end();
      EXPECT_EQ(exists(n), !gone) << c.pattern << ": " << n;
    }
  }
}

// While unit 1 holds open.txt, the delete leaves it and raises ERR_FILE_ALREADY_OPEN; once it is
// closed, the same pattern removes it.
TEST_F(FileSystem, DeleteOfAFileThisProgramHasOpenIsRefusedWith55) {
  make_files({"open.txt"});
  // ASSERT, since the refusal checked below means nothing unless the open succeeded.
  ASSERT_EQ(open_file("open.txt", FILE_OPEN_BINARY, 1), 0);
  EXPECT_EQ(file_kill_matching(text_temp(path("*.txt"))), 0);
  EXPECT_EQ(error_take(), ERR_FILE_ALREADY_OPEN);
  EXPECT_TRUE(exists("open.txt"));
  file_close(1, 1);
  EXPECT_EQ(file_kill_matching(text_temp(path("*.txt"))), 1);
  EXPECT_EQ(error_take(), 0);
}

// Mode 0555 on the folder stops its entries from being removed. The delete must then fail with the
// same error as for an open file.
TEST_F(FileSystem, DeleteInAFolderWithoutWriteAccessIsRefusedWith55) {
  mkdir(path("locked").c_str(), 0777);
  file_put_contents(path("locked/f.txt"), "x");
  mode_change("locked", 0555);
  const std::string pattern = path("locked/*.txt");
  // The superuser ignores folder permissions, so the delete runs unprivileged. The lambda's result
  // becomes code: 0 only when nothing was deleted and ERR_FILE_ALREADY_OPEN is pending.
  const int code = run_unprivileged([&] {
    runtime_text_screen_setup();
    const int64_t n = file_kill_matching(text_temp(pattern));
    return n == 0 && error_pending.load() == ERR_FILE_ALREADY_OPEN ? 0 : 1;
  });
  // When unprivileged_cannot_show gives a reason, code cannot be judged and the test is skipped
  // rather than failed.
  if (const char* why = unprivileged_cannot_show(code)) GTEST_SKIP() << why;
  EXPECT_EQ(code, 0);
  // Checked from the test's own process once the lambda has finished.
  EXPECT_TRUE(exists("locked/f.txt"));
}

// Rename refuses an existing target and a file this program holds open, and reports a missing
// source as ERR_FILE_NOT_FOUND. The contents written by make_files show which file is where.
TEST_F(FileSystem, RenameNeverReplacesAndMapsItsErrors) {
  make_files({"old.txt", "taken.txt"});
  file_rename(text_temp(path("old.txt")), text_temp(path("taken.txt")));
  EXPECT_EQ(error_take(), ERR_PATH_FILE_ACCESS);
  // taken.txt still holds its own name, so the refused rename did not overwrite it.
  EXPECT_EQ(file_contents(path("taken.txt")), "taken.txt");
  EXPECT_TRUE(exists("old.txt"));

  file_rename(text_temp(path("missing.txt")), text_temp(path("new.txt")));
  EXPECT_EQ(error_take(), ERR_FILE_NOT_FOUND);

  ASSERT_EQ(open_file("old.txt", FILE_OPEN_BINARY, 1), 0);
  file_rename(text_temp(path("old.txt")), text_temp(path("new.txt")));
  EXPECT_EQ(error_take(), ERR_PATH_FILE_ACCESS);  // this program has it open
  file_close(1, 1);

  // After the close, the same rename goes through, and new.txt carries old.txt's contents.
  file_rename(text_temp(path("old.txt")), text_temp(path("new.txt")));
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(file_contents(path("new.txt")), "old.txt");
  EXPECT_FALSE(exists("old.txt"));

  // Program spelling: "\\" separates folders too.
  mkdir(path("d").c_str(), 0777);
  // from uses "/" while to is built with backslashes; both must reach the same folders.
  std::string from = path("new.txt"), to = dir + "\\d\\moved.txt";
  file_rename(text_temp(from), text_temp(to));
  EXPECT_EQ(error_take(), 0);
  EXPECT_TRUE(exists("d/moved.txt"));
}

TEST_F(FileSystem, DirectoriesAndPathTests) {
  dir_make(text_temp(path("d")));
  EXPECT_EQ(error_take(), 0);
  // A second make of the same folder fails with ERR_PATH_FILE_ACCESS, while a missing parent gives
  // ERR_PATH_NOT_FOUND.
  dir_make(text_temp(path("d")));
  EXPECT_EQ(error_take(), ERR_PATH_FILE_ACCESS);
  dir_make(text_temp(path("no/such/d")));
  EXPECT_EQ(error_take(), ERR_PATH_NOT_FOUND);
  file_put_contents(path("d/f"), "x");
  // d still holds d/f, so removing it is refused.
  dir_remove(text_temp(path("d")));
  EXPECT_EQ(error_take(), ERR_PATH_FILE_ACCESS);
  dir_remove(text_temp(path("missing")));
  EXPECT_EQ(error_take(), ERR_PATH_NOT_FOUND);

  struct Case {
    std::string path;
    int32_t is_file, is_directory;
  } cases[] = {{path("d"), 0, -1}, {path("d/f"), -1, 0}, {path("missing"), 0, 0}, {dir + "\\d\\f", -1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_file(text_temp(c.path)), c.is_file) << c.path;
    EXPECT_EQ(path_is_directory(text_temp(c.path)), c.is_directory) << c.path;
  }
  error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(path_is_directory(text_temp(path("d"))), 0);  // nothing while an error is pending
  EXPECT_EQ(error_take(), ERR_ILLEGAL_FUNCTION_CALL);

  char cwd[4096];
  // host_current_dir fills cwd and returns the length used, which sizes the string.
  const std::string before(cwd, host_current_dir(cwd, sizeof cwd));
  // The start directory, recorded as start-up does before it moves on.
  EXPECT_EQ(string_text_take(dir_start_get()), "") << "none recorded";
  // start_directory gets an empty descriptor and is then filled from dir_current_get, before any
  // dir_change.
  start_directory = string_new(0, false);
  string_assign(start_directory, dir_current_get());
  // After the change, dir_current_get reports d; the failed change to missing leaves it there.
  dir_change(text_temp(path("d")));
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(string_text_take(dir_current_get()), path("d"));
  dir_change(text_temp(path("missing")));
  EXPECT_EQ(error_take(), ERR_PATH_NOT_FOUND);
  // Read without taking, so its temporary flag and data pointer can be checked: a temporary whose
  // data is not start_directory's own.
  StringDescriptor* start = dir_start_get();
  EXPECT_EQ(string_text(start), before) << "the directory changes leave it";
  EXPECT_TRUE(start->temporary);
  EXPECT_NE(start->data, start_directory->data) << "a copy, not a view";
  EXPECT_EQ(string_text(start_directory), before);
  error_raise(ERR_ILLEGAL_FUNCTION_CALL);  // the directory functions do not test it
  // dir_start_get still answers while an error is pending, unlike path_is_directory above.
  EXPECT_EQ(string_text_take(dir_start_get()), before);
  EXPECT_EQ(error_take(), ERR_ILLEGAL_FUNCTION_CALL);
  // Returns the process to its former folder so later tests start where they did.
  host_change_dir(before.c_str());
}

// The text of screen row (1-based) of the destination, trailing blanks cut.
std::string screen_row(int32_t row) {
  std::string t;
  // Only the low byte of each 16-bit cell is kept as the character.
  const SharedMem<uint16_t> cells = image_cells(image_dest);
  // Cells run row after row, width per row, so 1-based row r starts at (r-1)*width; on an 80-wide
  // screen, row 2 starts at cell 80.
  for (int32_t c = 0; c < image_dest->width; c++) t += char(cells.load((row - 1) * image_dest->width + c) & 0xFF);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// The listing prints the folder on row 1, then cells four to a row, then the free space line.
TEST_F(FileSystem, ListingPrintsTheFolderTheCellsAndTheFreeSpace) {
  make_files({"a.txt", "b.dat", "c", "d.e", "e.f"});
  mkdir(path("sub").c_str(), 0777);
  char cwd[4096];
  const std::string before(cwd, host_current_dir(cwd, sizeof cwd));
  // With nullptr the current folder is listed, so the test moves into dir first.
  ASSERT_TRUE(host_change_dir(dir.c_str()));
  dir_list_print(nullptr, 0);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(screen_row(1), dir);
  // Four cells of 18 fit a line of 80; the fifth starts the next. "*"
  // matches "." and ".." as well, in byte order.
  EXPECT_EQ(screen_row(2), "        .   <DIR>         ..  <DIR> a       .txt      b       .dat");
  EXPECT_EQ(screen_row(3), "c                 d       .e        e       .f        sub         <DIR>");
  const std::string free_line = screen_row(4);
  // Only the tail " Bytes free" is fixed; stoll reads the number before it and stops at the blank.
  EXPECT_EQ(free_line.substr(free_line.size() - 11), " Bytes free");
  struct statvfs s;
  ASSERT_EQ(statvfs(dir.c_str(), &s), 0);
  const long long reported = std::stoll(free_line);
  // Space free to an ordinary user is f_bavail blocks of f_frsize bytes each.
  const long long actual = (long long)s.f_bavail * (long long)s.f_frsize;
  // Other processes may write between the listing and statvfs, hence the 64 MiB tolerance.
  EXPECT_NEAR(double(reported), double(actual), 64.0 * 1024 * 1024);

  // A folder given with its trailing separator lists that folder; no match: 53.
  file_put_contents(path("sub/inner.txt"), "x");
  // The first listing used rows 1 to 4, so this one's folder line is row 5 and its cells row 6.
  dir_list_print(text_temp(dir + "\\sub\\"), 1);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(screen_row(6), "        .   <DIR>         ..  <DIR> inner   .txt");
  // The pattern is relative to the current folder, which is still dir, and nothing there ends in
  // ".none".
  dir_list_print(text_temp("*.none"), 1);
  EXPECT_EQ(error_take(), ERR_FILE_NOT_FOUND);
  host_change_dir(before.c_str());
}

TEST_F(FileSystem, ListingPatternsTakeBracketsAsThemselves) {
  make_files({"a[1].txt", "a1.txt", "[x]", "x"});
  char cwd[4096];
  const std::string before(cwd, host_current_dir(cwd, sizeof cwd));
  ASSERT_TRUE(host_change_dir(dir.c_str()));
  struct Case {
    const char* pattern;
    const char* cells;
  } cases[] = {
      {"a[1]*", "a[1]    .txt"},
      {"[x]", "[x]"},
      {"?[1].*", "a[1]    .txt"},
  };
  // row is the folder line of the current listing; its cells are on the row after it.
  int32_t row = 1;
  for (const Case& c : cases) {
    dir_list_print(text_temp(c.pattern), 1);
    EXPECT_EQ(error_take(), 0) << c.pattern;
    EXPECT_EQ(screen_row(row + 1), c.cells) << c.pattern;
    row += 3;  // the folder, the cells, the free space
  }
  // If brackets formed a class, "[ax]*" would match "a[1].txt", "a1.txt" and "x". Taken literally,
  // no name begins with "[ax]".
  dir_list_print(text_temp("[ax]*"), 1);
  EXPECT_EQ(error_take(), ERR_FILE_NOT_FOUND);
  host_change_dir(before.c_str());
}

// The folders follow the program's variables (its environment table), not
// the process's, which the tests leave as they are: a home of the process
// would give other folders.
class KnownFolders : public FileSystem {
 protected:
  // HOME and TMPDIR point into the test folder and both XDG homes are cleared, so lookups fall
  // back to HOME-based defaults. Only the home folder itself is made.
  void SetUp() override {
    FileSystem::SetUp();
    host_env_set("HOME", path("home").c_str());
    host_env_unset("XDG_CONFIG_HOME");
    host_env_unset("XDG_DATA_HOME");
    host_env_set("TMPDIR", path("tmp").c_str());
    mkdir(path("home").c_str(), 0777);
  }
};

// In user-dirs.dirs, $HOME is expanded and an absolute path is taken, but the relative videos
// entry is ignored, so it falls back to home/Videos. Unknown and empty names give the desktop, and
// every answer ends in a backslash.
TEST_F(KnownFolders, GroupsUnderAMadeUpHome) {
  mkdir(path("home/.config").c_str(), 0777);
  file_put_contents(path("home/.config/user-dirs.dirs"),
                    "# written by xdg-user-dirs-update\n"
                    "XDG_MUSIC_DIR=\"$HOME/Sounds\"\n"
                    "XDG_PICTURES_DIR=\"" + path("pics") + "\"\n"
                    "XDG_VIDEOS_DIR=\"relative/not/taken\"\n");
  const std::string home = path("home");
  struct Case {
    const char* name;
    std::string folder;
  } cases[] = {
      {"documents", home + "/Documents\\"},
      {"My Documents", home + "/Documents\\"},
      {"TEXT", home + "/Documents\\"},
      {"music", home + "/Sounds\\"},
      {"pictures", path("pics") + "\\"},
      {"Camera Roll", path("pics") + "\\"},
      {"videos", home + "/Videos\\"},
      {"desktop", home + "/Desktop\\"},
      {"appdata", home + "/.config\\"},
      {"local data", home + "/.local/share\\"},
      {"program files", "/opt\\"},
      {"Program Files (x86)", "/opt\\"},
      {"temp", path("tmp") + "\\"},
      {"no such folder", home + "/Desktop\\"},
      {"", home + "/Desktop\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(string_text_take(dir_known_folder(text_temp(c.name))), c.folder) << c.name;
}

// Downloads is created when asked for. appdata and local data follow XDG_CONFIG_HOME and
// XDG_DATA_HOME, and temp falls back to /tmp once TMPDIR is unset; upper-case names give the same
// answers.
TEST_F(KnownFolders, DownloadsIsMadeWhenMissingAndTheOtherHomesFollowTheirVariables) {
  EXPECT_FALSE(exists("home/Downloads"));
  EXPECT_EQ(string_text_take(dir_known_folder(text_temp("DOWNLOADS"))), path("home") + "/Downloads\\");
  EXPECT_TRUE(exists("home/Downloads"));

  host_env_set("XDG_CONFIG_HOME", path("cfg").c_str());
  host_env_set("XDG_DATA_HOME", path("data").c_str());
  host_env_unset("TMPDIR");
  EXPECT_EQ(string_text_take(dir_known_folder(text_temp("APPDATA"))), path("cfg") + "\\");
  EXPECT_EQ(string_text_take(dir_known_folder(text_temp("LOCALAPPDATA"))), path("data") + "\\");
  EXPECT_EQ(string_text_take(dir_known_folder(text_temp("TEMP FILES"))), "/tmp\\");

  // With no HOME, documents falls to ".", while temp is unaffected.
  host_env_unset("HOME");
  host_env_unset("XDG_CONFIG_HOME");
  EXPECT_EQ(string_text_take(dir_known_folder(text_temp("documents"))), ".\\");  // no home, no desktop
  EXPECT_EQ(string_text_take(dir_known_folder(text_temp("temp"))), "/tmp\\");
}

// host_fs_move returns 0 or a host error number, and EEXIST instead of overwriting an existing
// target.
TEST_F(FileSystem, MoveNeverReplacesAndCopiesAcrossFileSystems) {
  // A file already at the path (another program's hand-over file) stays.
  file_put_contents(path("from"), "moved bytes");
  file_put_contents(path("to"), "old");
  EXPECT_EQ(host_fs_move(path("from").c_str(), path("to").c_str()), EEXIST);
  EXPECT_EQ(file_contents(path("to")), "old");
  EXPECT_EQ(file_contents(path("from")), "moved bytes");
  // Removing the target lets the same move succeed.
  ASSERT_EQ(unlink(path("to").c_str()), 0);
  EXPECT_EQ(host_fs_move(path("from").c_str(), path("to").c_str()), 0);
  EXPECT_EQ(file_contents(path("to")), "moved bytes");
  EXPECT_FALSE(exists("from"));

  // /dev/shm is a file system of its own on most hosts: the copy path.
  struct stat a, b;
  // Equal st_dev means the same file system, so no copy path can be reached and the rest is
  // skipped.
  if (stat("/dev/shm", &b) != 0 || stat(dir.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  // The process id in the name keeps concurrent runs apart.
  const std::string other = "/dev/shm/ovr_move_test_" + std::to_string(getpid());
  EXPECT_EQ(host_fs_move(path("to").c_str(), other.c_str()), 0);
  EXPECT_EQ(file_contents(other), "moved bytes");
  EXPECT_FALSE(exists("to"));
  // A missing source gives ENOENT before anything is written at path("x").
  EXPECT_EQ(host_fs_move((other + "_missing").c_str(), path("x").c_str()), ENOENT);

  // Across file systems too a file at the far end stays, and a link planted
  // there is not written through.
  file_put_contents(path("again"), "again");
  EXPECT_EQ(host_fs_move(path("again").c_str(), other.c_str()), EEXIST);
  EXPECT_EQ(file_contents(other), "moved bytes");
  ASSERT_EQ(unlink(other.c_str()), 0);
  // A link at the target pointing into the test folder still counts as an existing entry: EEXIST,
  // and through_link is never created.
  ASSERT_EQ(symlink(path("through_link").c_str(), other.c_str()), 0);
  EXPECT_EQ(host_fs_move(path("again").c_str(), other.c_str()), EEXIST);
  EXPECT_FALSE(exists("through_link"));
  EXPECT_EQ(file_contents(path("again")), "again");
  // The link in /dev/shm lies outside dir, so it is removed here.
  unlink(other.c_str());
}

}  // namespace
