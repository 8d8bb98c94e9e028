// The session in-process, without a window: the runtime is started as main
// starts it, the routine runs on a program thread of its own, keys go in
// through the key cores and the text page is read back cell by cell. The
// routine's thread and the test's meet only through the shared page, the key
// cores and the stop words, so the thread stage runs these under
// ThreadSanitizer too.
#include "app/session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/timing.h"
#include "runtime/display/key_input.h"
#include "runtime/display/window.h"
#include "runtime/host/host.h"
#include "runtime/program/startup.h"
#include "runtime/screen/image.h"
#include "runtime/screen/text_screen.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

// The screens the routine cleared, as they were just before each clear: the
// routine's thread adds them, the test reads them (under the lock).
std::mutex cleared_screens_lock;
std::vector<std::vector<std::string>> cleared_screens;

std::vector<std::vector<std::string>> cleared_screens_now() {
  std::lock_guard<std::mutex> lock(cleared_screens_lock);
  return cleared_screens;
}

char arg0[] = "/opt/ovrinos/ovrinos";
char* test_argv[] = {arg0, nullptr};

class SessionThreads : public testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
    fake_dialogs_install();
    runtime_static_init();
    runtime_startup(1, test_argv, ProgramHooks{program_options_apply, program_thread_entry, nullptr});
    session_variables_forget();
    {
      std::lock_guard<std::mutex> lock(cleared_screens_lock);
      cleared_screens.clear();
    }
    session_screen_clear = [](int32_t method, uint32_t colour, int32_t mask) {
      std::vector<std::string> now = lines();
      {
        std::lock_guard<std::mutex> lock(cleared_screens_lock);
        cleared_screens.push_back(std::move(now));
      }
      screen_clear(method, colour, mask);
    };
    host_thread_start(program_thread_entry, nullptr);
    ASSERT_TRUE(wait_for("run/start: "));
  }

  void TearDown() override {
    // Stop the routine wherever it waits, so the next test starts alone.
    program_stop = 1;
    program_wake();  // as the shutdown does: the key wait ends on it
    EXPECT_TRUE(wait_until([] { return (thread_done_mask.load() & THREAD_DONE_PROGRAM) != 0; }))
        << "the routine did not stop";
    host_api_reset();
  }

  // Row r (1-based) of page 0 as text.
  static std::string row(int r) {
    const ImageRecord* page = image_record(page_slot(0));
    const SharedMem<uint8_t> cells = page->pixels + ptrdiff_t(r - 1) * page->width * 2;
    std::string text;
    for (int c = 0; c < page->width; c++) text += char(cells.load(size_t(c) * 2));
    return text;
  }

  static std::vector<std::string> screen() {
    std::vector<std::string> rows;
    for (int r = 1; r <= 25; r++) rows.push_back(row(r));
    return rows;
  }

  static std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  // Waits until some row holds the text.
  static bool wait_for(const std::string& text, int timeout_ms = 30000) {
    return wait_until(
        [&] {
          for (int r = 1; r <= 25; r++)
            if (row(r).find(text) != std::string::npos) return true;
          return false;
        },
        timeout_ms);
  }

  // The rows of the screen that are not blank, trailing blanks cut.
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const std::string& r : screen())
      if (!trimmed(r).empty()) out.push_back(trimmed(r));
    return out;
  }

  // One keystroke, at typing pace: the BIOS ring holds only 15 keys, so
  // wait until the editor has taken this one.
  static void key(uint32_t code) {
    key_press_ascii(code);
    key_release_ascii(code);
    EXPECT_TRUE(wait_until([] { return bios_keyboard_empty(); })) << "key " << code << " was not taken";
  }

  // Types a line and Enter. Keys typed before the routine asks for them
  // wait in the ring for its next input, as typed-ahead keys do; a test
  // waits for what the answer shows before it looks at the screen.
  static void answer(const std::string& text) {
    for (char c : text) key(uint8_t(c));
    key(13);
  }

  // Waits until row r (1-based) reads text, trailing blanks aside.
  static bool wait_for_row(int r, const std::string& text) {
    return wait_until([&] { return trimmed(row(r)) == text; });
  }

  static bool bios_keyboard_empty() {
    return conventional_memory.load(0x41A) == conventional_memory.load(0x41C);
  }

  static bool program_ended() {
    return wait_until([] { return (thread_done_mask.load() & THREAD_DONE_PROGRAM) != 0; });
  }
};

