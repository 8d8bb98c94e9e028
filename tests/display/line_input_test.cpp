// The input statement's line editor: line splitting, the take-back rule,
// the editor on text and graphics screens, and whole edits typed through
// the BIOS keyboard ring from a second thread. The field checks it calls
// have their own tests (tests/core/input_field_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/core_hooks.h"
#include "runtime/core/random.h"
#include "runtime/core/timing.h"
#include "runtime/core/traps.h"
#include "runtime/display/display_hooks.h"
#include "runtime/display/frame_builder.h"
#include "runtime/display/key_input.h"
#include "runtime/display/line_input.h"
#include "tests/core/input_target_support.h"
#include "tests/screen/text_test_support.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

class LineInputTest : public TextFixture {
 protected:
  void SetUp() override {
    TextFixture::SetUp();
    line_input_init();
    display_hooks_install();  // the random-seed prompt, as start-up installs it
    input_console_read_char = nullptr;
  }
  void TearDown() override {
    input_console_read_char = nullptr;
    line_input_init();
    TextFixture::TearDown();
  }

  // Points input_slots at `types.size()` fresh targets (see InputTargets).
  void targets(const std::vector<TypeDescriptor>& types) {
    targets_.make(types);
    input_slots = {targets_.address.data(), targets_.type.data(), int32_t(types.size())};
  }

  StringDescriptor* str(int i) { return targets_.str(i); }
  void expect_target(int i, const char* expect) { targets_.expect(i, expect); }

  InputTargets targets_;
};

// ---- a whole line -----------------------------------------------------------------------------

struct FieldsCase {
  const char* line;
  int32_t count;
  bool whole;
  bool valid;
  int32_t field;       // last field
  const char* text;    // its text
};

TEST_F(LineInputTest, LineSplitsIntoFieldsWithQuotesAndCommas) {
  const FieldsCase cases[] = {
      {"", 1, false, true, 1, ""},
      {"abc", 1, false, true, 1, "abc"},
      {"a,", 1, false, false, 0, nullptr},  // more fields than targets
      {"a,b", 2, false, true, 2, "b"},
      {"a,b,", 2, false, false, 0, nullptr},
      {"a,b,", 3, false, true, 3, ""},
      {"\"a,b", 1, false, true, 1, "a,b"},
      {"\"a,b\"", 1, false, true, 1, "a,b"},
      {"\"a\"x", 1, false, false, 0, nullptr},
      {"\"a\",x", 2, false, true, 2, "x"},
      {"\"a\"\"", 1, false, false, 0, nullptr},
      {"a\"b\"", 1, false, true, 1, "a\"b\""},  // a quote inside a field is ordinary
      {"x,\"", 2, false, true, 2, ""},
      {"x, \"y\"", 2, false, true, 2, " \"y\""},  // not at the field's start
      {"a,\"b", 1, true, true, 1, "a,\"b"},      // whole line
  };
  for (const FieldsCase& c : cases) {
    SCOPED_TRACE(c.line);
    InputLineFields f;
    bool ok = input_line_fields(reinterpret_cast<const uint8_t*>(c.line),
                                int32_t(std::strlen(c.line)), c.count, c.whole, &f);
    ASSERT_EQ(ok, c.valid);
    if (!ok) continue;
    EXPECT_EQ(f.field, c.field);
    EXPECT_EQ(std::string(c.line + f.start, size_t(f.length)), c.text);
  }
}

// ---- the take-back rule -------------------------------------------------------------------------

// Types keys into a bare InputEdit (owed Tab spaces typed at once, as the
// editor does) and answers the last valid line after every key.
std::vector<std::string> type_keys(InputEdit* e, const std::string& keys) {
  std::vector<std::string> lines;
  for (char k : keys) {
    input_edit_key(e, uint8_t(k));
    while (input_edit_owed_space(e)) input_edit_key(e, ' ');
    lines.emplace_back(reinterpret_cast<const char*>(e->bytes), size_t(e->valid_length));
  }
  return lines;
}

