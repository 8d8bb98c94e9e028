// The real program with its shader cache on, as a user has it, in a cache
// folder on a small file system of its own: a full one, with no index, a
// sparse one or a fully backed one, and one with room.
//
// The file system is a tmpfs that the program's child mounts on the cache
// folder between the fork and the exec, in a mount namespace of its own: as
// root directly, else inside a user namespace of its own that maps the
// user's ids to themselves. The program's view of it is read through
// /proc/<pid>/root. Where the system allows neither, the tests skip and say
// why.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runtime/host/host_shader_cache.h"
#include "tests/app/app_driver.h"
#include "tests/support/fake_host.h"
#include "tests/support/temp_dir.h"

namespace {

// Waits that only a hang reaches: a start under a sanitizer beside a busy
// machine takes many seconds, and with the cache on the process's end waits
// for the cache writer, a thread of the lowest priority.
constexpr int HANG_MS = 180000;

// The cache folder's file system, as the program's child makes it. Every
// text is made before the fork: the child only makes system calls.
struct CacheDisk {
  enum Index { NO_INDEX, SPARSE_INDEX, BACKED_INDEX };
  std::string home;         // the cache home (XDG_CACHE_HOME); exists
  std::string size_option;  // the tmpfs's "size=..."
  Index index = NO_INDEX;
  bool fill = true;         // fill the file system to its last block
  std::string cache_folder, index_file, filler;
  std::string uid_map, gid_map;  // "<id> <id> 1"

  // What failed: a step and its error numbers (the second one of the
  // user-namespace attempt, where the first was refused).
  const char* failed_step = nullptr;
  int error = 0, user_namespace_error = 0;

