// Drag and drop on the window: the target side of the XDND protocol. A drop
// of a text/uri-list reaches the event hook as a HostDrop (host_drop.cpp).
#include <X11/Xatom.h>

#include "runtime/host/host_window_layer.h"

static void dnd_send(Window to, Atom type, long l1, long l2, long l3, long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = xwindow.dpy;
  ev.xclient.window = to;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(xwindow.win);
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(xwindow.dpy, to, False, NoEventMask, &ev);
}

static void dnd_finish(bool success) {
  if (xwindow.dnd_source) {
    dnd_send(xwindow.dnd_source, xwindow.atoms.xdnd_finished, success ? 1 : 0,
             success ? static_cast<long>(xwindow.atoms.xdnd_action_copy) : 0, 0, 0);
  }
  xwindow.dnd_source = 0;
  xwindow.dnd_uri_offered = false;
  xwindow.dnd_waiting_data = false;
}

void xwindow_dnd_aware_set(bool accept) {
  xwindow.drop_accept = accept;
  if (accept) {
    Atom version = 5;
    XChangeProperty(xwindow.dpy, xwindow.win, xwindow.atoms.xdnd_aware, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&version), 1);
  } else {
    XDeleteProperty(xwindow.dpy, xwindow.win, xwindow.atoms.xdnd_aware);
  }
}

static bool dnd_accepting() { return xwindow.drop_accept && xwindow.dnd_uri_offered; }

void xwindow_dnd_message(const XClientMessageEvent& c) {
  const WindowAtoms& a = xwindow.atoms;
  Window source = static_cast<Window>(c.data.l[0]);

  if (c.message_type == a.xdnd_enter) {
    xwindow.dnd_source = source;
    xwindow.dnd_version = static_cast<int>((static_cast<unsigned long>(c.data.l[1]) >> 24) & 0xFF);
    xwindow.dnd_uri_offered = false;
    xwindow.dnd_waiting_data = false;
    if (c.data.l[1] & 1) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(xwindow.dpy, source, a.xdnd_type_list, 0, 1024, False, XA_ATOM, &type, &format,
                             &count, &after, &data) == Success &&
          data && format == 32) {
        const Atom* types = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; i++)
          if (types[i] == a.text_uri_list) xwindow.dnd_uri_offered = true;
      }
      if (data) XFree(data);
    } else {
      for (int i = 2; i <= 4; i++)
        if (static_cast<Atom>(c.data.l[i]) == a.text_uri_list) xwindow.dnd_uri_offered = true;
    }
  } else if (c.message_type == a.xdnd_position) {
    if (source != xwindow.dnd_source) return;
    bool ok = dnd_accepting();
    dnd_send(source, a.xdnd_status, ok ? 1 : 0, 0, 0, ok ? static_cast<long>(a.xdnd_action_copy) : 0);
  } else if (c.message_type == a.xdnd_leave) {
    if (source == xwindow.dnd_source) {
      xwindow.dnd_source = 0;
      xwindow.dnd_uri_offered = false;
      xwindow.dnd_waiting_data = false;
    }
  } else if (c.message_type == a.xdnd_drop) {
    if (source != xwindow.dnd_source) return;
    if (!dnd_accepting()) {
      dnd_finish(false);
      return;
    }
    Time t = xwindow.dnd_version >= 1 ? static_cast<Time>(c.data.l[2]) : CurrentTime;
    XConvertSelection(xwindow.dpy, a.xdnd_selection, a.text_uri_list, a.drop_property, xwindow.win, t);
    xwindow.dnd_waiting_data = true;
  }
}

void xwindow_dnd_selection(const XSelectionEvent& s) {
  if (!xwindow.dnd_waiting_data) return;
  if (s.property == None) {
    dnd_finish(false);
    return;
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Up to 16 MB of names; the property is deleted as it is read.
  int rc = XGetWindowProperty(xwindow.dpy, xwindow.win, s.property, 0, 4 * 1024 * 1024, True, AnyPropertyType, &type,
                              &format, &count, &after, &data);
  bool ok = rc == Success && data && format == 8 && type != XInternAtom(xwindow.dpy, "INCR", True);
  HostDrop* drop = ok ? host_drop_from_uri_list(reinterpret_cast<const char*>(data), count) : nullptr;
  if (data) XFree(data);
  if (!drop) {
    dnd_finish(false);
    return;
  }
  dnd_finish(true);
  if (xwindow.hooks.event_hook)
    xwindow.hooks.event_hook(HOST_WINDOW_EVENT_DROP, 0, 0, drop);
  else
    host_drop_finish(drop);
}
