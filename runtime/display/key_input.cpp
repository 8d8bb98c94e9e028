// Key codes, the key cores and the views of the keyboard they feed.
#include "runtime/display/key_input.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/timing.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/host/host_keys.h"
#include "runtime/host/host_us_keys.h"
#include "runtime/screen/font.h"

KeyHitRing key_hit_ring;
HeldKeyList held_keys;
ConsumedKeyList consumed_keys;
KeyboardPortBuffer keyboard_port_buffer;
std::atomic<int32_t> key_unicode_pending{0};
std::atomic<int32_t> soft_key_replaying{0};
std::atomic<int32_t>* key_exit_request_bits = nullptr;
KeyFullscreenLink key_fullscreen_link = {};

namespace {

// Every writer of the views holds this for a whole press, release or lock
// step. The function-key replay runs inside the press that started it and
// calls the unlocked forms below.
std::mutex key_core_mutex;

// Nesting of function-key replays: a label that types a key whose own label
// types it again would otherwise recurse without end.
int32_t soft_key_depth = 0;
constexpr int32_t SOFT_KEY_DEPTH_MAX = 4;

// ---- translation table ---------------------------------------------------------------------

using Row = std::array<int32_t, 10>;
using Table = KeyTranslationTable;

constexpr int32_t ctrl_code_of(int32_t plain, int32_t c) {
  if (plain >= 'a' && plain <= 'z') return plain - 'a' + 1;
  switch (plain) {
    case '[': return 27;
    case '\\': return 28;
    case ']': return 29;
    case '6': return c == '6' || c == '^' ? 30 : 0;
    case '-': return 31;
    case '2': return 0x0300;
    case ' ': return 32;
    default: return 0;
  }
}

constexpr int32_t alt_code_of(int32_t plain, int32_t make) {
  if (plain >= 'a' && plain <= 'z') return make * 256;
  if (plain >= '1' && plain <= '9') return 0x7800 + (plain - '1') * 0x100;
  if (plain == '0') return 0x8100;
  if (plain == '-') return 0x8200;
  if (plain == '=') return 0x8300;
  if (plain == ' ') return 0;
  return make * 256;
}

constexpr void set_row(Table& t, int32_t row, Row values) { t[size_t(row)] = values; }

constexpr Table build_table() {
  Table t{};
  for (int32_t r = 0; r < KEY_TABLE_ROWS; r++) t[size_t(r)][0] = r;

  for (const HostUsKey& k : host_us_keys) {
    for (int32_t c : {int32_t(uint8_t(k.plain)), int32_t(uint8_t(k.shifted))}) {
      Row& row = t[size_t(c)];
      row[KEY_COL_IDENTITY] = uint8_t(k.plain);
      row[KEY_COL_MAKE] = k.make;
      row[KEY_COL_PLAIN] = c;
      row[KEY_COL_SHIFT] = c;
      row[KEY_COL_CTRL] = ctrl_code_of(uint8_t(k.plain), c);
      row[KEY_COL_ALT] = alt_code_of(uint8_t(k.plain), k.make);
    }
  }
  //              identity make plain  shift   ctrl    alt     6  7  8  9
  set_row(t, 8, {8, 14, 8, 8, 127, 0x0E00, 0, 0, 0, 0});
  set_row(t, 9, {9, 15, 9, 0x0F00, 0x9400, 0, 0, 0, 0, 0});
  set_row(t, 13, {13, 28, 13, 13, 10, 0, 0, 0, 0, 0});
  set_row(t, 27, {27, 1, 27, 27, 27, 0, 0, 0, 0, 0});

  // Extended keys by scan code.
  for (int32_t i = 0; i < 10; i++) {
    int32_t s = 59 + i;
    set_row(t, 256 + s, {s, s, s * 256, 0x5400 + i * 0x100, 0x5E00 + i * 0x100, 0x6800 + i * 0x100, 0, 0, 0, 0});
  }
  struct Nav {
    int32_t scan, shift, ctrl, alt;
  };
  constexpr Nav nav[] = {
      {71, 0x4700, 0x7700, 0x9700}, {72, 0x4800, 0x8D00, 0x9800}, {73, 0x4900, 0x8400, 0x9900},
      {75, 0x4B00, 0x7300, 0x9B00}, {77, 0x4D00, 0x7400, 0x9D00}, {79, 0x4F00, 0x7500, 0x9F00},
      {80, 0x5000, 0x9100, 0xA000}, {81, 0x5100, 0x7600, 0xA100}, {82, 0x5200, 0x9200, 0xA200},
      {83, 0x5300, 0x9300, 0xA300},
  };
  for (const Nav& n : nav)
    set_row(t, 256 + n.scan, {n.scan, n.scan, n.scan * 256, n.shift, n.ctrl, n.alt, 0, 0, 0, 0});
  set_row(t, 256 + 133, {133, 87, 0x8500, 0x8500, 0x8900, 0x8B00, 0, 0, 0, 0});
  set_row(t, 256 + 134, {134, 88, 0x8600, 0x8600, 0x8A00, 0x8C00, 0, 0, 0, 0});

  // Keypad 0..9 . / * - + Enter: make, plain, shift, ctrl, alt, Num Lock, Num Lock + Shift.
  struct Pad {
    int32_t make, plain, shift, ctrl, alt, num, num_shift;
  };
  constexpr Pad pad[16] = {
      {82, 0x5200, '0', 0x9200, 0, '0', 0x5200}, {79, 0x4F00, '1', 0x7500, 0, '1', 0x4F00},
      {80, 0x5000, '2', 0x9100, 0, '2', 0x5000}, {81, 0x5100, '3', 0x7600, 0, '3', 0x5100},
      {75, 0x4B00, '4', 0x7300, 0, '4', 0x4B00}, {76, 0x4C00, '5', 0x8F00, 0, '5', 0x4C00},
      {77, 0x4D00, '6', 0x7400, 0, '6', 0x4D00}, {71, 0x4700, '7', 0x7700, 0, '7', 0x4700},
      {72, 0x4800, '8', 0x8D00, 0, '8', 0x4800}, {73, 0x4900, '9', 0x8400, 0, '9', 0x4900},
      {83, 0x5300, '.', 0x9300, 0, '.', 0x5300}, {53, '/', '/', 0x9500, 0xA400, '/', '/'},
      {55, '*', '*', 0x9600, 0x3700, '*', '*'},  {74, '-', '-', 0x8E00, 0x4A00, '-', '-'},
      {78, '+', '+', 0x9000, 0x4E00, '+', '+'},  {28, 13, 13, 10, 0xA600, 13, 13},
  };
  for (int32_t n = 0; n < 16; n++) {
    const Pad& p = pad[n];
    set_row(t, 512 + n, {512 + n, p.make, p.plain, p.shift, p.ctrl, p.alt, p.num, 0, 0, p.num_shift});
  }
  return t;
}

constexpr Table table_built = build_table();

}  // namespace

