// What the kernel counts for a thread: its time on a processor and its time
// runnable but waiting for one (/proc schedstat). A thread's wall-clock time
// less these two is the time it slept, which a busy machine does not
// stretch: a test bounds that instead of the wall-clock time. Nothing here
// needs GoogleTest.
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

// The monotonic clock in nanoseconds.
int64_t thread_times_now_ns();

// The time the calling thread slept while call() ran, in nanoseconds: the
// wall-clock time less its time on and waiting for a processor. Negative
// when the kernel keeps no counts (nothing was seen on a processor).
template <typename Call>
int64_t thread_asleep_ns(Call call) {
  const ThreadTimes before = thread_times_self();
  const int64_t start = thread_times_now_ns();
  call();
  const int64_t end = thread_times_now_ns();
  const ThreadTimes after = thread_times_self();
  if (after.ran_ns <= before.ran_ns) return -1;
  return (end - start) - (after.ran_ns - before.ran_ns) - (after.queued_ns - before.queued_ns);
}
