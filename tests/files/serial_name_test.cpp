// Reading "COMn:" file names into serial settings: what is a serial name at
// all, the fields with their defaults and limits, the options, and numbers
// too long for 32 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/files/serial_port.h"

namespace {

// The settings fields as one comparable row.
struct Want {
  int port;
  int32_t baud;
  int parity, data_bits, stop_bits, ascii, line_feed, rts_off;
  int32_t cd, cs, ds, op;
};

bool operator==(const Want& a, const Want& b) { return memcmp(&a, &b, sizeof a) == 0; }

std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << "{port " << w.port << ", baud " << w.baud << ", parity " << w.parity << ", data "
            << w.data_bits << ", stop " << w.stop_bits << ", asc " << w.ascii << ", lf "
            << w.line_feed << ", rs " << w.rts_off << ", cd " << w.cd << ", cs " << w.cs
            << ", ds " << w.ds << ", op " << w.op << "}";
}

Want want_of(const SerialSettings& s) {
  Want w{};  // zeroed padding, so rows compare byte for byte
  w.port = s.port;
  w.baud = s.baud;
  w.parity = s.parity;
  w.data_bits = s.data_bits;
  w.stop_bits = s.stop_bits;
  w.ascii = s.ascii;
  w.line_feed = s.line_feed;
  w.rts_off = s.rts_off;
  w.cd = s.cd;
  w.cs = s.cs;
  w.ds = s.ds;
  w.op = s.op;
  return w;
}

int32_t parse(const std::string& name, SerialSettings* s) {
  memset(s, 0xA5, sizeof *s);  // whatever was there before
  return serial_spec_parse(name.c_str(), s);
}

// Names that are disk file names (0) or bad settings (-1).
TEST(SerialSpecParse, NamesThatAreNotSettings) {
  struct Case {
    const char* name;
    int32_t answer;
  };
  const Case cases[] = {
      // not a serial name
      {"", 0},
      {"COM", 0},
      {"COM1", 0},
      {"COM12", 0},
      {"COMX:", 0},
      {"COM0:", 0},
      {"COM01:", 0},
      {"COM 1:", 0},
      {"COM1 :", 0},
      {"COM-1:", 0},
      {"CON1:", 0},
      {"LPT1:", 0},
      {"data.txt", 0},
      {"COMMAND.COM", 0},
      // bad port number
      {"COM:", -1},
      {"com:9600", -1},
      {"COM256:", -1},
      {"COM1000:", -1},
      {"COM4294967297:", -1},  // wraps to 1 in 32 bits
      {"COM99999999999999999999:", -1},
      // characters
      {"COM1:9600, N", -1},
      {"COM1:9600;N", -1},
      {"COM1:-9600", -1},
      {"COM1:96 00", -1},
      {"COM1:9600,N,8,1,R-S", -1},
      // words, numbers and leading zeros
      {"COM1:B9600", -1},
      {"COM1:9600N", -1},
      {"COM1:0", -1},
      {"COM1:09600", -1},
      {"COM1:00", -1},
      {"COM1:9600,N8", -1},
      {"COM1:9600,N,08", -1},
      {"COM1:9600,N,8,1,ABCD", -1},
      {"COM1:9600,N,8,1,CD1A", -1},
      {"COM1:9600,N,8,1,CD00", -1},
      {"COM1:9600,N,8,1,DS01", -1},
      // parity
      {"COM1:9600,5", -1},
      {"COM1:9600,X", -1},
      {"COM1:9600,PEX", -1},
      {"COM1:9600,EVN", -1},
      // data bits
      {"COM1:9600,N,4", -1},
      {"COM1:9600,N,9", -1},
      {"COM1:9600,N,X", -1},
      {"COM1:9600,N,4294967301", -1},  // wraps to 5 in 32 bits
      // stop bits
      {"COM1:9600,N,8,0", -1},
      {"COM1:9600,N,8,3", -1},
      {"COM1:9600,N,8,1.50", -1},
      {"COM1:9600,N,8,.5", -1},
      {"COM1:9600,N,8,1.", -1},
      {"COM1:9600,N,8,X", -1},
      // options
      {"COM1:9600,N,8,1,RS,RS", -1},
      {"COM1:9600,N,8,1,BIN,ASC", -1},
      {"COM1:9600,N,8,1,ASC,BIN", -1},
      {"COM1:9600,N,8,1,ASC,ASC", -1},
      {"COM1:9600,N,8,1,LF,LF", -1},
      {"COM1:9600,N,8,1,DS5,DS5", -1},
      {"COM1:9600,N,8,1,CS70000", -1},
      {"COM1:9600,N,8,1,CS65536", -1},
      {"COM1:9600,N,8,1,OP65536", -1},
      {"COM1:9600,N,8,1,CD4294967296", -1},  // wraps to 0 in 32 bits
      {"COM1:9600,N,8,1,DS4294967297", -1},  // wraps to 1
      {"COM1:9600,N,8,1,XY", -1},
      {"COM1:9600,N,8,1,5", -1},
      {"COM1:9600,N,8,1,,RS", -1},
      {"COM1:9600,N,8,1,,", -1},
      {"COM1:9600,N,8,1,RSX", -1},
  };
  for (const Case& c : cases) {
    SerialSettings s;
    EXPECT_EQ(parse(c.name, &s), c.answer) << c.name;
    if (c.answer == 0) {
      EXPECT_EQ(s.port, 0) << c.name;
    }
  }
  // A bad port number leaves no port behind.
  for (const char* name : {"COM:", "COM256:", "COM4294967297:"}) {
    SerialSettings s;
    parse(name, &s);
    EXPECT_EQ(s.port, 0) << name;
  }
}

