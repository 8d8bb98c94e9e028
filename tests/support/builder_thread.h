// A stand-in for the event thread's frame steps, for tests that write the
// shown page while frames of it are built: builds one after another, the
// tick counter moved on after each, giving the processor up in between, until
// it is stopped. Tests wait for the builds they need by the frame serial.
#pragma once

#include <atomic>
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
      std::this_thread::yield();
    }
  });
}

// Ends the thread and waits for it (nothing when it is not running).
inline void builder_thread_stop(BuilderThread* b) {
  b->stop.store(true);
  if (b->thread.joinable()) b->thread.join();
}
