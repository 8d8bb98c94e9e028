#include "runtime/display/key_callbacks.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/display/key_input.h"
#include "runtime/host/host.h"
#include "runtime/host/host_keys.h"
#include "runtime/screen/font.h"
#include "tests/display/key_test_support.h"
#include "tests/support/runtime_setup.h"

namespace {

// The toolkit's modifier state and the host's keys, as the tests set them.
int fake_mods = 0;
int fake_modifiers() { return fake_mods; }
std::map<int32_t, int32_t> fake_keys;  // host key -> state bits
std::vector<int32_t> fake_taps;
int32_t fake_key_state(int32_t vk) {
  auto it = fake_keys.find(vk);
  return it == fake_keys.end() ? 0 : it->second;
}
void fake_key_tap(int32_t vk) {
  fake_taps.push_back(vk);
  fake_keys[vk] ^= HOST_KEY_TOGGLED;
}
void fake_flush() {}

std::vector<int32_t> hits() {
  std::vector<int32_t> out;
  for (int32_t v; (v = key_hit_next()) != 0;) out.push_back(v);
  return out;
}

class KeyCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
    host_keys_api.key_state = fake_key_state;
    host_keys_api.key_tap = fake_key_tap;
    host_keys_api.console_input_flush = fake_flush;
    key_modifiers_get = fake_modifiers;
    fake_mods = 0;
    fake_keys.clear();
    fake_taps.clear();
    key_trap_defaults_set();
  }
  void TearDown() override { runtime_reset(); }
  // Nothing may stay held once every key is up.
  void expect_nothing_held() {
    EXPECT_EQ(key_held_count(), 0);
    EXPECT_EQ(key_callbacks_pressed_count(), 0);
  }
  void down(unsigned char c, int mods) {
    fake_mods = mods;
    on_glut_key_down(c, 0, 0);
  }
  void up(unsigned char c, int mods) {
    fake_mods = mods;
    on_glut_key_up(c, 0, 0);
  }
};

constexpr int S = KEY_MOD_SHIFT, C = KEY_MOD_CTRL;

// ---- single presses -----------------------------------------------------------------------------

struct CharCase {
  const char* name;
  int raw;                     // what the toolkit delivers
  int mods;                    // its modifier state
  std::vector<int32_t> down;   // host keys physically down
  bool caps;                   // host Caps Lock on
  int32_t code;                // the code the cores receive
};

// Test listings name the case instead of dumping its bytes.
void PrintTo(const CharCase& c, std::ostream* os) { *os << c.name; }

class KeyCallbacksChar : public KeyCallbacks, public ::testing::WithParamInterface<CharCase> {};

