// Record-buffer bindings: the field statement, refreshes on record gets, the
// write-through of justified assignments, detaching, and the immediate exits
// of a broken binding list.
#include "runtime/core/string_ops.h"
#include "runtime/files/field.h"
#include "tests/files/file_test_support.h"

namespace {

class FieldTest : public FileTest {
 protected:
  // Bindings live on their strings; the next test's fresh string engine
  // would drop them unfreed, so every string of a test lets go at its end.
  void TearDown() override {
    for (StringDescriptor* s : vars)
      if (s->field_binding) field_string_detach(s);
    FileTest::TearDown();
  }
  StringDescriptor* var(const std::string& text) {
    vars.push_back(heap_var(text));
    return vars.back();
  }
  std::vector<StringDescriptor*> vars;
  FileRecord& record() { return file_records[file_number_record(1)]; }
  std::string buffer() {
    return std::string(reinterpret_cast<char*>(record().record_buffer), size_t(record().record_length));
  }
};

TEST_F(FieldTest, FieldStatementBindsConsecutiveStretches) {
  ASSERT_EQ(open_file("f", FILE_OPEN_RANDOM, 1, 0, 0, 30, 1), 0);
  StringDescriptor* a = var("old a");
  StringDescriptor* b = var("");
  StringDescriptor* c = var("c");
  StringDescriptor* d = var("d");
  EXPECT_EQ(field_begin(1), 30);
  EXPECT_EQ(field_add(a, 10), 10);
  EXPECT_EQ(field_add(b, 20), 30);
  EXPECT_EQ(field_add(c, 1), 0);
  EXPECT_EQ(error_take(), 50);
  EXPECT_EQ(field_add(d, 0), 0);  // the rest of the statement does nothing
  EXPECT_EQ(d->field_binding, nullptr);
  EXPECT_EQ(c->field_binding, nullptr);
  EXPECT_EQ(record().bound_count, 2);
  // Right after binding a string reads as its stretch: zero bytes.
  EXPECT_EQ(string_text(a), std::string(10, '\0'));
  EXPECT_EQ(string_text(b), std::string(20, '\0'));
  EXPECT_STRINGS_CONSISTENT();

  // A new statement starts afresh; errors of its clauses.
  EXPECT_EQ(field_begin(1), 30);
  EXPECT_EQ(field_add(c, -1), 0);
  EXPECT_EQ(error_take(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(field_begin(7), 0);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER);
  EXPECT_EQ(field_begin(-1), 0);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_MODE);
  ASSERT_EQ(open_file("g", FILE_OPEN_BINARY, 2), 0);
  EXPECT_EQ(field_begin(2), 0);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_MODE);
  EXPECT_EQ(field_add(c, 1), 0);  // after a failed begin
  EXPECT_EQ(c->field_binding, nullptr);
}

TEST_F(FieldTest, JustifiedAssignmentsWriteThrough) {
  ASSERT_EQ(open_file("f", FILE_OPEN_RANDOM, 1, 0, 0, 8, 1), 0);
  StringDescriptor* name = var("");
  StringDescriptor* code = var("");
  field_begin(1);
  field_add(name, 5);
  field_add(code, 3);
  string_lset(name, text_temp("ab"));
  EXPECT_EQ(string_text(name), "ab   ");
  EXPECT_EQ(buffer().substr(0, 5), "ab   ");
  string_rset(code, text_temp("toolong"));
  EXPECT_EQ(string_text(code), "too");
  EXPECT_EQ(buffer(), "ab   too");
  file_put_record(1, 2, 1);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(file_contents(path("f")), std::string(8, '\0') + "ab   too");
  EXPECT_STRINGS_CONSISTENT();
}

TEST_F(FieldTest, RecordGetRefreshesEveryBoundString) {
  file_put_contents(path("f"), "0123456789ABCDEFGHIJ");
  ASSERT_EQ(open_file("f", FILE_OPEN_RANDOM, 1, 0, 0, 10, 1), 0);
  StringDescriptor* s[3] = {var(""), var("x"), var("a much longer value")};
  field_begin(1);
  field_add(s[0], 2);
  field_add(s[1], 3);
  field_add(s[2], 5);
  file_get_record(1, 2, 1);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(string_text(s[0]), "AB");
  EXPECT_EQ(string_text(s[1]), "CDE");
  EXPECT_EQ(string_text(s[2]), "FGHIJ");
  // Freeing one leaves the other two bound, refreshed by the next get.
  string_free(s[1]);
  EXPECT_EQ(record().bound_count, 2);
  file_get_record(1, 1, 1);
  EXPECT_EQ(string_text(s[0]), "01");
  EXPECT_EQ(string_text(s[2]), "56789");
  // Beyond the end of the file the fields read zero bytes, without error.
  file_get_record(1, 9, 1);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(string_text(s[0]), std::string(2, '\0'));
  file_get_record(1, 0, 1);
  EXPECT_EQ(error_take(), ERR_BAD_RECORD_NUMBER);
  EXPECT_STRINGS_CONSISTENT();
}