TEST(SerialSpecParse, SettingsAndDefaults) {
  constexpr int N = 0, E = 1, O = 2, S = 3, M = 4, PE = 5;
  struct Case {
    const char* name;
    Want want;
  };
  const Case cases[] = {
      {"COM1:", {1, 300, E, 7, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"com2:9600,n,8,1", {2, 9600, N, 8, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM2:9600,N,8,1", {2, 9600, N, 8, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM255:", {255, 300, E, 7, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM10:1200,O,6,2", {10, 1200, O, 6, 20, 0, 0, 0, 0, 1000, 1000, 10000}},
      // stop bits by default and given
      {"COM1:110", {1, 110, E, 7, 20, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:111", {1, 111, E, 7, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:1", {1, 1, E, 7, 20, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:110,N,5", {1, 110, N, 5, 15, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:300,N,5", {1, 300, N, 5, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:110,N,8,1", {1, 110, N, 8, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:9600,N,8,1.5", {1, 9600, N, 8, 15, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:9600,N,8,2", {1, 9600, N, 8, 20, 0, 0, 0, 0, 1000, 1000, 10000}},
      // parity words; empty fields take their defaults
      {"COM1:,O", {1, 300, O, 7, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:9600,S", {1, 9600, S, 7, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:9600,m", {1, 9600, M, 7, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:9600,pe", {1, 9600, PE, 7, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:,,,,RS", {1, 300, E, 7, 10, 0, 0, 1, 0, 1000, 1000, 10000}},
      {"COM1:,", {1, 300, E, 7, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:9600,N,8,1,", {1, 9600, N, 8, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      // options
      {"COM1:9600,N,8,1,ASC,LF", {1, 9600, N, 8, 10, 1, 1, 0, 0, 1000, 1000, 10000}},
      {"COM1:9600,N,8,1,LF,ASC", {1, 9600, N, 8, 10, 1, 1, 0, 0, 1000, 1000, 10000}},
      {"COM1:9600,N,8,1,LF", {1, 9600, N, 8, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:9600,N,8,1,BIN,LF", {1, 9600, N, 8, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:9600,N,8,1,RS5,BIN7,TB2048,RB4096",
       {1, 9600, N, 8, 10, 0, 0, 1, 0, 1000, 1000, 10000}},
      {"COM1:9600,N,8,1,CD100,DS2000", {1, 9600, N, 8, 10, 0, 0, 0, 100, 1000, 2000, 20000}},
      {"COM1:9600,N,8,1,DS0", {1, 9600, N, 8, 10, 0, 0, 0, 0, 1000, 0, 0}},
      {"COM1:9600,N,8,1,CD7000", {1, 9600, N, 8, 10, 0, 0, 0, 7000, 1000, 1000, 65535}},
      {"COM1:9600,N,8,1,CD,CS,DS,OP", {1, 9600, N, 8, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:9600,N,8,1,CS0,OP65535,DS65535", {1, 9600, N, 8, 10, 0, 0, 0, 0, 0, 65535, 65535}},
      {"COM1:9600,N,8,1,OP0,DS5000", {1, 9600, N, 8, 10, 0, 0, 0, 0, 1000, 5000, 0}},
      // a baud rate too long for 32 bits stays huge instead of wrapping to 0
      {"COM1:4294967296", {1, INT32_MAX, E, 7, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
      {"COM1:99999999999999999999,N,8",
       {1, INT32_MAX, N, 8, 10, 0, 0, 0, 0, 1000, 1000, 10000}},
  };
  for (const Case& c : cases) {
    SerialSettings s;
    EXPECT_EQ(parse(c.name, &s), 1) << c.name;
    EXPECT_EQ(want_of(s), c.want) << c.name;
  }
}

// The scan ends at the NUL: what lies behind it is not part of the name.
TEST(SerialSpecParse, ScanEndsAtTheTerminator) {
  const char name[] = "COM1:9600,N,8,1\0,RS,RS";
  SerialSettings s;
  memset(&s, 0xA5, sizeof s);
  ASSERT_EQ(serial_spec_parse(name, &s), 1);
  EXPECT_EQ(s.rts_off, 0);
}

}  // namespace
