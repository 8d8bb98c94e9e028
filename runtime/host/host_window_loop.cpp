// The window layer's loop: due timers, queued statements, freeglut's own
// events, the filter's records, raw motion, and then poll() until the next
// event, statement or timer. Also the layer's timers and its stop.
#include <GL/freeglut.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/host/host.h"
#include "runtime/host/host_retry.h"
#include "runtime/host/host_window_layer.h"

namespace {

void timers_run_due() {
  WindowClock::time_point now = WindowClock::now();
  for (;;) {
    auto it = std::min_element(xwindow.timers.begin(), xwindow.timers.end(), [](const WindowTimer& x, const WindowTimer& y) {
      return x.due < y.due || (x.due == y.due && x.order < y.order);
    });
    if (it == xwindow.timers.end() || it->due > now) return;
    WindowTimer t = *it;
    xwindow.timers.erase(it);
    glutSetWindow(xwindow.glut_window);
    t.fn(t.value);
    xwindow.timers_run.fetch_add(1);
    xwindow.work_posted = true;  // timers post redisplays
  }
}

// The window destroyed by another client: said once on standard error and
// handed to the event hook, which ends the program.
void destroyed_handle() {
  if (xwindow.destroyed_reported || !xwindow.destroyed.load()) return;
  xwindow.destroyed_reported = true;
  static const char said[] = "the window was destroyed\n";
  ssize_t w = write(STDERR_FILENO, said, sizeof said - 1);
  (void)w;
  if (host_hooks.window_event) host_hooks.window_event(HOST_WINDOW_EVENT_DESTROYED, 0, 0, nullptr);
}

void filtered_handle() {
  destroyed_handle();
  int32_t closes = xwindow.close_requests.exchange(0);
  for (int32_t i = 0; i < closes; i++)
    if (host_hooks.window_event) host_hooks.window_event(HOST_WINDOW_EVENT_CLOSE, 0, 0, nullptr);
  if (xwindow.redraw_wanted.exchange(false)) {
    if (host_hooks.window_redraw_request) host_hooks.window_redraw_request();
    glutSetWindow(xwindow.glut_window);
    glutPostRedisplay();
    xwindow.work_posted = true;
  }
  if (xwindow.motion_seen.load() && !xwindow.xi_tried) xwindow_motion_select();
  for (;;) {
    WindowFilterRecord r;
    {
      std::lock_guard<std::mutex> lock(xwindow.ring_mutex);
      if (xwindow.ring.empty()) break;
      r = xwindow.ring.front();
      xwindow.ring.pop_front();
    }
    xwindow_record_handle(r);
  }
}

// A reshape that waited for full screen to end.
void pending_reshape_apply() {
  if (!xwindow.pending_reshape) return;
  glutSetWindow(xwindow.glut_window);
  if (glutGet(GLUT_FULL_SCREEN)) return;
  xwindow.pending_reshape = false;
  xwindow_size_hints_fix(xwindow.pending_reshape_width, xwindow.pending_reshape_height);
  glutReshapeWindow(xwindow.pending_reshape_width, xwindow.pending_reshape_height);
  xwindow.work_posted = true;
}

// The loop parks for good once the program is ending. The window goes from
// the screen first: the process ends only once every one of its threads
// has, and a thread of the renderer's own at the lowest priority (the shader
// cache's writer, while it has work) can wait seconds for a processor on a
// busy machine, which would hold the window on the screen as long. The
// server has taken the window off before the stop hears of the park.
[[noreturn]] void loop_park() {
  if (!xwindow.destroyed.load()) {
    XUnmapWindow(xwindow.dpy, xwindow.win);
    XSync(xwindow.dpy, False);
  }
  host_real_wake(&xwindow.parked);
  for (;;) pause();
}

int32_t wait_budget_ms() {
  if (xwindow.work_posted || xwindow.pending_reshape) return 0;
  {
    std::lock_guard<std::mutex> lock(xwindow.command_mutex);
    if (!xwindow.commands.empty()) return 0;
  }
  {
    std::lock_guard<std::mutex> lock(xwindow.ring_mutex);
    if (!xwindow.ring.empty()) return 0;
  }
  if (xwindow.close_requests.load() || xwindow.redraw_wanted.load()) return 0;
  if (xwindow.destroyed.load() && !xwindow.destroyed_reported) return 0;
  if (xwindow.motion_seen.load() && !xwindow.xi_tried) return 0;
  // Events may already have left the socket: the connection library reads
  // ahead while it writes. Take in what it holds (without blocking) so that
  // poll() never sleeps on events that are no longer on the socket.
  if (XEventsQueued(xwindow.dpy, QueuedAfterReading) > 0) return 0;
  if (xwindow.xi_dpy && XEventsQueued(xwindow.xi_dpy, QueuedAfterReading) > 0) return 0;
  {
    // Reading may have run the filter.
    std::lock_guard<std::mutex> lock(xwindow.ring_mutex);
    if (!xwindow.ring.empty()) return 0;
  }
  if (xwindow.close_requests.load() || xwindow.redraw_wanted.load()) return 0;
  if (xwindow.destroyed.load() && !xwindow.destroyed_reported) return 0;
  if (xwindow.motion_seen.load() && !xwindow.xi_tried) return 0;
  if (xwindow.timers.empty()) return -1;
  WindowClock::time_point first = xwindow.timers.front().due;
  for (const WindowTimer& t : xwindow.timers) first = std::min(first, t.due);
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(first - WindowClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int32_t>((left + 999) / 1000);  // round up: never wake before due
}

}  // namespace

void xwindow_record_handle(const WindowFilterRecord& r) {
  switch (r.kind) {
    case FILTER_KEY_AFTER:
      if (host_hooks.window_message) {
        int32_t stage = HOST_HOOK_STAGE_AFTER;
        host_hooks.window_message(xwindow.win, r.message, r.wparam, r.lparam, &stage);
      }
      break;
    case FILTER_KEY_CODE:
      if (host_hooks.window_event) host_hooks.window_event(HOST_WINDOW_EVENT_KEY, r.a, r.b, nullptr);
      break;
    case FILTER_CLIENT_MESSAGE:
      xwindow_dnd_message(r.event.xclient);
      break;
    case FILTER_SELECTION:
      xwindow_dnd_selection(r.event.xselection);
      break;
    case FILTER_KEYMAP:
    case FILTER_KEY_HELD: {
      if (r.kind == FILTER_KEYMAP)
        xwindow_focus_keymap(r.event.xkeymap);
      else
        xwindow_focus_key_held(r.event.xkey);
      // Key events wait no longer once the last held record is handled.
      std::lock_guard<std::mutex> lock(xwindow.ring_mutex);
      xwindow.held_records--;
      break;
    }
  }
}

void host_window_stop() {
  if (!xwindow.exists.load()) return;
  xwindow.stopping.store(true);
  if (xwindow_on_thread()) return;  // the loop parks when control comes back to it
  xwindow_wake();
  // Woken as it parks; at most a second for a loop held up in a call. The
  // word is read again after each wake: what the loop did before it parked
  // is seen through that read.
  uint32_t until = host_real_clock_ms() + 1000;
  if (until == HOST_WAIT_FOREVER) until--;
  while (xwindow.parked.load() == 0 && int32_t(until - host_real_clock_ms()) > 0)
    host_real_wait(&xwindow.parked, 0, until);
}

void host_window_loop_turn(int32_t max_wait_ms) {
  if (!xwindow.exists.load()) return;
  if (xwindow.stopping.load()) loop_park();
  xwindow.loop_turns.fetch_add(1);
  timers_run_due();
  xwindow_commands_run_all();
  xwindow.work_posted = false;
  glutMainLoopEvent();
  filtered_handle();
  xwindow_motion_drain();
  pending_reshape_apply();
  // Flush first: writing may read events ahead, which the budget then sees.
  XFlush(xwindow.dpy);
  if (xwindow.xi_dpy) XFlush(xwindow.xi_dpy);
  int32_t wait = wait_budget_ms();
  if (max_wait_ms >= 0 && (wait < 0 || wait > max_wait_ms)) wait = max_wait_ms;
  if (wait != 0) {
    pollfd fds[3];
    int n = 0;
    fds[n++] = {ConnectionNumber(xwindow.dpy), POLLIN, 0};
    fds[n++] = {xwindow.wake_fd, POLLIN, 0};
    if (xwindow.xi_dpy) fds[n++] = {ConnectionNumber(xwindow.xi_dpy), POLLIN, 0};
    host_retry_poll(fds, nfds_t(n), wait);  // a signal neither ends nor stretches the wait
    xwindow.wakeups.fetch_add(1);
  }
  uint64_t drained = 0;
  ssize_t r = read(xwindow.wake_fd, &drained, sizeof drained);
  (void)r;
  if (xwindow.stopping.load()) loop_park();
}

void host_window_loop_run() {
  for (;;) host_window_loop_turn(-1);
}

void host_window_timer(uint32_t ms, void (*fn)(int), int value) {
  if (!fn) return;
  if (!xwindow_on_thread()) {
    WindowCommand c;
    c.kind = CMD_TIMER;
    c.a = static_cast<int32_t>(ms);
    c.b = value;
    c.timer_fn = fn;
    xwindow_command_submit(std::move(c));
    return;
  }
  xwindow.timers.push_back({WindowClock::now() + std::chrono::milliseconds(ms), xwindow.timer_order++, fn, value});
}
