// Serial ports on a pseudo-terminal pair: the port's opens are redirected to
// the terminal side, and the test plays the far end on the master side. A
// pty keeps the rate, the stop bits and the raw line but always runs 8 data
// bits without parity and has no modem lines, so those settings fail the
// read-back check here.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/files/serial_port.h"
#include "runtime/host/host_serial.h"
#include "tests/files/serial_pty_support.h"
#include "tests/support/fake_host.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint8_t PORT = 3;

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int open_fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

SerialSettings settings_of(const char* name) {
  SerialSettings s;
  EXPECT_EQ(serial_spec_parse(name, &s), 1) << name;
  return s;
}

class SerialPty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(pty_port_open(&pty, PORT)); }
  void TearDown() override {
    for (int32_t h : handles) serial_port_close(h);
    host_serial_redirect(PORT + 1, nullptr);
    pty_port_close(&pty);
  }

  int32_t open_port(const SerialSettings& s, bool want_read = true, bool want_write = true) {
    const int32_t h = serial_port_open(&s, want_read, want_write);
    if (h >= 0) handles.push_back(h);
    return h;
  }
  void close_port(int32_t h) {
    serial_port_close(h);
    std::erase(handles, h);
  }

  void far_end_send(const std::string& bytes) {
    ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  std::string far_end_receive(int ms) { return pty_far_end_receive(pty, ms); }
  // Waits until the port's input queue holds at least count bytes.
  int32_t wait_input(int32_t h, int32_t count) {
    const int64_t give_up = now_ms() + 30000;  // only a hang reaches it
    int32_t n = serial_port_input_count(h);
    while (n < count && now_ms() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      n = serial_port_input_count(h);
    }
    return n;
  }

  PtyPort pty;
  std::vector<int32_t> handles;
};

TEST_F(SerialPty, OpenSetsARawLineAndKeepsFlowControl) {
  termios t;
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  t.c_iflag |= IXON | IXOFF;
  t.c_lflag |= ICANON | ECHO | ISIG;
  t.c_oflag |= OPOST | ONLCR;
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);

  const int32_t h = open_port(settings_of("COM3:19200,N,8,2"));
  ASSERT_GE(h, 0);
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | CSTOPB), uint32_t(CLOCAL | CREAD | CSTOPB));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), uint32_t(IXON | IXOFF));
  HostSerialModes m;
  ASSERT_TRUE(host_serial_modes_get(pty.slave, &m));
  EXPECT_EQ(m.ospeed, 19200u);
  EXPECT_EQ(m.ispeed, 19200u);

  // The handle is not inherited, never blocks, and the port is exclusive
  // until it is closed.
  EXPECT_TRUE(fcntl(h, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(h, F_GETFL) & O_NONBLOCK);
  int exclusive = -1;
  ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  close_port(h);
  ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
}

// What a pty keeps decides the open: a line it does not keep answers
// FILE_DEVICE_NOT_READY, leaves nothing open and the line as it was.
TEST_F(SerialPty, ReadBackDecidesTheOpen) {
  struct Case {
    const char* name;
    bool opens;
  };
  const Case cases[] = {
      {"COM3:9600,N,8,1", true},
      {"COM3:9600,N,8,2", true},
      {"COM3:12345,N,8,1", true},     // any rate, through BOTHER
      {"COM3:4294967296,N,8", true},  // the largest rate the name can hold
      {"COM3:", false},               // 7 data bits, even parity
      {"COM3:9600,E,8,1", false},
      {"COM3:9600,S,8,1", false},
      {"COM3:9600,M,8,1", false},
      {"COM3:9600,PE,8,1", false},
      {"COM3:9600,N,7,1", false},
      {"COM3:9600,N,8,1,RS", false},  // no RTS line to drop
      // not tried on the device at all
      {"COM3:9600,N,5,2", false},
      {"COM3:9600,N,8,1.5", false},
      {"COM3:9600,N,6,1.5", false},
  };
  for (const Case& c : cases) {
    termios before, after;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    const int fds = open_fd_count();
    const int32_t h = open_port(settings_of(c.name));
    if (!c.opens) {
      EXPECT_EQ(h, FILE_DEVICE_NOT_READY) << c.name;
      EXPECT_EQ(open_fd_count(), fds) << c.name;
      ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
      EXPECT_EQ(after.c_iflag, before.c_iflag) << c.name;
      EXPECT_EQ(after.c_oflag, before.c_oflag) << c.name;
      EXPECT_EQ(after.c_cflag, before.c_cflag) << c.name;
      EXPECT_EQ(after.c_lflag, before.c_lflag) << c.name;
      int exclusive = -1;
      ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
      EXPECT_EQ(exclusive, 0) << c.name;
      // Nothing holds the port: a line the pty keeps opens at once.
      const int32_t again = open_port(settings_of("COM3:9600,N,8,1"));
      EXPECT_GE(again, 0) << c.name;
      if (again >= 0) close_port(again);
      continue;
    }
    ASSERT_GE(h, 0) << c.name;
    EXPECT_EQ(open_fd_count(), fds + 1) << c.name;
    HostSerialModes m;
    ASSERT_TRUE(host_serial_modes_get(pty.slave, &m));
    EXPECT_EQ(m.ospeed, uint32_t(settings_of(c.name).baud)) << c.name;
    close_port(h);
    EXPECT_EQ(open_fd_count(), fds) << c.name;
  }
}

