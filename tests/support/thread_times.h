// What the kernel counts for a thread: its time on a processor and its time
// runnable but waiting for one (/proc schedstat), and the time a hypervisor
// took the machine's processors away (steal, /proc/stat). A thread's
// wall-clock time less these is the time it slept, which a busy machine
// does not stretch: a test bounds that instead of the wall-clock time.
// The counts need a kernel built with CONFIG_SCHED_INFO; a test that bounds
// a sleep with them skips where thread_times_kept() says there are none
// (the sleeps and waits keep their deadline by the host layer's own tests
// there, whose calls are scripted). Nothing here needs GoogleTest.
//
// OVR_TEST_NO_SCHEDSTAT set in the environment makes every count read as
// none, as on a kernel without them, so those tests can be seen to skip.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct ThreadTimes {
  int64_t ran_ns = 0;     // on a processor
  int64_t queued_ns = 0;  // runnable, waiting for a processor
};

// The counts of thread tid of this process; zeros when the kernel keeps none.
ThreadTimes thread_times(pid_t tid);
// The calling thread's.
ThreadTimes thread_times_self();
// Whether the kernel keeps the counts: the calling thread, which runs, has
// time on a processor.
bool thread_times_kept();

// The time a hypervisor took away from the processors the calling thread
// may run on, since they started, in nanoseconds (to 1/USER_HZ s; 0 where
// nothing steals). The kernel counts that time neither on a processor nor
// waiting for one, so a thread woken late by it would seem to have slept
// longer.
int64_t thread_times_stolen_ns();

// The monotonic clock in nanoseconds.
int64_t thread_times_now_ns();

// The time the calling thread slept while call() ran, in nanoseconds: the
// wall-clock time less its time on and waiting for a processor, and less
// the time stolen meanwhile from any processor it may run on (0 when that
// is more); -1 when the kernel keeps no counts (nothing was seen on a
// processor).
template <typename Call>
int64_t thread_asleep_ns(Call call) {
  const ThreadTimes before = thread_times_self();
  const int64_t stolen_before = thread_times_stolen_ns();
  const int64_t start = thread_times_now_ns();
  call();
  const int64_t end = thread_times_now_ns();
  const int64_t stolen = thread_times_stolen_ns() - stolen_before;
  const ThreadTimes after = thread_times_self();
  if (after.ran_ns <= before.ran_ns) return -1;
  const int64_t asleep = (end - start) - (after.ran_ns - before.ran_ns) - (after.queued_ns - before.queued_ns) - stolen;
  return asleep < 0 ? 0 : asleep;
}
