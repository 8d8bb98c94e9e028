// The real program in a real window under an X server: typed at with
// xdotool, read back from xwd screenshots, closed by a window-manager close
// request; and the error dialog of a small program on the same runtime.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "app/session.h"
#include "tests/app/app_driver.h"
#include "tests/support/fake_host.h"
#include "tests/support/temp_dir.h"

// Xlib's macros clash with GoogleTest's names: after it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

class SessionWindow : public testing::Test {
 protected:
  // Each test has an X server of its own: the shared one of the test run
  // also carries other programs' windows and keystrokes.
  void SetUp() override {
    if (!*test_display()) {
      if (getenv("OVR_REQUIRE_DISPLAY")) FAIL() << "an X display is required";
      GTEST_SKIP() << "no X display";
    }
    ASSERT_TRUE(app_x_server_use(&server)) << "could not start Xvfb";
  }
  void TearDown() override { app_x_server_end(&server, &app); }

  void start(const std::string& program, const std::string& title,
             const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(app_start(&app, program, args));
    ASSERT_TRUE(app_find_window(&app, title, 15000)) << "no window titled " << title;
  }

  // Types an answer and Enter.
  void answer(const std::string& text) {
    if (!text.empty()) app_type(app, text);
    app_key(app, "Return");
  }

  // Waits until the screen shows `text` and, all at once, each of `rows`
  // (a row number and the text that row starts with).
  bool see(const std::string& text, const std::vector<std::pair<int, std::string>>& rows = {},
           int timeout_ms = 10000) {
    bool ok = app_wait_screen(app, text, rows, timeout_ms, &last_screen);
    if (!ok) {
      std::string dump, wanted;
      for (const std::string& row : last_screen) dump += "|" + row + "|\n";
      for (const auto& [number, start] : rows) wanted += ", row " + std::to_string(number) + " starting \"" + start + "\"";
      ADD_FAILURE() << "never saw \"" << text << "\"" << wanted << "; the screen:\n" << dump;
    }
    return ok;
  }

  XServer server;
  AppProcess app;
  std::vector<std::string> last_screen;
};

