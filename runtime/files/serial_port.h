// Serial ports: the settings read from a "COMn:" file name and the host port
// set up from them. A file record whose name reads as a serial name holds a
// SerialSettings and, once open, the host handle of its port.
//
// Numbers in a name (port digits, baud rate, option numbers) stop growing at
// the largest 32-bit value instead of wrapping, so a long run of digits is
// judged by its true size: COM4294967297: is bad settings, and a baud rate of
// that many digits reaches the port, which refuses it.
//
// The parity PE is even parity with input parity checking, the same as E
// (every parity but none has the port check parity on input).
//
// The port keeps the parser's 1.5 stop bits only with 5 data bits and 2 stop
// bits only with 6 to 8, as the serial hardware does; other pairs and rates
// the port cannot run fail the open with FILE_DEVICE_NOT_READY.
//
// Program thread only.
#pragma once

#include <cstdint>

#include "runtime/host/host_file_status.h"

// The settings of one serial port, as read from its file name. While a name is
// being read every field from baud on is unset (-1 in the 32-bit fields, 255 in
// the bytes); the defaults are filled in at the end of the read.
struct SerialSettings {
  uint8_t port;       // 1 to 255; 0 = not a serial port
  int32_t baud;       // bits per second
  uint8_t parity;     // 0 none, 1 even, 2 odd, 3 space, 4 mark, 5 PE
  uint8_t data_bits;  // 5 to 8
  uint8_t stop_bits;  // ten times the number of stop bits: 10, 15 or 20
  uint8_t ascii;      // 1 for the option ASC, 0 for BIN
  uint8_t line_feed;  // the option LF (kept only together with ASC)
  uint8_t rts_off;    // the option RS
  int32_t cd;         // carrier-detect time-out in ms
  int32_t cs;         // clear-to-send (write) time-out in ms
  int32_t ds;         // data-set-ready (read) time-out in ms; 0 = return at once
  int32_t op;         // open time-out in ms
};

// Reads a file name (NUL-terminated; the NUL is not part of the scan) into
// settings. Answers 0 when the name is not a serial name (a disk file name),
// -1 for bad settings, 1 when the settings were read. Sets port to 0 first.
int32_t serial_spec_parse(const char* name, SerialSettings* settings);

// Opens and sets up the host port of settings (port not 0) for reading and/or
// writing, with no sharing. Answers the host handle (0 or above), or
// FILE_DEVICE_NOT_READY when the port cannot be opened or set up as asked
// (nothing is left open then).
int32_t serial_port_open(const SerialSettings* settings, bool want_read, bool want_write);

// Reads up to count bytes, waiting at most the ds time-out for them (ds 0:
// only what has arrived). With ASC, input ends at byte 26: the bytes before
// it are delivered and every later read answers 0 at once, as a file ends.
// Answers the bytes read (possibly fewer than count, 0 on a time-out) or -1
// on a host failure.
int64_t serial_port_read(int32_t handle, const SerialSettings* settings, uint8_t* buffer,
                         int64_t count);

// Writes count bytes, waiting at most the cs time-out (cs 0: as long as it
// takes). Answers the bytes written or -1 on a host failure.
int64_t serial_port_write(int32_t handle, const SerialSettings* settings, const uint8_t* buffer,
                          int64_t count);

// The number of bytes waiting in the port's input queue (0 on failure).
int32_t serial_port_input_count(int32_t handle);

// Closes the port and gives up its exclusive claim.
void serial_port_close(int32_t handle);