struct TakeBackCase {
  std::vector<TypeDescriptor> types;
  const char* keys;                  // \b Backspace, \t Tab
  const char* line;                  // the line after the last key
  std::vector<const char*> values;   // the targets afterwards
};

TEST_F(LineInputTest, KeysThatMakeTheLineInvalidAreTakenBack) {
  const TakeBackCase cases[] = {
      {{I16}, "32768", "3276", {"3276"}},
      {{I16}, "-32769", "-3276", {"-3276"}},
      {{I16}, "007", "0", {"0"}},
      {{I16}, "&H10000", "&H1000", {"4096"}},
      {{I16}, "&HFFFF", "&HFFFF", {"-1"}},
      {{I16}, "1a2", "12", {"12"}},
      {{I16}, "12\t3", "123", {"123"}},  // every owed space is taken back
      {{STR}, "abc\t", "abc     ", {"abc     "}},
      {{STR}, "abcdefgh\t", "abcdefgh        ", {"abcdefgh        "}},
      {{STR, STR}, "a,b\b\b", "a", {"a", ""}},
      {{STR, STR}, "a,b,c", "a,bc", {"a", "bc"}},  // the third comma is refused
      {{STR}, "a,b", "ab", {"ab"}},                // one target: no comma at all
      {{STR, STR}, "\"a,b\",c", "\"a,b\",c", {"a,b", "c"}},
      {{STR}, "\"a\"x", "\"a\"", {"a"}},
      {{LINE, I16}, "a,\"b\",c", "a,\"b\",c", {"a,\"b\",c", "0"}},
      {{SNG}, "3.402824E38", "3.402824E3", {"3402.824"}},
      {{SNG}, "3.4028236E38", "3.4028236E3", {"3402.8236"}},
      {{SNG}, "1D5", "15", {"15"}},
      {{DBL}, "1D5", "1D5", {"100000"}},
      {{I16, SNG, STR}, "12,1.5,x", "12,1.5,x", {"12", "1.5", "x"}},
      {{I16, I16}, "1,2\b\b3", "13", {"13", "0"}},
      {{I16, I16, I16}, "1,2,3\b\b\b\b", "1", {"1", "0", "0"}},
      {{I16}, "\b\b5\b", "", {"0"}},
      {{STR}, "a\a\n\x0b\x0c\x1c\x1d\x1e\x1f" "b", "ab", {"ab"}},  // ignored keys
  };
  for (const TakeBackCase& c : cases) {
    SCOPED_TRACE(std::string("keys ") + c.keys);
    targets(c.types);
    int32_t n = int32_t(c.types.size());
    for (int32_t i = 1; i <= n; ++i) input_target_clear(targets_.address[size_t(i)], targets_.type[size_t(i)]);
    InputEdit e;
    input_edit_start(&e, n, (c.types[0] & LINE) == LINE);
    input_edit_settle(&e);
    std::vector<std::string> lines = type_keys(&e, c.keys);
    EXPECT_EQ(lines.back(), c.line);
    // The line never gains more than one character a key (Tab aside).
    for (size_t k = 1; k < lines.size(); ++k) {
      size_t most = lines[k - 1].size() + (c.keys[k] == '\t' ? 8 : 1);
      EXPECT_LE(lines[k].size(), most);
    }
    for (int32_t i = 1; i <= n; ++i) expect_target(i, c.values[size_t(i - 1)]);
    input_edit_free(&e);
  }
}

TEST_F(LineInputTest, KeyOutcomesNameWhatHappened) {
  targets({I16});
  InputEdit e;
  input_edit_start(&e, 1, false);
  EXPECT_EQ(input_edit_key(&e, 8), INPUT_KEY_IGNORED);  // nothing to take back
  EXPECT_EQ(input_edit_key(&e, '1'), INPUT_KEY_TYPED);
  EXPECT_EQ(input_edit_key(&e, 'x'), INPUT_KEY_TAKEN);
  EXPECT_EQ(input_edit_key(&e, 7), INPUT_KEY_BELL);
  EXPECT_EQ(input_edit_key(&e, 9), INPUT_KEY_TAB);
  EXPECT_EQ(e.tab_owed, 7);
  EXPECT_EQ(input_edit_key(&e, 8), INPUT_KEY_BACKSPACE);
  EXPECT_EQ(input_edit_key(&e, 13), INPUT_KEY_ENTER);
  EXPECT_EQ(e.valid_length, 0);
  input_edit_free(&e);
}

