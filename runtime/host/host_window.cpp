// The window layer on X11: freeglut wrapped (see host_window.h): making the
// window, and the public statements, which become commands for the window
// thread. The inside of the layer is described in host_window_layer.h.
#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <sys/eventfd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/host/host_window_layer.h"

namespace {

// ---- X errors ------------------------------------------------------------------------------

// Xlib's default answer to a protocol error is to end the process. A request
// of ours can fail for reasons outside the program (a drag source that went
// away before its answer, a window the window manager destroyed): such
// errors on the layer's connections are counted and ignored. Errors of other
// connections go to the handler that was there before.
XErrorHandler previous_error_handler = nullptr;
std::atomic<uint64_t> x_errors_ignored{0};

int on_x_error(Display* dpy, XErrorEvent* e) {
  if (dpy == xwindow.dpy || (xwindow.xi_dpy && dpy == xwindow.xi_dpy)) {
    x_errors_ignored.fetch_add(1);
    return 0;
  }
  return previous_error_handler ? previous_error_handler(dpy, e) : 0;
}

void stop_at_exit() { host_window_stop(); }

}  // namespace

// ---- public ------------------------------------------------------------------------------------

bool host_window_on_thread() { return xwindow_on_thread(); }
uint64_t host_window_handle() { return xwindow.win; }

bool host_window_destroyed() {
  if (!xwindow.exists.load() || !xwindow.dpy || !host_window_on_thread()) return false;
  // Reading runs the filter over what arrived, which marks a DestroyNotify.
  if (!xwindow.destroyed.load()) XEventsQueued(xwindow.dpy, QueuedAfterReading);
  return xwindow.destroyed.load();
}

void host_window_renderer_settings() {
  // Mesa's software rasteriser starts one thread per processor and wakes
  // every one of them for each frame, though a 640 x 400 picture a few times
  // a second keeps none of them busy: one thread does.
  setenv("LP_NUM_THREADS", "1", 0);
}

namespace {

// The display named by a -display option of argv, else null (the environment's).
const char* display_argument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "-display") == 0) return argv[i + 1];
  return nullptr;
}

}  // namespace

HostWindowCreateResult host_window_create(int* argc, char** argv, const char* title, int32_t width,
                                          int32_t height) {
  if (xwindow.exists.load()) return HOST_WINDOW_ALREADY;
  host_window_xlib_init();
  // freeglut ends the process itself when it cannot open the display; ask first.
  const char* name = display_argument(*argc, argv);
  Display* probe = XOpenDisplay(name);
  if (!probe) {
    std::fprintf(stderr, "cannot open the X display \"%s\"\n", XDisplayName(name));
    return HOST_WINDOW_NO_DISPLAY;
  }
  XCloseDisplay(probe);

  glutInit(argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE | GLUT_DEPTH | GLUT_MULTISAMPLE | GLUT_RGBA);
  glutInitWindowSize(width, height);
  if (glutGet(GLUT_DISPLAY_MODE_POSSIBLE) == 0) return HOST_WINDOW_MODE_IMPOSSIBLE;
  xwindow.resizable = host_hooks.window_resizable_get ? host_hooks.window_resizable_get() != 0 : false;
  xwindow.glut_window = glutCreateWindow(title ? title : "Untitled");
  xwindow.dpy = glXGetCurrentDisplay();
  host_window_xlib_watch(xwindow.dpy);
  xwindow.win = static_cast<Window>(glXGetCurrentDrawable());
  xwindow.thread = std::this_thread::get_id();
  xwindow.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  previous_error_handler = XSetErrorHandler(on_x_error);

  WindowAtoms& a = xwindow.atoms;
  a.wm_protocols = XInternAtom(xwindow.dpy, "WM_PROTOCOLS", False);
  a.wm_delete_window = XInternAtom(xwindow.dpy, "WM_DELETE_WINDOW", False);
  a.wm_state = XInternAtom(xwindow.dpy, "WM_STATE", False);
  a.xdnd_aware = XInternAtom(xwindow.dpy, "XdndAware", False);
  a.xdnd_enter = XInternAtom(xwindow.dpy, "XdndEnter", False);
  a.xdnd_position = XInternAtom(xwindow.dpy, "XdndPosition", False);
  a.xdnd_status = XInternAtom(xwindow.dpy, "XdndStatus", False);
  a.xdnd_leave = XInternAtom(xwindow.dpy, "XdndLeave", False);
  a.xdnd_drop = XInternAtom(xwindow.dpy, "XdndDrop", False);
  a.xdnd_finished = XInternAtom(xwindow.dpy, "XdndFinished", False);
  a.xdnd_selection = XInternAtom(xwindow.dpy, "XdndSelection", False);
  a.xdnd_type_list = XInternAtom(xwindow.dpy, "XdndTypeList", False);
  a.xdnd_action_copy = XInternAtom(xwindow.dpy, "XdndActionCopy", False);
  a.text_uri_list = XInternAtom(xwindow.dpy, "text/uri-list", False);
  a.drop_property = XInternAtom(xwindow.dpy, "OVR_DROP_DATA", False);
  // The close request must reach us (freeglut asks for it too; make sure).
  Atom protocols[1] = {a.wm_delete_window};
  XSetWMProtocols(xwindow.dpy, xwindow.win, protocols, 1);

  xwindow.pause_keycodes[0] = XKeysymToKeycode(xwindow.dpy, XK_Pause);
  xwindow.pause_keycodes[1] = XKeysymToKeycode(xwindow.dpy, XK_Break);
  xwindow.pause_keycodes[2] = 127;  // evdev's Pause, whatever the keymap says
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(xwindow.dpy, True, &detectable);
  xwindow_filter_install();
  // The window destroyed by another client is seen by its DestroyNotify,
  // which only a connection that selected the window's structure events gets.
  // The focus coming to the window is seen by its FocusIn or, where the focus
  // follows the pointer, by the pointer's EnterNotify, and the keys down then
  // by the KeymapNotify right after it.
  XWindowAttributes attributes;
  if (XGetWindowAttributes(xwindow.dpy, xwindow.win, &attributes)) {
    xwindow.glut_event_mask = attributes.your_event_mask;
    XSelectInput(xwindow.dpy, xwindow.win,
                 attributes.your_event_mask | StructureNotifyMask | FocusChangeMask | EnterWindowMask |
                     KeymapStateMask);
  }
  xwindow.exists.store(true);
  // A normal exit runs freeglut's own clean-up; the loop must not run under it.
  std::atexit(stop_at_exit);
  int32_t wanted = xwindow.drop_accept_wanted.exchange(-1);
  if (wanted >= 0) xwindow_dnd_aware_set(wanted != 0);
  xwindow_size_hints_fix(width, height);
  XSync(xwindow.dpy, False);
  if (host_hooks.window_handle_store) host_hooks.window_handle_store(xwindow.win);
  return HOST_WINDOW_CREATED;
}

