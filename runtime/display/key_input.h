// Key codes, the two key cores and the views of the keyboard they feed.
//
// Every key event passes through key_press and key_release. They keep the
// list of keys held down, catch the hot keys (close, break, pause, full
// screen), offer presses to the key traps, type the function-key texts, and
// feed four views of the keyboard:
//   - the key-hit ring of press and release codes (key_hit_next);
//   - the held-key list (key_held_contains, key_is_down);
//   - the emulated BIOS keyboard inside the conventional memory: its ring of
//     character and scan-code pairs at 0x41A..0x43D (bios_keyboard_read) and
//     its flag bytes 0x417, 0x418 and 0x496;
//   - the keyboard controller's output buffer for port 0x60.
//
// Threads. The cores run on the window thread (toolkit callbacks, the
// window-event hook) and on the host's lock follower (lock-key sync);
// start-up runs them before the other threads exist. All writers serialise on one core
// lock, held for a whole press or release, so the rings keep a single writer
// at a time and a lock-key change can never interleave with a key event.
// The readers on the program thread take the key-hit ring and the BIOS ring
// without the lock (atomic indices and slots); the held-key list is read
// under the lock, and its storage lies in blocks that never move, so a
// pointer into it stays valid while the list grows.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

struct StringDescriptor;

// ---- key codes ------------------------------------------------------------------------------
//
// A KeyCode is a signed 32-bit value:
//   1..255             a character byte of the current code page
//   scan x 256         an extended key by its PC scan code
//   100000 + n         lock, modifier, keypad and special keys
//   200000 + n         keypad keys with Num Lock off and the toggle states
//   0x40000000 + cp    a Unicode character with no byte in the code page
// A code of 0 (a key whose character is 0) becomes KEY_ZERO_CHAR in both cores.
enum KeyCodeValue : int32_t {
  KEY_BACKSPACE = 8,
  KEY_TAB = 9,
  KEY_ENTER = 13,
  KEY_ESC = 27,

  KEY_F1 = 0x3B00,  // F1..F10 in steps of 0x100
  KEY_F4 = 0x3E00,
  KEY_F10 = 0x4400,
  KEY_F11 = 0x8500,
  KEY_F12 = 0x8600,
  KEY_HOME = 0x4700,
  KEY_UP = 0x4800,
  KEY_PAGE_UP = 0x4900,
  KEY_LEFT = 0x4B00,
  KEY_CENTRE = 0x4C00,  // keypad 5 with Num Lock off
  KEY_RIGHT = 0x4D00,
  KEY_END = 0x4F00,
  KEY_DOWN = 0x5000,
  KEY_PAGE_DOWN = 0x5100,
  KEY_INSERT = 0x5200,
  KEY_DELETE = 0x5300,

  KEY_PAUSE = 100019,
  KEY_PAD_0 = 100256,  // keypad 0..9 with Num Lock on: 100256..100265
  KEY_PAD_9 = 100265,
  KEY_PAD_DOT = 100266,
  KEY_PAD_SLASH = 100267,
  KEY_PAD_STAR = 100268,
  KEY_PAD_MINUS = 100269,
  KEY_PAD_PLUS = 100270,
  KEY_PAD_ENTER = 100271,
  KEY_CTRL_BREAK = 100296,  // a break only together with Ctrl
  KEY_NUM_LOCK = 100300,    // held while Num Lock is on
  KEY_CAPS_LOCK = 100301,   // held while Caps Lock is on
  KEY_SCROLL_LOCK = 100302, // the Scroll Lock key, held while physically down
  KEY_RIGHT_SHIFT = 100303,
  KEY_LEFT_SHIFT = 100304,
  KEY_RIGHT_CTRL = 100305,
  KEY_LEFT_CTRL = 100306,
  KEY_RIGHT_ALT = 100307,
  KEY_LEFT_ALT = 100308,
  KEY_SYSREQ = 100317,
  KEY_BREAK = 100318,

  KEY_PAD_OFF_INSERT = 200000,  // keypad with Num Lock off: Ins, End, Down, PgDn,
  KEY_PAD_OFF_DELETE = 200010,  // Left, centre, Right, Home, Up, PgUp, Del
  KEY_SCROLL_LOCK_STATE = 200011,
  KEY_INSERT_STATE = 200012,
  KEY_ZERO_CHAR = 200013,

