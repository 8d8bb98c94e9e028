// The record layer: slots and serials, file numbers, opening with each
// disposition and the fall-back, the host error mapping, sharing, locks,
// short reads and the look ahead of the statements that read on.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <utility>
#include <vector>

#include "runtime/host/host_file.h"
#include "tests/files/file_test_support.h"

namespace {

using RecordTest = FileTest;

// Opens a path given as a string's bytes and returns a slot index, or a negative status on
// failure. Access 1 reads, 2 writes and 3 does both; deny 1 refuses readers, 2 writers and 3 both.
int32_t open_path(const std::string& p, int32_t access, int32_t deny, int32_t disposition,
                  bool fall_back = false) {
  return file_record_open_bytes(reinterpret_cast<const uint8_t*>(p.data()), int64_t(p.size()), access,
                                deny, disposition, fall_back);
}

// Opening gives slot 0 serial 1, then slot 1 serial 2; after both close, slot 1 returns first with
// serial 3, then slot 0 with serial 4.
TEST_F(RecordTest, SlotsAreReusedMostRecentFirstWithNewSerials) {
  file_put_contents(path("a"), "x");
  const int32_t first = open_path(path("a"), 1, 0, HOST_FILE_OPEN_EXISTING);
  ASSERT_EQ(first, 0);
  EXPECT_EQ(file_records[0].serial, 1u);
  const int32_t second = open_path(path("a"), 1, 0, HOST_FILE_OPEN_EXISTING);
  ASSERT_EQ(second, 1);
  EXPECT_EQ(file_record_close(first), 0);
  EXPECT_EQ(file_record_close(second), 0);
  // The slot released last comes back first, zeroed, with the next serial.
  EXPECT_EQ(open_path(path("a"), 1, 0, HOST_FILE_OPEN_EXISTING), 1);
  EXPECT_EQ(file_records[1].serial, 3u);
  EXPECT_EQ(open_path(path("a"), 1, 0, HOST_FILE_OPEN_EXISTING), 0);
  EXPECT_EQ(file_records[0].serial, 4u);
  // The table still holds two slots, because it grows only when no released slot is waiting.
  EXPECT_EQ(file_record_count, 2);
}

TEST_F(RecordTest, FileNumbersAreStoredSparsely) {
  // Zero and negative numbers give FILE_BAD_RECORD, while a positive number with nothing bound to
  // it gives 0.
  EXPECT_EQ(file_number_check(0), FILE_BAD_RECORD);
  EXPECT_EQ(file_number_check(-5), FILE_BAD_RECORD);
  EXPECT_EQ(file_number_check(300), 0);
  EXPECT_EQ(file_number_highest(), 300);
  EXPECT_EQ(file_number_next_free(), 1);

  file_put_contents(path("a"), "x");
  const int32_t huge = 2000000000;
  ASSERT_EQ(open_file("a", FILE_OPEN_INPUT, huge), 0);
  ASSERT_EQ(open_file("a", FILE_OPEN_INPUT, 1), 0);
  ASSERT_EQ(open_file("a", FILE_OPEN_INPUT, 2), 0);
  // A bound number checks as 1; next_free skips the bound 1 and 2 and gives 3, whatever the
  // highest number is.
  EXPECT_EQ(file_number_check(huge), 1);
  EXPECT_EQ(file_number_next_free(), 3);
  EXPECT_EQ(file_number_highest(), huge);
  // The number-to-record lookup and the record's own file_number field agree, even for a number
  // near the top of the int32 range.
  EXPECT_EQ(file_records[file_number_record(huge)].file_number, huge);

  // Closing everything visits the bound numbers only: a walk over two
  // thousand million numbers would not end in time.
  const auto start = std::chrono::steady_clock::now();
  file_close_all();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(file_number_check(huge), 0);
  EXPECT_EQ(file_number_check(1), 0);
  // Every host handle opened above was closed by file_close_all.
  EXPECT_EQ(host_file_open_count(), 0);
}

TEST_F(RecordTest, ScreenDeviceOpensByNameAndReleasesOnce) {
  // The name is matched as "SCRN:" with any letter case, and anything after the colon is ignored.
  for (const char* name : {"SCRN:", "scrn:", "ScRn:whatever"}) {
    const int32_t index = open_path(name, 3, 0, HOST_FILE_OPEN_ALWAYS);
    ASSERT_GE(index, 0) << name;
    EXPECT_EQ(file_records[index].screen_device, 1);
    // The screen device has no host handle (-1), so a size request on it gives FILE_BAD_ARGUMENT.
    EXPECT_EQ(file_os_handles[index], -1);
    EXPECT_EQ(file_record_size(index), FILE_BAD_ARGUMENT);
    EXPECT_EQ(file_record_close(index), 0);
  }
  EXPECT_EQ(open_path("SCRN", 1, 0, HOST_FILE_OPEN_EXISTING), FILE_NOT_FOUND);  // no colon: a disk file

  // A second release finds nothing: the slot is not pushed twice, so two
  // new records get two different slots.
  const int32_t screen = open_path("SCRN:", 3, 0, HOST_FILE_OPEN_ALWAYS);
  EXPECT_EQ(file_record_release(screen), 0);
  EXPECT_EQ(file_record_release(screen), FILE_BAD_RECORD);
  const int32_t a = file_record_alloc();
  const int32_t b = file_record_alloc();
  EXPECT_NE(a, b);
}

// A record index is valid while its record is open or is the screen device,
// and only inside the table.
TEST_F(RecordTest, ValidIndicesAreOpenRecordsAndTheScreenDevice) {
  file_put_contents(path("a"), "x");
  const int32_t disk = open_path(path("a"), 1, 0, HOST_FILE_OPEN_EXISTING);
  const int32_t closed = open_path(path("a"), 1, 0, HOST_FILE_OPEN_EXISTING);
  const int32_t screen = open_path("SCRN:", 3, 0, HOST_FILE_OPEN_ALWAYS);
  const int32_t released_screen = open_path("SCRN:", 3, 0, HOST_FILE_OPEN_ALWAYS);
  ASSERT_GE(disk, 0);
  ASSERT_GE(closed, 0);
  ASSERT_GE(screen, 0);
  ASSERT_GE(released_screen, 0);
  // It is allocated after the four opens, so it takes a fresh slot and is never opened.
  const int32_t allocated = file_record_alloc();  // zeroed: neither open nor the screen
  ASSERT_EQ(file_record_close(closed), 0);
  ASSERT_EQ(file_record_release(released_screen), 0);
  struct Case {
    const char* what;
    int32_t index;
    bool valid;
  } cases[] = {
      {"an open disk file", disk, true},
      {"the screen device", screen, true},
      {"a closed disk file", closed, false},
      {"a released screen device", released_screen, false},
      {"a record not opened", allocated, false},
      {"a negative index", -1, false},
      {"the first index past the table", file_record_count, false},
      {"far past the table", INT32_MAX, false},
  };
  for (const Case& c : cases) EXPECT_EQ(file_record_valid(c.index), c.valid) << c.what;
  file_record_close(disk);
  file_record_close(screen);
}

// Each disposition, with and without the fall-back, on a missing, an empty
// and a non-empty file: the status, and the file's bytes afterwards ("-" for
// no file).
TEST_F(RecordTest, DispositionsByFileState) {
  // Each row gives the status and the bytes left afterwards. EXISTING fails on a missing file,
  // ALWAYS creates a missing file and keeps an existing one's bytes, and CREATE_TRUNCATE always
  // ends with an empty file.
  enum State { MISSING, EMPTY, FULL };
  struct Case {
    int32_t disposition;
    bool fall_back;
    State state;
    bool opens;
    const char* after;
  };
  const Case cases[] = {
      {HOST_FILE_OPEN_EXISTING, false, MISSING, false, "-"},
      {HOST_FILE_OPEN_EXISTING, false, EMPTY, true, ""},
      {HOST_FILE_OPEN_EXISTING, false, FULL, true, "0123456789"},
      {HOST_FILE_OPEN_ALWAYS, false, MISSING, true, ""},
      {HOST_FILE_OPEN_ALWAYS, false, EMPTY, true, ""},
      {HOST_FILE_OPEN_ALWAYS, false, FULL, true, "0123456789"},
      {HOST_FILE_CREATE_TRUNCATE, false, MISSING, true, ""},
      {HOST_FILE_CREATE_TRUNCATE, false, EMPTY, true, ""},
      {HOST_FILE_CREATE_TRUNCATE, false, FULL, true, ""},
      {HOST_FILE_OPEN_ALWAYS, true, MISSING, true, ""},
      {HOST_FILE_OPEN_ALWAYS, true, EMPTY, true, ""},
      {HOST_FILE_OPEN_ALWAYS, true, FULL, true, "0123456789"},
  };
  for (const Case& c : cases) {
    const std::string p = path("k");
    // Removing the file first lets each row set its own starting state; removing a missing file is
    // harmless here.
    unlink(p.c_str());
    if (c.state != MISSING) file_put_contents(p, c.state == FULL ? "0123456789" : "");
    const int32_t index = open_path(p, 3, 0, c.disposition, c.fall_back);
    EXPECT_EQ(index >= 0, c.opens) << c.disposition << "/" << c.fall_back << "/" << c.state;
    if (!c.opens) {
      EXPECT_EQ(index, FILE_NOT_FOUND);
    }
    if (index >= 0) {
      // Every open starts at position 0, even ALWAYS on a full file, and access 3 gives both read
      // and write.
      EXPECT_EQ(file_records[index].position, 0);
      EXPECT_EQ(file_records[index].can_read, 1);
      EXPECT_EQ(file_records[index].can_write, 1);
      file_record_close(index);
    }
    // access with F_OK tells a missing file ("-") from an empty one ("").
    const std::string after = access(p.c_str(), F_OK) == 0 ? file_contents(p) : "-";
    EXPECT_EQ(after, c.after) << c.disposition << "/" << c.fall_back << "/" << c.state;
  }
}

TEST_F(RecordTest, FolderSeparators) {
  file_put_contents(path("keep"), "abc");
  int32_t index;
  // Backslashes are the program's folder separators.
  std::string spelled = path("keep");
  // Each '/' of the host path becomes '\\' before the open, and the file is still found.
  for (char& c : spelled)
    if (c == '/') c = '\\';
  index = open_path(spelled, 1, 0, HOST_FILE_OPEN_EXISTING);
  EXPECT_GE(index, 0);
}

// A missing folder gives FILE_PATH_NOT_FOUND even with HOST_FILE_OPEN_ALWAYS, which would
// otherwise create the file. A folder opened as a file gives FILE_ACCESS_DENIED, and an empty name
// gives FILE_NOT_FOUND.
TEST_F(RecordTest, HostErrorsMapToStatusCodes) {
  file_put_contents(path("plain"), "x");
  mkdir(path("folder").c_str(), 0777);
  struct Case {
    std::string name;
    int32_t access;
    int32_t disposition;
    int32_t status;
  };
  const Case cases[] = {
      {path("missing"), 1, HOST_FILE_OPEN_EXISTING, FILE_NOT_FOUND},
      {path("nofolder/x"), 1, HOST_FILE_OPEN_EXISTING, FILE_PATH_NOT_FOUND},
      {path("nofolder/x"), 2, HOST_FILE_OPEN_ALWAYS, FILE_PATH_NOT_FOUND},
      {path("plain/x"), 1, HOST_FILE_OPEN_EXISTING, FILE_PATH_NOT_FOUND},  // a file as folder
      {path("folder"), 1, HOST_FILE_OPEN_EXISTING, FILE_ACCESS_DENIED},
      {path("folder"), 3, HOST_FILE_OPEN_ALWAYS, FILE_ACCESS_DENIED},
      {"", 1, HOST_FILE_OPEN_EXISTING, FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_path(c.name, c.access, 0, c.disposition), c.status) << c.name;
  }
  // Every failed open gave its slot back.
  EXPECT_EQ(file_record_count, 1);
  EXPECT_EQ(host_file_open_count(), 0);
}

TEST_F(RecordTest, AccessDeniedAndReadOnlyFallbackAsUnprivilegedUser) {
  file_put_contents(path("ro"), "data");
  mode_change("ro", 0444);
  file_put_contents(path("wo"), "data");
  mode_change("wo", 0222);
  const std::string ro = path("ro"), wo = path("wo");
  // A root user is not held back by permission bits, so the checks run through run_unprivileged.
  // Return codes 1 to 5 each name the check that failed.
  const int code = run_unprivileged([&] {
    if (open_path(ro, 3, 0, HOST_FILE_OPEN_ALWAYS) != FILE_ACCESS_DENIED) return 1;
    if (open_path(ro, 2, 0, HOST_FILE_CREATE_TRUNCATE) != FILE_ACCESS_DENIED) return 2;
    // Falls back to read only, then to write only.
    const int32_t r = open_path(ro, 3, 0, HOST_FILE_OPEN_ALWAYS, true);
    if (r < 0 || file_records[r].can_read != 1 || file_records[r].can_write != 0) return 3;
    const int32_t w = open_path(wo, 3, 0, HOST_FILE_OPEN_ALWAYS, true);
    if (w < 0 || file_records[w].can_read != 0 || file_records[w].can_write != 1) return 4;
    if (file_contents(ro) != "data") return 5;  // nothing was emptied
    return 0;
  });
  // When the run cannot show the behaviour, the test is skipped instead of failing.
  if (const char* why = unprivileged_cannot_show(code)) GTEST_SKIP() << why;
  EXPECT_EQ(code, 0);
}

// Reading 10 bytes at position 5 of an 8-byte file gets the 3 bytes FGH and zeroes the other 7. It
// leaves the position at 8 and sets the end-of-file flag, which a seek clears.
TEST_F(RecordTest, ShortReadZeroFillsAndSetsEndOfFile) {
  file_put_contents(path("eight"), "ABCDEFGH");
  const int32_t index = open_path(path("eight"), 1, 0, HOST_FILE_OPEN_EXISTING);
  uint8_t buf[10];
  // Filling with 0x55 first makes the zero fill visible.
  memset(buf, 0x55, sizeof buf);
  EXPECT_EQ(file_record_read(index, 5, buf, 10), FILE_SHORT_READ);
  EXPECT_EQ(file_record_last_read_count(), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "FGH");
  for (int i = 3; i < 10; ++i) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(file_record_position(index), 8);
  EXPECT_EQ(file_record_eof_flag(index), 1);
  EXPECT_EQ(file_record_at_end(index), 1);
  EXPECT_EQ(file_record_seek(index, 0), 0);
  EXPECT_EQ(file_record_eof_flag(index), 0);

  EXPECT_EQ(file_record_read(index, 8, buf, 10), FILE_SHORT_READ);
  // Position -1 means the current position; a read of zero bytes succeeds and clears the
  // end-of-file flag.
  EXPECT_EQ(file_record_read(index, -1, buf, 0), FILE_OK);  // a count of 0 clears the flag
  EXPECT_EQ(file_record_eof_flag(index), 0);
  EXPECT_EQ(file_record_read(index, -1, buf, -1), FILE_BAD_ARGUMENT);
  EXPECT_EQ(file_record_seek(index, -1), FILE_BAD_ARGUMENT);
  EXPECT_EQ(file_record_write(index, -1, buf, 1), FILE_NOT_ALLOWED);  // read access only
  EXPECT_EQ(file_record_read(99, -1, buf, 1), FILE_BAD_RECORD);
  // A failed read resets the last read count to 0.
  EXPECT_EQ(file_record_last_read_count(), 0);
}

TEST_F(RecordTest, WritesGoStraightToTheHost) {
  const int32_t index = open_path(path("w"), 3, 0, HOST_FILE_OPEN_ALWAYS);
  EXPECT_EQ(file_record_write(index, -1, reinterpret_cast<const uint8_t*>("hello"), 5), 0);
  EXPECT_EQ(file_contents(path("w")), "hello");  // no buffer of the layer's own
  // Writing "EL" at an explicit position 1 overwrites bytes 1 and 2 and leaves the position at 1 +
  // 2 = 3.
  EXPECT_EQ(file_record_write(index, 1, reinterpret_cast<const uint8_t*>("EL"), 2), 0);
  EXPECT_EQ(file_record_position(index), 3);
  EXPECT_EQ(file_contents(path("w")), "hELlo");
  EXPECT_EQ(file_record_write(index, -1, nullptr, -1), FILE_BAD_ARGUMENT);
}

// Two opens of one file: the second is refused when it wants what the first
// denies or denies what the first holds.
TEST_F(RecordTest, SharingMatrix) {
  file_put_contents(path("s"), "shared");
  struct Case {
    int32_t access1, deny1, access2, deny2;
    bool allowed;
  };
  // Example rows: {1,2,2,0} fails because the first denies writing and the second wants it,
  // {2,0,1,2} fails because the second denies writing that the first holds, and {1,0,2,2} passes
  // because the first only reads.
  const Case cases[] = {
      {1, 0, 1, 0, true},  {1, 0, 2, 0, true},  {3, 0, 3, 0, true},
      {1, 1, 1, 0, false}, {1, 1, 2, 0, true},  {1, 2, 2, 0, false}, {1, 2, 1, 0, true},
      {1, 3, 1, 0, false}, {1, 3, 2, 0, false}, {1, 0, 1, 1, false}, {2, 0, 1, 1, true},
      {2, 0, 1, 2, false}, {1, 0, 2, 2, true},  {3, 0, 1, 3, false}, {2, 1, 2, 2, false},
  };
  for (const Case& c : cases) {
    const int32_t first = open_path(path("s"), c.access1, c.deny1, HOST_FILE_OPEN_EXISTING);
    ASSERT_GE(first, 0);
    const int32_t second = open_path(path("s"), c.access2, c.deny2, HOST_FILE_OPEN_EXISTING);
    EXPECT_EQ(second >= 0, c.allowed) << c.access1 << "/" << c.deny1 << " then " << c.access2 << "/"
                                       << c.deny2;
    if (!c.allowed) {
      EXPECT_EQ(second, FILE_ACCESS_DENIED);
    }
    if (second >= 0) file_record_close(second);
    file_record_close(first);
  }
}

TEST_F(RecordTest, RefusedTruncationLeavesTheFileWhole) {
  file_put_contents(path("t"), "precious");
  const int32_t holder = open_path(path("t"), 1, 2, HOST_FILE_OPEN_EXISTING);  // denies writing
  ASSERT_GE(holder, 0);
  // The share check refuses the truncating open before anything is emptied, so "precious"
  // survives.
  EXPECT_EQ(open_path(path("t"), 2, 0, HOST_FILE_CREATE_TRUNCATE), FILE_ACCESS_DENIED);
  EXPECT_EQ(file_contents(path("t")), "precious");
  // Delete and rename of an open file are refused too.
  EXPECT_EQ(host_file_remove(path("t").c_str()), FILE_ACCESS_DENIED);
  EXPECT_EQ(host_file_rename(path("t").c_str(), path("u").c_str()), FILE_ACCESS_DENIED);
  file_record_close(holder);
  EXPECT_EQ(host_file_rename(path("t").c_str(), path("u").c_str()), FILE_OK);
  EXPECT_EQ(host_file_remove(path("u").c_str()), FILE_OK);
  // After the removal, a second removal finds no file.
  EXPECT_EQ(host_file_remove(path("u").c_str()), FILE_NOT_FOUND);
}

TEST_F(RecordTest, OpenHandlesAreNotInherited) {
  const int32_t index = open_path(path("c"), 3, 0, HOST_FILE_OPEN_ALWAYS);
  const int flags = fcntl(int(file_os_handles[index]), F_GETFD);
  // FD_CLOEXEC keeps the host handle out of any program the process executes.
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// Holds locks on a file in another process while body runs: the child takes
// its ranges with open-file-description locks and says so through a pipe,
// then waits for the parent to be done.
template <typename Body>
void with_locks_of_another_process(const std::string& file, const std::vector<std::pair<int64_t, int64_t>>& ranges,
                                   Body body) {
  int locked[2], done[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(done), 0);
  // Flushing before the fork keeps buffered output from being written by both processes.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(locked[0]);
    close(done[1]);
    const int fd = open(file.c_str(), O_RDWR);
    for (const auto& range : ranges) {
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = range.first;
      // Ranges are inclusive, so 25..26 becomes start 25, length 2.
      fl.l_len = range.second - range.first + 1;
      // Open-file-description locks belong to the child's descriptor. Failure exits with code 1,
      // which the status check below reports.
      if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) _exit(1);
    }
    char c = 'L';
    if (write(locked[1], &c, 1) != 1) _exit(2);
    if (read(done[0], &c, 1) < 0) _exit(3);  // until the parent is done or gone
    _exit(0);
  }
  close(locked[1]);
  close(done[0]);
  char c = 0;
  const bool ready = read(locked[0], &c, 1) == 1;  // the child holds its locks (or died)
  EXPECT_TRUE(ready) << "the locking child failed";
  if (ready) body();
  // Closing the write end of done gives the child end of input; it exits, and its locks go with
  // its descriptor.
  close(done[1]);
  close(locked[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The look ahead of a statement: one probe over the range finds the first
// byte another handle locks, however the locks were taken, and only the
// bytes before it are read.
TEST_F(RecordTest, ReadAheadStopsAtTheFirstLockedByte) {
  const std::string file = path("ahead");
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += char('A' + i % 26);
  file_put_contents(file, bytes);
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  enum Holder { NONE, RECORD, RECORD_PER_RANGE, READ_ONLY_RECORDS, PROCESS };
  struct Case {
    const char* what;
    Holder holder;
    Ranges ranges;  // taken in this order
    int64_t position, count;
    int64_t got, locked;
  };
  // A row reads count bytes from position. For "a lock in the range", 10..59 is asked, 30..39 is
  // locked, so 20 bytes (10..29) come back and 30 is reported. The probe covers the whole asked
  // range even past the file's end: asking 90..139 finds the lock at 120 but gets only the 10
  // bytes left in the file.
  const Case cases[] = {
      {"no lock", NONE, {}, 10, 50, 50, -1},
      {"to the end of the file", NONE, {}, 90, 50, 10, -1},
      {"a lock in the range", RECORD, {{30, 39}}, 10, 50, 20, 30},
      {"the later lock taken first", RECORD_PER_RANGE, {{50, 59}, {30, 39}}, 10, 80, 20, 30},
      {"a lock over the position", RECORD, {{5, 14}}, 10, 50, 0, 10},
      {"a lock after the range", RECORD, {{60, 69}}, 10, 50, 50, -1},
      {"a lock after the end of the file", RECORD, {{120, 129}}, 90, 50, 10, 120},
      {"read-only records", READ_ONLY_RECORDS, {{70, 79}, {40, 44}}, 0, 100, 40, 40},
      {"another process", PROCESS, {{80, 89}, {25, 26}}, 20, 70, 5, 25},
  };
  for (const Case& c : cases) {
    const int32_t reader = open_path(file, 1, 0, HOST_FILE_OPEN_EXISTING);
    std::vector<int32_t> holders;
    auto check = [&] {
      std::vector<uint8_t> buffer(size_t(c.count), 0);
      // Starting from -2 shows that the call itself stores -1 when it finds no lock.
      int64_t locked = -2;
      EXPECT_EQ(file_record_read_ahead(reader, c.position, buffer.data(), c.count, &locked), c.got) << c.what;
      EXPECT_EQ(locked, c.locked) << c.what;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), size_t(c.got > 0 ? c.got : 0)),
                bytes.substr(size_t(c.position), size_t(c.got > 0 ? c.got : 0)))
          << c.what;
      // Position and flag are the statement's business.
      EXPECT_EQ(file_record_position(reader), 0) << c.what;
      EXPECT_EQ(file_record_eof_flag(reader), 0) << c.what;
    };
    if (c.holder == PROCESS) {
      with_locks_of_another_process(file, c.ranges, check);
    } else {
      for (const auto& range : c.ranges) {
        // One record for all ranges, or a record per range.
        if (holders.empty() || c.holder != RECORD)
          holders.push_back(open_path(file, c.holder == READ_ONLY_RECORDS ? 1 : 3, 0, HOST_FILE_OPEN_EXISTING));
        ASSERT_EQ(file_record_lock(holders.back(), range.first, range.second), FILE_OK) << c.what;
      }
      check();
    }
    // Holders close before the reader, so no lock carries into the next row.
    for (int32_t h : holders) file_record_close(h);
    file_record_close(reader);
  }
  // What may not be read ahead.
  int64_t locked = 0;
  uint8_t byte;
  const int32_t screen = open_path("SCRN:", 3, 0, HOST_FILE_OPEN_ALWAYS);
  // The screen device and a write-only record cannot be read ahead; index 99 is outside the table.
  EXPECT_EQ(file_record_read_ahead(screen, 0, &byte, 1, &locked), FILE_NOT_ALLOWED);
  const int32_t write_only = open_path(file, 2, 0, HOST_FILE_OPEN_EXISTING);
  EXPECT_EQ(file_record_read_ahead(write_only, 0, &byte, 1, &locked), FILE_NOT_ALLOWED);
  EXPECT_EQ(file_record_read_ahead(99, 0, &byte, 1, &locked), FILE_BAD_RECORD);
  const int32_t reader = open_path(file, 1, 0, HOST_FILE_OPEN_EXISTING);
  EXPECT_EQ(file_record_read_ahead(reader, -1, &byte, 1, &locked), FILE_BAD_ARGUMENT);
  EXPECT_EQ(file_record_read_ahead(reader, 0, &byte, -1, &locked), FILE_BAD_ARGUMENT);
}

