// The file input statement: number fields through the shared digit state and
// string fields, with their separators.
#include <cmath>
#include <string>
#include <vector>

#include "runtime/core/number_read.h"
#include "runtime/files/file_input.h"
#include "tests/files/file_test_support.h"

namespace {

// Every test here goes through input_file, which rebinds file #1 to new bytes, so no case starts
// at the position another case left behind.
class FileInputTest : public FileTest {
 protected:
  // Opens bytes as sequential input file #1.
  void input_file(const std::string& bytes) {
    // Closing every file first frees number 1 before the open below binds it again to the freshly
    // written bytes at position 0.
    file_close_all();
    file_put_contents(path("in"), bytes);
    ASSERT_EQ(open_file("in", FILE_OPEN_INPUT, 1), 0);
  }
  // The rest of file #1 from the current position.
  std::string rest() {
    std::string out;
    // file_read_char gives a negative value at the end, so the loop collects exactly the bytes the
    // next input statement on #1 would start from.
    for (int c; (c = file_read_char(file_number_record(1))) >= 0;) out += char(c);
    return out;
  }
};

// A type ORs NUMBER_TYPE_FLOAT or NUMBER_TYPE_UNSIGNED with a width in bits; with neither flag, as
// in kInt16, the field is a signed whole number, which is why "&HFFFF" reads back as -1.
constexpr uint32_t kDouble = NUMBER_TYPE_FLOAT | 64;
constexpr uint32_t kSingle = NUMBER_TYPE_FLOAT | 32;
constexpr uint32_t kInt16 = 16;
constexpr uint32_t kUint8 = NUMBER_TYPE_UNSIGNED | 8;

TEST_F(FileInputTest, NumberFields) {
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t type;
    long double value;
    int32_t error;
    std::string left;  // what the next read starts with
  };
  // How much of the separator goes depends on what follows the number: "12 x,5" leaves "x,5",
  // since only blanks are skipped before the non-comma x, while "12#x,5" drops the suffix and the
  // text up to the comma and leaves "5". Rounding into kInt16 takes 2.5 to 2.
  const Case cases[] = {
      {"blanks, a comma and more", "  42 ,x", kDouble, 42, 0, "x"},
      {"line end consumed with its partner", "7\r\nnext", kDouble, 7, 0, "next"},
      {"LF CR is one line end", "7\n\rnext", kDouble, 7, 0, "next"},
      {"fraction and exponent", "-1.5E+2,", kDouble, -150, 0, ""},
      {"leading point", ".25 ", kDouble, 0.25, 0, ""},
      {"hexadecimal", "&HFF,1", kDouble, 255, 0, "1"},
      {"octal", "&o17 z,2", kDouble, 15, 0, "z,2"},
      {"ampersand with another letter", "&Q9,3", kDouble, 0, 0, "3"},
      {"signed prefix wraps", "&HFFFF", kInt16, -1, 0, ""},
      {"ties to even", "2.5", kInt16, 2, 0, ""},
      {"16-bit limit", "32768", kInt16, 0, ERR_OVERFLOW, ""},
      {"unsigned byte", "255", kUint8, 255, 0, ""},
      {"negative unsigned", "-1", kUint8, 0, ERR_OVERFLOW, ""},
      {"single overflow", "1E39", kSingle, 0, ERR_OVERFLOW, ""},
      {"a field of text reads 0", "abc,5", kDouble, 0, 0, "5"},
      {"suffix then text", "12#x,5", kDouble, 12, 0, "5"},
      {"blanks then text", "12 x,5", kDouble, 12, 0, "x,5"},
      {"only blanks", "   ", kDouble, 0, ERR_INPUT_PAST_END, ""},
      {"empty", "", kDouble, 0, ERR_INPUT_PAST_END, ""},
      {"byte 26 first", "\x1a" "5", kDouble, 0, ERR_INPUT_PAST_END, ""},
      {"number ended by byte 26", "5\x1a" "6", kDouble, 5, 0, ""},
      {"too many digits", std::string(257, '1') + ",9", kDouble, 0, ERR_OVERFLOW, "9"},
      {"256 digits fit", std::string(256, '0') + "1", kDouble, 1, 0, ""},
      {"nineteen exponent digits", "1E1234567890123456789,4", kDouble, 0, ERR_OVERFLOW, "4"},
      {"blanks over the first chunk's end", std::string(300, ' ') + "42 ,x", kDouble, 42, 0, "x"},
      {"digits over the first chunk's end", std::string(120, ' ') + std::string(30, '0') + "7,x", kDouble, 7, 0,
       "x"},
      {"separator blanks over the first chunk's end", "5" + std::string(300, ' ') + ",x", kDouble, 5, 0, "x"},
  };
  // A case that gets the right value but eats too much or too little of the separator still fails,
  // because rest() is checked along with the value and the pending error.
  for (const Case& c : cases) {
    input_file(c.bytes);
    const long double v = file_input_number(1, c.type);
    EXPECT_EQ(error_take(), c.error) << c.what;
    EXPECT_EQ(v, c.value) << c.what;
    EXPECT_EQ(rest(), c.left) << c.what;
  }
}