  KEY_UNICODE_BASE = 0x40000000,
};

// Host codes: the code under which a key pressed on behalf of the host's lock
// and modifier state is recorded in the held-key list (n for KeyCode
// 100000 + n). Keys from the toolkit callbacks carry 0.
enum KeyHostCode : int32_t {
  KEY_HOST_NONE = 0,
  KEY_HOST_NUM_LOCK = 300,
  KEY_HOST_CAPS_LOCK = 301,
  KEY_HOST_SCROLL_LOCK = 302,
  KEY_HOST_RIGHT_SHIFT = 303,
  KEY_HOST_LEFT_SHIFT = 304,
  KEY_HOST_RIGHT_CTRL = 305,
  KEY_HOST_LEFT_CTRL = 306,
  KEY_HOST_RIGHT_ALT = 307,
  KEY_HOST_LEFT_ALT = 308,
};

// ---- key-hit ring -----------------------------------------------------------------------------

constexpr int32_t KEY_HIT_RING_SIZE = 8192;
constexpr int32_t KEY_HIT_RING_MASK = 0x1FFF;
constexpr uint64_t KEY_HIT_KEYPAD_MARK = uint64_t(1) << 32;

// The ring of key events. Each entry holds a signed value in its low 32 bits
// (a press as the value, a release as its negation) and the keypad mark in
// bit 32. Keypad keys store their meaning ('7' for keypad 7, 0x4700 for
// keypad Home) with the mark. Empty when read == write; one slot stays free,
// so at most 8191 events. A full ring drops its oldest event (the writer
// moves the read index on). Indices are kept masked to 0..8191.
struct KeyHitRing {
  std::atomic<uint64_t> entries[KEY_HIT_RING_SIZE];
  std::atomic<int32_t> write;
  std::atomic<int32_t> read;
};
extern KeyHitRing key_hit_ring;

// ---- held-key list ----------------------------------------------------------------------------

// Storage blocks of the held-key list: block b holds 8 << b entries.
constexpr int32_t KEY_HELD_BLOCKS = 24;

// The keys held down, in the order of pressing, each at most once, with the
// host code it was pressed under. Entries live in blocks that are allocated
// as the list grows and never move or shrink while the process lives; a
// removal closes the gap by moving the later entries down.
struct HeldKeyList {
  std::atomic<int32_t>* codes[KEY_HELD_BLOCKS];       // KeyCodes
  std::atomic<int32_t>* host_codes[KEY_HELD_BLOCKS];  // KeyHostCode of each
  std::atomic<int32_t> count;
  std::atomic<int32_t> capacity;                      // entries in the allocated blocks
  std::atomic<int32_t> pending_host_code;             // taken by the next addition
};
extern HeldKeyList held_keys;

// ---- consumed-key list ------------------------------------------------------------------------

constexpr int32_t KEY_CONSUMED_SLOTS = 256;

// Codes whose press a key trap or a function-key text consumed: their
// release produces nothing. A slot of 0 is free; highest_used starts at -1
// and is never lowered. Touched only under the core lock.
struct ConsumedKeyList {
  uint32_t slots[KEY_CONSUMED_SLOTS];
  int32_t highest_used;
};
extern ConsumedKeyList consumed_keys;

// ---- emulated BIOS keyboard -------------------------------------------------------------------

// Offsets in the conventional memory. The ring's head and tail bytes hold
// offsets from 0x400, even values 30..60; the slot at offset o holds the
// character at 0x400 + o and the scan code at 0x401 + o. 15 pairs fit.
constexpr uint32_t BIOS_KEY_FLAGS_1 = 0x417;
constexpr uint32_t BIOS_KEY_FLAGS_2 = 0x418;
constexpr uint32_t BIOS_KEY_HEAD = 0x41A;
constexpr uint32_t BIOS_KEY_TAIL = 0x41C;
constexpr uint32_t BIOS_KEY_FLAGS_3 = 0x496;
constexpr int32_t BIOS_KEY_RING_FIRST = 30;
constexpr int32_t BIOS_KEY_RING_LAST = 60;

// ---- keyboard port buffer ---------------------------------------------------------------------

constexpr int32_t KEYBOARD_PORT_SIZE = 256;

