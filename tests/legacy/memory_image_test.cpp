// Memory image files: the bytes a save writes, what a load puts where, the
// refusals that leave files and memory alone, and the file layer's errors.
#include "runtime/legacy/memory_image.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/file_statement.h"
#include "runtime/host/host_file.h"
#include "tests/support/runtime_setup.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The byte that the fixture leaves at emulated address a: neighbours differ
// and the pattern does not repeat with the 64 KB segment size.
uint8_t memory_pattern(uint32_t a) { return uint8_t(a * 7 + (a >> 8) * 13 + (a >> 16) * 5 + 1); }

// File contents that differ from the fixture's memory at every byte they
// could land on when placed at emulated address dest.
Bytes body_for(uint32_t dest, size_t n) {
  Bytes b(n);
  for (size_t k = 0; k < n; ++k) b[k] = uint8_t(~memory_pattern(uint32_t(dest + k)));
  return b;
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void put_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

Bytes get_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

StringDescriptor* temp_path(const std::string& text) {
  return string_new_copy(text.data(), uint32_t(text.size()));
}

// The conventional memory as it stands (no other thread runs meanwhile).
Bytes memory_now() {
  Bytes m(CMEM_SIZE);
  shared_read_by_writer(m.data(), conventional_memory, CMEM_SIZE);
  return m;
}

// The first emulated address where memory differs from want, or -1.
int64_t first_difference(const Bytes& want) {
  const Bytes now = memory_now();
  for (uint32_t a = 0; a < CMEM_SIZE; ++a)
    if (now[a] != want[a]) return a;
  return -1;
}

// Memory with the fixture's pattern in place, and the file statements' view
// of it: no open host file, the temporaries back at their mark.
class MemoryImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
    dir = test_temp_dir_make("memimage_");
    for (uint32_t a = 0; a < CMEM_SIZE; ++a) conventional_memory.store(a, memory_pattern(a));
    mark = string_temp_count;
  }
  void TearDown() override {
    file_close_all();
    error_state_reset();
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  static int32_t take_error() {
    const int32_t e = error_pending.load();
    error_state_reset();
    return e;
  }
  static void segment(int32_t s) {
    if (s < 0) cmem_segment_set(0, 0);
    else cmem_segment_set(s, 1);
  }
  // After every statement: its file is closed and its temporary path consumed.
  void expect_clean() const {
    EXPECT_EQ(host_file_open_count(), 0);
    EXPECT_EQ(string_temp_count, mark);
    EXPECT_STRINGS_CONSISTENT();
  }

  std::string dir;
  uint32_t mark = 0;
};

// ---- save ---------------------------------------------------------------------------------------

struct SaveCase {
  const char* name;
  int32_t segment;  // -1: the default segment
  int64_t offset;
  int64_t length;
  Bytes header;     // the 7 bytes the file must start with
  uint32_t start;   // emulated address of the saved bytes
  uint32_t count;   // bytes saved
};

const SaveCase kSaves[] = {
    {"sixteen bytes at 0x50:0x100", 0x50, 0x100, 16, {0xFD, 0x50, 0x00, 0x00, 0x01, 0x10, 0x00}, 0x600, 16},
    {"the default segment is 0x50", -1, 0x20, 2, {0xFD, 0x50, 0x00, 0x20, 0x00, 0x02, 0x00}, 0x520, 2},
    {"a whole segment is written as length 0", 0x1000, 0, 65536,
     {0xFD, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00}, 0x10000, 65536},
    {"no bytes", 0x50, 0x20, 0, {0xFD, 0x50, 0x00, 0x20, 0x00, 0x00, 0x00}, 0, 0},
    {"length -1 saves 65535 bytes", 0x2000, 0, -1, {0xFD, 0x00, 0x20, 0x00, 0x00, 0xFF, 0xFF}, 0x20000, 65535},
    {"length -65536 saves none", 0x2000, 5, -65536, {0xFD, 0x00, 0x20, 0x05, 0x00, 0x00, 0x00}, 0, 0},
    {"offset -1 is 0xFFFF", 0x3000, -1, 3, {0xFD, 0x00, 0x30, 0xFF, 0xFF, 0x03, 0x00}, 0x3FFFF, 3},
    {"offset -65536 is 0", 0x3000, -65536, 2, {0xFD, 0x00, 0x30, 0x00, 0x00, 0x02, 0x00}, 0x30000, 2},
    {"a line of the text page", 0xB800, 0xA0, 160, {0xFD, 0x00, 0xB8, 0xA0, 0x00, 0xA0, 0x00}, 0xB80A0, 160},
    {"the last bytes of memory", 0xFFFF, 0xFFFF, 4, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x00}, 0x10FFEF, 4},
};

