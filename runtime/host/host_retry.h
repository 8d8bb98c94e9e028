// Retrying host calls that a signal interrupted: a system call that fails
// with EINTR did nothing and is made again, so a signal never shows as a
// failure to the layers above. A call that waits for a time keeps its
// deadline on the monotonic clock: made again, it waits only for what is
// left of its time, so a stream of signals neither ends the wait early nor
// stretches it. Any thread.
#pragma once

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

// Makes call() until it does not fail with EINTR (a negative answer with
// errno EINTR); answers its last answer, with errno as that call left it.
template <typename Call>
inline auto host_retry(Call call) {
  for (;;) {
    const auto answer = call();
    if (!(answer < 0 && errno == EINTR)) return answer;
  }
}

// The monotonic clock in nanoseconds.
inline int64_t host_retry_now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Sleeps until the monotonic clock reads deadline_ns.
inline void host_retry_sleep_until_ns(int64_t deadline_ns) {
  const timespec at{time_t(deadline_ns / 1000000000), long(deadline_ns % 1000000000)};
  // The time is absolute, so a sleep made again after a signal ends when the
  // first one would have.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// Sleeps ns nanoseconds.
inline void host_retry_sleep_ns(int64_t ns) { host_retry_sleep_until_ns(host_retry_now_ns() + ns); }

// poll() until one of the count fds is ready or timeout_ms (negative: no
// time-out) has passed since the call. Answers as poll() does: the number of
// fds ready, 0 once the time is up, -1 with errno on a failure other than
// EINTR.
inline int host_retry_poll(pollfd* fds, nfds_t count, int timeout_ms) {
  if (timeout_ms < 0) return host_retry([&] { return poll(fds, count, -1); });
  const int64_t deadline = host_retry_now_ns() + int64_t(timeout_ms) * 1000000;
  for (;;) {
    int64_t left = deadline - host_retry_now_ns();
    if (left < 0) left = 0;  // one last look, without waiting
    const timespec wait{time_t(left / 1000000000), long(left % 1000000000)};
    const int answer = ppoll(fds, count, &wait, nullptr);
    if (!(answer < 0 && errno == EINTR)) return answer;
  }
}