// A hand-over file named on the command line: the session restores the
// screen it describes before its first statement and deletes the file.
TEST_F(SessionWindow, HandOverFileOnTheCommandLineRestoresTheScreen) {
  const std::string program = OVR_APP_BINARY;
  const std::string folder = program.substr(0, program.rfind('/'));
  const std::string file = folder + "/chain654.tmp";
  std::string bytes;
  auto i32 = [&](int32_t v) {
    for (int i = 0; i < 4; i++) bytes += char(uint32_t(v) >> (8 * i));
  };
  i32(512);
  i32(int32_t(folder.size()));
  bytes += folder;
  i32(256), i32(0), i32(258), i32(80), i32(25), i32(260), i32(0);
  std::string cells;
  const std::string mark = "HANDED OVER";
  for (int row = 0; row < 25; row++)
    for (int col = 0; col < 80; col++) {
      const char ch = row == 19 && col < int(mark.size()) ? mark[size_t(col)] : ' ';
      cells += ch;
      cells += char(7);
    }
  bytes += cells;
  std::string record(192, '\0');
  auto put16 = [&](size_t at, int16_t v) { record[at] = char(v & 0xFF), record[at + 1] = char(v >> 8); };
  record[36] = 7;    // foreground
  put16(52, 1);      // print region 1 to 24
  put16(54, 24);
  put16(56, 1);      // cursor column 1, row 5
  put16(58, 5);
  bytes += record;
  i32(261), i32(0), i32(0), i32(511), i32(0);
  {
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  start(program, "OvrinOS Vazir Irovava", {"(unique-tag:=/@*$+-)chain654.tmp"});
  // The handed-over text, and "Harvlow" printed from the handed-over cursor.
  EXPECT_TRUE(see("run/start: ", {{19, "HANDED OVER"}, {4, "Harvlow"}}));
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "the hand-over file is deleted";
  unlink(file.c_str());
}

TEST_F(SessionWindow, CalculatorPathToTheEndPause) {
  start(OVR_APP_BINARY, "OvrinOS Vazir Irovava");
  ASSERT_TRUE(see("run/start: ", {{0, "Harvlow"}, {3, "Finished..."}}));
  answer("qv");
  ASSERT_TRUE(see("Password: ", {{0, "Welcome to OvrinOS Vazir Irovava"}}));
  answer("nope");
  ASSERT_TRUE(see("Password: nope"));
  answer("qv");
  ASSERT_TRUE(see("What doing today: "));
  answer("cd");
  ASSERT_TRUE(see("What open: "));
  answer("Calculator");
  ASSERT_TRUE(see("give me a number: "));
  answer("30000");
  ASSERT_TRUE(see("give me another number: "));
  answer("30000");
  ASSERT_TRUE(see(" 60000 "));
  answer("Y");
  ASSERT_TRUE(see("Press any key to continue", {{24, "Press any key to continue"}}));
  app_key(app, "space");
  EXPECT_EQ(app_wait_exit(&app, 10000), 0);
}

TEST_F(SessionWindow, TitleAndCloseRequestEndsWithZero) {
  start(OVR_APP_BINARY, "OvrinOS Vazir Irovava");
  ASSERT_TRUE(see("run/start: "));
  std::string name = shell_output("xprop -id " + app.window + " WM_NAME");
  EXPECT_NE(name.find("\"OvrinOS Vazir Irovava\""), std::string::npos) << name;
  answer("qv");
  ASSERT_TRUE(see("Password: "));
  send_close_request(app.window);
  EXPECT_EQ(app_wait_exit(&app, 10000), 0);
}

// The close and break keys at a prompt end the program with exit code 0,
// every time: at the start prompt and the password prompt, where the line
// editor waits for a key, and at the end pause. Alt+F4 closes, with Shift
// held too; Ctrl+Pause and Ctrl+Scroll Lock, with either Ctrl, are Break.
TEST_F(SessionWindow, CloseAndBreakKeysAtAPromptEndWithZero) {
  enum Where { START_PROMPT, PASSWORD_PROMPT, END_PAUSE };
  const struct {
    const char* key;
    Where where;
  } cases[] = {
      {"alt+F4", PASSWORD_PROMPT},
      {"alt+F4", END_PAUSE},
      {"shift+alt+F4", START_PROMPT},  // with Shift held, X names the left Alt key Meta_L
      {"ctrl+Pause", PASSWORD_PROMPT},
      {"ctrl+Pause", END_PAUSE},
      {"Control_L+Scroll_Lock", START_PROMPT},
      {"Control_L+Scroll_Lock", PASSWORD_PROMPT},
      {"Control_R+Scroll_Lock", START_PROMPT},
      {"Control_R+Scroll_Lock", PASSWORD_PROMPT},
  };
  const char* where_names[] = {" at the start prompt", " at the password prompt", " at the end pause"};
  for (int attempt = 0; attempt < 3; attempt++) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.key) + where_names[c.where] + ", attempt " + std::to_string(attempt + 1));
      start(OVR_APP_BINARY, "OvrinOS Vazir Irovava");
      ASSERT_TRUE(see("run/start: "));
      if (c.where != START_PROMPT) {
        answer("qv");
        ASSERT_TRUE(see("Password: "));
      }
      if (c.where == END_PAUSE) {
        answer("qv");
        ASSERT_TRUE(see("What doing today: "));
        answer("cd");
        ASSERT_TRUE(see("What open: "));
        answer("LineMode");
        ASSERT_TRUE(see("Website: "));
        answer("youtube.com");
        ASSERT_TRUE(see("Press any key to continue"));
      }
      app_key(app, c.key);
      EXPECT_EQ(app_wait_exit(&app, 10000), 0);
      app_kill(&app);
    }
  }
}

// Letters beyond ASCII typed at a prompt show as their own glyphs: the
// window gives their Unicode (Latin-1) characters, the program's screen and
// strings are code page 437.
//
// The keyboard map has no keys for these letters. Each gets a key code of
// its own that the map leaves empty, all of them before any key is sent,
// and the map stays so: a program reads a key by the map of the moment it
// reads it, and one changed after each key (as xdotool does for a letter
// without a key) makes a program that reads late read the next letter.
TEST_F(SessionWindow, TypedLettersShowAsTheirCodePage437Glyphs) {
  start(OVR_APP_BINARY, "OvrinOS Vazir Irovava");
  ASSERT_TRUE(see("run/start: "));
  const KeySym letters[] = {XK_udiaeresis, XK_eacute, XK_ssharp, XK_sterling};
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  int first = 0, last = 0, per_code = 0;
  XDisplayKeycodes(d, &first, &last);
  KeySym* map = XGetKeyboardMapping(d, KeyCode(first), last - first + 1, &per_code);
  ASSERT_NE(map, nullptr);
  std::vector<KeyCode> codes;
  for (int code = last; code >= first && codes.size() < std::size(letters); code--) {
    bool empty = true;
    for (int i = 0; i < per_code; i++) empty = empty && map[(code - first) * per_code + i] == NoSymbol;
    if (empty) codes.push_back(KeyCode(code));
  }
  XFree(map);
  ASSERT_EQ(codes.size(), std::size(letters)) << "too few empty key codes";
  for (size_t i = 0; i < codes.size(); i++) XChangeKeyboardMapping(d, codes[i], 1, const_cast<KeySym*>(&letters[i]), 1);
  XSync(d, False);
  for (size_t i = 0; i < codes.size(); i++) {
    int n = 0;
    KeySym* now = XGetKeyboardMapping(d, codes[i], 1, &n);
    ASSERT_NE(now, nullptr);
    const KeySym first_symbol = n > 0 ? now[0] : NoSymbol;
    XFree(now);
    ASSERT_EQ(first_symbol, letters[i]) << "key code " << int(codes[i]);
  }
  shell_output("xdotool windowfocus --sync " + app.window);
  for (KeyCode code : codes) {
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
  }
  XSync(d, False);
  EXPECT_TRUE(see("run/start: \x81\x82\xE1\x9C"));
  XCloseDisplay(d);
}

