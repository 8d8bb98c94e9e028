// The console window of a console program over a recorded terminal: the
// console image made at start-up, printing to it, title, cursor and show,
// console input events with the key code and mouse state, the console's
// sleep and end-of-program waits, the assertion text; and the decoder of a
// terminal's input bytes.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/timing.h"
#include "runtime/display/console.h"
#include "runtime/display/display_hooks.h"
#include "runtime/display/mouse.h"
#include "runtime/host/host_console.h"
#include "runtime/screen/image.h"
#include "runtime/display/line_input.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_hooks.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "runtime/screen/text_screen.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

// ---- a recorded terminal ------------------------------------------------------------------------

struct Terminal {
  // Every write lands here as raw text, and each title, cursor, clear and attribute call appears
  // as a bracketed word, so one string comparison checks both the order and the content of what
  // the console sent.
  std::string out;                       // what was written, escapes as words
  std::deque<HostConsoleEvent> input;    // events to deliver
  // Counts t_flush calls; the sleep test expects exactly three in its first part.
  int32_t flushes = 0;
  // t_write moves only column (by the byte count, or back to 0 on a newline) and never row;
  // t_cursor_set moves both.
  int32_t column = 0, row = 0;           // cursor
  int32_t columns = 80, rows = 25;
  // t_present answers with this; the end-wait test clears it to model a program with no terminal.
  bool present = true;
  std::vector<int32_t> read_timeouts;
};
// A single global, because host_console_api holds plain function pointers with no context; SetUp
// replaces it with a fresh Terminal before every test.
Terminal term;

bool t_present() { return term.present; }
// With newline set, "hello" appends "hello\n" and leaves column 0, which is how the start-up
// test's expected string begins.
void t_write(const uint8_t* text, size_t length, bool newline) {
  term.out.append(reinterpret_cast<const char*>(text), length);
  term.column += int32_t(length);
  if (newline) {
    term.out += "\n";
    term.column = 0;
  }
}
void t_title(const char* title) { term.out += std::string("<title ") + title + ">"; }
void t_cursor_show(bool visible) { term.out += visible ? "<cursor on>" : "<cursor off>"; }
bool t_cursor_get(int32_t* c, int32_t* r) {
  *c = term.column;
  *r = term.row;
  return true;
}
void t_cursor_set(int32_t c, int32_t r) {
  term.column = c;
  term.row = r;
  term.out += "<at " + std::to_string(c) + "," + std::to_string(r) + ">";
}
bool t_size(int32_t* c, int32_t* r) {
  *c = term.columns;
  *r = term.rows;
  return true;
}
void t_clear() { term.out += "<clear>"; }
void t_attr(int32_t a) { term.out += "<attr " + std::to_string(a) + ">"; }
void t_flush() { term.flushes++; }
// Records the timeout, then hands out queued events in order. With nothing queued it returns
// false.
bool t_read(HostConsoleEvent* ev, int32_t timeout_ms) {
  term.read_timeouts.push_back(timeout_ms);
  if (term.input.empty()) {
    // On an empty queue, a positive timeout moves the fake clock forward by that timeout, so timed
    // console waits finish without real time passing; a timeout of zero or less leaves the clock
    // alone.
    if (timeout_ms > 0) fake_clock_advance(uint32_t(timeout_ms));
    return false;
  }
  *ev = term.input.front();
  term.input.pop_front();
  return true;
}
// Always -1: this terminal offers no character through this hook.
int32_t t_char() { return -1; }
bool t_owned() { return true; }

// A nonzero release marks the key as let go; the input test shows key(30, 1) arriving as key code
// -30.
HostConsoleEvent key(int32_t scan, int32_t release = 0) {
  HostConsoleEvent e{};
  e.kind = HOST_CONSOLE_KEY;
  e.scan_code = scan;
  e.release = release;
  return e;
}
HostConsoleEvent mouse(int32_t col, int32_t row, int32_t buttons) {
  HostConsoleEvent e{};
  e.kind = HOST_CONSOLE_MOUSE;
  e.column = col;
  e.row = row;
  e.buttons = buttons;
  return e;
}
// A value-initialised event, which console_input_read reports as 0, meaning neither a key nor a
// mouse event.
HostConsoleEvent other() { return HostConsoleEvent{}; }