// ---- the editor on the screen ----------------------------------------------------------------------

class LineEditorTest : public LineInputTest {
 protected:
  void begin() { ASSERT_TRUE(input_editor_begin(&ed_, int32_t(targets_.type.size()) - 1)); }
  void keys(const std::string& k) {
    for (char c : k) {
      input_editor_key(&ed_, uint8_t(c));
      while (input_edit_owed_space(&ed_.edit)) input_editor_key(&ed_, ' ');
    }
  }
  InputEditor ed_;
};

TEST_F(LineEditorTest, TakenBackKeysLeaveTheScreenAsItWas) {
  out("Number? ");
  at(20, 1);
  out("tail");
  at(9, 1);
  targets({I16});
  begin();
  keys("12");
  EXPECT_EQ(read(1, 1, 23), "Number? 12         tail");
  keys("x");  // echoed at column 11, then the line is redrawn without it
  EXPECT_EQ(read(1, 1, 23), "Number? 12         tail");
  EXPECT_EQ(dest()->cursor_col.load(), 11);
  keys("34567890");  // 123456 is too large: 12345 stays, the rest is refused
  EXPECT_EQ(read(1, 1, 23), "Number? 12345      tail");
  keys("\b\b");
  EXPECT_EQ(read(1, 1, 23), "Number? 123        tail");
  EXPECT_EQ(dest()->cursor_col.load(), 12);
  expect_target(1, "123");
  int32_t source_before = ed_.source_slot_saved;
  input_editor_end(&ed_, 1);
  EXPECT_EQ(dest()->cursor_row.load(), 2);
  EXPECT_EQ(dest()->cursor_col.load(), 1);
  EXPECT_EQ(image_source_slot, source_before);
}

TEST_F(LineEditorTest, TakeBackAtTheRightEdgeKeepsThePendingWrap) {
  at(78, 5);
  targets({I16});
  begin();
  keys("123");  // columns 78 to 80, pending wrap
  EXPECT_EQ(dest()->pending_wrap.load(), 1);
  keys("x");    // echoed on row 6, taken back
  EXPECT_EQ(read(6, 1, 1), " ");
  keys("4");    // the next key goes to the next row, not over column 80
  EXPECT_EQ(read(5, 78, 3), "123");
  EXPECT_EQ(read(6, 1, 1), "4");
  expect_target(1, "1234");
  input_editor_end(&ed_, 0);
}

TEST_F(LineEditorTest, RedrawReproducesScrollingOnTheBottomRow) {
  out("TOP");
  at(1, 24);
  out("> ");
  targets({STR});
  begin();
  std::string long_line(85, 'a');
  keys(long_line);  // scrolls once
  EXPECT_EQ(read(23, 1, 3), "> a");
  EXPECT_EQ(read(24, 1, 8), "aaaaaaa ");
  keys("\b\b");
  EXPECT_EQ(read(23, 1, 3), "> a");
  EXPECT_EQ(read(24, 1, 8), "aaaaa   ");
  EXPECT_EQ(read(1, 1, 3), "   ");  // TOP scrolled away in the redraw as well
  EXPECT_EQ(dest()->cursor_row.load(), 24);
  EXPECT_EQ(dest()->cursor_col.load(), 6);
  EXPECT_EQ(string_text(str(1)), std::string(83, 'a'));
  input_editor_end(&ed_, 0);
}

