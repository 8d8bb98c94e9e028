/*
 * Drives the keyboard input core through its public entry points and reads back every view it
 * keeps: the key-hit ring (through key_hit_next), the BIOS character ring and the three flag bytes
 * in conventional memory, the port byte buffer and the held-key list. Each test feeds presses,
 * releases, host-coded presses, lock states from the host or Unicode code points, then checks
 * those views. The KeyInput fixture resets the shared runtime before and after each test and swaps
 * the console flush hook for a counter, so no state carries from one test to the next. A
 * table-driven suite covers one press under held modifiers and locks. Later tests cover hot keys,
 * traps, function-key texts, lock take-over, random streams and two writer threads against one
 * reader.
 */
#include "runtime/display/key_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/display/key_callbacks.h"
#include "runtime/host/host.h"
#include "runtime/host/host_keys.h"
#include "runtime/screen/font.h"
#include "tests/display/key_test_support.h"
#include "tests/support/runtime_setup.h"

namespace {

using Pair = std::pair<int, int>;  // character, scan code

// Counts calls to the console flush hook; it is atomic because the hook may be called from
// whichever thread clears the buffers.
std::atomic<int> console_flushes{0};
void fake_console_flush() { console_flushes++; }

// Copies only the first count bytes of the port buffer, so the result holds exactly what is
// waiting, oldest first.
std::vector<int> port_bytes() {
  return std::vector<int>(keyboard_port_buffer.bytes, keyboard_port_buffer.bytes + keyboard_port_buffer.count);
}

// Every key-hit value waiting, oldest first.
std::vector<int32_t> hits() {
  std::vector<int32_t> out;
  // Stops at the first 0, so no stored hit may be 0: the zero_character case expects KEY_ZERO_CHAR
  // for a press of code 0. Draining empties the ring, so calling this once before an action leaves
  // only that action's hits for the next call.
  for (int32_t v; (v = key_hit_next()) != 0;) out.push_back(v);
  return out;
}

// Collects held codes in list order. key_held_at returns false once i passes the end, and the
// host-code out pointer may be null here.
std::vector<int32_t> held_list() {
  std::vector<int32_t> out;
  int32_t code;
  for (int32_t i = 0; key_held_at(i, &code, nullptr); i++) out.push_back(code);
  return out;
}

// Holds the three BIOS keyboard flag bytes. The defaulted == lets EXPECT_EQ compare them.
struct Flags {
  int f1, f2, f3;
  bool operator==(const Flags&) const = default;
};
Flags flags() {
  return {conventional_memory.load(BIOS_KEY_FLAGS_1), conventional_memory.load(BIOS_KEY_FLAGS_2),
          conventional_memory.load(BIOS_KEY_FLAGS_3)};
}
// Prints the bytes in hex, then switches back to decimal so later output on the same stream is not
// affected.
std::ostream& operator<<(std::ostream& o, const Flags& f) {
  return o << std::hex << "{" << f.f1 << "," << f.f2 << "," << f.f3 << "}" << std::dec;
}

// Full-screen words for the Alt+Enter tests.
std::atomic<int32_t> fs_mode, fs_request, fs_smoothing, fs_mode_rule, fs_smoothing_rule, fs_force;
// Receives the bits the core sets for close and break when the program handles them itself; tests
// point key_exit_request_bits here.
std::atomic<int32_t> exit_bits;

// The shared fixture: the core's state is global, so every test starts and ends with
// runtime_reset.
class KeyInput : public ::testing::Test {
 protected:
  // The flush hook and the trap defaults are set after runtime_reset, on the freshly reset state.
  // The counter is zeroed so each clearing test counts only its own flushes.
  void SetUp() override {
    runtime_reset();
    host_keys_api.console_input_flush = fake_console_flush;
    console_flushes = 0;
    key_trap_defaults_set();
  }
  // Resets the shared runtime again after each test.
  void TearDown() override { runtime_reset(); }
  // Points the core at the fs_ words. fs_request of -1 means no request is waiting: the Alt+Enter
  // tests copy any other value into fs_mode, as the display would. The two rules limit which modes
  // and smoothing the cycle may visit, and fs_force is cleared so a test can see it being set.
  void link_fullscreen(int mode_rule, int smoothing_rule) {
    fs_mode = 0;
    fs_request = -1;
    fs_smoothing = 0;
    fs_mode_rule = mode_rule;
    fs_smoothing_rule = smoothing_rule;
    fs_force = 0;
    key_fullscreen_link = {&fs_mode, &fs_request, &fs_smoothing, &fs_mode_rule, &fs_smoothing_rule, &fs_force, nullptr};
  }
  // A full keystroke: press, then release of the same code.
  void tap(int32_t code) {
    key_press(uint32_t(code));
    key_release(uint32_t(code));
  }
};

// ---- one press under held modifiers and locks ------------------------------------------------

enum Mods : int { NONE = 0, LSHIFT = 1, RSHIFT = 2, LCTRL = 4, RCTRL = 8, LALT = 16, RALT = 32, NUM = 64, CAPS = 128 };

// One row of the press table: the code pressed, the modifiers and locks held beforehand, and the
// value expected in each view afterwards.
struct PressCase {
  const char* name;
  int32_t code;
  int mods;
  int32_t hit;               // key-hit value
  bool keypad;               // keypad mark
  std::vector<Pair> bios;    // pairs that entered the ring
  std::vector<int> port;     // bytes appended to the port buffer
  Flags flags;               // flag bytes afterwards
};

// key_held_add puts the codes straight into the held list without going through key_press, so the
// held modifiers add no hit, BIOS pair or port byte of their own. bios_keyboard_flags_update then
// brings the flag bytes in line with those held keys before the tested press.
void hold(int mods) {
  const std::pair<int, int32_t> map[] = {{LSHIFT, KEY_LEFT_SHIFT}, {RSHIFT, KEY_RIGHT_SHIFT}, {LCTRL, KEY_LEFT_CTRL},
                                         {RCTRL, KEY_RIGHT_CTRL},  {LALT, KEY_LEFT_ALT},     {RALT, KEY_RIGHT_ALT},
                                         {NUM, KEY_NUM_LOCK},      {CAPS, KEY_CAPS_LOCK}};
  for (auto [bit, code] : map)
    if (mods & bit) key_held_add(code);
  bios_keyboard_flags_update();
}

// Test listings name the case instead of dumping its bytes.
void PrintTo(const PressCase& c, std::ostream* os) { *os << c.name; }

// Runs the fixture once for each PressCase row given to INSTANTIATE_TEST_SUITE_P.
class KeyInputPress : public KeyInput, public ::testing::WithParamInterface<PressCase> {};

TEST_P(KeyInputPress, GivesHitValueBiosPairPortBytesAndFlags) {
  const PressCase& c = GetParam();
  hold(c.mods);
  key_press(uint32_t(c.code));
  // The raw ring entry is read before hits() drains it, because the keypad mark only shows in the
  // stored entry. key_hit_next returns the value without it: keypad_7_num expects the hit '7'
  // while its keypad column is true.
  int32_t read = key_hit_ring.read.load();
  ASSERT_NE(read, key_hit_ring.write.load()) << "no key-hit event";
  EXPECT_EQ((key_hit_ring.entries[read].load() & KEY_HIT_KEYPAD_MARK) != 0, c.keypad);
  EXPECT_EQ(hits(), std::vector<int32_t>{c.hit});
  EXPECT_EQ(bios_pairs(), c.bios);
  EXPECT_EQ(port_bytes(), c.port);
  EXPECT_EQ(flags(), c.flags);
  // Every press is expected to set sleep_interrupt to 1, whatever view it reaches.
  EXPECT_EQ(sleep_interrupt.load(), 1);
}

// The flag bytes with nothing held. Even here the third byte has 0x10 set; the random-stream test
// asserts that bit after every step.
const Flags F0{0, 0, 0x10};

// Rows read as follows. Ctrl turns a letter into its control character: Ctrl+a gives the pair {1,
// 30} and Ctrl+Z gives {26, 44}. Alt gives character 0 with a scan code, which may differ from the
// port byte: Alt+1 stores 0x78 while the port gets 2. An empty pair list means the BIOS ring gets
// nothing, as for Alt+Space. Codes with no physical key, such as 200, code 0, Unicode codes and
// SysReq, add no port byte. Modifier and lock keys add only a port byte and flags. The lambda
// names each instance after its row, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyInputPress,
    ::testing::Values(
        PressCase{"letter", 'a', NONE, 'a', false, {{'a', 30}}, {30}, F0},
        PressCase{"shifted_letter", 'A', LSHIFT, 'A', false, {{'A', 30}}, {30}, {0x02, 0, 0x10}},
        PressCase{"ctrl_letter", 'a', LCTRL, 'a', false, {{1, 30}}, {30}, {0x04, 0x01, 0x10}},
        PressCase{"right_ctrl_upper_letter", 'Z', RCTRL, 'Z', false, {{26, 44}}, {44}, {0x04, 0, 0x11}},
        PressCase{"alt_letter", 'a', LALT, 'a', false, {{0, 0x1E}}, {30}, {0x08, 0x02, 0x10}},
        PressCase{"right_alt_digit", '1', RALT, '1', false, {{0, 0x78}}, {2}, {0x08, 0, 0x12}},
        PressCase{"alt_zero", '0', LALT, '0', false, {{0, 0x81}}, {11}, {0x08, 0x02, 0x10}},
        PressCase{"alt_shifted_digit", '!', LALT, '!', false, {{0, 0x78}}, {2}, {0x08, 0x02, 0x10}},
        PressCase{"alt_minus", '_', LALT, '_', false, {{0, 0x82}}, {12}, {0x08, 0x02, 0x10}},
        PressCase{"alt_plus", '+', LALT, '+', false, {{0, 0x83}}, {13}, {0x08, 0x02, 0x10}},
        PressCase{"alt_semicolon", ';', LALT, ';', false, {{0, 39}}, {39}, {0x08, 0x02, 0x10}},
        PressCase{"alt_space", ' ', LALT, ' ', false, {}, {57}, {0x08, 0x02, 0x10}},
        PressCase{"ctrl_two", '2', LCTRL, '2', false, {{0, 3}}, {3}, {0x04, 0x01, 0x10}},
        PressCase{"ctrl_at", '@', LCTRL, '@', false, {{0, 3}}, {3}, {0x04, 0x01, 0x10}},
        PressCase{"ctrl_six", '6', LCTRL, '6', false, {{30, 7}}, {7}, {0x04, 0x01, 0x10}},
        PressCase{"ctrl_caret", '^', LCTRL, '^', false, {{30, 7}}, {7}, {0x04, 0x01, 0x10}},
        PressCase{"ctrl_bracket", '{', LCTRL, '{', false, {{27, 26}}, {26}, {0x04, 0x01, 0x10}},
        PressCase{"ctrl_backslash", '|', LCTRL, '|', false, {{28, 43}}, {43}, {0x04, 0x01, 0x10}},
        PressCase{"ctrl_underscore", '_', LCTRL, '_', false, {{31, 12}}, {12}, {0x04, 0x01, 0x10}},
        PressCase{"ctrl_space", ' ', LCTRL, ' ', false, {{32, 57}}, {57}, {0x04, 0x01, 0x10}},
        PressCase{"ctrl_semicolon_nothing", ';', LCTRL, ';', false, {}, {39}, {0x04, 0x01, 0x10}},
        PressCase{"caps_changes_nothing", 'a', CAPS, 'a', false, {{'a', 30}}, {30}, {0x40, 0, 0x10}},
        PressCase{"backspace", 8, NONE, 8, false, {{8, 14}}, {14}, F0},
        PressCase{"ctrl_backspace", 8, LCTRL, 8, false, {{127, 14}}, {14}, {0x04, 0x01, 0x10}},
        PressCase{"alt_backspace", 8, LALT, 8, false, {{0, 0x0E}}, {14}, {0x08, 0x02, 0x10}},
        PressCase{"tab", 9, NONE, 9, false, {{9, 15}}, {15}, F0},
        PressCase{"back_tab", 9, RSHIFT, 9, false, {{0, 0x0F}}, {15}, {0x01, 0, 0x10}},
        PressCase{"ctrl_tab", 9, LCTRL, 9, false, {{0, 0x94}}, {15}, {0x04, 0x01, 0x10}},
        PressCase{"alt_tab_nothing", 9, LALT, 9, false, {}, {15}, {0x08, 0x02, 0x10}},
        PressCase{"enter", 13, NONE, 13, false, {{13, 28}}, {28}, F0},
        PressCase{"ctrl_enter", 13, LCTRL, 13, false, {{10, 28}}, {28}, {0x04, 0x01, 0x10}},
        PressCase{"alt_enter_unlinked", 13, LALT, 13, false, {}, {28}, {0x08, 0x02, 0x10}},
        PressCase{"esc", 27, NONE, 27, false, {{27, 1}}, {1}, F0},
        PressCase{"f1", KEY_F1, NONE, KEY_F1, false, {{0, 59}}, {59}, F0},
        PressCase{"shift_f1", KEY_F1, LSHIFT, KEY_F1, false, {{0, 0x54}}, {59}, {0x02, 0, 0x10}},
        PressCase{"ctrl_f1", KEY_F1, LCTRL, KEY_F1, false, {{0, 0x5E}}, {59}, {0x04, 0x01, 0x10}},
        PressCase{"alt_f10", KEY_F10, LALT, KEY_F10, false, {{0, 0x71}}, {68}, {0x08, 0x02, 0x10}},
        PressCase{"f11", KEY_F11, NONE, KEY_F11, false, {{0, 0x85}}, {87}, F0},
        PressCase{"shift_f11_plain", KEY_F11, LSHIFT, KEY_F11, false, {{0, 0x85}}, {87}, {0x02, 0, 0x10}},
        PressCase{"ctrl_f12", KEY_F12, LCTRL, KEY_F12, false, {{0, 0x8A}}, {88}, {0x04, 0x01, 0x10}},
        PressCase{"alt_f12", KEY_F12, LALT, KEY_F12, false, {{0, 0x8C}}, {88}, {0x08, 0x02, 0x10}},
        PressCase{"home", KEY_HOME, NONE, KEY_HOME, false, {{0, 71}}, {71}, F0},
        PressCase{"ctrl_home", KEY_HOME, LCTRL, KEY_HOME, false, {{0, 0x77}}, {71}, {0x04, 0x01, 0x10}},
        PressCase{"ctrl_up", KEY_UP, RCTRL, KEY_UP, false, {{0, 0x8D}}, {72}, {0x04, 0, 0x11}},
        PressCase{"alt_delete", KEY_DELETE, LALT, KEY_DELETE, false, {{0, 0xA3}}, {83}, {0x08, 0x02, 0x10}},
        PressCase{"keypad_centre", KEY_CENTRE, NONE, KEY_CENTRE, false, {{0, 76}}, {}, F0},
        PressCase{"keypad_7_num", KEY_PAD_0 + 7, NUM, '7', true, {{'7', 71}}, {71}, {0x20, 0, 0x10}},
        PressCase{"keypad_7_num_shift", KEY_PAD_0 + 7, NUM | LSHIFT, '7', true, {{0, 71}}, {71}, {0x22, 0, 0x10}},
        PressCase{"keypad_home", KEY_PAD_OFF_INSERT + 7, NONE, KEY_HOME, true, {{0, 71}}, {71}, F0},
        PressCase{"keypad_home_shift", KEY_PAD_OFF_INSERT + 7, LSHIFT, KEY_HOME, true, {{'7', 71}}, {71},
                  {0x02, 0, 0x10}},
        PressCase{"keypad_5_off", KEY_PAD_OFF_INSERT + 5, NONE, KEY_CENTRE, true, {{0, 76}}, {76}, F0},
        PressCase{"keypad_ctrl_5", KEY_PAD_0 + 5, NUM | LCTRL, '5', true, {{0, 0x8F}}, {76}, {0x24, 0x01, 0x10}},
        PressCase{"keypad_slash", KEY_PAD_SLASH, NONE, '/', true, {{'/', 53}}, {53}, F0},
        PressCase{"keypad_slash_alt", KEY_PAD_SLASH, LALT, '/', true, {{0, 0xA4}}, {53}, {0x08, 0x02, 0x10}},
        PressCase{"keypad_star_alt", KEY_PAD_STAR, LALT, '*', true, {{0, 0x37}}, {55}, {0x08, 0x02, 0x10}},
        PressCase{"keypad_enter", KEY_PAD_ENTER, NONE, 13, true, {{13, 28}}, {28}, F0},
        PressCase{"keypad_enter_ctrl", KEY_PAD_ENTER, LCTRL, 13, true, {{10, 28}}, {28}, {0x04, 0x01, 0x10}},
        PressCase{"keypad_delete_num", KEY_PAD_DOT, NUM, '.', true, {{'.', 83}}, {83}, {0x20, 0, 0x10}},
        PressCase{"no_key_character", 200, NONE, 200, false, {{200, 0}}, {}, F0},
        PressCase{"zero_character", 0, NONE, KEY_ZERO_CHAR, false, {{0, 0}}, {}, F0},
        PressCase{"unicode_code", KEY_UNICODE_BASE + 0x4E2D, NONE, KEY_UNICODE_BASE + 0x4E2D, false, {}, {}, F0},
        PressCase{"left_shift", KEY_LEFT_SHIFT, NONE, KEY_LEFT_SHIFT, false, {}, {42}, {0x02, 0, 0x10}},
        PressCase{"right_ctrl", KEY_RIGHT_CTRL, NONE, KEY_RIGHT_CTRL, false, {}, {29}, {0x04, 0, 0x11}},
        PressCase{"left_alt", KEY_LEFT_ALT, NONE, KEY_LEFT_ALT, false, {}, {56}, {0x08, 0x02, 0x10}},
        PressCase{"right_alt", KEY_RIGHT_ALT, NONE, KEY_RIGHT_ALT, false, {}, {56}, {0x08, 0, 0x12}},
        PressCase{"caps_lock", KEY_CAPS_LOCK, NONE, KEY_CAPS_LOCK, false, {}, {58}, {0x40, 0, 0x10}},
        PressCase{"num_lock", KEY_NUM_LOCK, NONE, KEY_NUM_LOCK, false, {}, {69}, {0x20, 0, 0x10}},
        PressCase{"scroll_lock_key", KEY_SCROLL_LOCK, NONE, KEY_SCROLL_LOCK, false, {}, {70}, {0x10, 0x10, 0x10}},
        PressCase{"sysreq", KEY_SYSREQ, NONE, KEY_SYSREQ, false, {}, {}, F0}),
    [](const ::testing::TestParamInfo<PressCase>& info) { return std::string(info.param.name); });