// The keyboard controller's output: make codes and break codes (make + 128)
// in arrival order. Touched only under the core lock (both the cores and the
// port reader shift it).
struct KeyboardPortBuffer {
  uint8_t bytes[KEYBOARD_PORT_SIZE];
  int32_t count;
};
extern KeyboardPortBuffer keyboard_port_buffer;

// ---- translation table ------------------------------------------------------------------------

// Rows 0..255 by character, 256 + s by extended scan code s, 512..527 by the
// keypad keys 0..9 . / * - + Enter. Columns: KEY_COL_*. A BIOS code is a
// character (0..255) or a scan code x 256 with character 0; 0 = nothing.
constexpr int32_t KEY_TABLE_ROWS = 528;
enum KeyTableColumn : int32_t {
  KEY_COL_IDENTITY = 0,
  KEY_COL_MAKE = 1,
  KEY_COL_PLAIN = 2,
  KEY_COL_SHIFT = 3,
  KEY_COL_CTRL = 4,
  KEY_COL_ALT = 5,
  KEY_COL_NUMLOCK = 6,
  KEY_COL_NUMLOCK_SHIFT = 9,
};
using KeyTranslationTable = std::array<std::array<int32_t, 10>, KEY_TABLE_ROWS>;
extern const KeyTranslationTable key_translation_table;

// The table row of a code: its character row, its extended row (codes up to
// 0xFFFF), its keypad row (100256..100271, 200000..200010); -1 for others.
int32_t key_translation_row(int32_t code);

// ---- state of the cores ----------------------------------------------------------------------

// The next press came through key_press_unicode.
extern std::atomic<int32_t> key_unicode_pending;
// A function-key text is being typed.
extern std::atomic<int32_t> soft_key_replaying;
// (program_paused, sleep_interrupt and exit_handled_by_program live in
// runtime/core/program.h.)

// Where window control links in. The cores set a bit of exit_request_bits
// (bit 0 close, bit 1 break) when the routine handles closing itself; the
// Alt+Enter cycle works on the FullscreenState words and frame_force, and
// wakes the display to serve the request. All null until window control
// links them at start-up: then a close or break request of a routine that
// handles closing is not recorded, and Alt+Enter is an ordinary key (as with
// a negative mode rule).
extern std::atomic<int32_t>* key_exit_request_bits;
struct KeyFullscreenLink {
  std::atomic<int32_t>* mode;            // current mode: 0 off, 1 stretched, 2 square pixels
  std::atomic<int32_t>* request;         // -1 none, else the wanted mode
  std::atomic<int32_t>* smoothing;       // 0 or 1
  std::atomic<int32_t>* mode_rule;       // -1 Alt+Enter does nothing, 0 any, 1 / 2 only that mode
  std::atomic<int32_t>* smoothing_rule;  // -1 never, 0 either, 1 always
  std::atomic<int32_t>* frame_force;     // set to rebuild the next frame
  void (*redisplay_wake)();              // the display serves the request at once (null: none)
};
extern KeyFullscreenLink key_fullscreen_link;

// The next accepted position of the full-screen cycle after the position of
// (mode, smoothing): 0 off, 1 stretched, 2 stretched smoothed, 3 square
// pixels, 4 square pixels smoothed; position 0 is always accepted.
int32_t key_fullscreen_cycle_next(int32_t mode, int32_t smoothing, int32_t mode_rule,
                                  int32_t smoothing_rule);

// ---- set-up ---------------------------------------------------------------------------------------

// Empties every view: rings, held keys (the blocks are kept), consumed keys,
// the port buffer (count 0, first byte 0x81 as start-up leaves it), the BIOS
// ring (head = tail = 30) and flag bytes; clears the core state words. Needs
// the conventional memory (cmem_init). No core may run meanwhile.
void key_input_init();

// ---- the cores ------------------------------------------------------------------------------------

void key_press(uint32_t code);
void key_release(uint32_t code);

// Pass the code to the cores unchanged (characters / extended and special keys).
void key_press_ascii(uint32_t code);
void key_release_ascii(uint32_t code);
void key_press_special(uint32_t code);
void key_release_special(uint32_t code);

// Take a Unicode code point: below 128 unchanged, else the code page's byte,
// else fullwidth U+FF01..U+FF5E as 0x21..0x7E, U+3000 as a space, else
// 0x40000000 + code point.
void key_press_unicode(uint32_t code_point);
void key_release_unicode(uint32_t code_point);

