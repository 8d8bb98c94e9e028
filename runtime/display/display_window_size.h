// The window's size in step with the frame: the reshape callback, which
// records the sizes the window system gives, and the display callback's
// window step, which asks for sizes and acts on full-screen requests.
//
// The window-size bookkeeping lives in WindowState (window_state.h); these two
// write it. Every size request made here (glutReshapeWindow, through
// display_toolkit) sets the wait-for-reshape flag; a request that the window
// system refuses or clamps would otherwise leave it set, so a request that
// gets no answer after DISPLAY_RESHAPE_TIMEOUT_MS of waiting clears it
// again, and a size the window system refused is not asked for again until
// the frame size changes.
//
// Threads: window thread only.
#pragma once

#include <cstdint>

// A size request without a reshape answer is given up after this long.
constexpr uint32_t DISPLAY_RESHAPE_TIMEOUT_MS = 500;

// The reshape callback.
void on_glut_reshape(int width, int height);

// The display callback's window step: keeps the window size in step with the
// frame and acts on a pending full-screen request.
void display_window_sync(int32_t frame_width, int32_t frame_height);

// Forgets the requests made and the sizes refused.
void display_window_size_reset();
