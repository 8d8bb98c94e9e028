// Serial ports on a POSIX host (see host_serial.h for the rules).
#include "runtime/host/host_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/host/host_retry.h"

// host_serial_modes_apply writes cc[VMIN] and cc[VTIME], so both indexes must fall inside the
// HOST_SERIAL_CONTROL_CHARS entries of HostSerialModes::cc.
static_assert(VMIN < HOST_SERIAL_CONTROL_CHARS && VTIME < HOST_SERIAL_CONTROL_CHARS,
              "the control characters set here are kept");

namespace {

// The bits host_serial_modes_apply decides; everything else is the host's.
constexpr uint32_t CONTROLLED_IFLAG =
    BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IMAXBEL | INPCK;
constexpr uint32_t CONTROLLED_OFLAG = OPOST;
constexpr uint32_t CONTROLLED_LFLAG = ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN;
// CRTSCTS is left out of this mask, so the host's hardware flow-control setting stays unless
// rts_off clears it, and host_serial_modes_match never compares it.
constexpr uint32_t CONTROLLED_CFLAG = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CLOCAL | CREAD;

// Reads asked to stop at the end byte return only what came before it, and mark the port so later
// such reads answer 0.
constexpr uint8_t EOF_BYTE = 26;

// An open port.
struct SerialPort {
  // The descriptor is also the handle given to callers; port_find matches on it.
  int fd;
  // Stays set until close, so host_serial_input_count answers 0 from then on.
  bool input_ended;  // byte 26 was met on a read that stops there
};

// Searched one entry at a time; push_back and erase invalidate pointers taken from it.
std::vector<SerialPort> open_ports;
// Indexed by a uint8_t, so every port number has a slot.
std::string redirects[256];  // by port number; empty: the port's own device

SerialPort* port_find(int32_t handle) {
  for (SerialPort& p : open_ports) {
    if (p.fd == handle) return &p;
  }
  return nullptr;
}

// Reads the monotonic clock, so changes to the wall clock do not move read and write deadlines.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for events or the deadline (-1: none) has passed.
// False on a time-out or a poll failure.
bool wait_ready(int fd, short events, int64_t deadline) {
  // The time left is worked out again on each pass, so an EINTR retry never stretches the wait:
  // with a deadline 1000 ms ahead and a signal at 300 ms, the next poll waits 700 ms.
  for (;;) {
    int timeout = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) return false;
      timeout = int(std::min<int64_t>(left, INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, timeout);
    if (r > 0) return true;  // ready, or an error the next read or write reports
    if (r == 0) continue;    // the deadline test above ends it
    if (errno != EINTR) return false;
  }
}

// Gives up a claim that host_serial_open made and closes fd.
void release(int fd) {
  // Undoes the TIOCEXCL that host_serial_open set, so the port can be opened again.
  ioctl(fd, TIOCNXCL);
  close(fd);  // also drops the flock
}

}  // namespace

// stop_bits counts tenths of a bit: 10 is one stop bit, 15 is allowed only with 5 data bits, and
// 20 only with 6 to 8.
bool host_serial_line_supported(const HostSerialLine* line) {
  if (line->baud < 1) return false;
  if (line->data_bits < 5 || line->data_bits > 8) return false;
  if (line->parity > HOST_SERIAL_PARITY_ENABLED) return false;
  switch (line->stop_bits) {
    case 10: return true;
    case 15: return line->data_bits == 5;
    case 20: return line->data_bits != 5;
    default: return false;
  }
}

