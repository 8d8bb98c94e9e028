// The file statements: open and close, print with columns and zones, line,
// character and block reads, end of file, seek, location and locks.
#include <random>
#include <vector>

#include "runtime/core/program.h"
#include "runtime/display/key_input.h"
#include "runtime/files/file_input.h"
#include "runtime/host/host.h"
#include "tests/files/file_line_model.h"
#include "tests/files/file_test_support.h"

namespace {

using StatementTest = FileTest;

TEST_F(StatementTest, OpenErrors) {
  file_put_contents(path("there"), "x");
  mkdir(path("folder").c_str(), 0777);
  struct Case {
    const char* what;
    std::string name;
    int32_t mode, number;
    int64_t length;
    int32_t given;
    int32_t error;
  };
  const Case cases[] = {
      {"number 0", "there", FILE_OPEN_INPUT, 0, 0, 0, ERR_BAD_FILE_NUMBER},
      {"negative number", "there", FILE_OPEN_INPUT, -3, 0, 0, ERR_BAD_FILE_NUMBER},
      {"record length 0", "there", FILE_OPEN_RANDOM, 1, 0, 1, ERR_ILLEGAL_FUNCTION_CALL},
      {"record length -2", "there", FILE_OPEN_RANDOM, 1, -2, 1, ERR_ILLEGAL_FUNCTION_CALL},
      {"record length beyond a string", "there", FILE_OPEN_RANDOM, 1, int64_t(1) << 40, 1,
       ERR_ILLEGAL_FUNCTION_CALL},
      {"input of a missing file", "missing", FILE_OPEN_INPUT, 1, 0, 0, ERR_FILE_NOT_FOUND},
      {"missing folder", "none/x", FILE_OPEN_OUTPUT, 1, 0, 0, ERR_PATH_NOT_FOUND},
      {"a folder", "folder", FILE_OPEN_BINARY, 1, 0, 0, ERR_PERMISSION_DENIED},
      {"record length -1 is the default", "there", FILE_OPEN_RANDOM, 1, -1, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_file(c.name, c.mode, c.number, 0, 0, c.length, c.given), c.error) << c.what;
    file_close_all();
  }
  ASSERT_EQ(open_file("there", FILE_OPEN_INPUT, 4), 0);
  EXPECT_EQ(open_file("there", FILE_OPEN_INPUT, 4), ERR_FILE_ALREADY_OPEN);
  EXPECT_EQ(file_records[file_number_record(4)].record_length, 0);
  ASSERT_EQ(open_file("there", FILE_OPEN_RANDOM, 5, 0, 0, -1, 1), 0);
  EXPECT_EQ(file_records[file_number_record(5)].record_length, 128);
}

TEST_F(StatementTest, OpenModeLetters) {
  file_put_contents(path("f"), "abc");
  struct Case {
    const char* letter;
    int32_t error;
    uint8_t mode;
  };
  const Case cases[] = {{"R", 0, FILE_MODE_RANDOM}, {"binary", 0, FILE_MODE_BINARY},
                        {"i", 0, FILE_MODE_INPUT},  {"O", 0, FILE_MODE_OUTPUT},
                        {"a", 0, FILE_MODE_OUTPUT}, {"x", ERR_BAD_FILE_MODE, 0},
                        {"", ERR_BAD_FILE_MODE, 0}};
  for (const Case& c : cases) {
    file_put_contents(path("f"), "abc");
    file_open_mode_letter(text_temp(c.letter), 1, text_temp(path("f")), 0, 0);
    EXPECT_EQ(error_take(), c.error) << c.letter;
    if (c.error == 0) {
      EXPECT_EQ(file_records[file_number_record(1)].mode, c.mode) << c.letter;
    }
    file_close(1, 1);
  }
  // Append keeps the bytes and writes after them; output empties the file.
  file_put_contents(path("f"), "abc");
  file_open_mode_letter(text_temp("A"), 1, text_temp(path("f")), 0, 0);
  file_print_string(1, text_temp("d"), 0, 0, 0);
  file_close(1, 1);
  EXPECT_EQ(file_contents(path("f")), "abcd");
  file_open_mode_letter(text_temp("O"), 1, text_temp(path("f")), 0, 0);
  file_close(1, 1);
  EXPECT_EQ(file_contents(path("f")), "");
}

TEST_F(StatementTest, CloseOfNumbersNotOpenRaisesNothing) {
  file_close(7, 1);
  file_close(0, 1);
  file_close(-4, 1);  // a connection handle that does not exist
  EXPECT_EQ(error_take(), 0);
  file_put_contents(path("f"), "x");
  ASSERT_EQ(open_file("f", FILE_OPEN_INPUT, 3), 0);
  ASSERT_EQ(open_file("f", FILE_OPEN_BINARY, 9), 0);
  file_close(0, 0);  // not given: everything
  EXPECT_EQ(file_number_check(3), 0);
  EXPECT_EQ(file_number_check(9), 0);
}

// Printing items into a sequential file: bytes written and the column after.
TEST_F(StatementTest, PrintColumnsAndZones) {
  struct Case {
    const char* what;
    std::string before;  // printed first, without flags
    std::string item;
    int32_t space, comma, newline;
    std::string written;  // bytes of the item and its padding
    int64_t column;
  };
  const Case cases[] = {
      {"comma at column 1", "", "AB", 0, 1, 0, "AB" + std::string(12, ' '), 15},
      {"comma at column 14", "", std::string(13, 'x'), 0, 1, 0, std::string(13, 'x') + " ", 15},
      {"comma at column 15", "", std::string(14, 'x'), 0, 1, 0, std::string(14, 'x') + std::string(14, ' '), 29},
      {"space flag", "", "A", 1, 0, 0, "A ", 3},
      {"newline", "", "A", 0, 0, 1, "A\r\n", 1},
      {"CR restarts the count", "", "ab\rc", 0, 1, 0, "ab\rc" + std::string(13, ' '), 15},
      {"LF keeps the column", "", "ab\nc", 0, 0, 0, "ab\nc", 4},
      {"after earlier items", "12345", "6", 0, 1, 0, "6" + std::string(8, ' '), 15},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(open_file("p", FILE_OPEN_OUTPUT, 1), 0);
    if (!c.before.empty()) file_print_string(1, text_temp(c.before), 0, 0, 0);
    file_print_string(1, text_temp(c.item), c.space, c.comma, c.newline);
    EXPECT_EQ(error_take(), 0) << c.what;
    EXPECT_EQ(file_records[file_number_record(1)].column, c.column) << c.what;
    int32_t column = 0;
    EXPECT_EQ(file_print_column(1, &column), 1);
    EXPECT_EQ(column, c.column) << c.what;
    file_close(1, 1);
    EXPECT_EQ(file_contents(path("p")), c.before + c.written) << c.what;
  }
}

TEST_F(StatementTest, PrintErrors) {
  file_put_contents(path("in"), "x");
  file_print_string(2, text_temp("x"), 0, 0, 0);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER);
  ASSERT_EQ(open_file("in", FILE_OPEN_INPUT, 2), 0);
  file_print_string(2, text_temp("x"), 0, 0, 0);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_MODE);
  ASSERT_EQ(open_file("o", FILE_OPEN_OUTPUT, 3, FILE_ACCESS_READ), 0);
  file_print_string(3, text_temp("x"), 0, 0, 0);
  EXPECT_EQ(error_take(), ERR_PATH_FILE_ACCESS);
  file_print_string(-1, text_temp("x"), 0, 0, 0);  // nothing
  EXPECT_EQ(error_take(), 0);
  // The screen device reports itself to the text engine.
  file_open(text_temp("SCRN:"), FILE_OPEN_OUTPUT, 0, 0, 4, 0, 0);
  ASSERT_EQ(error_take(), 0);
  int32_t column = 0;
  EXPECT_EQ(file_print_column(4, &column), 2);
  EXPECT_EQ(file_print_column(5, &column), 0);
  EXPECT_EQ(file_eof(4), 0);
  EXPECT_EQ(error_take(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(file_location(4), 0);
  EXPECT_EQ(error_take(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(file_length(4), 0);
  EXPECT_EQ(error_take(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(file_seek_get(4), 0);
}

// Reads every line of a sequential file; after each line, the end-of-file
// function. Stops at error 62, which must come exactly once at the end.
std::vector<std::pair<std::string, bool>> read_lines(int32_t number) {
  std::vector<std::pair<std::string, bool>> lines;
  StringDescriptor* target = heap_var("unchanged");
  for (int i = 0; i < 10000; ++i) {
    file_line_input(number, target);
    const int32_t e = error_take();
    if (e == ERR_INPUT_PAST_END) {
      EXPECT_EQ(string_text(target), "");
      break;
    }
    EXPECT_EQ(e, 0);
    if (e) break;
    lines.emplace_back(string_text(target), file_eof(number) == -1);
  }
  return lines;
}

TEST_F(StatementTest, SequentialLineEnds) {
  using Lines = std::vector<std::pair<std::string, bool>>;
  struct Case {
    const char* what;
    std::string bytes;
    Lines lines;
  };
  const Case cases[] = {
      {"CR LF", "A\r\nB", {{"A", false}, {"B", true}}},
      {"LF CR", "A\n\rB", {{"A", false}, {"B", true}}},
      {"CR CR", "A\r\rB", {{"A", false}, {"", false}, {"B", true}}},
      {"lone LF", "A\nB\n", {{"A", false}, {"B", true}}},
      {"line end then end of file", "A\r\n", {{"A", true}}},
      {"byte 26 ends the file", "A\x1a" "B\r\n", {{"A", true}}},
      {"byte 26 after the line end", "A\r\n\x1a" "B", {{"A", true}}},
      {"empty file", "", {}},
      {"starts with byte 26", "\x1a" "abc", {}},
      {"blank lines", "\r\n\r\nX", {{"", false}, {"", false}, {"X", true}}},
  };
  for (const Case& c : cases) {
    file_put_contents(path("s"), c.bytes);
    ASSERT_EQ(open_file("s", FILE_OPEN_INPUT, 1), 0) << c.what;
    if (c.lines.empty()) {
      EXPECT_EQ(file_eof(1), -1) << c.what;
    }
    EXPECT_EQ(read_lines(1), c.lines) << c.what;
    // A byte 26 ends every read again and again.
    EXPECT_EQ(file_eof(1), -1) << c.what;
    file_close(1, 1);
  }
}

// The reference model of the string fields of the file input statement:
// blanks and tabs before a field are skipped; a quoted field runs to the next
// quote (what follows it up to the separator is dropped); an unquoted one to
// a comma or line end, trailing blanks and tabs removed; a comma or a line
// end (with its partner) is consumed.
std::vector<std::string> model_fields(const std::string& bytes) {
  const std::string text = bytes.substr(0, bytes.find('\x1a'));
  std::vector<std::string> fields;
  size_t p = 0;
  auto separator = [&](char c) { return c == ',' || c == '\r' || c == '\n'; };
  for (;;) {
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p >= text.size()) break;
    std::string field;
    if (text[p] == '"') {
      ++p;
      while (p < text.size() && text[p] != '"') field += text[p++];
      if (p < text.size()) ++p;
      while (p < text.size() && !separator(text[p])) ++p;
    } else {
      while (p < text.size() && !separator(text[p])) field += text[p++];
      while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
    }
    if (p < text.size()) {
      const char end = text[p++];
      if (end != ',' && p < text.size() && text[p] == (end == '\r' ? '\n' : '\r')) ++p;
    }
    fields.push_back(field);
  }
  return fields;
}

TEST_F(StatementTest, SequentialReaderMatchesItsModel) {
  std::mt19937 rng(12);
  const char alphabet[] = {'a', 'b', ' ', ',', '\r', '\n', '\x1a', '"', '7', '\t'};
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    const int n = int(rng() % 40);
    for (int i = 0; i < n; ++i) {
      // Byte 26 rarely, so most files are read to their end.
      char c = alphabet[rng() % sizeof alphabet];
      if (c == '\x1a' && rng() % 4) c = 'z';
      bytes += c;
    }
    file_put_contents(path("m"), bytes);
    ASSERT_EQ(open_file("m", FILE_OPEN_INPUT, 1), 0);
    EXPECT_EQ(read_lines(1), model_lines(bytes)) << "file of " << bytes.size() << " bytes, round " << round;
    file_close(1, 1);

    ASSERT_EQ(open_file("m", FILE_OPEN_INPUT, 1), 0);
    std::vector<std::string> fields;
    StringDescriptor* target = heap_var("");
    for (size_t i = 0; i <= bytes.size(); ++i) {
      file_input_string(1, target);
      const int32_t e = error_take();
      if (e == ERR_INPUT_PAST_END) break;
      ASSERT_EQ(e, 0);
      fields.push_back(string_text(target));
    }
    EXPECT_EQ(fields, model_fields(bytes)) << "fields, round " << round;
    file_close(1, 1);
  }
}

TEST_F(StatementTest, BinaryLines) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one or two bytes after the last LF are not a line", "ab\nc", {"ab"}},
      {"two bytes after it are not either", "ab\ncd", {"ab"}},
      {"three bytes after it are", "ab\ncde", {"ab", "cde"}},
      {"a CR before the LF is dropped", "ab\r\ncdef\r\n", {"ab", "cdef"}},
      {"a CR at the end of the file is kept", "ab\ncde\r", {"ab", "cde\r"}},
      {"513 bytes without a LF", std::string(513, 'q'), {std::string(513, 'q')}},
      {"a LF right after the first chunk", std::string(512, 'r') + "\nxyz", {std::string(512, 'r'), "xyz"}},
      {"a line of 70000 bytes", std::string(70000, 's') + "\n" + "tail", {std::string(70000, 's'), "tail"}},
  };
  for (const Case& c : cases) {
    file_put_contents(path("b"), c.bytes);
    ASSERT_EQ(open_file("b", FILE_OPEN_BINARY, 1), 0);
    StringDescriptor* target = heap_var("");
    std::vector<std::string> got;
    for (int i = 0; i < 10; ++i) {
      file_line_input(1, target);
      if (error_take() == ERR_INPUT_PAST_END) break;
      got.push_back(string_text(target));
    }
    EXPECT_EQ(got, c.lines) << c.what;
    EXPECT_EQ(file_eof(1), -1) << c.what;
    file_close(1, 1);
  }
  // Line input on output and random files is the wrong mode.
  ASSERT_EQ(open_file("b", FILE_OPEN_RANDOM, 2), 0);
  file_line_input(2, heap_var(""));
  EXPECT_EQ(error_take(), ERR_BAD_FILE_MODE);
}

TEST_F(StatementTest, InputCharacters) {
  file_put_contents(path("c"), "AB\r\nC");
  ASSERT_EQ(open_file("c", FILE_OPEN_INPUT, 1), 0);
  EXPECT_EQ(string_text(input_chars(3, 1, 1)), "AB\r");
  EXPECT_EQ(file_eof(1), 0);
  EXPECT_EQ(string_text(input_chars(2, 1, 1)), "\nC");
  EXPECT_EQ(file_eof(1), -1);  // taking the last byte sets the end
  EXPECT_EQ(string_text(input_chars(1, 1, 1)), "");
  EXPECT_EQ(error_take(), ERR_INPUT_PAST_END);
  EXPECT_EQ(string_text(input_chars(0, 1, 1)), "");
  EXPECT_EQ(string_text(input_chars(-1, 1, 1)), "");
  EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER);
  file_close(1, 1);

  // Binary: a short read is no error, the string holds what came, and the
  // read that comes short sets the end of the file. Room is made for what
  // the file holds, not for a huge count.
  file_put_contents(path("b"), "ABCDE");
  ASSERT_EQ(open_file("b", FILE_OPEN_BINARY, 1), 0);
  struct Step {
    int64_t from;  // byte number to seek to first, 0: where the last read left
    int32_t count;
    const char* got;
    int32_t eof;
    int64_t next;  // byte number after the read
  };
  const Step steps[] = {
      {0, 3, "ABC", 0, 4},        {0, 10, "DE", -1, 6},         {0, 1, "", -1, 6},
      {0, 2000000000, "", -1, 6}, {1, 2000000000, "ABCDE", -1, 6}, {2, 4, "BCDE", 0, 6},
      {2, 5, "BCDE", -1, 6},      {9, 1, "", -1, 9},
  };
  for (const Step& s : steps) {
    if (s.from) file_seek_set(1, s.from);
    EXPECT_EQ(string_text(input_chars(s.count, 1, 1)), s.got) << s.from << " " << s.count;
    EXPECT_EQ(error_take(), 0) << s.from << " " << s.count;
    EXPECT_EQ(file_eof(1), s.eof) << s.from << " " << s.count;
    EXPECT_EQ(file_seek_get(1), s.next) << s.from << " " << s.count;
  }
  // So a loop that reads up to the end of the file ends.
  file_seek_set(1, 1);
  std::string all;
  for (int i = 0; i < 10 && file_eof(1) == 0; ++i) all += string_text(input_chars(2, 1, 1));
  EXPECT_EQ(all, "ABCDE");
  EXPECT_EQ(file_eof(1), -1);
  file_close(1, 1);

  ASSERT_EQ(open_file("o", FILE_OPEN_OUTPUT, 1), 0);
  input_chars(1, 1, 1);
  EXPECT_EQ(error_take(), ERR_INPUT_PAST_END);
  input_chars(1, 2, 1);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER);
}