namespace {

void submit_simple(WindowCommandKind kind, int32_t a = 0, int32_t b = 0) {
  WindowCommand c;
  c.kind = kind;
  c.a = a;
  c.b = b;
  xwindow_command_submit(std::move(c));
}

}  // namespace

void host_window_title_set(const char* title) {
  WindowCommand c;
  c.kind = CMD_TITLE;
  c.text = title ? title : "";
  xwindow_command_submit(std::move(c));
}
void host_window_show() { submit_simple(CMD_SHOW); }
void host_window_hide() { submit_simple(CMD_HIDE); }
void host_window_iconify() { submit_simple(CMD_ICONIFY); }
void host_window_position(int32_t x, int32_t y) { submit_simple(CMD_POSITION, x, y); }
void host_window_reshape(int32_t width, int32_t height) { submit_simple(CMD_RESHAPE, width, height); }
void host_window_fullscreen() { submit_simple(CMD_FULLSCREEN); }
void host_window_cursor_set(int32_t cursor) { submit_simple(CMD_CURSOR, cursor); }
void host_window_warp_pointer(int32_t x, int32_t y) { submit_simple(CMD_WARP, x, y); }
void host_window_post_redisplay() { submit_simple(CMD_POST_REDISPLAY); }

namespace {

// How pixels are put on the window: looked up once for each window.
struct PixelPut {
  Window for_window = 0;
  bool usable = false;
  Visual* visual = nullptr;
  GC gc = nullptr;
};
PixelPut pixel_put;

bool pixel_put_ready() {
  PixelPut& p = pixel_put;
  if (p.for_window == xwindow.win) return p.usable;
  if (p.gc) XFreeGC(xwindow.dpy, p.gc);
  p = PixelPut{};
  p.for_window = xwindow.win;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(xwindow.dpy, xwindow.win, &a) || !a.visual || a.depth != 24) return false;
  if (a.visual->red_mask != 0xFF0000 || a.visual->green_mask != 0xFF00 || a.visual->blue_mask != 0xFF)
    return false;
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(xwindow.dpy, &count);
  bool four_bytes = false;
  for (int i = 0; i < count; i++)
    if (formats[i].depth == 24) four_bytes = formats[i].bits_per_pixel == 32;
  if (formats) XFree(formats);
  if (!four_bytes) return false;
  p.gc = XCreateGC(xwindow.dpy, xwindow.win, 0, nullptr);
  p.visual = a.visual;
  p.usable = p.gc != nullptr;
  return p.usable;
}

}  // namespace

bool host_window_put_pixels(int32_t x, int32_t y, int32_t width, int32_t height,
                            const uint32_t* pixels) {
  if (!xwindow.exists.load() || !xwindow.dpy || !xwindow.win || !host_window_on_thread()) return false;
  if (!pixels || width <= 0 || height <= 0) return false;
  if (!pixel_put_ready()) return false;
  XImage* image = XCreateImage(xwindow.dpy, pixel_put.visual, 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint32_t*>(pixels)),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32,
                               width * 4);
  if (!image) return false;
  // The pixels are words in this machine's byte order.
  image->byte_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst;
  XPutImage(xwindow.dpy, xwindow.win, pixel_put.gc, image, 0, 0, x, y, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  image->data = nullptr;  // the caller's
  XDestroyImage(image);
  return true;
}
void host_window_drop_accept(bool accept) {
  // Before the window exists the wish is kept and applied when it is made.
  if (!xwindow.exists.load()) {
    xwindow.drop_accept_wanted.store(accept ? 1 : 0);
    return;
  }
  submit_simple(CMD_DROP_ACCEPT, accept ? 1 : 0);
}
void host_window_raise() { submit_simple(CMD_RAISE); }

int32_t host_window_get(int32_t what, int32_t fallback) { return xwindow_command_query(CMD_GET, what, fallback); }
int32_t host_window_is_iconic() { return xwindow_command_query(CMD_IS_ICONIC, 0, 0); }
int32_t host_window_has_focus() { return xwindow_command_query(CMD_HAS_FOCUS, 0, 0); }
int32_t host_window_frame_x() { return xwindow_command_query(CMD_FRAME_X, 0, 0); }
int32_t host_window_frame_y() { return xwindow_command_query(CMD_FRAME_Y, 0, 0); }

HostWindowCounters host_window_counters() {
  return {xwindow.loop_turns.load(), xwindow.wakeups.load(), xwindow.commands_run.load(), xwindow.timers_run.load(),
          x_errors_ignored.load()};
}