  void prepare() {
    cache_folder = home + "/mesa_shader_cache";
    index_file = cache_folder + "/index";
    filler = home + "/filler";
    uid_map = std::to_string(getuid()) + " " + std::to_string(getuid()) + " 1";
    gid_map = std::to_string(getgid()) + " " + std::to_string(getgid()) + " 1";
  }
};

bool failed(CacheDisk* disk, const char* step) {
  disk->failed_step = step;
  disk->error = errno;
  return false;
}

bool write_text(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t length = strlen(text);
  const bool ok = write(fd, text, length) == ssize_t(length);
  const int error = errno;
  close(fd);
  errno = error;
  return ok;
}

// Writes zeros to fd: `bytes` of them, or until the file system is full
// (bytes < 0).
bool write_zeros(int fd, int64_t bytes) {
  static const char zeros[65536] = {};
  while (bytes != 0) {
    const size_t n = bytes < 0 || bytes > int64_t(sizeof zeros) ? sizeof zeros : size_t(bytes);
    const ssize_t done = write(fd, zeros, n);
    if (done < 0) return bytes < 0 && errno == ENOSPC;
    if (done == 0) return false;
    if (bytes > 0) bytes -= done;
  }
  return true;
}

// A mount namespace of the process's own with a private tree: as one that
// may (root), else inside a new user namespace with the ids mapped.
bool namespace_enter(CacheDisk* disk) {
  if (unshare(CLONE_NEWNS) != 0) {
    disk->error = errno;
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      disk->failed_step = "unshare";
      disk->user_namespace_error = errno;
      return false;
    }
    if (!write_text("/proc/self/setgroups", "deny")) return failed(disk, "setgroups");
    if (!write_text("/proc/self/uid_map", disk->uid_map.c_str())) return failed(disk, "uid_map");
    if (!write_text("/proc/self/gid_map", disk->gid_map.c_str())) return failed(disk, "gid_map");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed(disk, "a private tree");
  return true;
}

// The whole file system, in the child.
bool cache_disk_make(CacheDisk* disk) {
  if (!namespace_enter(disk)) return false;
  if (mount("tmpfs", disk->home.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, disk->size_option.c_str()) != 0)
    return failed(disk, "the tmpfs");
  if (disk->index != CacheDisk::NO_INDEX) {
    if (mkdir(disk->cache_folder.c_str(), 0755) != 0) return failed(disk, "the cache folder");
    const int fd = open(disk->index_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return failed(disk, "the index");
    const bool ok = disk->index == CacheDisk::SPARSE_INDEX ? ftruncate(fd, HOST_SHADER_CACHE_INDEX_BYTES) == 0
                                                            : write_zeros(fd, HOST_SHADER_CACHE_INDEX_BYTES);
    close(fd);
    if (!ok) return failed(disk, "the index's size");
  }
  if (disk->fill) {
    const int fd = open(disk->filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return failed(disk, "the filler");
    struct statvfs after;
    const bool ok = write_zeros(fd, -1) && fstatvfs(fd, &after) == 0;
    close(fd);
    if (!ok) return failed(disk, "the filling");
    if (after.f_bavail != 0) {
      errno = ENOSPC;
      return failed(disk, "the filling (blocks left)");
    }
  }
  return true;
}

// The child's step before the exec: on a failure, a line on its standard
// error (the test's file: "cache disk: <step> failed, error <number>") and
// exit code 127.
bool before_exec(void* data) {
  auto* disk = static_cast<CacheDisk*>(data);
  if (cache_disk_make(disk)) return true;
  char number[16];
  char* start = number + sizeof number;
  *--start = 0;
  int error = disk->user_namespace_error ? disk->user_namespace_error : disk->error;
  do *--start = char('0' + error % 10); while ((error /= 10) > 0);
  const char* parts[] = {"cache disk: ", disk->failed_step, " failed, error ", start, "\n"};
  for (const char* part : parts) {
    if (write(2, part, strlen(part)) < 0) break;
  }
  return false;
}

// Whether a namespace and a tmpfs can be had here: tried in a child of its
// own on a folder of its own. Empty when they can; else why not.
std::string namespace_refusal() {
  CacheDisk disk;
  disk.home = test_temp_dir_make("cache_probe");
  disk.size_option = "size=64k";
  disk.fill = false;
  disk.prepare();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
  struct Report {
    bool ok;
    int error, user_namespace_error;
    char step[64];
  };
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    Report report{};
    report.ok = cache_disk_make(&disk);
    report.error = disk.error;
    report.user_namespace_error = disk.user_namespace_error;
    if (disk.failed_step) strncpy(report.step, disk.failed_step, sizeof report.step - 1);
    const bool sent = write(ends[1], &report, sizeof report) == ssize_t(sizeof report);
    _exit(sent ? 0 : 1);
  }
  close(ends[1]);
  Report report{};
  const bool read_all = pid > 0 && read(ends[0], &report, sizeof report) == ssize_t(sizeof report);
  close(ends[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (!read_all) return "the namespace probe gave no answer";
  if (report.ok) return "";
  if (report.user_namespace_error != 0)
    return std::string("no mount namespace: unshare(CLONE_NEWNS): ") + strerror(report.error) +
           "; unshare(CLONE_NEWUSER | CLONE_NEWNS): " + strerror(report.user_namespace_error);
  return std::string("no mount namespace with a tmpfs of its own: ") + report.step + ": " + strerror(report.error);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The names in a folder, "." and ".." left out, in byte order; none when it
// cannot be read.
std::vector<std::string> folder_names(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The real program with its cache home where the test puts it.
class CacheHomeWindow : public testing::Test {
 protected:
  void SetUp() override {
    if (!*test_display()) {
      if (getenv("OVR_REQUIRE_DISPLAY")) FAIL() << "an X display is required";
      GTEST_SKIP() << "no X display";
    }
    ASSERT_TRUE(app_x_server_use(&server)) << "could not start Xvfb";
  }
  void TearDown() override { app_x_server_end(&server, &app); }

  // Starts the program on the disk and waits for its start screen; false
  // (with the failure said) when the program ends or hangs first.
  bool start(CacheDisk* disk) {
    disk->home = test_temp_dir_make("cache_home");
    disk->prepare();
    return start_with_home(disk->home, before_exec, disk);
  }

  // The same with the cache home at `home`, and `prepare` (if any) run in
  // the child before the exec.
  bool start_with_home(const std::string& home, bool (*prepare)(void*), void* data) {
    stderr_file = test_temp_dir_make("cache_errors") + "/stderr";
    AppStartOptions options;
    options.stderr_file = stderr_file;
    options.cache_home = home;
    options.before_exec = prepare;
    options.before_exec_data = data;
    if (!app_start(&app, OVR_APP_BINARY, {}, options)) {
      ADD_FAILURE() << "the program could not be started";
      return false;
    }
    // The program's own view of its cache folder.
    view = "/proc/" + std::to_string(app.pid) + "/root" + home;
    std::vector<std::string> screen;
    const auto shown = [&] {
      return app_find_window(&app, "OvrinOS Vazir Irovava", 200) && app_wait_text(app, "run/start: ", 200, &screen);
    };
    const bool ok = wait_until([&] { return shown() || app_wait_exit(&app, 0) >= 0; }, HANG_MS) && app.pid > 0;
    if (!ok) {
      std::string dump;
      for (const std::string& row : screen) dump += "|" + row + "|\n";
      ADD_FAILURE() << "no start screen; exit code " << app_wait_exit(&app, 0) << "; the screen:\n"
                    << dump << "its standard error:\n"
                    << file_text(stderr_file);
    }
    return ok;
  }

  // A close request, and the end with exit code 0.
  void close_and_end() {
    send_close_request(app.window);
    EXPECT_EQ(app_wait_exit(&app, HANG_MS), 0) << "its standard error:\n" << file_text(stderr_file);
  }

  XServer server;
  AppProcess app;
  std::string stderr_file;
  std::string view;
};

// The cache folder on a small file system of the test's own, which needs a
// mount namespace.
class ShaderCacheWindow : public CacheHomeWindow {
 protected:
  void SetUp() override {
    const std::string refusal = namespace_refusal();
    if (!refusal.empty()) GTEST_SKIP() << refusal;
    CacheHomeWindow::SetUp();
  }
};

// Without a mount of its own: a cache home under /proc, whose file system
// has no room at all on every Linux system (Mesa could not make its folder
// there either). The program's start-up finds that and turns the cache off,
// says so, and the program runs and ends as always: the check is made by the
// real program wherever the tests with a full tmpfs cannot run.
TEST_F(CacheHomeWindow, ACacheHomeOnAFileSystemWithoutRoomTurnsTheCacheOff) {
  if (!start_with_home("/proc/ovr-no-cache-home", nullptr, nullptr)) return;
  EXPECT_NE(file_text(stderr_file).find("the shader cache is off for this run"), std::string::npos)
      << file_text(stderr_file);
  std::string environment = file_text("/proc/" + std::to_string(app.pid) + "/environ");
  std::replace(environment.begin(), environment.end(), '\0', '\n');
  EXPECT_EQ(environment.find("MESA_SHADER_CACHE_DISABLE"), std::string::npos)
      << "the program was started with the cache switched";
  close_and_end();
}

// On a full file system, with no index or a sparse one of full size, Mesa's
// first write through its index would end the program with SIGBUS: the
// program starts with the cache off, says so, shows its start screen, and
// ends with exit code 0 on a close request. Mesa makes nothing in the cache
// folder: with the cache on, it makes its folder and index as the window's
// context is made, before the first frame.
TEST_F(ShaderCacheWindow, AStartWithItsCacheOnAFullFileSystemShowsItsScreenAndEndsWithZero) {
  for (CacheDisk::Index index : {CacheDisk::NO_INDEX, CacheDisk::SPARSE_INDEX}) {
    SCOPED_TRACE(index == CacheDisk::NO_INDEX ? "no index" : "a sparse index");
    CacheDisk disk;
    disk.size_option = "size=64k";
    disk.index = index;
    if (!start(&disk)) continue;
    EXPECT_NE(file_text(stderr_file).find("the shader cache is off for this run"), std::string::npos)
        << file_text(stderr_file);
    if (index == CacheDisk::NO_INDEX) {
      EXPECT_FALSE(exists(view + "/mesa_shader_cache")) << "Mesa made its cache folder";
    } else {
      EXPECT_EQ(folder_names(view + "/mesa_shader_cache"), std::vector<std::string>{"index"});
    }
    close_and_end();
    app_kill(&app);
  }
}

// A full file system where the index has all its blocks leaves the cache on:
// Mesa writes through the index safely and makes its entries' folders (their
// files find no room), and the program starts and ends as always.
TEST_F(ShaderCacheWindow, AFullyBackedIndexOnAFullFileSystemKeepsTheCacheOn) {
  CacheDisk disk;
  disk.size_option = "size=2m";
  disk.index = CacheDisk::BACKED_INDEX;
  if (!start(&disk)) return;
  EXPECT_TRUE(wait_until([&] { return folder_names(view + "/mesa_shader_cache").size() > 1; }, HANG_MS))
      << "Mesa made no entry in its cache folder";
  EXPECT_EQ(file_text(stderr_file).find("the shader cache is off"), std::string::npos) << file_text(stderr_file);
  close_and_end();
}

// With room, the cache stays on: Mesa makes its index in the folder and
// writes its entries.
TEST_F(ShaderCacheWindow, AStartWithRoomKeepsTheCacheOn) {
  CacheDisk disk;
  disk.size_option = "size=8m";
  disk.fill = false;
  if (!start(&disk)) return;
  const std::string index = view + "/mesa_shader_cache/index";
  const bool made = wait_until([&] {
    struct stat st;
    return stat(index.c_str(), &st) == 0 && st.st_size == HOST_SHADER_CACHE_INDEX_BYTES;
  }, HANG_MS);
  EXPECT_TRUE(made) << "no index of full size in the cache folder";
  if (made) {
    EXPECT_TRUE(wait_until([&] { return folder_names(view + "/mesa_shader_cache").size() > 1; }, HANG_MS))
        << "Mesa wrote no entry";
  }
  EXPECT_EQ(file_text(stderr_file).find("the shader cache is off"), std::string::npos) << file_text(stderr_file);
  close_and_end();
}

}  // namespace
