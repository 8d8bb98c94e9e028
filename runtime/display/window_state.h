// The state of the one program window and of full screen: data only.
// window.h acts on it (the statements and the window-layer hooks); the
// display callback, the reshape callback, the display geometry, the
// redisplay timer, the frame builder and the mouse read it and keep its
// size bookkeeping.
//
// Threads. The words are atomics, written and read by the program thread
// and the window thread; the title has its own mutex (start-up reads it on
// the window thread while the program thread may set it).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// The one program window.
struct WindowState {
  std::atomic<uint64_t> handle{0};          // the X window id, 0 until the layer reports it
  std::atomic<int32_t> exists{0};           // set by window_create right after the window was made
  std::atomic<int32_t> hidden{0};           // start hidden, window_hide; cleared by window_show
  std::atomic<int32_t> create_allowed{0};   // window_create waits for it
  // The title: an owned, zero-terminated copy of the last title set (null:
  // none, the window is made as "Untitled"). Guarded by title_mutex; the
  // version counts the sets, so start-up sees a set made while it created
  // the window.
  std::mutex title_mutex;
  char* title = nullptr;
  uint32_t title_length = 0;
  uint64_t title_version = 0;
  std::atomic<int32_t> resizable{0};        // the program's option, read by the layer
  std::atomic<int32_t> resize_blocked{1};   // the display snaps the window back to the frame
  std::atomic<int32_t> scaling_mode{0};     // 0 none, 1 stretch, 2 stretch with smoothing
  // The resize event, written by the reshape callback, taken by resize_event_take.
  std::atomic<int32_t> resize_event_flag{0};
  std::atomic<int32_t> resize_event_width{0};
  std::atomic<int32_t> resize_event_height{0};
  // Size bookkeeping of the display callback and the reshape callback.
  std::atomic<int32_t> client_width{640};
  std::atomic<int32_t> client_height{400};
  std::atomic<int32_t> previous_client_width{640};
  std::atomic<int32_t> previous_client_height{400};
  std::atomic<int32_t> last_frame_width{640};
  std::atomic<int32_t> last_frame_height{400};
  std::atomic<float> frame_aspect{1.6f};
  std::atomic<float> kept_aspect{0.0f};
  std::atomic<int32_t> wait_for_reshape{1};
  std::atomic<int32_t> redraw_request{0};
};

// Full screen. Only the display callback changes the current mode.
struct FullscreenState {
  std::atomic<int32_t> current_mode{0};     // 0 off, 1 stretched, 2 square pixels
  std::atomic<int32_t> request{-1};         // -1 none, else the wanted mode
  std::atomic<int32_t> smoothing{0};        // 0 or 1
  std::atomic<int32_t> mode_rule{0};        // Alt+Enter: -1 nothing, 0 any, 1 only 1, 2 only 2
  std::atomic<int32_t> smoothing_rule{0};   // Alt+Enter: -1 never, 0 either, 1 always
};

extern WindowState window_state;
extern FullscreenState fullscreen_state;
