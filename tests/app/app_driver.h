// Drives the real program under an X server: starts it, finds its window,
// types into it with xdotool, takes screenshots with xwd and reads the text
// screen back by matching every 8x16 cell against the built-in font.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A screenshot: 0x00RRGGBB pixels, row after row.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

// Parses an XWD file (ZPixmap, 24 or 32 bits per pixel). False when it is not one.
bool xwd_parse(const std::vector<uint8_t>& file, Screenshot* out);

// The text of a screenshot of an 80x25 text page drawn with the 8x16 font at
// the window's top left: one string per row; a cell that matches no glyph
// reads as '?'. Glyphs that look alike read as the lowest such code.
std::vector<std::string> screen_text(const Screenshot& shot, int columns = 80, int rows = 25);

// The colour behind most cells of the screenshot (the page's background).
uint32_t screen_background(const Screenshot& shot);

// A private X server (Xvfb -noreset) for one test, so no other test's
// windows, focus or keystrokes meet it.
struct XServer {
  pid_t pid = -1;
  std::string display;  // ":N"
};

// Starts Xvfb on a display it picks itself and waits until it takes
// clients; the caller sets DISPLAY to it. False when no server could be
// started.
bool x_server_start(XServer* server);
void x_server_stop(XServer* server);

struct AppProcess {
  pid_t pid = -1;
  std::string window;  // X window id, decimal
  int exit_code = -1;  // once ended
};

// A window test's own X server: starts one, points DISPLAY at it and has
// Mesa draw in software. False when no server could be started.
bool app_x_server_use(XServer* server);
// The end of such a test: ends the program (if it still runs) and the
// server, and unsets DISPLAY.
void app_x_server_end(XServer* server, AppProcess* app);

// How app_start starts a program, beyond its arguments.
struct AppStartOptions {
  std::string stderr_file;  // its standard error goes here when named
  // The shader cache on disk is off unless cache_home names a folder: the
  // program then keeps the cache on, as a user has it, with that folder as
  // its XDG_CACHE_HOME (every variable that would move or switch the cache
  // is taken out of its environment).
  std::string cache_home;
  // Called in the child after the fork, before the exec (only calls that are
  // safe in a copy of a process with other threads); false ends the child
  // with exit code 127.
  bool (*before_exec)(void* data) = nullptr;
  void* before_exec_data = nullptr;
};

// Starts `program` with `args`; DISPLAY must name the X server to use. Its
// standard error goes to `stderr_file` when one is named.
bool app_start(AppProcess* app, const std::string& program, const std::vector<std::string>& args,
               const std::string& stderr_file = "");
bool app_start(AppProcess* app, const std::string& program, const std::vector<std::string>& args,
               const AppStartOptions& options);

// Waits for a mapped window whose name is `title` (WM_NAME); remembers it.
bool app_find_window(AppProcess* app, const std::string& title, int timeout_ms);

// Takes a screenshot of the program's window.
bool app_screenshot(const AppProcess& app, Screenshot* out);

// Reads the program's text screen.
std::vector<std::string> app_screen(const AppProcess& app);

// Waits until a row of the text screen contains `text`; on success (and on
// timeout) `screen` holds the last screen read.
bool app_wait_text(const AppProcess& app, const std::string& text, int timeout_ms,
                   std::vector<std::string>* screen = nullptr);

// Waits until the text screen contains `text` in some row and each of
// `rows` (a row number and the text it starts with); `screen` as above. A
// screenshot shows what the X server has put on the window so far: the
// drawing of one frame can reach the window part by part (on a loaded
// machine the parts a good part of a second apart), and the edges that a
// move of the window brought on screen show the screen's old pixels until
// the program redraws them. So a test that checks more than one place
// waits until every one of them shows what it checks.
bool app_wait_screen(const AppProcess& app, const std::string& text,
                     const std::vector<std::pair<int, std::string>>& rows, int timeout_ms,
                     std::vector<std::string>* screen = nullptr);

// Types text / presses a key (xdotool key names) with the window focused.
void app_type(const AppProcess& app, const std::string& text);
void app_key(const AppProcess& app, const std::string& key);

// Waits for the program to end; its exit code, or -1 on timeout.
int app_wait_exit(AppProcess* app, int timeout_ms);

// Ends the program at once (test clean-up).
void app_kill(AppProcess* app);

// Sends the window manager's close request (WM_DELETE_WINDOW) to a window.
void send_close_request(const std::string& window);

// Runs a shell command; its standard output.
std::string shell_output(const std::string& command);