TEST_F(MemoryImageTest, SaveWritesTheHeaderAndTheBytesReplacingTheFile) {
  for (const SaveCase& c : kSaves) {
    SCOPED_TRACE(c.name);
    const std::string file = path("save.img");
    put_file(file, Bytes(70000, 0xAA));  // a longer file to be replaced
    segment(c.segment);
    const Bytes before = memory_now();
    memory_image_save(temp_path(file), c.offset, c.length);
    EXPECT_EQ(take_error(), 0);
    Bytes want = c.header;
    want.insert(want.end(), before.begin() + c.start, before.begin() + c.start + c.count);
    const Bytes got = get_file(file);
    EXPECT_EQ(got.size(), 7u + c.count);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(first_difference(before), -1) << "a save changed memory";
    expect_clean();
  }
}

TEST_F(MemoryImageTest, SavePathSpelledWithBackslashesReachesTheFile) {
  segment(0x50);
  memory_image_save(temp_path(dir + "\\back.img"), 0x100, 16);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(get_file(path("back.img")).size(), 23u);
  expect_clean();
}

struct SaveRefusal {
  const char* name;
  int32_t segment;
  int64_t offset;
  int64_t length;
};

const SaveRefusal kSaveOverflows[] = {
    {"offset 65536", 0x50, 65536, 1},
    {"offset -65537", 0x50, -65537, 1},
    {"length 65537", 0x50, 0, 65537},
    {"length -65537", 0x50, 0, -65537},
    {"one byte past the end of memory", 0xFFFF, 0xFFFF, 5},
    {"a whole segment past the end", 0xFFFF, 0xFFF0, 65536},
    {"length -1 past the end", 0xF100, 0xFFFF, -1},
};

TEST_F(MemoryImageTest, SaveOutOfRangeIsOverflowBeforeTheFileIsOpened) {
  const std::string file = path("keep.img");
  const Bytes old = {1, 2, 3, 4, 5};
  for (const SaveRefusal& c : kSaveOverflows) {
    SCOPED_TRACE(c.name);
    put_file(file, old);
    segment(c.segment);
    memory_image_save(temp_path(file), c.offset, c.length);
    EXPECT_EQ(take_error(), ERR_OVERFLOW);
    EXPECT_TRUE(get_file(file) == old) << "the file was opened";
    memory_image_save(temp_path(path("new.img")), c.offset, c.length);
    EXPECT_EQ(take_error(), ERR_OVERFLOW);
    EXPECT_FALSE(file_exists(path("new.img")));
    expect_clean();
  }
}

TEST_F(MemoryImageTest, SaveToANameThatCannotBeOpenedIsBadFileName) {
  const std::string names[] = {
      path("missing/x.img"),  // no such folder
      dir,                    // a folder
      "SCRN:",                // the screen device
      "scrn:x.img",
      "COM1:9600,N,8,1",      // a serial port
      std::string("a\0b", 3), // a NUL inside the name
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    segment(0x50);
    memory_image_save(temp_path(name), 0, 16);
    EXPECT_EQ(take_error(), ERR_BAD_FILE_NAME);
    expect_clean();
  }
}

// A write that fails is the file layer's write error, not a success.
TEST_F(MemoryImageTest, SaveThatCannotBeWrittenRaisesTheWriteError) {
  // A full device: the header cannot be written (host failure: 75).
  segment(0x50);
  memory_image_save(temp_path("/dev/full"), 0, 16);
  EXPECT_EQ(take_error(), ERR_PATH_FILE_ACCESS);
  expect_clean();

  // The bytes lie under another handle's lock: 70.
  const std::string file = path("locked.img");
  put_file(file, Bytes(100, 0));
  file_open(heap_var(file), FILE_OPEN_BINARY, 0, 0, 1, 0, 0);
  ASSERT_EQ(take_error(), 0);
  file_lock(1, 1, 100, 3);
  ASSERT_EQ(take_error(), 0);
  memory_image_save(temp_path(file), 0, 16);
  EXPECT_EQ(take_error(), ERR_PERMISSION_DENIED);
  file_close(1, 1);
  expect_clean();
}

