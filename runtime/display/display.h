// The display: the callback that puts the newest ready frame on the window,
// drawing the display layers (display_layers.h) in their order over the
// display geometry (display_geometry.h); the redisplay timer that posts it
// (display_redisplay.h). The render commands it runs at the hardware
// layers' positions are display_commands.h's, the window size it keeps in
// step with the frame display_window_size.h's, the toolkit calls it makes
// display_toolkit.h's; its own state is in display_callback_state.h.
//
// Threads: the callback runs on the window thread; display_init at start-up.
#pragma once

#include "runtime/display/display_geometry.h"
#include "runtime/display/display_layers.h"
#include "runtime/display/display_redisplay.h"

// The display callback (window thread).
void on_glut_display();

// Puts the geometry, layer order, overlay, toolkit seam, window-size
// requests, command passes, callback state and redisplay timer back to their
// start values (start-up defaults; tests). No OpenGL call.
void display_init();
