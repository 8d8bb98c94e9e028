// Raw relative mouse motion: XInput2 raw events on a connection of the layer's
// own, selected on the first mouse move and drained by the loop.
#include <X11/extensions/XInput2.h>

#include "runtime/host/host_window_layer.h"

// xi_tried is set before anything can fail. If the extension is missing or the XI 2.2 query fails,
// this private connection is closed and xi_dpy stays null, so the drain does nothing.
void xwindow_motion_select() {
  xwindow.xi_tried = true;
  Display* d = XOpenDisplay(DisplayString(xwindow.dpy));
  if (!d) return;
  host_window_xlib_watch(d);
  int event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &xwindow.xi_opcode, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    XCloseDisplay(d);
    return;
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {0};
  XIEventMask mask;
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = sizeof mask_bits;
  mask.mask = mask_bits;
  XISetMask(mask_bits, XI_RawMotion);
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XFlush(d);
  // Stored only after the selection, so a non-null xi_dpy always has the raw-motion mask selected.
  xwindow.xi_dpy = d;
}

void xwindow_motion_drain() {
  Display* d = xwindow.xi_dpy;
  if (!d) return;
  while (XPending(d)) {
    XEvent ev;
    XNextEvent(d, &ev);
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xwindow.xi_opcode) continue;
    if (!XGetEventData(d, cookie)) continue;
    if (cookie->evtype == XI_RawMotion) {
      const XIRawEvent* raw = static_cast<const XIRawEvent*>(cookie->data);
      double v[2] = {0, 0};
      int k = 0;
      // raw_values holds only the set valuators, packed, so k advances apart from i: with only bit
      // 1 set, raw_values[0] becomes v[1] and dx stays 0.
      for (int i = 0; i < raw->valuators.mask_len * 8 && i < 2; i++) {
        if (XIMaskIsSet(raw->valuators.mask, i)) v[i] = raw->raw_values[k++];
      }
      // Truncated toward zero: a motion of 0.7, -0.4 gives 0, 0, and no event is sent.
      int32_t dx = static_cast<int32_t>(v[0]), dy = static_cast<int32_t>(v[1]);
      if ((dx || dy) && host_hooks.window_event) host_hooks.window_event(HOST_WINDOW_EVENT_RAW_MOTION, dx, dy, nullptr);
    }
    XFreeEventData(d, cookie);
  }
}
