#include "runtime/host/host_console.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/host/host_retry.h"
#include "runtime/host/host_us_keys.h"

// ---- decoding ---------------------------------------------------------------------------

namespace {

// The scan code of a control character or a plain character.
int32_t char_scan_code(uint8_t c) {
  switch (c) {
    case 27: return 1;
    case 8: case 127: return 14;
    case 9: return 15;
    case 10: case 13: return 28;
    default: break;
  }
  if (c >= 1 && c <= 26) return host_us_scan_code(uint8_t('a' + c - 1));
  return host_us_scan_code(c);
}

void key_event(HostConsoleEvent* ev, int32_t scan) {
  *ev = {};
  ev->kind = HOST_CONSOLE_KEY;
  ev->scan_code = scan;
}

// Decodes CSI parameters "n;n;n" from p up to a final byte; answers the index
// of the final byte or -1 when the bytes end first.
int32_t csi_params(const uint8_t* b, int32_t n, int32_t i, int32_t* params, int32_t* count) {
  *count = 0;
  int32_t value = 0;
  bool any = false;
  for (; i < n; i++) {
    uint8_t c = b[i];
    if (c >= '0' && c <= '9') {
      if (value < 100000) value = value * 10 + (c - '0');
      any = true;
    } else if (c == ';') {
      if (*count < 4) params[(*count)++] = value;
      value = 0;
      any = false;
    } else if (c >= 0x40 && c <= 0x7E) {
      if ((any || *count > 0) && *count < 4) params[(*count)++] = value;
      return i;
    } else if (c != '<' && c != '?') {
      return i;  // not a parameter byte: treat as the end
    }
  }
  return -1;
}

}  // namespace

int32_t host_console_decode(const uint8_t* b, int32_t n, bool final, int32_t* held, HostConsoleEvent* ev) {
  if (n <= 0) return 0;
  if (b[0] != 27) {
    key_event(ev, char_scan_code(b[0]));
    return 1;
  }
  if (n == 1) {
    if (!final) return 0;
    key_event(ev, 1);
    return 1;
  }
  if (b[1] == 'O') {  // SS3: F1..F4, and Home/End/arrows in application mode
    if (n < 3) return final ? (key_event(ev, 1), 1) : 0;
    static const char keys[] = "PQRSABCDHF";
    static const int32_t codes[] = {59, 60, 61, 62, 72, 80, 77, 75, 71, 79};
    const char* k = std::strchr(keys, b[2]);
    key_event(ev, b[2] && k ? codes[k - keys] : 0);
    return 3;
  }
  if (b[1] != '[') {  // Alt + a character: the character's key
    key_event(ev, char_scan_code(b[1]));
    return 2;
  }
  bool mouse = n > 2 && b[2] == '<';
  int32_t params[4] = {0, 0, 0, 0}, count = 0;
  int32_t end = csi_params(b, n, 2, params, &count);
  if (end < 0) {
    if (!final) return 0;
    key_event(ev, 1);
    return 1;
  }
  uint8_t fin = b[end];
  int32_t used = end + 1;
  if (mouse && (fin == 'M' || fin == 'm') && count >= 3) {
    int32_t code = params[0];
    *ev = {};
    ev->kind = HOST_CONSOLE_MOUSE;
    ev->column = params[1] > 0 ? params[1] - 1 : 0;
    ev->row = params[2] > 0 ? params[2] - 1 : 0;
    int32_t wheel = 0;
    if (code & 64) {
      wheel = (code & 1) ? -120 : 120;
    } else if (!(code & 32) || fin == 'm') {
      static const int32_t bit_of[] = {1, 4, 2, 0};  // left, middle, right, none
      int32_t bit = bit_of[code & 3];
      if (fin == 'M') *held |= bit;
      else *held &= ~bit;
    }
    ev->buttons = (*held & 0xFFFF) | int32_t(uint32_t(uint16_t(int16_t(wheel))) << 16);
    return used;
  }
  int32_t scan = 0;
  switch (fin) {
    case 'A': scan = 72; break;
    case 'B': scan = 80; break;
    case 'C': scan = 77; break;
    case 'D': scan = 75; break;
    case 'H': scan = 71; break;
    case 'F': scan = 79; break;
    case 'P': scan = 59; break;
    case 'Q': scan = 60; break;
    case 'R': scan = 61; break;
    case 'S': scan = 62; break;
    case '~': {
      static const struct { int32_t n, scan; } tilde[] = {
          {1, 71}, {2, 82}, {3, 83}, {4, 79}, {5, 73}, {6, 81}, {7, 71}, {8, 79},
          {11, 59}, {12, 60}, {13, 61}, {14, 62}, {15, 63}, {17, 64}, {18, 65}, {19, 66},
          {20, 67}, {21, 68}, {23, 87}, {24, 88}};
      for (auto t : tilde)
        if (count > 0 && params[0] == t.n) scan = t.scan;
      break;
    }
    default: break;
  }
  // F1..F4 as CSI carry 1 as their first parameter; any other row is a
  // cursor position report.
  if (fin >= 'P' && fin <= 'S' && count >= 2 && params[0] != 1) scan = 0;
  if (scan == 0) {
    *ev = {};
    ev->kind = HOST_CONSOLE_OTHER;  // a report or a key this console does not know
    return used;
  }
  key_event(ev, scan);
  return used;
}