class Console : public ::testing::Test {
 protected:
  // The text screen is set up and the console state cleared before the hooks point at the fresh
  // terminal, and the fake clock starts at 1000 so tests can measure elapsed time as a difference.
  void SetUp() override {
    runtime_text_screen_setup();
    console_state_reset();
    term = Terminal{};
    // Aggregate initialisation is positional, so these thirteen functions must stay in the same
    // order as the members of the host console API struct.
    host_console_api = {t_present, t_write, t_title, t_cursor_show, t_cursor_get, t_cursor_set, t_size,
                        t_clear,   t_attr,  t_flush, t_read,        t_char,       t_owned};
    fake_clock_install(1000);
  }
  // Puts back every hook and option the tests change, so a later test or suite does not find
  // console routing still in place.
  void TearDown() override {
    host_console_api_reset();
    core_hooks = {};
    screen_hooks = {};
    mouse_console_state_hook = nullptr;
    input_console_read_char = nullptr;
    option_console = 0;
    option_assert_checks = 0;
  }
  // A console program as start-up makes it: the display's hooks, then the
  // console.
  void console_program() {
    // option_console must be set before both calls; the first test shows console_startup leaving
    // console_image at -1 without it.
    option_console = 1;
    display_hooks_install();
    console_startup();
    // Console handles are below -1 (-1 means no console), and image_record takes the negated
    // handle. A fatal assertion here returns only from this helper, not from the calling test.
    ASSERT_LT(console_image, -1);
  }
};

TEST_F(Console, NotAConsoleProgramHasNoConsole) {
  console_startup();
  EXPECT_EQ(console_image, -1);
  EXPECT_EQ(console_image_handle(), -1);
  EXPECT_EQ(console_window_show(0), 0);
  // The window has nothing to hide, so its visible flag stays 1.
  EXPECT_EQ(console_visible, 1) << "nothing to hide";
  console_title_set(heap_var("t"));
  console_echo(heap_var("echo"));
  EXPECT_EQ(term.out, "");
  // The sleep statement is not the console's either.
  EXPECT_FALSE(console_sleep(1, 1));
}