// ---- modifiers let go out of the program's sight ----------------------------------------------------

namespace modifiers {

void key_event(Display* d, KeySym key, bool press) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), press ? True : False, CurrentTime);
  XSync(d, False);
}

void focus_to(Display* d, Window w) {
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// Moves the pointer to the middle of the window, as a user's mouse would.
void pointer_to(Display* d, Window w) {
  XWindowAttributes a{};
  int x = 0, y = 0;
  Window child = 0;
  if (XGetWindowAttributes(d, w, &a))
    XTranslateCoordinates(d, w, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSync(d, False);
}

// Presses and lets go each key in turn.
void keys_type(Display* d, std::initializer_list<KeySym> keys) {
  for (KeySym k : keys) {
    key_event(d, k, true);
    key_event(d, k, false);
  }
}

}  // namespace modifiers

// A modifier pressed in the window and let go where the program cannot see
// the release as the key it is: in another window (what Alt+Tab does), or
// over another window where the focus follows the pointer (the server's own
// way with no window manager: the window sees the pointer come and go, never
// a focus change; the keys are typed with the pointer back over it), or
// inside a chord with another modifier, whose shift level gives the key
// another name (with Shift held X names the left Alt key Meta_L, and with a
// layout switch on Alt+Shift or Ctrl+Shift, ISO_Next_Group). Afterwards
// the modifier is up: letters, Tab and Return typed at the start prompt are
// plain ones (no Alt to swallow them or switch to full screen, no Ctrl to
// make them control characters, no Shift to make Tab a back tab), the
// answer shows as typed and the prompt comes again, in a window still 640
// by 400.
TEST_F(SessionWindow, AModifierLetGoOutOfTheProgramsSightIsUpAfterwards) {
  using namespace modifiers;
  enum Way { IN_ANOTHER_WINDOW, OVER_ANOTHER_WINDOW, IN_A_CHORD };
  const struct {
    const char* name;
    KeySym modifier;
    Way way;
    KeySym partner;          // the chord's other modifier, pressed second and let go last
    const char* xkb_option;  // the keyboard layout's option, "" none
  } rows[] = {
      {"Alt", XK_Alt_L, IN_ANOTHER_WINDOW, 0, ""},
      {"Ctrl", XK_Control_L, IN_ANOTHER_WINDOW, 0, ""},
      {"Shift", XK_Shift_L, IN_ANOTHER_WINDOW, 0, ""},
      {"Alt", XK_Alt_L, OVER_ANOTHER_WINDOW, 0, ""},
      {"Ctrl", XK_Control_L, OVER_ANOTHER_WINDOW, 0, ""},
      {"Shift", XK_Shift_L, OVER_ANOTHER_WINDOW, 0, ""},
      {"Alt", XK_Alt_L, IN_A_CHORD, XK_Shift_L, ""},
      {"Alt", XK_Alt_L, IN_A_CHORD, XK_Shift_L, "grp:alt_shift_toggle"},
      {"Shift", XK_Shift_L, IN_A_CHORD, XK_Alt_L, "grp:alt_shift_toggle"},
      {"Ctrl", XK_Control_L, IN_A_CHORD, XK_Shift_L, "grp:ctrl_shift_toggle"},
  };
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // The other window: without a window manager, the focus goes where it is set.
  const Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 700, 500, 100, 100, 0, 0, 0);
  XMapWindow(d, other);
  XSync(d, False);
  ASSERT_TRUE(wait_until([&] { return viewable(d, other); }, 10000));
  for (const auto& row : rows) {
    const char* const ways[] = {" let go in another window",
                                " let go over another window, the focus following the pointer",
                                " let go inside a chord"};
    SCOPED_TRACE(std::string(row.name) + ways[row.way] +
                 (*row.xkb_option ? std::string(" with ") + row.xkb_option : std::string()));
    shell_output(std::string("setxkbmap -option '' -option '") + row.xkb_option + "'");
    const std::string layout = shell_output("setxkbmap -query");
    if (*row.xkb_option)
      ASSERT_NE(layout.find(std::string("options:    ") + row.xkb_option + "\n"), std::string::npos) << layout;
    else
      ASSERT_EQ(layout.find("options:"), std::string::npos) << layout;
    start(OVR_APP_BINARY, "OvrinOS Vazir Irovava");
    ASSERT_TRUE(see("run/start: "));
    const Window window = Window(std::stoul(app.window));
    if (row.way == OVER_ANOTHER_WINDOW) {
      // The keys go to the window under the pointer.
      focus_to(d, PointerRoot);
      pointer_to(d, window);
      key_event(d, row.modifier, true);
      pointer_to(d, other);
      key_event(d, row.modifier, false);
      pointer_to(d, window);
      keys_type(d, {XK_a, XK_b, XK_c, XK_Tab, XK_d, XK_Return});
    } else {
      focus_to(d, window);
      key_event(d, row.modifier, true);
      if (row.way == IN_ANOTHER_WINDOW) {
        focus_to(d, other);
        key_event(d, row.modifier, false);
        focus_to(d, window);
      } else {
        key_event(d, row.partner, true);
        key_event(d, row.modifier, false);
        key_event(d, row.partner, false);
      }
      answer("abc\td");
    }
    if (!see("run/start: abc     d")) {
      app_kill(&app);
      continue;
    }
    // The answer's row, and the prompt again on the next one.
    const bool asked_again = wait_until([&] {
      last_screen = app_screen(app);
      for (size_t i = 0; i + 1 < last_screen.size(); i++)
        if (last_screen[i].rfind("run/start: abc     d", 0) == 0) return last_screen[i + 1].rfind("run/start: ", 0) == 0;
      return false;
    }, 10000);
    std::string dump;
    for (const std::string& line : last_screen) dump += "|" + line + "|\n";
    EXPECT_TRUE(asked_again) << "no new prompt after the answer; the screen:\n" << dump;
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(d, window, &a));
    EXPECT_EQ(a.width, 640);
    EXPECT_EQ(a.height, 400);
    app_kill(&app);
  }
  XDestroyWindow(d, other);
  XCloseDisplay(d);
}

