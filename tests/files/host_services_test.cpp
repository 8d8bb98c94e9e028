// Host services: the environment (set, remove, read by name and position),
// the clipboard's text conversion, the events of simulated clicks and typing
// (recorded), the number box, the description and the session state reset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/random.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/display/key_input.h"
#include "runtime/files/clipboard.h"
#include "runtime/files/environment.h"
#include "runtime/files/host_services.h"
#include "runtime/files/sim_input.h"
#include "runtime/host/host.h"
#include "runtime/host/host_env.h"
#include "runtime/host/host_input.h"
#include "runtime/host/host_keys.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

extern char** environ;

namespace {

StringDescriptor* lit(const std::string& s) { return heap_var(s); }

// ---- environment ------------------------------------------------------------------------------

class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_text_screen_setup();
    for (char** e = environ; e && *e; e++) saved.push_back(*e);
    unsetenv("OVR_T");
    unsetenv("ovr_t");
  }
  void TearDown() override {
    clearenv();
    for (const std::string& e : saved) {
      size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }
  static std::string get(const char* name) {
    const char* v = getenv(name);
    return v ? v : "<unset>";
  }
  std::vector<std::string> saved;
};

TEST_F(Environment, SetTextsSetOrRemove) {
  const struct {
    const char* text;
    const char* want_upper;  // OVR_T afterwards
    int32_t error;
  } cases[] = {
      {"OVR_T BAR", "BAR", 0},
      {"OVR_T=BAR", "BAR", 0},
      {"OVR_T a=b", "a=b", 0},          // a blank separates first; "=" is in the value
      {"OVR_T=a b", "old", 0},          // the blank comes first: the name "OVR_T=a" is refused
      {"OVR_T ", "<unset>", 0},          // separator last: removed
      {"OVR_T=", "<unset>", 0},
      {"OVR_T", "old", ERR_ILLEGAL_FUNCTION_CALL},
      {"", "old", ERR_ILLEGAL_FUNCTION_CALL},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    error_state_reset();
    setenv("OVR_T", "old", 1);
    environ_set(lit(c.text));
    EXPECT_EQ(error_pending.load(), c.error);
    EXPECT_EQ(get("OVR_T"), c.want_upper);
  }
}

TEST_F(Environment, NamesAreCaseSensitive) {
  environ_set(lit("ovr_t lower"));
  environ_set(lit("OVR_T upper"));
  EXPECT_EQ(string_text(environ_get(lit("ovr_t"))), "lower");
  EXPECT_EQ(string_text(environ_get(lit("OVR_T"))), "upper");
  environ_set(lit("ovr_t="));
  EXPECT_EQ(get("ovr_t"), "<unset>");
  EXPECT_EQ(get("OVR_T"), "upper");
  EXPECT_EQ(string_text(environ_get(lit("ovr_t"))), "");
}