// ---- releases --------------------------------------------------------------------------------------

TEST_F(KeyInput, ReleasesGiveNegatedValueBreakCodesAndFlags) {
  // Shift, A, keypad 7 and a lone right Alt release, so both the hit ring and the port buffer see
  // make codes and break codes in order.
  key_press(KEY_LEFT_SHIFT);
  key_press('A');
  key_release('A');
  key_release(KEY_LEFT_SHIFT);
  key_press(KEY_PAD_0 + 7);
  key_release(KEY_PAD_0 + 7);
  key_release(KEY_RIGHT_ALT);  // released without a press: still a break code
  // A release is the negated value of its press; a right Alt release is reported even though it
  // was never pressed.
  EXPECT_EQ(hits(), (std::vector<int32_t>{KEY_LEFT_SHIFT, 'A', -'A', -KEY_LEFT_SHIFT, '7', -'7', -KEY_RIGHT_ALT}));
  // Each break byte is the make code plus 128: 'A' has 30 + 128 = 158, left Shift 42 + 128 = 170,
  // keypad 7 71 + 128 = 199, right Alt 56 + 128 = 184.
  EXPECT_EQ(port_bytes(), (std::vector<int>{42, 30, 158, 170, 71, 199, 184}));
  EXPECT_EQ(flags(), F0);
  // Every press here was released, so no code is left held and the flags are back at F0.
  EXPECT_TRUE(held_list().empty());
}

