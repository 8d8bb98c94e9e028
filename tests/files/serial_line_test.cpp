// A port's line settings as termios flags, without a device: which lines the
// hardware has, the flags each one sets and keeps, the read-back comparison,
// and the device of a port number.
#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>
#include <string>

#include "runtime/host/host_serial.h"

namespace {

// Input flags that a raw line must have clear; cooked_modes sets all of them, so each one that
// survives applying shows up in the check below.
constexpr uint32_t RAW_OFF_IFLAG = BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IMAXBEL;
constexpr uint32_t RAW_OFF_LFLAG = ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN;
// Every cflag bit that encodes the frame (size, parity kind, stop bits), so masking with it
// isolates exactly what the line itself decides.
constexpr uint32_t LINE_CFLAG = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
// Software flow control bits, which applying leaves as the host had them.
constexpr uint32_t FLOW_IFLAG = IXON | IXOFF | IXANY;

// What a host may report before the port is set: a cooked terminal with
// every line bit set, flow control on and a standard rate code; and one with
// every flag clear.
HostSerialModes cooked_modes() {
  // Value-initialised, so every flag and control character not set below starts at zero.
  HostSerialModes m{};
  m.iflag = RAW_OFF_IFLAG | INPCK | FLOW_IFLAG | IGNPAR;
  m.oflag = OPOST | ONLCR;
  // CS5 is zero and CS8 equals the whole CSIZE mask, so the size bits match a case only if
  // applying first clears the old size.
  m.cflag = B38400 | CS5 | CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
  m.lflag = RAW_OFF_LFLAG | TOSTOP;
  m.cc[VMIN] = 0;
  // The reverse of the VMIN 1 and VTIME 0 that applying must produce, so a line left untouched
  // fails.
  m.cc[VTIME] = 7;
  m.cc[VINTR] = 3;
  m.ispeed = m.ospeed = 38400;
  return m;
}

// With every flag clear and both speeds 0, any bit found set after applying was set by it rather
// than inherited.
HostSerialModes bare_modes() {
  HostSerialModes m{};
  m.ispeed = m.ospeed = 0;
  return m;
}

TEST(SerialLine, SettingsAsFlags) {
  using P = HostSerialParity;
  struct Case {
    HostSerialLine line;
    bool supported;
    uint32_t line_cflag;  // CSIZE, parity and stop bits
  };
  // Stop bits are in tenths: 15 is one and a half, which takes CSTOPB and exists only with 5 data
  // bits, while 2 stop bits are refused with 5. Mark parity is CMSPAR with PARODD; space is CMSPAR
  // alone.
  const Case cases[] = {
      {{9600, 8, HOST_SERIAL_PARITY_NONE, 10, false}, true, CS8},
      {{300, 7, HOST_SERIAL_PARITY_EVEN, 10, false}, true, CS7 | PARENB},
      {{300, 7, HOST_SERIAL_PARITY_ODD, 20, false}, true, CS7 | PARENB | PARODD | CSTOPB},
      {{300, 8, HOST_SERIAL_PARITY_SPACE, 10, false}, true, CS8 | PARENB | CMSPAR},
      {{300, 8, HOST_SERIAL_PARITY_MARK, 10, false}, true, CS8 | PARENB | CMSPAR | PARODD},
      {{300, 6, HOST_SERIAL_PARITY_ENABLED, 10, false}, true, CS6 | PARENB},
      {{110, 5, HOST_SERIAL_PARITY_NONE, 15, false}, true, CS5 | CSTOPB},
      {{110, 5, HOST_SERIAL_PARITY_NONE, 10, false}, true, CS5},
      {{110, 6, HOST_SERIAL_PARITY_NONE, 20, false}, true, CS6 | CSTOPB},
      {{12345, 8, HOST_SERIAL_PARITY_NONE, 10, true}, true, CS8},
      {{4000000000u, 8, HOST_SERIAL_PARITY_NONE, 10, false}, true, CS8},
      // lines the hardware does not have
      {{110, 5, HOST_SERIAL_PARITY_NONE, 20, false}, false, 0},
      {{110, 6, HOST_SERIAL_PARITY_NONE, 15, false}, false, 0},
      {{110, 8, HOST_SERIAL_PARITY_NONE, 15, false}, false, 0},
      {{0, 8, HOST_SERIAL_PARITY_NONE, 10, false}, false, 0},
      {{9600, 4, HOST_SERIAL_PARITY_NONE, 10, false}, false, 0},
      {{9600, 9, HOST_SERIAL_PARITY_NONE, 10, false}, false, 0},
      {{9600, 8, P(6), 10, false}, false, 0},
      {{9600, 8, HOST_SERIAL_PARITY_NONE, 0, false}, false, 0},
      {{9600, 8, HOST_SERIAL_PARITY_NONE, 11, false}, false, 0},
  };
  for (const Case& c : cases) {
    const std::string row = std::to_string(c.line.baud) + " " + std::to_string(c.line.data_bits) +
                            " p" + std::to_string(c.line.parity) + " s" +
                            std::to_string(c.line.stop_bits) + (c.line.rts_off ? " rs" : "");
    EXPECT_EQ(host_serial_line_supported(&c.line), c.supported) << row;
    // Each line is applied over both host states, so kept bits are tested both set and clear.
    for (const HostSerialModes& host : {cooked_modes(), bare_modes()}) {
      HostSerialModes m = host;
      ASSERT_EQ(host_serial_modes_apply(&c.line, &m), c.supported) << row;
      if (!c.supported) {
        // A refused line must leave every byte as it was, not a half-applied set of modes.
        EXPECT_EQ(memcmp(&m, &host, sizeof m), 0) << row << ": modes changed";
        continue;
      }
      EXPECT_EQ(m.cflag & LINE_CFLAG, c.line_cflag) << row;
      EXPECT_EQ(m.cflag & (CLOCAL | CREAD), uint32_t(CLOCAL | CREAD)) << row;
      // Any parity value other than 0 turns on input parity checking; with 0 the bit is cleared,
      // even though cooked_modes set it.
      EXPECT_EQ(m.iflag & INPCK, c.line.parity ? uint32_t(INPCK) : 0u) << row;
      EXPECT_EQ(m.iflag & RAW_OFF_IFLAG, 0u) << row;
      EXPECT_EQ(m.oflag & OPOST, 0u) << row;
      EXPECT_EQ(m.lflag & RAW_OFF_LFLAG, 0u) << row;
      // A read returns once one byte is there, with no inter-byte timer.
      EXPECT_EQ(m.cc[VMIN], 1) << row;
      EXPECT_EQ(m.cc[VTIME], 0) << row;
      // The speeds carry the plain rate, so 12345 or 4000000000 appears here as is.
      EXPECT_EQ(m.ispeed, c.line.baud) << row;
      EXPECT_EQ(m.ospeed, c.line.baud) << row;
      // The host's own: flow control (unless RTS is dropped), the rate code,
      // other flags and control characters.
      EXPECT_EQ(m.iflag & (FLOW_IFLAG | IGNPAR), host.iflag & (FLOW_IFLAG | IGNPAR)) << row;
      // rts_off drops hardware flow control; otherwise CRTSCTS follows the host.
      EXPECT_EQ(m.cflag & CRTSCTS, c.line.rts_off ? 0u : host.cflag & CRTSCTS) << row;
      // The Bxxx code keeps the host's B38400 even though the speeds change, so the rate lives
      // only in ispeed and ospeed.
      EXPECT_EQ(m.cflag & (CBAUD | HUPCL), host.cflag & (CBAUD | HUPCL)) << row;
      EXPECT_EQ(m.oflag & ONLCR, host.oflag & ONLCR) << row;
      EXPECT_EQ(m.lflag & TOSTOP, host.lflag & TOSTOP) << row;
      EXPECT_EQ(m.cc[VINTR], host.cc[VINTR]) << row;
    }
  }
}

// The read-back comparison: what the device must keep of the set-up and what
// it may change on its own.
TEST(SerialLine, ReadBackComparison) {
  // 7 data bits, mark parity and 2 stop bits use every frame bit, so each edit below removes
  // something that was set.
  const HostSerialLine line{9600, 7, HOST_SERIAL_PARITY_MARK, 20, false};
  HostSerialModes wanted = cooked_modes();
  // wanted is what applying produced: the modes a device should read back.
  ASSERT_TRUE(host_serial_modes_apply(&line, &wanted));
  struct Case {
    const char* change;
    void (*edit)(HostSerialModes*);
    bool match;
  };
  const Case cases[] = {
      {"nothing", [](HostSerialModes*) {}, true},
      {"8 data bits", [](HostSerialModes* m) { m->cflag = (m->cflag & ~CSIZE) | CS8; }, false},
      {"no parity", [](HostSerialModes* m) { m->cflag &= ~PARENB; }, false},
      {"no CMSPAR", [](HostSerialModes* m) { m->cflag &= ~CMSPAR; }, false},
      {"even", [](HostSerialModes* m) { m->cflag &= ~PARODD; }, false},
      {"one stop bit", [](HostSerialModes* m) { m->cflag &= ~CSTOPB; }, false},
      {"no CLOCAL", [](HostSerialModes* m) { m->cflag &= ~CLOCAL; }, false},
      {"no receiver", [](HostSerialModes* m) { m->cflag &= ~CREAD; }, false},
      {"echo", [](HostSerialModes* m) { m->lflag |= ECHO; }, false},
      {"canonical", [](HostSerialModes* m) { m->lflag |= ICANON; }, false},
      {"CR to LF", [](HostSerialModes* m) { m->iflag |= ICRNL; }, false},
      {"no parity check", [](HostSerialModes* m) { m->iflag &= ~INPCK; }, false},
      {"output processing", [](HostSerialModes* m) { m->oflag |= OPOST; }, false},
      {"VMIN", [](HostSerialModes* m) { m->cc[VMIN] = 0; }, false},
      {"VTIME", [](HostSerialModes* m) { m->cc[VTIME] = 1; }, false},
      {"output rate", [](HostSerialModes* m) { m->ospeed = 9601; }, false},
      {"input rate", [](HostSerialModes* m) { m->ispeed = 4800; }, false},
      // the host's own bits and the rate code may differ
      {"rate code", [](HostSerialModes* m) { m->cflag = (m->cflag & ~CBAUD) | B9600; }, true},
      {"XON/XOFF", [](HostSerialModes* m) { m->iflag ^= IXON | IXOFF; }, true},
      {"hang-up on close", [](HostSerialModes* m) { m->cflag ^= HUPCL; }, true},
      {"interrupt character", [](HostSerialModes* m) { m->cc[VINTR] = 0; }, true},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so edits never pile up.
    HostSerialModes got = wanted;
    c.edit(&got);
    EXPECT_EQ(host_serial_modes_match(&wanted, &got), c.match) << c.change;
  }
}

TEST(SerialLine, DeviceOfAPort) {
  struct Case {
    uint8_t port;
    size_t capacity;
    const char* path;
  };
  // Port n names /dev/ttyS(n-1) and port 0 has none. "/dev/ttyS254" is 12 characters, so capacity
  // 13 fits it with its NUL while 12 returns 0.
  const Case cases[] = {
      {1, 32, "/dev/ttyS0"}, {2, 32, "/dev/ttyS1"},   {10, 32, "/dev/ttyS9"},
      {255, 32, "/dev/ttyS254"}, {255, 13, "/dev/ttyS254"}, {255, 12, ""},
      {0, 32, ""},           {1, 0, ""},
  };
  for (const Case& c : cases) {
    char buf[32];
    // The 'x' fill shows the path is NUL-terminated; without one, the string comparison would run
    // on into the fill.
    memset(buf, 'x', sizeof buf);
    // The result is the path length without the NUL, or 0 when nothing fits.
    const size_t n = host_serial_device_path(c.port, buf, c.capacity);
    EXPECT_EQ(n, strlen(c.path)) << int(c.port) << " in " << c.capacity;
    if (n) {
      EXPECT_STREQ(buf, c.path) << int(c.port);
    }
  }
}

}  // namespace