constinit const KeyTranslationTable key_translation_table = table_built;

int32_t key_translation_row(int32_t code) {
  if (code >= 0 && code <= 255) return code;
  if (code > 255 && code <= 0xFFFF) return 256 + code / 256;
  if (code >= KEY_PAD_0 && code <= KEY_PAD_ENTER) return 512 + (code - KEY_PAD_0);
  if (code >= KEY_PAD_OFF_INSERT && code <= KEY_PAD_OFF_DELETE) return 512 + (code - KEY_PAD_OFF_INSERT);
  return -1;
}

namespace {

const int32_t* table_row(int32_t row) { return key_translation_table[size_t(row)].data(); }

bool is_keypad_code(int32_t code) {
  return (code >= KEY_PAD_0 && code <= KEY_PAD_ENTER) ||
         (code >= KEY_PAD_OFF_INSERT && code <= KEY_PAD_OFF_DELETE);
}

// ---- BIOS bytes in the conventional memory -------------------------------------------------
//
// The window thread writes them while the program thread reads them, so they
// are reached through conventional_memory's shared accesses: relaxed for the
// flags and the ring's pairs, acquire and release on the head and tail words
// where a pair must be seen before the word that hands it over.

// ---- held-key list ---------------------------------------------------------------------------

void held_locate(int32_t i, int32_t* block, int32_t* offset) {
  uint32_t v = uint32_t(i) + 8;
  int32_t b = int32_t(std::bit_width(v)) - 4;
  *block = b;
  *offset = int32_t(v - (8u << b));
}

std::atomic<int32_t>& held_code_slot(int32_t i) {
  int32_t b, o;
  held_locate(i, &b, &o);
  return held_keys.codes[b][o];
}

std::atomic<int32_t>& held_host_slot(int32_t i) {
  int32_t b, o;
  held_locate(i, &b, &o);
  return held_keys.host_codes[b][o];
}

// Adds the next block; false when the list cannot grow.
bool held_grow() {
  int32_t capacity = held_keys.capacity.load(std::memory_order_relaxed);
  int32_t b, o;
  held_locate(capacity, &b, &o);
  if (b >= KEY_HELD_BLOCKS) return false;
  size_t n = size_t(8) << b;
  auto* codes = static_cast<std::atomic<int32_t>*>(calloc(n, sizeof(std::atomic<int32_t>)));
  auto* hosts = static_cast<std::atomic<int32_t>*>(calloc(n, sizeof(std::atomic<int32_t>)));
  if (!codes || !hosts) {
    free(codes);
    free(hosts);
    return false;
  }
  held_keys.codes[b] = codes;
  held_keys.host_codes[b] = hosts;
  held_keys.capacity.store(capacity + int32_t(n), std::memory_order_release);
  return true;
}

int32_t held_find(int32_t code) {
  int32_t count = held_keys.count.load(std::memory_order_acquire);
  for (int32_t i = 0; i < count; i++)
    if (held_code_slot(i).load(std::memory_order_relaxed) == code) return i;
  return -1;
}

bool held(int32_t code) { return held_find(code) >= 0; }

void held_add_locked(int32_t code) {
  if (held(code)) return;
  int32_t count = held_keys.count.load(std::memory_order_relaxed);
  if (count >= held_keys.capacity.load(std::memory_order_relaxed) && !held_grow()) return;
  int32_t host = held_keys.pending_host_code.exchange(0, std::memory_order_relaxed);
  held_code_slot(count).store(code, std::memory_order_relaxed);
  held_host_slot(count).store(host, std::memory_order_relaxed);
  held_keys.count.store(count + 1, std::memory_order_release);
}

void held_remove_locked(int32_t code) {
  int32_t at = held_find(code);
  if (at < 0) return;
  int32_t count = held_keys.count.load(std::memory_order_relaxed);
  for (int32_t i = at; i + 1 < count; i++) {
    held_code_slot(i).store(held_code_slot(i + 1).load(std::memory_order_relaxed), std::memory_order_relaxed);
    held_host_slot(i).store(held_host_slot(i + 1).load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  held_keys.count.store(count - 1, std::memory_order_release);
}

// The alias a held-key query also accepts, 0 when none.
int32_t held_alias(int32_t code) {
  switch (code) {
    case 13: return KEY_PAD_ENTER;
    case '*': return KEY_PAD_STAR;
    case '+': return KEY_PAD_PLUS;
    case '-': return KEY_PAD_MINUS;
    case '.': return KEY_PAD_DOT;
    case '/': return KEY_PAD_SLASH;
    default: break;
  }
  if (code >= '0' && code <= '9') return KEY_PAD_0 + (code - '0');
  if (code > 255 && code <= 0xFFFF) {
    static constexpr int32_t scans[11] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73, 83};
    int32_t s = (code >> 8) & 0xFF;
    for (int32_t i = 0; i < 11; i++)
      if (scans[i] == s) return KEY_PAD_OFF_INSERT + i;
  }
  return 0;
}

bool held_contains_locked(int32_t code) {
  if (held(code)) return true;
  int32_t alias = held_alias(code);
  return alias != 0 && held(alias);
}

bool shift_held() { return held(KEY_LEFT_SHIFT) || held(KEY_RIGHT_SHIFT); }
bool ctrl_held() { return held(KEY_LEFT_CTRL) || held(KEY_RIGHT_CTRL); }
bool alt_held() { return held(KEY_LEFT_ALT) || held(KEY_RIGHT_ALT); }

}  // namespace

int32_t key_held_contains(int32_t code) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  return held_contains_locked(code) ? 1 : 0;
}