// Codes with no physical key still give a hit for the press and the negated hit for the release,
// but add no port byte.
TEST_F(KeyInput, ReleaseOfCharacterWithoutKeyOrOfUnicodeCodeHasNoBreakCode) {
  key_press(200);
  key_release(200);
  key_press(KEY_UNICODE_BASE + 0x100);
  key_release(KEY_UNICODE_BASE + 0x100);
  key_press(0);
  key_release(0);
  // Code 0 is stored as KEY_ZERO_CHAR in both directions, so hits() does not mistake it for an
  // empty ring.
  EXPECT_EQ(hits(), (std::vector<int32_t>{200, -200, KEY_UNICODE_BASE + 0x100, -(KEY_UNICODE_BASE + 0x100),
                                          KEY_ZERO_CHAR, -KEY_ZERO_CHAR}));
  EXPECT_TRUE(port_bytes().empty());
}

TEST_F(KeyInput, CodesOutsideEveryRangeAreRecordedWithoutTouchingTheBiosViews) {
  // Each code lies outside every range the core maps, so it goes only to the hit ring.
  for (uint32_t code : {0xFFFFFFFFu, 0x80000000u, 0x12345678u, 0x10000u}) {
    key_press(code);
    // 0xFFFFFFFF reads back as int32_t -1, and its release reads back as 1.
    EXPECT_EQ(key_hit_next(), int32_t(code));
    key_release(code);
    // The negation is done in unsigned arithmetic: for 0x80000000, 0u - code wraps to 0x80000000
    // again, whereas negating INT32_MIN as a signed value would overflow.
    EXPECT_EQ(key_hit_next(), int32_t(0u - code));
  }
  EXPECT_TRUE(bios_pairs().empty());
  EXPECT_TRUE(port_bytes().empty());
  EXPECT_TRUE(held_list().empty());
}

// ---- hot keys ------------------------------------------------------------------------------------

TEST_F(KeyInput, PauseHoldsTheProgramAndTheNextKeyOnlyEndsIt) {
  // Pause sets bit 0 of program_paused and raises event_pending so the program notices it.
  key_press(KEY_PAUSE);
  EXPECT_EQ(program_paused.load() & 1, 1);
  EXPECT_EQ(event_pending.load(), 1);
  key_release(KEY_PAUSE);
  // The Pause press itself gives no hit; only its release does.
  EXPECT_EQ(hits(), std::vector<int32_t>{-KEY_PAUSE});
  // The first key during a pause only ends it: no hit and no BIOS pair, yet the key is held, so
  // its later release still gives -'a'.
  key_press('a');
  EXPECT_EQ(program_paused.load() & 1, 0);
  EXPECT_TRUE(hits().empty());
  EXPECT_TRUE(bios_pairs().empty());
  EXPECT_EQ(key_held_contains('a'), 1);
  key_release('a');
  EXPECT_EQ(hits(), std::vector<int32_t>{-'a'});
  key_press('b');
  // After the pause, keys are delivered as usual.
  EXPECT_EQ(hits(), std::vector<int32_t>{'b'});
}

TEST_F(KeyInput, CtrlNumLockPausesAndCtrlScrollLockBreaks) {
  // Ctrl is held through both lock keys: with Ctrl, Num Lock pauses and Scroll Lock breaks.
  key_press(KEY_LEFT_CTRL);
  key_press(KEY_NUM_LOCK);
  EXPECT_EQ(program_paused.load() & 1, 1);
  key_release(KEY_NUM_LOCK);
  key_press(KEY_SCROLL_LOCK);  // also ends the pause
  EXPECT_EQ(program_exit_requested.load(), 1);
  // The break sets program_exit_requested, while the pause bit is still expected to be set.
  EXPECT_EQ(program_paused.load() & 1, 1) << "a break does not end the pause";
}

TEST_F(KeyInput, CloseAndBreakRequestsFollowTheProgramsChoice) {
  // exit_handled_by_program is still 0 here, so Alt+F4 is expected to set program_exit_requested
  // rather than a bit in exit_bits.
  key_exit_request_bits = &exit_bits;
  exit_bits = 0;
  key_press(KEY_RIGHT_ALT);
  key_press(KEY_F4);
  EXPECT_EQ(program_exit_requested.load(), 1);
  program_exit_requested = 0;

  // From here the program handles exits itself: F4 under the held right Alt sets bit 1 of
  // exit_bits, then Break adds bit 2, giving 3.
  exit_handled_by_program = 1;
  key_press(KEY_F4);
  EXPECT_EQ(exit_bits.load(), 1);
  key_press(KEY_BREAK);
  EXPECT_EQ(exit_bits.load(), 3);
  key_release(KEY_RIGHT_ALT);
  exit_bits = 0;
  // With no Ctrl held, KEY_CTRL_BREAK is an ordinary key: it sets no bit and reaches the hit ring.
  key_press(KEY_CTRL_BREAK);  // a break only with Ctrl
  EXPECT_EQ(exit_bits.load(), 0);
  key_press(KEY_RIGHT_CTRL);
  key_press(KEY_CTRL_BREAK);
  // Once right Ctrl is held, the same code sets bit 2 alone, since exit_bits was cleared after the
  // Alt release.
  EXPECT_EQ(exit_bits.load(), 2);
  EXPECT_EQ(program_exit_requested.load(), 0);
  // None of the hot keys reached the rings.
  EXPECT_EQ(hits(), (std::vector<int32_t>{KEY_RIGHT_ALT, -KEY_RIGHT_ALT, KEY_CTRL_BREAK, KEY_RIGHT_CTRL}));
}

// Alt stays held for all four Enters, so each press is taken as the full-screen hot key.
TEST_F(KeyInput, AltEnterCyclesTheAllowedFullScreenModes) {
  // Mode rule 2 (square pixels only), smoothing either: off, square, square smoothed, off.
  link_fullscreen(2, 0);
  key_press(KEY_LEFT_ALT);
  std::vector<std::pair<int, int>> seen;
  for (int i = 0; i < 4; i++) {
    // fs_force is cleared before each press so the check below sees that this press set it.
    fs_force = 0;
    key_press(13);
    key_release(13);
    EXPECT_EQ(fs_force.load(), 1);
    // The display takes the request.
    if (fs_request != -1) fs_mode = fs_request.exchange(-1);
    seen.push_back({fs_mode.load(), fs_smoothing.load()});
  }
  // With mode rule 2 the cycle goes mode 2, mode 2 smoothed, off, then mode 2 again; starting from
  // fs_mode 0 the first step lands on {2, 0}.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{2, 0}, {2, 1}, {0, 0}, {2, 0}}));
  // Each Enter press is swallowed, but its release still reaches the hit ring as -13.
  EXPECT_EQ(hits(), (std::vector<int32_t>{KEY_LEFT_ALT, -13, -13, -13, -13}));
  EXPECT_TRUE(bios_pairs().empty());
}

// A negative mode rule turns the hot key off: Enter under Alt is an ordinary key with an empty
// BIOS column.
TEST_F(KeyInput, AltEnterWithNegativeModeRuleIsAnOrdinaryKey) {
  link_fullscreen(-1, 0);
  key_press(KEY_LEFT_ALT);
  key_press(13);
  EXPECT_EQ(hits(), (std::vector<int32_t>{KEY_LEFT_ALT, 13}));
  EXPECT_TRUE(bios_pairs().empty()) << "the Alt column of Enter is empty";
  EXPECT_EQ(fs_force.load(), 0);
}

TEST_F(KeyInput, AltEnterBackToTheCurrentModeLeavesAnEarlierRequest) {
  // The rules allow every mode with no smoothing. fs_mode starts at 1, and no simulated display
  // copies requests here, so fs_mode stays 1 throughout.
  link_fullscreen(0, -1);  // any mode, never smoothed: off, stretched, square, off
  fs_mode = 1;
  key_press(KEY_LEFT_ALT);
  key_press(13);  // stretched -> square pixels: request 2
  EXPECT_EQ(fs_request.load(), 2);
  key_press(13);  // square -> off: request 0
  EXPECT_EQ(fs_request.load(), 0);
  // The next position is mode 1, which is already the current mode, so no new request is written
  // and the earlier 0 stays.
  key_press(13);  // off -> stretched, the current mode: the earlier request stays
  EXPECT_EQ(fs_request.load(), 0);
  EXPECT_EQ(fs_mode.load(), 1);
}