// ---- the terminal ------------------------------------------------------------------------

namespace {

termios saved_termios;
std::atomic<bool> termios_changed{false};
std::string pending;        // input bytes read but not decoded yet
int32_t held_buttons = 0;

// Writes all length bytes to standard output, whatever signals come, with no
// buffer of its own. Async-signal-safe: write only.
void write_all(const void* bytes, size_t length) {
  const char* at = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t n = host_retry([&] { return ::write(STDOUT_FILENO, at, length); });
    if (n <= 0) return;  // the terminal is gone: nothing more can go out
    at += n;
    length -= size_t(n);
  }
}

// Console output: what the C library still holds for standard output goes
// first, so everything leaves in the order it was written.
void console_out(const void* bytes, size_t length) {
  fflush(stdout);
  write_all(bytes, length);
}

// The signals that end a process from its terminal: while a read has the
// terminal changed, they put it back first and then act as before.
const int ending_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
struct sigaction ending_saved[4];

}  // namespace

// Async-signal-safe: write, tcsetattr and sigaction only.
void host_console_restore() {
  if (termios_changed.exchange(false)) {
    static const char off[] = "\x1b[?1006l\x1b[?1000l";
    write_all(off, sizeof off - 1);
    host_retry([] { return tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios); });
    for (int i = 0; i < 4; i++) sigaction(ending_signals[i], &ending_saved[i], nullptr);
  }
}

