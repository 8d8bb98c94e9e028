// Emulated I/O ports: the port output statement, the port input function and
// the wait-on-port statement.
//
// Emulated ports:
//   0x3C0  the text blink switch (text_blink becomes value AND 8)
//   0x3C7  colour-table read index (the component counter starts at red)
//   0x3C8  colour-table write index (likewise)
//   0x3C9  colour-table data: red, green, blue components 0..63 of the
//          destination image's palette entry, the index moving on after blue
//   0x3DA  display status: 8 while the event thread's retrace latch or flag
//          is set (reading clears the latch), else 0
//   0x60   keyboard controller data: the oldest scan code of the keyboard
//          port buffer (key_input.h)
// Any other port reads 0 and sets port_unsupported, which ends a wait at once.
//
// Program thread only. The retrace words are written by the event thread and
// the keyboard port buffer by the window thread.
#pragma once

#include <cstdint>

// Colour-table (DAC) state: the read and write indices 0..255 and the
// component counter of each (0 red, 1 green, 2 blue).
struct PortDacState {
  int32_t read_index;
  int32_t read_component;
  int32_t write_index;
  int32_t write_component;
};
extern PortDacState port_dac;

// Set by an access to a port that is not emulated; cleared at the start of
// every access.
extern int32_t port_unsupported;

// Puts the colour-table state and port_unsupported back to 0 (tests).
void ports_reset();

// The port is taken modulo 65536 and the value's low byte counts. Nothing
// while an error is pending.
void port_out(int32_t port, int32_t value);

// The value read, 0..255. A port outside -65536..65535 raises error 6 and
// gives 0; 0 while an error is pending.
int32_t port_in(int32_t port);

// Reads the port until (value XOR xor_mask, when given) AND and_mask is not
// 0, the port is not emulated, or program_stop is set, sleeping 1 ms between
// reads. A port outside -65536..65535 or a mask outside -32768..65535 raises
// error 6. Nothing while an error is pending.
void port_wait(int32_t port, int32_t and_mask, int32_t xor_mask, int32_t xor_given);
