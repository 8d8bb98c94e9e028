// A stand-in for the event thread's frame steps, for tests that write the
// shown page while frames of it are built: about one build every 300
// microseconds, the tick counter moved on after each, until it is stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/display/frame_builder.h"
#include "runtime/core/program.h"

struct BuilderThread {
  std::atomic<bool> stop{false};
  std::thread thread;
};

inline void builder_thread_start(BuilderThread* b) {
  b->stop.store(false);
  b->thread = std::thread([b] {
    while (!b->stop.load()) {
      frame_build_auto();
      frame_tick_counter.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
}

// Ends the thread and waits for it (nothing when it is not running).
inline void builder_thread_stop(BuilderThread* b) {
  b->stop.store(true);
  if (b->thread.joinable()) b->thread.join();
}