TEST_F(SessionWindow, BrowserAndGamePaths) {
  // Each walk: the start command, the password, the second menu, then the
  // app's answers with what each must bring up, and the end pause.
  struct Walk {
    std::vector<std::pair<std::string, std::string>> steps;  // answer, text that follows
    std::string end_key;
  } walks[] = {
      {{{"LineMode", "Website: "}, {"youtube.com", "from Harvlow"}}, "Return"},
      {{{"Game", "Enter your name: "}, {"Ada", "Hello         Ada"}, {"No", "i hate you :("}}, "x"},
  };
  for (const Walk& walk : walks) {
    start(OVR_APP_BINARY, "OvrinOS Vazir Irovava");
    ASSERT_TRUE(see("run/start: "));
    answer("qv");
    ASSERT_TRUE(see("Password: "));
    answer("qv");
    ASSERT_TRUE(see("What doing today: "));
    answer("cd");
    ASSERT_TRUE(see("What open: "));
    for (const auto& [reply, follows] : walk.steps) {
      answer(reply);
      ASSERT_TRUE(see(follows));
    }
    ASSERT_TRUE(see("Press any key to continue"));
    app_key(app, walk.end_key);
    EXPECT_EQ(app_wait_exit(&app, 10000), 0);
  }
}

// ---- end requests among external commands ----------------------------------------------------------

namespace commands {

// The marks of one run: the command's "start <ns>" as it begins and "end
// <ns>" as its last act, the program's "request <ns>" as it sees the end
// request and "exit <ns>" as it exits (realtime nanoseconds, as date +%s%N
// gives them; command_program.cpp).
struct Marks {
  std::vector<int64_t> starts, ends, requests, exits;
};

Marks marks_read(const std::string& path) {
  Marks m;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return m;
  char word[16];
  long long ns = 0;
  while (fscanf(f, "%15s %lld", word, &ns) == 2) {
    const std::string w = word;
    if (w == "start") m.starts.push_back(ns);
    if (w == "end") m.ends.push_back(ns);
    if (w == "request") m.requests.push_back(ns);
    if (w == "exit") m.exits.push_back(ns);
  }
  fclose(f);
  return m;
}

// The commands run until the test lets them go: each reads a line from the
// gate, a FIFO that the test holds open for reading and writing (so that
// neither side's open waits for the other), and a line lets one command go.
struct Gate {
  std::string path;
  int fd = -1;
};

bool gate_open(Gate* gate, const std::string& path) {
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0) return false;
  gate->path = path;
  gate->fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  return gate->fd >= 0;
}

void gate_close(Gate* gate) {
  if (gate->fd >= 0) close(gate->fd);
  gate->fd = -1;
  unlink(gate->path.c_str());
}

void gate_release(const Gate& gate, int commands) {
  const std::string lines(size_t(commands), '\n');
  ASSERT_EQ(write(gate.fd, lines.data(), lines.size()), ssize_t(lines.size()));
}

// Presses the keys in order and releases them in reverse, through the XTest
// extension (the focused window takes them at once).
void keys_press(Display* d, std::initializer_list<KeySym> keys) {
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
  for (auto k = std::rbegin(keys); k != std::rend(keys); ++k)
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *k), False, CurrentTime);
  XFlush(d);
}