TEST_F(Console, StartUpMakesTheConsoleImageAndPrintsGoToTheTerminal) {
  int32_t screen = image_dest_get();
  console_program();
  ImageRecord* r = image_record(-console_image);
  EXPECT_TRUE(r->is_console);
  EXPECT_TRUE(r->is_text);
  EXPECT_EQ(r->width, 80);
  EXPECT_EQ(r->height, 25);
  EXPECT_EQ(console_owned, 1);
  EXPECT_EQ(image_dest_get(), screen) << "the screen stays the destination";
  EXPECT_EQ(console_image_handle(), console_image);
  // While an error is pending, console_image_handle answers -1; error_state_reset clears the error
  // before the prints that follow.
  error_raise(ERR_FILE_NOT_FOUND);
  EXPECT_EQ(console_image_handle(), -1);
  error_state_reset();

  image_dest_set(console_image);
  print_string(heap_var("hello"), 1);
  // Row 3, column 5 reaches the terminal as "<at 4,2>": the terminal is 0-based and lists the
  // column first.
  text_locate(3, 5, 0, 0, 0, 3);
  screen_clear(0, 0, 0);
  int32_t w = 0, h = 0;
  EXPECT_TRUE(screen_hooks.console_size(&w, &h));
  EXPECT_EQ(w, 80);
  EXPECT_EQ(h, 25);
  EXPECT_EQ(term.out, "hello\n<at 4,2><clear><at 0,0>");

  // The cursor functions and comma zones follow the terminal's cursor.
  term.out.clear();
  // The function results are 1-based: terminal row 7 and column 3 read as 8 and 4.
  term.column = 3;
  term.row = 7;
  EXPECT_EQ(text_cursor_row(), 8);
  EXPECT_EQ(text_cursor_column(0), 4);
  // From 0-based column 3, six spaces bring the cursor to column 9, which is column 10 counted
  // from 1.
  print_next_zone();
  EXPECT_EQ(term.out, "      ") << "spaces up to column 10";
  term.out.clear();
  // At column 71 only 9 of 80 columns remain, fewer than ten, so the zone step writes a newline
  // instead of spaces.
  term.column = 71;
  print_next_zone();
  EXPECT_EQ(term.out, "\n") << "fewer than ten columns left: a new line";
  // Row 0 keeps the current row (7), and column 9 becomes 0-based column 8.
  text_locate(0, 9, 0, 0, 0, 3);
  EXPECT_EQ(term.row, 7) << "row 0 keeps the row";
  EXPECT_EQ(term.column, 8);
  image_source_set(console_image);
  EXPECT_EQ(screen_cell_read(1, 1, 0, 0), 0) << "a terminal cannot be read back";
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(Console, EchoStartsANewLineWhenTheTextWouldNotFit) {
  console_program();
  int32_t screen = image_dest_get();
  // Column 6 plus six letters would overrun ten columns, so a newline comes first; in the later
  // call, column 2 plus three letters fits on the line.
  term.columns = 10;
  term.column = 6;
  console_echo(heap_var("abcdef"));
  EXPECT_EQ(term.out, "\nabcdef\n");
  EXPECT_EQ(image_dest_get(), screen) << "the destination is restored";
  term.out.clear();
  term.column = 2;
  console_echo(heap_var("abc"));
  EXPECT_EQ(term.out, "abc\n");
}

TEST_F(Console, AssertionTextGoesToTheConsole) {
  console_program();
  option_assert_checks = 1;
  // With assertion checks on, a false condition writes the text and a newline to the terminal and
  // leaves ERR_ASSERT_FAILED_CONSOLE pending.
  error_assert(0, heap_var("x > 0"), 1);
  EXPECT_EQ(error_pending.load(), ERR_ASSERT_FAILED_CONSOLE);
  EXPECT_EQ(term.out, "x > 0\n");
}

TEST_F(Console, ShowTitleAndCursor) {
  console_program();
  console_title_set(heap_var("My title"));
  console_window_show(0);
  EXPECT_EQ(console_visible, 0);
  console_title_set(heap_var("hidden"));  // a hidden console takes no title
  console_window_show(1);
  console_window_show(1);
  EXPECT_EQ(console_visible, 1);
  // By the expected string this call writes nothing, and the next two write off and then on: only
  // a change in visibility reaches the terminal.
  console_cursor_set(2, 150, 1);  // an out-of-range size is ignored, the cursor still changes
  console_cursor_set(1, 0, 0);
  console_cursor_set(3, 50, 1);
  EXPECT_EQ(term.out, "<title My title><cursor off><cursor on>");
}

// A terminal's font cannot be set from here: the font statement keeps only
// its first-call wait for the console, and writes nothing to the terminal.
TEST_F(Console, FontSettingWaitsOnceAndChangesNothing) {
  struct Case {
    const char* what;
    const char* face;
    int32_t pending;
    uint32_t waited_ms;
  } cases[] = {
      {"a pending error: no first call yet", "Lucida Console", ERR_OVERFLOW, 0},
      {"the first call waits 500 ms", "Lucida Console", 0, 500},
      {"later calls do not wait", "Consolas", 0, 0},
      {"nor with an empty face name", "", 0, 0},
  };
  console_program();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With an error already pending, the call neither waits nor uses up its first-call wait, so
    // the next case still waits 500 ms.
    if (c.pending) error_raise(c.pending);
    const uint32_t before = fake_clock_now();
    console_font_set(heap_var(c.face), 16);
    EXPECT_EQ(fake_clock_now() - before, c.waited_ms);
    EXPECT_EQ(error_pending.load(), c.pending);
    // The first-call wait belongs to the console, not to each case, so it is spent only once
    // across the loop because console_program runs before it.
    error_state_reset();
  }
  EXPECT_EQ(term.out, "");
}

TEST_F(Console, InputEventsKeepTheKeyCodeAndMouseState) {
  console_program();
  // The button word holds the buttons in its low bits and the wheel in its high 16 bits, as the
  // decoder's table below produces.
  term.input = {key(30, 1), mouse(4, 9, 1 | (120 << 16)), other(), key(30)};
  EXPECT_EQ(console_input_read(), 1);
  EXPECT_EQ(console_input.key_code, -30);
  EXPECT_EQ(console_input_read(), 2);
  // Terminal position 4, 9 reads as column 5, row 10: the console state counts from 1.
  EXPECT_EQ(console_input.mouse_column, 5);
  EXPECT_EQ(console_input.mouse_row, 10);
  EXPECT_EQ(console_input_read(), 0);
  // The release of key 30 comes back as 30 + 128 = 158.
  EXPECT_EQ(console_key_code_take(0, 1), 158) << "a release with the argument 0 given";
  EXPECT_EQ(console_key_code_take(0, 1), 0) << "taken";
  EXPECT_EQ(console_input_read(), 1);
  EXPECT_EQ(console_key_code_take(0, 0), 30);
  console_input.key_code = -30;
  // With the first argument 1, the stored value comes back as it is, negative for a release.
  EXPECT_EQ(console_key_code_take(1, 1), -30);

  // The mouse functions read the console's state with a console source image.
  image_source_set(console_image);
  EXPECT_EQ(mouse_x(0, 0), 5.0f);
  EXPECT_EQ(mouse_y(0, 0), 10.0f);
  EXPECT_EQ(mouse_button(1, 0, 0), 1);
  EXPECT_EQ(mouse_button(2, 0, 0), 0);
  // A wheel of 120 in the high half reads as one step.
  EXPECT_EQ(mouse_wheel(0, 0), 1);
}