bool host_serial_modes_apply(const HostSerialLine* line, HostSerialModes* modes) {
  if (!host_serial_line_supported(line)) return false;
  // line_supported has bounded data_bits to 5..8, so the index is 0..3; for example, 7 data bits
  // picks sizes[2], CS7.
  static const uint32_t sizes[4] = {CS5, CS6, CS7, CS8};
  // Bits outside the controlled mask keep the values the host already had.
  uint32_t cflag = modes->cflag & ~CONTROLLED_CFLAG;
  cflag |= sizes[line->data_bits - 5] | CLOCAL | CREAD;
  switch (line->parity) {
    case HOST_SERIAL_PARITY_NONE: break;
    case HOST_SERIAL_PARITY_ODD: cflag |= PARENB | PARODD; break;
    case HOST_SERIAL_PARITY_SPACE: cflag |= PARENB | CMSPAR; break;
    case HOST_SERIAL_PARITY_MARK: cflag |= PARENB | CMSPAR | PARODD; break;
    default: cflag |= PARENB; break;  // even, and parity enabled
  }
  // Both 15 and 20 set CSTOPB.
  if (line->stop_bits != 10) cflag |= CSTOPB;
  if (line->rts_off) cflag &= ~uint32_t(CRTSCTS);
  modes->cflag = cflag;

  modes->iflag &= ~CONTROLLED_IFLAG;
  if (line->parity != HOST_SERIAL_PARITY_NONE) modes->iflag |= INPCK;
  modes->oflag &= ~CONTROLLED_OFLAG;
  modes->lflag &= ~CONTROLLED_LFLAG;
  // One byte with no timer; because the descriptor is non-blocking, an empty queue makes read fail
  // with EAGAIN, and the wait comes from wait_ready instead.
  modes->cc[VMIN] = 1;
  modes->cc[VTIME] = 0;
  modes->ispeed = line->baud;
  modes->ospeed = line->baud;
  return true;
}

// Only the bits this module controls, VMIN, VTIME and the speeds are compared, because tcsetattr
// can report success after making only part of the change.
bool host_serial_modes_match(const HostSerialModes* wanted, const HostSerialModes* got) {
  return (wanted->iflag & CONTROLLED_IFLAG) == (got->iflag & CONTROLLED_IFLAG) &&
         (wanted->oflag & CONTROLLED_OFLAG) == (got->oflag & CONTROLLED_OFLAG) &&
         (wanted->lflag & CONTROLLED_LFLAG) == (got->lflag & CONTROLLED_LFLAG) &&
         (wanted->cflag & CONTROLLED_CFLAG) == (got->cflag & CONTROLLED_CFLAG) &&
         wanted->cc[VMIN] == got->cc[VMIN] && wanted->cc[VTIME] == got->cc[VTIME] &&
         wanted->ispeed == got->ispeed && wanted->ospeed == got->ospeed;
}

size_t host_serial_device_path(uint8_t port, char* buf, size_t capacity) {
  if (port == 0) return 0;
  // Port 1 maps to /dev/ttyS0.
  const int n = snprintf(buf, capacity, "/dev/ttyS%d", port - 1);
  if (n < 0 || size_t(n) >= capacity) {
    if (capacity) buf[0] = 0;
    return 0;
  }
  return size_t(n);
}

void host_serial_redirect(uint8_t port, const char* path) {
  // A null path clears the redirect back to the port's own device.
  redirects[port] = path ? path : "";
}

