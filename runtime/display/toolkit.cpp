/*
 * Hooks the freeglut window's display, keyboard, special-key, mouse, motion, reshape and wheel
 * callbacks to their handlers, and arms the first redisplay timer through host_window_timer, with
 * 8 ms and value 0, instead of a glut timer.
 */
#include "runtime/display/toolkit.h"

#include <GL/freeglut.h>

#include "runtime/display/display.h"
#include "runtime/display/display_window_size.h"
#include "runtime/display/key_callbacks.h"
#include "runtime/display/mouse.h"
#include "runtime/host/host_window.h"

void toolkit_callbacks_register() {
  glutDisplayFunc(on_glut_display);
  host_window_timer(8, on_glut_redisplay_timer, 0);
  glutKeyboardFunc(on_glut_key_down);
  glutKeyboardUpFunc(on_glut_key_up);
  glutSpecialFunc(on_glut_special_down);
  glutSpecialUpFunc(on_glut_special_up);
  glutMouseFunc(on_glut_mouse_button);
  glutMotionFunc(mouse_input_motion);
  glutPassiveMotionFunc(on_glut_passive_motion);
  glutReshapeFunc(on_glut_reshape);
  glutMouseWheelFunc(on_glut_mouse_wheel);
}
