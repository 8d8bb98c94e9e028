// Simulated input: pointer motion, mouse buttons and keys sent to the X
// server through XTest, over a connection of this file's own. They reach
// whatever window has the pointer or the focus, this program's included.
//
// Keys are named by X keysyms; a keysym is pressed on the key that
// XKeysymToKeycode finds for it, and whether Shift is needed comes from the
// keysym's level on that key. Without a display every call does nothing.
//
// Program thread only. Every service goes through host_input_api so tests
// can record the events; host_input_api_reset() puts the real host back.
#pragma once

#include <cstdint>

// The keysyms the typing statement sends besides the printable characters
// (whose keysyms are their Latin-1 codes).
enum : uint32_t {
  HOST_KEYSYM_BACKSPACE = 0xFF08,
  HOST_KEYSYM_TAB = 0xFF09,
  HOST_KEYSYM_RETURN = 0xFF0D,
  HOST_KEYSYM_HOME = 0xFF50,
  HOST_KEYSYM_LEFT = 0xFF51,
  HOST_KEYSYM_UP = 0xFF52,
  HOST_KEYSYM_RIGHT = 0xFF53,
  HOST_KEYSYM_DOWN = 0xFF54,
  HOST_KEYSYM_PAGE_UP = 0xFF55,
  HOST_KEYSYM_PAGE_DOWN = 0xFF56,
  HOST_KEYSYM_END = 0xFF57,
  HOST_KEYSYM_INSERT = 0xFF63,
  HOST_KEYSYM_SHIFT = 0xFFE1,
  HOST_KEYSYM_CONTROL = 0xFFE3,
  HOST_KEYSYM_DELETE = 0xFFFF,
};

struct HostInputApi {
  // Moves the pointer to desktop pixel (x, y).
  void (*pointer_move)(int32_t x, int32_t y);
  // Presses or releases X button 1 (left), 2 (middle) or 3 (right).
  void (*button)(int32_t x_button, bool press);
  // Presses or releases the key of the keysym (nothing when no key has it).
  void (*key)(uint32_t keysym, bool press);
  // The keysym is typed with Shift held.
  bool (*key_needs_shift)(uint32_t keysym);
};

extern HostInputApi host_input_api;
void host_input_api_reset();

// Opens the connection to the display (null: $DISPLAY). Done on first use
// otherwise; false when no display can be opened or it lacks XTest.
bool host_input_connect(const char* display);
void host_input_disconnect();