// Characters from the keyboard: the keys typed, one byte each, until the
// count is reached or the program is stopped while it waits.
TEST_F(StatementTest, InputCharactersFromTheKeyboard) {
  key_input_init();
  key_press('a');
  key_press('b');
  key_press('c');
  EXPECT_EQ(string_text(input_chars(2, 0, 0)), "ab");
  host_api.sleep_ms = [](uint32_t) { program_stop = 1; };
  EXPECT_EQ(string_text(input_chars(2000000000, 0, 0)), "c");  // no room made for the count
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(string_text(input_chars(-1, 0, 0)), "");
  EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER);
  program_stop = 0;
  host_api_reset();
}

TEST_F(StatementTest, BlocksSizeSeekAndLocation) {
  ASSERT_EQ(open_file("r", FILE_OPEN_RANDOM, 1, 0, 0, 64, 1), 0);
  const std::string data(200, 'd');
  file_write_block(1, -1, reinterpret_cast<const uint8_t*>(data.data()), int64_t(data.size()));
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(file_length(1), 200);
  file_seek_set(1, 1);
  EXPECT_EQ(file_records[file_number_record(1)].position, 0);
  file_seek_set(1, 3);
  EXPECT_EQ(file_records[file_number_record(1)].position, 128);
  EXPECT_EQ(file_seek_get(1), 3);
  EXPECT_EQ(file_location(1), 2);
  file_seek_set(1, 0);
  EXPECT_EQ(error_take(), ERR_BAD_RECORD_NUMBER);
  file_seek_set(1, INT64_MAX);  // its byte would not fit 64 bits
  EXPECT_EQ(error_take(), ERR_BAD_RECORD_NUMBER);

  uint8_t buffer[100];
  file_read_block(1, 150, buffer, 100);
  EXPECT_EQ(error_take(), 0);  // short at the end is no error
  EXPECT_EQ(file_last_read_bytes, 50);
  EXPECT_EQ(buffer[49], 'd');
  EXPECT_EQ(buffer[50], 0);
  file_close(1, 1);

  ASSERT_EQ(open_file("r", FILE_OPEN_BINARY, 2), 0);
  file_seek_set(2, 11);
  EXPECT_EQ(file_seek_get(2), 11);
  EXPECT_EQ(file_location(2), 10);
  file_close(2, 1);
  ASSERT_EQ(open_file("r", FILE_OPEN_INPUT, 3), 0);
  input_chars(130, 3, 1);
  EXPECT_EQ(file_location(3), 1);  // sequential: 128-byte blocks
  file_write_block(3, -1, buffer, 1);
  EXPECT_EQ(error_take(), ERR_PATH_FILE_ACCESS);
  file_read_block(4, -1, buffer, 1);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER);
  EXPECT_EQ(file_length(4), 0);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER);
  EXPECT_EQ(file_eof(-2), 0);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER);
  EXPECT_EQ(file_free_number(), 1);
}

