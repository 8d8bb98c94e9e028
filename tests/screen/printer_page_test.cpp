// The printer page: making the page, the printer column and width, hand-over
// when full, on a form feed, after 10 idle seconds and at shutdown, a page
// image freed behind the page's back, and the print/expiry lock between the
// program thread and the event thread.
#include "runtime/screen/printer_page.h"

#include <atomic>
#include <string>
#include <thread>

#include "runtime/core/timing.h"
#include "runtime/core/traps.h"
#include "runtime/screen/key_line.h"
#include "runtime/screen/screen_hooks.h"
#include "tests/screen/text_test_support.h"
#include "tests/support/runtime_setup.h"

namespace {

// What the printer output saw.
struct OutputLog {
  std::atomic<int> calls{0};
  std::atomic<int32_t> last_handle{0};
  std::atomic<int> ink_pixels{0};         // pixels other than paper at the last hand-over
  std::atomic<int> seen_while_printing{0};  // hand-overs made while a print was marked running
};
OutputLog output_log;

int count_ink(int32_t handle) {
  const ImageRecord* r = image_record(-handle);
  if (!r || !r->in_use || !r->pixels) return -1;
  int n = 0;
  size_t bytes = image_pixel_bytes(r);
  for (size_t i = 0; i < bytes; ++i) n += r->pixels.load(i) != PRINTER_PAGE_PAPER;
  return n;
}

void fake_output(int32_t handle) {
  output_log.last_handle = handle;
  output_log.ink_pixels = count_ink(handle);
  output_log.calls.fetch_add(1);
}

class PrinterPageTest : public TextFixture {
 protected:
  void SetUp() override {
    TextFixture::SetUp();
    fake_clock_install(0);
    clock_base = 0;
    midnight_ms_at_base = 1000000;  // time_seconds() = 1000 + fake clock / 1000
    output_log.calls = 0;
    output_log.last_handle = 0;
    output_log.ink_pixels = 0;
    output_log.seen_while_printing = 0;
    screen_hooks.printer_page_output = fake_output;
    printer_page_init();
  }

  static void lprint(const std::string& s, int nl = 0) {
    printer_print_bytes(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()), nl);
  }
  static ImageRecord* page() { return image_record(-printer_page.image_handle.load()); }

  // A cell of the page shows ch: ink (colour 0) exactly where the 8x16 glyph
  // has it, paper (15) elsewhere.
  static bool cell_is(int row, int col, char ch) {
    const ImageRecord* r = page();
    const uint8_t* glyph = font_glyph(16, uint8_t(ch));
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 8; ++x) {
        uint8_t p = r->pixels.load(size_t((row - 1) * 16 + y) * 640 + size_t((col - 1) * 8 + x));
        if (p != (glyph[y * 8 + x] ? 0 : 15)) return false;
      }
    return true;
  }
  static bool cells_are(int row, int col, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i)
      if (!cell_is(row, col + int(i), s[i])) return false;
    return true;
  }
};

TEST_F(PrinterPageTest, FirstPrintMakesThePageAndLeavesTheDestination) {
  EXPECT_EQ(printer_page.image_handle.load(), 0);
  int32_t screen = image_dest_slot;
  uint16_t before = image_cells(image_dest).load(0);
  fake_clock_advance(2500);
  lprint("HELLO", 0);
  ASSERT_EQ(error_pending.load(), 0);
  ASSERT_LT(printer_page.image_handle.load(), -1);
  const ImageRecord* r = page();
  EXPECT_EQ(r->width, 640);
  EXPECT_EQ(r->height, 960);
  EXPECT_EQ(r->mode, 13);
  EXPECT_EQ(r->font, 16u);
  EXPECT_EQ(r->fg_color, 0u);
  EXPECT_EQ(r->bg_color, 15u);
  EXPECT_EQ(r->region_top, 1);
  EXPECT_EQ(r->region_bottom, 60);
  EXPECT_TRUE(cells_are(1, 1, "HELLO "));
  EXPECT_EQ(r->cursor_col.load(), 6);
  EXPECT_EQ(printer_page.column, 6);
  EXPECT_EQ(printer_page.dirty.load(), 1);
  EXPECT_DOUBLE_EQ(printer_page.last_print_time.load(), 1002.5);
  EXPECT_EQ(printer_page.printing.load(), 0);
  EXPECT_EQ(print_printer_active, 0);
  // The screen is untouched and still the destination.
  EXPECT_EQ(image_dest_slot, screen);
  EXPECT_EQ(image_cells(image_dest).load(0), before);
  EXPECT_EQ(image_dest->cursor_col.load(), 1);
  // Nothing goes to the printer before the page is full, fed or idle.
  EXPECT_EQ(output_log.calls.load(), 0);
  int32_t handle = printer_page.image_handle.load();
  printer_print_string(string_new_copy_text(" WORLD"), 1);  // the print statement's string form
  EXPECT_EQ(image_dest_slot, screen);
  EXPECT_EQ(printer_page.image_handle.load(), handle);  // made once
  EXPECT_TRUE(cells_are(1, 1, "HELLO WORLD "));
  EXPECT_EQ(printer_page.column, 1);
  EXPECT_EQ(page()->cursor_row.load(), 2);
}