namespace {

void restore_on_signal(int sig) {
  host_console_restore();  // also puts the signal's own action back
  raise(sig);
}

// Turns off ICANON and ECHO (only those) and, when mouse is set, turns the
// SGR mouse reports on. False when standard input is no terminal.
bool raw_begin(bool mouse) {
  if (!isatty(STDIN_FILENO)) return false;
  static bool at_exit = false;
  if (!at_exit) {
    atexit(host_console_restore);
    at_exit = true;
  }
  termios t;
  if (host_retry([&] { return tcgetattr(STDIN_FILENO, &t); }) != 0) return false;
  saved_termios = t;
  t.c_lflag &= ~tcflag_t(ICANON | ECHO);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  struct sigaction restore {};
  restore.sa_handler = restore_on_signal;
  sigemptyset(&restore.sa_mask);
  for (int i = 0; i < 4; i++) sigaction(ending_signals[i], &restore, &ending_saved[i]);
  termios_changed = true;
  if (host_retry([&] { return tcsetattr(STDIN_FILENO, TCSANOW, &t); }) != 0) {
    host_console_restore();
    return false;
  }
  if (mouse) {
    static const char on[] = "\x1b[?1000h\x1b[?1006h";
    console_out(on, sizeof on - 1);
  }
  return true;
}

// Reads what is waiting (up to timeout_ms for the first byte) into pending.
bool read_more(int32_t timeout_ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (host_retry_poll(&p, 1, timeout_ms) <= 0) return false;
  uint8_t buf[256];
  const ssize_t got = host_retry([&] { return ::read(STDIN_FILENO, buf, sizeof buf); });
  if (got <= 0) return false;
  pending.append(reinterpret_cast<const char*>(buf), size_t(got));
  return true;
}

bool real_present() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

void real_write(const uint8_t* text, size_t length, bool newline) {
  console_out(text, length);
  if (newline) console_out("\n", 1);
}

void escape_out(const std::string& s) { console_out(s.data(), s.size()); }

void real_title_set(const char* title) {
  std::string t;
  for (const char* p = title ? title : ""; *p; p++)
    if (uint8_t(*p) >= 32 && *p != 127) t += *p;  // no control byte may end the sequence early
  escape_out("\x1b]0;" + t + "\x07");
}

void real_cursor_show(bool visible) { escape_out(visible ? "\x1b[?25h" : "\x1b[?25l"); }

bool real_cursor_get(int32_t* column, int32_t* row) {
  if (!real_present()) return false;
  fflush(stdout);
  if (!raw_begin(false)) return false;
  static const char ask[] = "\x1b[6n";
  console_out(ask, sizeof ask - 1);
  bool found = false;
  for (int tries = 0; tries < 20 && !found; tries++) {
    size_t at = pending.find("\x1b[");
    while (at != std::string::npos) {
      int32_t params[4], count = 0;
      const uint8_t* b = reinterpret_cast<const uint8_t*>(pending.data());
      int32_t end = csi_params(b, int32_t(pending.size()), int32_t(at) + 2, params, &count);
      if (end >= 0 && pending[size_t(end)] == 'R' && count == 2) {
        *row = params[0] - 1;
        *column = params[1] - 1;
        pending.erase(at, size_t(end) + 1 - at);  // other input stays for the readers
        found = true;
        break;
      }
      at = pending.find("\x1b[", at + 1);
    }
    if (!found && !read_more(10)) continue;
  }
  host_console_restore();
  return found;
}

void real_cursor_set(int32_t column, int32_t row) {
  escape_out("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H");
}

bool real_size_get(int32_t* columns, int32_t* rows) {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return false;
  *columns = ws.ws_col;
  *rows = ws.ws_row;
  return true;
}

void real_clear() { escape_out("\x1b[2J\x1b[H"); }

// The 16 PC colours as SGR colour numbers (the PC's blue is bit 0, ANSI's red).
void real_attribute_set(int32_t attribute) {
  static const int32_t ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  int32_t fg = attribute & 15, bg = (attribute >> 4) & 7;
  int32_t fg_code = (fg & 8 ? 90 : 30) + ansi[fg & 7];
  escape_out("\x1b[0;" + std::to_string(fg_code) + ";" + std::to_string(40 + ansi[bg]) + "m");
}

void real_input_flush() {
  pending.clear();
  if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

bool real_input_read(HostConsoleEvent* event, int32_t timeout_ms) {
  bool raw = raw_begin(true);
  bool got = false;
  for (;;) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(pending.data());
    int32_t used = host_console_decode(b, int32_t(pending.size()), false, &held_buttons, event);
    if (used > 0) {
      pending.erase(0, size_t(used));
      got = true;
      break;
    }
    // Nothing whole yet: wait for the first byte, then briefly for the rest.
    if (!read_more(pending.empty() ? timeout_ms : 30)) {
      if (pending.empty()) break;
      used = host_console_decode(b, int32_t(pending.size()), true, &held_buttons, event);
      pending.erase(0, size_t(used > 0 ? used : 1));
      got = used > 0;
      break;
    }
  }
  if (raw) host_console_restore();
  return got;
}

int32_t real_read_char() {
  if (!pending.empty()) {
    int32_t c = uint8_t(pending[0]);
    pending.erase(0, 1);
    return c;
  }
  for (;;) {
    const int c = fgetc(stdin);
    if (c != EOF) return c;
    const bool interrupted = ferror(stdin) && errno == EINTR;
    clearerr(stdin);
    if (!interrupted) return -1;
  }
}

bool real_owned() {
  if (!isatty(STDIN_FILENO)) return false;
  pid_t sid = tcgetsid(STDIN_FILENO);
  return sid > 0 && sid == getpid();
}

constexpr HostConsoleApi host_console_real = {
    real_present,   real_write,       real_title_set,  real_cursor_show, real_cursor_get,
    real_cursor_set, real_size_get,   real_clear,      real_attribute_set, real_input_flush,
    real_input_read, real_read_char,  real_owned};

}  // namespace

HostConsoleApi host_console_api = host_console_real;

void host_console_api_reset() { host_console_api = host_console_real; }