// Presses a code recorded under a host code, in one step under the core lock
// (so no other key can take the pending host code in between). A Scroll Lock
// pressed so leaves its toggle state alone: that state is the host's and
// comes through the lock-key sync (the window delivers the Scroll Lock key
// this way).
void key_press_host(uint32_t code, int32_t host_code);

// Releases the held key that was pressed under the host code (nothing when none).
void key_release_by_host_code(int32_t host_code);

// ---- held-key list --------------------------------------------------------------------------------

// 1 when the code is held, also through its aliases (13 finds keypad Enter,
// '0'..'9' . / * - + their keypad keys, navigation codes their Num-Lock-off
// keypad keys); else 0. Any thread.
int32_t key_held_contains(int32_t code);
// Adds the code with the pending host code (which is then reset); nothing
// when present. Removes a code, closing the gap. Any thread.
void key_held_add(int32_t code);
void key_held_remove(int32_t code);
// The number of held keys and the entry at index i (0-based) (any thread; a
// snapshot under the core lock). False when i is out of range.
int32_t key_held_count();
bool key_held_at(int32_t i, int32_t* code, int32_t* host_code);

// ---- BIOS flags, port buffer ------------------------------------------------------------------------

// Rewrites the flag bytes 0x417, 0x418 and 0x496 from the held-key list.
void bios_keyboard_flags_update();

// Append a make code / a break code (scan + 128); the low 8 bits of scan count.
// A code equal to the last byte is not appended again; a full buffer drops
// its oldest byte first.
void keyboard_port_push_make(int32_t scan);
void keyboard_port_push_break(int32_t scan);

// The port-0x60 read: the oldest byte, which is removed; when the buffer is
// empty, its first byte again (the last code read, 0x81 before any).
uint8_t keyboard_port_read();

// ---- lock keys ------------------------------------------------------------------------------------

// Host lock and modifier state, as the lock-key host layer reports it.
struct KeyHostLocks {
  bool caps_on, num_on, scroll_on;    // toggle states
  bool scroll_down;                   // the Scroll Lock key is held
  bool left_shift, right_shift;       // held modifiers
  bool left_ctrl, right_ctrl;
  bool left_alt, right_alt;
};

// Start-up's take-over of the lock and modifier keys already held: the
// Scroll Lock state, the held Scroll Lock key and modifiers and the Caps and
// Num Lock toggles are pressed under their host codes; then the flags are
// updated and the key-hit ring emptied. One step under the core lock.
void key_locks_take_over(const KeyHostLocks& host);

// The window gained the focus: the held modifiers and the Scroll Lock key
// follow the host's, whatever happened to them while another window had
// the focus. Each one the list holds while the host has it up is released
// through the release core; each one the host holds and the list does not
// is taken over as at start-up (pressed under its host code, as state: no
// hot key, trap, function-key text or key hit). The toggles are left to the
// lock-key sync. One step under the core lock; only the held fields are read.
void key_modifiers_take_over(const KeyHostLocks& host);

// One lock-key sync (the host reported a change of its toggles): the Scroll
// Lock state follows the host toggle directly; a changed Caps or Num Lock
// toggle presses or releases 100301 / 100300 under host code 301 / 300
// through the cores; each change updates the flags. A press goes through the
// hot keys as any key press does: Num Lock under a held Ctrl pauses the
// program, and a lock press during a pause ends the pause (the lock is held
// all the same). Only the take-over at start-up brings its presses in
// without the hot keys. One step under the core lock. Only the toggle fields
// are read. A release leaves no pending host code behind for the next key.
void key_locks_sync(const KeyHostLocks& host);

// ---- application functions (program thread) --------------------------------------------------------

// The next pair of the BIOS ring as a temporary string: the character, or the
// two bytes 0 and scan for an extended key; "" when empty or while an error
// is pending.
StringDescriptor* bios_keyboard_read();

// Empties one buffer (selector 1 BIOS ring, 2 key-hit ring, 3 port buffer)
// or all three when none is passed; a passed selector outside 1..3 raises
// error 5. Then flushes the process's pending console input.
void key_buffers_clear(int32_t selector, int32_t passed);

// The next key-hit value (a press, or a negated release), 0 when empty.
int32_t key_hit_next();

// -1 when the code (or an alias) is held, else 0; a code of 0 or below
// raises error 5 and gives 0.
int32_t key_is_down(int32_t code);