// Checks the next cycle position for a mode, smoothing, mode rule and smoothing rule. For example,
// with both rules 0, {1, 1} steps to 3 and {2, 1} wraps to 0; with smoothing rule 1, {0, 0} steps
// to 2, skipping the unsmoothed position; with smoothing rule -1, {1, 0} steps to 3.
TEST(KeyFullscreenCycle, StepsToTheNextAcceptedPosition) {
  struct Case {
    int mode, smoothing, mode_rule, smoothing_rule, next;
  } cases[] = {
      {0, 0, 0, 0, 1}, {1, 0, 0, 0, 2}, {1, 1, 0, 0, 3}, {2, 0, 0, 0, 4}, {2, 1, 0, 0, 0},
      {0, 0, 1, 0, 1}, {1, 1, 1, 0, 0}, {0, 0, 2, 0, 3}, {0, 0, 0, 1, 2}, {1, 1, 0, 1, 4},
      {2, 1, 0, 1, 0}, {0, 0, 0, -1, 1}, {1, 0, 0, -1, 3}, {2, 0, 0, -1, 0}, {0, 0, 1, 1, 2},
      {0, 1, 2, -1, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(key_fullscreen_cycle_next(c.mode, c.smoothing, c.mode_rule, c.smoothing_rule), c.next)
        << c.mode << " " << c.smoothing << " " << c.mode_rule << " " << c.smoothing_rule;
}

// ---- key traps and function-key texts -----------------------------------------------------------

TEST_F(KeyInput, TrapSwallowsThePressAndItsRelease) {
  // Trap 1 is bound to F1 and turned on, so an F1 press goes to the trap and not to any view.
  key_trap_register(1, 7, 0);
  key_trap_control(1, TRAP_CONTROL_ON);
  key_press(KEY_F1);
  EXPECT_EQ(key_definitions[1].pending.load(), 1);
  EXPECT_EQ(event_pending.load(), 1);
  // The release of a swallowed press is swallowed too: no hit, pair or port byte, and the key is
  // not held.
  key_release(KEY_F1);
  EXPECT_TRUE(hits().empty());
  EXPECT_TRUE(bios_pairs().empty());
  EXPECT_TRUE(port_bytes().empty());
  EXPECT_FALSE(key_held_contains(KEY_F1));
  // The keypad alternative of key 11 (Up) fires it too.
  key_trap_register(11, 8, 0);
  key_trap_control(11, TRAP_CONTROL_ON);
  key_press(KEY_PAD_0 + 8);
  EXPECT_EQ(key_definitions[11].pending.load(), 1);
  EXPECT_TRUE(hits().empty());
}

TEST_F(KeyInput, StoppedTrapKeepsOnePendingAndOffTrapLetsTheKeyThrough) {
  key_trap_register(2, 7, 0);
  // A stopped trap still records a press, but a second press leaves pending at 1 rather than 2.
  key_trap_control(2, TRAP_CONTROL_STOP);
  key_press(KEY_F1 + 0x100);
  key_press(KEY_F1 + 0x100);
  EXPECT_EQ(key_definitions[2].pending.load(), 1);
  // Once the trap is off, the same code goes through as an ordinary hit.
  key_trap_control(2, TRAP_CONTROL_OFF);
  key_press(KEY_F1 + 0x100);
  EXPECT_EQ(hits(), std::vector<int32_t>{KEY_F1 + 0x100});
}

TEST_F(KeyInput, The257thConsumedPressFiresButIsNotRecorded) {
  key_trap_register(1, 7, 0);
  key_trap_control(1, TRAP_CONTROL_ON);
  key_trap_register(2, 7, 0);
  key_trap_control(2, TRAP_CONTROL_ON);
  // Each repeat of the held F1 is consumed and takes its own slot, so 256 presses fill slots 0 to
  // 255.
  for (int i = 0; i < 256; i++) key_press(KEY_F1);  // a held key's repeats, each consumed
  EXPECT_EQ(consumed_keys.highest_used, 255);
  // The trap still fires, but no slot is left to record the press, so its release is not
  // swallowed: it gives a hit and the break byte 60 + 128 = 188.
  key_press(KEY_F1 + 0x100);
  EXPECT_EQ(key_definitions[2].pending.load(), 1);
  key_release(KEY_F1 + 0x100);
  EXPECT_EQ(hits(), std::vector<int32_t>{-(KEY_F1 + 0x100)});
  EXPECT_EQ(port_bytes(), std::vector<int>{60 + 128});
  // A freed slot is used again.
  key_release(KEY_F1);
  key_press(KEY_F1 + 0x100);
  key_release(KEY_F1 + 0x100);
  EXPECT_TRUE(hits().empty());
}

TEST_F(KeyInput, UserDefinedTrapMatchesScanCodeAndShiftFlags) {
  // Key 15: scan code 30 (the A key) with Ctrl.
  key_definitions[15].scan_code = 30;
  key_definitions[15].shift_flags = 4;
  key_trap_register(15, 9, 0);
  key_trap_control(15, TRAP_CONTROL_ON);
  key_press('a');  // no Ctrl: not this trap
  EXPECT_EQ(key_definitions[15].pending.load(), 0);
  key_press(KEY_LEFT_CTRL);
  key_press('a');
  EXPECT_EQ(key_definitions[15].pending.load(), 1);
  // Left Ctrl is still held, so 'A' differs from the trap only by Shift, which the trap does not
  // ask for; pending must stay 1.
  key_press(KEY_LEFT_SHIFT);  // Shift not asked for: must not be held
  key_press('A');
  EXPECT_EQ(key_definitions[15].pending.load(), 1);
  // Key 16: Caps Lock must be on, Shift does not matter when flags say nothing of locks.
  key_definitions[16].scan_code = 48;  // B
  // Left Ctrl and left Shift are still held from the entry-15 steps; they are only released before
  // entry 17, so here only Caps Lock decides.
  key_definitions[16].shift_flags = 0x40 | 3 | 4;
  key_trap_register(16, 9, 0);
  key_trap_control(16, TRAP_CONTROL_ON);
  key_press('B');
  EXPECT_EQ(key_definitions[16].pending.load(), 0);
  // Caps Lock is put straight into the held list; the next press already sees it.
  key_held_add(KEY_CAPS_LOCK);
  key_press('B');
  EXPECT_EQ(key_definitions[16].pending.load(), 1);
  // Key 17: the extended flag tells the cursor keys from the keypad's.
  key_definitions[17].scan_code = 72;
  key_definitions[17].shift_flags = 0x80;
  key_trap_register(17, 9, 0);
  key_trap_control(17, TRAP_CONTROL_ON);
  // Both modifiers are let go so that entry 17 is tested on the extended flag alone.
  key_release(KEY_LEFT_CTRL);
  key_release(KEY_LEFT_SHIFT);
  // Keypad Up with Num Lock off and cursor Up share scan 72; only the extended flag 0x80 tells
  // them apart, so only KEY_UP fires the trap.
  key_press(KEY_PAD_OFF_INSERT + 8);  // keypad Up: not extended
  EXPECT_EQ(key_definitions[17].pending.load(), 0);
  key_press(KEY_UP);
  EXPECT_EQ(key_definitions[17].pending.load(), 1);
  // A modifier key's trap ignores its own group: left Shift (42) with flag "Shift".
  key_definitions[18].scan_code = 42;
  key_definitions[18].shift_flags = 2;
  key_trap_register(18, 9, 0);
  key_trap_control(18, TRAP_CONTROL_ON);
  // Left Shift's own press makes Shift held, yet the trap asking for Shift still fires on that
  // press.
  key_press(KEY_LEFT_SHIFT);
  EXPECT_EQ(key_definitions[18].pending.load(), 1);
}

TEST_F(KeyInput, FunctionKeyTextIsTypedAndItsKeyConsumed) {
  // The label for entry 1 is published as two bytes; F1 then types 'H' then 'i', each as a press
  // and a release, and F1's own keystroke gives nothing.
  key_label_publish(1, reinterpret_cast<const uint8_t*>("Hi"), 2);
  key_press(KEY_F1);
  key_release(KEY_F1);
  EXPECT_EQ(hits(), (std::vector<int32_t>{'H', -'H', 'i', -'i'}));
  EXPECT_EQ(bios_pairs(), (std::vector<Pair>{{'H', 35}, {'i', 23}}));
  // soft_key_replaying is back to 0 once the text has been typed.
  EXPECT_EQ(soft_key_replaying.load(), 0);
  // While the text is typed the traps are skipped: a trap on 'H' (key 15's scan) stays quiet.
  key_definitions[15].scan_code = 35;
  key_definitions[15].shift_flags = 0;
  key_trap_register(15, 9, 0);
  key_trap_control(15, TRAP_CONTROL_ON);
  key_press(KEY_F1);
  // The replayed 'H' carries scan 35, which matches trap 15, yet pending stays 0 because traps are
  // skipped during replay.
  EXPECT_EQ(key_definitions[15].pending.load(), 0);
  // Clears the label so the text does not outlive the test.
  key_label_publish(1, nullptr, 0);
}

TEST_F(KeyInput, SelfTypingFunctionKeyTextEnds) {
  // A text that types its own key would type itself without end: entry 0
  // gets code 'x' and the text "x". The nesting stops after a few levels.
  key_definitions[0].key_code = 'x';
  key_label_publish(0, reinterpret_cast<const uint8_t*>("x"), 1);
  key_press('x');
  std::vector<int32_t> h = hits();
  EXPECT_FALSE(h.empty());
  // The nesting must stop: some hits arrive, and fewer than 64.
  EXPECT_LT(h.size(), 64u);
  // Removes the label and the code from entry 0 again so later tests start without them.
  key_label_publish(0, nullptr, 0);
  key_definitions[0].key_code = 0;
}

// ---- Insert, Scroll Lock, BIOS ring, port buffer ---------------------------------------------------

TEST_F(KeyInput, InsertTogglesOnFreshPlainPressesOnly) {
  key_press(KEY_INSERT);
  // A fresh Insert press sets bit 0x80 in the first flag byte (the toggle) and in the second
  // (held).
  EXPECT_EQ(flags().f1 & 0x80, 0x80);
  EXPECT_EQ(flags().f2 & 0x80, 0x80);
  // A second press with no release in between is a repeat and leaves the toggle alone.
  key_press(KEY_INSERT);  // auto-repeat
  EXPECT_EQ(flags().f1 & 0x80, 0x80);
  key_release(KEY_INSERT);
  // The release clears only the held bit in the second byte.
  EXPECT_EQ(flags().f2 & 0x80, 0);
  key_press(KEY_INSERT);
  key_release(KEY_INSERT);
  EXPECT_EQ(flags().f1 & 0x80, 0);
  key_press(KEY_LEFT_SHIFT);
  // Insert under Shift does not toggle, and the state code is not held.
  key_press(KEY_INSERT);
  EXPECT_EQ(flags().f1 & 0x80, 0);
  EXPECT_EQ(key_held_contains(KEY_INSERT_STATE), 0);
}

TEST_F(KeyInput, ScrollLockKeyTogglesItsStateUnlessRepeatedOrWithCtrl) {
  key_press(KEY_SCROLL_LOCK);
  // The second press is a repeat, so the state toggles once, to on.
  key_press(KEY_SCROLL_LOCK);
  EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK_STATE), 1);
  key_release(KEY_SCROLL_LOCK);
  // With the key released, only the toggle bit 0x10 of the first byte is left.
  EXPECT_EQ(flags(), (Flags{0x10, 0, 0x10}));
  key_press(KEY_SCROLL_LOCK);
  key_release(KEY_SCROLL_LOCK);
  EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK_STATE), 0);
}

