// Fuzz target of the input statement's line editor.
//
// The first byte picks a set of targets; every further byte is one key from
// a small alphabet (digits, signs, point, exponent and prefix letters, other
// letters, space, quote, comma, Backspace, Tab, Enter, an ignored control
// code). The keys go through input_editor_key on the 80 x 25 text screen,
// the code the statement runs for every key it reads; owed Tab spaces are
// typed as the statement types them. After every key:
//   - the screen shows exactly the last valid line from the start cell, on
//     an otherwise blank screen, with the cursor just behind it;
//   - the line only ever grows by one character or shrinks;
//   - every target holds an independent parse (the C library's) of its
//     field of that line, and that value lies in the target's range.
// Enter ends the edit and a new one starts on a cleared screen.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/line_input.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "tests/support/runtime_setup.h"

namespace {

constexpr TypeDescriptor STR = INPUT_TYPE_STRING;
constexpr TypeDescriptor LINE = INPUT_TYPE_STRING | INPUT_TYPE_WHOLE_LINE;
// The editor never sees this bit: the setup loop in LLVMFuzzerTestOneInput turns a FIXED entry
// into a plain STR type and backs its string with the target's 5-byte fixed_area.
constexpr TypeDescriptor FIXED = INPUT_TYPE_STRING | 0x100000;  // marker: fixed-length, 5 bytes
constexpr TypeDescriptor UNS = INPUT_TYPE_UNSIGNED;
constexpr TypeDescriptor FLT = INPUT_TYPE_FLOAT;

// The first input byte modulo the 20 sets picks one; the first set to list LINE makes the whole
// line a single field, and odd widths such as 1, 24 and 40 reach check_target's whole-number
// branches by their bit count.
const std::vector<std::vector<TypeDescriptor>> target_sets = {
    {STR}, {FIXED}, {LINE}, {8}, {16}, {16 | UNS}, {32}, {32 | UNS}, {64}, {64 | UNS},
    {FLT | 32}, {FLT | 64}, {FLT | 256}, {40}, {STR, 16}, {16, FLT | 32, STR},
    {64 | UNS, FLT | 64, 32}, {LINE, 16}, {1}, {24 | UNS},
};

// Each key byte is taken modulo KEY_COUNT (35, without the terminating zero), so byte 200 gives
// index 25, "F", and byte 35 wraps to "0".
const char key_alphabet[] = "0123456789-+.eEdD&hHoObBfFxa \",\b\t\r\x1c";
constexpr size_t KEY_COUNT = sizeof key_alphabet - 1;
constexpr size_t MAX_KEYS = 1200;

// bytes starts as 0xAB in every byte so that a byte the editor leaves unwritten shows up in
// check_target; it is 16-aligned and wide enough for a long double; str stays unset for
// whole-number and floating targets.
struct Target {
  TypeDescriptor type;  // as the editor sees it
  bool fixed;
  StringDescriptor* str;
  alignas(16) uint8_t bytes[32];
  uint8_t fixed_area[5];
};

bool runtime_ready = false;

// Runs once per process; every later input reuses the same text screen and editor state.
void runtime_setup() {
  runtime_text_screen_setup();
  line_input_init();
  runtime_ready = true;
}

// check_screen expects the line from cell 0, so every edit starts on an all-blank screen with the
// cursor put back at the first cell.
void screen_blank() {
  ImageRecord* r = image_dest;
  shared_fill16(image_cells(r), size_t(r->width) * size_t(r->height), TEXT_CELL_BLANK);
  image_cursor_put(r, 1, 1, 0);
}

[[noreturn]] void fail(const char* what, const std::string& line) {
  fprintf(stderr, "line_input_fuzz: %s; line \"%s\"\n", what, line.c_str());
  abort();
}

// The fields of a line, split independently of the editor.
std::vector<std::string> split_fields(const std::string& line, bool whole) {
  if (whole) return {line};
  std::vector<std::string> fields(1);
  bool at_start = true, quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '"') quoted = false;
      else fields.back() += c;
    } else if (c == ',') {
      fields.emplace_back();
      at_start = true;
    } else if (c == '"' && at_start) {
      quoted = true;
      at_start = false;
    } else {
      at_start = false;
      fields.back() += c;
    }
  }
  return fields;
}

// The unsigned value of a prefixed field ("&", "&H..." etc.), read by strtoull.
bool prefixed_value(const std::string& f, uint64_t* v) {
  *v = 0;
  if (f.empty() || f[0] != '&') return false;
  if (f.size() <= 2) return true;
  int base = (f[1] == 'H' || f[1] == 'h') ? 16 : (f[1] == 'O' || f[1] == 'o') ? 8 : 2;
  char* end = nullptr;
  *v = strtoull(f.c_str() + 2, &end, base);
  // strtoull itself skips a leading blank and takes a sign, so those are refused here; *end marks
  // any digit the base cannot read.
  if (*end != 0 || f[2] == '+' || f[2] == '-' || f[2] == ' ') fail("a prefixed field holds a stray character", f);
  return true;
}

