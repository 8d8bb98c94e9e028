#include "tests/support/thread_times.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

ThreadTimes thread_times(pid_t tid) {
  ThreadTimes t;
  FILE* f = fopen(("/proc/self/task/" + std::to_string(tid) + "/schedstat").c_str(), "r");
  if (!f) return t;
  long long ran = 0, queued = 0;
  if (fscanf(f, "%lld %lld", &ran, &queued) == 2) t = {ran, queued};
  fclose(f);
  return t;
}

ThreadTimes thread_times_self() { return thread_times(pid_t(syscall(SYS_gettid))); }

int64_t thread_times_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
