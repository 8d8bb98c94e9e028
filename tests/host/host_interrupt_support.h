// Streams of signals for the tests of interrupted host calls: another thread
// signals the calling thread each time it is seen blocked again, so that
// every blocking call it makes is cut as often as the machine allows; or a
// timer signals it at a steady pace, whatever the machine's load.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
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

// What a call made under a timer's stream of signals saw: the signals taken
// while it ran, and whether it outlived the stream.
struct SignalStream {
  int taken = 0;
  bool outlived = false;
};

// Runs call on this thread while a timer of the kernel sends it SIGUSR2
// every `period` (the kernel keeps the pace: no thread of this process need
// get a processor for a signal to come). A call that has not returned
// `stop_after` after it began outlives the stream: the timer stops and
// the call goes on without signals.
inline SignalStream while_signalled_every(std::chrono::microseconds period, std::chrono::milliseconds stop_after,
                                          const std::function<void()>& call) {
  struct sigaction on {}, old {};
  on.sa_handler = interruption_count;
  sigemptyset(&on.sa_mask);
  sigaction(SIGUSR2, &on, &old);
  interruptions = 0;
  sigevent to_this_thread{};
  to_this_thread.sigev_notify = SIGEV_THREAD_ID;
  to_this_thread.sigev_signo = SIGUSR2;
  to_this_thread._sigev_un._tid = pid_t(syscall(SYS_gettid));
  timer_t timer{};
  SignalStream seen;
  if (timer_create(CLOCK_MONOTONIC, &to_this_thread, &timer) != 0) {
    sigaction(SIGUSR2, &old, nullptr);
    seen.taken = -1;
    return seen;
  }
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  std::atomic<bool> outlived{false};
  std::thread stopper([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (returned.wait_for(lock, stop_after, [&] { return done; })) return;
    outlived = true;
    const itimerspec off{};
    timer_settime(timer, 0, &off, nullptr);
  });
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
  const timespec pace{time_t(ns / 1000000000), long(ns % 1000000000)};
  const itimerspec every{pace, pace};
  timer_settime(timer, 0, &every, nullptr);
  call();
  seen.taken = interruptions.load();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  returned.notify_one();
  stopper.join();
  seen.outlived = outlived.load();
  timer_delete(timer);  // a signal it sent last was taken on the way back
  sigaction(SIGUSR2, &old, nullptr);
  return seen;
}
