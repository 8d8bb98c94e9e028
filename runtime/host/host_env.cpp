// The process environment and its read hold (see host_env.h).
#include "runtime/host/host_env.h"

#include <pthread.h>
#include <stdlib.h>

#include <atomic>

extern char** environ;

namespace {

// Constant-initialised and never destroyed: a thread may hold it while the
// process ends.
pthread_rwlock_t env_lock = PTHREAD_RWLOCK_INITIALIZER;
// The calling thread's nested read holds.
thread_local int32_t env_read_depth = 0;
std::atomic<int32_t> env_writes_waiting{0};

// Runs write() with the lock taken alone.
template <typename Write>
bool env_write(Write write) {
  env_writes_waiting.fetch_add(1);
  pthread_rwlock_wrlock(&env_lock);
  env_writes_waiting.fetch_sub(1);
  const bool done = write();
  pthread_rwlock_unlock(&env_lock);
  return done;
}

}  // namespace

// ---- the read hold --------------------------------------------------------------------

void host_env_read_begin() {
  if (env_read_depth++ == 0) pthread_rwlock_rdlock(&env_lock);
}

void host_env_read_end() {
  if (env_read_depth > 0 && --env_read_depth == 0) pthread_rwlock_unlock(&env_lock);
}

bool host_env_read_held() { return env_read_depth > 0; }

int32_t host_env_writes_waiting() { return env_writes_waiting.load(); }

// ---- the program thread's reads and writes ---------------------------------------------

int32_t host_env_count() {
  int32_t n = 0;
  if (environ)
    while (environ[n]) n++;
  return n;
}

const char* host_env_entry(int32_t index) {
  if (index < 0 || index >= host_env_count()) return nullptr;
  return environ[index];
}

const char* host_env_get(const char* name) { return name ? getenv(name) : nullptr; }

bool host_env_set(const char* name, const char* value) {
  if (!name || !value) return false;
  return env_write([&] { return setenv(name, value, 1) == 0; });
}

bool host_env_unset(const char* name) {
  return name && env_write([&] { return unsetenv(name) == 0; });
}
