// Retrying host calls that a signal interrupted: a system call that fails
// with EINTR did nothing and is made again, so a signal never shows as a
// failure to the layers above. A call that waits for a time keeps its
// deadline on the monotonic clock: made again, it waits only for what is
// left of its time, so a stream of signals neither ends the wait early nor
// stretches it. Any thread.
//
// The system calls under the sleeps and waits of the host layer (these, and
// host_real_sleep_ms and host_real_wait in host.h) and the monotonic clock
// they read go through host_sleep_calls, so that a test can script their
// answers and move their clock by hand; host_sleep_calls_reset() puts the
// real system back. Its entries are atomic: a test may swap one while other
// threads of the process sleep and wait through the table.
#pragma once

#include <poll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

struct HostSleepCalls {
  // The monotonic clock in nanoseconds.
  std::atomic<int64_t (*)()> now_ns;
  // Sleeps until the monotonic clock reads *at (clock_nanosleep with
  // TIMER_ABSTIME): 0 once it does, or the error number (EINTR: a signal
  // cut the sleep short).
  std::atomic<int (*)(const timespec* at)> sleep_until;
  // Waits while *word holds seen, for at most *timeout (null: no time-out),
  // as FUTEX_WAIT_PRIVATE: 0 when woken (or for no reason); -1 with errno
  // EAGAIN (the word no longer held seen), ETIMEDOUT or EINTR (a signal).
  std::atomic<long (*)(uint32_t* word, uint32_t seen, const timespec* timeout)> futex_wait;
  // ppoll() with this thread's signal mask: the number of fds ready, 0 when
  // *timeout (null: no time-out) has passed, -1 with errno (EINTR: a signal).
  std::atomic<int (*)(pollfd* fds, nfds_t count, const timespec* timeout)> poll;
};

extern HostSleepCalls host_sleep_calls;
void host_sleep_calls_reset();

// The real calls, for tests that wrap them.
int64_t host_real_now_ns();
int host_real_sleep_until(const timespec* at);
long host_real_futex_wait(uint32_t* word, uint32_t seen, const timespec* timeout);
int host_real_poll(pollfd* fds, nfds_t count, const timespec* timeout);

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
inline int64_t host_retry_now_ns() { return host_sleep_calls.now_ns.load(std::memory_order_relaxed)(); }

// A time in nanoseconds (not negative) as a timespec.
inline timespec host_retry_timespec(int64_t ns) { return {time_t(ns / 1000000000), long(ns % 1000000000)}; }

// Sleeps until the monotonic clock reads deadline_ns.
inline void host_retry_sleep_until_ns(int64_t deadline_ns) {
  const timespec at = host_retry_timespec(deadline_ns);
  // The time is absolute, so a sleep made again after a signal ends when the
  // first one would have.
  while (host_sleep_calls.sleep_until.load(std::memory_order_relaxed)(&at) == EINTR) {
  }
}

// Sleeps ns nanoseconds.
inline void host_retry_sleep_ns(int64_t ns) { host_retry_sleep_until_ns(host_retry_now_ns() + ns); }

// poll() until one of the count fds is ready or timeout_ms (negative: no
// time-out) has passed since the call. Answers as poll() does: the number of
// fds ready, 0 once the time is up, -1 with errno on a failure other than
// EINTR.
inline int host_retry_poll(pollfd* fds, nfds_t count, int timeout_ms) {
  const bool timed = timeout_ms >= 0;
  const int64_t deadline = timed ? host_retry_now_ns() + int64_t(timeout_ms) * 1000000 : 0;
  for (;;) {
    timespec wait{};
    if (timed) {
      int64_t left = deadline - host_retry_now_ns();
      if (left < 0) left = 0;  // one last look, without waiting
      wait = host_retry_timespec(left);
    }
    const int answer = host_sleep_calls.poll.load(std::memory_order_relaxed)(fds, count, timed ? &wait : nullptr);
    if (!(answer < 0 && errno == EINTR)) return answer;
  }
}