TEST_F(SerialPty, APortHasOneOwner) {
  const SerialSettings s = settings_of("COM3:9600,N,8,1");
  const int32_t first = open_port(s);
  ASSERT_GE(first, 0);
  const int fds = open_fd_count();
  EXPECT_EQ(open_port(s), FILE_DEVICE_NOT_READY);
  // Another port number that leads to the same device is refused too.
  host_serial_redirect(PORT + 1, pty.path.c_str());
  EXPECT_EQ(open_port(settings_of("COM4:9600,N,8,1")), FILE_DEVICE_NOT_READY);
  EXPECT_EQ(open_fd_count(), fds);
  close_port(first);
  const int32_t second = open_port(s);
  EXPECT_GE(second, 0);
}

TEST_F(SerialPty, DevicesThatAreNotPorts) {
  const std::string folder = test_temp_dir_make("serial_pty_");
  const std::string file_name = folder + "/plain-file";
  const int file = open(file_name.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  close(file);
  const char* const paths[] = {"/nonexistent/ttyS0", file_name.c_str(), folder.c_str(), "/dev/null"};
  for (const char* p : paths) {
    host_serial_redirect(PORT, p);
    const int fds = open_fd_count();
    EXPECT_EQ(open_port(settings_of("COM3:9600,N,8,1")), FILE_DEVICE_NOT_READY) << p;
    EXPECT_EQ(open_fd_count(), fds) << p;
  }
  unlink(file_name.c_str());
  rmdir(folder.c_str());
}

// Bytes pass both ways untouched: no line editing, echo, signal characters
// or CR/LF translation.
TEST_F(SerialPty, RawDataBothWays) {
  const int32_t h = open_port(settings_of("COM3:9600,N,8,1,BIN"));
  ASSERT_GE(h, 0);
  const SerialSettings s = settings_of("COM3:9600,N,8,1,BIN");
  const std::string in("a\r\nb\x03\x7f\x15\x1a\x04\x00\xff", 11);
  far_end_send(in);
  uint8_t buf[64] = {};
  EXPECT_EQ(serial_port_read(h, &s, buf, int64_t(in.size())), int64_t(in.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), in.size()), in);
  EXPECT_EQ(far_end_receive(50), "");  // no echo

  const std::string out("x\ny\r\n\x1a", 6);
  EXPECT_EQ(serial_port_write(h, &s, reinterpret_cast<const uint8_t*>(out.data()),
                              int64_t(out.size())),
            int64_t(out.size()));
  EXPECT_EQ(far_end_receive(100), out);
}