void key_held_add(int32_t code) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  held_add_locked(code);
}

void key_held_remove(int32_t code) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  held_remove_locked(code);
}

int32_t key_held_count() { return held_keys.count.load(std::memory_order_acquire); }

bool key_held_at(int32_t i, int32_t* code, int32_t* host_code) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  if (i < 0 || i >= held_keys.count.load(std::memory_order_relaxed)) return false;
  if (code) *code = held_code_slot(i).load(std::memory_order_relaxed);
  if (host_code) *host_code = held_host_slot(i).load(std::memory_order_relaxed);
  return true;
}

// ---- consumed-key list ---------------------------------------------------------------------------

namespace {

void consumed_record(int32_t code) {
  for (int32_t i = 0; i <= consumed_keys.highest_used; i++) {
    if (consumed_keys.slots[i] == 0) {
      consumed_keys.slots[i] = uint32_t(code);
      return;
    }
  }
  if (consumed_keys.highest_used + 1 < KEY_CONSUMED_SLOTS) {
    consumed_keys.highest_used++;
    consumed_keys.slots[consumed_keys.highest_used] = uint32_t(code);
  }
}

// Clears the slot of the code; false when it is not recorded.
bool consumed_take(int32_t code) {
  for (int32_t i = 0; i <= consumed_keys.highest_used; i++) {
    if (consumed_keys.slots[i] == uint32_t(code)) {
      consumed_keys.slots[i] = 0;
      return true;
    }
  }
  return false;
}

// ---- port buffer ---------------------------------------------------------------------------------

void port_push_locked(uint8_t byte) {
  KeyboardPortBuffer& p = keyboard_port_buffer;
  if (p.count > 0 && p.bytes[p.count - 1] == byte) return;
  if (p.count >= KEYBOARD_PORT_SIZE) {
    memmove(p.bytes, p.bytes + 1, KEYBOARD_PORT_SIZE - 1);
    p.count = KEYBOARD_PORT_SIZE - 1;
  }
  p.bytes[p.count++] = byte;
}

}  // namespace

void keyboard_port_push_make(int32_t scan) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  port_push_locked(uint8_t(scan));
}

void keyboard_port_push_break(int32_t scan) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  port_push_locked(uint8_t(scan + 128));
}

uint8_t keyboard_port_read() {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  KeyboardPortBuffer& p = keyboard_port_buffer;
  uint8_t b = p.bytes[0];
  if (p.count > 0) {
    if (p.count > 1) memmove(p.bytes, p.bytes + 1, size_t(p.count - 1));
    p.count--;
  }
  return b;
}

// ---- BIOS flags and ring ------------------------------------------------------------------------

namespace {

void flags_update_locked() {
  uint8_t f1 = 0, f2 = 0, f3 = 0x10;
  if (held(KEY_RIGHT_SHIFT)) f1 |= 0x01;
  if (held(KEY_LEFT_SHIFT)) f1 |= 0x02;
  if (ctrl_held()) f1 |= 0x04;
  if (alt_held()) f1 |= 0x08;
  if (held(KEY_SCROLL_LOCK_STATE)) f1 |= 0x10;
  if (held(KEY_NUM_LOCK)) f1 |= 0x20;
  if (held(KEY_CAPS_LOCK)) f1 |= 0x40;
  if (held(KEY_INSERT_STATE)) f1 |= 0x80;
  if (held(KEY_LEFT_CTRL)) f2 |= 0x01;
  if (held(KEY_LEFT_ALT)) f2 |= 0x02;
  if (held(KEY_SYSREQ)) f2 |= 0x04;
  if (held(KEY_PAUSE)) f2 |= 0x08;
  if (held(KEY_SCROLL_LOCK)) f2 |= 0x10;
  if (held_contains_locked(KEY_INSERT)) f2 |= 0x80;
  if (held(KEY_RIGHT_CTRL)) f3 |= 0x01;
  if (held(KEY_RIGHT_ALT)) f3 |= 0x02;
  conventional_memory.store(BIOS_KEY_FLAGS_1, f1);
  conventional_memory.store(BIOS_KEY_FLAGS_2, f2);
  conventional_memory.store(BIOS_KEY_FLAGS_3, f3);
}

}  // namespace

