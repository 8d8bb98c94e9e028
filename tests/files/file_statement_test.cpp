// The file statements: open and close, print with columns and zones, line,
// character and block reads, end of file, seek, location and locks.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "runtime/core/number_read.h"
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
      {"a line longer than the first chunk", std::string(5000, 'L') + "\r\nB",
       {{std::string(5000, 'L'), false}, {"B", true}}},
      {"a line longer than the largest chunk", std::string(200000, 'M') + "\n",
       {{std::string(200000, 'M'), true}}},
      {"byte 26 in the middle of a chunk", std::string(100, 'a') + "\r\nbc\x1a" "de\r\n",
       {{std::string(100, 'a'), false}, {"bc", true}}},
      {"the peek after the line end past the first chunk", std::string(510, 'x') + "\r\ny",
       {{std::string(510, 'x'), false}, {"y", true}}},
      {"the partner past the first chunk", std::string(511, 'x') + "\r\ny",
       {{std::string(511, 'x'), false}, {"y", true}}},
      {"the end of the file right after the first chunk", std::string(510, 'x') + "\r\n",
       {{std::string(510, 'x'), true}}},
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

// The two byte helpers that finish a field: a line end after its CR or LF,
// and the rest of a number field with its separator. Each case starts on a
// file of the bytes that follow the byte already taken.
TEST_F(StatementTest, LineEndAndSeparatorSkips) {
  enum Helper { LINE_END, SEPARATOR };
  struct Case {
    const char* what;
    Helper helper;
    int32_t taken;      // the CR or LF just read, or the byte that ended the number (-1: the end)
    std::string rest;   // the file's bytes
    int32_t status;     // file_skip_line_end's answer
    int64_t position;   // where the next read starts
    uint8_t end_of_file;
  };
  const Case cases[] = {
      {"CR LF is one line end", LINE_END, '\r', "\nX", 0, 1, 0},
      {"LF CR is one line end", LINE_END, '\n', "\rX", 0, 1, 0},
      {"CR CR is two", LINE_END, '\r', "\rX", 0, 0, 0},
      {"LF LF is two", LINE_END, '\n', "\nX", 0, 0, 0},
      {"a lone CR before text", LINE_END, '\r', "X", 0, 0, 0},
      {"a lone CR at the end", LINE_END, '\r', "", -1, 0, 1},
      {"the end right after CR LF is seen", LINE_END, '\r', "\n", 0, 1, 1},
      {"a byte 26 right after LF CR is seen", LINE_END, '\n', "\r\x1a" "X", 0, 1, 1},
      {"a byte 26 after a lone LF", LINE_END, '\n', "\x1a", -1, 0, 1},
      {"a comma ends the field", SEPARATOR, ',', "5", 0, 0, 0},
      {"the end ends the field", SEPARATOR, -1, "5", 0, 0, 0},
      {"CR LF after the number", SEPARATOR, '\r', "\n5", 0, 1, 0},
      {"a lone LF after the number", SEPARATOR, '\n', "5", 0, 0, 0},
      {"blanks then a comma", SEPARATOR, ' ', "  ,5", 0, 3, 0},
      {"blanks then CR LF", SEPARATOR, ' ', " \r\n5", 0, 3, 0},
      {"blanks then the next field", SEPARATOR, ' ', "  5,6", 0, 2, 0},
      {"blanks then the end", SEPARATOR, ' ', "  ", 0, 2, 1},
      {"other bytes up to a comma", SEPARATOR, 'x', "yz,5", 0, 3, 0},
      {"other bytes up to LF CR", SEPARATOR, 'x', "y\n\r5", 0, 3, 0},
      {"other bytes, blanks, the next field", SEPARATOR, 'x', "yz  5", 0, 4, 0},
      {"other bytes, blanks, a comma", SEPARATOR, 'x', "y ,5", 0, 3, 0},
      {"other bytes up to a byte 26", SEPARATOR, 'x', "y\x1a" "5", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    file_put_contents(path("s"), c.rest);
    ASSERT_EQ(open_file("s", FILE_OPEN_INPUT, 1), 0);
    const int32_t index = file_number_record(1);
    if (c.helper == LINE_END) EXPECT_EQ(file_skip_line_end(index, c.taken), c.status);
    else file_skip_separator(index, c.taken);
    EXPECT_EQ(error_take(), 0);
    EXPECT_EQ(file_records[index].position, c.position);
    EXPECT_EQ(file_records[index].end_of_file, c.end_of_file);
    file_close(1, 1);
  }
  // A negative record index does nothing.
  file_skip_separator(-1, 'x');
  EXPECT_EQ(error_take(), 0);
}

// Nothing read for one statement is kept for the next: each statement sees
// the file as it is when it runs, with what another file number of the
// program or another process wrote a moment before.
TEST_F(StatementTest, EachStatementSeesTheFileAsItIsNow) {
  enum Kind { LINE, CHARS, NUMBER, WRITE_BY_NUMBER, APPEND_BY_PROCESS };
  struct Step {
    Kind kind;
    std::string text;  // the line, characters or number read (as text), or what is written
    int32_t error;
    int32_t eof;
  };
  struct Case {
    const char* what;
    int32_t mode;
    std::string bytes;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"another number writes the next line between two line reads", FILE_OPEN_INPUT, "A\r\n",
       {{LINE, "A", 0, -1}, {WRITE_BY_NUMBER, "B\r\n", 0, -1}, {LINE, "B", 0, -1}}},
      {"a line is read on where another number wrote on", FILE_OPEN_INPUT, "A\r\nBB",
       {{LINE, "A", 0, 0}, {WRITE_BY_NUMBER, "B\r\nC", 0, 0}, {LINE, "BBB", 0, 0}, {LINE, "C", 0, -1}}},
      {"another process appends after the end was met", FILE_OPEN_INPUT, "A\r\n",
       {{LINE, "A", 0, -1}, {LINE, "", ERR_INPUT_PAST_END, -1}, {APPEND_BY_PROCESS, "C\r\n", 0, -1},
        {LINE, "C", 0, -1}}},
      {"characters after an append by another process", FILE_OPEN_INPUT, "AB",
       {{CHARS, "AB", 0, -1}, {APPEND_BY_PROCESS, "CD", 0, -1}, {CHARS, "CD", 0, -1}}},
      {"number fields after an append by another number", FILE_OPEN_INPUT, "1,2,",
       {{NUMBER, "1", 0, 0}, {NUMBER, "2", 0, -1}, {WRITE_BY_NUMBER, "3", 0, 0}, {NUMBER, "3", 0, -1}}},
      {"binary lines after an append by another process", FILE_OPEN_BINARY, "ab\ncd\n",
       {{LINE, "ab", 0, 0}, {APPEND_BY_PROCESS, "ef\n", 0, 0}, {LINE, "cd", 0, 0}, {LINE, "ef", 0, -1}}},
  };
  for (const Case& c : cases) {
    file_put_contents(path("now"), c.bytes);
    ASSERT_EQ(open_file("now", c.mode, 1), 0) << c.what;
    ASSERT_EQ(open_file("now", FILE_OPEN_APPEND, 2), 0) << c.what;
    StringDescriptor* target = heap_var("");
    int step = 0;
    for (const Step& s : c.steps) {
      std::string got = s.text;
      switch (s.kind) {
        case LINE:
          file_line_input(1, target);
          got = string_text(target);
          break;
        case CHARS: got = string_text_take(input_chars(int32_t(s.text.size()), 1, 1)); break;
        case NUMBER: got = std::to_string(int64_t(file_input_number(1, NUMBER_TYPE_FLOAT | 64))); break;
        case WRITE_BY_NUMBER: file_print_string(2, text_temp(s.text), 0, 0, 0); break;
        case APPEND_BY_PROCESS: {
          const std::string file = path("now");
          fflush(nullptr);
          const pid_t pid = fork();
          if (pid == 0) {
            const int fd = open(file.c_str(), O_WRONLY | O_APPEND);
            _exit(fd >= 0 && write(fd, s.text.data(), s.text.size()) == ssize_t(s.text.size()) ? 0 : 1);
          }
          int status = 0;
          waitpid(pid, &status, 0);
          ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
          break;
        }
      }
      EXPECT_EQ(got, s.text) << c.what << ", step " << step;
      EXPECT_EQ(error_take(), s.error) << c.what << ", step " << step;
      EXPECT_EQ(file_eof(1), s.eof) << c.what << ", step " << step;
      ++step;
    }
    file_close_all();
  }
}

