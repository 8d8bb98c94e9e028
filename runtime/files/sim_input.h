// Simulated input: a mouse click at a desktop position and typing a text,
// sent to the system as input events (host_input.h). They may come back to
// this program's own window like real input. Program thread only.
#pragma once

#include <cstdint>

struct StringDescriptor;

// Moves the pointer to desktop pixel (x, y) and clicks button 1 (left),
// 2 (right) or 3 (middle); left when no button is given. Any other button
// only moves the pointer.
void input_simulate_click(int32_t x, int32_t y, int32_t button, int32_t button_given);

// Sends key events for each character: 9, 8 and 13 their keys; other codes
// 1 to 26 Control with the letter's key; 32 to 126 the character's key (with
// Shift when the key types it shifted); 0 followed by a scan code the
// extended key of that code (Shift+Tab, arrows, Insert, Home, Delete, End,
// Page Up, Page Down); 27 to 31 and 127 to 255 nothing.
void input_simulate_typing(StringDescriptor* text);