TEST_F(LineEditorTest, GraphicsCursorIsAnXorBlockOfTheCell) {
  mode(12);  // 640 x 480, 4 bits, font 16: cells of 8 x 16
  at(3, 2);
  targets({STR});
  begin();
  ImageRecord* r = dest();
  auto px = [r](int x, int y) { return int(r->pixels.load(size_t(y) * r->width + size_t(x))); };
  input_editor_cursor(&ed_, true);
  int fg = int(r->fg_color);
  ASSERT_NE(fg, 0);
  for (int y = 16; y < 32; ++y)
    for (int x = 16; x < 24; ++x) ASSERT_EQ(px(x, y), fg) << x << "," << y;
  EXPECT_EQ(px(15, 16), 0);
  EXPECT_EQ(px(24, 16), 0);
  EXPECT_EQ(px(16, 32), 0);
  keys("a");  // erased before the key acts, and the glyph printed
  EXPECT_EQ(ed_.cursor_drawn, 0);
  EXPECT_EQ(r->cursor_col.load(), 4);
  input_editor_cursor(&ed_, true);
  EXPECT_EQ(ed_.cursor_x, 24);
  input_editor_cursor(&ed_, false);
  for (int y = 16; y < 32; ++y)
    for (int x = 24; x < 32; ++x) ASSERT_EQ(px(x, y), 0);
  input_editor_end(&ed_, 0);
}

TEST_F(LineEditorTest, CursorOn32BitImagesIsOnePixelWideAndClipped) {
  int32_t h = image_new(20, 20, 32, 1);
  image_dest_set(h);
  dest()->fg_color = 0xFF00FF00u;
  int fw = font_table.width[dest()->font];
  int fh = font_table.height[dest()->font];
  ASSERT_EQ(fw, 8);
  dest()->cursor_col.store(3);                     // x = 16
  dest()->cursor_row.store(int16_t(16 / fh + 1));  // y = 16: the block runs past the bottom
  targets({STR});
  begin();
  input_editor_cursor(&ed_, true);
  ImageRecord* r = dest();
  auto px = [r](int x, int y) { return image_pixels32(r).load(size_t(y) * r->width + size_t(x)); };
  EXPECT_EQ(ed_.cursor_w, 1);
  EXPECT_EQ(px(16, 16), 0xFF00FF00u);
  EXPECT_EQ(px(16, 19), 0xFF00FF00u);
  EXPECT_EQ(px(17, 16), 0u);
  input_editor_cursor(&ed_, false);
  EXPECT_EQ(px(16, 16), 0u);
  input_editor_end(&ed_, 0);
}

TEST_F(LineEditorTest, BeginClearsTargetsAndRestoresTheCursorFlagAtTheEnd) {
  dest()->cursor_visible.store(0);
  uint8_t area[2] = {'x', 'y'};
  targets({I32, STR, STR, SNG});
  string_assign(str(2), string_new_copy_text("old"));
  targets_.address[3] = string_new_fixed(area, 2, false);
  begin();
  EXPECT_EQ(dest()->cursor_visible.load(), 1);
  expect_target(1, "0");
  EXPECT_EQ(string_text(str(2)), "");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area), 2), "  ");
  expect_target(4, "0");
  EXPECT_EQ(targets_.storage[4].bytes[4], SENTINEL);
  input_editor_end(&ed_, 0);
  EXPECT_EQ(dest()->cursor_visible.load(), 0);
}

TEST_F(LineInputTest, CountOutsideTheSlotsIsAnIllegalCall) {
  targets({I16});
  input_read_variables(0, 0);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  error_state_reset();
  input_read_variables(2, 0);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  error_state_reset();
  input_slots = {nullptr, nullptr, 0};
  input_read_variables(1, 0);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

TEST_F(LineInputTest, PendingErrorReturnsAtOnce) {
  targets({I16});
  error_raise(ERR_OVERFLOW);
  uint32_t before = string_temp_count;
  input_read_variables(1, 1);
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);
  EXPECT_EQ(string_temp_count, before);
  EXPECT_EQ(dest()->cursor_row.load(), 1);
}