// The Scroll Lock key pressed under its host code (the window's key, the
// take-over of a key held at start-up) leaves the toggle to the host's.
TEST_F(KeyInput, ScrollLockUnderItsHostCodeLeavesTheToggleAlone) {
  // The host code marks the press as coming from the host's own Scroll Lock key, which keeps the
  // toggle itself: the key is held (0x10 in the second byte) but the state stays off.
  key_press_host(KEY_SCROLL_LOCK, KEY_HOST_SCROLL_LOCK);
  EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK), 1);
  EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK_STATE), 0);
  EXPECT_EQ(flags(), (Flags{0, 0x10, 0x10}));
  key_release(KEY_SCROLL_LOCK);
  EXPECT_EQ(flags(), (Flags{0, 0, 0x10}));
  // Taken over on and held: it stays on.
  KeyHostLocks host{};
  host.scroll_on = true;
  host.scroll_down = true;
  // The host reports Scroll Lock on and the key down, so the take-over sets both the state and the
  // held bit.
  key_locks_take_over(host);
  EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK_STATE), 1);
  EXPECT_EQ(flags(), (Flags{0x10, 0x10, 0x10}));
  key_release(KEY_SCROLL_LOCK);
  // A plain press still flips it.
  tap(KEY_SCROLL_LOCK);
  EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK_STATE), 0);
}

TEST_F(KeyInput, BiosRingKeepsTheFirstFifteenPairs) {
  // Sixteen keystrokes, but the ring keeps only fifteen pairs: the sixteenth does not fit and is
  // dropped.
  for (int i = 0; i < 16; i++) tap('a' + i);
  std::string typed;
  for (;;) {
    // Each read returns one key as a string, and an empty string once the ring is empty.
    std::string s = string_text(bios_keyboard_read());
    if (s.empty()) break;
    typed += s;
  }
  EXPECT_EQ(typed, "abcdefghijklmno");
  // Reads wrapped around the ring; it is usable again.
  tap('z');
  EXPECT_EQ(string_text(bios_keyboard_read()), "z");
}

TEST_F(KeyInput, BiosReadGivesExtendedKeysAsTwoBytes) {
  tap(KEY_F1);
  tap(0);
  tap('q');
  // An extended key reads as two bytes: 0 followed by its scan code, 0x3B for F1.
  EXPECT_EQ(string_text(bios_keyboard_read()), std::string("\0\x3B", 2));
  // Code 0 was stored as the pair {0, 0} and reads as a single 0 byte.
  EXPECT_EQ(string_text(bios_keyboard_read()), std::string("\0", 1));
  EXPECT_EQ(string_text(bios_keyboard_read()), "q");
  EXPECT_EQ(string_text(bios_keyboard_read()), "");
  tap('w');
  // While an error is pending, a read returns an empty string and leaves the 'w' in place; after
  // error_state_reset the 'w' is read.
  error_raise(5);
  EXPECT_EQ(string_text(bios_keyboard_read()), "");
  error_state_reset();
  EXPECT_EQ(string_text(bios_keyboard_read()), "w");
}

TEST_F(KeyInput, PortBufferSkipsRepeatsAndDropsTheOldest) {
  // With nothing ever pushed, the read gives 0x81.
  EXPECT_EQ(keyboard_port_read(), 0x81) << "before any key";
  key_press('a');
  // The second press is an auto-repeat, so its make code is not pushed again.
  key_press('a');
  key_release('a');
  EXPECT_EQ(port_bytes(), (std::vector<int>{30, 158}));
  EXPECT_EQ(keyboard_port_read(), 30);
  EXPECT_EQ(keyboard_port_read(), 158);
  // An empty buffer repeats the last byte it handed out.
  EXPECT_EQ(keyboard_port_read(), 158) << "an empty buffer repeats the last byte";
  // 257 pushes into a 256-byte buffer: the oldest, 1, is dropped, so bytes[0] is 2, and 257 stored
  // as a byte is 257 & 0xFF = 1.
  for (int i = 1; i <= 257; i++) keyboard_port_push_make(i);
  ASSERT_EQ(keyboard_port_buffer.count, 256);
  EXPECT_EQ(keyboard_port_buffer.bytes[0], 2);
  EXPECT_EQ(keyboard_port_buffer.bytes[255], 1) << "257 as a byte";
  // The break code uses only the low 8 bits, 0x101 & 0xFF = 1, plus 128, giving 129; the full
  // buffer again drops its oldest byte.
  keyboard_port_push_break(0x101);  // low 8 bits count: 1 + 128
  EXPECT_EQ(keyboard_port_buffer.bytes[255], 129);
}

// ---- held keys, queries -----------------------------------------------------------------------------

