// The window and full-screen records (see window_state.h).
#include "runtime/display/window_state.h"

WindowState window_state;
FullscreenState fullscreen_state;
