/*
 * Reads a thread's run and queue nanoseconds from its /proc schedstat file. Also sums the steal
 * column of /proc/stat over the calling thread's allowed processors, converting ticks to
 * nanoseconds; thread_asleep_ns subtracts both from a monotonic interval.
 */
#include "tests/support/thread_times.h"

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool counts_hidden() {
  // Read at the first call only, so setting the variable afterwards changes nothing.
  static const bool hidden = getenv("OVR_TEST_NO_SCHEDSTAT") != nullptr;
  return hidden;
}

}  // namespace

ThreadTimes thread_times(pid_t tid) {
  ThreadTimes t;
  if (counts_hidden()) return t;
  FILE* f = fopen(("/proc/self/task/" + std::to_string(tid) + "/schedstat").c_str(), "r");
  if (!f) return t;
  long long ran = 0, queued = 0;
  // Unless both fields parse, the counts stay zero, as on a kernel that keeps none.
  if (fscanf(f, "%lld %lld", &ran, &queued) == 2) t = {ran, queued};
  fclose(f);
  return t;
}

ThreadTimes thread_times_self() { return thread_times(pid_t(syscall(SYS_gettid))); }

bool thread_times_kept() { return thread_times_self().ran_ns > 0; }

int64_t thread_times_stolen_ns() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  FILE* f = fopen("/proc/stat", "r");
  if (!f) return 0;
  // A line per processor: cpuN user nice system idle iowait irq softirq
  // steal ..., in 1/USER_HZ s.
  long long stolen = 0;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    int cpu;
    long long user, nice, system, idle, iowait, irq, softirq, steal;
    // A steal value counts only when its line's number is a processor in the affinity set.
    if (sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &user, &nice, &system, &idle, &iowait,
               &irq, &softirq, &steal) == 9 &&
        cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed))
      stolen += steal;
  }
  fclose(f);
  // With 100 ticks a second each tick is 10,000,000 ns, so 3 stolen ticks give 30,000,000.
  return stolen * (1000000000 / sysconf(_SC_CLK_TCK));
}

int64_t thread_times_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
