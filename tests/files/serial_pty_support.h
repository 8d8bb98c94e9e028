// A pseudo-terminal pair that stands in for a serial port in the file layer
// tests: the port's opens are redirected to the terminal side, and the test
// plays the far end on the master side, which does not block.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "runtime/host/host_serial.h"

struct PtyPort {
  int master = -1;
  int slave = -1;
  std::string path;  // the terminal side's device
  uint8_t port = 0;  // the port number redirected to it
};

// Opens the pair and sends the port's opens to it; a fatal test failure when
// no pty can be had.
inline void pty_port_open(PtyPort* p, uint8_t port) {
  char name[128];
  ASSERT_EQ(openpty(&p->master, &p->slave, name, nullptr, nullptr), 0);
  p->path = name;
  p->port = port;
  fcntl(p->master, F_SETFL, fcntl(p->master, F_GETFL) | O_NONBLOCK);
  host_serial_redirect(port, p->path.c_str());
}

// Gives the port its own device back and closes both sides.
inline void pty_port_close(PtyPort* p) {
  host_serial_redirect(p->port, nullptr);
  close(p->master);
  close(p->slave);
}

// True while thread tid of this process is blocked in poll(), where the
// serial layer waits for its terminal: the far end acts once the port's
// read or write is seen waiting, not after a guessed pause.
inline bool pty_thread_in_poll(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;  // stays so while the thread runs ("running")
  f >> number;
  return number == SYS_poll || number == SYS_ppoll;
}

// Everything the far end receives within ms milliseconds of quiet.
inline std::string pty_far_end_receive(const PtyPort& p, int ms) {
  std::string got;
  pollfd fd{p.master, POLLIN, 0};
  while (poll(&fd, 1, ms) > 0) {
    char buf[4096];
    const ssize_t n = read(p.master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}
