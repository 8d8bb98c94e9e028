// The XDND messages that other X clients send the window, applied one after
// another to the drag's state without a display.
//
// Each step reads an operation byte: the low three bits choose XdndEnter,
// XdndPosition, XdndLeave, XdndDrop, a message of another type, or a change
// of whether the window takes drops; the next two bits choose the sender
// among None and three windows. An XdndEnter brings its version and flags,
// three type slots and, when bit 0 says there are more, a type list; a drop
// brings its time. Checks against the messages seen so far:
//   - nothing is ever sent to None, and only a position or a drop from the
//     window that entered last (and has not left or been refused since) is
//     answered, to that window;
//   - a position's status and a drop's data request say yes exactly when the
//     window takes drops and that window's enter offered text/uri-list;
//     a drop that is refused ends the drag, with XdndFinished to its source;
//   - a data request carries the drop's time from version 1 on;
//   - the data is awaited only for a drag in progress that offered the list.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "runtime/host/host_window_layer.h"

namespace {

WindowAtoms test_atoms() {
  WindowAtoms a{};
  a.xdnd_enter = 101;
  a.xdnd_position = 102;
  a.xdnd_leave = 103;
  a.xdnd_drop = 104;
  a.xdnd_status = 105;
  a.xdnd_finished = 106;
  a.text_uri_list = 200;
  return a;
}

constexpr Window senders[4] = {None, 0x400001, 0x400002, 0x1c00005};
// Types a source may offer: the list, two others, None.
constexpr Atom offerable[4] = {200, 201, 202, None};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const WindowAtoms a = test_atoms();
  FuzzReader in{data, size};
  WindowDndState state;
  bool accept = in.u8() & 1;
  // What the messages so far say: the drag in progress and what it offered.
  Window drag = None;
  bool drag_offers_list = false;
  int drag_version = 0;

  for (int steps = 0; in.left && steps < 256; steps++) {
    const uint32_t op = in.u8();
    const Window from = senders[(op >> 3) & 3];
    XClientMessageEvent c{};
    c.type = ClientMessage;
    c.format = 32;
    c.data.l[0] = static_cast<long>(from);
    Atom list[8];
    unsigned long list_count = 0;
    switch (op & 7) {
      case 0: {
        c.message_type = a.xdnd_enter;
        c.data.l[1] = static_cast<long>(in.u32());
        bool offers = false;
        for (int i = 2; i <= 4; i++) {
          c.data.l[i] = static_cast<long>(offerable[in.u8() & 3]);
          if (!(c.data.l[1] & 1) && static_cast<Atom>(c.data.l[i]) == a.text_uri_list) offers = true;
        }
        if (c.data.l[1] & 1) {
          list_count = in.u8() % 9;
          for (unsigned long i = 0; i < list_count; i++) {
            list[i] = offerable[in.u8() & 3];
            if (list[i] == a.text_uri_list) offers = true;
          }
        }
        if (from != None) {
          drag = from;
          drag_offers_list = offers;
          drag_version = int((static_cast<unsigned long>(c.data.l[1]) >> 24) & 0xFF);
        }
        break;
      }
      case 1: c.message_type = a.xdnd_position; c.data.l[2] = static_cast<long>(in.u32()); break;
      case 2: c.message_type = a.xdnd_leave; break;
      case 3: c.message_type = a.xdnd_drop; c.data.l[2] = static_cast<long>(in.u32()); break;
      case 4: c.message_type = 999; c.data.l[1] = static_cast<long>(in.u32()); break;
      default: accept = !accept; continue;
    }
    const WindowDndAction act = xwindow_dnd_step(&state, a, accept, c, list_count ? list : nullptr, list_count);

    const bool from_drag = from != None && from == drag;
    const bool yes = accept && drag_offers_list;
    if (c.message_type == a.xdnd_position && from_drag) {
      FUZZ_CHECK(act.kind == DND_SEND_STATUS && act.to == from && act.accept == yes);
    } else if (c.message_type == a.xdnd_drop && from_drag) {
      if (yes) {
        FUZZ_CHECK(act.kind == DND_CONVERT_DATA && act.accept);
        FUZZ_CHECK(act.time == (drag_version >= 1 ? static_cast<Time>(c.data.l[2]) : CurrentTime));
      } else {
        FUZZ_CHECK(act.kind == DND_SEND_FINISHED && act.to == from && !act.accept);
        drag = None;
      }
    } else {
      FUZZ_CHECK(act.kind == DND_SEND_NOTHING);
      if (c.message_type == a.xdnd_leave && from_drag) drag = None;
    }
    FUZZ_CHECK(state.source == drag);
    if (state.waiting_data) FUZZ_CHECK(drag != None && drag_offers_list);
  }
  return 0;
}
