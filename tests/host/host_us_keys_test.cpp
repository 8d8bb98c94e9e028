// The US layout of the printable characters: which key types a character.
#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/host/host_us_keys.h"

namespace {

TEST(HostUsKeys, ShiftedCharactersShareTheirKeyAndOthersHaveNone) {
  const struct {
    uint8_t c;
    int32_t make;
  } cases[] = {
      {'1', 2},  {'!', 2},    // a digit and its shifted character
      {')', 11},              // 0 comes last in the digit row
      {'"', 40}, {'~', 41},   // the quote and grave keys close the home row
      {'|', 43},              // backslash sits after Left Shift (42)
      {'Z', 44}, {'?', 53},
      {' ', 57},
      {0, 0},    {'\r', 0}, {127, 0},  // control characters are not the table's
      {0x80, 0}, {0xFF, 0},            // nor bytes above ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.c));
    EXPECT_EQ(host_us_scan_code(c.c), c.make);
  }
}

TEST(HostUsKeys, EveryPrintableCharacterHasExactlyOneKey) {
  for (int c = 32; c < 127; c++) {
    SCOPED_TRACE(c);
    int keys = 0;
    for (const HostUsKey& k : host_us_keys) keys += uint8_t(k.plain) == c || uint8_t(k.shifted) == c;
    EXPECT_EQ(keys, 1);
  }
}

}  // namespace