void bios_keyboard_flags_update() {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  flags_update_locked();
}

namespace {

int32_t bios_next(int32_t offset) { return offset + 2 > BIOS_KEY_RING_LAST ? BIOS_KEY_RING_FIRST : offset + 2; }

// Appends a pair at the tail; a full ring drops the new pair.
void bios_ring_append(uint8_t character, uint8_t scan) {
  int32_t tail = conventional_memory.load(BIOS_KEY_TAIL);
  int32_t next = bios_next(tail);
  if (next == conventional_memory.load_acquire(BIOS_KEY_HEAD)) return;
  conventional_memory.store(CMEM_BIOS_DATA + uint32_t(tail), character);
  conventional_memory.store(CMEM_BIOS_DATA + uint32_t(tail) + 1, scan);
  conventional_memory.store_release(BIOS_KEY_TAIL, uint8_t(next));
  program_wake();  // a key wait of the program thread takes it at once
}

void bios_ring_clear_locked() {
  conventional_memory.store(BIOS_KEY_HEAD, BIOS_KEY_RING_FIRST);
  conventional_memory.store(BIOS_KEY_HEAD + 1, 0);
  conventional_memory.store(BIOS_KEY_TAIL, BIOS_KEY_RING_FIRST);
  conventional_memory.store(BIOS_KEY_TAIL + 1, 0);
}

// ---- key-hit ring ----------------------------------------------------------------------------------

void hit_append(int32_t value, bool keypad) {
  int32_t write = key_hit_ring.write.load(std::memory_order_relaxed);
  int32_t next = (write + 1) & KEY_HIT_RING_MASK;
  int32_t read = key_hit_ring.read.load(std::memory_order_acquire);
  // Full: drop the oldest event. The reader may have taken it meanwhile,
  // then its own advance stands.
  if (next == read) key_hit_ring.read.compare_exchange_strong(read, (read + 1) & KEY_HIT_RING_MASK);
  uint64_t entry = uint64_t(uint32_t(value)) | (keypad ? KEY_HIT_KEYPAD_MARK : 0);
  key_hit_ring.entries[write].store(entry, std::memory_order_relaxed);
  key_hit_ring.write.store(next, std::memory_order_release);
}

}  // namespace

int32_t key_hit_next() {
  int32_t read = key_hit_ring.read.load(std::memory_order_acquire);
  for (;;) {
    if (read == key_hit_ring.write.load(std::memory_order_acquire)) return 0;
    uint64_t entry = key_hit_ring.entries[read].load(std::memory_order_relaxed);
    // The writer may drop this event while we take it; the exchange tells.
    if (key_hit_ring.read.compare_exchange_weak(read, (read + 1) & KEY_HIT_RING_MASK, std::memory_order_acq_rel))
      return int32_t(uint32_t(entry));
  }
}

// ---- pieces of the cores -------------------------------------------------------------------------

