// Drag and drop on the window: the target side of the XDND protocol. A drop
// of a text/uri-list reaches the event hook as a HostDrop (host_drop.cpp).
#include <X11/Xatom.h>

#include "runtime/host/host_window_layer.h"

namespace {

// Sends one XDND client message to `to`. The first data word is always this window's id, and the
// four given words fill the rest; with NoEventMask it goes to the client that made `to`.
void dnd_send(Window to, Atom type, long l1, long l2, long l3, long l4) {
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

// Sends XdndFinished to the known source, with the accepted flag and the copy action on success or
// zeros otherwise, then clears the whole drag state so the next XdndEnter starts afresh.
void dnd_finish(bool success) {
  if (xwindow.dnd.source) {
    dnd_send(xwindow.dnd.source, xwindow.atoms.xdnd_finished, success ? 1 : 0,
             success ? static_cast<long>(xwindow.atoms.xdnd_action_copy) : 0, 0, 0);
  }
  xwindow.dnd = WindowDndState{};
}

}  // namespace

void xwindow_dnd_aware_set(bool accept) {
  xwindow.drop_accept = accept;
  if (accept) {
    // XdndAware holds one atom-typed word, the protocol version this window announces.
    Atom version = 5;
    XChangeProperty(xwindow.dpy, xwindow.win, xwindow.atoms.xdnd_aware, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&version), 1);
  } else {
    XDeleteProperty(xwindow.dpy, xwindow.win, xwindow.atoms.xdnd_aware);
  }
}

// Makes no X call: it only updates `state` and returns the action that xwindow_dnd_message carries
// out.
WindowDndAction xwindow_dnd_step(WindowDndState* state, const WindowAtoms& a, bool accept,
                                 const XClientMessageEvent& c, const Atom* types, unsigned long type_count) {
  const Window source = static_cast<Window>(c.data.l[0]);
  if (source == None) return {};  // no window: nothing to answer, no drag to start
  // Reads uri_offered as it stood before this message; only XdndPosition and XdndDrop use it.
  const bool accepting = accept && state->uri_offered;
  if (c.message_type == a.xdnd_enter) {
    state->source = source;
    // The version is the top byte of data.l[1]. For example, 0x05000001 gives version 5, and bit 0
    // set means the types come from XdndTypeList rather than l[2..4].
    state->version = static_cast<int>((static_cast<unsigned long>(c.data.l[1]) >> 24) & 0xFF);
    state->uri_offered = false;
    state->waiting_data = false;
    if (c.data.l[1] & 1) {
      for (unsigned long i = 0; i < type_count; i++)
        if (types[i] == a.text_uri_list) state->uri_offered = true;
    } else {
      for (int i = 2; i <= 4; i++)
        if (static_cast<Atom>(c.data.l[i]) == a.text_uri_list) state->uri_offered = true;
    }
  } else if (c.message_type == a.xdnd_position) {
    // A position from a source other than the current drag gets no status.
    if (source != state->source) return {};
    return {DND_SEND_STATUS, source, accepting, 0};
  } else if (c.message_type == a.xdnd_leave) {
    if (source == state->source) *state = WindowDndState{};
  } else if (c.message_type == a.xdnd_drop) {
    if (source != state->source) return {};
    // A refused drop clears the state and still answers the source with a failed XdndFinished.
    if (!accepting) {
      const Window to = state->source;
      *state = WindowDndState{};
      return {to ? DND_SEND_FINISHED : DND_SEND_NOTHING, to, false, 0};
    }
    state->waiting_data = true;
    // The data arrives later as a SelectionNotify, handled by xwindow_dnd_selection. The drop's
    // time stamp is used from version 1 on, and CurrentTime before that.
    return {DND_CONVERT_DATA, 0, true, state->version >= 1 ? static_cast<Time>(c.data.l[2]) : CurrentTime};
  }
  return {};
}

void xwindow_dnd_message(const XClientMessageEvent& c) {
  const WindowAtoms& a = xwindow.atoms;
  // An XdndEnter of more than three types lists them on the source window.
  unsigned char* data = nullptr;
  unsigned long count = 0;
  // If reading the list fails, count becomes 0, so xwindow_dnd_step finds no text/uri-list and the
  // drop is refused.
  if (c.message_type == a.xdnd_enter && (c.data.l[1] & 1)) {
    Atom type = None;
    int format = 0;
    unsigned long after = 0;
    if (XGetWindowProperty(xwindow.dpy, static_cast<Window>(c.data.l[0]), a.xdnd_type_list, 0, 1024, False, XA_ATOM,
                           &type, &format, &count, &after, &data) != Success ||
        !data || format != 32)
      count = 0;
  }
  const WindowDndAction act =
      xwindow_dnd_step(&xwindow.dnd, a, xwindow.drop_accept, c, reinterpret_cast<const Atom*>(data), count);
  if (data) XFree(data);
  switch (act.kind) {
    case DND_SEND_STATUS:
      dnd_send(act.to, a.xdnd_status, act.accept ? 1 : 0, 0, 0, act.accept ? static_cast<long>(a.xdnd_action_copy) : 0);
      break;
    case DND_SEND_FINISHED: dnd_send(act.to, a.xdnd_finished, 0, 0, 0, 0); break;
    case DND_CONVERT_DATA:
      XConvertSelection(xwindow.dpy, a.xdnd_selection, a.text_uri_list, a.drop_property, xwindow.win, act.time);
      break;
    case DND_SEND_NOTHING: break;
  }
}

void xwindow_dnd_selection(const XSelectionEvent& s) {
  // Selection events that answer no pending drop conversion are ignored.
  if (!xwindow.dnd.waiting_data) return;
  // A property of None means the source could not convert the selection.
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
  // An INCR type, a format other than 8 bits or a failed read all end the drop as failed.
  bool ok = rc == Success && data && format == 8 && type != XInternAtom(xwindow.dpy, "INCR", True);
  // host_drop_from_uri_list never returns null, so a list with no usable names still succeeds with
  // 0 files.
  HostDrop* drop = ok ? host_drop_from_uri_list(reinterpret_cast<const char*>(data), count) : nullptr;
  if (data) XFree(data);
  if (!drop) {
    dnd_finish(false);
    return;
  }
  // The source is answered before the hook runs. The hook then owns the drop; without a hook it is
  // freed here.
  dnd_finish(true);
  if (host_hooks.window_event)
    host_hooks.window_event(HOST_WINDOW_EVENT_DROP, 0, 0, drop);
  else
    host_drop_finish(drop);
}