// The end requests a user makes. On a PC keyboard Break is Ctrl with the
// Pause key; Ctrl+Break is Ctrl with that key's Break (its shifted) level.
struct Request {
  const char* name;
  void (*make)(Display* d, const std::string& window);
};
const Request requests[] = {
    {"Alt+F4", [](Display* d, const std::string&) { keys_press(d, {XK_Alt_L, XK_F4}); }},
    {"Break", [](Display* d, const std::string&) { keys_press(d, {XK_Control_L, XK_Pause}); }},
    {"Ctrl+Break", [](Display* d, const std::string&) { keys_press(d, {XK_Control_L, XK_Shift_L, XK_Pause}); }},
    {"close request", [](Display*, const std::string& window) { send_close_request(window); }},
};

}  // namespace commands

// A program that runs a command again and again, each command starting the
// moment the last one ends, is ended by each request: made while a command
// runs, it ends the program as that command ends, and no further command
// starts; made as a command ends, it ends the program as that command ends
// or, when the next one had started already, as that one ends. The exit has
// code 0 and comes after the last command has ended.
//
// The commands run until the test lets them go, and the one that runs when
// the request comes goes only once the program has seen the request: a
// command the program should not have started waits at its gate, where the
// test sees it, and the program cannot run on into further commands. The
// time the program takes to end is measured by its own record, from the
// later of the request and the end of its last command to its exit, which
// leaves out the test's own delays and the kernel's tearing down of the
// process: at most 30 ms with 20 busy loops beside it (the in-process
// program test holds that the end comes by wakes alone, with no wait run to
// its deadline and no sleep once the command is over), so 2 s is met only
// by a program that ends on something other than that command's end.
TEST_F(SessionWindow, EndRequestsAmongBackToBackCommandsEndWithZero) {
  using namespace commands;
  constexpr int64_t END_BOUND_MS = 2000;
  const std::string folder = test_temp_dir_make("commands");
  const std::string log = folder + "/marks.txt";
  const std::string script = folder + "/command.sh";
  const std::string gate_path = folder + "/gate";
  {
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\necho \"start $(date +%%s%%N)\" >> '%s'\nread line < '%s'\necho \"end $(date +%%s%%N)\" >> '%s'\n",
            log.c_str(), gate_path.c_str(), log.c_str());
    fclose(f);
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  }
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  for (const Request& request : requests) {
    for (bool during : {true, false}) {
      SCOPED_TRACE(std::string(request.name) + (during ? ", during a command" : ", as a command ends"));
      unlink(log.c_str());
      Gate gate;
      ASSERT_TRUE(gate_open(&gate, gate_path));
      start(OVR_COMMAND_PROGRAM, "Command Program", {script, log});
      ASSERT_TRUE(see("running commands"));
      shell_output("xdotool windowfocus --sync " + app.window);
      // Two commands run back to back, and the third waits at its gate: the
      // event thread idles through them.
      gate_release(gate, 2);
      ASSERT_TRUE(wait_until([&] { return marks_read(log).starts.size() >= 3; }, 10000));
      if (!during) {
        gate_release(gate, 1);
        ASSERT_TRUE(wait_until([&] { return marks_read(log).ends.size() >= 3; }, 10000));
      }
      request.make(d, app.window);
      if (!wait_until([&] { return !marks_read(log).requests.empty(); }, 10000)) {
        ADD_FAILURE() << "the request never reached the program";
        app_kill(&app);
        gate_close(&gate);
        continue;
      }
      // The command that runs is let go only now, and so is each command that
      // starts from here on, as long as no more have started than may: the
      // program ends, or starts a command, which waits at its gate.
      const size_t may_start = during ? 3 : 4;
      size_t let_go = 3;
      if (during) gate_release(gate, 1);
      int code = -1;
      bool failed = false;
      for (;;) {
        size_t started = 0;
        const bool moved = wait_until([&] {
          int status = 0;
          if (waitpid(app.pid, &status, WNOHANG) == app.pid) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            app.pid = -1;
            return true;
          }
          started = marks_read(log).starts.size();
          return started > let_go;
        }, 30000);
        if (app.pid < 0) break;
        failed = true;
        if (!moved) {
          ADD_FAILURE() << "the program neither ended nor started a command";
        } else if (started > may_start) {
          ADD_FAILURE() << started - 3 << " commands started after the request";
        } else {
          failed = false;
          gate_release(gate, 1);
          let_go++;
          continue;
        }
        break;
      }
      // Read before the gate closes: a command left running would then end.
      const Marks m = marks_read(log);
      app_kill(&app);
      gate_close(&gate);
      if (failed) continue;
      EXPECT_EQ(code, 0);
      EXPECT_EQ(m.starts.size(), m.ends.size()) << "the program ended before its command";
      ASSERT_EQ(m.exits.size(), 1u) << "the program did not end through its shutdown";
      EXPECT_GE(m.exits[0], m.ends.back()) << "the program ended before its last command";
      const int64_t from = std::max(m.requests[0], m.ends.back());
      EXPECT_LE((m.exits[0] - from) / 1000000, END_BOUND_MS)
          << "ms from the request or the end of the last command, whichever came later, to the exit";
    }
  }
  XCloseDisplay(d);
}

