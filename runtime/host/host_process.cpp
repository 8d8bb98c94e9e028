#include "runtime/host/host_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/host/host.h"
#include "runtime/host/host_env.h"
#include "runtime/host/host_retry.h"

// ---- starting ---------------------------------------------------------------------------

namespace {

// The default search path of the C library (its own when PATH is not set).
std::string default_search_path() {
  char buf[256];
  const size_t n = confstr(_CS_PATH, buf, sizeof buf);
  return n > 0 && n <= sizeof buf ? std::string(buf) : std::string("/bin:/usr/bin");
}

// Errors of one place on the search path after which the next place is
// tried (the C library's list).
bool search_goes_on(int error) {
  switch (error) {
    case EACCES:
    case ENOENT:
    case ESTALE:
    case ENOTDIR:
    case ENODEV:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

// Starts s->file with the table as its environment, looked up along the
// table's PATH when it is to be searched and holds no "/": each place in
// order, an empty one the current folder. 0 or the error.
int spawn_searched(pid_t* pid, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                   const HostSpawn* s) {
  char* const* argv = const_cast<char* const*>(s->argv);
  char* const* envp = host_env_block();
  const char* file = s->file;
  if (!*file) return ENOENT;
  if (!s->search || std::strchr(file, '/')) return posix_spawn(pid, file, actions, attr, argv, envp);
  const char* variable = host_env_get("PATH");
  const std::string path = variable ? std::string(variable) : default_search_path();
  // As the C library: a place as long as the search path cut at
  // PATH_MAX - 1 bytes is skipped.
  const size_t path_length = std::min(path.size(), size_t(PATH_MAX - 1)) + 1;
  bool denied = false;
  int error = ENOENT;
  for (size_t start = 0;;) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end - start < path_length) {
      std::string candidate = path.substr(start, end - start);
      if (!candidate.empty()) candidate += '/';
      candidate += file;
      error = posix_spawn(pid, candidate.c_str(), actions, attr, argv, envp);
      if (error == 0 || !search_goes_on(error)) return error;
      if (error == EACCES) denied = true;
    }
    if (end == path.size()) break;
    start = end + 1;
  }
  return denied ? EACCES : error;
}

}  // namespace

// glibc's posix_spawn runs the child's exec before it returns and answers the
// exec's failure as its own, so a program that cannot start is never seen as
// started here.
int32_t host_process_start(const HostSpawn* s, int64_t* started) {
  *started = 0;
  if (!s || !s->file || !s->argv || !s->argv[0]) return EINVAL;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ENOMEM;
  }
  int error = 0;
  if (s->hidden) {
    for (int fd = 0; fd < 3 && error == 0; fd++)
      error = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attr, &all);
  if (error == 0) error = posix_spawnattr_setsigmask(&attr, &none);
  if (error == 0) error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  if (error == 0) error = spawn_searched(&pid, &actions, &attr, s);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (error == 0 && pid > 0) *started = pid;
  return error;
}

int64_t host_real_process_spawn(const HostSpawn* s) {
  int64_t pid = 0;
  host_process_start(s, &pid);
  return pid;
}

// ---- waiting ----------------------------------------------------------------------------

namespace {

int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int32_t host_real_process_wait(int64_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  const pid_t r = host_retry([&] { return waitpid(pid_t(pid), &status, 0); });
  return r == pid_t(pid) ? exit_code_of(status) : -1;
}

// ---- the reaper -------------------------------------------------------------------------

namespace {

// Never destroyed: the reaper thread may still run while the process exits.
std::mutex& reaper_mutex = *new std::mutex;
std::vector<pid_t>& reaper_pids = *new std::vector<pid_t>;  // released, not yet collected
bool reaper_running = false;  // the reaper thread is alive

// Collects what has ended; true while something is left (under reaper_mutex).
bool reaper_sweep() {
  std::vector<pid_t> left;
  for (pid_t pid : reaper_pids) {
    int status = 0;
    const pid_t r = host_retry([&] { return waitpid(pid, &status, WNOHANG); });
    if (r == 0) left.push_back(pid);  // still running
    // r == pid: collected; r < 0 otherwise: not ours any more (ECHILD)
  }
  reaper_pids.swap(left);
  return !reaper_pids.empty();
}

void reaper_thread(void*) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(reaper_mutex);
      if (!reaper_sweep()) {
        reaper_running = false;
        return;
      }
    }
    host_real_sleep_ms(20);
  }
}

}  // namespace

void host_real_process_release(int64_t pid) {
  if (pid <= 0) return;
  std::lock_guard<std::mutex> lock(reaper_mutex);
  reaper_pids.push_back(pid_t(pid));
  if (!reaper_running) {
    reaper_running = host_thread_start(reaper_thread, nullptr);
    if (!reaper_running) reaper_sweep();  // no thread: collect what has ended now
  }
}

int32_t host_process_unreaped() {
  std::lock_guard<std::mutex> lock(reaper_mutex);
  return int32_t(reaper_pids.size());
}

// ---- the table --------------------------------------------------------------------------

namespace {

constexpr HostProcessApi host_process_real = {
    host_real_process_spawn, host_real_process_wait, host_real_process_release};

}  // namespace

HostProcessApi host_process_api = host_process_real;

void host_process_api_reset() { host_process_api = host_process_real; }
