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

using namespace std::string_literals;

// The program's environment starts as the process's is when the runtime is
// reset (the start-up of a test). Each test starts from an environment of
// its own making, written into the process's before the reset, and puts the
// process's back afterwards.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; e && *e; e++) saved.push_back(*e);
    start_with({"PATH=/usr/bin:/bin", "HOME=/home/user", "OVR_T=old"});
  }
  void TearDown() override {
    clearenv();
    for (const std::string& e : saved) {
      const size_t eq = e.find('=');
      if (eq != std::string::npos) setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    runtime_reset();
  }
  // The process environment becomes exactly these entries (duplicates and
  // entries without "=" too), then the runtime is reset.
  void start_with(const std::vector<std::string>& entries) {
    clearenv();
    start_texts = entries;
    start_array.clear();
    for (std::string& e : start_texts) start_array.push_back(e.data());
    start_array.push_back(nullptr);
    environ = start_array.data();
    runtime_text_screen_setup();
  }
  // The value as the program reads it, "<unset>" when it is not set.
  static std::string get(const char* name) {
    const char* v = host_env_get(name);
    return v ? v : "<unset>";
  }
  // The whole environment as the program reads it by position, one entry a
  // line; an entry longer than 64 bytes shows as its first 16 and its length.
  static std::string listing() {
    std::string out;
    const int32_t n = environ_count();
    for (int32_t p = 1; p <= n; p++) {
      std::string e = string_text_take(environ_get_by_index(p));
      if (e.size() > 64) e = e.substr(0, 16) + "...(" + std::to_string(e.size()) + ")";
      out += e + "\n";
    }
    return out;
  }
  std::vector<std::string> saved;
  std::vector<std::string> start_texts;
  std::vector<char*> start_array;
};

