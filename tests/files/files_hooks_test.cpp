// The file layer's hooks into the lower layers (the string engine's binding
// hooks, the text engine's file column, the font loader's file open) and the
// close-all that the end, reset and shutdown paths call.
#include "runtime/core/core_hooks.h"
#include "runtime/core/string_ops.h"
#include "runtime/files/field.h"
#include "runtime/files/host_services.h"
#include "runtime/host/host_file.h"
#include "runtime/screen/font.h"
#include "runtime/screen/screen_hooks.h"
#include "runtime/screen/text_output.h"
#include "tests/files/file_test_support.h"

namespace {

using HooksTest = FileTest;

TEST_F(HooksTest, InstallSetsEveryHook) {
  core_hooks = {};
  screen_hooks = {};
  files_hooks_install();
  EXPECT_EQ(core_hooks.string_field_detach, &field_string_detach);
  EXPECT_EQ(core_hooks.string_field_store, &field_string_store);
  EXPECT_EQ(screen_hooks.print_file_column, &file_print_column);
  EXPECT_EQ(screen_hooks.printer_page_output, &printer_page_output);
  EXPECT_NE(screen_hooks.font_file_open, nullptr);
  EXPECT_NE(screen_hooks.font_file_size, nullptr);
  EXPECT_NE(screen_hooks.font_file_read, nullptr);
  EXPECT_NE(screen_hooks.font_file_close, nullptr);
}

TEST_F(HooksTest, CloseAllClosesEveryFile) {
  ASSERT_EQ(open_file("a", FILE_OPEN_OUTPUT, 1), 0);
  ASSERT_EQ(open_file("b", FILE_OPEN_BINARY, 70), 0);
  file_print_string(1, text_temp("kept"), 0, 0, 0);
  file_close_all();
  EXPECT_EQ(file_number_check(1), 0);
  EXPECT_EQ(file_number_check(70), 0);
  EXPECT_EQ(host_file_open_count(), 0);
  EXPECT_EQ(file_contents(path("a")), "kept");
}

// A font file that exists is opened (so a bad option word is reached and
// raises 5); a missing one fails quietly after the second try. Either way no
// file stays open, and the engine of this build loads nothing.
TEST_F(HooksTest, FontLoadOpensThroughTheRecordLayer) {
  file_put_contents(path("font.ttf"), "not really a font");
  EXPECT_EQ(font_load(text_temp(path("font.ttf")), 16, text_temp("NOPE"), 1), 0);
  EXPECT_EQ(error_take(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(font_load(text_temp(path("missing.ttf")), 16, text_temp("NOPE"), 1), -1);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(font_load(text_temp(path("font.ttf")), 16, nullptr, 0), -1);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(host_file_open_count(), 0);
  EXPECT_EQ(file_record_count, 1);  // one slot, reused by every attempt
}

}  // namespace
