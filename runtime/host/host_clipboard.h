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
// Errors the server reports on these two connections (an answer to a
// request that named a window that is gone) are dropped; other
// connections' errors go to the handler that was set before.
//
// Called on the program thread; the owner's text is guarded by a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// ---- the protocol, without X calls --------------------------------------------------------
// What the owner and the reader make of what other programs send, apart
// from the X calls that carry it. Atoms and windows are X ids (0 is None).

struct HostClipboardAtoms {
  unsigned long clipboard, targets, utf8, string, incr, atom;  // string, atom: XA_STRING, XA_ATOM
};

// The owner's answer to a SelectionRequest for selection and target into
// property (None: the target's name is the property), with the text it
// offers (null: none). Refused (property None) without a text, for another
// selection and for a target other than TARGETS, UTF8_STRING and STRING.
// TARGETS: those three atoms (format 32). The text as UTF8_STRING, or as
// STRING in Latin-1 ("?" for what Latin-1 lacks), format 8; a text of more
// than threshold bytes is announced as INCR with its size (format 32) and
// goes in pieces (in_pieces; see host_clipboard_transfer_step).
struct HostClipboardAnswer {
  unsigned long property = 0;
  unsigned long type = 0;
  int32_t format = 0;
  std::vector<unsigned long> items;  // format 32
  std::string bytes;                 // format 8, or the text that goes in pieces
  bool in_pieces = false;
};
HostClipboardAnswer host_clipboard_answer(const HostClipboardAtoms& atoms, unsigned long selection,
                                          unsigned long target, unsigned long property, const std::string* text,
                                          size_t threshold);

// A text handed over in pieces: each deletion of the property by the
// requestor asks for the next piece, an empty piece closes the text, and the
// deletion of that one ends the transfer.
struct HostClipboardTransfer {
  unsigned long requestor, property, type;
  std::string data;
  size_t offset;
  bool finished;  // the empty closing piece has been written
};
enum HostClipboardStepKind : int32_t {
  HOST_CLIPBOARD_STEP_NONE = 0,  // no transfer of that window and property
  HOST_CLIPBOARD_STEP_PIECE,     // write piece to (window, property) as type, format 8
  HOST_CLIPBOARD_STEP_END,       // the transfer is done and gone
};
struct HostClipboardStep {
  HostClipboardStepKind kind = HOST_CLIPBOARD_STEP_NONE;
  unsigned long window = 0, property = 0, type = 0;
  std::string piece;      // at most piece_max bytes
  bool unwatch = false;   // END: no transfer to the window is left, its
                          // property changes need not reach the owner
};
// The deletion of property on window among the transfers in progress (the
// first transfer of that window and property moves on).
HostClipboardStep host_clipboard_transfer_step(std::vector<HostClipboardTransfer>* transfers, unsigned long window,
                                               unsigned long property, size_t piece_max);

// The reader's side: one value of the property as the owner left it (type,
// format, count items of data). The first value (in_pieces false) is the
// text itself, or INCR: pieces follow, answer true. In pieces each value is
// a piece, and an empty one closes the text (answer false). Only 8-bit
// values add bytes to *text.
bool host_clipboard_value_take(const HostClipboardAtoms& atoms, bool in_pieces, unsigned long type, int32_t format,
                               unsigned long count, const unsigned char* data, std::string* text);

// The STRING target's Latin-1 and UTF-8: UTF-8 to Latin-1 ("?" for each
// character Latin-1 lacks) and back.
std::string host_clipboard_latin1_from_utf8(const std::string& utf8);
std::string host_clipboard_utf8_from_latin1(const std::string& latin1);

// Bytes of one piece of a text handed over in pieces.
constexpr size_t HOST_CLIPBOARD_PIECE = 65536;