// Whole-number reads take the full 64-bit ranges exactly and, unlike the kInt16 field, round
// halves away from zero.
TEST_F(FileInputTest, WholeNumberFields) {
  input_file("9223372036854775807,-9223372036854775808,9223372036854775808,2.5,-2.5");
  EXPECT_EQ(file_input_int64(1), INT64_MAX);
  EXPECT_EQ(file_input_int64(1), INT64_MIN);
  // One past INT64_MAX reads 0 with ERR_OVERFLOW pending, and the next read still gets 2.5, so the
  // overflowing field was consumed with its comma.
  EXPECT_EQ(file_input_int64(1), 0);
  EXPECT_EQ(error_take(), ERR_OVERFLOW);
  EXPECT_EQ(file_input_int64(1), 3);  // halves away from zero
  EXPECT_EQ(file_input_int64(1), -3);
  // The five fields are used up, so a sixth read returns 0 and leaves ERR_INPUT_PAST_END.
  EXPECT_EQ(file_input_int64(1), 0);
  EXPECT_EQ(error_take(), ERR_INPUT_PAST_END);

  input_file("18446744073709551615 , -0.4, -0.5");
  EXPECT_EQ(file_input_uint64(1), UINT64_MAX);
  // -0.4 rounds to 0, which fits an unsigned field, so no error is left; -0.5 rounds away from
  // zero to -1 and overflows.
  EXPECT_EQ(file_input_uint64(1), 0u);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(file_input_uint64(1), 0u);
  EXPECT_EQ(error_take(), ERR_OVERFLOW);
}

// Many fields in a row, each read by its own statement, with their starts
// and ends falling everywhere against the chunks the statements read.
TEST_F(FileInputTest, FieldsInARowOverChunkEnds) {
  // Field i gets i*7%41 blanks in front, from 0 to 40, and ends with CR LF when i is a multiple of
  // 3: field 6 is one blank, "6", CR LF, and field 1 is seven blanks, "1,".
  std::string bytes;
  for (int i = 0; i < 300; ++i)
    bytes += std::string(size_t(i * 7 % 41), ' ') + std::to_string(i) + (i % 3 ? "," : "\r\n");
  input_file(bytes);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(file_input_int64(1), i);
    ASSERT_EQ(error_take(), 0) << i;
  }
  // The last field, 299, ends with a comma (299 % 3 is 2), and file_eof already gives -1, so
  // reading 299 also consumed that comma.
  EXPECT_EQ(file_eof(1), -1);
  EXPECT_EQ(file_input_int64(1), 0);
  EXPECT_EQ(error_take(), ERR_INPUT_PAST_END);

  bytes.clear();
  std::vector<std::string> fields;
  for (int i = 0; i < 60; ++i) {
    // Field i is i*37%300 copies of one letter, so lengths run from 0 to 299; odd fields are
    // quoted and every fourth ends with LF instead of a comma. Field 0 is an empty unquoted field.
    fields.push_back(std::string(size_t(i * 37 % 300), char('a' + i % 26)));
    bytes += (i % 2 ? "\"" + fields.back() + "\"" : fields.back()) + (i % 4 == 3 ? "\n" : ",");
  }
  input_file(bytes);
  // One target serves every read; each read replaces its text.
  StringDescriptor* target = heap_var("");
  for (const std::string& field : fields) {
    file_input_string(1, target);
    ASSERT_EQ(error_take(), 0);
    ASSERT_EQ(string_text(target), field);
  }
  EXPECT_EQ(file_eof(1), -1);
}

