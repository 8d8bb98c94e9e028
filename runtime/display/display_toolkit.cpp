// The display's toolkit calls: freeglut through the host window.
#include "runtime/display/display_toolkit.h"

#include <GL/freeglut.h>

#include "runtime/host/host_window.h"

namespace {

// Wraps glutSwapBuffers so the table holds a plain function of the swap_buffers type.
void swap_buffers_glut() { glutSwapBuffers(); }

// The aggregate follows DisplayToolkit's field order, so reordering either one misassigns the
// calls.
const DisplayToolkit toolkit_default = {
    host_window_post_redisplay, host_window_timer, host_window_reshape, host_window_fullscreen,
    swap_buffers_glut, host_window_put_pixels, host_window_destroyed};

}  // namespace

DisplayToolkit display_toolkit = toolkit_default;

// Tests replace entries and call this afterwards to restore freeglut.
void display_toolkit_reset() { display_toolkit = toolkit_default; }