// Compares the target's stored bytes with a reference parse of field, and fails on any value the
// editor should not have let through.
void check_target(const Target& t, const std::string& field, const std::string& line) {
  uint32_t size = t.type & INPUT_TYPE_SIZE_MASK;
  if (t.type & INPUT_TYPE_STRING) {
    if (t.fixed) {
      std::string want = field;
      if (want.size() > 5) fail("a fixed-length string took a longer field", line);
      // A fixed-length target is its field padded with blanks to 5 bytes: "ab" must read "ab   ".
      want.resize(5, ' ');
      if (std::memcmp(t.fixed_area, want.data(), 5) != 0) fail("fixed-length string differs", line);
    } else {
      std::string have(reinterpret_cast<const char*>(t.str->data), size_t(t.str->length));
      if (have != field) fail("string target differs from its field", line);
    }
    return;
  }
  if (t.type & INPUT_TYPE_FLOAT) {
    uint64_t pv;
    std::string text = field;
    // The C library knows no D exponent, so "1D3" is read as "1E3".
    for (char& c : text) c = (c == 'D') ? 'E' : (c == 'd') ? 'e' : c;
    bool prefixed = prefixed_value(field, &pv);
    if (size == 32) {
      float want = prefixed ? float(pv) : strtof(text.c_str(), nullptr);
      if (std::isinf(want)) fail("a single field out of range was kept", line);
      if (std::memcmp(&want, t.bytes, 4) != 0) fail("single target differs", line);
    } else if (size == 64) {
      double want = prefixed ? double(pv) : strtod(text.c_str(), nullptr);
      if (std::isinf(want)) fail("a double field out of range was kept", line);
      if (std::memcmp(&want, t.bytes, 8) != 0) fail("double target differs", line);
    } else {
      long double want = prefixed ? static_cast<long double>(pv)
                                  : static_cast<long double>(strtod(text.c_str(), nullptr));
      if (std::isinf(want)) fail("an extended field out of range was kept", line);
      if (std::memcmp(&want, t.bytes, 10) != 0) fail("extended target differs", line);
    }
    return;
  }
  // For a width of 0 or between 33 and 63 bits, the first size/8 bytes must read 0.
  if (size == 0 || (size > 32 && size != 64)) {
    for (uint32_t i = 0; i < size / 8; ++i)
      if (t.bytes[i] != 0) fail("a target of another width was stored", line);
    return;
  }
  bool is_unsigned = (t.type & INPUT_TYPE_UNSIGNED) != 0;
  uint64_t want;
  uint64_t pv;
  if (prefixed_value(field, &pv)) {
    // A bit above the width means the value does not fit: "&H100" for an 8-bit target leaves 256
    // >> 8 = 1.
    if (size < 64 && pv >> size) fail("a prefixed value above the width was kept", line);
    want = pv;
  } else {
    // Only digits, and for a signed target one leading "-", may stand in a whole-number field.
    for (size_t i = 0; i < field.size(); ++i)
      if (!(field[i] >= '0' && field[i] <= '9') && !(i == 0 && field[i] == '-' && !is_unsigned))
        fail("a whole-number field holds a stray character", line);
    errno = 0;
    if (is_unsigned) {
      want = strtoull(field.c_str(), nullptr, 10);
      if (errno == ERANGE || (size < 64 && want >> size)) fail("unsigned field out of range", line);
    } else {
      int64_t v = strtoll(field.c_str(), nullptr, 10);
      if (errno == ERANGE) fail("signed field out of range", line);
      if (size < 64) {
        // For size 16 this gives -32768 to 32767.
        int64_t lo = -(int64_t(1) << (size - 1)), hi = (int64_t(1) << (size - 1)) - 1;
        if (v < lo || v > hi) fail("signed field out of range", line);
      }
      want = uint64_t(v);
    }
  }
  // Stored little-endian: byte i is want shifted right by 8 * i.
  for (uint32_t i = 0; i < size / 8; ++i)
    if (t.bytes[i] != uint8_t(want >> (8 * i))) fail("whole-number target differs", line);
}

