// Waiting for another thread without ordering anything, for the thread
// tests that let ThreadSanitizer judge the accesses of two threads: a wait
// on a release and acquire would order every access before it on one side
// against every access after it on the other, and hide a race between them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

// Waits until counter, which another thread counts up with relaxed adds,
// is at least target, looking at it with relaxed loads only (they order
// nothing under ThreadSanitizer). False when that has not happened after a
// minute, which only a thread that hangs takes.
inline bool unordered_wait_count(const std::atomic<uint64_t>& counter, uint64_t target) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (counter.load(std::memory_order_relaxed) < target) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}