TEST_F(FileInputTest, StringFields) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"commas", "a,b ,  c", {"a", "b", "c"}},
      {"tabs and blanks trimmed", "\t x y \t,z", {"x y", "z"}},
      {"quoted keeps commas", "\"a, b\",c", {"a, b", "c"}},
      {"after the closing quote dropped", "\"q\"junk,r", {"q", "r"}},
      {"quote runs to the end", "\"open", {"open"}},
      {"line ends", "one\r\ntwo\n\rthree\rfour", {"one", "two", "three", "four"}},
      {"byte 26 ends", "a\x1a,b", {"a"}},
      {"empty field", ",x", {"", "x"}},
      {"fields longer than the first chunk",
       std::string(300, 'q') + " ,\"" + std::string(400, 'r') + "\"" + std::string(300, 'j') + ",z",
       {std::string(300, 'q'), std::string(400, 'r'), "z"}},
  };
  for (const Case& c : cases) {
    input_file(c.bytes);
    std::vector<std::string> got;
    StringDescriptor* target = heap_var("");
    // Ten reads bound a case; the first read that raises ERR_INPUT_PAST_END ends it.
    for (int i = 0; i < 10; ++i) {
      file_input_string(1, target);
      if (error_take() == ERR_INPUT_PAST_END) {
        // The read past the end empties the target instead of keeping the previous field.
        EXPECT_EQ(string_text(target), "") << c.what;
        break;
      }
      got.push_back(string_text(target));
    }
    EXPECT_EQ(got, c.fields) << c.what;
  }
}

// Number 9 is bound to nothing, 2 is open for binary and 3 for output, and -1 is negative; each
// gives its own error.
TEST_F(FileInputTest, FileChecks) {
  file_put_contents(path("f"), "1");
  ASSERT_EQ(open_file("f", FILE_OPEN_BINARY, 2), 0);
  ASSERT_EQ(open_file("o", FILE_OPEN_OUTPUT, 3), 0);
  struct Case {
    int32_t number;
    int32_t error;
  };
  const Case cases[] = {{9, ERR_BAD_FILE_NUMBER}, {2, ERR_BAD_FILE_MODE}, {3, ERR_BAD_FILE_MODE},
                        {-1, ERR_INVALID_HANDLE}};
  for (const Case& c : cases) {
    // number_parse_file reports FILE_PARSE_RAISED and leaves pending the same error that
    // file_input_number raises for that number.
    EXPECT_EQ(number_parse_file(c.number), FILE_PARSE_RAISED) << c.number;
    EXPECT_EQ(error_take(), c.error) << c.number;
    file_input_number(c.number, kDouble);
    EXPECT_EQ(error_take(), c.error) << c.number;
  }
  // The string reader does nothing for a negative number.
  StringDescriptor* target = heap_var("kept");
  file_input_string(-1, target);
  EXPECT_EQ(error_take(), 0);
  file_input_string(3, target);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_MODE);
  EXPECT_EQ(string_text(target), "kept");
  // Nothing happens while an error is pending.
  input_file("5");
  error_raise(ERR_SYNTAX);
  EXPECT_EQ(file_input_number(1, kDouble), 0);
  EXPECT_EQ(error_take(), ERR_SYNTAX);
  // Reading 5 here shows that the refused read above consumed nothing; taking the error is what
  // lets this read run.
  EXPECT_EQ(file_input_number(1, kDouble), 5);
}

}  // namespace
