// Shared set-up of the text output and text screen tests: a fresh runtime
// with the 80 x 25 start-up text screen, and small helpers to print and read.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/shared_words.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/font_statement.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "runtime/screen/text_screen.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

class TextFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_text_screen_setup();  // the 80 x 25 text screen, one-shot 80 x 50 switch set
    ASSERT_EQ(error_pending.load(), 0);
  }
  void TearDown() override { runtime_reset(); }

  static ImageRecord* dest() { return image_dest; }

  static void out(const std::string& s, int nl = 0) {
    print_bytes(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()), nl);
  }

  // Screen mode change (dest, source and display become page 0).
  static void mode(int m) { screen_set(m, 0, 0, 0, 0, SCREEN_MODE_GIVEN); }

  static void at(int col, int row, int pending = 0) {
    image_cursor_put(image_dest, int16_t(col), int16_t(row), uint8_t(pending));
  }

  // The first n bytes of an image's pixels or cells, read as the program
  // thread reads what it wrote itself.
  static std::vector<uint8_t> pixel_bytes(const ImageRecord* r, size_t n) {
    std::vector<uint8_t> bytes(n);
    shared_read_by_writer(bytes.data(), r->pixels, n);
    return bytes;
  }

  // Characters of a row from column `col` on, read back through the cell
  // reader of the source image.
  static std::string read(int row, int col, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(screen_cell_read(row, col + i, 0, 0));
    return s;
  }
  static int colour(int row, int col) { return screen_cell_read(row, col, 1, 1); }
};