TEST_F(FieldTest, StaleAndMovedBindings) {
  ASSERT_EQ(open_file("f", FILE_OPEN_RANDOM, 1, 0, 0, 10, 1), 0);
  ASSERT_EQ(open_file("g", FILE_OPEN_RANDOM, 2, 0, 0, 10, 1), 0);
  StringDescriptor* moved = var("");
  StringDescriptor* stale = var("");
  field_begin(1);
  field_add(moved, 4);
  field_add(stale, 4);
  // Binding it again elsewhere moves it: the first file's list lets go.
  field_begin(2);
  field_add(moved, 6);
  EXPECT_EQ(file_records[file_number_record(1)].bound_count, 1);
  EXPECT_EQ(file_records[file_number_record(2)].bound_count, 1);
  EXPECT_EQ(moved->field_binding->file_number, 2);
  EXPECT_EQ(moved->length, 6);

  // After the file is closed an assignment keeps its value and unbinds.
  file_close(1, 1);
  ASSERT_EQ(open_file("f", FILE_OPEN_RANDOM, 1, 0, 0, 10, 1), 0);  // reopening binds nothing
  string_lset(stale, text_temp("zz"));
  EXPECT_EQ(string_text(stale), "zz  ");
  EXPECT_EQ(stale->field_binding, nullptr);
  EXPECT_EQ(file_records[file_number_record(1)].bound_count, 0);
  EXPECT_EQ(buffer(), std::string(10, '\0'));
  string_free(moved);
  EXPECT_EQ(file_records[file_number_record(2)].bound_count, 0);
  EXPECT_STRINGS_CONSISTENT();
}

TEST_F(FieldTest, RecordStatementErrors) {
  file_put_contents(path("s"), "x");
  ASSERT_EQ(open_file("s", FILE_OPEN_INPUT, 1), 0);
  ASSERT_EQ(open_file("r", FILE_OPEN_RANDOM, 2, FILE_ACCESS_READ), 0);
  ASSERT_EQ(open_file("w", FILE_OPEN_RANDOM, 3, FILE_ACCESS_WRITE), 0);
  struct Case {
    const char* what;
    int32_t number;
    bool put;
    int32_t error;
  };
  const Case cases[] = {
      {"not bound", 9, false, ERR_BAD_FILE_NUMBER}, {"negative", -1, true, ERR_BAD_FILE_MODE},
      {"sequential", 1, false, ERR_BAD_FILE_MODE},  {"put without write", 2, true, ERR_PATH_FILE_ACCESS},
      {"get without read", 3, false, ERR_PATH_FILE_ACCESS},
  };
  for (const Case& c : cases) {
    if (c.put) file_put_record(c.number, 1, 1);
    else file_get_record(c.number, 1, 1);
    EXPECT_EQ(error_take(), c.error) << c.what;
  }
}

// A broken binding list ends the process at once. The exit codes are
// 7701..7704; a parent sees them modulo 256. What the program wrote before
// is in the file: the layer holds nothing back.
TEST_F(FieldTest, BrokenBindingsEndTheProcess) {
  ASSERT_EQ(open_file("r", FILE_OPEN_RANDOM, 1, 0, 0, 10, 1), 0);
  ASSERT_EQ(open_file("b", FILE_OPEN_BINARY, 2), 0);
  ASSERT_EQ(open_file("o", FILE_OPEN_OUTPUT, 3), 0);
  StringDescriptor* s = var("");
  field_begin(1);
  field_add(s, 4);
  struct Case {
    int32_t number;
    int exit_code;
  };
  const Case cases[] = {{-1, 7701 % 256}, {5, 7702 % 256}, {2, 7703 % 256}, {1, 7704 % 256}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          file_print_string(3, text_temp("written"), 0, 0, 0);
          if (c.number == 1) record().bound_strings[0] = nullptr;
          field_refresh(c.number);
        },
        ::testing::ExitedWithCode(c.exit_code), "")
        << c.number;
    EXPECT_EQ(file_contents(path("o")), "written") << c.number;
    file_put_contents(path("o"), "");
  }
}

}  // namespace