TEST_F(KeyInput, HeldKeyQueriesFindKeypadAliases) {
  // Keypad 7 in its digit form, keypad key 10 in its Num-Lock-off form, and keypad Enter.
  key_press(KEY_PAD_0 + 7);
  key_press(KEY_PAD_OFF_INSERT + 10);
  key_press(KEY_PAD_ENTER);
  // key_is_down answers -1 when held and 0 when not, and finds keypad keys through the codes they
  // alias: '7', Delete and 13.
  EXPECT_EQ(key_is_down('7'), -1);
  EXPECT_EQ(key_is_down(KEY_DELETE), -1);
  EXPECT_EQ(key_is_down(13), -1);
  EXPECT_EQ(key_is_down('8'), 0);
  // The keypad 7 was pressed as a digit, so it does not count as Home.
  EXPECT_EQ(key_is_down(KEY_HOME), 0);
  EXPECT_EQ(key_held_contains(KEY_UNICODE_BASE + 0x5300), 0) << "only key codes up to 0xFFFF alias";
  // key_is_down(0) is rejected with an illegal function call, which shows up in error_pending.
  EXPECT_EQ(key_is_down(0), 0);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

TEST_F(KeyInput, HeldListKeepsPressingOrderAndHostCodes) {
  // Caps Lock comes first in the list and keeps its host code.
  key_press_host(KEY_CAPS_LOCK, KEY_HOST_CAPS_LOCK);
  key_press('a');
  key_press(KEY_LEFT_SHIFT);
  // 'a' is already held, so the second press does not add it twice; its release then removes it,
  // leaving Caps Lock, Shift and 'b' in pressing order.
  key_press('a');
  key_release('a');
  key_press('b');
  EXPECT_EQ(held_list(), (std::vector<int32_t>{KEY_CAPS_LOCK, KEY_LEFT_SHIFT, 'b'}));
  int32_t host = -1;
  ASSERT_TRUE(key_held_at(0, nullptr, &host));
  EXPECT_EQ(host, KEY_HOST_CAPS_LOCK);
  ASSERT_TRUE(key_held_at(2, nullptr, &host));
  EXPECT_EQ(host, 0);
  // Releases whichever held key was pressed under that host code; a host code that no held key has
  // leaves the list unchanged.
  key_release_by_host_code(KEY_HOST_CAPS_LOCK);
  EXPECT_EQ(held_list(), (std::vector<int32_t>{KEY_LEFT_SHIFT, 'b'}));
  key_release_by_host_code(KEY_HOST_NUM_LOCK);  // none held: nothing
  EXPECT_EQ(held_list().size(), 2u);
}

TEST_F(KeyInput, HostPressOfAHeldKeyLeavesNoPendingHostCode) {
  key_press(KEY_CAPS_LOCK);
  // Caps Lock is already held, so the host press adds nothing, and its host code must not stick to
  // the next key pressed.
  key_press_host(KEY_CAPS_LOCK, KEY_HOST_CAPS_LOCK);
  key_press('z');
  int32_t host = -1;
  ASSERT_TRUE(key_held_at(1, nullptr, &host));
  EXPECT_EQ(host, 0);
}

TEST_F(KeyInput, HeldListGrowsInBlocksThatNeverMove) {
  // The first add allocates the first block; its address is kept to check that growth never moves
  // it.
  key_held_add(1000);
  std::atomic<int32_t>* first_block = held_keys.codes[0];
  for (int32_t i = 1; i < 5000; i++) key_held_add(1000 + i);
  EXPECT_EQ(key_held_count(), 5000);
  EXPECT_GE(held_keys.capacity.load(), 5000);
  EXPECT_EQ(held_keys.codes[0], first_block);
  // Removing the 18th code closes the gap in order: 1016 is followed by 1018.
  key_held_remove(1000 + 17);
  std::vector<int32_t> h = held_list();
  ASSERT_EQ(h.size(), 4999u);
  EXPECT_EQ(h[16], 1016);
  EXPECT_EQ(h[17], 1018);
  EXPECT_EQ(h.back(), 5999);
  // key_input_init empties the list but keeps the allocated blocks.
  key_input_init();
  EXPECT_EQ(key_held_count(), 0);
  EXPECT_EQ(held_keys.codes[0], first_block) << "blocks are kept";
}

// ---- Unicode entry ------------------------------------------------------------------------------------

TEST_F(KeyInput, UnicodePressesMapThroughTheCodePage) {
  struct Case {
    uint32_t cp;
    int32_t code;
  } cases[] = {{'a', 'a'}, {0xE9, 130}, {0xFF21, 'A'}, {0xFF5E, '~'}, {0x3000, ' '}, {0x4E2D, KEY_UNICODE_BASE + 0x4E2D}};
  for (const Case& c : cases) {
    key_press_unicode(c.cp);
    key_release_unicode(c.cp);
    EXPECT_EQ(hits(), (std::vector<int32_t>{c.code, -c.code})) << c.cp;
  }
  // Each Unicode release matched its press, so nothing is left pending.
  EXPECT_EQ(key_unicode_pending.load(), 0);
}

TEST_F(KeyInput, UnicodePressUnderAltGrUsesThePlainColumn) {
  // Left Ctrl with right Alt is held, as for AltGr.
  key_press(KEY_LEFT_CTRL);
  key_press(KEY_RIGHT_ALT);
  key_press_unicode('q');
  key_press('q');  // the same key without the Unicode entry: Alt column
  // The Unicode entry yields {'q', 16} from the plain column; the same key pressed as a code under
  // Alt gives the Alt column {0, 16}.
  EXPECT_EQ(bios_pairs(), (std::vector<Pair>{{'q', 16}, {0, 16}}));
}

// ---- clearing ---------------------------------------------------------------------------------------------

TEST_F(KeyInput, ClearEmptiesTheChosenBufferAndFlushesConsoleInput) {
  // One keystroke fills every view: one hit pair, one BIOS pair and two port bytes.
  auto fill = [this] {
    tap('a');
  };
  fill();
  // Selector 2 empties only the key-hit ring.
  key_buffers_clear(2, 1);
  EXPECT_TRUE(hits().empty());
  EXPECT_EQ(bios_pairs().size(), 1u);
  EXPECT_EQ(port_bytes().size(), 2u);
  // Selector 1 empties the BIOS ring by setting both head and tail to 30.
  key_buffers_clear(1, 1);
  EXPECT_TRUE(bios_pairs().empty());
  EXPECT_EQ(conventional_memory.load(BIOS_KEY_HEAD), 30);
  EXPECT_EQ(conventional_memory.load(BIOS_KEY_TAIL), 30);
  // Selector 3 empties the port buffer, and selector 0 empties all three; each of these four calls
  // flushes console input once.
  key_buffers_clear(3, 1);
  EXPECT_TRUE(port_bytes().empty());
  fill();
  key_buffers_clear(0, 0);
  EXPECT_TRUE(hits().empty());
  EXPECT_TRUE(bios_pairs().empty());
  EXPECT_TRUE(port_bytes().empty());
  EXPECT_EQ(console_flushes.load(), 4);

  fill();
  // Selector 4 is out of range: illegal function call, nothing emptied, yet the flush still runs.
  key_buffers_clear(4, 1);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(console_flushes.load(), 5) << "flushed after the error too";
  EXPECT_EQ(bios_pairs().size(), 1u) << "nothing emptied";
  // With that error still pending, the call returns before doing anything, so neither the count
  // nor the ring changes.
  key_buffers_clear(0, 0);
  EXPECT_EQ(console_flushes.load(), 5) << "returns at once while an error is pending";
  EXPECT_EQ(bios_pairs().size(), 1u);
}

// ---- lock keys ----------------------------------------------------------------------------------------------

// The held-key list in order: each key's code and the host code it was
// pressed under.
void held_list(std::vector<int32_t>* codes, std::vector<int32_t>* hosts) {
  // Fills codes and hosts side by side, one entry per held key.
  int32_t code, host;
  for (int32_t i = 0; key_held_at(i, &code, &host); i++) {
    codes->push_back(code);
    hosts->push_back(host);
  }
}

TEST_F(KeyInput, TakeOverPressesUnderHostCodesAndHidesTheHits) {
  // Every lock is on, and left Shift and right Alt are held on the host.
  KeyHostLocks host{};
  host.caps_on = host.num_on = host.scroll_on = true;
  host.left_shift = host.right_alt = true;
  key_locks_take_over(host);
  // The take-over enters all this as state: no hits reach the ring.
  EXPECT_TRUE(hits().empty());
  std::vector<int32_t> codes, hosts;
  held_list(&codes, &hosts);
  // The Scroll Lock state comes first and carries no host code; each key carries the host code it
  // was taken over under.
  EXPECT_EQ(codes, (std::vector<int32_t>{KEY_SCROLL_LOCK_STATE, KEY_LEFT_SHIFT, KEY_RIGHT_ALT, KEY_CAPS_LOCK,
                                         KEY_NUM_LOCK}));
  EXPECT_EQ(hosts, (std::vector<int32_t>{0, KEY_HOST_LEFT_SHIFT, KEY_HOST_RIGHT_ALT, KEY_HOST_CAPS_LOCK,
                                         KEY_HOST_NUM_LOCK}));
  // Toggles and modifiers show up in the flags, and right Alt adds 0x02 to the third byte.
  EXPECT_EQ(flags(), (Flags{0x10 | 0x20 | 0x40 | 0x02 | 0x08, 0, 0x12}));
}

TEST_F(KeyInput, TakeOverFiresNoHotKeys) {
  // Ctrl held with Num Lock on is Pause as a keystroke, and Ctrl with the
  // Scroll Lock key is Break: taken over at start-up they are only state.
  std::atomic<int32_t> exit_bits{0};
  key_exit_request_bits = &exit_bits;
  KeyHostLocks host{};
  host.left_ctrl = true;
  host.num_on = true;
  host.scroll_down = true;
  // Ctrl held, Num Lock on and the Scroll Lock key down would be Pause and Break as keystrokes; as
  // take-over they are only held state.
  key_locks_take_over(host);
  EXPECT_EQ(program_paused.load(), 0);
  EXPECT_EQ(exit_bits.load(), 0);
  EXPECT_EQ(key_held_contains(KEY_NUM_LOCK), 1);
  EXPECT_EQ(key_held_contains(KEY_LEFT_CTRL), 1);
  // A real Pause afterwards still pauses.
  key_press(KEY_PAUSE);
  EXPECT_EQ(program_paused.load(), 1);
  key_exit_request_bits = nullptr;
  program_paused = 0;
}

// The window gained the focus: a modifier let go in another window is
// released as a key (its release is a key hit and a break code), one held
// there is taken over as state: under its host code, no key hit, no trap, no
// hot key (a Ctrl held with the Scroll Lock key is no Break). Modifiers the
// host holds that are held already, and the toggles, stay as they are.
TEST_F(KeyInput, FocusTakeOverFollowsTheHostsModifiers) {
  exit_bits = 0;
  // exit_bits is zeroed and linked so any Break would show there.
  key_exit_request_bits = &exit_bits;
  key_definitions[18].scan_code = 42;  // a trap on the left Shift
  key_definitions[18].shift_flags = 0;
  key_trap_register(18, 9, 0);
  key_trap_control(18, TRAP_CONTROL_ON);
  // Left Alt and right Ctrl are pressed as keys; Caps Lock is put straight into the list.
  key_press(KEY_LEFT_ALT);      // pressed in the window, let go elsewhere
  key_press(KEY_RIGHT_CTRL);    // pressed in the window, still held
  key_held_add(KEY_CAPS_LOCK);  // a toggle: not the take-over's
  (void)hits();
  keyboard_port_buffer.count = 0;
  KeyHostLocks host{};
  host.right_ctrl = true;
  host.left_shift = true;
  host.left_ctrl = true;
  host.scroll_down = true;
  key_modifiers_take_over(host);
  // Left Alt, not held on the host, is released as a key: a hit and the break byte 56 + 128 = 184.
  // The newly taken-over keys add only make bytes (70, 42, 29) and no hits.
  EXPECT_EQ(hits(), std::vector<int32_t>{-KEY_LEFT_ALT});
  EXPECT_EQ(port_bytes(), (std::vector<int>{56 + 128, 70, 42, 29}));
  std::vector<int32_t> codes, hosts;
  held_list(&codes, &hosts);
  // Keys already held, right Ctrl and Caps Lock, keep their place and host code 0; the taken-over
  // keys follow with their host codes.
  EXPECT_EQ(codes, (std::vector<int32_t>{KEY_RIGHT_CTRL, KEY_CAPS_LOCK, KEY_SCROLL_LOCK, KEY_LEFT_SHIFT,
                                         KEY_LEFT_CTRL}));
  EXPECT_EQ(hosts, (std::vector<int32_t>{0, 0, KEY_HOST_SCROLL_LOCK, KEY_HOST_LEFT_SHIFT, KEY_HOST_LEFT_CTRL}));
  EXPECT_EQ(flags(), (Flags{0x40 | 0x02 | 0x04, 0x01 | 0x10, 0x10 | 0x01}));
  EXPECT_EQ(key_definitions[18].pending.load(), 0) << "no trap fires";
  EXPECT_EQ(exit_bits.load(), 0) << "no Break";
  EXPECT_EQ(program_exit_requested.load(), 0) << "no Break";
  // The Scroll Lock key is held, but its toggle is left to the host, so the state code is not
  // added.
  EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK_STATE), 0) << "the Scroll Lock toggle is the host's";
  // The focus again with nothing held: all is let go, each a release.
  key_modifiers_take_over(KeyHostLocks{});
  EXPECT_EQ(hits(), (std::vector<int32_t>{-KEY_SCROLL_LOCK, -KEY_LEFT_SHIFT, -KEY_LEFT_CTRL, -KEY_RIGHT_CTRL}));
  EXPECT_EQ(held_list(), std::vector<int32_t>{KEY_CAPS_LOCK});
  key_exit_request_bits = nullptr;
}