// Another program destroys the window at a prompt, through Xlib or with
// xdotool: the program ends in order with code 1 within 3 s, says why once
// on standard error, and leaves no process behind.
TEST_F(SessionWindow, WindowDestroyedByAnotherProgramEndsWithOne) {
  const std::string errors = test_temp_dir() + "/window_destroyed.txt";
  const struct {
    const char* how;
    void (*destroy)(const std::string& window);
  } ways[] = {
      {"XDestroyWindow",
       [](const std::string& window) {
         Display* d = XOpenDisplay(nullptr);
         ASSERT_NE(d, nullptr);
         XDestroyWindow(d, Window(std::stoul(window)));
         XSync(d, False);
         XCloseDisplay(d);
       }},
      {"xdotool windowclose", [](const std::string& window) { shell_output("xdotool windowclose " + window); }},
  };
  for (const auto& way : ways) {
    for (bool at_password : {false, true}) {
      SCOPED_TRACE(std::string(way.how) + (at_password ? " at the password prompt" : " at the start prompt"));
      ASSERT_TRUE(app_start(&app, OVR_APP_BINARY, {}, errors));
      ASSERT_TRUE(app_find_window(&app, "OvrinOS Vazir Irovava", 15000));
      ASSERT_TRUE(see("run/start: "));
      if (at_password) {
        answer("qv");
        ASSERT_TRUE(see("Password: "));
      }
      const pid_t group = app.pid;
      way.destroy(app.window);
      EXPECT_EQ(app_wait_exit(&app, 3000), 1);
      std::string said;
      {
        FILE* f = fopen(errors.c_str(), "r");
        char buf[4096];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) said.append(buf, n);
        if (f) fclose(f);
      }
      EXPECT_EQ(said, "the window was destroyed\n");
      // Nothing of the program's process group is left.
      EXPECT_TRUE(wait_until([&] { return kill(-group, 0) != 0 && errno == ESRCH; }, 3000));
      app_kill(&app);
    }
  }
  unlink(errors.c_str());
}

// At a process limit of 1 to 8 (threads count towards it) the program
// either shows its start screen and ends with 0 on Alt+F4, or ends by itself
// with 1 and one line that names the thread it could not start; it never
// hangs with a window that nothing ends. As root the program runs as user
// nobody (65534), whom the limit binds; as any other user the limit binds
// that user, whose own processes already count.
TEST_F(SessionWindow, AtAProcessLimitTheProgramStartsOrSaysWhichThreadCannot) {
  // A copy of the program in a folder every user may enter.
  const std::string folder = test_temp_dir_make("limit_");
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  const std::string program = folder + "/ovrinos";
  ASSERT_EQ(system(("cp '" OVR_APP_BINARY "' '" + program + "'").c_str()), 0);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const std::string errors = folder + "/errors.txt";
  const std::regex message(
      "cannot start the (arithmetic fault|lock key|timer|event|program) thread: Resource temporarily unavailable\n");
  for (int limit = 1; limit <= 8; limit++) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const std::string limited = "ulimit -u " + std::to_string(limit) + " && exec " + program;
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "bash", "-c", limited};
    if (geteuid() != 0) args = {"-c", limited};
    ASSERT_TRUE(app_start(&app, geteuid() == 0 ? "/usr/bin/setpriv" : "/bin/bash", args, errors));
    // Whichever comes first: the end of the program, or its window.
    int code = -1;
    bool window = false;
    const bool seen = wait_until(
        [&] {
          code = app_wait_exit(&app, 0);
          window = code < 0 && app_find_window(&app, "OvrinOS Vazir Irovava", 100);
          return code >= 0 || window;
        },
        30000);
    ASSERT_TRUE(seen) << "neither a window nor an end";
    if (window) {
      ASSERT_TRUE(see("run/start: "));
      app_key(app, "alt+F4");
      EXPECT_EQ(app_wait_exit(&app, 10000), 0);
    } else {
      EXPECT_EQ(code, 1);
      std::string said;
      if (FILE* f = fopen(errors.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) said.append(buf, n);
        fclose(f);
      }
      EXPECT_TRUE(std::regex_match(said, message)) << said;
    }
    app_kill(&app);
  }
}

// The dialog is a window of its own, found by its _NET_WM_NAME title.
std::string find_dialog(const std::string& title, int timeout_ms) {
  std::string id;
  wait_until(
      [&] {
        id = shell_output("for w in $(xdotool search --classname '.*'); do xprop -id $w "
                          "_NET_WM_NAME 2>/dev/null | grep -q '= \"" +
                          title + "\"$' && echo $w && break; done");
        return !id.empty();
      },
      timeout_ms);
  return id.substr(0, id.find('\n'));
}