// What the environment statement and the three functions answer, step by
// step on one environment: the order of its entries (a new variable at the
// end, a changed one in its place), duplicates and entries without "=" that
// the process was started with, odd bytes, "=" and zero bytes in names and
// values, empty and long values, and the removal of what is not set.
// The answers are those of the C library's environment, which the runtime
// wrote through before it kept a table of its own; they were recorded from
// that build.
TEST_F(Environment, StatementsAndFunctionsAnswerAsTheCLibrarysEnvironment) {
  start_with({"PATH=/usr/bin:/bin", "HOME=/home/user", "DUP=first", "DUP=second", "NOEQ", "A=B=C",
              "\xE9T\xC9=caf\xE9", "EMPTY="});
  const std::string long_value(70000, 'v');
  const std::string long_name(5000, 'N');
  enum Kind { SET, GET, AT };
  struct Step {
    Kind kind;
    std::string text;   // SET: the statement's text; GET: the name; AT: the position
    std::string want;   // SET: the listing afterwards; GET, AT: what is read
    int32_t error = 0;  // the error the step raises
  };
  const std::string start_listing = "PATH=/usr/bin:/bin\nHOME=/home/user\nDUP=first\nDUP=second\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\n";
  const Step steps[] = {
      // Reads of the environment as the process got it.
      {GET, "DUP", "first"},
      {GET, "NOEQ", ""},
      {GET, "A", "B=C"},
      {GET, "A=B", "C"},  // the name's own "=" is matched against the entry's text
      {GET, "\xE9T\xC9", "caf\xE9"},
      {GET, "\xe9t\xc9", ""},  // case-sensitive, byte for byte
      {GET, "EMPTY", ""},
      {GET, "", ""},
      {GET, "PATH\0junk"s, "/usr/bin:/bin"},  // the name ends at its zero byte
      {AT, "5", "NOEQ"},
      {AT, "8", "EMPTY="},
      {AT, "9", ""},
      {AT, "0", "", ERR_ILLEGAL_FUNCTION_CALL},
      // A new variable goes at the end, a changed one keeps its place.
      {SET, "NEW1=one", start_listing + "NEW1=one\n"},
      {SET, "HOME /root",
       "PATH=/usr/bin:/bin\nHOME=/root\nDUP=first\nDUP=second\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=one\n"},
      {SET, "NEW1 two words=and more",
       "PATH=/usr/bin:/bin\nHOME=/root\nDUP=first\nDUP=second\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\n"},
      // A duplicate: the first one changes; a removal takes both.
      {SET, "DUP=third",
       "PATH=/usr/bin:/bin\nHOME=/root\nDUP=third\nDUP=second\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\n"},
      {GET, "DUP", "third"},
      {SET, "DUP=", "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\n"},
      // An entry without "=" is no variable: setting the name adds one.
      {SET, "NOEQ=now",
       "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\n"},
      {GET, "NOEQ", "now"},
      // Refused names change nothing: "=" inside (the blank ends the name
      // first), empty ones, one cut empty at a zero byte.
      {SET, "A=B C", "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\n"},
      {SET, "A=B ", "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\n"},
      {SET, " lead", "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\n"},
      {SET, "=value", "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\n"},
      {SET, "=", "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\n"},
      {SET, "\0X=1"s, "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\n"},
      {SET, "NOSEP", "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\n",
       ERR_ILLEGAL_FUNCTION_CALL},
      // Removing what is not set changes nothing.
      {SET, "GONE=", "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\n"},
      {SET, "GONE ", "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=caf\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\n"},
      // Odd bytes: a name of high bytes changes in place, a tab is part of
      // a name, zero bytes cut the name and the value.
      {SET, "\xE9T\xC9 th\xE9",
       "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=th\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\n"},
      {SET, "TAB\tX=1",
       "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=th\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\nTAB\tX=1\n"},
      {SET, "NUL\0CUT=v"s,
       "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=th\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\nTAB\tX=1\nNUL=v\n"},
      {SET, "ZV=ab\0cd"s,
       "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=th\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\nTAB\tX=1\nNUL=v\nZV=ab\n"},
      {SET, "ZV=\0cd"s,  // a value cut empty: set, and empty
       "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=th\xE9\nEMPTY=\nNEW1=two words=and more\nNOEQ=now\nTAB\tX=1\nNUL=v\nZV=\n"},
      // Empty and blank values; the statement's separator last removes.
      {SET, "EMPTY ",
       "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=th\xE9\nNEW1=two words=and more\nNOEQ=now\nTAB\tX=1\nNUL=v\nZV=\n"},
      {SET, "BL  ",
       "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=th\xE9\nNEW1=two words=and more\nNOEQ=now\nTAB\tX=1\nNUL=v\nZV=\nBL= \n"},
      {SET, "path=lower",
       "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=th\xE9\nNEW1=two words=and more\nNOEQ=now\nTAB\tX=1\nNUL=v\nZV=\nBL= \npath=lower\n"},
      // Long values and names.
      {SET, "LONG=" + long_value,
       "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=th\xE9\nNEW1=two words=and more\nNOEQ=now\nTAB\tX=1\nNUL=v\nZV=\nBL= \npath=lower\nLONG=vvvvvvvvvvv...(70005)\n"},
      {GET, "LONG", long_value},
      {SET, long_name + " x",
       "PATH=/usr/bin:/bin\nHOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=th\xE9\nNEW1=two words=and more\nNOEQ=now\nTAB\tX=1\nNUL=v\nZV=\nBL= \npath=lower\nLONG=vvvvvvvvvvv...(70005)\nNNNNNNNNNNNNNNNN...(5002)\n"},
      {GET, long_name, "x"},
      // Removed and set again: at the end now.
      {SET, "PATH=", "HOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=th\xE9\nNEW1=two words=and more\nNOEQ=now\nTAB\tX=1\nNUL=v\nZV=\nBL= \npath=lower\nLONG=vvvvvvvvvvv...(70005)\nNNNNNNNNNNNNNNNN...(5002)\n"},
      {SET, "PATH /opt", "HOME=/root\nNOEQ\nA=B=C\n\xE9T\xC9=th\xE9\nNEW1=two words=and more\nNOEQ=now\nTAB\tX=1\nNUL=v\nZV=\nBL= \npath=lower\nLONG=vvvvvvvvvvv...(70005)\nNNNNNNNNNNNNNNNN...(5002)\nPATH=/opt\n"},
      {AT, "14", "PATH=/opt"},
      {AT, "15", ""},
  };
  int index = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(index++) + ": " + s.text.substr(0, 40));
    switch (s.kind) {
      case SET:
        environ_set(string_new_copy(s.text.data(), uint32_t(s.text.size())));
        EXPECT_EQ(error_pending.load(), s.error);
        error_state_reset();
        EXPECT_EQ(listing(), s.want);
        break;
      case GET:
        EXPECT_EQ(string_text_take(environ_get(string_new_copy(s.text.data(), uint32_t(s.text.size())))), s.want);
        break;
      case AT: EXPECT_EQ(string_text_take(environ_get_by_index(std::stoi(s.text))), s.want); break;
    }
    if (s.kind != SET) {
      EXPECT_EQ(error_pending.load(), s.error);
    }
    error_state_reset();
  }
}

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
    host_env_set("OVR_T", "old");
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
  host_env_set("OVR_T", "x y");
  int32_t n = environ_count();
  ASSERT_EQ(n, 3);
  EXPECT_EQ(n, host_env_count());
  for (int32_t i = 1; i <= n; i++) EXPECT_STREQ(string_text(environ_get_by_index(i)).c_str(), host_env_entry(i - 1));
  EXPECT_EQ(string_text(environ_get_by_index(3)), "OVR_T=x y");
  EXPECT_EQ(string_text(environ_get_by_index(n + 1)), "");
  EXPECT_EQ(host_env_entry(n), nullptr);
  EXPECT_EQ(host_env_entry(-1), nullptr);
  EXPECT_EQ(error_pending.load(), 0);
  EXPECT_EQ(string_text(environ_get_by_index(0)), "");
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  error_state_reset();
  EXPECT_EQ(string_text(environ_get_by_index(-5)), "");
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

TEST_F(Environment, EmptyEnvironmentCountsZero) {
  start_with({});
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