TEST_F(Console, SleepOnTheConsoleEndsOnAKeyOrTheTime) {
  console_program();
  image_dest_set(console_image);
  // A mouse event does not end it; the input is flushed again after it.
  term.input = {mouse(1, 1, 0), key(57)};
  uint32_t start = fake_clock_now();
  time_sleep(5, 1);
  EXPECT_EQ(console_input.key_code, 57);
  EXPECT_EQ(term.flushes, 3) << "at the start, after the mouse event, after the key";
  EXPECT_LT(fake_clock_now() - start, 5000u);
  // Nothing comes: it ends when the time is up.
  term.flushes = 0;
  start = fake_clock_now();
  // Nothing is queued, so each t_read moves the fake clock forward by its timeout until the two
  // seconds are past; that bounds the elapsed time from 2000 to under 2200 ms with one flush at
  // the start.
  time_sleep(2, 1);
  EXPECT_GE(fake_clock_now() - start, 2000u);
  EXPECT_LT(fake_clock_now() - start, 2200u);
  EXPECT_EQ(term.flushes, 1);
  // Without a time it waits for a key.
  term.input = {other(), mouse(1, 1, 0), key(28)};
  time_sleep(0, 0);
  EXPECT_EQ(console_input.key_code, 28);
  EXPECT_TRUE(term.input.empty());
}

TEST_F(Console, EndWaitPrintsThePromptAndWaitsForAKey) {
  console_program();
  term.input = {mouse(1, 1, 0), key(1)};
  // The mouse event does not end the wait; the key does, after the prompt is written and flushed
  // once.
  console_end_wait();
  EXPECT_EQ(term.out, "\nPress any key to continue");
  EXPECT_EQ(term.flushes, 1);
  EXPECT_TRUE(term.input.empty());
  // Without a terminal nothing will come: the wait does not hang.
  term.present = false;
  console_end_wait();
}

TEST_F(Console, ColourGoesToTheTerminal) {
  console_program();
  image_dest_set(console_image);
  // The attribute the terminal receives is 14 + 16 × 1 = 30, from the two colour arguments.
  color_set(14, 1, 0, 3);
  EXPECT_EQ(term.out, "<attr 30>");
}

// ---- decoding a terminal's bytes ------------------------------------------------------------

