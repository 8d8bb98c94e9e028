// The toolkit's keyboard callbacks and the lock keys.
//
// The four callbacks (registered with glutKeyboardFunc, glutKeyboardUpFunc,
// glutSpecialFunc and glutSpecialUpFunc) turn key events into KeyCode
// presses and releases for the key cores. They run on the window thread.
//
// X delivers some keys differently from the classic keyboard the key codes
// describe, and the callbacks even that out before the cores see a key:
//   - Ctrl+Enter, Ctrl+Tab and Ctrl+Backspace arrive as 13, 9 and 8, the
//     same characters as Ctrl+M, Ctrl+I and Ctrl+H; the key that is
//     physically down decides (Enter 13, Tab 9, Backspace 8, else the letter);
//   - Ctrl+8 arrives as 127, the Delete character: with the 8 key down it
//     is the digit 8, else Delete;
//   - the toolkit's modifier state counts Caps Lock as Shift: with Caps Lock
//     on and no Shift key held, Shift is taken as up;
//   - a release can carry another character than its press (the modifiers
//     changed in between): each press is remembered by its key, and the
//     release of that key releases the code its press delivered, so no key
//     stays held;
//   - the press of Shift+Tab is dropped and only its release arrives: a
//     Tab release without a press delivers the press first;
//   - the keypad's Delete may come as the toolkit's special Delete key (111);
//   - the toolkit gives a typed character as its Unicode code point, of
//     which only U+0000..U+00FF fit its byte (Latin-1), while the program's
//     text is code page 437: the character is converted to its code page
//     437 code (u-umlaut 0xFC arrives as 0x81), and a character code page
//     437 has no code for is not delivered at all, neither press nor release.
//
// The lock functions read and set the host's Caps Lock, Scroll Lock and
// Num Lock (program thread); lock_keys_take_over brings the key cores in
// step with them at start-up, and lock_keys_follow keeps them there from
// the host's own lock events.
#pragma once

#include <cstdint>

#include "runtime/host/host_keys.h"

// Modifier bits of the toolkit's modifier query.
enum : int32_t { KEY_MOD_SHIFT = 1, KEY_MOD_CTRL = 2, KEY_MOD_ALT = 4 };

// The toolkit's modifier query (glutGetModifiers, valid only inside its
// input callbacks). A seam: tests replace it; key_modifiers_get_reset puts
// key_modifiers_from_toolkit back.
extern int (*key_modifiers_get)();
int key_modifiers_from_toolkit();
void key_modifiers_get_reset();

// The toolkit callbacks; the pointer position is not used.
void on_glut_key_down(unsigned char key, int x, int y);
void on_glut_key_up(unsigned char key, int x, int y);
void on_glut_special_down(int key, int x, int y);
void on_glut_special_up(int key, int x, int y);

// A character key: press 1, release 0.
void glut_key_translate(int32_t character, int32_t press);
// A special key by the toolkit's number; numbers without a key code are ignored.
void glut_special_translate(int32_t key, int32_t press);

// The KeyCode of a toolkit special-key number, 0 when it has none.
int32_t glut_special_key_code(int32_t key);

// Forgets the remembered presses (start-up and tests).
void key_callbacks_init();

// Character keys pressed through the callbacks and not yet released.
int32_t key_callbacks_pressed_count();

// ---- lock keys (program thread) -----------------------------------------------------------

// -1 while the lock is on (also while its key is held), else 0.
int32_t caps_lock_state();
int32_t scroll_lock_state();
int32_t num_lock_state();

// Request 1 on, 2 off, any other value toggles. Only taps the host's key
// when the state must change; the cores follow at the next sync turn.
void caps_lock_set(int32_t request);
void scroll_lock_set(int32_t request);
void num_lock_set(int32_t request);

// Presses and releases a host key (HostVirtualKey numbering).
void lock_key_tap(int32_t virtual_key);

// ---- bringing the cores in step ----------------------------------------------------------

// Start-up: the lock and modifier keys the host reports held or on are taken
// over into the held-key list (key_locks_take_over).
void lock_keys_take_over();

// One sync: the Scroll, Caps and Num Lock toggles of the host are read (one
// query each) and compared with the held-key list, and changes applied
// (key_locks_sync).
void lock_keys_sync();

// The same from toggles the host reported (host_hooks.lock_toggles_changed,
// run by the follower).
void lock_keys_changed(HostLockToggles toggles);

// Start-up, after the take-over and display_hooks_install: the cores follow
// the host's lock changes as they happen (host_keys_follow). 0 when they do
// and when the host cannot report them (no display, no Xkb); the host error
// number when the follower's thread could not start.
int lock_keys_follow();
