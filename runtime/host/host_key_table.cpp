// The key translation of the window layer: PC set-1 scan codes and classic
// virtual-key codes of the X keycodes of a standard PC keyboard, and the
// lParam of a classic key message (see host_window.h).
#include "runtime/host/host_window.h"

namespace {

// PC set-1 make code (+ 0x100 for an E0 key) and virtual-key code of each
// Linux key code (X keycode - 8) of a standard PC keyboard.
struct KeyRow {
  uint16_t scan;
  uint8_t vk;
};

struct KeyTable {
  KeyRow rows[256];
};

constexpr KeyTable key_table_make() {
  KeyTable t{};
  // The main block: Linux key codes 1..83 are the set-1 make codes.
  const uint8_t main_vk[84] = {
      0,    0x1B, '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9',  '0',  0xBD, 0xBB, 0x08, 0x09,
      'Q',  'W',  'E',  'R',  'T',  'Y',  'U',  'I',  'O',  'P',  0xDB, 0xDD, 0x0D, 0x11, 'A',  'S',
      'D',  'F',  'G',  'H',  'J',  'K',  'L',  0xBA, 0xDE, 0xC0, 0x10, 0xDC, 'Z',  'X',  'C',  'V',
      'B',  'N',  'M',  0xBC, 0xBE, 0xBF, 0x10, 0x6A, 0x12, 0x20, 0x14, 0x70, 0x71, 0x72, 0x73, 0x74,
      0x75, 0x76, 0x77, 0x78, 0x79, 0x90, 0x91, 0x67, 0x68, 0x69, 0x6D, 0x64, 0x65, 0x66, 0x6B, 0x61,
      0x62, 0x63, 0x60, 0x6E};
  for (int k = 1; k <= 83; k++) t.rows[k] = {static_cast<uint16_t>(k), main_vk[k]};
  t.rows[69] = {0x145, 0x90};  // Num Lock is reported as an E0 key
  struct Extra {
    int linux_code;
    uint16_t scan;
    uint8_t vk;
  };
  const Extra extra[] = {
      {86, 0x56, 0xE2},   // the 102nd key (< > |)
      {87, 0x57, 0x7A},   // F11
      {88, 0x58, 0x7B},   // F12
      {89, 0x73, 0xC1},   // RO
      {92, 0x79, 0x1C},   // Henkan (convert)
      {93, 0x70, 0x15},   // Katakana/Hiragana
      {94, 0x7B, 0x1D},   // Muhenkan (non-convert)
      {96, 0x11C, 0x0D},  // keypad Enter
      {97, 0x11D, 0x11},  // right Ctrl
      {98, 0x135, 0x6F},  // keypad /
      {99, 0x137, 0x2C},  // Print Screen
      {100, 0x138, 0x12}, // right Alt
      {102, 0x147, 0x24}, // Home
      {103, 0x148, 0x26}, // Up
      {104, 0x149, 0x21}, // Page Up
      {105, 0x14B, 0x25}, // Left
      {106, 0x14D, 0x27}, // Right
      {107, 0x14F, 0x23}, // End
      {108, 0x150, 0x28}, // Down
      {109, 0x151, 0x22}, // Page Down
      {110, 0x152, 0x2D}, // Insert
      {111, 0x153, 0x2E}, // Delete
      {113, 0x120, 0xAD}, // Mute
      {114, 0x12E, 0xAE}, // Volume Down
      {115, 0x130, 0xAF}, // Volume Up
      {116, 0x15E, 0},    // Power
      {117, 0x59, 0x92},  // keypad =
      {119, 0x45, 0x13},  // Pause
      {121, 0x7E, 0x6C},  // keypad , (separator)
      {122, 0x72, 0x15},  // Hangeul
      {123, 0x71, 0x19},  // Hanja
      {124, 0x7D, 0xDC},  // Yen
      {125, 0x15B, 0x5B}, // left Windows
      {126, 0x15C, 0x5C}, // right Windows
      {127, 0x15D, 0x5D}, // Menu
      {128, 0x168, 0xA9}, // browser Stop
      {140, 0x121, 0xB7}, // Calculator
      {142, 0x15F, 0x5F}, // Sleep
      {143, 0x163, 0},    // Wake
      {155, 0x16C, 0xB4}, // Mail
      {156, 0x166, 0xAB}, // Favourites
      {157, 0x16B, 0xB6}, // My Computer
      {158, 0x16A, 0xA6}, // browser Back
      {159, 0x169, 0xA7}, // browser Forward
      {163, 0x119, 0xB0}, // next track
      {164, 0x122, 0xB3}, // play / pause
      {165, 0x110, 0xB1}, // previous track
      {166, 0x124, 0xB2}, // stop
      {172, 0x132, 0xAC}, // browser Home
      {173, 0x167, 0xA8}, // browser Refresh
      {183, 0x64, 0x7C},  // F13 .. F24
      {184, 0x65, 0x7D},
      {185, 0x66, 0x7E},
      {186, 0x67, 0x7F},
      {187, 0x68, 0x80},
      {188, 0x69, 0x81},
      {189, 0x6A, 0x82},
      {190, 0x6B, 0x83},
      {191, 0x6C, 0x84},
      {192, 0x6D, 0x85},
      {193, 0x6E, 0x86},
      {194, 0x76, 0x87},
      {217, 0x165, 0xAA}, // browser Search
      {226, 0x16D, 0xB5}, // media select
  };
  for (const Extra& e : extra) t.rows[e.linux_code] = {e.scan, e.vk};
  return t;
}

constexpr KeyTable key_table = key_table_make();

}  // namespace

uint32_t host_window_scan_code(uint32_t x_keycode) {
  if (x_keycode < 8 || x_keycode > 255 + 8) return 0;
  uint32_t k = x_keycode - 8;
  return k < 256 ? key_table.rows[k].scan : 0;
}

uint32_t host_window_virtual_key(uint32_t x_keycode) {
  if (x_keycode < 8 || x_keycode > 255 + 8) return 0;
  uint32_t k = x_keycode - 8;
  return k < 256 ? key_table.rows[k].vk : 0;
}

intptr_t host_window_key_lparam(uint32_t scan, bool alt_held, bool was_down, bool up) {
  uint64_t l = 1;
  l |= static_cast<uint64_t>(scan & 0xFF) << 16;
  if (scan & 0x100) l |= 1ull << 24;
  if (alt_held) l |= 1ull << 29;
  if (was_down) l |= 1ull << 30;
  if (up) l |= 1ull << 31;
  return static_cast<intptr_t>(l);
}