TEST_P(KeyCallbacksChar, PressAndReleaseDeliverTheExpectedCode) {
  const CharCase& c = GetParam();
  for (int32_t vk : c.down) fake_keys[vk] |= HOST_KEY_DOWN;
  if (c.caps) fake_keys[HOST_VK_CAPITAL] |= HOST_KEY_TOGGLED;
  down(uint8_t(c.raw), c.mods);
  up(uint8_t(c.raw), c.mods);
  EXPECT_EQ(hits(), (std::vector<int32_t>{c.code, -c.code}));
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyCallbacksChar,
    ::testing::Values(
        CharCase{"plain", 'a', 0, {}, false, 'a'},
        CharCase{"ctrl_shift_a", 1, C | S, {}, false, 'A'},
        CharCase{"ctrl_a", 1, C, {}, false, 'a'},
        CharCase{"ctrl_z", 26, C, {}, false, 'z'},
        CharCase{"ctrl_linefeed_is_enter", 10, C, {}, false, 13},
        CharCase{"ctrl_enter", 13, C, {HOST_VK_RETURN}, false, 13},
        CharCase{"ctrl_m", 13, C, {}, false, 'm'},
        CharCase{"ctrl_tab", 9, C, {HOST_VK_TAB}, false, 9},
        CharCase{"ctrl_i", 9, C, {}, false, 'i'},
        CharCase{"ctrl_backspace", 8, C, {HOST_VK_BACK}, false, 8},
        CharCase{"ctrl_h", 8, C, {}, false, 'h'},
        CharCase{"ctrl_8", 127, C, {HOST_VK_8}, false, '8'},
        CharCase{"ctrl_delete", 127, C, {}, false, KEY_DELETE},
        CharCase{"delete", 127, 0, {}, false, KEY_DELETE},
        CharCase{"caps_lock_is_not_shift", 1, C | S, {}, true, 'a'},
        CharCase{"caps_lock_and_real_shift", 1, C | S, {HOST_VK_RSHIFT}, true, 'A'},
        CharCase{"ctrl_bracket_stays", 27, C, {}, false, 27},
        CharCase{"enter", 13, 0, {}, false, 13},
        CharCase{"tab", 9, 0, {}, false, 9},
        // Typed letters beyond ASCII: the toolkit gives their code point
        // (Latin-1), the cores get their code page 437 code.
        CharCase{"u_umlaut", 0xFC, 0, {}, false, 0x81},
        CharCase{"e_acute", 0xE9, 0, {}, false, 0x82},
        CharCase{"sharp_s", 0xDF, 0, {}, false, 0xE1},
        CharCase{"pound", 0xA3, 0, {}, false, 0x9C},
        CharCase{"capital_u_umlaut", 0xDC, S, {}, false, 0x9A},
        CharCase{"capital_c_cedilla", 0xC7, S, {}, false, 0x80},
        CharCase{"n_tilde", 0xF1, 0, {}, false, 0xA4},
        CharCase{"inverted_question_mark", 0xBF, S, {}, false, 0xA8},
        CharCase{"one_half", 0xBD, 0, {}, false, 0xAB},
        CharCase{"degree", 0xB0, 0, {}, false, 0xF8},
        CharCase{"micro", 0xB5, 0, {}, false, 0xE6},
        CharCase{"division", 0xF7, 0, {}, false, 0xF6},
        CharCase{"y_umlaut", 0xFF, 0, {}, false, 0x98},
        CharCase{"no_break_space", 0xA0, 0, {}, false, 0xFF},
        CharCase{"ctrl_e_acute", 0xE9, C, {}, false, 0x82}),
    [](const ::testing::TestParamInfo<CharCase>& info) { return std::string(info.param.name); });

// A typed character reaches the BIOS ring as its code page 437 code; one
// that code page 437 has no code for is not delivered at all.
TEST_F(KeyCallbacks, TypedCharactersArriveInCodePage437OrNotAtAll) {
  down(0xFC, 0);
  up(0xFC, 0);
  down(0xA3, S);
  up(0xA3, S);
  const std::vector<std::pair<int, int>> typed = {{0x81, 0}, {0x9C, 0}};
  EXPECT_EQ(bios_pairs(), typed);
  EXPECT_EQ(hits(), (std::vector<int32_t>{0x81, -0x81, 0x9C, -0x9C}));
  // Copyright, registered, A grave, o slash, thorn, currency sign, C1 controls.
  for (int raw : {0xA9, 0xAE, 0xC0, 0xF8, 0xFE, 0xA4, 0x80, 0x9F}) {
    SCOPED_TRACE(raw);
    down(uint8_t(raw), 0);
    up(uint8_t(raw), 0);
    EXPECT_TRUE(hits().empty());
    EXPECT_EQ(bios_pairs(), typed);
    expect_nothing_held();
  }
}

TEST_F(KeyCallbacks, CtrlTabAndCtrlBackspaceReachTheBiosAsTheirOwnKeys) {
  fake_keys[HOST_VK_TAB] = HOST_KEY_DOWN;
  on_glut_special_down(114, 0, 0);  // left Ctrl
  down(9, C);
  up(9, C);
  fake_keys.clear();
  fake_keys[HOST_VK_BACK] = HOST_KEY_DOWN;
  down(8, C);
  up(8, C);
  on_glut_special_up(114, 0, 0);
  EXPECT_EQ(bios_pairs(), (std::vector<std::pair<int, int>>{{0, 0x94}, {127, 14}}));
  expect_nothing_held();
}

