// The toolkit's keyboard callbacks and the lock keys.
#include "runtime/display/key_callbacks.h"

#include <GL/freeglut.h>

#include <bitset>

#include "runtime/core/error.h"
#include "runtime/display/key_input.h"
#include "runtime/host/host_keys.h"
#include "runtime/screen/codepage437.h"

int key_modifiers_from_toolkit() { return glutGetModifiers(); }
int (*key_modifiers_get)() = key_modifiers_from_toolkit;
void key_modifiers_get_reset() { key_modifiers_get = key_modifiers_from_toolkit; }

namespace {

// The toolkit's special Delete key (keypad Delete on X).
constexpr int32_t GLUT_SPECIAL_DELETE = 111;

// ---- remembered presses ---------------------------------------------------------------------
//
// One record per character key held through the callbacks: the key (by its
// identity: the unshifted character of its key, 8, 9, 13, 27, or 127 for Delete)
// and the code its press delivered. Window thread only.

struct PressRecord {
  bool used;
  int32_t identity;  // the key (identity_of the delivered code)
  int32_t code;      // the code the press delivered
  int32_t raw;       // the character the toolkit gave for the press
  bool ctrl;         // Ctrl was down at the press
};
constexpr int32_t PRESS_RECORDS = 64;
PressRecord press_records[PRESS_RECORDS];

}  // namespace

void key_callbacks_init() {
  for (PressRecord& r : press_records) r = {};
}

int32_t key_callbacks_pressed_count() {
  int32_t n = 0;
  for (const PressRecord& r : press_records) n += r.used;
  return n;
}

namespace {

PressRecord* record_find(int32_t identity) {
  for (PressRecord& r : press_records)
    if (r.used && r.identity == identity) return &r;
  return nullptr;
}

void record_add(const PressRecord& record) {
  for (PressRecord& r : press_records) {
    if (!r.used) {
      r = record;
      return;
    }
  }
  // More than 64 character keys at once: the oldest record gives way.
  for (int32_t i = 0; i + 1 < PRESS_RECORDS; i++) press_records[i] = press_records[i + 1];
  press_records[PRESS_RECORDS - 1] = record;
}

// The character X makes of c while Ctrl is down (c itself when Ctrl changes
// nothing): '@'..'~' and space keep their low 5 bits, 2 is 0, 3..7 are
// 27..31, 8 is 127, / is 31.
int32_t x_control_char(int32_t c) {
  if ((c >= '@' && c < 127) || c == ' ') return c & 0x1F;
  if (c == '2') return 0;
  if (c >= '3' && c <= '7') return c - '3' + 27;
  if (c == '8') return 127;
  if (c == '/') return 31;
  return c;
}

// The key a delivered code belongs to: the unshifted character of its key,
// the control character itself (Backspace 8, Tab 9, Enter 13, Esc 27),
// 127 for Delete.
int32_t identity_of(int32_t code) {
  if (code == KEY_DELETE) return 127;
  if (code >= 32 && code <= 126) return key_translation_table[size_t(code)][KEY_COL_IDENTITY];
  return code;
}

// The keys that can give character c with Ctrl down or up (a set of
// identities 0..127): the key of c itself and, under Ctrl, every key one of
// whose characters X turns into c.
using KeySet = std::bitset<128>;
KeySet keys_giving(int32_t c, bool ctrl) {
  KeySet keys;
  if (c >= 0 && c < 128) keys.set(size_t(identity_of(c)));
  if (ctrl)
    for (int32_t ch = 32; ch <= 126; ch++)
      if (x_control_char(ch) == c) keys.set(size_t(identity_of(ch)));
  return keys;
}

// ---- the character callbacks --------------------------------------------------------------------

bool host_down(int32_t vk) { return (host_key_state(vk) & HOST_KEY_DOWN) != 0; }

// The toolkit's Shift, without the Caps Lock it counts as Shift.
bool shift_down(int mods) {
  if (!(mods & KEY_MOD_SHIFT)) return false;
  if (!(host_key_state(HOST_VK_CAPITAL) & HOST_KEY_TOGGLED)) return true;
  return host_down(HOST_VK_LSHIFT) || host_down(HOST_VK_RSHIFT) || key_held_contains(KEY_LEFT_SHIFT) ||
         key_held_contains(KEY_RIGHT_SHIFT);
}

// The classic translation: with Ctrl, 10 is Enter and 1..26 the letter typed;
// 127 is the Delete key.
int32_t classic_code(int32_t c, bool ctrl, bool shift) {
  if (ctrl) {
    if (c == 10) return KEY_ENTER;
    if (c >= 1 && c <= 26) return c + (shift ? 64 : 96);
  }
  if (c == 127) return KEY_DELETE;
  return c;
}

// The host key of a key identity, 0 when the host cannot be asked about it.
int32_t host_key_of(int32_t identity) {
  if (identity >= 'a' && identity <= 'z') return HOST_VK_A + (identity - 'a');
  if (identity >= '0' && identity <= '9') return HOST_VK_0 + (identity - '0');
  switch (identity) {
    case 8: return HOST_VK_BACK;
    case 9: return HOST_VK_TAB;
    case 13: return HOST_VK_RETURN;
    case 27: return HOST_VK_ESCAPE;
    case ' ': return HOST_VK_SPACE;
    case 127: return HOST_VK_DELETE;
    default: return 0;
  }
}

// True when the host reports the key of the identity down.
bool key_still_down(int32_t identity) {
  int32_t vk = host_key_of(identity);
  return vk != 0 && host_down(vk);
}

// The key that gave character c under Ctrl, when the host can tell: one of
// the keys giving c that is down and not yet held (a new press), else one
// that is down (a repeat); -1 when none is known to be down.
int32_t ctrl_press_key(int32_t c) {
  KeySet keys = keys_giving(c, true);
  int32_t repeat = -1;
  for (int32_t id = 0; id < 128; id++) {
    if (!keys.test(size_t(id)) || !key_still_down(id)) continue;
    if (!record_find(id)) return id;
    if (repeat < 0) repeat = id;
  }
  return repeat;
}

// The code of a press, telling apart the characters X gives two keys under
// Ctrl: 13 Enter or M, 9 Tab or I, 8 Backspace or H, 127 the 8 key or Delete.
int32_t press_code(int32_t c, bool ctrl, bool shift) {
  if (ctrl && (c == 13 || c == 9 || c == 8 || c == 127)) {
    int32_t key = ctrl_press_key(c);
    if (key == 13 || key == 9 || key == 8) return key;
    if (key == '8') return '8';
  }
  return classic_code(c, ctrl, shift);
}

void deliver(int32_t code, bool press) {
  if (code == KEY_DELETE) {
    if (press)
      key_press_special(KEY_DELETE);
    else
      key_release_special(KEY_DELETE);
  } else if (press) {
    key_press_ascii(uint32_t(code));
  } else {
    key_release_ascii(uint32_t(code));
  }
}

}  // namespace