namespace {

// The key-hit value and keypad mark of a code.
int32_t hit_value(int32_t code, bool* keypad) {
  static constexpr int32_t pad_on[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', '.', '/', '*', '-', '+', 13};
  static constexpr int32_t pad_off[11] = {0x5200, 0x4F00, 0x5000, 0x5100, 0x4B00, 0x4C00,
                                          0x4D00, 0x4700, 0x4800, 0x4900, 0x5300};
  if (code >= KEY_PAD_0 && code <= KEY_PAD_ENTER) {
    *keypad = true;
    return pad_on[code - KEY_PAD_0];
  }
  if (code >= KEY_PAD_OFF_INSERT && code <= KEY_PAD_OFF_DELETE) {
    *keypad = true;
    return pad_off[code - KEY_PAD_OFF_INSERT];
  }
  *keypad = false;
  return code;
}

// Scan code and ignore mask for the user-defined trap keys.
int32_t trap_scan(int32_t code, int32_t* ignore) {
  *ignore = 0;
  switch (code) {
    case KEY_LEFT_SHIFT: *ignore = 3; return 42;
    case KEY_RIGHT_SHIFT: *ignore = 3; return 54;
    case KEY_LEFT_ALT:
    case KEY_RIGHT_ALT: *ignore = 8; return 56;
    case KEY_LEFT_CTRL:
    case KEY_RIGHT_CTRL: *ignore = 4; return 29;
    case KEY_NUM_LOCK: *ignore = 0x20; return 69;
    case KEY_CAPS_LOCK: *ignore = 0x40; return 58;
    case KEY_SCROLL_LOCK: return 70;
    default: break;
  }
  if (code >= 0 && code <= 255) return table_row(code)[KEY_COL_MAKE];
  int32_t row = key_translation_row(code);
  if (row < 0) return 0;
  const int32_t* r = table_row(row);
  return r[KEY_COL_PLAIN] != 0 ? r[KEY_COL_MAKE] : 0;
}

bool extended_flag(int32_t code) {
  switch (code) {
    case KEY_LEFT: case KEY_UP: case KEY_RIGHT: case KEY_DOWN: case KEY_INSERT:
    case KEY_HOME: case KEY_PAGE_UP: case KEY_DELETE: case KEY_END: case KEY_PAGE_DOWN:
    case KEY_PAD_SLASH: case KEY_PAD_ENTER: case KEY_RIGHT_CTRL: case KEY_RIGHT_ALT:
      return true;
    default:
      return false;
  }
}

bool shift_flags_pass(int32_t flags, int32_t ignore, bool extended) {
  auto group = [](bool wanted, bool present) { return wanted ? present : !present; };
  if (!(ignore & 3) && !group(flags & 3, shift_held())) return false;
  if (!(ignore & 4) && !group(flags & 4, ctrl_held())) return false;
  if (!(ignore & 8) && !group(flags & 8, alt_held())) return false;
  if (!(ignore & 0x20) && (flags & 0x20) && !held(KEY_NUM_LOCK)) return false;
  if (!(ignore & 0x40) && (flags & 0x40) && !held(KEY_CAPS_LOCK)) return false;
  if (((flags & 0x80) != 0) != extended) return false;
  return true;
}

bool trap_live(const KeyDefinition& k) {
  uint8_t state = k.state.load(std::memory_order_relaxed);
  return (state == TRAP_ON || state == TRAP_STOPPED) && k.handler_id.load(std::memory_order_relaxed) != 0;
}

// Offers a key to the key traps: the first live trap whose scan code and
// shift flags match, else the first whose key code matches. True when one
// fired (the key is then consumed).
bool traps_offer(int32_t code, int32_t value) {
  int32_t ignore;
  int32_t scan = trap_scan(code, &ignore);
  bool extended = extended_flag(code);
  int32_t fired = -1;
  if (scan != 0) {
    for (int32_t i = 0; i < KEY_TRAP_COUNT && fired < 0; i++) {
      const KeyDefinition& k = key_definitions[i];
      if (trap_live(k) && k.scan_code.load(std::memory_order_relaxed) == scan &&
          shift_flags_pass(k.shift_flags.load(std::memory_order_relaxed), ignore, extended))
        fired = i;
    }
  }
  for (int32_t i = 0; i < KEY_TRAP_COUNT && fired < 0; i++) {
    const KeyDefinition& k = key_definitions[i];
    if (trap_live(k) && (k.key_code == value || k.alternate_key_code == code)) fired = i;
  }
  if (fired < 0) return false;
  key_trap_event_count(fired);
  consumed_record(code);
  return true;
}

void press_locked(int32_t code);
void release_locked(int32_t code);

// Types the function-key text defined for a key, one press and release per
// byte (nested up to SOFT_KEY_DEPTH_MAX deep). True when a label was typed.
bool label_replay(int32_t code, int32_t value) {
  if (soft_key_depth >= SOFT_KEY_DEPTH_MAX) return false;
  for (int32_t i = 0; i < KEY_TRAP_COUNT; i++) {
    const KeyDefinition& k = key_definitions[i];
    if (k.key_code != value && k.alternate_key_code != code) continue;
    // A copy of the label: the program's string may move meanwhile.
    uint8_t bytes[KEY_LABEL_MAX];
    int32_t n = key_label_read(i, bytes);
    if (n <= 0) continue;
    consumed_record(code);
    soft_key_depth++;
    for (int32_t j = 0; j < n; j++) {
      soft_key_replaying.store(1, std::memory_order_relaxed);
      press_locked(bytes[j]);
      release_locked(bytes[j]);
      soft_key_replaying.store(0, std::memory_order_relaxed);
    }
    soft_key_depth--;
    return true;
  }
  return false;
}

}  // namespace

int32_t key_fullscreen_cycle_next(int32_t mode, int32_t smoothing, int32_t mode_rule, int32_t smoothing_rule) {
  int32_t position = mode == 1 ? 1 + (smoothing ? 1 : 0) : mode == 2 ? 3 + (smoothing ? 1 : 0) : 0;
  for (;;) {
    position = (position + 1) % 5;
    if (position == 0) return 0;
    int32_t position_mode = position <= 2 ? 1 : 2;
    bool smoothed = position == 2 || position == 4;
    if (mode_rule > 0 && mode_rule != position_mode) continue;
    if (smoothing_rule == 1 && !smoothed) continue;
    if (smoothing_rule == -1 && smoothed) continue;
    return position;
  }
}

namespace {

// Alt+Enter: moves the full-screen mode on to the next one the rules allow.
// True when the cycle ran (window control has linked in and allows it).
bool fullscreen_cycle() {
  const KeyFullscreenLink& f = key_fullscreen_link;
  if (!f.mode || !f.request || !f.smoothing || !f.mode_rule || !f.smoothing_rule || !f.frame_force) return false;
  int32_t mode_rule = f.mode_rule->load();
  if (mode_rule < 0) return false;
  int32_t current = f.mode->load();
  int32_t request = f.request->load();
  int32_t from = request != -1 ? request : current;
  int32_t position = key_fullscreen_cycle_next(from, f.smoothing->load(), mode_rule, f.smoothing_rule->load());
  int32_t position_mode = position == 0 ? 0 : position <= 2 ? 1 : 2;
  f.smoothing->store(position == 2 || position == 4 ? 1 : 0);
  // Only a position away from the current mode is requested; coming back to
  // the current mode leaves an earlier request as it is.
  if (position_mode != current) f.request->store(position_mode);
  f.frame_force->store(1);
  if (f.redisplay_wake) f.redisplay_wake();
  return true;
}

void exit_request(int32_t bit) {
  if (exit_handled_by_program.load()) {
    if (key_exit_request_bits) key_exit_request_bits->fetch_or(bit);
  } else {
    program_exit_requested.store(1);
  }
  event_thread_wake();  // it starts the shutdown, or the program sees the bits
}

// The BIOS side of a press of a character code (0..255): the make code to
// the port, the character and scan code by the modifiers to the BIOS ring.
void bios_press_character(int32_t code, bool unicode) {
  const int32_t* r = table_row(code);
  int32_t make = r[KEY_COL_MAKE];
  if (make == 0) {
    bios_ring_append(uint8_t(code), 0);
    return;
  }
  port_push_locked(uint8_t(make));
  int32_t col = alt_held() ? KEY_COL_ALT : ctrl_held() ? KEY_COL_CTRL : shift_held() ? KEY_COL_SHIFT : KEY_COL_PLAIN;
  if (unicode && held(KEY_LEFT_CTRL) && held(KEY_RIGHT_ALT) && !held(KEY_RIGHT_CTRL) && !held(KEY_LEFT_ALT))
    col = KEY_COL_PLAIN;
  int32_t v = r[col];
  if (v == 0) return;
  if (v & 0xFF00)
    bios_ring_append(0, uint8_t(v >> 8));
  else
    bios_ring_append(uint8_t(v), uint8_t(make));
}

// The BIOS side of a press of a keypad code or an extended code up to
// 0xFFFF (Insert also flips its toggle when pressed alone).
void bios_press_extended(int32_t code, bool insert_was_held) {
  const int32_t* r = table_row(key_translation_row(code));
  if (r[KEY_COL_PLAIN] == 0) {
    bios_ring_append(0, uint8_t(is_keypad_code(code) ? r[KEY_COL_MAKE] : code >> 8));
    return;
  }
  port_push_locked(uint8_t(r[KEY_COL_MAKE]));
  bool shift = shift_held(), ctrl = ctrl_held(), alt = alt_held();
  if (code == KEY_INSERT && !insert_was_held && !shift && !ctrl && !alt) {
    if (held(KEY_INSERT_STATE))
      held_remove_locked(KEY_INSERT_STATE);
    else
      held_add_locked(KEY_INSERT_STATE);
    flags_update_locked();
  }
  int32_t col;
  if (alt)
    col = KEY_COL_ALT;
  else if (ctrl)
    col = KEY_COL_CTRL;
  else if (code >= KEY_PAD_0 && code <= KEY_PAD_DOT)
    col = shift ? KEY_COL_NUMLOCK_SHIFT : KEY_COL_NUMLOCK;
  else
    col = shift ? KEY_COL_SHIFT : KEY_COL_PLAIN;
  int32_t v = r[col];
  if (v == 0) return;
  if (v & 0xFF00)
    bios_ring_append(0, uint8_t(v >> 8));
  else
    bios_ring_append(uint8_t(v), uint8_t(r[KEY_COL_MAKE]));
}

// The make code of a modifier or lock key, 0 for other codes.
int32_t modifier_make(int32_t code) {
  switch (code) {
    case KEY_LEFT_SHIFT: return 42;
    case KEY_RIGHT_SHIFT: return 54;
    case KEY_LEFT_ALT: case KEY_RIGHT_ALT: return 56;
    case KEY_LEFT_CTRL: case KEY_RIGHT_CTRL: return 29;
    case KEY_NUM_LOCK: return 69;
    case KEY_CAPS_LOCK: return 58;
    case KEY_SCROLL_LOCK: return 70;
    default: return 0;
  }
}

// Set while the keys the host already holds are taken over (under the core
// lock), at start-up and when the window gains the focus: those are state,
// no keystrokes, so they fire no hot key, key trap or function-key text and
// make no key hit. A Ctrl held at start-up with Num Lock on would otherwise
// pause the program, and a held Ctrl with the Scroll Lock key would ask it
// to end. The lock-key syncs after start-up are the user's lock keystrokes
// and go through the hot keys like any other press.
bool mirroring_host = false;

// The hot keys, which the program never sees as keys: Break, Ctrl+Scroll Lock
// and Ctrl+Break ask the program to end (exit bit 2), Alt+F4 asks it to close
// (exit bit 1), Pause and Ctrl+Num Lock pause it, any other key while paused
// ends the pause, and Alt+Enter cycles the full-screen modes. True when the
// key was one of them.
bool hot_key_handle(int32_t code, bool ctrl) {
  if (code == KEY_BREAK || ((code == KEY_SCROLL_LOCK || code == KEY_CTRL_BREAK) && ctrl)) {
    exit_request(2);
    return true;
  }
  if (code == KEY_F4 && alt_held()) {
    exit_request(1);
    return true;
  }
  if (code == KEY_PAUSE || (code == KEY_NUM_LOCK && ctrl)) {
    program_paused.fetch_or(1);
    event_pending.store(1);
    return true;
  }
  if (program_paused.load() & 1) {
    program_paused.fetch_and(~1);
    return true;
  }
  return code == KEY_ENTER && alt_held() && fullscreen_cycle();
}

// The port and BIOS side of a modifier or lock key: its make code to the
// port; Scroll Lock pressed alone (scroll_toggles: not repeated, not under
// a host code; no Ctrl) flips its toggle. Nothing for other codes.
void modifier_press(int32_t code, bool scroll_toggles, bool ctrl) {
  int32_t make = modifier_make(code);
  if (make == 0) return;
  port_push_locked(uint8_t(make));
  if (code == KEY_SCROLL_LOCK && scroll_toggles && !ctrl) {
    if (held(KEY_SCROLL_LOCK_STATE))
      held_remove_locked(KEY_SCROLL_LOCK_STATE);
    else
      held_add_locked(KEY_SCROLL_LOCK_STATE);
  }
  flags_update_locked();
}

// The press as the BIOS sees it, by the kind of code (the zero character is
// taken back to 0 here).
void bios_press(int32_t code, bool unicode, bool insert_was_held, bool scroll_toggles,
                bool ctrl) {
  int32_t c = code == KEY_ZERO_CHAR ? 0 : code;
  if (c >= 0 && c <= 255) {
    bios_press_character(c, unicode);
  } else if ((c > 255 && c <= 0xFFFF) || is_keypad_code(c)) {
    bios_press_extended(c, insert_was_held);
  } else {
    modifier_press(c, scroll_toggles, ctrl);
  }
}

// A key that is no hot key: its key-hit value goes to the traps, then to the
// function-key texts, and when neither takes it to the key-hit ring and the
// BIOS.
void ordinary_key_press(int32_t code, bool unicode, bool insert_was_held,
                        bool scroll_toggles, bool ctrl) {
  if (mirroring_host) {
    bios_press(code, unicode, insert_was_held, scroll_toggles, ctrl);
    return;
  }
  bool keypad;
  int32_t value = hit_value(code, &keypad);
  bool consumed = !soft_key_replaying.load() && traps_offer(code, value);
  if (!consumed) consumed = label_replay(code, value);
  if (consumed) return;
  hit_append(value, keypad);
  bios_press(code, unicode, insert_was_held, scroll_toggles, ctrl);
}

// One key press under the core lock: the key is held from now on, then it is
// a hot key or an ordinary key; any press ends a sleep statement.
void press_locked(int32_t code) {
  if (code == 0) code = KEY_ZERO_CHAR;
  bool unicode = key_unicode_pending.exchange(0) != 0;
  bool insert_was_held = code == KEY_INSERT && held(KEY_INSERT);
  // A Scroll Lock pressed under its host code (the window's key, the
  // take-over) leaves the toggle to the host's: the lock-key sync brings it.
  bool scroll_toggles = code == KEY_SCROLL_LOCK && !held(KEY_SCROLL_LOCK) &&
                        held_keys.pending_host_code.load(std::memory_order_relaxed) == KEY_HOST_NONE;
  held_add_locked(code);

  bool ctrl = ctrl_held();
  if (mirroring_host || !hot_key_handle(code, ctrl))
    ordinary_key_press(code, unicode, insert_was_held, scroll_toggles, ctrl);
  sleep_interrupt.store(1);
  program_wake();  // a hot key too: the event thread takes up its cycle
}

void release_locked(int32_t code) {
  if (code == 0) code = KEY_ZERO_CHAR;
  held_remove_locked(code);
  bool keypad;
  int32_t value = hit_value(code, &keypad);
  if (consumed_take(code)) return;
  hit_append(int32_t(0u - uint32_t(value)), keypad);
  int32_t row = key_translation_row(code);
  if (row >= 0) {
    const int32_t* r = table_row(row);
    if (r[KEY_COL_PLAIN] != 0) {
      port_push_locked(uint8_t(r[KEY_COL_MAKE] + 128));
      if (code == KEY_INSERT) flags_update_locked();
    }
  } else if (int32_t make = modifier_make(code)) {
    port_push_locked(uint8_t(make + 128));
    flags_update_locked();
  }
}

}  // namespace

// ---- public entry points ----------------------------------------------------------------------------

void key_press(uint32_t code) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  press_locked(int32_t(code));
}