// ---- sequences the X server delivers ---------------------------------------------------------------

TEST_F(KeyCallbacks, ReleaseWithAnotherCharacterReleasesWhatWasPressed) {
  // Shift down, a down, Shift up, a up: the press says 65, the release 97.
  on_glut_special_down(112, 0, 0);
  down(65, S);
  on_glut_special_up(112, 0, 0);
  up(97, 0);
  EXPECT_EQ(hits(), (std::vector<int32_t>{KEY_LEFT_SHIFT, 'A', -KEY_LEFT_SHIFT, -'A'}));
  expect_nothing_held();
}

TEST_F(KeyCallbacks, CtrlLetGoBeforeTheKeyStillReleasesIt) {
  struct Case {
    int press_raw;
    int32_t physical;  // host key down at the press, 0 none
    int release_raw;
    int32_t code;
  } cases[] = {
      {13, 0, 'm', 'm'},                  // Ctrl+M
      {13, HOST_VK_RETURN, 13, 13},       // Ctrl+Enter
      {9, HOST_VK_TAB, 9, 9},             // Ctrl+Tab
      {9, 0, 'i', 'i'},                   // Ctrl+I
      {127, HOST_VK_8, '8', '8'},         // Ctrl+8
      {127, 0, 127, KEY_DELETE},          // Ctrl+Delete
      {0, 0, '2', KEY_ZERO_CHAR},         // Ctrl+2
      {0, 0, ' ', KEY_ZERO_CHAR},         // Ctrl+Space
      {27, 0, '3', 27},                   // Ctrl+3
      {31, 0, '/', 31},                   // Ctrl+/
  };
  for (const Case& c : cases) {
    fake_keys.clear();
    if (c.physical) fake_keys[c.physical] = HOST_KEY_DOWN;
    down(uint8_t(c.press_raw), C);
    fake_keys.clear();  // the key is up by the time its release arrives
    up(uint8_t(c.release_raw), 0);
    EXPECT_EQ(hits(), (std::vector<int32_t>{c.code, -c.code})) << c.press_raw << " " << c.release_raw;
    expect_nothing_held();
  }
}

TEST_F(KeyCallbacks, CtrlPressedWhileAKeyIsHeldStillReleasesIt) {
  down('m', 0);
  up(13, C);  // the release comes as Ctrl+M's character
  down('3', 0);
  up(27, C);
  EXPECT_EQ(hits(), (std::vector<int32_t>{'m', -'m', '3', -'3'}));
  expect_nothing_held();
}

TEST_F(KeyCallbacks, ShiftTabReleaseWithoutItsPressDeliversBoth) {
  on_glut_special_down(113, 0, 0);  // right Shift
  up(9, S);                        // the toolkit dropped the press
  on_glut_special_up(113, 0, 0);
  EXPECT_EQ(hits(), (std::vector<int32_t>{KEY_RIGHT_SHIFT, 9, -9, -KEY_RIGHT_SHIFT}));
  EXPECT_EQ(bios_pairs(), (std::vector<std::pair<int, int>>{{0, 0x0F}}));
  expect_nothing_held();
}

TEST_F(KeyCallbacks, RepeatUnderNewModifiersEndsTheEarlierCode) {
  down('a', 0);
  down('a', 0);  // auto-repeat
  on_glut_special_down(112, 0, 0);
  down('A', S);  // repeat with Shift now down
  up('A', S);
  on_glut_special_up(112, 0, 0);
  EXPECT_EQ(hits(), (std::vector<int32_t>{'a', 'a', KEY_LEFT_SHIFT, -'a', 'A', -'A', -KEY_LEFT_SHIFT}));
  expect_nothing_held();
}

TEST_F(KeyCallbacks, UnmatchedReleaseIsDeliveredAsTheToolkitGaveIt) {
  up('q', 0);
  up(127, 0);
  EXPECT_EQ(hits(), (std::vector<int32_t>{-'q', -KEY_DELETE}));
  expect_nothing_held();
}

