// Runtime errors, their dialogs and the statement protocol of a translated
// routine.
#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/command_line.h"
#include "runtime/core/memory.h"
#include "runtime/core/numeric.h"
#include "runtime/core/program.h"
#include "runtime/core/statement.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/host/host.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

char arg0[] = "/opt/ovrinos/bin/ovrin";
char arg1[] = "first";
char* test_argv[] = {arg0, arg1, nullptr};

class ErrorTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    runtime_reset();
    fake_dialogs_install();
    string_engine_startup_strings();
    command_line_init(2, test_argv);
  }
  void TearDown() override { host_api_reset(); }
};

TEST_F(ErrorTest, MessageTableAndGaps) {
  struct Case {
    int32_t n;
    const char* text;
  } cases[] = {
      {0, "No error"},
      {5, "Illegal function call"},
      {11, "Unprintable error"},  // critical numbers have no dialog message
      {15, "Unprintable error"},
      {52, "Bad file name or number"},
      {60, "Unprintable error"},
      {69, "Communication-buffer overflow"},
      {76, "Path not found"},
      {77, "Unprintable error"},
      {258, "Invalid handle"},
      {259, "Unprintable error"},
      {313, "Source and destination memory have been freed"},
      {315, "_ASSERT failed (check console for description)"},
      {316, "Unprintable error"},
      {-1, "Unprintable error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(error_message_text(c.n), c.text) << c.n;
  EXPECT_EQ(string_text(error_message_get(11, 1)), "Unprintable error");
  error_code = 53;
  EXPECT_EQ(string_text(error_message_get(0, 0)), "File not found");
}

TEST_F(ErrorTest, RaiseKeepsTheFirstErrorAndMapsNonPositiveToFive) {
  struct Case {
    std::vector<int32_t> raised;
    int32_t pending;
  } cases[] = {
      {{0}, 5}, {{-3}, 5}, {{53, 9}, 53}, {{258, 0, 62}, 258}, {{77}, 77},
  };
  for (const Case& c : cases) {
    error_state_reset();
    for (int32_t n : c.raised) error_raise(n);
    EXPECT_EQ(error_pending.load(), c.pending);
    EXPECT_EQ(event_pending.load(), 1);
  }
}

// Raises n, polls at line 12 and answers the dialog with Yes.
FakeBox dialog_for(int32_t n) {
  fake_dialogs_install();
  fake_dialogs_script({HOST_ANSWER_YES});
  error_state_reset();
  error_raise(n);
  event_poll(12, 0, nullptr);
  std::vector<FakeBox> boxes = fake_dialogs_taken();
  EXPECT_EQ(boxes.size(), 1u) << n;
  EXPECT_EQ(error_pending.load(), 0);
  return boxes.empty() ? FakeBox{} : boxes[0];
}

TEST_F(ErrorTest, UnhandledErrorDialogTitlesTextsAndButtons) {
  struct Case {
    int32_t n;
    const char* title;
    const char* text;
  } cases[] = {
      {5, "Unhandled Error #5 - ovrin", "Line: 12 (in main module)\nIllegal function call\nContinue?"},
      {0, "Unhandled Error #5 - ovrin", "Line: 12 (in main module)\nIllegal function call\nContinue?"},
      {-3, "Unhandled Error #5 - ovrin", "Line: 12 (in main module)\nIllegal function call\nContinue?"},
      {53, "Unhandled Error #53 - ovrin", "Line: 12 (in main module)\nFile not found\nContinue?"},
      {258, "Unhandled Error #258 - ovrin", "Line: 12 (in main module)\nInvalid handle\nContinue?"},
      {99, "Unhandled Error #99 - ovrin", "Line: 12 (in main module)\nUnprintable error\nContinue?"},
  };
  for (const Case& c : cases) {
    FakeBox box = dialog_for(c.n);
    EXPECT_EQ(box.title, c.title);
    EXPECT_EQ(box.text, c.text);
    EXPECT_EQ(box.style, uint32_t(HOST_MB_YESNO | HOST_MB_SYSTEMMODAL));
  }
}

TEST_F(ErrorTest, DialogNamesTheProgramFileOnly) {
  struct Case {
    const char* arg0;
    const char* name;
  } cases[] = {
      {"C:\\Programs\\OVR\\ovrin.exe", "ovrin.exe"},
      {"/usr/local/bin/ovrin", "ovrin"},
      {"mixed/dir\\name", "name"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    char* argv[] = {const_cast<char*>(c.arg0), nullptr};
    command_line_init(1, argv);
    EXPECT_EQ(dialog_for(5).title, std::string("Unhandled Error #5 - ") + c.name);
  }
}

TEST_F(ErrorTest, IncludedFileLineAndName) {
  fake_dialogs_script({HOST_ANSWER_YES});
  error_raise(9);
  event_poll(40, 7, "LIB.BI");
  ASSERT_EQ(fake_dialogs_taken().size(), 1u);
  EXPECT_EQ(fake_dialogs_taken()[0].text, "Line: 7 (in LIB.BI)\nSubscript out of range\nContinue?");
  EXPECT_EQ(error_source_line_get(), 40);
  EXPECT_EQ(error_include_line_get(), 7);
  EXPECT_EQ(string_text(error_include_file_get()), "LIB.BI");
}

TEST_F(ErrorTest, FatalNumbersShowAnOkBoxAndExitWithOne) {
  fake_dialogs_echo_to_stderr(true);
  for (int32_t n = 300; n <= 315; n++) {
    std::string expected = std::string("BOX\\[Critical Error #") + std::to_string(n) +
                           " - ovrin\\|Line: 3 \\(in main module\\)\\\\n[^\\\\]*\\]";
    EXPECT_EXIT(
        {
          error_raise(n);
          event_poll(3, 0, nullptr);
          fprintf(stderr, "went on\n");
          host_real_exit(5);
        },
        testing::ExitedWithCode(1), expected)
        << n;
  }
}

TEST_F(ErrorTest, FatalBoxHasNoContinueAndUsesOk) {
  // Checked in-process: a fake exit that returns parks the thread, so run the
  // dispatch on a thread of its own.
  static std::atomic<int> exit_code{-1};
  host_api.exit_process = [](int code) { exit_code = code; };
  std::thread([] {
    error_raise(300);
    event_poll(8, 0, nullptr);
  }).detach();
  ASSERT_TRUE(wait_until([] { return exit_code.load() != -1; }));
  EXPECT_EQ(exit_code.load(), 1);
  std::vector<FakeBox> boxes = fake_dialogs_taken();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Critical Error #300 - ovrin");
  EXPECT_EQ(boxes[0].text, "Line: 8 (in main module)\nMemory region out of range");
  EXPECT_EQ(boxes[0].style, uint32_t(HOST_MB_OK));
}

// Every critical number, the fixed ones and each out-of-memory point of the
// table, shows its box and ends the process with exit code 1 (a failure, so
// a parent or a script sees one), raised even while another error is
// pending, and through the entry of the sites that know their number is
// critical. The sites that run out of memory are tested in their areas.
TEST_F(ErrorTest, CriticalNumbersEndTheProcessAtOnceWithOne) {
  struct Case {
    int32_t n;
    std::string title;
    const char* text;
  };
  std::vector<Case> cases = {
      {11, "Critical Error", "Division by zero"},
      {256, "Critical Error", "Out of stack space"},
      {257, "Critical Error #1", "Out of memory"},
      {259, "Critical Error", "Cannot find dynamic library file"},
      {260, "Critical Error", "Sub/Function does not exist in dynamic library"},
      {261, "Critical Error", "Sub/Function does not exist in dynamic library"},
      {270, "Critical Error", "_GL command called outside of SUB _GL's scope"},
      {271, "Critical Error", "END/SYSTEM called within SUB _GL's scope"},
  };
  for (int32_t n = 502; n <= 518; n++) cases.push_back({n, "Critical Error #" + std::to_string(n - 500), "Out of memory"});
  fake_dialogs_echo_to_stderr(true);
  for (const Case& c : cases) {
    EXPECT_TRUE(error_is_critical(c.n));
    EXPECT_STREQ(error_critical_title(c.n), c.title.c_str());
    const std::string expected = "BOX\\[" + c.title + "\\|" + c.text + "\\]";
    EXPECT_EXIT(
        {
          error_raise(53);
          error_raise(c.n);
          host_real_exit(5);
        },
        testing::ExitedWithCode(1), expected)
        << c.n;
    EXPECT_EXIT(
        {
          error_raise(53);
          error_critical(c.n);
        },
        testing::ExitedWithCode(1), expected)
        << c.n;
  }
  for (int32_t n : {10, 12, 255, 258, 262, 300, 501, 519}) EXPECT_FALSE(error_is_critical(n)) << n;
}

TEST_F(ErrorTest, NoAnswerRequestsTheEndAndParksTheProgramThread) {
  fake_dialogs_script({HOST_ANSWER_NO});
  static std::atomic<bool> returned{false};
  returned = false;
  std::thread([] {
    error_raise(62);
    event_poll(30, 0, nullptr);
    returned = true;
  }).detach();
  ASSERT_TRUE(wait_until([] { return (thread_done_mask.load() & THREAD_DONE_PROGRAM) != 0; }));
  EXPECT_EQ(program_exit_requested.load(), 1);
  program_stop = 1;
  host_sleep_ms(50);
  EXPECT_FALSE(returned.load());
}

TEST_F(ErrorTest, PollSuppressedPausedAndStopped) {
  EXPECT_EQ(program_stop_get(), 0);
  event_poll_suppress = 1;
  event_pending = 1;
  error_raise(5);
  event_poll(1, 0, nullptr);
  EXPECT_EQ(event_pending.load(), 1);
  EXPECT_TRUE(fake_dialogs_taken().empty());
  event_poll_suppress = 0;
  error_state_reset();

  // Paused: the poll holds the thread until the pause ends (seen sleeping
  // in the poll twice before the pause is lifted).
  program_paused = 1;
  fake_sleep_count_install();
  const uint64_t sleeps = fake_sleep_count();
  static std::atomic<bool> passed{false};
  passed = false;
  std::thread([] {
    event_poll(2, 0, nullptr);
    passed = true;
  }).detach();
  EXPECT_TRUE(wait_until([sleeps] { return fake_sleep_count() >= sleeps + 2; }));
  EXPECT_FALSE(passed.load());
  program_paused = 0;
  ASSERT_TRUE(wait_until([] { return passed.load(); }));

  // Stopped: the poll parks the thread for good.
  EXPECT_EQ(program_stop_get(), 0);
  program_stop = 1;
  EXPECT_EQ(program_stop_get(), 1);
  passed = false;
  std::thread([] {
    event_poll(3, 0, nullptr);
    passed = true;
  }).detach();
  ASSERT_TRUE(wait_until([] { return (thread_done_mask.load() & THREAD_DONE_PROGRAM) != 0; }));
  host_sleep_ms(30);
  EXPECT_FALSE(passed.load());
}

TEST_F(ErrorTest, AssertionsOnlyWhenChecked) {
  error_assert(0, nullptr, 0);
  EXPECT_EQ(error_pending.load(), 0);
  option_assert_checks = 1;
  error_assert(-1, nullptr, 0);
  EXPECT_EQ(error_pending.load(), 0);
  error_assert(0, nullptr, 0);
  EXPECT_EQ(error_pending.load(), 314);
  error_state_reset();
  option_console = 1;
  testing::internal::CaptureStdout();
  error_assert(0, string_new_literal("count must be positive"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "count must be positive\n");
  EXPECT_EQ(error_pending.load(), 315);
}

TEST_F(ErrorTest, PrologueSetsExtendedPrecision) {
  program_start_hook();
  EXPECT_EQ(host_fpu_control_get(), 0x037F);
}

// ---- the statement protocol ------------------------------------------------------
//
// A small routine written the way the translator writes the application
// routine: prologue, statements each followed by the release of its
// temporaries and a poll when an event is pending, conditions that count as
// true while an error is pending, and a handler entered by re-entry.

std::vector<std::string> trace;
StringDescriptor* var_a;
int32_t* var_n;
uint32_t mark_seen;

std::string a_text() { return string_text(var_a); }

void protocol_routine(void*) {
  program_start_hook();
  uint32_t mark = string_temp_count;
  mark_seen = mark;
  static bool made = false;
  if (!made) {
    made = true;
    var_a = string_new(0, false);
    var_n = static_cast<int32_t*>(static_pool_alloc(4));
    *var_n = 0;
  }
  if (error_jump) {
    error_jump = 0;
    host_exit(99);  // this routine declares no handler
  }

  // 10 A$ = "OVR" + "IN"
  statement_run(mark, 10, [] {
    string_assign(var_a, string_concat(string_new_literal("OVR"), string_new_literal("IN")));
  });
  trace.push_back("10 " + a_text() + " temps=" + std::to_string(string_temp_count - mark));
  // 20 N% = SQR(-1) + LOG(0): the first error wins; the rest of the statement
  // does nothing.
  statement_run(mark, 20, [] {
    double x = math_sqr(-1) + math_log(0);
    *var_n = int32_t(x);
    trace.push_back("20 pending=" + std::to_string(error_pending.load()));
  });
  // 30 DO: N% = N% + 1: A$ = A$ + "-"
  // 40 LOOP UNTIL SQR(N% - 3) > 9   (N% is 1: the test fails and leaves the loop)
  for (;;) {
    statement_run(mark, 30, [] {
      *var_n += 1;
      string_assign(var_a, string_concat(var_a, string_new_literal("-")));
    });
    if (statement_decide(mark, 40, [] { return math_sqr(double(*var_n) - 3) > 9; })) break;
  }
  trace.push_back("after loop n=" + std::to_string(*var_n) + " " + a_text());
  // 50 ERROR 62
  statement_run(mark, 50, [] { error_raise(62); });
  trace.push_back("60 not reached");
}

TEST_F(ErrorTest, StatementProtocolWithScriptedAnswers) {
  trace.clear();
  // Line 20: Yes. Line 40: Yes. Line 50: No.
  fake_dialogs_script({HOST_ANSWER_YES, HOST_ANSWER_YES, HOST_ANSWER_NO});
  core_hooks.routine = protocol_routine;
  std::thread([] { protocol_routine(nullptr); }).detach();
  ASSERT_TRUE(wait_until([] { return (thread_done_mask.load() & THREAD_DONE_PROGRAM) != 0; }));

  std::vector<std::string> expected_trace = {
      "10 OVRIN temps=0",
      "20 pending=5",
      "after loop n=1 OVRIN-",
  };
  EXPECT_EQ(trace, expected_trace);
  std::vector<FakeBox> boxes = fake_dialogs_taken();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, "Line: 20 (in main module)\nIllegal function call\nContinue?");
  EXPECT_EQ(boxes[1].text, "Line: 40 (in main module)\nIllegal function call\nContinue?");
  EXPECT_EQ(boxes[2].title, "Unhandled Error #62 - ovrin");
  EXPECT_EQ(boxes[2].text, "Line: 50 (in main module)\nInput past end of file\nContinue?");
  EXPECT_EQ(program_exit_requested.load(), 1);
  EXPECT_EQ(string_temp_count, mark_seen);
  program_stop = 1;
}

// A routine with a handler: the dispatcher re-enters it with error_jump set;
// the handler asks to resume, and the failed statement runs again.
int attempts;
void handler_routine(void*) {
  program_start_hook();
  uint32_t mark = string_temp_count;
  if (error_jump) {
    error_jump = 0;
    error_in_handler = 1;
    trace.push_back("handler code=" + std::to_string(error_code_get()) +
                    " line=" + std::to_string(int(error_line_get())));
    error_resume_request = 1;
    error_in_handler = 0;
    return;
  }
  error_handler_set = 1;
  // 10 X = SQR(attempts - 1): fails on the first attempt only.
  statement_run(mark, 10, [] {
    attempts++;
    double x = math_sqr(double(attempts) - 2);
    trace.push_back("10 attempt " + std::to_string(attempts) + " x=" + std::to_string(int(x)));
  });
}

TEST_F(ErrorTest, HandlerEntryAndResumeRunTheStatementAgain) {
  trace.clear();
  attempts = 0;
  core_hooks.routine = handler_routine;
  EXPECT_EQ(error_line_get(), 0.0);
  // The handler sees the line the routine last recorded, not the statement's
  // source line passed to the poll.
  line_last_executed = 1234;
  handler_routine(nullptr);
  std::vector<std::string> expected = {"10 attempt 1 x=0", "handler code=5 line=1234", "10 attempt 2 x=0"};
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(error_source_line_get(), 10);
  // The line stays that of the handler's entry until the next one.
  line_last_executed = 99;
  EXPECT_EQ(error_line_get(), 1234.0);
  EXPECT_TRUE(fake_dialogs_taken().empty());

  // Inside the handler an error goes to the dialog instead.
  error_in_handler = 1;
  fake_dialogs_script({HOST_ANSWER_YES});
  error_raise(9);
  event_poll(70, 0, nullptr);
  EXPECT_EQ(fake_dialogs_taken().size(), 1u);
}

TEST_F(ErrorTest, RoutineWithoutHandlerEndsWithNinetyNineOnReentry) {
  error_handler_set = 1;
  core_hooks.routine = protocol_routine;
  EXPECT_EXIT(
      {
        error_raise(5);
        event_poll(1, 0, nullptr);
      },
      testing::ExitedWithCode(99), "");
}

}  // namespace