void check_screen(const InputEditor& ed, const std::string& line) {
  const ImageRecord* r = image_dest;
  const SharedMem<uint16_t> cells = image_cells(r);
  int32_t total = int32_t(r->width) * r->height;
  for (int32_t i = 0; i < total; ++i) {
    // Each character shows with 0x07 in the cell's high byte; every cell past the line must be
    // blank.
    uint16_t want = i < int32_t(line.size()) ? uint16_t(0x0700 | uint8_t(line[size_t(i)]))
                                             : TEXT_CELL_BLANK;
    if (cells.load(size_t(i)) != want) fail("the screen does not show the last valid line", line);
  }
  int32_t n = int32_t(line.size());
  int32_t col, row, wrap = 0;
  // On an 80-column screen, 80 characters leave the cursor at column 80 of row 1 with a wrap
  // pending; 81 characters put it at column 2 of row 2.
  if (n > 0 && n % r->width == 0) {
    col = r->width;
    row = n / r->width;
    wrap = 1;
  } else {
    col = n % r->width + 1;
    row = n / r->width + 1;
  }
  if (r->cursor_col.load() != col || r->cursor_row.load() != row ||
      r->pending_wrap.load() != wrap)
    fail("the cursor is not behind the line", line);
  (void)ed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!runtime_ready) runtime_setup();
  if (size < 1) return 0;
  const std::vector<TypeDescriptor>& set = target_sets[data[0] % target_sets.size()];
  int32_t n = int32_t(set.size());
  // Slot 0 is unused so targets, address and type are indexed 1 to n, as input_slots is read; the
  // vectors must outlive the edit that reads input_slots.
  std::vector<Target> targets(size_t(n) + 1);
  std::vector<void*> address(size_t(n) + 1, nullptr);
  std::vector<TypeDescriptor> type(size_t(n) + 1, 0);
  for (int32_t i = 1; i <= n; ++i) {
    Target& t = targets[size_t(i)];
    t.fixed = set[size_t(i - 1)] == FIXED;
    t.type = t.fixed ? STR : set[size_t(i - 1)];
    std::memset(t.bytes, 0xAB, sizeof t.bytes);
    if (t.type & INPUT_TYPE_STRING) {
      t.str = t.fixed ? string_new_fixed(t.fixed_area, 5, false) : string_new(0, false);
      address[size_t(i)] = t.str;
    } else {
      address[size_t(i)] = t.bytes;
    }
    type[size_t(i)] = t.type;
  }
  input_slots = {address.data(), type.data(), n};
  bool whole = (type[1] & LINE) == LINE;

  screen_blank();
  InputEditor ed;
  if (!input_editor_begin(&ed, n)) fail("the editor did not start", "");
  std::string previous;
  size_t keys = size - 1 < MAX_KEYS ? size - 1 : MAX_KEYS;
  for (size_t k = 0; k < keys; ++k) {
    if (previous.size() >= 1800) break;  // stay clear of scrolling (1920 cells above the key line)
    uint8_t key = uint8_t(key_alphabet[data[k + 1] % KEY_COUNT]);
    int32_t outcome = input_editor_key(&ed, key);
    while (input_edit_owed_space(&ed.edit)) input_editor_key(&ed, ' ');
    // Only the valid_length bytes count as the line the screen and targets must reflect.
    std::string line = ed.edit.bytes ? std::string(reinterpret_cast<const char*>(ed.edit.bytes),
                                                   size_t(ed.edit.valid_length))
                                     : std::string();
    // Enter skips the checks: the edit closes, the screen clears and a fresh edit starts with an
    // empty previous line.
    if (outcome == INPUT_KEY_ENTER) {
      input_editor_end(&ed, 0);
      screen_blank();
      if (!input_editor_begin(&ed, n)) fail("the editor did not start again", "");
      previous.clear();
      continue;
    }
    // Tab is exempt because its owed spaces may add several characters at once.
    if (key != '\t' && line.size() > previous.size() + 1) fail("the line grew by more than one", line);
    check_screen(ed, line);
    std::vector<std::string> fields = split_fields(line, whole);
    if (int32_t(fields.size()) > n) fail("more fields than targets", line);
    for (int32_t i = 1; i <= n; ++i) {
      // A target without a field of its own is checked against the empty field.
      std::string field = i <= int32_t(fields.size()) ? fields[size_t(i - 1)] : std::string();
      check_target(targets[size_t(i)], field, line);
    }
    previous = line;
  }
  // After the last key no error may be pending, and the string targets are freed before the
  // temporaries are released.
  input_editor_end(&ed, 0);
  if (error_is_pending()) fail("an error became pending", "");
  for (int32_t i = 1; i <= n; ++i)
    if (targets[size_t(i)].type & INPUT_TYPE_STRING) string_free(targets[size_t(i)].str);
  string_temps_release(1, 0);
  return 0;
}