void key_release(uint32_t code) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  release_locked(int32_t(code));
}

void key_press_ascii(uint32_t code) { key_press(code); }
void key_release_ascii(uint32_t code) { key_release(code); }
void key_press_special(uint32_t code) { key_press(code); }
void key_release_special(uint32_t code) { key_release(code); }

namespace {

uint32_t unicode_to_code(uint32_t cp) {
  if (cp < 128) return cp;
  if (cp <= 0xFFFF) {
    int32_t index = codepage_index_of(int32_t(cp));
    if (index != 0) return uint32_t(index);
  }
  if (cp >= 0xFF01 && cp <= 0xFF5E) return cp - 0xFEE0;
  if (cp == 0x3000) return 32;
  return uint32_t(KEY_UNICODE_BASE) + cp;
}

}  // namespace

void key_press_unicode(uint32_t code_point) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  key_unicode_pending.store(1);
  press_locked(int32_t(unicode_to_code(code_point)));
}

void key_release_unicode(uint32_t code_point) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  release_locked(int32_t(unicode_to_code(code_point)));
}

namespace {

void press_host_locked(int32_t code, int32_t host_code) {
  held_keys.pending_host_code.store(host_code, std::memory_order_relaxed);
  press_locked(code);
  // A code already held takes no host code; it must not pass to the next key.
  held_keys.pending_host_code.store(0, std::memory_order_relaxed);
}

}  // namespace