// Reads wait at most the ds time-out: 0 takes what has come, otherwise the
// read ends when the count is met or the time is up.
TEST_F(SerialPty, ReadTimeOuts) {
  struct Case {
    const char* name;
    int arrived;  // bytes waiting before the read
    int64_t count;
    int64_t got;
    int64_t min_ms, max_ms;
  };
  const Case cases[] = {
      {"COM3:9600,N,8,1,DS0", 0, 10, 0, 0, 700},
      {"COM3:9600,N,8,1,DS0", 3, 10, 3, 0, 700},
      {"COM3:9600,N,8,1,DS300", 0, 10, 0, 295, 3000},
      {"COM3:9600,N,8,1,DS300", 3, 10, 3, 295, 3000},
      {"COM3:9600,N,8,1,DS5000", 10, 10, 10, 0, 2500},
      {"COM3:9600,N,8,1,DS5000", 10, 4, 4, 0, 2500},
  };
  for (const Case& c : cases) {
    const SerialSettings s = settings_of(c.name);
    const int32_t h = open_port(s);
    ASSERT_GE(h, 0) << c.name;
    far_end_send(std::string(size_t(c.arrived), 'q'));
    ASSERT_EQ(wait_input(h, c.arrived), c.arrived) << c.name;
    uint8_t buf[16];
    const int64_t start = now_ms();
    EXPECT_EQ(serial_port_read(h, &s, buf, c.count), c.got) << c.name << " " << c.arrived;
    const int64_t took = now_ms() - start;
    EXPECT_GE(took, c.min_ms) << c.name << " " << c.arrived;
    EXPECT_LE(took, c.max_ms) << c.name << " " << c.arrived;
    close_port(h);
    tcflush(pty.slave, TCIFLUSH);
  }
}

// Bytes that come in pieces while a read waits are gathered into it.
TEST_F(SerialPty, ReadGathersPiecesUntilTheCount) {
  const SerialSettings s = settings_of("COM3:9600,N,8,1,DS5000");
  const int32_t h = open_port(s);
  ASSERT_GE(h, 0);
  // Each piece is sent once the read is seen waiting for more: the first
  // while it has nothing, the second once it has taken the first.
  const pid_t reader = gettid();
  uint8_t buf[8] = {};
  std::thread far_end([&] {
    EXPECT_TRUE(wait_until([&] { return pty_thread_in_poll(reader); })) << "the read did not wait";
    far_end_send("ab");
    std::atomic_ref<uint8_t> first(buf[0]);
    EXPECT_TRUE(wait_until([&] { return first.load() == 'a' && pty_thread_in_poll(reader); }))
        << "the read did not wait after the first piece";
    far_end_send("cd");
  });
  EXPECT_EQ(serial_port_read(h, &s, buf, 4), 4);
  far_end.join();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "abcd");
}

// With ASC the input ends at byte 26, for good; with BIN the byte is data.
TEST_F(SerialPty, AscInputEndsAtByte26) {
  struct Case {
    const char* name;
    std::string sent;
    std::string first;  // what the first read of 10 gets
    bool ended;
  };
  const Case cases[] = {
      {"COM3:9600,N,8,1,ASC,DS5000", std::string("AB\x1a" "CD", 5), "AB", true},
      {"COM3:9600,N,8,1,ASC,DS5000", std::string("\x1a" "CD", 3), "", true},
      {"COM3:9600,N,8,1,ASC,DS200", "ABCD", "ABCD", false},
      {"COM3:9600,N,8,1,BIN,DS200", std::string("AB\x1a" "CD", 5), std::string("AB\x1a" "CD", 5),
       false},
  };
  for (const Case& c : cases) {
    const SerialSettings s = settings_of(c.name);
    const int32_t h = open_port(s);
    ASSERT_GE(h, 0) << c.name;
    far_end_send(c.sent);
    ASSERT_EQ(wait_input(h, int32_t(c.sent.size())), int32_t(c.sent.size())) << c.name;
    uint8_t buf[16] = {};
    const int64_t n = serial_port_read(h, &s, buf, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n > 0 ? n : 0)), c.first)
        << c.name;
    far_end_send("EF");
    if (c.ended) {
      // Later reads end at once, however long ds is, and nothing waits.
      const int64_t start = now_ms();
      EXPECT_EQ(serial_port_read(h, &s, buf, 10), 0) << c.name;
      EXPECT_LT(now_ms() - start, 2500) << c.name;
      EXPECT_EQ(serial_port_input_count(h), 0) << c.name;
    } else {
      EXPECT_EQ(wait_input(h, 2), 2) << c.name;
      EXPECT_EQ(serial_port_read(h, &s, buf, 10), 2) << c.name;
    }
    close_port(h);
    tcflush(pty.slave, TCIFLUSH);
  }
}