TEST_F(SessionThreads, StartScreenAndCaseSensitiveStartCommandAndPassword) {
  std::vector<std::string> start = {"Harvlow", "Loading Complete...", "Run Complete...", "Finished...",
                                    "run/start:"};
  EXPECT_EQ(lines(), start);
  // Anything but qv asks again; the comparison keeps case and blanks.
  answer("QV");
  answer("qv ");
  ASSERT_TRUE(wait_for_row(7, "run/start:"));
  EXPECT_EQ(trimmed(row(5)), "run/start: QV");
  EXPECT_EQ(trimmed(row(6)), "run/start: qv");
  answer("qv");
  ASSERT_TRUE(wait_for("Password: "));
  EXPECT_EQ(trimmed(row(1)), "Welcome to OvrinOS Vazir Irovava");
  answer(" qv");
  answer("qv");
  ASSERT_TRUE(wait_for("What doing today: "));
  EXPECT_EQ(trimmed(row(2)), "Password:  qv");
  EXPECT_EQ(trimmed(row(3)), "Password: qv");
}

TEST_F(SessionThreads, CalculatorAddsWithoutSixteenBitWrapAndOnlyCapitalYEnds) {
  answer("qv");
  ASSERT_TRUE(wait_for("Password: "));
  answer("qv");
  ASSERT_TRUE(wait_for("What doing today: "));
  answer("cd");
  ASSERT_TRUE(wait_for("What open: "));
  EXPECT_TRUE(wait_for("cd: SuperAntivirus, Explorer, Calculator, LineMode, Writer, Game"));
  answer("Calculator");
  ASSERT_TRUE(wait_for("give me a number: "));
  answer("30000");
  answer("30000");
  ASSERT_TRUE(wait_for("exit Y/N: "));
  answer("y");
  ASSERT_TRUE(wait_for("exit Y/N: y"));
  answer("-5");
  answer("2");
  ASSERT_TRUE(wait_for("-3 "));
  answer("Y");
  ASSERT_TRUE(wait_for("Press any key to continue"));
  std::vector<std::string> expected = {
      "give me a number: 30000", "give me another number: 30000", " 60000", "exit Y/N: y",
      "give me a number: -5",    "give me another number: 2",     "-3",     "exit Y/N: Y",
  };
  std::vector<std::string> got = lines();
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + long(expected.size())), expected);
  // The sum is printed with one trailing space.
  EXPECT_EQ(row(3).substr(0, 8), " 60000  ");
  EXPECT_EQ(row(25).substr(0, 25), "Press any key to continue");
  key('x');
  EXPECT_TRUE(program_ended());
  EXPECT_EQ(program_exit_requested.load(), 1);
}