void key_press_host(uint32_t code, int32_t host_code) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  press_host_locked(int32_t(code), host_code);
}

void key_release_by_host_code(int32_t host_code) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  int32_t count = held_keys.count.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < count; i++) {
    if (held_host_slot(i).load(std::memory_order_relaxed) == host_code) {
      release_locked(held_code_slot(i).load(std::memory_order_relaxed));
      return;
    }
  }
}

// ---- lock keys ---------------------------------------------------------------------------------------

namespace {

// The held keys the host's state tells of, as start-up and a focus gain take
// them over: where the state says the key is down, the key and its host code.
struct HostHeldKey {
  bool KeyHostLocks::*down;
  int32_t code, host;
};

constexpr HostHeldKey host_modifiers[] = {
    {&KeyHostLocks::left_shift, KEY_LEFT_SHIFT, KEY_HOST_LEFT_SHIFT},
    {&KeyHostLocks::right_shift, KEY_RIGHT_SHIFT, KEY_HOST_RIGHT_SHIFT},
    {&KeyHostLocks::left_ctrl, KEY_LEFT_CTRL, KEY_HOST_LEFT_CTRL},
    {&KeyHostLocks::right_ctrl, KEY_RIGHT_CTRL, KEY_HOST_RIGHT_CTRL},
    {&KeyHostLocks::left_alt, KEY_LEFT_ALT, KEY_HOST_LEFT_ALT},
    {&KeyHostLocks::right_alt, KEY_RIGHT_ALT, KEY_HOST_RIGHT_ALT},
};

constexpr HostHeldKey host_scroll_lock = {&KeyHostLocks::scroll_down, KEY_SCROLL_LOCK,
                                          KEY_HOST_SCROLL_LOCK};

}  // namespace