TEST_F(KeyCallbacks, RandomPressReleaseOrdersLeaveNothingHeld) {
  // Keys pressed in any interleaving with Shift and Ctrl changing between
  // press and release, the characters as X gives them.
  struct Key {
    int plain, shifted;  // the characters of the key without and with Shift
    int32_t physical;    // the host key reported down while it is pressed (0: not known to the host)
  };
  const Key keys[] = {{'a', 'A', HOST_VK_A},      {'m', 'M', HOST_VK_A + 12}, {13, 13, HOST_VK_RETURN},
                      {'8', '*', HOST_VK_8},      {'2', '@', HOST_VK_0 + 2},  {9, 9, HOST_VK_TAB},
                      {'/', '?', 0},              {'[', '{', 0}};
  // What X makes of a character under Ctrl.
  auto x_ctrl = [](int c) {
    if ((c >= '@' && c < 127) || c == ' ') return c & 0x1F;
    if (c == '2') return 0;
    if (c >= '3' && c <= '7') return c - '3' + 27;
    if (c == '8') return 127;
    if (c == '/') return 31;
    return c;
  };
  auto raw_of = [&](const Key& k, bool shift, bool ctrl) {
    int c = shift ? k.shifted : k.plain;
    return ctrl ? x_ctrl(c) : c;
  };
  unsigned seed = 7;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 2000; round++) {
    std::vector<int> pressed;
    std::string log;  // the events of the round, for the failure message
    for (int step = 0; step < 6; step++) {
      bool shift = next() % 2, ctrl = next() % 3 == 0;
      int mods = (shift ? S : 0) | (ctrl ? C : 0);
      if (!pressed.empty() && next() % 2) {
        size_t i = next() % pressed.size();
        const Key& k = keys[pressed[i]];
        int raw = raw_of(k, shift, ctrl);
        if (k.physical) fake_keys.erase(k.physical);
        up(uint8_t(raw), mods);
        log += " up(" + std::to_string(raw) + "," + std::to_string(mods) + ")";
        pressed.erase(pressed.begin() + long(i));
      } else {
        int which = int(next() % std::size(keys));
        bool held = false;
        for (int p : pressed) held |= p == which;
        if (held) continue;
        const Key& k = keys[which];
        if (k.physical == HOST_VK_TAB && shift && !ctrl) continue;  // Shift+Tab's press never arrives
        if (k.physical) fake_keys[k.physical] = HOST_KEY_DOWN;
        down(uint8_t(raw_of(k, shift, ctrl)), mods);
        log += " down(" + std::to_string(raw_of(k, shift, ctrl)) + "," + std::to_string(mods) + ")";
        pressed.push_back(which);
      }
    }
    for (int p : pressed) {
      if (keys[p].physical) fake_keys.erase(keys[p].physical);
      up(uint8_t(keys[p].plain), 0);
      log += " up(" + std::to_string(keys[p].plain) + ",0)";
    }
    hits();
    ASSERT_EQ(key_callbacks_pressed_count(), 0) << "round " << round << ":" << log;
    ASSERT_EQ(key_held_count(), 0) << "round " << round << ":" << log;
  }
}

// ---- special keys ------------------------------------------------------------------------------------

TEST_F(KeyCallbacks, SpecialKeysMapThroughTheirTable) {
  const std::pair<int, int32_t> table[] = {
      {1, KEY_F1},          {10, KEY_F10},       {11, KEY_F11},          {12, KEY_F12},         {100, KEY_LEFT},
      {101, KEY_UP},        {102, KEY_RIGHT},    {103, KEY_DOWN},        {104, KEY_PAGE_UP},    {105, KEY_PAGE_DOWN},
      {106, KEY_HOME},      {107, KEY_END},      {108, KEY_INSERT},      {111, KEY_DELETE},     {112, KEY_LEFT_SHIFT},
      {113, KEY_RIGHT_SHIFT}, {114, KEY_LEFT_CTRL}, {115, KEY_RIGHT_CTRL}, {116, KEY_LEFT_ALT}, {117, KEY_RIGHT_ALT},
  };
  for (auto [key, code] : table) {
    on_glut_special_down(key, 0, 0);
    on_glut_special_up(key, 0, 0);
    EXPECT_EQ(hits(), (std::vector<int32_t>{code, -code})) << key;
  }
  for (int key : {0, 13, 99, 109, 110, 118, 200, -1}) {
    on_glut_special_down(key, 0, 0);
    on_glut_special_up(key, 0, 0);
    EXPECT_TRUE(hits().empty()) << key;
  }
  EXPECT_EQ(key_held_count(), 1);
  EXPECT_EQ(key_held_contains(KEY_INSERT_STATE), 1) << "Insert toggled the insert state";
}

