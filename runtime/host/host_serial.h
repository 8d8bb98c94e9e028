// Serial ports on a POSIX host: the device of a port number, its exclusive
// open, the line settings as the kernel's termios flags, reads and writes with
// time-outs, and the size of the input queue.
//
// Port n is the device /dev/ttyS(n-1). A port is opened with O_NOCTTY (it
// never becomes the controlling terminal), O_NONBLOCK (every wait is a poll
// with its own time-out) and O_CLOEXEC, and claimed twice over: TIOCEXCL
// keeps other openers out, and an flock on the device keeps out those that
// TIOCEXCL lets through (root, and this process itself). The line runs raw:
// no line editing, echo, signal characters or CR/LF translation in either
// direction; the receiver is on and modem-status lines do not gate it
// (CLOCAL|CREAD). Flow control (IXON, IXOFF, IXANY, CRTSCTS) stays as the
// host had it, except that dropping RTS also takes it out of hardware flow
// control. After setting the line the settings are read back, and an open
// whose settings the device did not keep fails.
//
// Stop bits: the hardware has one stop bit or a second one, and the second
// stands for one and a half with 5 data bits. One and a half stop bits with
// 6 to 8 data bits and two stop bits with 5 data bits cannot be had, and an
// open that asks for them fails.
//
// Parity: none, even, odd, space and mark (CMSPAR, with PARODD for mark). The
// sixth setting, "parity enabled", is even parity, like the even setting;
// every setting with parity also has the kernel check it on input (INPCK),
// so parity errors read as zero bytes.
//
// Baud rates: any rate from 1 up goes to the kernel through termios2 with
// BOTHER (host_serial_baud.cpp), and a rate the device cannot run fails the
// open (the kernel refuses it or reads back another rate).
//
// Handles are the file descriptors of the open ports; a handle this layer did
// not open is refused by every call.
//
// Program thread only: the port table and the test redirections belong to it.
#pragma once

#include <cstddef>
#include <cstdint>

// Parity settings of HostSerialLine.
enum HostSerialParity : uint8_t {
  HOST_SERIAL_PARITY_NONE = 0,
  HOST_SERIAL_PARITY_EVEN = 1,
  HOST_SERIAL_PARITY_ODD = 2,
  HOST_SERIAL_PARITY_SPACE = 3,
  HOST_SERIAL_PARITY_MARK = 4,
  HOST_SERIAL_PARITY_ENABLED = 5,  // even parity, as HOST_SERIAL_PARITY_EVEN
};

// The line of a port as the program asks for it.
struct HostSerialLine {
  uint32_t baud;      // bits per second, 1 or more
  uint8_t data_bits;  // 5 to 8
  uint8_t parity;     // HostSerialParity
  uint8_t stop_bits;  // ten times the number of stop bits: 10, 15 or 20
  bool rts_off;       // drop RTS and keep it out of flow control
};

// Control characters kept in HostSerialModes (those of the kernel's termios2).
constexpr int HOST_SERIAL_CONTROL_CHARS = 19;

// A port's line settings as the kernel holds them: the four flag words of
// termios (values as <termios.h> names them), the control characters and the
// input and output rates in bits per second. cflag carries the kernel's rate
// code bits (CBAUD, CIBAUD) as read; writing ignores them.
struct HostSerialModes {
  uint32_t iflag;
  uint32_t oflag;
  uint32_t cflag;
  uint32_t lflag;
  uint8_t cc[HOST_SERIAL_CONTROL_CHARS];
  uint32_t ispeed;
  uint32_t ospeed;
};

// ---- the settings as flags (no host calls) ------------------------------------

// True when the line can be set at all: rate 1 or more, 5 to 8 data bits, a
// known parity, and stop bits the hardware has (see above).
bool host_serial_line_supported(const HostSerialLine* line);

// Turns the modes the host reported into those of the line: raw input and
// output, CLOCAL|CREAD, data bits, parity and stop bits, reads that take a
// byte at a time (VMIN 1, VTIME 0), both rates; every other bit as it was.
// False (modes unchanged) when the line is not supported.
bool host_serial_modes_apply(const HostSerialLine* line, HostSerialModes* modes);

// True when the modes read back from the device keep everything that
// host_serial_modes_apply sets: the bits it controls, VMIN, VTIME and both
// rates. Bits it leaves alone may differ.
bool host_serial_modes_match(const HostSerialModes* wanted, const HostSerialModes* got);

// The device of port 1-255 ("/dev/ttyS0" for port 1) into buf, NUL-terminated;
// answers the length, 0 for port 0 or a buffer too small.
size_t host_serial_device_path(uint8_t port, char* buf, size_t capacity);

// ---- termios2 (host_serial_baud.cpp) ------------------------------------------

// Reads the line settings of the open terminal fd. False on failure.
bool host_serial_modes_get(int fd, HostSerialModes* modes);

// Sets the line settings of fd at once, the rates through BOTHER (the kernel
// may report a standard rate under its own code). False when the kernel
// refuses them.
bool host_serial_modes_set(int fd, const HostSerialModes* modes);

// ---- ports ----------------------------------------------------------------------

// Test seam: opens of port (1-255) go to path instead of the port's device,
// for example the terminal side of a pseudo-terminal pair; nullptr puts the
// device back. Only tests call it.
void host_serial_redirect(uint8_t port, const char* path);

// Opens port (1-255) for reading and/or writing (neither counts as reading),
// claims it and sets its line. Answers the handle (0 or above), or -1 when
// the port cannot be opened, claimed or set as asked; nothing is left open
// then and the line is put back as it was.
int32_t host_serial_open(uint8_t port, const HostSerialLine* line, bool want_read, bool want_write);

// Reads up to count bytes. wait_ms 0 takes only what has arrived; otherwise
// the read waits until count bytes have come or wait_ms milliseconds have
// passed since the call. With stop_at_eof_byte the input ends at byte 26: the
// bytes before it are delivered, the byte and whatever came with it are
// dropped, and every later read of the port answers 0 at once. Answers the
// bytes read (0 on a time-out), or -1 when the host fails before any byte
// was read (a hang-up, a handle this layer does not know, a negative count).
int64_t host_serial_read(int32_t handle, uint8_t* buffer, int64_t count, int32_t wait_ms,
                         bool stop_at_eof_byte);

// Writes count bytes, waiting at most wait_ms milliseconds in all for the
// device to take them (a negative wait_ms waits as long as it takes). Answers
// the bytes written (fewer on a time-out), or -1 when the host fails before
// any byte was written.
int64_t host_serial_write(int32_t handle, const uint8_t* buffer, int64_t count, int32_t wait_ms);

// The bytes waiting in the input queue; 0 when the host cannot tell, for an
// unknown handle, and once the input has ended at byte 26.
int32_t host_serial_input_count(int32_t handle);

// Gives up the claim and closes the port. Unknown handles are ignored.
void host_serial_close(int32_t handle);
