/*
 * Drives GUI programs under test on an Xvfb display: it starts the server and points DISPLAY at
 * it, forks the program with a prepared environment, finds its window with xdotool, reads the
 * window back through xwd as RGB pixels, and reads those pixels as text in 8x16 cells. It also
 * types into the program and waits for its exit. The server must run before app_start.
 * app_find_window fills AppProcess::window, which the screenshot, typing and close calls all use.
 * app_wait_exit or app_kill reaps the child and sets pid to -1.
 */
#include "tests/app/app_driver.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <thread>

#include "tests/support/screen_glyph.h"

namespace {

// XWD header fields are stored big-endian whatever the pixel byte order.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

bool xwd_parse(const std::vector<uint8_t>& file, Screenshot* out) {
  // 100 bytes cover every header field read below; the last is ncolors at 76..79.
  if (file.size() < 100) return false;
  const uint8_t* h = file.data();
  uint32_t header_size = be32(h + 0);
  uint32_t version = be32(h + 4);
  uint32_t format = be32(h + 8);
  uint32_t width = be32(h + 16);
  uint32_t height = be32(h + 20);
  uint32_t byte_order = be32(h + 28);
  uint32_t bits_per_pixel = be32(h + 44);
  uint32_t bytes_per_line = be32(h + 48);
  uint32_t ncolors = be32(h + 76);
  // Only version 7 ZPixmap images (format 2) with 24 or 32 bits per pixel are accepted.
  if (version != 7 || format != 2 || (bits_per_pixel != 32 && bits_per_pixel != 24)) return false;
  // Pixels follow the header and 12-byte colour entries; e.g. header 104 with 256 colours gives
  // offset 104 + 3072 = 3176.
  size_t offset = size_t(header_size) + size_t(ncolors) * 12;
  if (offset + size_t(bytes_per_line) * height > file.size()) return false;
  out->width = int(width);
  out->height = int(height);
  out->pixels.assign(size_t(width) * height, 0);
  size_t step = bits_per_pixel / 8;
  for (uint32_t y = 0; y < height; y++) {
    const uint8_t* row = file.data() + offset + size_t(y) * bytes_per_line;
    for (uint32_t x = 0; x < width; x++) {
      const uint8_t* p = row + x * step;
      // LSB order takes the first three bytes low to high; MSB order takes the pixel's last three.
      // E.g. 32-bit MSB bytes 00 12 34 56 and LSB bytes 56 34 12 00 both give 0x123456.
      uint32_t v = byte_order == 0 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                                   : uint32_t(p[step - 3]) << 16 | uint32_t(p[step - 2]) << 8 | p[step - 1];
      // The top byte is dropped, so 24- and 32-bit images yield equal colours.
      out->pixels[size_t(y) * width + x] = v & 0xFFFFFF;
    }
  }
  return true;
}

// Most frequent colour. The map runs in ascending order and only a strictly larger count replaces
// the best, so ties go to the lowest value; an empty shot gives 0.
uint32_t screen_background(const Screenshot& shot) {
  std::map<uint32_t, size_t> counts;
  for (uint32_t p : shot.pixels) counts[p]++;
  uint32_t best = 0;
  size_t most = 0;
  for (auto& [colour, n] : counts)
    if (n > most) most = n, best = colour;
  return best;
}

// Cell (r, c) covers pixels from (c*8, r*16). A cell reaching past the image gives '?', so a
// 1024-pixel-wide shot yields 128 readable columns.
std::vector<std::string> screen_text(const Screenshot& shot, int columns, int rows) {
  std::vector<std::string> lines;
  for (int r = 0; r < rows; r++) {
    std::string line;
    for (int c = 0; c < columns; c++) {
      if ((c + 1) * 8 > shot.width || (r + 1) * 16 > shot.height) {
        line += '?';
        continue;
      }
      // Coordinates are relative to the cell; glyph_cell_char only sees this one cell.
      auto pixel = [&](int x, int y) { return shot.pixels[size_t(r * 16 + y) * shot.width + c * 8 + x]; };
      line += glyph_cell_char(pixel);
    }
    lines.push_back(line);
  }
  return lines;
}

std::string shell_output(const std::string& command) {
  std::string out;
  // Only standard output is kept. A popen failure gives an empty string, and the command's exit
  // status is ignored.
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool app_start(AppProcess* app, const std::string& program, const std::vector<std::string>& args,
               const std::string& stderr_file) {
  AppStartOptions options;
  options.stderr_file = stderr_file;
  return app_start(app, program, args, options);
}

namespace {

bool starts_with_any(const std::string& entry, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (entry.rfind(name, 0) == 0) return true;
  return false;
}

}  // namespace

bool app_start(AppProcess* app, const std::string& program, const std::vector<std::string>& args,
               const AppStartOptions& options) {
  // The arguments and the environment are made before the fork: the child
  // only calls what is safe in a copy of a process with other threads.
  std::vector<char*> argv;
  // execve takes char* arrays. The pointers stay valid because the child runs on its own copy of
  // these strings until it execs.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  // envp below points into these strings, so the vector must not change after it is built.
  for (char** e = environ; *e; ++e) environment.push_back(*e);
  if (options.cache_home.empty()) {
    // No shader cache on disk. With a cold cache its writer, a thread of the
    // lowest priority, has work for a while after the start, and on a busy
    // machine it holds the end of a program that ends soon after starting
    // (the window goes at once; the exit code comes late). Each test starts
    // its programs alike, whatever the cache holds.
    std::erase_if(environment, [](const std::string& e) { return starts_with_any(e, {"MESA_SHADER_CACHE_DISABLE="}); });
    // Any given value is dropped first so the child sees a single definition.
    environment.push_back("MESA_SHADER_CACHE_DISABLE=true");
  } else {
    // The cache as a user has it, in a folder of the test's own.
    std::erase_if(environment, [](const std::string& e) {
      return starts_with_any(e, {"MESA_SHADER_CACHE_DISABLE=", "MESA_GLSL_CACHE_DISABLE=", "MESA_SHADER_CACHE_DIR=",
                                 "MESA_GLSL_CACHE_DIR=", "XDG_CACHE_HOME=", "MESA_DISK_CACHE_SINGLE_FILE=",
                                 "MESA_DISK_CACHE_DATABASE="});
    });
    // Every listed cache variable from the test's own environment is dropped, leaving
    // XDG_CACHE_HOME as the only cache setting this list passes on.
    environment.push_back("XDG_CACHE_HOME=" + options.cache_home);
  }
#if defined(__SANITIZE_THREAD__)
  // The programs are built with ThreadSanitizer too. Mesa's software
  // renderer then draws on the calling thread: its own worker threads share
  // blocks with the window thread in ways ThreadSanitizer cannot follow, and
  // every report would end the program with code 66.
  std::erase_if(environment, [](const std::string& e) { return e.rfind("LP_NUM_THREADS=", 0) == 0; });
  environment.push_back("LP_NUM_THREADS=0");
#endif
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // With its own group the child's pid is also its group id, which app_kill signals as -pid.
    setpgid(0, 0);  // a group of its own: clean-up also ends its dialog child
    if (!options.stderr_file.empty()) {
      // Only the opened descriptor is close-on-exec; the copy made on fd 2 survives execve.
      // O_TRUNC empties the file on each start.
      int fd = open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // Exit code 127 marks any failure before the program runs, and app_wait_exit reports it as
      // such.
      if (fd < 0 || dup2(fd, 2) < 0) _exit(127);
    }
    if (options.before_exec && !options.before_exec(options.before_exec_data)) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The window is cleared so an id from an earlier run is never reused.
  app->pid = pid;
  app->window.clear();
  app->exit_code = -1;
  return true;
}

bool app_find_window(AppProcess* app, const std::string& title, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    // The title is anchored with ^ and $ so only an exact name matches; with several matches the
    // first id line is taken.
    std::string ids = shell_output("xdotool search --onlyvisible --name '^" + title + "$'");
    if (!ids.empty()) {
      app->window = ids.substr(0, ids.find('\n'));
      // Without a window manager the window may start partly off the
      // screen, where xwd cannot see it: bring it to the top left corner.
      shell_output("xdotool windowmove --sync " + app->window + " 0 0");
      return true;
    }
    // Polled every 50 ms; on timeout the window stays empty.
    sleep_ms(50);
  }
  return false;
}

bool app_screenshot(const AppProcess& app, Screenshot* out) {
  FILE* p = popen(("xwd -silent -id " + app.window + " 2>/dev/null").c_str(), "r");
  if (!p) return false;
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  // A nonzero xwd status, for example when the window is gone, fails even if bytes were read.
  if (pclose(p) != 0) return false;
  return xwd_parse(bytes, out);
}

std::vector<std::string> app_screen(const AppProcess& app) {
  Screenshot shot;
  // An empty screen when the capture fails, which no wanted text matches.
  if (!app_screenshot(app, &shot)) return {};
  return screen_text(shot);
}

bool app_wait_text(const AppProcess& app, const std::string& text, int timeout_ms,
                   std::vector<std::string>* screen) {
  return app_wait_screen(app, text, {}, timeout_ms, screen);
}

bool app_wait_screen(const AppProcess& app, const std::string& text,
                     const std::vector<std::pair<int, std::string>>& rows, int timeout_ms,
                     std::vector<std::string>* screen) {
  // The text must occur in some row, and each (row, prefix) pair needs that row to begin with the
  // prefix. E.g. {{0, "run"}} needs row 0 to start "run"; an out-of-range row fails.
  auto shows = [&](const std::vector<std::string>& shot) {
    bool found = false;
    for (const std::string& row : shot) found = found || row.find(text) != std::string::npos;
    for (const auto& [number, start] : rows)
      found = found && number >= 0 && size_t(number) < shot.size() &&
              shot[size_t(number)].compare(0, start.size(), start) == 0;
    return found;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::string> last;
  for (;;) {
    last = app_screen(app);
    if (shows(last)) {
      if (screen) *screen = last;
      return true;
    }
    // The time is checked after a read, so even a zero timeout reads once. The last screen is
    // handed back on failure too.
    if (std::chrono::steady_clock::now() > end) break;
    sleep_ms(50);
  }
  if (screen) *screen = last;
  return false;
}

void app_type(const AppProcess& app, const std::string& text) {
  std::string quoted;
  for (char c : text) {
    // A quote becomes '\'' to close the quoting, add an escaped quote and reopen, so "it's"
    // reaches xdotool as 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  std::string cmd = "xdotool windowfocus --sync " + app.window + " >/dev/null 2>&1; xdotool type --delay 30 -- '" +
                    quoted + "'";
  int rc = system(cmd.c_str());
  (void)rc;
}

void app_key(const AppProcess& app, const std::string& key) {
  std::string cmd =
      "xdotool windowfocus --sync " + app.window + " >/dev/null 2>&1; xdotool key --delay 30 " + key;
  int rc = system(cmd.c_str());
  (void)rc;
}

int app_wait_exit(AppProcess* app, int timeout_ms) {
  // After reaping, the stored code is returned again.
  if (app->pid <= 0) return app->exit_code;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(app->pid, &status, WNOHANG);
    if (r == app->pid) {
      app->pid = -1;
      // A death by signal reads as 128 plus the signal, so SIGKILL gives 137.
      app->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return app->exit_code;
    }
    // On timeout it returns -1 and keeps the pid, so the caller can wait again or kill.
    if (std::chrono::steady_clock::now() > end) return -1;
    sleep_ms(20);
  }
}

void app_kill(AppProcess* app) {
  if (app->pid > 0) {
    // The group reaches the program's own children. The direct kill covers a child that has not
    // yet called setpgid, when no such group exists.
    kill(-app->pid, SIGKILL);
    kill(app->pid, SIGKILL);
    waitpid(app->pid, nullptr, 0);
    app->pid = -1;
  }
}

void send_close_request(const std::string& window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  // The id is the decimal text from xdotool; std::stoul throws if it is not a number.
  ev.xclient.window = Window(std::stoul(window));
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  // WM_DELETE_WINDOW through WM_PROTOCOLS is the close request a window manager sends.
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

bool x_server_start(XServer* server) {
  // The server picks a free display itself and writes its number to the
  // pipe once it takes clients (or the pipe closes empty when it fails).
  int ends[2];
  // Both ends are close-on-exec; the write end reaches Xvfb only as the fd 3 set up below.
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  if (pid == 0) {
    // dup2 onto the same descriptor would change nothing and leave close-on-exec set, so the flag
    // is cleared instead.
    if (ends[1] == 3)
      fcntl(3, F_SETFD, 0);
    else
      dup2(ends[1], 3);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-noreset", "-nolisten", "tcp",
           nullptr);
    _exit(127);
  }
  // Closing the parent's write end lets read see end of file when Xvfb exits without writing.
  close(ends[1]);
  std::string number;
  // One 30-second deadline in all; each poll waits only for what is left.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{ends[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
    char c;
    // Read a byte at a time up to the newline, so "1\n" gives "1".
    if (read(ends[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(ends[0]);
  // Nothing read, or anything but digits: the server is killed and reaped.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  server->pid = pid;
  server->display = ":" + number;
  return true;
}

void x_server_stop(XServer* server) {
  if (server->pid > 0) {
    kill(server->pid, SIGTERM);
    waitpid(server->pid, nullptr, 0);
    server->pid = -1;
  }
}

bool app_x_server_use(XServer* server) {
  if (!x_server_start(server)) return false;
  // Overwritten so the programs started later, and the xdotool and xwd commands, all use this
  // server.
  setenv("DISPLAY", server->display.c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  return true;
}

void app_x_server_end(XServer* server, AppProcess* app) {
  // The program goes before its server.
  app_kill(app);
  x_server_stop(server);
  unsetenv("DISPLAY");
}
