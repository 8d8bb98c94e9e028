// The window statements as commands: run at once on the window thread, queued
// for it from any other thread (queries wait for their answer). Also the size
// hints the reshape and full-screen statements change.
#include <GL/freeglut.h>
#include <X11/Xutil.h>

#include "runtime/host/host_retry.h"
#include "runtime/host/host_window_layer.h"

void xwindow_size_hints_fix(int32_t width, int32_t height) {
  if (xwindow.resizable) return;
  XSizeHints* h = XAllocSizeHints();
  if (!h) return;
  long supplied = 0;
  XGetWMNormalHints(xwindow.dpy, xwindow.win, h, &supplied);
  h->flags |= PMinSize | PMaxSize;
  h->min_width = h->max_width = width;
  h->min_height = h->max_height = height;
  XSetWMNormalHints(xwindow.dpy, xwindow.win, h);
  XFree(h);
  xwindow.fullscreen_hints_lifted = false;
}

void xwindow_size_hints_lift() {
  if (xwindow.resizable) return;
  XSizeHints* h = XAllocSizeHints();
  if (!h) return;
  long supplied = 0;
  XGetWMNormalHints(xwindow.dpy, xwindow.win, h, &supplied);
  h->flags &= ~(PMinSize | PMaxSize);
  XSetWMNormalHints(xwindow.dpy, xwindow.win, h);
  XFree(h);
  xwindow.fullscreen_hints_lifted = true;
}

namespace {

int32_t query_iconic() {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int32_t result = 0;
  if (XGetWindowProperty(xwindow.dpy, xwindow.win, xwindow.atoms.wm_state, 0, 2, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32 && count >= 1) {
    if (reinterpret_cast<const long*>(data)[0] == IconicState) result = -1;
  }
  if (data) XFree(data);
  return result;
}

// The outer frame's position: the window's ancestor below the root (the
// window manager's frame, or the window itself without one), in root
// coordinates.
int32_t query_frame(bool want_y) {
  Window w = xwindow.win;
  for (int depth = 0; depth < 64; depth++) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(xwindow.dpy, w, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    w = parent;
  }
  XWindowAttributes a{};
  if (!XGetWindowAttributes(xwindow.dpy, w, &a)) return 0;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(xwindow.dpy, w, a.root, 0, 0, &x, &y, &child);
  // The translation is of the inside corner; the frame's own border is outside.
  return want_y ? y - a.border_width : x - a.border_width;
}

int32_t query_focus() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(xwindow.dpy, &focus, &revert);
  return focus == xwindow.win ? -1 : 0;
}

// Runs one statement on the window thread.
void command_run(WindowCommand& c) {
  glutSetWindow(xwindow.glut_window);
  int32_t value = 0;
  switch (c.kind) {
    case CMD_TITLE:
      glutSetWindowTitle(c.text.c_str());
      break;
    case CMD_SHOW:
      glutShowWindow();
      break;
    case CMD_HIDE:
      glutHideWindow();
      break;
    case CMD_ICONIFY:
      glutIconifyWindow();
      break;
    case CMD_POSITION:
      glutPositionWindow(c.a, c.b);
      break;
    case CMD_RESHAPE:
      if (glutGet(GLUT_FULL_SCREEN)) {
        // freeglut gives a reshape during full screen the size from before
        // full screen instead: leave first, ask for the size once left.
        glutLeaveFullScreen();
        xwindow.pending_reshape_width = c.a;
        xwindow.pending_reshape_height = c.b;
        xwindow.pending_reshape = true;
        break;
      }
      xwindow.pending_reshape = false;
      xwindow_size_hints_fix(c.a, c.b);
      glutReshapeWindow(c.a, c.b);
      break;
    case CMD_FULLSCREEN:
      xwindow_size_hints_lift();
      glutFullScreen();
      break;
    case CMD_CURSOR:
      glutSetCursor(c.a);
      break;
    case CMD_WARP:
      glutWarpPointer(c.a, c.b);
      break;
    case CMD_POST_REDISPLAY:
      glutPostRedisplay();
      break;
    case CMD_DROP_ACCEPT:
      xwindow_dnd_aware_set(c.a != 0);
      break;
    case CMD_RAISE:
      XRaiseWindow(xwindow.dpy, xwindow.win);
      XSetInputFocus(xwindow.dpy, xwindow.win, RevertToParent, CurrentTime);
      break;
    case CMD_GET:
      value = glutGet(static_cast<GLenum>(c.a));
      break;
    case CMD_IS_ICONIC:
      value = query_iconic();
      break;
    case CMD_HAS_FOCUS:
      value = query_focus();
      break;
    case CMD_FRAME_X:
      value = query_frame(false);
      break;
    case CMD_FRAME_Y:
      value = query_frame(true);
      break;
    case CMD_TIMER:
      host_window_timer(static_cast<uint32_t>(c.a), c.timer_fn, c.b);
      break;
  }
  xwindow.work_posted = true;
  xwindow.commands_run.fetch_add(1);
  if (c.reply) {
    c.reply->value = value;
    c.reply->done.store(1, std::memory_order_release);
  }
}

}  // namespace

void xwindow_command_submit(WindowCommand c) {
  if (!xwindow.exists.load()) return;
  if (xwindow_on_thread()) {
    command_run(c);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(xwindow.command_mutex);
    xwindow.commands.push_back(std::move(c));
  }
  xwindow_wake();
}

int32_t xwindow_command_query(WindowCommandKind kind, int32_t a, int32_t fallback) {
  if (!xwindow.exists.load()) return fallback;
  WindowCommand c;
  c.kind = kind;
  c.a = a;
  if (xwindow_on_thread()) {
    c.reply = std::make_shared<WindowReply>();
    command_run(c);
    return c.reply->value;
  }
  std::shared_ptr<WindowReply> reply = std::make_shared<WindowReply>();
  c.reply = reply;
  xwindow_command_submit(std::move(c));
  // Poll for the answer; the reply record outlives an abandoned wait.
  for (uint32_t spins = 0;; spins++) {
    if (reply->done.load(std::memory_order_acquire)) return reply->value;
    if (host_hooks.window_wait_abandoned && host_hooks.window_wait_abandoned()) return fallback;
    host_retry_sleep_ns(spins < 100 ? 100000 : 1000000);
  }
}

void xwindow_commands_run_all() {
  std::deque<WindowCommand> batch;
  {
    std::lock_guard<std::mutex> lock(xwindow.command_mutex);
    batch.swap(xwindow.commands);
  }
  for (WindowCommand& c : batch) command_run(c);
}
