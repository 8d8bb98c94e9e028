// The host's console: the controlling terminal of the process, standing in
// for the console window of a console program.
//
// Output is standard output; the title goes out as OSC 0, the cursor's
// visibility as DECTCEM, its position through CSI sequences (a position
// report, CSI 6n, answers where it is), the text attribute as SGR colours.
// Input is read from standard input with only ICANON and ECHO turned off for
// the read (output processing stays on, so standard output keeps writing
// whole lines), and mouse events come as SGR mouse reports, which are turned
// on only while an input event is read. The terminal's settings are put back
// after every read and, should the process end during one, at exit (the
// runtime's exits included, through host_console_restore) or on a signal that
// ends it from the terminal (SIGINT, SIGQUIT, SIGTERM, SIGHUP: the terminal
// is put back, then the signal acts as it did before the read).
//
// A terminal delivers characters, not key transitions: every key arrives as
// a press (no releases), and its scan code is the PC keyboard's code of the
// key that types the character on a US layout.
//
// Program thread only. Every service goes through host_console_api so tests
// can fake it; host_console_api_reset() puts the real host back.
#pragma once

#include <cstddef>
#include <cstdint>

// One input event of the console.
struct HostConsoleEvent {
  int32_t kind;       // HOST_CONSOLE_KEY, HOST_CONSOLE_MOUSE or HOST_CONSOLE_OTHER
  int32_t scan_code;  // key: the PC scan code (0 when the key has none)
  int32_t release;    // key: 1 for a release (a terminal sends none)
  int32_t column;     // mouse: 0-based cell of the pointer
  int32_t row;
  int32_t buttons;    // mouse: held buttons, bit 0 left, bit 1 right, bit 2 middle;
                      // a wheel step in the upper half (+120 up, -120 down)
};
enum : int32_t { HOST_CONSOLE_OTHER = 0, HOST_CONSOLE_KEY = 1, HOST_CONSOLE_MOUSE = 2 };

struct HostConsoleApi {
  // Standard input and output are a terminal.
  bool (*present)();
  // Writes bytes to standard output (flushed); newline ends the line.
  void (*write)(const uint8_t* text, size_t length, bool newline);
  void (*title_set)(const char* title);
  void (*cursor_show)(bool visible);
  // The cursor position, 0-based; false when the terminal does not answer.
  bool (*cursor_get)(int32_t* column, int32_t* row);
  void (*cursor_set)(int32_t column, int32_t row);
  // The terminal's size in cells; false when it is not a terminal.
  bool (*size_get)(int32_t* columns, int32_t* rows);
  void (*clear)();
  // The text attribute: foreground + background x 16.
  void (*attribute_set)(int32_t attribute);
  // Throws away input not read yet.
  void (*input_flush)();
  // Reads one input event, waiting up to timeout_ms (-1: for ever); false
  // when none came in time or there is no input at all.
  bool (*input_read)(HostConsoleEvent* event, int32_t timeout_ms);
  // The next byte of standard input (waiting for a line as the terminal
  // gives it), -1 at the end of the input.
  int32_t (*read_char)();
  // The terminal belongs to this process alone: it leads the terminal's
  // session, so no other process started from the same terminal shares it.
  bool (*owned)();
};

extern HostConsoleApi host_console_api;
void host_console_api_reset();

// Puts the terminal's settings back if a read has changed them (at exit).
void host_console_restore();

// Decodes the first event of a terminal's input bytes into *event and
// answers the bytes it used; 0 when the bytes end inside an event (more must
// be read). *held carries the held mouse buttons from one report to the next.
// A lone ESC at the end of the bytes counts as the Esc key only when final
// is set (no more bytes came in time).
int32_t host_console_decode(const uint8_t* bytes, int32_t length, bool final, int32_t* held,
                            HostConsoleEvent* event);