TEST_F(KeyInput, SyncFollowsTheHostTogglesOnly) {
  KeyHostLocks host{};
  host.caps_on = true;
  host.scroll_on = true;
  // A sync changes only what differs from the held state: Caps Lock on is delivered as a press,
  // and the Scroll Lock state is set without a hit.
  key_locks_sync(host);
  EXPECT_EQ(hits(), std::vector<int32_t>{KEY_CAPS_LOCK});
  // 0x50 is Caps Lock 0x40 plus the Scroll Lock toggle 0x10.
  EXPECT_EQ(flags(), (Flags{0x50, 0, 0x10}));
  // The same host state again finds nothing to change.
  key_locks_sync(host);  // no change: nothing happens
  EXPECT_TRUE(hits().empty());
  host.caps_on = false;
  host.num_on = true;
  host.scroll_on = false;
  key_locks_sync(host);
  EXPECT_EQ(hits(), (std::vector<int32_t>{-KEY_CAPS_LOCK, KEY_NUM_LOCK}));
  EXPECT_EQ(flags(), (Flags{0x20, 0, 0x10}));
  // The port gets Caps Lock's make and break bytes, 58 and 58 + 128, and Num Lock's make byte 69;
  // the Scroll Lock state adds no byte.
  EXPECT_EQ(port_bytes(), (std::vector<int>{58, 58 + 128, 69}));
  // The release under a host code leaves nothing pending for the next key.
  key_press('k');
  int32_t h = -1, code = 0;
  for (int32_t i = 0; key_held_at(i, &code, &h); i++)
    if (code == 'k') break;
  EXPECT_EQ(code, 'k');
  EXPECT_EQ(h, 0);
}

// A synced Caps Lock or Num Lock press is the user's keystroke on the lock
// key and goes through the hot keys: Num Lock under a held Ctrl pauses the
// program, and a lock press during a pause ends the pause without being
// delivered. A synced release ends no pause, and the Scroll Lock state is
// no key press: under Ctrl it is no break. The locks follow in every case.
TEST_F(KeyInput, SyncedLockPressesGoThroughTheHotKeys) {
  auto locks = [](bool caps, bool num, bool scroll) {
    // Builds a host state from the three toggles; all other fields stay false.
    KeyHostLocks h{};
    h.caps_on = caps, h.num_on = num, h.scroll_on = scroll;
    return h;
  };
  struct Case {
    const char* name;
    bool ctrl_held, paused_before;
    KeyHostLocks before, after;  // the host's toggles before the pause and at the sync
    int32_t lock_code;            // the lock whose held state follows the host
    bool paused_after;
    std::vector<int32_t> hits;    // what the sync delivers to the key-hit ring
  } cases[] = {
      {"Num Lock on under Ctrl pauses", true, false, locks(0, 0, 0), locks(0, 1, 0), KEY_NUM_LOCK, true, {}},
      {"Num Lock on alone is a key", false, false, locks(0, 0, 0), locks(0, 1, 0), KEY_NUM_LOCK, false,
       {KEY_NUM_LOCK}},
      {"Caps Lock on under Ctrl is a key", true, false, locks(0, 0, 0), locks(1, 0, 0), KEY_CAPS_LOCK, false,
       {KEY_CAPS_LOCK}},
      {"Caps Lock on ends a pause", false, true, locks(0, 0, 0), locks(1, 0, 0), KEY_CAPS_LOCK, false, {}},
      {"Num Lock on ends a pause", false, true, locks(0, 0, 0), locks(0, 1, 0), KEY_NUM_LOCK, false, {}},
      {"Num Lock on under Ctrl pauses again", true, true, locks(0, 0, 0), locks(0, 1, 0), KEY_NUM_LOCK, true, {}},
      {"Caps Lock off ends no pause", false, true, locks(1, 0, 0), locks(0, 0, 0), KEY_CAPS_LOCK, true,
       {-KEY_CAPS_LOCK}},
      {"Scroll Lock on under Ctrl is no break", true, false, locks(0, 0, 0), locks(0, 0, 1),
       KEY_SCROLL_LOCK_STATE, false, {}},
      {"Scroll Lock on ends no pause", false, true, locks(0, 0, 0), locks(0, 0, 1), KEY_SCROLL_LOCK_STATE, true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty held list and cleared pause, exit and event words.
    key_input_init();
    program_paused = 0;
    program_exit_requested = 0;
    event_pending = 0;
    // A fresh local per case; the pointer is cleared at the end of the iteration, before the local
    // goes away.
    std::atomic<int32_t> exit_bits{0};
    key_exit_request_bits = &exit_bits;
    // Sets the starting toggles before Ctrl and Pause, so that this sync's own keys are not
    // checked.
    key_locks_sync(c.before);
    if (c.ctrl_held) key_press(KEY_LEFT_CTRL);
    if (c.paused_before) {
      key_press(KEY_PAUSE);
      ASSERT_EQ(program_paused.load() & 1, 1);
      // event_pending is cleared after the pause so the later check sees only what the second sync
      // raises.
      event_pending = 0;
    }
    // Drains the setup hits so the comparison below sees only the second sync's.
    hits();
    key_locks_sync(c.after);
    // Picks the host toggle for the lock under test; the Scroll Lock case checks
    // KEY_SCROLL_LOCK_STATE against scroll_on.
    bool on = c.lock_code == KEY_CAPS_LOCK ? c.after.caps_on
              : c.lock_code == KEY_NUM_LOCK ? c.after.num_on
                                            : c.after.scroll_on;
    EXPECT_EQ(key_held_contains(c.lock_code), on ? 1 : 0);
    EXPECT_EQ(program_paused.load() & 1, c.paused_after ? 1 : 0);
    // Only a case that pauses afresh must raise event_pending.
    if (c.paused_after && !c.paused_before) {
      EXPECT_EQ(event_pending.load(), 1) << "the program stops to pause";
    }
    EXPECT_EQ(hits(), c.hits);
    EXPECT_EQ(exit_bits.load(), 0);
    EXPECT_EQ(program_exit_requested.load(), 0);
    key_exit_request_bits = nullptr;
    program_paused = 0;
    event_pending = 0;
  }
}

// The follower's callback reaches the cores the same way, hot keys and all.
TEST_F(KeyInput, ReportedTogglesReachTheCores) {
  // Ctrl is held, so the Num Lock press that lock_keys_changed reports is taken as Pause.
  key_press(KEY_LEFT_CTRL);
  // The fields read as Caps Lock, Num Lock and Scroll Lock, going by the checks that follow.
  lock_keys_changed(HostLockToggles{true, true, false});
  EXPECT_EQ(key_held_contains(KEY_CAPS_LOCK), 1);
  EXPECT_EQ(key_held_contains(KEY_NUM_LOCK), 1);
  EXPECT_EQ(program_paused.load() & 1, 1) << "Ctrl+Num Lock";
  key_release(KEY_LEFT_CTRL);
  // Caps Lock is released and the Scroll Lock state set: neither ends the pause.
  lock_keys_changed(HostLockToggles{false, true, true});
  EXPECT_EQ(key_held_contains(KEY_CAPS_LOCK), 0);
  EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK_STATE), 1);
  EXPECT_EQ(program_paused.load() & 1, 1) << "a release and the Scroll Lock state end no pause";
  // Caps Lock turning on is a press, and a press during a pause ends it.
  lock_keys_changed(HostLockToggles{true, true, true});
  EXPECT_EQ(program_paused.load() & 1, 0) << "Caps Lock pressed";
  EXPECT_EQ(key_held_contains(KEY_CAPS_LOCK), 1);
  program_paused = 0;
}

