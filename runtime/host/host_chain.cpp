/*
 * Starts the next program of a chaining with posix_spawn and does the file work on its hand-over
 * file through plain POSIX calls. host_chain_run_wait builds on host_chain_start. The file calls
 * share nothing but the descriptor that create or open_read hands to read, write and close.
 * Failures come back as host error numbers, negated where the success value is a count or a
 * descriptor.
 */
#include "runtime/host/host_chain.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/host/host_env.h"
#include "runtime/host/host_retry.h"

int64_t host_chain_start(const char* path, char* const argv[]) {
  posix_spawnattr_t attr;
  // A failed init is answered as -ENOMEM, whatever its code.
  if (posix_spawnattr_init(&attr) != 0) return -ENOMEM;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The two settings above only take effect with these flags: every signal goes back to its
  // default action in the started program and its mask is emptied, so nothing this process ignores
  // or blocks carries over.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, path, nullptr, &attr, argv, host_env_block());
  posix_spawnattr_destroy(&attr);
  // posix_spawn answers its error itself rather than setting errno; a process id is always
  // positive, so the sign keeps the two apart.
  if (error != 0) return -int64_t(error);
  return pid;
}

int32_t host_chain_run_wait(const char* path, char* const argv[]) {
  const int64_t pid = host_chain_start(path, argv);
  if (pid <= 0) return -1;
  int status = 0;
  if (host_retry([&] { return waitpid(pid_t(pid), &status, 0); }) < 0) return -1;
  // A program killed by SIGKILL (9), for example, answers 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int32_t host_chain_file_create(const char* path) {
  const int fd =
      host_retry([&] { return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
  return fd < 0 ? -errno : fd;
}

namespace {

// Minus the error number that says what kind of entry st is, 0 for a
// regular file.
int32_t regular_or_error(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return 0;
  if (S_ISLNK(st.st_mode)) return -ELOOP;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  return -ENXIO;
}

}  // namespace

int32_t host_chain_file_open_read(const char* path) {
  // The look before the open keeps a device from being opened at all (an
  // open may act on it); the look after it holds even when the name changed
  // in between.
  struct stat st;
  if (lstat(path, &st) != 0) return -errno;
  if (const int32_t kind = regular_or_error(st)) return kind;
  const int fd =
      host_retry([&] { return open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return -errno;
  int32_t kind = fstat(fd, &st) != 0 ? -errno : regular_or_error(st);
  if (kind != 0) {
    close(fd);
    return kind;
  }
  return fd;
}

int64_t host_chain_file_read(int32_t fd, uint8_t* bytes, int64_t count) {
  int64_t got = 0;
  while (got < count) {
    const ssize_t n = host_retry([&] { return read(fd, bytes + got, size_t(count - got)); });
    if (n < 0) return -errno;
    if (n == 0) break;
    got += n;
  }
  return got;
}

int32_t host_chain_file_write(int32_t fd, const uint8_t* bytes, int64_t count) {
  while (count > 0) {
    const ssize_t n = host_retry([&] { return write(fd, bytes, size_t(count)); });
    if (n < 0) return errno;
    // A write that takes nothing for a nonzero count cannot make progress, so it is answered as a
    // full device.
    if (n == 0) return ENOSPC;
    bytes += n;
    count -= n;
  }
  return 0;
}

int32_t host_chain_file_close(int32_t fd) { return close(fd) == 0 ? 0 : errno; }

bool host_chain_name_taken(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}
