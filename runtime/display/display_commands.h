// The render-command runner: the display callback's walk over the queued
// render commands (hardware_image.h) at the positions of the two hardware
// layers. The first pass of a display catches up the commands of older
// serials (their image destinations and frees run, their window draws are
// dropped) and then runs the image destinations, frees and own-layer draws
// of the serial being shown; the second pass draws only its own layer's
// commands of that serial, up to where the first pass stopped. Drawing goes
// through hardware_command_draw (renderer.h).
//
// Threads: display_commands_run, display_commands_waiting and
// display_commands_state belong to the window thread;
// display_commands_appended may be asked from any thread.
#pragma once

#include <cstdint>

// The passes of one display.
struct DisplayCommandsState {
  int32_t pass_count;             // hardware-layer passes run in this display
  int32_t pass2_start;            // first command of serial latest (pass 1 remembers it)
  int32_t pass1_end;              // last command handled by pass 1 (pass 2 stops after it)
  int32_t window_commands_drawn;  // render commands drawn on a window layer by the last display
};
extern DisplayCommandsState display_commands_state;

// Runs the render commands at a hardware layer's position: layer_value 0 or
// -1; the first pass of a display (pass_count 0) also catches up older
// serials, runs image destinations and frees. latest is the serial being
// shown.
void display_commands_run(int32_t layer_value, int64_t latest);

// True when the chain holds a command the display has not run yet.
bool display_commands_waiting();

// True when the chain's last command is not the last one the display ran.
bool display_commands_appended();