void glut_key_translate(int32_t character, int32_t press) {
  // The toolkit's character is a code point up to U+00FF.
  int32_t c = codepage437_code_of(uint32_t(character & 0xFF));
  if (c < 0) return;  // code page 437 has no code for it
  int mods = key_modifiers_get();
  bool ctrl = (mods & KEY_MOD_CTRL) != 0;
  bool shift = shift_down(mods);

  if (press) {
    int32_t code = press_code(c, ctrl, shift);
    int32_t identity = identity_of(code);
    PressRecord* r = record_find(identity);
    if (r && r->code != code) {
      // The key repeats under other modifiers: its earlier code ends first.
      deliver(r->code, false);
      *r = {true, identity, code, c, ctrl};
    } else if (!r) {
      record_add({true, identity, code, c, ctrl});
    }
    deliver(code, true);
    return;
  }

  // A release: find the press of the same key. The character may differ
  // from the press's when Shift or Ctrl changed in between.
  int32_t classic = classic_code(c, ctrl, shift);
  KeySet keys = keys_giving(c, ctrl);
  // Tiers, most certain first: the same character under the same Ctrl; a
  // press of one of the keys that can give this character; a press that
  // could have come from the same key. A key the host still reports down
  // is not the one let go: the tiers are searched for a key that is up
  // first, and only then for any.
  auto fits = [&](const PressRecord& r, int tier) {
    if (tier == 0) return r.raw == c && r.ctrl == ctrl;
    if (tier == 1) return r.identity < 128 && keys.test(size_t(r.identity));
    return (keys_giving(r.raw, r.ctrl) & keys).any();
  };
  PressRecord* match = nullptr;
  for (int pass = 0; pass < 2 && !match; pass++)
    for (int tier = 0; tier < 3 && !match; tier++)
      for (PressRecord& r : press_records)
        if (!match && r.used && fits(r, tier) && (pass == 1 || !key_still_down(r.identity))) match = &r;
  if (match) {
    int32_t code = match->code;
    *match = {};
    deliver(code, false);
    return;
  }
  // Shift+Tab: the toolkit dropped the press.
  if (c == KEY_TAB) deliver(classic, true);
  deliver(classic, false);
}

