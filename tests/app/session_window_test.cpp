// The real program in a real window under an X server: typed at with
// xdotool, read back from xwd screenshots, closed by a window-manager close
// request; and the error dialog of a small program on the same runtime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/session.h"
#include "tests/app/app_driver.h"
#include "tests/support/fake_host.h"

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
    ASSERT_TRUE(x_server_start(&server)) << "could not start Xvfb";
    setenv("DISPLAY", server.display.c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  }
  void TearDown() override {
    app_kill(&app);
    x_server_stop(&server);
    unsetenv("DISPLAY");
  }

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

  bool see(const std::string& text, int timeout_ms = 10000) {
    bool ok = app_wait_text(app, text, timeout_ms, &last_screen);
    if (!ok) {
      std::string dump;
      for (const std::string& row : last_screen) dump += "|" + row + "|\n";
      ADD_FAILURE() << "never saw \"" << text << "\"; the screen:\n" << dump;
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
  ASSERT_TRUE(see("run/start: "));
  EXPECT_EQ(last_screen[19].substr(0, 11), "HANDED OVER");
  EXPECT_EQ(last_screen[4].substr(0, 7), "Harvlow");  // printed from the handed cursor
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "the hand-over file is deleted";
  unlink(file.c_str());
}

TEST_F(SessionWindow, CalculatorPathToTheEndPause) {
  start(OVR_APP_BINARY, "OvrinOS Vazir Irovava");
  ASSERT_TRUE(see("run/start: "));
  EXPECT_EQ(last_screen[0].substr(0, 7), "Harvlow");
  EXPECT_EQ(last_screen[3].substr(0, 11), "Finished...");
  answer("qv");
  ASSERT_TRUE(see("Password: "));
  EXPECT_EQ(last_screen[0].substr(0, 32), "Welcome to OvrinOS Vazir Irovava");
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
  ASSERT_TRUE(see("Press any key to continue"));
  EXPECT_EQ(last_screen[24].substr(0, 25), "Press any key to continue");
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
// editor waits for a key, and at the end pause. Alt+F4 closes; Ctrl+Pause
// and Ctrl+Scroll Lock, with either Ctrl, are Break.
TEST_F(SessionWindow, CloseAndBreakKeysAtAPromptEndWithZero) {
  enum Where { START_PROMPT, PASSWORD_PROMPT, END_PAUSE };
  const struct {
    const char* key;
    Where where;
  } cases[] = {
      {"alt+F4", PASSWORD_PROMPT},
      {"alt+F4", END_PAUSE},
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
TEST_F(SessionWindow, TypedLettersShowAsTheirCodePage437Glyphs) {
  start(OVR_APP_BINARY, "OvrinOS Vazir Irovava");
  ASSERT_TRUE(see("run/start: "));
  app_key(app, "udiaeresis eacute ssharp sterling");
  EXPECT_TRUE(see("run/start: \x81\x82\xE1\x9C"));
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

}  // namespace
