// The process-wide Xlib set-up of the window layer (see host_window.h): Xlib
// made thread-safe, and a lost server, which ends the process once, whatever
// connection and thread find it.
#include <X11/Xlib.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "runtime/host/host_console.h"
#include "runtime/host/host_window.h"

namespace {

// When the server goes away, every connection of the process fails at about
// the same moment, each on the thread that uses it: the window thread inside
// freeglut, the lock-key follower, the clipboard's owner, a dialog. Xlib's
// own answer is exit() on each of them, and exit handlers running side by
// side on two threads corrupt the heap or deadlock (freeglut's clean-up
// against the GL library's). So the first thread to find the display gone
// ends the process itself, once, without the exit handlers; any other parks
// until the process is gone.
std::atomic<bool> x_display_lost{false};

[[noreturn]] void x_display_lost_end() {
  if (!x_display_lost.exchange(true)) {
    // Output still buffered for standard output goes out first, unless
    // another thread holds the stream (waiting for it could last for good).
    if (ftrylockfile(stdout) == 0) {
      fflush_unlocked(stdout);
      funlockfile(stdout);
    }
    host_console_restore();
    static const char said[] = "lost the X display\n";
    ssize_t w = write(STDERR_FILENO, said, sizeof said - 1);
    (void)w;
    _exit(1);
  }
  for (;;) pause();
}

// The process-wide handler of Xlib. It never returns, so Xlib's exit after
// it never runs.
int on_x_io_error(Display*) { x_display_lost_end(); }

// What a connection does after an I/O error handler that returned: only
// reached when something replaced the handler above with one that returns.
void on_x_io_error_exit(Display*, void*) { x_display_lost_end(); }

}  // namespace

void host_window_xlib_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetIOErrorHandler(on_x_io_error);
  });
}

void host_window_xlib_watch(Display* dpy) {
  host_window_xlib_init();
  if (dpy) XSetIOErrorExitHandler(dpy, on_x_io_error_exit, nullptr);
}
