// The real system calls under the host layer's sleeps and waits.
#include "runtime/host/host_retry.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

int64_t host_real_now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int host_real_sleep_until(const timespec* at) { return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, at, nullptr); }

// The relative timeout of FUTEX_WAIT runs on the monotonic clock.
long host_real_futex_wait(uint32_t* word, uint32_t seen, const timespec* timeout) {
  return syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

int host_real_poll(pollfd* fds, nfds_t count, const timespec* timeout) { return ppoll(fds, count, timeout, nullptr); }

// Constant-initialised: the process start's clock reading, made before main,
// goes through it.
constinit HostSleepCalls host_sleep_calls = {host_real_now_ns, host_real_sleep_until, host_real_futex_wait,
                                             host_real_poll};

void host_sleep_calls_reset() {
  host_sleep_calls.now_ns.store(host_real_now_ns);
  host_sleep_calls.sleep_until.store(host_real_sleep_until);
  host_sleep_calls.futex_wait.store(host_real_futex_wait);
  host_sleep_calls.poll.store(host_real_poll);
}