// A byte that another handle locks stops a read where reading byte by byte
// would stop: the bytes before it are taken (a binary line's chunks are read
// whole or not at all), the error of the byte read is raised, the target
// stays as it was; once the lock is gone, the next read goes on from there.
TEST_F(StatementTest, LockedBytesStopReadsWhereTheByteReadWould) {
  enum Kind { LINE, CHARS, NUMBER, FIELD };
  struct Case {
    const char* what;
    int32_t mode;
    std::string bytes;
    int64_t first, last;  // bytes locked by another handle
    Kind kind;
    int32_t count;      // characters
    int32_t error;      // of the read over the lock
    std::string text;   // what it gave, "kept" when the target stayed
    int64_t position;   // after it
    std::string after;  // what the same read gives once the lock is gone, or the error
  };
  const std::string long_line = std::string(600, 'x') + "\r\n";
  const std::string c600 = std::string(600, 'c');
  const Case cases[] = {
      {"in the middle of a line", FILE_OPEN_INPUT, "ABCDEFGH\r\nIJ", 4, 5, LINE, 0, ERR_PERMISSION_DENIED,
       "kept", 4, "EFGH"},
      {"the partner of the line end", FILE_OPEN_INPUT, "AB\r\nCD", 3, 3, LINE, 0, ERR_PERMISSION_DENIED,
       "kept", 3, ""},
      {"the peek after the line end", FILE_OPEN_INPUT, "AB\r\nCD", 4, 4, LINE, 0, ERR_PERMISSION_DENIED,
       "kept", 4, "CD"},
      {"past the first chunk", FILE_OPEN_INPUT, long_line, 550, 550, LINE, 0, ERR_PERMISSION_DENIED, "kept",
       550, std::string(50, 'x')},
      {"right after the end of the file", FILE_OPEN_INPUT, "AB", 2, 9, LINE, 0, ERR_PERMISSION_DENIED,
       "kept", 2, "62"},
      {"after the line", FILE_OPEN_INPUT, "AB\r\nCDE", 6, 6, LINE, 0, 0, "AB", 4, "CDE"},
      {"characters", FILE_OPEN_INPUT, "ABCDEFGHIJKL", 4, 4, CHARS, 6, ERR_PERMISSION_DENIED, "", 4,
       "EFGHIJ"},
      {"the peek after the characters", FILE_OPEN_INPUT, "ABCDEFGH", 3, 3, CHARS, 3, ERR_PERMISSION_DENIED,
       "", 3, "DEF"},
      {"a number field", FILE_OPEN_INPUT, "1234567,8", 3, 3, NUMBER, 0, ERR_PERMISSION_DENIED, "0", 3,
       "4567"},
      {"a string field", FILE_OPEN_INPUT, "hello,world", 2, 2, FIELD, 0, ERR_PERMISSION_DENIED, "kept", 2,
       "llo"},
      {"a binary line", FILE_OPEN_BINARY, "ABCDEFGH\nIJKL", 4, 5, LINE, 0, ERR_PERMISSION_DENIED, "kept", 0,
       "ABCDEFGH"},
      {"the first binary chunk after the LF", FILE_OPEN_BINARY, "ab\ncdef", 5, 5, LINE, 0,
       ERR_PERMISSION_DENIED, "kept", 0, "ab"},
      {"a later binary chunk than the LF's", FILE_OPEN_BINARY, "ab\n" + std::string(1000, 'b'), 700, 700,
       LINE, 0, 0, "ab", 3, std::string(1000, 'b')},
      {"the second binary chunk of a long line", FILE_OPEN_BINARY, c600 + "\nrest", 550, 550, LINE, 0,
       ERR_PERMISSION_DENIED, "kept", 0, c600},
      {"the binary chunk of the LF after it", FILE_OPEN_BINARY, c600 + "\n" + std::string(10, 'd'), 605, 605,
       LINE, 0, ERR_PERMISSION_DENIED, "kept", 0, c600},
      {"right after the end of a binary file", FILE_OPEN_BINARY, "ab\ncdef", 7, 9, LINE, 0, 0, "ab", 3,
       "cdef"},
      {"binary characters", FILE_OPEN_BINARY, "ABCDEFGH", 4, 4, CHARS, 6, ERR_PERMISSION_DENIED, "", 0,
       "ABCDEF"},
  };
  for (const Case& c : cases) {
    file_put_contents(path("lk"), c.bytes);
    ASSERT_EQ(open_file("lk", c.mode, 1, FILE_ACCESS_READ), 0) << c.what;
    const std::string p = path("lk");
    const int32_t other = file_record_open_bytes(reinterpret_cast<const uint8_t*>(p.data()), int64_t(p.size()), 3,
                                                 0, HOST_FILE_OPEN_EXISTING);
    ASSERT_EQ(file_record_lock(other, c.first, c.last), FILE_OK) << c.what;
    StringDescriptor* target = heap_var("kept");
    auto read = [&]() -> std::string {
      switch (c.kind) {
        case LINE: file_line_input(1, target); return string_text(target);
        case CHARS: return string_text_take(input_chars(c.count, 1, 1));
        case NUMBER: return std::to_string(int64_t(file_input_number(1, NUMBER_TYPE_FLOAT | 64)));
        case FIELD: file_input_string(1, target); return string_text(target);
      }
      return "";
    };
    EXPECT_EQ(read(), c.text) << c.what;
    EXPECT_EQ(error_take(), c.error) << c.what;
    EXPECT_EQ(file_records[file_number_record(1)].position, c.position) << c.what;
    ASSERT_EQ(file_record_unlock(other, c.first, c.last), FILE_OK) << c.what;
    std::string after = read();
    if (const int32_t e = error_take()) after = std::to_string(e);
    EXPECT_EQ(after, c.after) << c.what;
    file_record_close(other);
    file_close_all();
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

// The readers as reading byte by byte gives them, for the statements to
// agree with: every byte through file_read_char, put back by stepping the
// position back; a binary line in chunks of 512, 1024, ... bytes read whole.
// Each answers the text it would give the target, or kKept when the target
// stays as it was.
const std::string kKept = "\x01kept";

void ref_back(int32_t i) { file_record_seek(i, file_records[i].position - 1); }

int32_t ref_line_end(int32_t i, int32_t first) {
  const int32_t c = file_read_char(i);
  if (c < 0) return c;
  if (c != (first == '\r' ? '\n' : '\r')) {
    ref_back(i);
    return 0;
  }
  const int32_t next = file_read_char(i);
  if (next >= 0) ref_back(i);
  return next == -2 ? -2 : 0;
}

std::string ref_line(int32_t i) {
  std::string line;
  for (bool first = true;; first = false) {
    const int32_t c = file_read_char(i);
    if (c == -2) return kKept;
    if (c == -1) {
      if (!first) return line;
      error_raise(ERR_INPUT_PAST_END);
      return "";
    }
    if (c == '\r' || c == '\n') return ref_line_end(i, c) == -2 ? kKept : line;
    line += char(c);
  }
}

std::string ref_chars(int32_t i, int32_t count) {
  std::string got;
  while (int32_t(got.size()) < count) {
    const int32_t c = file_read_char(i);
    if (c < 0) {
      if (c == -1) error_raise(ERR_INPUT_PAST_END);
      return "";
    }
    got += char(c);
    if (!file_records[i].end_of_file) {
      const int32_t peek = file_read_char(i);
      if (peek >= 0) ref_back(i);
      if (peek == -2) return "";
    }
  }
  return got;
}

std::string ref_field(int32_t i) {
  auto separator = [](int32_t c) { return c == ',' || c == '\r' || c == '\n'; };
  int32_t c = file_read_char(i);
  while (c == ' ' || c == '\t') c = file_read_char(i);
  if (c == -2) return kKept;
  if (c == -1) {
    error_raise(ERR_INPUT_PAST_END);
    return "";
  }
  std::string field;
  if (c == '"') {
    for (c = file_read_char(i); c >= 0 && c != '"'; c = file_read_char(i)) field += char(c);
    if (c == '"')
      for (c = file_read_char(i); c >= 0 && !separator(c);) c = file_read_char(i);
  } else {
    for (; c >= 0 && !separator(c); c = file_read_char(i)) field += char(c);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
  }
  if (c == '\r' || c == '\n') c = ref_line_end(i, c) == -2 ? -2 : 0;
  return c == -2 ? kKept : field;
}

std::string ref_binary_line(int32_t i) {
  const int64_t p = file_records[i].position, s = file_record_size(i);
  if (s < p + 1) {
    error_raise(ERR_INPUT_PAST_END);
    return kKept;
  }
  for (int64_t chunk = 512;; chunk += 512) {
    const int64_t n = std::min(chunk, s - p);
    std::string bytes(size_t(n), '\0');
    const int32_t status = file_record_read(i, p, reinterpret_cast<uint8_t*>(bytes.data()), n);
    if (status != FILE_OK && status != FILE_SHORT_READ) {
      file_status_raise(status);
      return kKept;
    }
    const size_t lf = bytes.find('\n');
    if (lf != std::string::npos) {
      const int64_t after = p + int64_t(lf) + 1;
      if (s - after > 2) {
        file_record_seek(i, after);
      } else {
        file_record_seek(i, s);
        file_records[i].end_of_file = 1;
      }
      std::string line = bytes.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (n == s - p) {
      file_records[i].end_of_file = 1;
      return bytes;
    }
  }
}

std::string ref_binary_chars(int32_t i, int32_t count) {
  std::string bytes(size_t(count), '\0');
  const int32_t status = file_record_read(i, -1, reinterpret_cast<uint8_t*>(bytes.data()), count);
  if (status != FILE_OK && status != FILE_SHORT_READ) {
    file_status_raise(status);
    return "";
  }
  return bytes.substr(0, size_t(file_record_last_read_count()));
}

// What a read gave: the target's text, the error, the position and the flag.
struct ReadOutcome {
  std::string text;
  int32_t error;
  int64_t position;
  uint8_t end_of_file;
  bool operator==(const ReadOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReadOutcome& o) {
  return os << "{" << o.text.size() << " bytes, error " << o.error << ", position " << o.position << ", eof "
            << int(o.end_of_file) << "}";
}

// Files of runs long and short between line ends, separators, quotes and
// now and then a byte 26, read by random statements on file #1 and by
// reading byte by byte on file #2, with now and then a range locked by a
// third record; every read must give the same text, error, position and
// end-of-file flag.
TEST_F(StatementTest, StatementsReadAsReadingByteByByte) {
  std::mt19937 rng(21);
  const char specials[] = {'\r', '\n', ',', '"', ' ', '\t', '7', '\x1a'};
  for (int round = 0; round < 160; ++round) {
    // Half the files are short, so that the reads often meet their end.
    const bool short_file = round % 2 == 0;
    std::string bytes;
    const int pieces = int(rng() % 24);
    for (int i = 0; i < pieces; ++i) {
      if (rng() % 3 == 0) {
        const size_t run = !short_file && rng() % 4 == 0 ? rng() % 1500 : rng() % (short_file ? 4 : 20);
        for (size_t k = 0; k < run; ++k) bytes += char('a' + rng() % 26);
      } else {
        char c = specials[rng() % sizeof specials];
        if (c == '\x1a' && rng() % 6) c = '\n';
        bytes += c;
      }
    }
    const bool binary = round % 4 == 3;
    file_put_contents(path("d"), bytes);
    ASSERT_EQ(open_file("d", binary ? FILE_OPEN_BINARY : FILE_OPEN_INPUT, 1), 0);
    ASSERT_EQ(open_file("d", binary ? FILE_OPEN_BINARY : FILE_OPEN_INPUT, 2), 0);
    const int32_t a = file_number_record(1), b = file_number_record(2);
    int32_t locker = -1;
    int64_t first = 0, last = 0;
    if (round % 3 == 0) {
      const std::string p = path("d");
      locker = file_record_open_bytes(reinterpret_cast<const uint8_t*>(p.data()), int64_t(p.size()), 3, 0,
                                      HOST_FILE_OPEN_EXISTING);
      first = int64_t(rng() % (bytes.size() + 8));
      last = first + int64_t(rng() % 12);
      ASSERT_EQ(file_record_lock(locker, first, last), FILE_OK);
    }
    StringDescriptor* target = heap_var(kKept);
    for (int step = 0; step < 14; ++step) {
      const int op = int(rng() % 3);
      const int32_t count = int32_t(rng() % 4 == 0 ? 1 + rng() % 1200 : 1 + rng() % 6);
      string_assign(target, text_temp(kKept));
      std::string text;
      if (binary && op == 0) {
        file_line_input(1, target);
        text = string_text(target);
      } else if (binary) {
        text = string_text_take(input_chars(count, 1, 1));
      } else if (op == 0) {
        file_line_input(1, target);
        text = string_text(target);
      } else if (op == 1) {
        text = string_text_take(input_chars(count, 1, 1));
      } else {
        file_input_string(1, target);
        text = string_text(target);
      }
      const ReadOutcome got = {text, error_take(), file_records[a].position, file_records[a].end_of_file};
      text = binary && op == 0 ? ref_binary_line(b)
             : binary         ? ref_binary_chars(b, count)
             : op == 0        ? ref_line(b)
             : op == 1        ? ref_chars(b, count)
                              : ref_field(b);
      const ReadOutcome want = {text, error_take(), file_records[b].position, file_records[b].end_of_file};
      ASSERT_EQ(got, want) << "round " << round << ", step " << step << ", read " << op << " of " << count
                           << ", file of " << bytes.size() << " bytes, locked " << (locker < 0 ? -1 : first)
                           << ".." << last;
    }
    if (locker >= 0) file_record_close(locker);
    file_close_all();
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
                                                 0, HOST_FILE_OPEN_EXISTING);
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