void on_glut_key_down(unsigned char key, int, int) { glut_key_translate(key, 1); }
void on_glut_key_up(unsigned char key, int, int) { glut_key_translate(key, 0); }

// ---- the special-key callbacks ------------------------------------------------------------------

int32_t glut_special_key_code(int32_t key) {
  if (key >= 1 && key <= 10) return KEY_F1 + (key - 1) * 0x100;
  switch (key) {
    case 11: return KEY_F11;
    case 12: return KEY_F12;
    case 100: return KEY_LEFT;
    case 101: return KEY_UP;
    case 102: return KEY_RIGHT;
    case 103: return KEY_DOWN;
    case 104: return KEY_PAGE_UP;
    case 105: return KEY_PAGE_DOWN;
    case 106: return KEY_HOME;
    case 107: return KEY_END;
    case 108: return KEY_INSERT;
    case GLUT_SPECIAL_DELETE: return KEY_DELETE;
    case 112: return KEY_LEFT_SHIFT;
    case 113: return KEY_RIGHT_SHIFT;
    case 114: return KEY_LEFT_CTRL;
    case 115: return KEY_RIGHT_CTRL;
    case 116: return KEY_LEFT_ALT;
    case 117: return KEY_RIGHT_ALT;
    default: return 0;
  }
}

void glut_special_translate(int32_t key, int32_t press) {
  int32_t code = glut_special_key_code(key);
  if (code == 0) return;
  if (press)
    key_press_special(uint32_t(code));
  else
    key_release_special(uint32_t(code));
}

void on_glut_special_down(int key, int, int) { glut_special_translate(key, 1); }
void on_glut_special_up(int key, int, int) { glut_special_translate(key, 0); }

// ---- lock keys --------------------------------------------------------------------------------------

namespace {

int32_t lock_state(int32_t vk) {
  if (error_is_pending()) return 0;
  return (host_key_state(vk) & HOST_KEY_TOGGLED) ? -1 : 0;
}

}  // namespace

int32_t caps_lock_state() { return lock_state(HOST_VK_CAPITAL); }
int32_t scroll_lock_state() { return lock_state(HOST_VK_SCROLL); }
int32_t num_lock_state() { return lock_state(HOST_VK_NUMLOCK); }

void lock_key_tap(int32_t virtual_key) {
  if (error_is_pending()) return;
  host_key_tap(virtual_key);
}

namespace {

void lock_set(int32_t vk, int32_t request) {
  if (error_is_pending()) return;
  int32_t state = lock_state(vk);
  if (request == 1 && state == -1) return;
  if (request == 2 && state == 0) return;
  lock_key_tap(vk);
}

}  // namespace

void caps_lock_set(int32_t request) { lock_set(HOST_VK_CAPITAL, request); }
void scroll_lock_set(int32_t request) { lock_set(HOST_VK_SCROLL, request); }
void num_lock_set(int32_t request) { lock_set(HOST_VK_NUMLOCK, request); }

namespace {

KeyHostLocks host_locks_read(bool with_held) {
  KeyHostLocks h{};
  int32_t scroll = host_key_state(HOST_VK_SCROLL);
  h.scroll_on = scroll & HOST_KEY_TOGGLED;
  h.caps_on = host_key_state(HOST_VK_CAPITAL) & HOST_KEY_TOGGLED;
  h.num_on = host_key_state(HOST_VK_NUMLOCK) & HOST_KEY_TOGGLED;
  if (with_held) {
    h.scroll_down = scroll & HOST_KEY_DOWN;
    h.left_shift = host_down(HOST_VK_LSHIFT);
    h.right_shift = host_down(HOST_VK_RSHIFT);
    h.left_ctrl = host_down(HOST_VK_LCONTROL);
    h.right_ctrl = host_down(HOST_VK_RCONTROL);
    h.left_alt = host_down(HOST_VK_LMENU);
    h.right_alt = host_down(HOST_VK_RMENU);
  }
  return h;
}

}  // namespace

void lock_keys_take_over() { key_locks_take_over(host_locks_read(true)); }

void lock_keys_sync() { key_locks_sync(host_locks_read(false)); }

void lock_keys_changed(HostLockToggles toggles) {
  KeyHostLocks h{};
  h.caps_on = toggles.caps;
  h.num_on = toggles.num;
  h.scroll_on = toggles.scroll;
  key_locks_sync(h);
}

int lock_keys_follow() {
  int thread_error = 0;
  host_keys_follow(nullptr, &thread_error);
  return thread_error;
}