TEST(ConsoleDecode, KeysAndMouseReports) {
  // final tells the decoder no more bytes will follow, which is what turns a lone Esc into the Esc
  // key. used 0 means the bytes are incomplete and nothing was decoded. Mouse positions come back
  // 0-based (5;7 gives 4, 6). Codes 0, 2 and 1 give the button bits 1, 2 and 4. Codes 64 and 65
  // give +120 and 0xFF88 in the high 16 bits.
  const struct {
    std::string bytes;
    bool final;
    int32_t used;
    int32_t kind, scan, column, row, buttons;
  } cases[] = {
      {"a", false, 1, HOST_CONSOLE_KEY, 30, 0, 0, 0},
      {"A", false, 1, HOST_CONSOLE_KEY, 30, 0, 0, 0},
      {"1", false, 1, HOST_CONSOLE_KEY, 2, 0, 0, 0},
      {"?", false, 1, HOST_CONSOLE_KEY, 53, 0, 0, 0},
      {" ", false, 1, HOST_CONSOLE_KEY, 57, 0, 0, 0},
      {"\r", false, 1, HOST_CONSOLE_KEY, 28, 0, 0, 0},
      {"\n", false, 1, HOST_CONSOLE_KEY, 28, 0, 0, 0},
      {"\x7F", false, 1, HOST_CONSOLE_KEY, 14, 0, 0, 0},
      {"\t", false, 1, HOST_CONSOLE_KEY, 15, 0, 0, 0},
      {"\x03", false, 1, HOST_CONSOLE_KEY, 46, 0, 0, 0},   // Ctrl+C: the C key
      {"\x1b", false, 0, 0, 0, 0, 0, 0},                    // more may follow
      {"\x1b", true, 1, HOST_CONSOLE_KEY, 1, 0, 0, 0},      // nothing followed: Esc
      {"\x1b[A", false, 3, HOST_CONSOLE_KEY, 72, 0, 0, 0},
      {"\x1b[D", false, 3, HOST_CONSOLE_KEY, 75, 0, 0, 0},
      {"\x1bOP", false, 3, HOST_CONSOLE_KEY, 59, 0, 0, 0},
      {"\x1b[3~", false, 4, HOST_CONSOLE_KEY, 83, 0, 0, 0},
      {"\x1b[6~x", false, 4, HOST_CONSOLE_KEY, 81, 0, 0, 0},
      {"\x1b[24~", false, 5, HOST_CONSOLE_KEY, 88, 0, 0, 0},
      {"\x1b[1;5C", false, 6, HOST_CONSOLE_KEY, 77, 0, 0, 0},  // Ctrl+Right: the Right key
      {"\x1b[2", false, 0, 0, 0, 0, 0, 0},                     // cut short
      {"\x1b[<0;5;7M", false, 9, HOST_CONSOLE_MOUSE, 0, 4, 6, 1},
      {"\x1b[<2;1;1M", false, 9, HOST_CONSOLE_MOUSE, 0, 0, 0, 2},   // right
      {"\x1b[<1;1;1M", false, 9, HOST_CONSOLE_MOUSE, 0, 0, 0, 4},   // middle
      {"\x1b[<64;3;2M", false, 10, HOST_CONSOLE_MOUSE, 0, 2, 1, 120 << 16},
      {"\x1b[<65;3;2M", false, 10, HOST_CONSOLE_MOUSE, 0, 2, 1, int32_t(0xFF88u << 16)},
      {"\x1b[<0;200;100", false, 0, 0, 0, 0, 0, 0},
      {"\x1b[5;10R", false, 7, HOST_CONSOLE_OTHER, 0, 0, 0, 0},   // a position report is no key
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // held starts at 0 for each case, so no case inherits button state from the one before.
    int32_t held = 0;
    HostConsoleEvent ev{};
    int32_t used = host_console_decode(reinterpret_cast<const uint8_t*>(c.bytes.data()), int32_t(c.bytes.size()),
                                       c.final, &held, &ev);
    EXPECT_EQ(used, c.used);
    // Nothing was decoded, so the event's contents are not checked.
    if (used == 0) continue;
    EXPECT_EQ(ev.kind, c.kind);
    EXPECT_EQ(ev.scan_code, c.scan);
    EXPECT_EQ(ev.release, 0);
    // Position and buttons are compared only for mouse reports; key cases leave them unchecked.
    if (c.kind == HOST_CONSOLE_MOUSE) {
      EXPECT_EQ(ev.column, c.column);
      EXPECT_EQ(ev.row, c.row);
      EXPECT_EQ(ev.buttons, c.buttons);
    }
  }
}

TEST(ConsoleDecode, HeldButtonsCarryFromReportToReport) {
  // held is shared across every feed call, so the button state carries from one report to the
  // next.
  int32_t held = 0;
  HostConsoleEvent ev{};
  auto feed = [&](const char* s) {
    return host_console_decode(reinterpret_cast<const uint8_t*>(s), int32_t(strlen(s)), false, &held, &ev);
  };
  feed("\x1b[<0;1;1M");   // left down
  // Left pressed sets bit 1 and right sets bit 2, giving 1 | 2 = 3.
  feed("\x1b[<2;1;1M");   // right down
  EXPECT_EQ(ev.buttons, 3);
  // Code 32 reports motion and leaves the held buttons as they were; position 4;4 becomes column
  // 3.
  feed("\x1b[<32;4;4M");  // motion with left held: nothing changes
  EXPECT_EQ(ev.buttons, 3);
  EXPECT_EQ(ev.column, 3);
  // The lowercase m marks a release, clearing the left bit: 3 becomes 2.
  feed("\x1b[<0;4;4m");   // left up
  EXPECT_EQ(ev.buttons, 2);
  feed("\x1b[<2;4;4m");
  EXPECT_EQ(ev.buttons, 0);
}

}  // namespace