TEST_F(SerialPty, InputCountFollowsTheQueue) {
  const SerialSettings s = settings_of("COM3:9600,N,8,1,DS0");
  const int32_t h = open_port(s);
  ASSERT_GE(h, 0);
  EXPECT_EQ(serial_port_input_count(h), 0);
  far_end_send("1234567");
  EXPECT_EQ(wait_input(h, 7), 7);
  uint8_t buf[8];
  EXPECT_EQ(serial_port_read(h, &s, buf, 3), 3);
  EXPECT_EQ(serial_port_input_count(h), 4);
  EXPECT_EQ(serial_port_read(h, &s, buf, 8), 4);
  EXPECT_EQ(serial_port_input_count(h), 0);
}

// Writes wait at most the cs time-out for the far end to take the bytes;
// cs 0 waits as long as it takes.
TEST_F(SerialPty, WriteTimeOuts) {
  const std::vector<uint8_t> big(1 << 20, 'w');
  {
    const SerialSettings s = settings_of("COM3:9600,N,8,1,CS200");
    const int32_t h = open_port(s);
    ASSERT_GE(h, 0);
    const int64_t start = now_ms();
    const int64_t n = serial_port_write(h, &s, big.data(), int64_t(big.size()));
    const int64_t took = now_ms() - start;
    EXPECT_GT(n, 0);
    EXPECT_LT(n, int64_t(big.size()));
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(far_end_receive(50).size(), size_t(n));  // what was taken, not more
    close_port(h);
  }
  {
    const SerialSettings s = settings_of("COM3:9600,N,8,1,CS0");
    const int32_t h = open_port(s);
    ASSERT_GE(h, 0);
    size_t received = 0;
    // The far end reads only once the write is seen waiting for room.
    const pid_t writer = gettid();
    std::thread far_end([&] {
      EXPECT_TRUE(wait_until([&] { return pty_thread_in_poll(writer); })) << "the write did not wait";
      const int64_t give_up = now_ms() + 30000;
      while (received < big.size() && now_ms() < give_up) received += far_end_receive(200).size();
    });
    EXPECT_EQ(serial_port_write(h, &s, big.data(), int64_t(big.size())), int64_t(big.size()));
    far_end.join();
    EXPECT_EQ(received, big.size());
  }
}

// Handles the serial layer did not open, and a port whose far end is gone.
TEST_F(SerialPty, HostFailures) {
  const SerialSettings s = settings_of("COM3:9600,N,8,1,DS5000");
  uint8_t buf[4] = {'a', 'b', 'c', 'd'};
  for (int32_t handle : {-1, pty.master, 1000000}) {
    EXPECT_EQ(serial_port_read(handle, &s, buf, 4), -1) << handle;
    EXPECT_EQ(serial_port_write(handle, &s, buf, 4), -1) << handle;
    EXPECT_EQ(serial_port_input_count(handle), 0) << handle;
    serial_port_close(handle);
  }
  EXPECT_NE(fcntl(pty.master, F_GETFD), -1);  // closing an unknown handle closed nothing

  const int32_t write_only = open_port(s, false, true);
  ASSERT_GE(write_only, 0);
  EXPECT_EQ(serial_port_read(write_only, &s, buf, 4), -1);
  EXPECT_EQ(serial_port_write(write_only, &s, buf, 4), 4);
  close_port(write_only);

  const int32_t h = open_port(s);
  ASSERT_GE(h, 0);
  close(pty.master);
  pty.master = -1;
  const int64_t start = now_ms();
  EXPECT_EQ(serial_port_read(h, &s, buf, 4), -1);
  EXPECT_LT(now_ms() - start, 2500);  // not the whole ds time-out
  EXPECT_EQ(serial_port_write(h, &s, buf, 4), -1);
}

}  // namespace