// The host stops a write short (here: the file size limit, 10 bytes): the
// header goes out, 3 of the 16 bytes follow, and the save raises 75.
TEST_F(MemoryImageTest, SaveCutShortByTheHostRaisesTheWriteError) {
  const std::string file = path("short.img");
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {10, 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(250);
    cmem_segment_set(0x50, 1);
    memory_image_save(string_new_copy(file.data(), uint32_t(file.size())), 0, 16);
    const int32_t e = error_pending.load();
    _exit(host_file_open_count() == 0 ? e : 251);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 250) << "could not set the file size limit";
  EXPECT_EQ(WEXITSTATUS(status), ERR_PATH_FILE_ACCESS);
  EXPECT_EQ(get_file(file).size(), 10u);
}

// ---- load ---------------------------------------------------------------------------------------

struct LoadCase {
  const char* name;
  Bytes file;
  int32_t segment;  // current segment
  int64_t offset;
  int32_t offset_given;
  int32_t error;
  uint32_t dest;    // where the bytes after the header must land
  uint32_t stored;  // how many of them
};

// A header at segment 0x3000, offset 0x10 with the given length word.
Bytes head_3000(uint8_t lo, uint8_t hi) { return {0xFD, 0x00, 0x30, 0x10, 0x00, lo, hi}; }

std::vector<LoadCase> load_cases() {
  return {
      {"to the header's place", join(head_3000(16, 0), body_for(0x30010, 16)), 0x50, 0, 0, 0, 0x30010, 16},
      {"a given offset goes to the current segment", join(head_3000(16, 0), body_for(0x40020, 16)), 0x4000,
       0x20, 1, 0, 0x40020, 16},
      {"a given offset -1 is 0xFFFF", join(head_3000(1, 0), body_for(0x4FFFF, 1)), 0x4000, -1, 1, 0, 0x4FFFF, 1},
      {"a given offset -65536 is 0", join(head_3000(2, 0), body_for(0x40000, 2)), 0x4000, -65536, 1, 0,
       0x40000, 2},
      {"length 0 with 100 bytes loads nothing", join(head_3000(0, 0), body_for(0x30010, 100)), 0x50, 0, 0, 0,
       0x30010, 0},
      {"length 0 with 65535 bytes loads nothing", join(head_3000(0, 0), body_for(0x30010, 65535)), 0x50, 0, 0,
       0, 0x30010, 0},
      {"length 0 with 65536 bytes loads them", join(head_3000(0, 0), body_for(0x30010, 65536)), 0x50, 0, 0, 0,
       0x30010, 65536},
      {"length 0 with 70000 bytes loads 65536", join(head_3000(0, 0), body_for(0x30010, 70000)), 0x50, 0, 0, 0,
       0x30010, 65536},
      {"length 0 with only the header", head_3000(0, 0), 0x50, 0, 0, 0, 0x30010, 0},
      {"bytes beyond the length stay in the file", join(head_3000(4, 0), body_for(0x30010, 9)), 0x50, 0, 0, 0,
       0x30010, 4},
      {"a short body keeps what arrived", join(head_3000(10, 0), body_for(0x30010, 4)), 0x50, 0, 0,
       ERR_BAD_FILE_MODE, 0x30010, 4},
      {"a full-length header with one byte short", join(head_3000(0xFF, 0xFF), body_for(0x30010, 65534)), 0x50,
       0, 0, ERR_BAD_FILE_MODE, 0x30010, 65534},
      {"a wrong first byte", join({0xFC, 0x00, 0x30, 0x10, 0x00, 16, 0}, body_for(0x30010, 16)), 0x50, 0, 0,
       ERR_BAD_FILE_MODE, 0, 0},
      {"a short header", {0xFD, 0x00, 0x30, 0x10}, 0x50, 0, 0, ERR_BAD_FILE_MODE, 0, 0},
      {"an empty file", {}, 0x50, 0, 0, ERR_BAD_FILE_MODE, 0, 0},
      {"the last bytes of memory", join({0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0}, body_for(0x10FFEF, 4)), 0x50, 0,
       0, 0, 0x10FFEF, 4},
      {"the header's range past the end", join({0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 5, 0}, body_for(0x10FFEF, 5)),
       0x50, 0, 0, ERR_OVERFLOW, 0, 0},
      {"a short body past the end", join({0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 16, 0}, body_for(0x10FFEF, 2)), 0x50,
       0, 0, ERR_OVERFLOW, 0, 0},
      {"length 0 past the end", join({0xFD, 0xFF, 0xFF, 0x10, 0x00, 0, 0}, body_for(0x100000, 65536)), 0x50, 0,
       0, ERR_OVERFLOW, 0, 0},
      {"a given offset past the end", join(head_3000(16, 0), body_for(0x10FFEF, 16)), 0xFFFF, 0xFFFF, 1,
       ERR_OVERFLOW, 0, 0},
      {"a given offset of 65536", join(head_3000(16, 0), body_for(0x30010, 16)), 0x50, 65536, 1, ERR_OVERFLOW,
       0, 0},
      {"a given offset of -65537", join(head_3000(16, 0), body_for(0x30010, 16)), 0x50, -65537, 1, ERR_OVERFLOW,
       0, 0},
      {"an offset not given is not checked", join(head_3000(16, 0), body_for(0x30010, 16)), 0x50, 1 << 30, 0, 0,
       0x30010, 16},
  };
}