// An error raised during the edit (a literal cannot be assigned) ends the
// statement, since no key can arrive while it is pending; the copies go.
TEST_F(LineInputTest, ErrorDuringTheEditEndsItAndFreesTheCopies) {
  targets({STR});
  targets_.address[1] = string_new_literal("fixed text");
  int32_t free_before = image_table.free_top;
  int32_t source_before = image_source_slot;
  input_read_variables(1, 1);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(image_table.free_top, free_before + 2);
  EXPECT_EQ(image_source_slot, source_before);
  EXPECT_EQ(auto_display.load(), 1);
}

// Console destinations read standard input through the console module's
// reader: no echo, and a line feed ends the line.
TEST_F(LineInputTest, ConsoleDestinationReadsTheConsoleReader) {
  static int calls;
  calls = 0;
  input_console_read_char = [] {
    static const char script[] = "4\xFF" "2\n";  // 0xFF: nothing waiting this time
    int n = calls++;
    if (n >= 4) return int32_t(-1);
    return script[n] == '\xFF' ? int32_t(-1) : int32_t(uint8_t(script[n]));
  };
  dest()->is_console = 1;
  targets({I16});
  input_read_variables(1, 1);
  dest()->is_console = 0;
  expect_target(1, "42");
  EXPECT_EQ(read(1, 1, 3), "   ");  // nothing was echoed
}

// ---- critical copies -----------------------------------------------------------------------------------

int allocations_left = 0;
void* failing_after(void* p, size_t n) {
  if (allocations_left-- <= 0) return nullptr;
  return realloc(p, n);
}

class LineInputDeathTest : public LineInputTest {};

TEST_F(LineInputDeathTest, FailedScreenCopiesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  targets({I16});
  EXPECT_EXIT(
      {
        fake_dialogs_echo_to_stderr(true);
        allocations_left = 0;  // the first copy's pixels
        image_realloc = failing_after;
        input_read_variables(1, 0);
      },
      testing::ExitedWithCode(1), "Critical Error #16");
  EXPECT_EXIT(
      {
        fake_dialogs_echo_to_stderr(true);
        allocations_left = 2;  // the first copy's pixels and palette, not the second's
        image_realloc = failing_after;
        input_read_variables(1, 0);
      },
      testing::ExitedWithCode(1), "Critical Error #17");
}

// ---- whole edits through the BIOS keyboard -----------------------------------------------------------

// Presses keys from a second thread, as the window thread does: each key
// once the BIOS ring is empty, so the ring never overflows.
class KeyFeeder {
 public:
  explicit KeyFeeder(std::vector<uint32_t> keys) : keys_(std::move(keys)) {
    thread_ = std::thread([this] { run(); });
  }
  ~KeyFeeder() {
    stop_.store(true);
    thread_.join();
  }
  bool done() const { return done_.load(); }