// The engine's printer-line wrap, end to end through the page: a line longer
// than the printer width continues on the next line.
TEST_F(PrinterPageTest, LinesWrapAtThePrinterWidth) {
  struct Case {
    int width;          // 0: the start-up width
    int length;
    int second_line;    // characters on line 2
  } cases[] = {{0, 80, 0}, {0, 81, 1}, {0, 200, 80}, {40, 41, 1}, {255, 81, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " length " << c.length);
    printer_page_init();
    if (c.width) screen_width_set(WIDTH_KIND_PRINTER, c.width, 0, 0, 0, WIDTH_COLUMNS_GIVEN);
    ASSERT_EQ(error_pending.load(), 0);
    std::string text;
    for (int i = 0; i < c.length; ++i) text += char('a' + i % 26);
    lprint(text, 1);
    int per_line = (c.width && c.width < 80) ? c.width : 80;
    EXPECT_TRUE(cells_are(1, 1, text.substr(0, size_t(per_line))));
    if (per_line < 80) {
      EXPECT_TRUE(cell_is(1, per_line + 1, ' '));
    }
    EXPECT_TRUE(cells_are(2, 1, text.substr(size_t(per_line), size_t(c.second_line))));
    if (c.second_line < 80) {
      EXPECT_TRUE(cell_is(2, c.second_line + 1, ' '));
    }
    EXPECT_EQ(printer_page.column, 1);
  }
}