// Locks by the first record A on bytes 10..19, then an operation by A itself
// or by a second record B of the same file.
TEST_F(RecordTest, LockMatrix) {
  file_put_contents(path("l"), std::string(100, 'x'));
  enum Op { LOCK, UNLOCK, READ, WRITE };
  struct Case {
    const char* what;
    bool by_other;
    Op op;
    int64_t first, last;
    int32_t status;
  };
  // Two-sided rows: a record's own lock refuses a second lock of itself that overlaps it, an
  // unlock must match a locked range exactly, and -1 as both ends means the whole file.
  const Case cases[] = {
      {"same range again", false, LOCK, 10, 19, FILE_ACCESS_DENIED},
      {"overlap by itself", false, LOCK, 15, 30, FILE_ACCESS_DENIED},
      {"overlap by another", true, LOCK, 0, 10, FILE_ACCESS_DENIED},
      {"adjacent by another", true, LOCK, 20, 29, FILE_OK},
      {"adjacent by itself", false, LOCK, 0, 9, FILE_OK},
      {"whole file by another", true, LOCK, -1, -1, FILE_ACCESS_DENIED},
      {"unlock part", false, UNLOCK, 10, 14, FILE_ACCESS_DENIED},
      {"unlock by another", true, UNLOCK, 10, 19, FILE_ACCESS_DENIED},
      {"unlock exact", false, UNLOCK, 10, 19, FILE_OK},
      {"unlock never locked", false, UNLOCK, 50, 59, FILE_ACCESS_DENIED},
      {"read locked range by another", true, READ, 12, 13, FILE_ACCESS_DENIED},
      {"read locked range by itself", false, READ, 12, 13, FILE_OK},
      {"write locked range by another", true, WRITE, 19, 19, FILE_ACCESS_DENIED},
      {"read beside it by another", true, READ, 20, 21, FILE_OK},
      {"last below first", false, LOCK, 20, 19, FILE_BAD_ARGUMENT},
      {"first below -1", false, LOCK, -2, 5, FILE_BAD_ARGUMENT},
      {"last below -1", false, UNLOCK, 0, -2, FILE_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    // Fresh records for every row keep one row's locks from reaching the next.
    const int32_t a = open_path(path("l"), 3, 0, HOST_FILE_OPEN_EXISTING);
    const int32_t b = open_path(path("l"), 3, 0, HOST_FILE_OPEN_EXISTING);
    ASSERT_EQ(file_record_lock(a, 10, 19), FILE_OK);
    const int32_t who = c.by_other ? b : a;
    uint8_t buf[16] = {};
    int32_t status = 0;
    switch (c.op) {
      case LOCK: status = file_record_lock(who, c.first, c.last); break;
      case UNLOCK: status = file_record_unlock(who, c.first, c.last); break;
      // Reads and writes start at first and cover last - first + 1 bytes, so 12..13 is two bytes.
      case READ: status = file_record_read(who, c.first, buf, c.last - c.first + 1); break;
      case WRITE: status = file_record_write(who, c.first, buf, c.last - c.first + 1); break;
    }
    EXPECT_EQ(status, c.status) << c.what;
    file_record_close(b);
    file_record_close(a);
  }
  // A lock from -1 to 9 covers bytes 0 to 9; the whole file reaches past its end.
  const int32_t a = open_path(path("l"), 3, 0, HOST_FILE_OPEN_EXISTING);
  const int32_t b = open_path(path("l"), 1, 0, HOST_FILE_OPEN_EXISTING);
  ASSERT_EQ(file_record_lock(a, -1, 9), FILE_OK);
  uint8_t byte;
  EXPECT_EQ(file_record_read(b, 9, &byte, 1), FILE_ACCESS_DENIED);
  EXPECT_EQ(file_record_read(b, 10, &byte, 1), FILE_OK);
  // Unlocking 0..9 matches the lock taken as -1..9, so a first of -1 is stored as 0.
  EXPECT_EQ(file_record_unlock(a, 0, 9), FILE_OK);
  ASSERT_EQ(file_record_lock(b, 50, -1), FILE_OK);  // a read-only record locks too
  // A last of -1 reaches past the file's end, so a write at byte 1000000 is still refused.
  EXPECT_EQ(file_record_write(a, 1000000, &byte, 1), FILE_ACCESS_DENIED);
  EXPECT_EQ(file_record_lock(a, 60, 61), FILE_ACCESS_DENIED);
  // Closing a record gives its locks up.
  file_record_close(b);
  // The lock on 60..61 now succeeds, so closing b gave up b's lock from 50 on.
  EXPECT_EQ(file_record_lock(a, 60, 61), FILE_OK);
}

}  // namespace