 private:
  static bool ring_empty() {
    return conventional_memory.load_acquire(BIOS_KEY_HEAD) ==
           conventional_memory.load_acquire(BIOS_KEY_TAIL);
  }
  void run() {
    for (uint32_t k : keys_) {
      while (!ring_empty() && !stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (stop_.load()) break;
      if (k < 256) {
        key_press_ascii(k);
        key_release_ascii(k);
      } else {
        key_press_special(k);
        key_release_special(k);
      }
    }
    done_.store(true);
  }
  std::vector<uint32_t> keys_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::vector<uint32_t> key_list(const std::string& s) {
  std::vector<uint32_t> k;
  for (char c : s) k.push_back(uint8_t(c));
  return k;
}

// ---- waiting for keys -----------------------------------------------------------------

// The editor's waits, seen through the host layer: each wait checks that no
// key is left in the ring (every waiting key was taken first) and then types
// the next burst, as fast as a paste: a whole ring's worth at once.
struct BurstTyping {
  static constexpr int32_t RING_PAIRS = 15;  // the BIOS ring holds 15 pairs
  std::string text;
  size_t typed = 0;
  int waits = 0;
  int sleeps = 0;
  int keys_left_waiting = 0;
  std::vector<uint32_t> deadlines;
};
BurstTyping burst;

bool bios_ring_empty() {
  return conventional_memory.load_acquire(BIOS_KEY_HEAD) ==
         conventional_memory.load_acquire(BIOS_KEY_TAIL);
}

void burst_type() {
  for (int32_t i = 0; i < BurstTyping::RING_PAIRS && burst.typed < burst.text.size(); i++) {
    uint8_t c = uint8_t(burst.text[burst.typed++]);
    key_press_ascii(c);
    key_release_ascii(c);
  }
}

void burst_wait(HostWakeWord* word, uint32_t seen, uint32_t deadline) {
  burst.waits++;
  burst.deadlines.push_back(deadline);
  if (!bios_ring_empty()) burst.keys_left_waiting++;
  if (word->load() != seen) return;
  if (burst.typed < burst.text.size()) {
    burst_type();  // the key cores wake the editor
  } else {
    program_stop.store(1);  // nothing more will come: end the test
    program_wake();
  }
}

void burst_sleep(uint32_t) { burst.sleeps++; }

// A paste of 200 characters, then Enter, in bursts that each fill the BIOS
// ring: the editor takes every waiting key before it waits again, so the
// ring never overflows and no key is lost; it never sleeps between keys.
TEST_F(LineInputTest, BurstOfKeysNoneLost) {
  burst = BurstTyping{};
  for (int i = 0; i < 200; i++) burst.text += char('a' + (i * 7 + i / 10) % 26);
  burst.text += '\r';
  fake_clock_install(1000);
  host_api.wait = burst_wait;
  host_api.sleep_ms = burst_sleep;
  targets({STR});
  input_read_variables(1, 0);
  host_api_reset();
  EXPECT_EQ(program_stop.load(), 0) << "Enter was never taken";
  EXPECT_EQ(string_text(str(1)), burst.text.substr(0, 200));
  EXPECT_EQ(burst.keys_left_waiting, 0);
  EXPECT_EQ(burst.sleeps, 0);
  // One wait per burst: 201 keys in bursts of 15.
  EXPECT_EQ(burst.waits, (201 + BurstTyping::RING_PAIRS - 1) / BurstTyping::RING_PAIRS);
  for (uint32_t d : burst.deadlines) EXPECT_EQ(d, HOST_WAIT_FOREVER) << "a text screen has no blinking cursor";
}

// Before a wait the editor asks for a frame at once when it has shown
// something since the last one (the caller's prompt, echoed keys), and for
// none when nothing was typed.
TEST_F(LineInputTest, EchoedKeysAskForAFrameAtOnce) {
  static std::vector<int32_t> asked;
  asked.clear();
  fake_clock_install(1000);
  host_api.wait = [](HostWakeWord* word, uint32_t, uint32_t) {
    asked.push_back(frame_build_requested.exchange(0));
    if (asked.size() == 1) {
      host_wake(word);  // woken, but no key came
    } else if (asked.size() == 2) {
      for (uint8_t c : {'a', 'b'}) {
        key_press_ascii(c);
        key_release_ascii(c);
      }
    } else {
      program_stop.store(1);
      program_wake();
    }
  };
  frame_build_requested.store(0);
  targets({STR});
  input_read_variables(1, 0);
  host_api_reset();
  EXPECT_EQ(asked, (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(string_text(str(1)), "ab");
}

// A blinking graphics cursor gives the wait a deadline: the next change of
// bit 9 of the clock, when the cursor must change; a steady one none.
TEST_F(LineInputTest, KeyWaitDeadlineFollowsTheBlinkingCursor) {
  struct Case {
    const char* name;
    int mode;
    uint32_t clock, deadline;
  } cases[] = {
      {"text page", 0, 1000, HOST_WAIT_FOREVER},
      {"4-bit graphics: steady cursor", 12, 1000, HOST_WAIT_FOREVER},
      {"32-bit image: blinks", 32, 1000, 1024},
      {"32-bit image, on the boundary", 32, 1535, 1536},
      {"32-bit image, just after it", 32, 1536, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode == 32) {
      image_dest_set(image_new(64, 64, 32, 1));
    } else {
      mode(c.mode);
    }
    burst = BurstTyping{};
    burst.text = "\r";
    fake_clock_install(c.clock);
    host_api.wait = burst_wait;
    targets({STR});
    input_read_variables(1, 0);
    host_api_reset();
    ASSERT_GE(burst.deadlines.size(), 1u);
    EXPECT_EQ(burst.deadlines[0], c.deadline);
  }
}

class LineInputThreads : public LineInputTest {};

struct EditScript {
  std::vector<TypeDescriptor> types;
  std::vector<uint32_t> keys;  // ends with Enter
  const char* visible;         // the line on screen after Enter
  std::vector<const char*> values;
};

TEST_F(LineInputThreads, TypedLinesFillTheTargets) {
  auto k = key_list;
  auto join = [](std::vector<uint32_t> a, std::vector<uint32_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const EditScript scripts[] = {
      {{STR}, k("hello\r"), "hello", {"hello"}},
      {{I16}, k("-32769\r"), "-3276", {"-3276"}},
      {{I64}, k("-9223372036854775809\r"), "-922337203685477580", {"-922337203685477580"}},
      {{U32}, k("-4294967295\r"), "4294967295", {"4294967295"}},
      {{SNG}, k("3.4028236E38\r"), "3.4028236E3", {"3402.8236"}},
      {{DBL}, k("1D5\r"), "1D5", {"100000"}},
      {{STR, I16, DBL}, k("\"a,b\",7x,-.5\r"), "\"a,b\",7,-.5", {"a,b", "7", "-0.5"}},
      {{STR}, k("ab\tc\b\r"), "ab      ", {"ab      "}},
      // arrow and function keys do nothing
      {{STR}, join(k("a"), join({KEY_LEFT, KEY_F1, KEY_DELETE, KEY_HOME}, k("b\r"))), "ab", {"ab"}},
  };
  for (const EditScript& s : scripts) {
    SCOPED_TRACE(s.visible);
    at(1, 3);
    out(std::string(79, ' '));
    at(1, 3);
    out("? ");
    targets(s.types);
    {
      KeyFeeder feeder(s.keys);
      input_read_variables(int32_t(s.types.size()), 1);
      // The editor takes Enter the moment it arrives, maybe before the
      // feeder has marked itself done.
      EXPECT_TRUE(wait_until([&] { return feeder.done(); }));
    }
    std::string v = s.visible;
    EXPECT_EQ(read(3, 3, int(v.size()) + 2), v + "  ");
    EXPECT_EQ(dest()->cursor_row.load(), 4);
    EXPECT_EQ(dest()->cursor_col.load(), 1);
    for (size_t i = 0; i < s.types.size(); ++i) expect_target(int(i) + 1, s.values[i]);
  }
}

TEST_F(LineInputThreads, SeedPromptReadsASixteenBitNumber) {
  core_hooks.random_seed_prompt = nullptr;
  random_seed(0, 7);  // no prompt installed: the state stays
  EXPECT_EQ(random_state, RANDOM_START_STATE);
  display_hooks_install();
  EXPECT_EQ(core_hooks.random_seed_prompt, &input_seed_prompt);
  void* keep_address[2] = {nullptr, nullptr};
  TypeDescriptor keep_type[2] = {0, STR};
  input_slots = {keep_address, keep_type, 1};
  {
    KeyFeeder feeder(key_list("-400009\r"));  // the last digits are refused
    random_seed(0, 0);
  }
  EXPECT_EQ(read(1, 1, 45), "Random-number seed (-32768 to 32767)? -4000  ");
  EXPECT_EQ(dest()->cursor_row.load(), 2);
  EXPECT_EQ(random_state, (RANDOM_START_STATE & 0xFFu) | ((uint32_t(-4000) & 0xFFFFu) << 8));
  // The caller's slots are kept.
  EXPECT_EQ(input_slots.address, keep_address);
  EXPECT_EQ(input_slots.type, keep_type);
}

// The shutdown, once the program thread is seen waiting for a key (the
// waits are counted; they still end at the wake).
std::thread stop_once_waiting() {
  fake_wait_install(FAKE_WAIT_BY_HAND);
  return std::thread([] {
    EXPECT_TRUE(wait_until([] { return fake_waiters() > 0; })) << "no key wait began";
    program_stop.store(1);
    program_wake();  // as the shutdown does
  });
}

TEST_F(LineInputThreads, SeedPromptKeepsTheStateWhenTheProgramStops) {
  std::thread stopper = stop_once_waiting();
  random_seed(0, 0);
  stopper.join();
  EXPECT_EQ(random_state, RANDOM_START_STATE);
}

TEST_F(LineInputThreads, ProgramStopEndsTheKeyWait) {
  targets({STR});
  std::thread stopper = stop_once_waiting();
  input_read_variables(1, 1);
  stopper.join();
  EXPECT_EQ(program_stop.load(), 1);
  EXPECT_EQ(error_pending.load(), 0);
}

// With automatic display off, the statement ends with a request for one
// more frame and returns only after the builder has answered.
TEST_F(LineInputThreads, AutoDisplayOffWaitsForOneMoreFrame) {
  auto_display.store(0);
  display_running.store(1);
  targets({STR});
  // The builder answers once the statement is seen waiting for the answer.
  fake_sleep_count_install();
  std::atomic<bool> answered{false};
  std::thread builder([&answered] {
    EXPECT_TRUE(wait_until([] { return auto_display.load() == -1; })) << "no frame was asked for";
    const uint64_t sleeps = fake_sleep_count();
    EXPECT_TRUE(wait_until([sleeps] { return fake_sleep_count() > sleeps; })) << "the statement did not wait";
    answered.store(true);
    auto_display.store(0);
  });
  int32_t seen_during = -5;
  {
    KeyFeeder feeder(key_list("x\r"));
    input_read_variables(1, 0);
    seen_during = auto_display.load();
  }
  builder.join();
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(seen_during, 0);
  EXPECT_EQ(string_text(str(1)), "x");
}

TEST_F(LineInputThreads, FrameWaitGivesUpWhenTheProgramStops) {
  auto_display.store(0);
  display_running.store(1);  // but no builder answers
  targets({STR});
  fake_sleep_count_install();
  std::thread stopper([] {
    EXPECT_TRUE(wait_until([] { return auto_display.load() == -1; })) << "no frame was asked for";
    const uint64_t sleeps = fake_sleep_count();
    EXPECT_TRUE(wait_until([sleeps] { return fake_sleep_count() > sleeps; })) << "the statement did not wait";
    program_stop.store(1);
    program_wake();  // as the shutdown does
  });
  {
    KeyFeeder feeder(key_list("\r"));
    input_read_variables(1, 0);
  }
  stopper.join();
  EXPECT_EQ(auto_display.load(), -1);
}

// Seen from the editor's key wait, where it spends the edit.
TEST_F(LineInputThreads, AutoDisplayOnDuringTheEdit) {
  auto_display.store(0);  // no display runs: nothing to wait for at the end
  targets({STR});
  static std::atomic<int32_t> during{-5};
  during.store(-5);
  burst = BurstTyping{};
  burst.text = "a\r";
  host_api.wait = [](HostWakeWord* word, uint32_t seen, uint32_t deadline) {
    if (during.load() == -5) during.store(auto_display.load());
    burst_wait(word, seen, deadline);
  };
  input_read_variables(1, 0);
  host_api_reset();
  EXPECT_EQ(during.load(), 1);
  EXPECT_EQ(auto_display.load(), 0);
  EXPECT_EQ(string_text(str(1)), "a");
}

}  // namespace