TEST_F(MemoryImageTest, LoadPutsExactlyTheFileBytesWhereTheyBelong) {
  const std::string file = path("load.img");
  for (const LoadCase& c : load_cases()) {
    SCOPED_TRACE(c.name);
    put_file(file, c.file);
    segment(c.segment);
    Bytes want = memory_now();
    std::copy(c.file.begin() + 7, c.file.begin() + 7 + c.stored, want.begin() + c.dest);
    memory_image_load(temp_path(file), c.offset, c.offset_given);
    EXPECT_EQ(take_error(), c.error);
    EXPECT_EQ(first_difference(want), -1);
    expect_clean();
    // Put the pattern back for the next case.
    for (uint32_t k = 0; k < c.stored; ++k) conventional_memory.store(c.dest + k, memory_pattern(c.dest + k));
  }
}

TEST_F(MemoryImageTest, LoadOfAFileThatCannotBeOpenedIsFileNotFound) {
  const std::string names[] = {path("missing.img"), path("missing/x.img"), dir, "SCRN:",
                               "COM1:9600,N,8,1", std::string("a\0b", 3)};
  const Bytes before = memory_now();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    memory_image_load(temp_path(name), 0, 0);
    EXPECT_EQ(take_error(), ERR_FILE_NOT_FOUND);
    expect_clean();
  }
  EXPECT_EQ(first_difference(before), -1);
}

// A read refused by the file layer takes its mapping (a lock of another
// handle: 70), and nothing reaches memory, whether the lock covers the header
// or only the bytes after it.
TEST_F(MemoryImageTest, LoadThatCannotReadRaisesTheReadErrorAndLeavesMemory) {
  const std::string file = path("locked.img");
  put_file(file, join(head_3000(16, 0), body_for(0x30010, 16)));
  const int64_t ranges[][2] = {{1, 7}, {8, 23}, {20, 20}};
  const Bytes before = memory_now();
  for (const auto& r : ranges) {
    SCOPED_TRACE(r[0]);
    file_open(heap_var(file), FILE_OPEN_BINARY, 0, 0, 1, 0, 0);
    ASSERT_EQ(take_error(), 0);
    file_lock(1, r[0], r[1], 3);
    ASSERT_EQ(take_error(), 0);
    memory_image_load(temp_path(file), 0, 0);
    EXPECT_EQ(take_error(), ERR_PERMISSION_DENIED);
    EXPECT_EQ(first_difference(before), -1);
    file_close(1, 1);
    expect_clean();
  }
}

