// A stream of signals for the tests of interrupted host calls: another thread
// signals the calling thread each time it is seen blocked again, so that
// every blocking call it makes is cut as often as the machine allows.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

// Signals taken by the interrupted thread. The handler is installed without
// SA_RESTART, so every blocking call a signal lands in fails with EINTR.
inline std::atomic<int> interruptions{0};
inline void interruption_count(int) { interruptions.fetch_add(1); }

// True while the thread tid sleeps in a blocking call (state S in /proc).
inline bool thread_is_blocked(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Runs call on this thread while another thread sends it SIGUSR2 until call
// returns: each signal once the one before has been taken and the thread is
// seen blocked in its call again, on one processor too. Once `release_after`
// signals have been taken the sender runs release (once). Answers the
// signals taken while call ran.
inline int while_interrupted(const std::function<void()>& call, int release_after = 0,
                             const std::function<void()>& release = nullptr) {
  struct sigaction on {}, old {};
  on.sa_handler = interruption_count;
  sigemptyset(&on.sa_mask);
  sigaction(SIGUSR2, &on, &old);
  interruptions = 0;
  std::atomic<bool> done{false};
  const pthread_t target = pthread_self();
  const pid_t target_tid = pid_t(syscall(SYS_gettid));
  std::thread sender([&] {
    bool released = false;
    while (!done.load()) {
      while (!done.load() && !thread_is_blocked(target_tid)) std::this_thread::yield();
      if (done.load()) break;
      const int before = interruptions.load();
      pthread_kill(target, SIGUSR2);
      while (!done.load() && interruptions.load() == before) std::this_thread::yield();
      if (release && !released && interruptions.load() >= release_after) {
        release();
        released = true;
      }
    }
  });
  call();
  const int taken = interruptions.load();
  done = true;
  sender.join();  // its last signal was taken on the way back from the join
  sigaction(SIGUSR2, &old, nullptr);
  return taken;
}