// ---- lock keys ---------------------------------------------------------------------------------------

TEST_F(KeyCallbacks, LockStatesReadTheToggleBitOnly) {
  fake_keys[HOST_VK_CAPITAL] = HOST_KEY_TOGGLED | HOST_KEY_DOWN;
  fake_keys[HOST_VK_NUMLOCK] = HOST_KEY_DOWN;
  fake_keys[HOST_VK_SCROLL] = HOST_KEY_TOGGLED;
  EXPECT_EQ(caps_lock_state(), -1);
  EXPECT_EQ(num_lock_state(), 0);
  EXPECT_EQ(scroll_lock_state(), -1);
  error_raise(5);
  EXPECT_EQ(caps_lock_state(), 0);
}

TEST_F(KeyCallbacks, LockSetTapsOnlyWhenTheStateMustChange) {
  struct Case {
    int32_t (*state)();
    void (*set)(int32_t);
    int32_t vk;
  } locks[] = {{caps_lock_state, caps_lock_set, HOST_VK_CAPITAL},
               {num_lock_state, num_lock_set, HOST_VK_NUMLOCK},
               {scroll_lock_state, scroll_lock_set, HOST_VK_SCROLL}};
  for (const Case& l : locks) {
    fake_taps.clear();
    l.set(1);
    EXPECT_EQ(l.state(), -1);
    l.set(1);  // already on: nothing sent
    l.set(2);
    EXPECT_EQ(l.state(), 0);
    l.set(2);
    l.set(0);  // toggles
    l.set(7);
    EXPECT_EQ(fake_taps, (std::vector<int32_t>{l.vk, l.vk, l.vk, l.vk}));
    EXPECT_EQ(l.state(), 0);
  }
  EXPECT_EQ(key_held_count(), 0) << "the cores follow at the next sync, not here";
  error_raise(5);
  fake_taps.clear();
  caps_lock_set(0);
  lock_key_tap(HOST_VK_NUMLOCK);
  EXPECT_TRUE(fake_taps.empty());
}

TEST_F(KeyCallbacks, SyncAndTakeOverReadTheHost) {
  fake_keys[HOST_VK_NUMLOCK] = HOST_KEY_TOGGLED;
  fake_keys[HOST_VK_LCONTROL] = HOST_KEY_DOWN;
  fake_keys[HOST_VK_SCROLL] = HOST_KEY_DOWN;
  lock_keys_take_over();
  EXPECT_TRUE(hits().empty());
  EXPECT_EQ(key_held_contains(KEY_LEFT_CTRL), 1);
  EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK), 1);
  // Num Lock on with Ctrl held would be the Pause key as a keystroke; taken
  // over at start-up it is only state and does not pause the program.
  EXPECT_EQ(key_held_contains(KEY_NUM_LOCK), 1);
  EXPECT_EQ(program_paused.load() & 1, 0);

  key_input_init();
  program_paused = 0;
  fake_keys.clear();
  fake_keys[HOST_VK_CAPITAL] = HOST_KEY_TOGGLED;
  fake_keys[HOST_VK_LSHIFT] = HOST_KEY_DOWN;  // held keys are not synced
  lock_keys_sync();
  EXPECT_EQ(hits(), std::vector<int32_t>{KEY_CAPS_LOCK});
  EXPECT_EQ(key_held_contains(KEY_LEFT_SHIFT), 0);
  fake_keys[HOST_VK_CAPITAL] = 0;
  lock_keys_sync();
  EXPECT_EQ(hits(), std::vector<int32_t>{-KEY_CAPS_LOCK});
}

}  // namespace