// Presses the key in the dialog until the dialog is gone: a key that comes
// before the dialog takes input is lost, and the key is sent again only to
// a dialog that is still there a while later.
void answer_dialog(const std::string& dialog, const std::string& key) {
  std::string cmd = "xdotool windowfocus --sync " + dialog + " >/dev/null 2>&1 && xdotool key " + key;
  std::string exists = "xwininfo -id " + dialog + " >/dev/null 2>&1";
  for (int attempt = 0; attempt < 10; attempt++) {
    int rc = system(cmd.c_str());
    (void)rc;
    if (wait_until([&] { return system(exists.c_str()) != 0; }, 3000)) return;
  }
  ADD_FAILURE() << "the dialog " << dialog << " did not take the key " << key;
}

TEST_F(SessionWindow, UnhandledErrorDialogYesGoesOnNoEnds) {
  const std::string title = "Unhandled Error #5 - ovr_dialog_program";
  start(OVR_DIALOG_PROGRAM, "Dialog Program");
  std::string dialog = find_dialog(title, 15000);
  ASSERT_FALSE(dialog.empty()) << "no dialog titled " << title << "\n" << shell_output("xwininfo -root -tree");
  ASSERT_TRUE(see("before the error"));
  EXPECT_EQ(last_screen[1].find("after the error"), std::string::npos);
  answer_dialog(dialog, "Return");  // Yes: the next statement runs
  ASSERT_TRUE(see("after the error"));
  ASSERT_TRUE(see("Press any key to continue"));
  app_key(app, "space");
  EXPECT_EQ(app_wait_exit(&app, 10000), 0);

  start(OVR_DIALOG_PROGRAM, "Dialog Program");
  dialog = find_dialog(title, 15000);
  ASSERT_FALSE(dialog.empty()) << shell_output("xwininfo -root -tree");
  answer_dialog(dialog, "Escape");  // No: the program ends
  EXPECT_EQ(app_wait_exit(&app, 10000), 0);
}

TEST_F(SessionWindow, AnErrorReentersTheRoutinesHandlerOrEndsWithNinetyNine) {
  // A routine with a handler: no dialog, the handler runs with the error.
  start(OVR_DIALOG_PROGRAM, "Dialog Program", {"handler"});
  ASSERT_TRUE(see("handled error  5 at line  20"));  // numbers print with a sign place
  ASSERT_TRUE(see("handler done"));
  for (const std::string& row : last_screen) EXPECT_EQ(row.find("after the error"), std::string::npos);
  EXPECT_TRUE(find_dialog("Unhandled Error #5 - ovr_dialog_program", 500).empty());
  ASSERT_TRUE(see("Press any key to continue"));
  app_key(app, "space");
  EXPECT_EQ(app_wait_exit(&app, 10000), 0);

  // A routine that declares a handler it does not have: exit code 99.
  ASSERT_TRUE(app_start(&app, OVR_DIALOG_PROGRAM, {"no-handler"}));
  EXPECT_EQ(app_wait_exit(&app, 15000), 99);
}

// ---- the program's environment beside the threads ----------------------------------------

// The small environment program's notes of every read and write of the
// process environment, and what it found changed (see
// tests/app/env_program.cpp), in the order they began.
namespace env_notes {

struct Note {
  size_t index;
  bool write;
  std::string thread, call, name;
  bool late = false;  // once the runtime had started a thread
};

struct Notes {
  std::vector<Note> notes;
  std::string findings;  // "changed ..." and "given ..." lines
  bool full = false;
};

Notes read(const std::string& path) {
  Notes out;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return out;
  char thread[32], call[32], name[64];
  int late = 0;
  char line[600];
  while (fgets(line, sizeof line, f)) {
    const std::string text = line;
    if (text == "full\n") out.full = true;
    else if (text.rfind("changed ", 0) == 0 || text.rfind("given ", 0) == 0) out.findings += text;
    else if (sscanf(line, "read %31s %63s %d", thread, name, &late) == 3)
      out.notes.push_back({out.notes.size(), false, thread, "getenv", name, late != 0});
    else if (sscanf(line, "write %31s %31s %63s %d", thread, call, name, &late) == 4)
      out.notes.push_back({out.notes.size(), true, thread, call, name, late != 0});
    else if (sscanf(line, "write %31s %31s %d", thread, call, &late) == 3)  // clearenv: no name
      out.notes.push_back({out.notes.size(), true, thread, call, "", late != 0});
  }
  fclose(f);
  return out;
}

// The writes of the process environment once the runtime had started a
// thread: how many, and the first ten, one a line.
std::string late_writes(const Notes& n) {
  std::string out;
  size_t count = 0;
  for (const Note& w : n.notes)
    if (w.write && w.late && ++count <= 10)
      out += w.thread + " " + w.call + " " + w.name + " (note " + std::to_string(w.index) + ")\n";
  return count == 0 ? out : std::to_string(count) + " writes, the first:\n" + out;
}

// The number of files under a folder, at any depth.
size_t files_under(const std::string& folder) {
  const std::string count = shell_output("find '" + folder + "' -type f | wc -l");
  return size_t(std::strtoul(count.c_str(), nullptr, 10));
}

}  // namespace env_notes

