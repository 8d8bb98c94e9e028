// The command line as the program sees it: the joined text, arguments by
// position and the count.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/command_line.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "tests/support/runtime_setup.h"

namespace {

class CommandLineTest : public ::testing::Test {
 protected:
  // Only the runtime is reset. Each test then calls command_line_init with its own argv.
  void SetUp() override {
    runtime_reset();
  }
};

TEST_F(CommandLineTest, ThreeArguments) {
  char* argv[] = {const_cast<char*>("/opt/ovr/bin/ovrinos"), const_cast<char*>("a"),
                  const_cast<char*>("b"), const_cast<char*>("c"), nullptr};
  // The trailing nullptr is not counted: argc is 4.
  command_line_init(4, argv);
  // A second argument of 0 gives the arguments after the program path, joined with single spaces.
  // A second argument of 1 gives one argument by position, where position 0 is the program path.
  StringDescriptor* all = command_line_get(0, 0);
  EXPECT_EQ(string_text(all), "a b c");
  EXPECT_TRUE(all->temporary);
  EXPECT_NE(all, command_line_text);  // a copy: changing it leaves the kept text
  struct Case {
    int32_t index;
    const char* want;
  };
  const Case cases[] = {
      {0, "/opt/ovr/bin/ovrinos"}, {1, "a"}, {3, "c"}, {4, ""}, {-1, ""}, {1 << 30, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(string_text(command_line_get(c.index, 1)), c.want) << c.index;
  // The count leaves out the program path.
  EXPECT_EQ(command_arg_count(), 3);
  EXPECT_EQ(error_pending.load(), 0);
}

TEST_F(CommandLineTest, ArgumentsKeepTheirOwnSpacesAndEmptyOnes) {
  char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("two words"), const_cast<char*>(""),
                  const_cast<char*>("x"), nullptr};
  command_line_init(4, argv);
  // The empty argument still takes its place between two separating spaces.
  EXPECT_EQ(string_text(command_line_get(0, 0)), "two words  x");
  EXPECT_EQ(string_text(command_line_get(2, 1)), "");
  EXPECT_EQ(command_arg_count(), 3);
}

TEST_F(CommandLineTest, NoArguments) {
  char* argv[] = {const_cast<char*>("prog"), nullptr};
  command_line_init(1, argv);
  EXPECT_EQ(string_text(command_line_get(0, 0)), "");
  EXPECT_EQ(string_text(command_line_get(0, 1)), "prog");
  EXPECT_EQ(string_text(command_line_get(1, 1)), "");
  EXPECT_EQ(command_arg_count(), 0);
}

TEST_F(CommandLineTest, APendingErrorGivesEmptyResults) {
  char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("a"), nullptr};
  command_line_init(2, argv);
  error_raise(52);
  EXPECT_EQ(command_line_get(0, 0)->length, 0);
  EXPECT_EQ(command_line_get(1, 1)->length, 0);
  // The count is 0 while an error is pending, and the pending error 52 is left in place.
  EXPECT_EQ(command_arg_count(), 0);
  EXPECT_EQ(error_pending.load(), 52);
}

}  // namespace