int32_t host_serial_open(uint8_t port, const HostSerialLine* line, bool want_read,
                         bool want_write) {
  if (port == 0 || !host_serial_line_supported(line)) return -1;
  char device[32];
  const char* path = redirects[port].c_str();
  if (!*path) {
    if (!host_serial_device_path(port, device, sizeof device)) return -1;
    path = device;
  }
  // Asking for neither reading nor writing opens the port read-only.
  const int access = want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
  // O_NONBLOCK keeps open from hanging on the line, and every later read and write waits through
  // wait_ready; O_NOCTTY keeps the port from becoming the controlling terminal.
  const int fd = host_retry([&] { return open(path, access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return -1;
  if (!isatty(fd)) {
    close(fd);
    return -1;
  }
  // The flock first: an opener that TIOCEXCL let through must not clear the
  // exclusive flag of the port's holder on its way out.
  if (host_retry([&] { return flock(fd, LOCK_EX | LOCK_NB); }) < 0) {
    close(fd);
    return -1;
  }
  if (ioctl(fd, TIOCEXCL) < 0) {
    close(fd);
    return -1;
  }

  HostSerialModes before, wanted, got;
  // The modes found here are put back on every later failure.
  if (!host_serial_modes_get(fd, &before)) {
    release(fd);
    return -1;
  }
  wanted = before;
  if (!host_serial_modes_apply(line, &wanted) || !host_serial_modes_set(fd, &wanted)) {
    host_serial_modes_set(fd, &before);
    release(fd);
    return -1;
  }
  // The modes are read back to confirm the driver kept what was asked for.
  bool kept = host_serial_modes_get(fd, &got) && host_serial_modes_match(&wanted, &got);
  if (kept && line->rts_off) {
    // The RTS line is cleared and then read back, so the open fails if RTS is still up.
    int bits = TIOCM_RTS;
    kept = ioctl(fd, TIOCMBIC, &bits) == 0 && ioctl(fd, TIOCMGET, &bits) == 0 &&
           !(bits & TIOCM_RTS);
  }
  if (!kept) {
    host_serial_modes_set(fd, &before);
    release(fd);
    return -1;
  }
  open_ports.push_back(SerialPort{fd, false});
  return fd;
}

int64_t host_serial_read(int32_t handle, uint8_t* buffer, int64_t count, int32_t wait_ms,
                         bool stop_at_eof_byte) {
  SerialPort* port = port_find(handle);
  if (!port || count < 0) return -1;
  if (count == 0 || (stop_at_eof_byte && port->input_ended)) return 0;
  // With wait_ms 0 or less, only bytes already waiting are read and the deadline is never used.
  const int64_t deadline = wait_ms > 0 ? now_ms() + wait_ms : 0;
  int64_t got = 0;
  while (got < count) {
    const size_t piece = size_t(std::min<int64_t>(count - got, SSIZE_MAX));
    const ssize_t n = host_retry([&] { return read(port->fd, buffer + got, piece); });
    if (n > 0) {
      if (stop_at_eof_byte) {
        const uint8_t* start = buffer + got;
        const uint8_t* end_byte = std::find(start, start + n, EOF_BYTE);
        if (end_byte != start + n) {
          port->input_ended = true;
          // Bytes that this read returned after the end byte have been taken from the device but
          // are not counted.
          return got + (end_byte - start);
        }
      }
      got += n;
      continue;
    }
    // A hang-up ends the read, answering -1 only when nothing was read.
    if (n == 0) return got ? got : -1;  // hung up: nothing more will come
    if (errno != EAGAIN) return got ? got : -1;
    if (wait_ms <= 0 || !wait_ready(port->fd, POLLIN, deadline)) break;
  }
  return got;
}

int64_t host_serial_write(int32_t handle, const uint8_t* buffer, int64_t count, int32_t wait_ms) {
  SerialPort* port = port_find(handle);
  if (!port || count < 0) return -1;
  // Unlike reads, a negative wait_ms here waits without limit; a wait_ms of 0 makes wait_ready
  // fail at once, so only what the driver accepts straight away goes out.
  const int64_t deadline = wait_ms >= 0 ? now_ms() + wait_ms : -1;
  int64_t done = 0;
  while (done < count) {
    const size_t piece = size_t(std::min<int64_t>(count - done, SSIZE_MAX));
    const ssize_t n = host_retry([&] { return write(port->fd, buffer + done, piece); });
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) break;
    if (errno != EAGAIN) return done ? done : -1;
    if (!wait_ready(port->fd, POLLOUT, deadline)) break;
  }
  return done;
}

int32_t host_serial_input_count(int32_t handle) {
  const SerialPort* port = port_find(handle);
  if (!port || port->input_ended) return 0;
  int waiting = 0;
  // TIOCINQ gives the bytes queued in the driver; if the ioctl fails, the answer is 0.
  if (ioctl(port->fd, TIOCINQ, &waiting) < 0 || waiting < 0) return 0;
  return waiting;
}

void host_serial_close(int32_t handle) {
  // A handle that is not open is ignored.
  for (size_t i = 0; i < open_ports.size(); i++) {
    if (open_ports[i].fd == handle) {
      release(handle);
      open_ports.erase(open_ports.begin() + ptrdiff_t(i));
      return;
    }
  }
}