class SessionWindowThreads : public SessionWindow {
 protected:
  // Runs the environment program to its end pause, ends it with a key and
  // reads its notes; `mode` is its second argument. The shader cache is on,
  // as a user has it, and cold: in an empty folder of its own, which its
  // writer thread fills while the program runs. The program names its
  // window only after its thousand statements, which a loaded machine and a
  // sanitizer stretch to many seconds: the waits are long, only a hang
  // reaches them, and end when the program does.
  void run_env_program(env_notes::Notes* notes, const std::string& mode = "shown") {
    const std::string folder = test_temp_dir_make("env");
    const std::string path = folder + "/notes.txt";
    AppStartOptions options;
    options.cache_home = test_temp_dir_make("env_cache");
    ASSERT_TRUE(app_start(&app, OVR_ENV_PROGRAM, {path, mode}, options));
    ASSERT_TRUE(while_running("its window", [&] { return app_find_window(&app, "Environment Program", 500); }));
    for (const char* text : {"environment as set: 300 kept", "Press any key to continue"})
      ASSERT_TRUE(while_running(text, [&] { return app_wait_screen(app, text, {}, 500, &last_screen); }))
          << "the screen:\n" << screen_dump();
    app_key(app, "space");
    ASSERT_EQ(app_wait_exit(&app, HANG_MS), 0);
    *notes = env_notes::read(path);
    ASSERT_FALSE(notes->full) << "more reads and writes than the program notes";
    ASSERT_FALSE(notes->notes.empty()) << "no notes in " << path;
    EXPECT_GT(env_notes::files_under(options.cache_home), 0u) << "the shader cache wrote nothing";
  }

  // Tries `done` until it holds, while the program runs and as long as only
  // a hang takes; false (a failure naming `what`) when the program ended
  // first or the time ran out.
  template <typename Done>
  bool while_running(const std::string& what, Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANG_MS);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      const int code = app_wait_exit(&app, 0);
      if (code != -1) {
        ADD_FAILURE() << "the program ended with exit code " << code << " before " << what;
        return false;
      }
    }
    ADD_FAILURE() << "never saw " << what;
    return false;
  }

  std::string screen_dump() const {
    std::string dump;
    for (const std::string& row : last_screen) dump += "|" + row + "|\n";
    return dump;
  }

  static constexpr int HANG_MS = 180000;
};

// The program's first statements set 600 variables, remove 300 and give 150
// a new value while start-up still makes the window and its shader cache:
// the program starts, shows its window, finds every variable as it set it,
// and ends normally. Nothing writes the process environment once the
// runtime has started its first thread, by any call (setenv, unsetenv,
// putenv, clearenv) on any thread, and the environment array, its entries
// and their texts are as they were then, after each group of statements and
// at the exit. So too for a program that starts hidden and shows its window
// only after its statements.
TEST_F(SessionWindowThreads, AProgramThatFirstSetsAndRemovesHundredsOfVariablesStartsAndRuns) {
  for (const char* mode : {"shown", "hidden"}) {
    SCOPED_TRACE(mode);
    env_notes::Notes notes;
    ASSERT_NO_FATAL_FAILURE(run_env_program(&notes, mode));
    EXPECT_EQ(env_notes::late_writes(notes), "") << "writes of the process environment beside other threads";
    EXPECT_EQ(notes.findings, "") << "the process environment changed, or the program's was not as given";
  }
}

// The program's environment starts as the process environment the program
// was given, without the settings the runtime adds for the renderer before
// its threads start; the libraries meanwhile read the process environment
// on their threads while the program runs, the window's making (DISPLAY)
// and the shader cache's writer among them.
TEST_F(SessionWindowThreads, TheEnvironmentTableIsTheGivenOneWhileTheLibrariesReadTheProcesss) {
  env_notes::Notes notes;
  ASSERT_NO_FATAL_FAILURE(run_env_program(&notes));
  EXPECT_EQ(notes.findings, "");
  size_t early_writes = 0, display_reads = 0, cache_writer_reads = 0;
  for (const env_notes::Note& n : notes.notes) {
    if (n.write) early_writes += !n.late;
    else if (n.late && n.name == "DISPLAY") display_reads++;
    else if (n.late && n.thread.find("disk$") != std::string::npos) cache_writer_reads++;  // "<program>:disk$0"
  }
  EXPECT_GT(early_writes, 0u) << "the renderer settings were not seen written";
  EXPECT_GT(display_reads, 0u) << "the window's making was not seen reading";
  EXPECT_GT(cache_writer_reads, 0u) << "the shader cache's writer was not seen reading";
}

}  // namespace