// ---- random streams -----------------------------------------------------------------------------------------

TEST_F(KeyInput, RandomStreamsKeepEveryViewConsistent) {
  // The pool mixes letters, shifted characters, control codes, code 0, a code with no key,
  // function, cursor and keypad keys, modifiers, locks, a Unicode code and SysReq.
  const int32_t pool[] = {'a',  'B',          '1',           '!',          8,           9,
                          13,   27,           0,             200,          KEY_F1,      KEY_F11,
                          KEY_HOME, KEY_INSERT, KEY_CENTRE,  KEY_DELETE,   KEY_PAD_0 + 3, KEY_PAD_ENTER,
                          KEY_PAD_OFF_INSERT + 4, KEY_LEFT_SHIFT, KEY_RIGHT_SHIFT, KEY_LEFT_CTRL, KEY_RIGHT_ALT,
                          KEY_CAPS_LOCK, KEY_SCROLL_LOCK, KEY_UNICODE_BASE + 0x263A, KEY_SYSREQ};
  // A fixed seed makes every run draw the same stream.
  std::mt19937 rng(20240611);
  key_trap_register(1, 7, 0);
  key_trap_control(1, TRAP_CONTROL_ON);
  // Model of the key-hit ring while nothing is dropped and no pause or trap interferes.
  for (int round = 0; round < 40; round++) {
    // Each round starts with an empty held list and no pause.
    key_input_init();
    program_paused = 0;
    std::vector<int32_t> model_held;
    int events = 0;
    for (int step = 0; step < 400; step++) {
      int32_t code = pool[rng() % std::size(pool)];
      bool press = rng() % 2;
      if (press)
        key_press(uint32_t(code));
      else
        key_release(uint32_t(code));
      events++;
      // The model stores code 0 as KEY_ZERO_CHAR, as the held list does, and keeps codes in
      // pressing order with no duplicates.
      int32_t c = code == 0 ? KEY_ZERO_CHAR : code;
      auto it = std::find(model_held.begin(), model_held.end(), c);
      if (press && it == model_held.end()) model_held.push_back(c);
      if (!press && it != model_held.end()) model_held.erase(it);
      // Occasional drains of both rings, so that reads interleave with writes.
      if (rng() % 16 == 0) hits();
      if (rng() % 8 == 0) bios_keyboard_read();

      // Invariants.
      int head = conventional_memory.load(BIOS_KEY_HEAD);
      int tail = conventional_memory.load(BIOS_KEY_TAIL);
      ASSERT_TRUE(head % 2 == 0 && head >= 30 && head <= 60) << head;
      ASSERT_TRUE(tail % 2 == 0 && tail >= 30 && tail <= 60) << tail;
      std::vector<int32_t> h = held_list();
      std::vector<int32_t> state_free;
      for (int32_t k : h)
        if (k != KEY_INSERT_STATE && k != KEY_SCROLL_LOCK_STATE) state_free.push_back(k);
      ASSERT_EQ(state_free, model_held);
      ASSERT_EQ(std::set<int32_t>(h.begin(), h.end()).size(), h.size()) << "a held code twice";
      ASSERT_LE(key_held_count(), held_keys.capacity.load());
      ASSERT_GE(keyboard_port_buffer.count, 0);
      ASSERT_LE(keyboard_port_buffer.count, KEYBOARD_PORT_SIZE);
      ASSERT_LT(consumed_keys.highest_used, KEY_CONSUMED_SLOTS);
      int32_t r = key_hit_ring.read.load(), w = key_hit_ring.write.load();
      ASSERT_TRUE(r >= 0 && r < KEY_HIT_RING_SIZE && w >= 0 && w < KEY_HIT_RING_SIZE);
      // No two neighbouring port bytes may be equal: a repeated make code is never pushed.
      for (int i = 1; i < keyboard_port_buffer.count; i++)
        ASSERT_NE(keyboard_port_buffer.bytes[i], keyboard_port_buffer.bytes[i - 1]) << "a repeated make code";
      bool insert_state = key_held_contains(KEY_INSERT_STATE);
      // Bit 0x80 of the first flag byte mirrors the Insert state code, and bit 0x10 of the third
      // byte is always set.
      ASSERT_EQ((conventional_memory.load(BIOS_KEY_FLAGS_1) & 0x80) != 0, insert_state);
      ASSERT_EQ(conventional_memory.load(BIOS_KEY_FLAGS_3) & 0x10, 0x10);
    }
  }
}

TEST_F(KeyInput, FullKeyHitRingDropsTheOldest) {
  // KEY_HIT_RING_SIZE + 9 values, each in the Unicode range so no other view is touched.
  for (int32_t i = 1; i <= KEY_HIT_RING_SIZE + 9; i++) key_press(KEY_UNICODE_BASE + uint32_t(i));
  std::vector<int32_t> h = hits();
  // The ring keeps KEY_HIT_RING_SIZE - 1 values, so the first (SIZE + 9) - (SIZE - 1) = 10 are
  // dropped and the oldest left is KEY_UNICODE_BASE + 11.
  ASSERT_EQ(h.size(), size_t(KEY_HIT_RING_SIZE - 1));
  EXPECT_EQ(h.front(), KEY_UNICODE_BASE + 11);
  EXPECT_EQ(h.back(), KEY_UNICODE_BASE + KEY_HIT_RING_SIZE + 9);
}

// ---- threads -----------------------------------------------------------------------------------------------------

class KeyInputThreads : public KeyInput {};

// Two writers (the window thread's keys and the event thread's lock sync and
// modifiers) and one reader (the program thread). Few enough events that
// the key-hit ring never drops one, so every event must arrive, in order per
// writer.
TEST_F(KeyInputThreads, TwoWritersAndOneReader) {
  // Small enough that the key-hit ring never drops an event, so every event must arrive.
  constexpr int kRounds = 1500;
  std::atomic<int> writers_done{0};
  std::thread letters([&] {
    for (int i = 0; i < kRounds; i++) {
      int32_t c = 'a' + i % 26;
      key_press(uint32_t(c));
      key_release(uint32_t(c));
    }
    writers_done++;
  });
  // The second writer alternates the toggles and taps right Shift under its host code.
  std::thread locks([&] {
    KeyHostLocks host{};
    for (int i = 0; i < kRounds; i++) {
      host.caps_on = i % 2 == 0;
      host.scroll_on = i % 3 == 0;
      key_locks_sync(host);
      key_press_host(KEY_RIGHT_SHIFT, KEY_HOST_RIGHT_SHIFT);
      key_release(KEY_RIGHT_SHIFT);
    }
    writers_done++;
  });
  std::vector<int32_t> seen;
  std::string typed;
  // Reads until both writers are done and the ring is empty; key_hit_next, the BIOS read and
  // key_is_down all run alongside the writers.
  while (writers_done.load() < 2 || key_hit_ring.read.load() != key_hit_ring.write.load()) {
    if (int32_t v = key_hit_next()) seen.push_back(v);
    StringDescriptor* s = bios_keyboard_read();
    typed.append(reinterpret_cast<char*>(s->data), size_t(s->length));
    // Each read returns a new string, freed here after its bytes are appended.
    string_free(s);
    (void)key_is_down('a');
  }
  letters.join();
  locks.join();
  while (int32_t v = key_hit_next()) seen.push_back(v);

  std::vector<int32_t> from_letters, from_locks;
  // Letters are below 256 in magnitude, so anything larger must come from the lock writer.
  for (int32_t v : seen) (std::abs(v) < 256 ? from_letters : from_locks).push_back(v);
  ASSERT_EQ(from_letters.size(), size_t(2 * kRounds));
  // The letters must arrive in order as press then release, for example i = 27 gives 'b' then
  // -'b'.
  for (int i = 0; i < kRounds; i++) {
    int32_t c = 'a' + i % 26;
    ASSERT_EQ(from_letters[size_t(2 * i)], c);
    ASSERT_EQ(from_letters[size_t(2 * i + 1)], -c);
  }
  // Caps Lock presses and releases alternate, as do right Shift's.
  int32_t caps_last = -KEY_CAPS_LOCK, shift_last = -KEY_RIGHT_SHIFT;
  for (int32_t v : from_locks) {
    if (std::abs(v) == KEY_CAPS_LOCK) {
      ASSERT_EQ(v, -caps_last);
      caps_last = v;
    } else {
      ASSERT_EQ(std::abs(v), KEY_RIGHT_SHIFT);
      ASSERT_EQ(v, -shift_last);
      shift_last = v;
    }
  }
  // The last round, i = 1499, is odd, so caps_on is false and the last Caps Lock value is a
  // release.
  EXPECT_EQ(caps_last, -KEY_CAPS_LOCK) << "the last sync turned Caps Lock off";
  std::vector<int32_t> h = held_list();
  EXPECT_EQ(std::set<int32_t>(h.begin(), h.end()).size(), h.size());
  // Every key was released by the end; only the Scroll Lock state may remain.
  for (int32_t k : h) EXPECT_TRUE(k == KEY_SCROLL_LOCK_STATE) << k;
  // The BIOS ring kept what fitted; only the letters type characters.
  for (char ch : typed) EXPECT_TRUE(ch >= 'a' && ch <= 'z');
  EXPECT_FALSE(typed.empty());
}

}  // namespace
