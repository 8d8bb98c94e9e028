// The clipboard: the X11 CLIPBOARD selection, as UTF-8 text.
//
// Setting the text makes this process the selection's owner. The owner is a
// thread of this file with a Display connection of its own; it answers the
// other programs' requests (TARGETS, UTF8_STRING and STRING) for as long as
// the process lives, handing large texts over in pieces (INCR). The text
// goes when the process ends, as X selections do.
//
// Reading asks the selection's owner (this process's own thread included)
// for UTF8_STRING, then for STRING, over a second connection, and gives up
// after a time-out.
//
// Called on the program thread; the owner's text is guarded by a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Opens both connections to the display (null: $DISPLAY) and starts the
// owner thread. Done on first use otherwise; false without a display.
bool host_clipboard_connect(const char* display);
// Gives up the selection, stops the owner thread and closes the connections.
void host_clipboard_disconnect();

// Makes this process the owner with the text; false when there is no display.
bool host_clipboard_set(const char* utf8, size_t length);
// The selection's text; false (and an empty text) when nothing answered in
// time or there is no display. An empty selection is an empty text.
bool host_clipboard_get(std::string* utf8, int32_t timeout_ms);

// Texts of more bytes than this are handed over in pieces.
constexpr size_t HOST_CLIPBOARD_INCR_THRESHOLD = 256 * 1024;