// ---- both ---------------------------------------------------------------------------------------

struct RoundTrip {
  const char* name;
  int32_t segment;
  int64_t offset;
  int64_t length;
  uint32_t start;
  uint32_t count;
};

const RoundTrip kRoundTrips[] = {
    {"a whole segment", 0x1000, 0, 65536, 0x10000, 65536},
    {"65535 bytes", 0x2000, 1, -1, 0x20001, 65535},
    {"sixteen bytes", 0x50, 0x100, 16, 0x600, 16},
    {"no bytes", 0x50, 0x100, 0, 0x600, 0},
};

TEST_F(MemoryImageTest, SavedImagesLoadBackToTheirPlaceWhateverTheCurrentSegment) {
  const std::string file = path("trip.img");
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    segment(c.segment);
    const Bytes saved = memory_now();
    memory_image_save(temp_path(file), c.offset, c.length);
    ASSERT_EQ(take_error(), 0);
    for (uint32_t k = 0; k < c.count; ++k) {
      conventional_memory.store(c.start + k, conventional_memory.load(c.start + k) ^ 0x5A);
    }
    segment(0xB800);
    memory_image_load(temp_path(file), 0, 0);
    EXPECT_EQ(take_error(), 0);
    EXPECT_EQ(first_difference(saved), -1);
    expect_clean();
  }
}

TEST_F(MemoryImageTest, NothingHappensWhileAnErrorIsPending) {
  const std::string image = path("image.img");
  put_file(image, join(head_3000(16, 0), body_for(0x30010, 16)));
  const Bytes before = memory_now();
  error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  StringDescriptor* p = temp_path(path("new.img"));
  memory_image_save(p, 0, 16);
  EXPECT_FALSE(file_exists(path("new.img")));
  StringDescriptor* q = temp_path(image);
  memory_image_load(q, 0, 0);
  EXPECT_EQ(first_difference(before), -1);
  EXPECT_EQ(take_error(), ERR_ILLEGAL_FUNCTION_CALL);
  // The paths were not consumed: they go with the statement's temporaries.
  EXPECT_EQ(string_temp_count, mark + 2);
  EXPECT_EQ(string_text(p), path("new.img"));
  string_temps_release(mark, 0);
  expect_clean();
}

TEST_F(MemoryImageTest, APermanentPathIsLeftAsItIs) {
  StringDescriptor* name = heap_var(path("kept.img"));
  segment(0x50);
  memory_image_save(name, 0, 16);
  EXPECT_EQ(take_error(), 0);
  memory_image_load(name, 0, 0);
  EXPECT_EQ(take_error(), 0);
  EXPECT_EQ(string_text(name), path("kept.img"));
  EXPECT_EQ(get_file(path("kept.img")).size(), 23u);
  expect_clean();
}


// ---- beside other threads ----------------------------------------------------------------------

class MemoryImageThreads : public MemoryImageTest {};

// The event thread writes the BIOS tick count every cycle: a save of the BIOS
// data reads it, and a load of the image writes it back, meanwhile. Both go
// through shared accesses (ThreadSanitizer reports any plain one), and the
// aligned tick word is read whole: each saved one is a word the writer
// stored.
TEST_F(MemoryImageThreads, SaveAndLoadOfTheBiosDataBesideItsWriter) {
  const std::string file = path("bios.img");
  const SharedMem<uint16_t> ticks = (conventional_memory + 0x46C).as<uint16_t>();
  ticks.store(0, 0x0000);  // the fixture's pattern differs between the two bytes
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Both bytes of every word alike: a torn read would show.
    for (uint32_t i = 1; !stop.load(); ++i) ticks.store(0, uint16_t((i & 0xFF) * 0x0101));
  });
  segment(0x40);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    memory_image_save(temp_path(file), 0, 256);
    ASSERT_EQ(take_error(), 0);
    const Bytes saved = get_file(file);
    ASSERT_EQ(saved.size(), 7u + 256);
    EXPECT_EQ(saved[7 + 0x6C], saved[7 + 0x6D]);
    memory_image_load(temp_path(file), 0, 0);
    EXPECT_EQ(take_error(), 0);
  }
  stop.store(true);
  writer.join();
  expect_clean();
}

}  // namespace
