// The window's side of the XDND protocol, message by message, without a
// display: what each message from a drag source makes the window send.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/host/host_window_layer.h"

namespace {

constexpr Atom ENTER = 101, POSITION = 102, LEAVE = 103, DROP = 104, URI_LIST = 200, PLAIN = 201;
constexpr Window A = 0x400001, B = 0x400002;

struct Message {
  Atom type;
  Window from;
  long l1;     // enter: version << 24 | flags
  long l2;     // enter: first type; drop: time
  std::vector<Atom> list;  // enter with bit 0: the XdndTypeList
};

XClientMessageEvent event_of(const Message& m) {
  XClientMessageEvent c{};
  c.type = ClientMessage;
  c.format = 32;
  c.message_type = m.type;
  c.data.l[0] = static_cast<long>(m.from);
  c.data.l[1] = m.l1;
  c.data.l[2] = m.l2;
  return c;
}

TEST(HostWindowDnd, MessagesAndWhatTheWindowSends) {
  WindowAtoms atoms{};
  atoms.xdnd_enter = ENTER;
  atoms.xdnd_position = POSITION;
  atoms.xdnd_leave = LEAVE;
  atoms.xdnd_drop = DROP;
  atoms.text_uri_list = URI_LIST;
  struct Case {
    const char* what;
    bool accept;
    std::vector<Message> messages;
    WindowDndActionKind last;  // what the last message makes the window do
    Window to;
    bool yes;
    Time time;
    Window source_after;
  } cases[] = {
      {"a drag of the list is taken", true, {{ENTER, A, 5L << 24, URI_LIST, {}}, {POSITION, A, 0, 0, {}}},
       DND_SEND_STATUS, A, true, 0, A},
      {"the list among more than three types", true,
       {{ENTER, A, 5L << 24 | 1, PLAIN, {PLAIN, PLAIN, PLAIN, URI_LIST}}, {DROP, A, 0, 1234, {}}},
       DND_CONVERT_DATA, 0, true, 1234, A},
      {"version 0 asks for the data at the current time", true,
       {{ENTER, A, 0, URI_LIST, {}}, {DROP, A, 0, 1234, {}}}, DND_CONVERT_DATA, 0, true, CurrentTime, A},
      {"a drag without the list is refused and ends", true, {{ENTER, A, 5L << 24, PLAIN, {}}, {DROP, A, 0, 1, {}}},
       DND_SEND_FINISHED, A, false, 0, None},
      {"a window that takes no drops says no", false, {{ENTER, A, 5L << 24, URI_LIST, {}}, {POSITION, A, 0, 0, {}}},
       DND_SEND_STATUS, A, false, 0, A},
      {"another window is not answered", true, {{ENTER, A, 5L << 24, URI_LIST, {}}, {POSITION, B, 0, 0, {}}},
       DND_SEND_NOTHING, 0, false, 0, A},
      {"after the leave the source is not answered", true,
       {{ENTER, A, 5L << 24, URI_LIST, {}}, {LEAVE, A, 0, 0, {}}, {DROP, A, 0, 1, {}}}, DND_SEND_NOTHING, 0, false, 0,
       None},
      // None is no window: nothing is sent to it, and it starts no drag.
      {"a position from None outside a drag", true, {{POSITION, None, 0, 0, {}}}, DND_SEND_NOTHING, 0, false, 0, None},
      {"an enter from None during a drag", true,
       {{ENTER, A, 5L << 24, URI_LIST, {}}, {ENTER, None, 5L << 24, PLAIN, {}}, {POSITION, A, 0, 0, {}}},
       DND_SEND_STATUS, A, true, 0, A},
  };
  for (const Case& c : cases) {
    WindowDndState state;
    WindowDndAction act{};
    for (const Message& m : c.messages) {
      const XClientMessageEvent e = event_of(m);
      act = xwindow_dnd_step(&state, atoms, c.accept, e, m.list.data(), m.list.size());
    }
    EXPECT_EQ(act.kind, c.last) << c.what;
    EXPECT_EQ(act.to, c.to) << c.what;
    EXPECT_EQ(act.accept, c.yes) << c.what;
    EXPECT_EQ(act.time, c.time) << c.what;
    EXPECT_EQ(state.source, c.source_after) << c.what;
  }
}

}  // namespace
