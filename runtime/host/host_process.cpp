#include "runtime/host/host_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/host/host.h"
#include "runtime/host/host_retry.h"

extern char** environ;

// ---- starting ---------------------------------------------------------------------------

// glibc's posix_spawn runs the child's exec before it returns and answers the
// exec's failure as its own, so a program that cannot start is never seen as
// started here.
int64_t host_real_process_spawn(const HostSpawn* s) {
  if (!s || !s->file || !s->file[0] || !s->argv || !s->argv[0]) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return 0;
  }
  bool ok = true;
  if (s->hidden) {
    ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
         posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
         posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  ok = ok && posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
       posix_spawnattr_setsigmask(&attr, &none) == 0 &&
       posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  pid_t pid = 0;
  int rc = -1;
  if (ok) {
    char* const* argv = const_cast<char* const*>(s->argv);
    rc = s->search ? posix_spawnp(&pid, s->file, &actions, &attr, argv, environ)
                   : posix_spawn(&pid, s->file, &actions, &attr, argv, environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 && pid > 0 ? int64_t(pid) : 0;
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