TEST_F(PrinterPageTest, PrinterColumnFunctionAcceptsZeroToThree) {
  lprint("abc", 0);
  struct Case {
    int n;
    int result;
    int error;
  } cases[] = {{0, 4, 0}, {1, 4, 0}, {3, 4, 0}, {4, 0, 5}, {-1, 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    error_state_reset();
    EXPECT_EQ(printer_column_get(c.n), c.result);
    EXPECT_EQ(int(error_pending.load()), c.error);
  }
  error_state_reset();
  // The width statement checks its range; the page keeps the last good width.
  screen_width_set(WIDTH_KIND_PRINTER, 256, 0, 0, 0, WIDTH_COLUMNS_GIVEN);
  EXPECT_EQ(int(error_pending.load()), 5);
  EXPECT_EQ(printer_page.width, 80);
}

TEST_F(PrinterPageTest, FullPageIsHandedOverThenPrintingGoesOnAtTheTop) {
  for (int i = 1; i <= 59; ++i) lprint("line " + std::to_string(i), 1);
  EXPECT_EQ(output_log.calls.load(), 0);
  EXPECT_TRUE(cells_are(59, 1, "line 59"));
  lprint("line 60", 1);  // its line end passes row 60
  EXPECT_EQ(output_log.calls.load(), 1);
  EXPECT_EQ(output_log.last_handle.load(), printer_page.image_handle.load());
  EXPECT_GT(output_log.ink_pixels.load(), 0);  // handed over before the wipe
  EXPECT_EQ(count_ink(printer_page.image_handle.load()), 0);
  EXPECT_EQ(printer_page.dirty.load(), 0);
  EXPECT_EQ(page()->cursor_row.load(), 1);
  lprint("next", 1);
  EXPECT_TRUE(cells_are(1, 1, "next "));
  EXPECT_EQ(printer_page.dirty.load(), 1);
}

// Text after a hand-over inside one print stays dirty, so it is not lost.
TEST_F(PrinterPageTest, FormFeedHandsOverAndTextAfterItStaysDirty) {
  lprint("before\f", 0);
  EXPECT_EQ(output_log.calls.load(), 1);
  EXPECT_EQ(printer_page.dirty.load(), 0);  // nothing after the feed
  EXPECT_EQ(count_ink(printer_page.image_handle.load()), 0);
  lprint("x\fafter", 1);
  EXPECT_EQ(output_log.calls.load(), 2);
  EXPECT_TRUE(cells_are(1, 1, "after "));
  EXPECT_EQ(printer_page.dirty.load(), 1);
  EXPECT_EQ(printer_page.column, 1);
  // A page that fills in the middle of a text keeps the rest dirty too.
  lprint(std::string(59, '\n') + "tail", 0);  // from row 2 past row 60
  EXPECT_EQ(output_log.calls.load(), 3);
  EXPECT_TRUE(cells_are(1, 1, "tail"));
  EXPECT_EQ(printer_page.dirty.load(), 1);
  EXPECT_TRUE(printer_page_final_handover());
  EXPECT_EQ(output_log.calls.load(), 4);
}

TEST_F(PrinterPageTest, IdlePageIsHandedOverAfterTenSeconds) {
  EXPECT_FALSE(printer_page_expire(5000.0));  // no page yet
  fake_clock_advance(1000);
  lprint("WAITING", 0);  // printed at 1001.0
  int32_t screen = image_dest_slot;
  struct Case {
    double now;
    bool handed;
  } cases[] = {{1001.0, false}, {1010.999, false}, {1011.0, true}, {1030.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(printer_page_expire(c.now), c.handed);
    EXPECT_EQ(printer_page.busy.load(), 0);
  }
  EXPECT_EQ(output_log.calls.load(), 1);
  EXPECT_GT(output_log.ink_pixels.load(), 0);
  EXPECT_EQ(printer_page.dirty.load(), 0);
  EXPECT_EQ(image_dest_slot, screen);
  // The page is wiped before it is used again: the column function and the
  // next print both start from the top.
  print_target_printer = 1;
  StringDescriptor* tab = print_tab_string(5);
  EXPECT_EQ(tab->length, 4);
  print_target_printer = 0;
  EXPECT_EQ(image_dest_slot, screen);
  EXPECT_EQ(count_ink(printer_page.image_handle.load()), 0);
  lprint("AGAIN", 0);
  EXPECT_TRUE(cells_are(1, 1, "AGAIN "));
  EXPECT_EQ(printer_page.dirty.load(), 1);
  // A clock earlier than the last print (midnight) counts by its distance.
  EXPECT_TRUE(printer_page_expire(1001.0 - 10.0));
  EXPECT_EQ(output_log.calls.load(), 2);
}

TEST_F(PrinterPageTest, ShutdownHandsOverADirtyPageWithoutWipingIt) {
  EXPECT_FALSE(printer_page_final_handover());
  lprint("LAST WORDS", 1);
  EXPECT_TRUE(printer_page_final_handover());
  EXPECT_EQ(output_log.calls.load(), 1);
  EXPECT_TRUE(cells_are(1, 1, "LAST WORDS"));
  EXPECT_FALSE(printer_page_final_handover());  // clean now
  EXPECT_EQ(output_log.calls.load(), 1);
}

TEST_F(PrinterPageTest, ColumnFunctionsMakeThePageAndComputeOnIt) {
  print_target_printer = 1;
  StringDescriptor* tab = print_tab_string(10);
  ASSERT_LT(printer_page.image_handle.load(), -1);
  EXPECT_EQ(tab->length, 9);
  lprint(std::string(30, 'c'), 0);  // printer column 31, the screen stays at 1
  tab = print_tab_string(40);
  EXPECT_EQ(tab->length, 9);
  StringDescriptor* spaces = print_spaces_string(60);  // 50 columns left on the page line
  EXPECT_EQ(spaces->length, 11);                        // CR and the 10 that do not fit
  EXPECT_EQ(spaces->data[0], '\r');
  print_target_printer = 0;
  tab = print_tab_string(40);  // the screen
  EXPECT_EQ(tab->length, 39);
}

// A program reset frees every program image, the printer page's included.
// The page must not be written or handed over through the stale handle.
TEST_F(PrinterPageTest, PageFreedByTheResetIsMadeAgain) {
  lprint("OLD", 1);
  int32_t old_handle = printer_page.image_handle.load();
  image_free_user_all();
  int32_t other = image_new(640, 960, 13, 1);  // takes the freed slot
  ASSERT_EQ(other, old_handle);
  ImageRecord* o = image_record(-other);
  EXPECT_FALSE(printer_page_expire(1e6));  // the stale page is not handed over
  EXPECT_FALSE(printer_page_final_handover());
  EXPECT_EQ(output_log.calls.load(), 0);
  lprint("NEW", 1);
  ASSERT_EQ(error_pending.load(), 0);
  EXPECT_NE(printer_page.image_handle.load(), other);
  EXPECT_TRUE(cells_are(1, 1, "NEW "));
  for (size_t i = 0; i < image_pixel_bytes(o); ++i)
    ASSERT_EQ(o->pixels.load(i), 0) << "the other image was written at byte " << i;
}

TEST_F(PrinterPageTest, ReleaseHandsOverAndFreesThePage) {
  printer_page_release();  // no page: nothing
  EXPECT_EQ(output_log.calls.load(), 0);
  lprint("KEEP ME", 1);
  int32_t handle = printer_page.image_handle.load();
  printer_page_release();
  EXPECT_EQ(output_log.calls.load(), 1);
  EXPECT_GT(output_log.ink_pixels.load(), 0);
  EXPECT_FALSE(image_slot_in_use(-handle));
  EXPECT_EQ(printer_page.image_handle.load(), 0);
  EXPECT_EQ(printer_page.dirty.load(), 0);
  image_free_user_all();  // the reset that follows finds nothing of the page's
  lprint("AFTER", 1);
  EXPECT_TRUE(cells_are(1, 1, "AFTER "));
}

TEST_F(PrinterPageTest, PendingErrorPrintsNothing) {
  error_raise(ERR_OVERFLOW);
  lprint("nothing", 1);
  printer_print_string(string_new_copy_text("nothing"), 1);
  EXPECT_EQ(printer_page.image_handle.load(), 0);
  EXPECT_EQ(printer_column_get(9), 0);
  EXPECT_EQ(int(error_pending.load()), int(ERR_OVERFLOW));
}

// A page clear while printing redraws the function-key line on page 0; the
// line's characters must not count as printer output nor move page 0.
TEST_F(PrinterPageTest, KeyLineRedrawDuringAFullPageLeavesBothIntact) {
  traps_init();
  key_trap_defaults_set();
  keyline_init();
  keyline_on();
  // A printer narrower than the screen row: the line's 80 blanks would pass
  // its width if they counted as printer output.
  screen_width_set(WIDTH_KIND_PRINTER, 40, 0, 0, 0, WIDTH_COLUMNS_GIVEN);
  const SharedMem<uint16_t> cells = image_cells(image_dest);
  std::string row25, row1;
  for (int c = 0; c < 80; ++c) row25 += char(cells.load(24 * 80 + c) & 0xFF);
  for (int i = 0; i < 60; ++i) lprint("p" + std::to_string(i), 1);
  EXPECT_EQ(output_log.calls.load(), 1);
  EXPECT_EQ(printer_page.dirty.load(), 0);  // the fresh page holds nothing yet
  EXPECT_EQ(printer_page.column, 1);
  lprint("abc", 0);
  EXPECT_EQ(printer_page.column, 4);
  EXPECT_TRUE(cells_are(1, 1, "abc "));
  std::string after;
  for (int c = 0; c < 80; ++c) after += char(cells.load(24 * 80 + c) & 0xFF);
  EXPECT_EQ(after, row25);
  EXPECT_EQ(cells.load(0), TEXT_CELL_BLANK);  // page 0 did not scroll
  EXPECT_EQ(image_dest->cursor_row.load(), 1);
  keyline_init();
  key_trap_defaults_set();
  screen_keyline_redraw_hook = nullptr;
}

// The program thread prints while the event thread runs the expiry: every
// hand-over happens while no print runs, and nothing printed is lost.
class PrinterPageThreads : public PrinterPageTest {};

std::thread::id program_thread_id;

// Hand-overs of the event thread must find no print running and the page
// marked busy (the program thread's own page-full hand-overs run inside its
// print).
void threads_output(int32_t handle) {
  if (std::this_thread::get_id() != program_thread_id &&
      (printer_page.printing.load() || !printer_page.busy.load()))
    output_log.seen_while_printing.fetch_add(1);
  fake_output(handle);
}

TEST_F(PrinterPageThreads, PrintingAndExpiryTakeTurns) {
  screen_hooks.printer_page_output = threads_output;
  program_thread_id = std::this_thread::get_id();
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread event([&] {
    while (!stop.load()) {
      printer_page_expire(1e9);  // every dirty page has waited long enough
      rounds.fetch_add(1);
      std::this_thread::yield();
    }
  });
  int prints = 0;
  while (output_log.calls.load() < 20 && prints < 200000) {
    lprint("x", 1);
    ++prints;
  }
  stop = true;
  event.join();
  EXPECT_GE(output_log.calls.load(), 20);
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(output_log.seen_while_printing.load(), 0);
  EXPECT_EQ(printer_page.printing.load(), 0);
  EXPECT_EQ(printer_page.busy.load(), 0);
  // What the last expiry did not take is still dirty and reaches the printer.
  lprint("end", 1);
  EXPECT_TRUE(printer_page_final_handover());
  EXPECT_EQ(error_pending.load(), 0);
}

}  // namespace