TEST_F(SessionThreads, FirstMenuAppsAndTheVpnSite) {
  struct Case {
    std::vector<std::string> answers;
    std::vector<std::string> shown;  // lines that must appear, in order
  } cases[] = {
      {{"LineModeVPN", "ovrin.os"},
       {"Welcome to VPN", "Website: ovrin.os", "This Website scanned your Pc", "your device have no Viruses"}},
      {{"SuperSuperAntivirus"}, {"Your Pc has scanned", "Viruses found: 0", "Pc is clean"}},
      {{"SuperExplorer"}, {"Welcome to the saver Version of Explorer", "Viruses: 0", "Data: 15"}},
      {{"LineModeVPN", "ovrin.com"}, {"Welcome to VPN", "Website: ovrin.com"}},
      {{"Unknown"},
       {"start Save-Mode...", "cd:LineModeVPN, SuperSuperAntivirus, SuperExplorer what open: Unknown"}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    answer("qv");
    answer("qv");
    ASSERT_TRUE(wait_for("What doing today: "));
    answer("qv");
    ASSERT_TRUE(wait_for("what open: "));
    EXPECT_TRUE(wait_for("start Save-Mode..."));
    for (const std::string& a : c.answers) answer(a);
    // The routine clears the screen at line 70 and ends: the app's lines are
    // on the screen just before that clear and gone after it.
    ASSERT_TRUE(wait_for("Press any key to continue"));
    EXPECT_EQ(lines(), std::vector<std::string>{"Press any key to continue"});
    const std::vector<std::vector<std::string>> cleared = cleared_screens_now();
    ASSERT_EQ(cleared.size(), 2u);
    const std::vector<std::string>& before = cleared[1];
    ASSERT_GE(before.size(), c.shown.size());
    EXPECT_EQ(std::vector<std::string>(before.end() - long(c.shown.size()), before.end()), c.shown);
  }
}

TEST_F(SessionThreads, SecondMenuAppsPrintTheirLines) {
  struct Case {
    std::vector<std::string> answers;
    std::vector<std::string> shown;
  } cases[] = {
      {{"SuperAntivirus"}, {"super scan finished", "no viruses found"}},
      {{"Explorer"}, {"Welcome to the Explorer", "Documents: Welcome.lo", "Music:", "pictures:"}},
      {{"Explorer "}, {}},
      {{"LineMode", "vazir.net"},
       {"about:blank", "Website: vazir.net", "official Website of OvrinOS All Versions: OvrinOS 1.0 OvrinSE"}},
      {{"LineMode", "irov.am"}, {"about:blank", "Website: irov.am", " this is the first Website"}},
      {{"LineMode", "youtube.com"},
       {"about:blank", "Website: youtube.com", "Youtube", "how to delete Viruses", "from Harvlow"}},
      {{"LineMode", "YouTube.com"}, {"about:blank", "Website: YouTube.com"}},
      // A comma would start a second field: the editor takes it back.
      {{"Writer", "some words, and more"}, {"Write: some words and more"}},
      {{"Game", "Ada", "Yes", "yes"},
       {"Welcome to the Game", "Enter your name: Ada", "Hello         Ada",
        "Its a very cool day today Yes or No: Yes", "yes its very cool lets have fun togehter:)",
        "You and your Friend playing Football", "that was cool come you back?: yes", "yay see you later"}},
      {{"Game", "Bo", "Yes", "no"},
       {"Welcome to the Game", "Enter your name: Bo", "Hello         Bo",
        "Its a very cool day today Yes or No: Yes", "yes its very cool lets have fun togehter:)",
        "You and your Friend playing Football", "that was cool come you back?: no", "oh ok bye:("}},
      {{"Game", "Cy", "No"},
       {"Welcome to the Game", "Enter your name: Cy", "Hello         Cy", "Its a very cool day today Yes or No: No",
        "i hate you :("}},
      {{"Game", "Di", "maybe"},
       {"Welcome to the Game", "Enter your name: Di", "Hello         Di",
        "Its a very cool day today Yes or No: maybe"}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    answer("qv");
    answer("qv");
    ASSERT_TRUE(wait_for("What doing today: "));
    answer("cd");
    ASSERT_TRUE(wait_for("What open: "));
    for (const std::string& a : c.answers) answer(a);
    ASSERT_TRUE(wait_for("Press any key to continue")) << c.answers[0];
    std::vector<std::string> expected = c.shown;
    expected.push_back("Press any key to continue");
    EXPECT_EQ(lines(), expected) << c.answers[0];
  }
}

TEST_F(SessionThreads, AStopRequestWhileWaitingForInputStopsTheRoutine) {
  answer("qv");
  ASSERT_TRUE(wait_for("Password: "));
  // The shutdown (as a closed window starts it) raises the stop word and an
  // event; the program thread stops at its input wait.
  program_stop = 1;
  event_pending = 1;
  program_wake();
  EXPECT_TRUE(program_ended());
  EXPECT_EQ(program_exit_requested.load(), 0);
}

TEST_F(SessionThreads, ProgramResetEmptiesVariablesAndFreesProgramImages) {
  answer("first");
  ASSERT_TRUE(wait_for("run/start: first"));
  // The reset is the program thread's: the routine stops first, and this
  // thread takes over once it has parked.
  program_stop = 1;
  event_pending = 1;
  program_wake();
  ASSERT_TRUE(program_ended());
  int32_t image = image_new(8, 8, 32, 1);
  ASSERT_LT(image, 0);
  error_handler_set = 1;
  program_variables_reset();
  EXPECT_EQ(error_handler_set.load(), 0);
  image_free(image, 1);
  EXPECT_EQ(error_pending.load(), ERR_INVALID_HANDLE);  // already freed
  error_state_reset();
}

}  // namespace