TEST_F(Environment, PositionsCountFromOne) {
  setenv("OVR_T", "x y", 1);
  int32_t n = environ_count();
  ASSERT_GT(n, 0);
  EXPECT_EQ(n, host_env_count());
  bool found = false;
  for (int32_t i = 1; i <= n; i++) {
    std::string e = string_text(environ_get_by_index(i));
    EXPECT_EQ(e, environ[i - 1]);
    if (e == "OVR_T=x y") found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(string_text(environ_get_by_index(n + 1)), "");
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(string_text(environ_get_by_index(0)), "");
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  error_state_reset();
  EXPECT_EQ(string_text(environ_get_by_index(-5)), "");
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

TEST_F(Environment, EmptyEnvironmentCountsZero) {
  clearenv();
  EXPECT_EQ(environ_count(), 0);
  EXPECT_EQ(string_text(environ_get_by_index(1)), "");
  EXPECT_EQ(error_pending.load(), 0);
  environ_set(lit("OVR_T=1"));
  EXPECT_EQ(environ_count(), 1);
  EXPECT_EQ(string_text(environ_get_by_index(1)), "OVR_T=1");
}

// ---- clipboard text ---------------------------------------------------------------------------

TEST(ClipboardText, CodePage437AndUtf8) {
  const struct {
    std::string cp437;
    std::string utf8;
  } cases[] = {
      {"plain\tTAB\r\n", "plain\tTAB\r\n"},
      {"\x80\x81\xE1", "\xC3\x87\xC3\xBC\xC3\x9F"},          // Ç ü ß
      {"\xB0\xDB\xFE", "\xE2\x96\x91\xE2\x96\x88\xE2\x96\xA0"},  // ░ █ ■
      {"\xFF", "\xC2\xA0"},                                    // the no-break space
      {"\x01\x7F", "\x01\x7F"},                                // controls stay controls
  };
  for (auto& c : cases) {
    EXPECT_EQ(clipboard_utf8_from_cp437(reinterpret_cast<const uint8_t*>(c.cp437.data()), int32_t(c.cp437.size())),
              c.utf8);
    EXPECT_EQ(clipboard_cp437_from_utf8(c.utf8), c.cp437);
  }
  std::string all;
  for (int c = 1; c < 256; c++) all += char(c);
  EXPECT_EQ(clipboard_cp437_from_utf8(clipboard_utf8_from_cp437(reinterpret_cast<const uint8_t*>(all.data()), 255)), all);
}

TEST(ClipboardText, WhatCodePage437LacksAndBrokenUtf8) {
  const struct {
    std::string utf8;
    std::string want;
  } cases[] = {
      {"\xE2\x82\xAC", "?"},             // the euro sign
      {"\xF0\x9F\x98\x80!", "?!"},       // outside the basic plane
      {"a\xC3", "a?"},                   // cut in the middle of a character
      {"\x80x", "?x"},                   // a lone continuation byte
      {"\xC3(", "?("},                   // a lead byte without its continuation
      {std::string("ab\0cd", 5), "ab"},  // cut at the first zero
  };
  for (auto& c : cases) EXPECT_EQ(clipboard_cp437_from_utf8(c.utf8), c.want);
  const uint8_t zero[] = {'x', 0, 'y'};
  EXPECT_EQ(clipboard_utf8_from_cp437(zero, 3), "x");
}

// ---- simulated input ----------------------------------------------------------------------------

std::vector<std::string> events;

std::string keysym_name(uint32_t k) {
  switch (k) {
    case HOST_KEYSYM_SHIFT: return "Shift";
    case HOST_KEYSYM_CONTROL: return "Ctrl";
    case HOST_KEYSYM_TAB: return "Tab";
    case HOST_KEYSYM_BACKSPACE: return "Back";
    case HOST_KEYSYM_RETURN: return "Ret";
    case HOST_KEYSYM_UP: return "Up";
    case HOST_KEYSYM_DOWN: return "Down";
    case HOST_KEYSYM_LEFT: return "Left";
    case HOST_KEYSYM_RIGHT: return "Right";
    case HOST_KEYSYM_INSERT: return "Ins";
    case HOST_KEYSYM_HOME: return "Home";
    case HOST_KEYSYM_DELETE: return "Del";
    case HOST_KEYSYM_END: return "End";
    case HOST_KEYSYM_PAGE_UP: return "PgUp";
    case HOST_KEYSYM_PAGE_DOWN: return "PgDn";
    default: return k >= 32 && k < 127 ? std::string(1, char(k)) : "#" + std::to_string(k);
  }
}

void rec_move(int32_t x, int32_t y) { events.push_back("move " + std::to_string(x) + "," + std::to_string(y)); }
void rec_button(int32_t b, bool press) { events.push_back("b" + std::to_string(b) + (press ? "+" : "-")); }
void rec_key(uint32_t k, bool press) { events.push_back(keysym_name(k) + (press ? "+" : "-")); }
// A US layout: capitals and the shifted symbols of the top row need Shift.
bool rec_shift(uint32_t k) { return (k >= 'A' && k <= 'Z') || std::string("!@#$%^&*()_+{}|:\"<>?~").find(char(k)) != std::string::npos; }

std::string joined() {
  std::string s;
  for (const std::string& e : events) s += (s.empty() ? "" : " ") + e;
  return s;
}

class SimInput : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_text_screen_setup();
    events.clear();
    host_input_api = {rec_move, rec_button, rec_key, rec_shift};
  }
  void TearDown() override { host_input_api_reset(); }
};

TEST_F(SimInput, ClickMovesThenPressesAndReleases) {
  const struct {
    int32_t button, given;
    const char* want;
  } cases[] = {
      {2, 1, "move 320,200 b3+ b3-"},  // the right button is X's 3
      {3, 1, "move 320,200 b2+ b2-"},  // the middle button is X's 2
      {1, 1, "move 320,200 b1+ b1-"},
      {0, 0, "move 320,200 b1+ b1-"},  // none given: left
      {4, 1, "move 320,200"},          // no such button: only the move
  };
  for (auto& c : cases) {
    events.clear();
    input_simulate_click(320, 200, c.button, c.given);
    EXPECT_EQ(joined(), c.want) << c.button;
  }
}

