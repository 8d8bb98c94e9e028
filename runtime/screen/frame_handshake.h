// The words the screen statements share with the frame builder
// (runtime/display/frame_builder.h), which builds frames of the shown page on
// the event thread. They live here, below the builder, so that the screen
// statements can pause, restart and invalidate it without depending on it.
//
// Threads: written by the program thread (the screen statements and the
// display statements) and by the builder on the event thread; atomic words.
#pragma once

#include <atomic>
#include <cstdint>

// 1 frames are built automatically (event thread), 0 off (the program builds
// frames through the display statements), -1 build one more frame, then off
// (the builder writes 0).
extern std::atomic<int32_t> auto_display;

// 0 idle, 1 a change of the shown page is requested, 2 the builder stands
// still. The requester (screen_change_pause in screen_mode.h) writes 1 and
// waits for 2, changes the page, writes 0. The builder answers at the start
// and at the end of every build, so it never holds a page being changed.
extern std::atomic<int32_t> screen_change_handshake;

// The builder's previous frame and compare copies may be used; cleared by a
// mode change and by the font change of text pages, set after every build.
extern std::atomic<int32_t> frame_previous_valid;
