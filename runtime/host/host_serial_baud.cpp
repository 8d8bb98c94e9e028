// Line settings through the kernel's termios2, which carries the rates as
// plain numbers: with BOTHER as the rate code any rate reaches the driver,
// not only the B-constants of <termios.h>.
//
// The kernel's headers and the C library's <termios.h> define the same names
// differently, so this file includes only the kernel's and meets the rest of
// the host layer through HostSerialModes.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "runtime/host/host_retry.h"
#include "runtime/host/host_serial.h"

static_assert(sizeof(((termios2*)nullptr)->c_cc) == HOST_SERIAL_CONTROL_CHARS,
              "HostSerialModes holds the kernel's control characters");

namespace {

int termios2_get(int fd, termios2* t) {
  return host_retry([&] { return ioctl(fd, TCGETS2, t); });
}

}  // namespace

bool host_serial_modes_get(int fd, HostSerialModes* modes) {
  termios2 t;
  if (termios2_get(fd, &t) < 0) return false;
  modes->iflag = t.c_iflag;
  modes->oflag = t.c_oflag;
  modes->cflag = t.c_cflag;
  modes->lflag = t.c_lflag;
  memcpy(modes->cc, t.c_cc, sizeof modes->cc);
  modes->ispeed = t.c_ispeed;
  modes->ospeed = t.c_ospeed;
  return true;
}

bool host_serial_modes_set(int fd, const HostSerialModes* modes) {
  termios2 t;
  if (termios2_get(fd, &t) < 0) return false;  // keeps the line discipline
  t.c_iflag = modes->iflag;
  t.c_oflag = modes->oflag;
  t.c_cflag = (modes->cflag & ~tcflag_t(CBAUD | CIBAUD)) | BOTHER | (BOTHER << IBSHIFT);
  t.c_lflag = modes->lflag;
  memcpy(t.c_cc, modes->cc, sizeof t.c_cc);
  t.c_ispeed = modes->ispeed;
  t.c_ospeed = modes->ospeed;
  return host_retry([&] { return ioctl(fd, TCSETS2, &t); }) == 0;
}