TEST_F(SimInput, TypingSendsEachCharactersKeys) {
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"A", "Shift+ A+ A- Shift-"},
      {"a", "a+ a-"},
      {"!1", "Shift+ !+ !- Shift- 1+ 1-"},
      {"\x03", "Ctrl+ c+ c- Ctrl-"},
      {"\x1A", "Ctrl+ z+ z- Ctrl-"},
      {"\t\b\r", "Tab+ Tab- Back+ Back- Ret+ Ret-"},
      {std::string("\0H", 2), "Up+ Up-"},
      {std::string("\0;", 2), ""},  // scan code 59 sends nothing
      {std::string("\0\x0F", 2), "Shift+ Tab+ Tab- Shift-"},
      {std::string("\0K\0M\0P\0R\0G\0S\0O\0Q\0I", 18),
       "Left+ Left- Right+ Right- Down+ Down- Ins+ Ins- Home+ Home- Del+ Del- End+ End- PgDn+ PgDn- PgUp+ PgUp-"},
      {std::string("x\0", 2), "x+ x-"},  // a 0 as the last character is skipped
      {"\x1B\x1F\x7F\x80\xFF", ""},
  };
  for (auto& c : cases) {
    events.clear();
    input_simulate_typing(lit(c.text));
    EXPECT_EQ(joined(), c.want);
  }
}

TEST_F(SimInput, PendingErrorSendsNothing) {
  error_raise(ERR_FILE_NOT_FOUND);
  input_simulate_click(1, 1, 1, 1);
  input_simulate_typing(lit("abc"));
  EXPECT_TRUE(events.empty());
}

// ---- the rest ---------------------------------------------------------------------------------

TEST(HostServices, ShowValueBoxAndDescription) {
  runtime_text_screen_setup();
  fake_dialogs_install();
  EXPECT_EQ(debug_show_value(-9007199254740993LL), HOST_ANSWER_OK);
  EXPECT_EQ(debug_show_value(42), HOST_ANSWER_OK);
  auto boxes = fake_dialogs_taken();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "-9007199254740993");
  EXPECT_EQ(boxes[1].text, " 42");
  EXPECT_EQ(boxes[1].title, "showvalue");
  EXPECT_EQ(boxes[1].style, uint32_t(HOST_MB_SYSTEMMODAL));
  StringDescriptor* d = os_description();
  EXPECT_EQ(string_text(d), "[LINUX][64BIT]");
  EXPECT_TRUE(d->read_only);
  EXPECT_EQ(util_plus_one(0xFFFFFFFFu), 0u);
  EXPECT_EQ(util_plus_one(41), 42u);
}

void no_flush() {}

TEST(HostServices, SessionStateResetRestoresTheStartState) {
  runtime_text_screen_setup();
  key_input_init();
  host_keys_api.console_input_flush = no_flush;
  screen_set(13, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  ASSERT_EQ(image_dest->mode, 13);
  image_dest->fg_color = 3;
  key_definitions[5].handler_id = 9;
  key_definitions[5].state = TRAP_ON;
  key_definitions[5].pending = 2;
  key_trap_guard = 1;
  random_next(1, 1);
  ASSERT_NE(random_state, RANDOM_START_STATE);
  key_press('x');
  ASSERT_NE(key_hit_ring.read.load(), key_hit_ring.write.load());

  session_state_reset();
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(image_dest->mode, 0);
  EXPECT_EQ(image_dest->width, 80);
  EXPECT_EQ(image_dest->height, 25);
  EXPECT_EQ(image_dest->fg_color, 7u);
  EXPECT_EQ(image_dest->bg_color, 0u);
  EXPECT_EQ(image_dest->region_top, 1);
  EXPECT_EQ(image_dest->region_bottom, 25);
  EXPECT_EQ(key_definitions[5].handler_id.load(), 0);
  EXPECT_EQ(key_definitions[5].state.load(), TRAP_OFF);
  EXPECT_EQ(key_definitions[5].pending.load(), 0);
  EXPECT_EQ(key_trap_guard, 0);
  EXPECT_EQ(random_state, RANDOM_START_STATE);
  EXPECT_EQ(key_hit_ring.read.load(), key_hit_ring.write.load());
  host_keys_api_reset();
}

}  // namespace