void key_locks_take_over(const KeyHostLocks& host) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  mirroring_host = true;
  if (host.scroll_on) held_add_locked(KEY_SCROLL_LOCK_STATE);
  if (host.*host_scroll_lock.down) press_host_locked(host_scroll_lock.code, host_scroll_lock.host);
  for (const HostHeldKey& m : host_modifiers)
    if (host.*m.down) press_host_locked(m.code, m.host);
  if (host.caps_on) press_host_locked(KEY_CAPS_LOCK, KEY_HOST_CAPS_LOCK);
  if (host.num_on) press_host_locked(KEY_NUM_LOCK, KEY_HOST_NUM_LOCK);
  flags_update_locked();
  key_hit_ring.read.store(key_hit_ring.write.load(std::memory_order_relaxed), std::memory_order_release);
  mirroring_host = false;
}

void key_modifiers_take_over(const KeyHostLocks& host) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  // What the host has up is let go, then what it holds is taken over.
  auto each = [](auto&& step) {
    step(host_scroll_lock);
    for (const HostHeldKey& m : host_modifiers) step(m);
  };
  each([&](const HostHeldKey& k) {
    if (!(host.*k.down) && held(k.code)) release_locked(k.code);
  });
  mirroring_host = true;
  each([&](const HostHeldKey& k) {
    if (host.*k.down && !held(k.code)) press_host_locked(k.code, k.host);
  });
  mirroring_host = false;
}

void key_locks_sync(const KeyHostLocks& host) {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  if (host.scroll_on != held(KEY_SCROLL_LOCK_STATE)) {
    if (host.scroll_on)
      held_add_locked(KEY_SCROLL_LOCK_STATE);
    else
      held_remove_locked(KEY_SCROLL_LOCK_STATE);
    flags_update_locked();
  }
  const struct {
    bool on;
    int32_t code, host;
  } locks[] = {{host.caps_on, KEY_CAPS_LOCK, KEY_HOST_CAPS_LOCK}, {host.num_on, KEY_NUM_LOCK, KEY_HOST_NUM_LOCK}};
  for (const auto& l : locks) {
    if (l.on == held(l.code)) continue;
    if (l.on)
      press_host_locked(l.code, l.host);
    else
      release_locked(l.code);
    flags_update_locked();
  }
}

// ---- application functions ----------------------------------------------------------------------------

StringDescriptor* bios_keyboard_read() {
  if (error_is_pending()) return string_new(0, true);
  int32_t head = conventional_memory.load(BIOS_KEY_HEAD);
  if (head == conventional_memory.load_acquire(BIOS_KEY_TAIL)) return string_new(0, true);
  // A head byte outside the ring (the program poked it) is read as the ring's start.
  if (head < BIOS_KEY_RING_FIRST || head > BIOS_KEY_RING_LAST || (head & 1)) head = BIOS_KEY_RING_FIRST;
  uint8_t pair[2] = {conventional_memory.load(CMEM_BIOS_DATA + uint32_t(head)),
                     conventional_memory.load(CMEM_BIOS_DATA + uint32_t(head) + 1)};
  conventional_memory.store_release(BIOS_KEY_HEAD, uint8_t(bios_next(head)));
  if (pair[0] != 0 || pair[1] == 0) return string_new_copy(pair, 1);
  return string_new_copy(pair, 2);
}

void key_buffers_clear(int32_t selector, int32_t passed) {
  if (error_is_pending()) return;
  if (passed && (selector < 1 || selector > 3)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  } else {
    std::lock_guard<std::mutex> lock(key_core_mutex);
    if (!passed || selector == 1) bios_ring_clear_locked();
    if (!passed || selector == 2) {
      key_hit_ring.read.store(0, std::memory_order_relaxed);
      key_hit_ring.write.store(0, std::memory_order_release);
    }
    if (!passed || selector == 3) keyboard_port_buffer.count = 0;
  }
  host_console_input_flush();
}

int32_t key_is_down(int32_t code) {
  if (error_is_pending()) return 0;
  if (code <= 0) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  return key_held_contains(code) ? -1 : 0;
}

// ---- set-up ----------------------------------------------------------------------------------------------

void key_input_init() {
  std::lock_guard<std::mutex> lock(key_core_mutex);
  for (auto& e : key_hit_ring.entries) e.store(0, std::memory_order_relaxed);
  key_hit_ring.write.store(0);
  key_hit_ring.read.store(0);
  held_keys.count.store(0);
  held_keys.pending_host_code.store(0);
  memset(consumed_keys.slots, 0, sizeof consumed_keys.slots);
  consumed_keys.highest_used = -1;
  memset(keyboard_port_buffer.bytes, 0, sizeof keyboard_port_buffer.bytes);
  keyboard_port_buffer.bytes[0] = 0x81;
  keyboard_port_buffer.count = 0;
  key_unicode_pending.store(0);
  soft_key_replaying.store(0);
  soft_key_depth = 0;
  bios_ring_clear_locked();
  flags_update_locked();
}