// The lock statement's records and bytes, seen from a second record of the
// same file.
TEST_F(StatementTest, LockStatementRanges) {
  file_put_contents(path("k"), std::string(1000, 'k'));
  struct Case {
    const char* what;
    int32_t mode;
    int64_t first, last;
    int32_t given;
    int64_t locked_first, locked_last;  // -1: whole file
  };
  const Case cases[] = {
      {"records 2 to 3", FILE_OPEN_RANDOM, 2, 3, 3, 100, 299},
      {"one record", FILE_OPEN_RANDOM, 4, 0, 1, 300, 399},
      {"up to a record", FILE_OPEN_RANDOM, 0, 2, 2, 0, 199},
      {"bytes 5 to 9", FILE_OPEN_BINARY, 5, 9, 3, 4, 8},
      {"one byte", FILE_OPEN_BINARY, 7, 0, 1, 6, 6},
      {"whole binary file", FILE_OPEN_BINARY, 0, 0, 0, 0, -1},
      {"sequential ignores the numbers", FILE_OPEN_INPUT, 5, 9, 3, 0, -1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(open_file("k", c.mode, 1, 0, 0, 100, 1), 0) << c.what;
    const std::string p = path("k");
    const int32_t other = file_record_open_bytes(reinterpret_cast<const uint8_t*>(p.data()), int64_t(p.size()), 1,
                                                 0, OPEN_EXISTING);
    file_lock(1, c.first, c.last, c.given);
    EXPECT_EQ(error_take(), 0) << c.what;
    uint8_t byte;
    const int64_t last = c.locked_last < 0 ? 999 : c.locked_last;
    EXPECT_EQ(file_record_read(other, c.locked_first, &byte, 1), FILE_ACCESS_DENIED) << c.what;
    EXPECT_EQ(file_record_read(other, last, &byte, 1), FILE_ACCESS_DENIED) << c.what;
    if (c.locked_first > 0) {
      EXPECT_EQ(file_record_read(other, c.locked_first - 1, &byte, 1), FILE_OK) << c.what;
    }
    if (c.locked_last >= 0) {
      EXPECT_EQ(file_record_read(other, last + 1, &byte, 1), FILE_OK) << c.what;
    }
    file_lock(1, c.first, c.last, c.given);  // twice is a conflict
    EXPECT_EQ(error_take(), ERR_PERMISSION_DENIED) << c.what;
    file_unlock(1, c.first, c.last, c.given);
    EXPECT_EQ(error_take(), 0) << c.what;
    EXPECT_EQ(file_record_read(other, c.locked_first, &byte, 1), FILE_OK) << c.what;
    file_unlock(1, c.first, c.last, c.given);  // no longer locked
    EXPECT_EQ(error_take(), ERR_PERMISSION_DENIED) << c.what;
    file_record_close(other);
    file_close(1, 1);
  }
  ASSERT_EQ(open_file("k", FILE_OPEN_BINARY, 1), 0);
  file_lock(1, 0, 5, 3);
  EXPECT_EQ(error_take(), ERR_ILLEGAL_FUNCTION_CALL);
  file_lock(1, 5, 0, 3);
  EXPECT_EQ(error_take(), ERR_ILLEGAL_FUNCTION_CALL);
  file_lock(1, 9, 5, 3);  // the last byte below the first
  EXPECT_EQ(error_take(), ERR_ILLEGAL_FUNCTION_CALL);
  file_lock(2, 1, 1, 3);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER);
}

}  // namespace
