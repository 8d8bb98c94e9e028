// The clipboard against a real X server (Xvfb) and another program using it
// (xclip): text set here is read there and the other way round, as UTF-8,
// STRING and in pieces (INCR) when large; no owner reads as empty; requests
// that name a window that is gone do no harm. And the transfers in pieces
// without a display.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/core/string_engine.h"
#include "runtime/files/clipboard.h"
#include "runtime/host/host_clipboard.h"
#include "tests/host/host_display_support.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"
#include "tests/support/temp_dir.h"

namespace {

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    HOST_TEST_NEEDS_DISPLAY();
    if (system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
    runtime_text_screen_setup();
    ASSERT_TRUE(host_clipboard_connect(test_display()));
    file = test_temp_dir() + "/clipboard-bytes";
  }
  void TearDown() override {
    host_clipboard_set("", 0);  // a background xclip still owning the selection ends
    host_clipboard_disconnect();
    std::remove(file.c_str());
  }
  // xclip with this test's display; answers what it printed.
  std::string xclip_out(const std::string& args) {
    std::string cmd = "DISPLAY='" + std::string(test_display()) + "' timeout 10 xclip -selection clipboard -o " + args;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "<popen failed>";
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
  // xclip takes the selection with the bytes (it stays as the owner in the background).
  void xclip_in(const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
    std::string cmd = "DISPLAY='" + std::string(test_display()) + "' xclip -selection clipboard -i '" + file + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // xclip takes the selection from a child after its own exit: wait for it.
    ASSERT_TRUE(wait_until([&] { return xclip_out("") == bytes; }, 10000));
  }
  std::string file;
};

TEST_F(ClipboardX11, SetHereReadThere) {
  clipboard_set_text(heap_var("Gr\x81\xE1" "e \xB0 ok"));
  EXPECT_EQ(xclip_out(""), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x96\x91 ok");
  EXPECT_EQ(xclip_out("-t UTF8_STRING"), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x96\x91 ok");
  // Latin-1 for STRING; what Latin-1 lacks becomes "?".
  EXPECT_EQ(xclip_out("-t STRING"), "Gr\xFC\xDF" "e ? ok");
  std::string targets = xclip_out("-t TARGETS");
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING"}) EXPECT_NE(targets.find(t), std::string::npos) << targets;
  // A later text replaces the earlier one; a zero byte ends it.
  clipboard_set_text(heap_var(std::string("second\0hidden", 13)));
  EXPECT_EQ(xclip_out(""), "second");
}

TEST_F(ClipboardX11, SetThereReadHere) {
  xclip_in("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\n");
  EXPECT_EQ(string_text(clipboard_get_text()), "Gr\x81\xE1" "e ?\n");
  xclip_in(std::string("ab\0cd", 5));
  EXPECT_EQ(string_text(clipboard_get_text()), "ab");
  // Our own text is read back through the server like anyone's.
  clipboard_set_text(heap_var("mine"));
  EXPECT_EQ(string_text(clipboard_get_text()), "mine");
}

TEST_F(ClipboardX11, LargeTextsGoInPieces) {
  std::string big;
  for (int i = 0; big.size() < 3 * HOST_CLIPBOARD_INCR_THRESHOLD; i++) big += "line " + std::to_string(i) + " \x81\n";
  clipboard_set_text(heap_var(big));
  std::string want_utf8;
  for (char c : big) want_utf8 += c == '\x81' ? std::string("\xC3\xBC") : std::string(1, c);
  std::string got = xclip_out("");
  EXPECT_EQ(got.size(), want_utf8.size());
  EXPECT_TRUE(got == want_utf8);
  StringDescriptor* own = clipboard_get_text();  // our reader from our owner, in pieces
  EXPECT_EQ(own->length, big.size());
  EXPECT_TRUE(string_text(own) == big);

  xclip_in(want_utf8);
  StringDescriptor* back = clipboard_get_text();
  EXPECT_EQ(back->length, big.size());
  EXPECT_TRUE(string_text(back) == big);
}

TEST_F(ClipboardX11, NoOwnerReadsEmpty) {
  clipboard_set_text(heap_var("gone with us"));
  host_clipboard_disconnect();  // the owner goes, and the text with it
  ASSERT_TRUE(host_clipboard_connect(test_display()));
  EXPECT_EQ(string_text(clipboard_get_text()), "");
  EXPECT_EQ(xclip_out("2>/dev/null"), "");
}

// Any program may send the owner a request, naming any window: one that is
// gone makes the owner's answer fail on the server, and that must not end
// this program; the owner goes on serving.
TEST(ClipboardRequests, ARequestForAWindowThatIsGoneIsAnsweredWithoutHarm) {
  HOST_TEST_NEEDS_DISPLAY();
  ASSERT_TRUE(host_clipboard_connect(test_display()));
  ASSERT_TRUE(host_clipboard_set("still here", 10));
  Display* other = XOpenDisplay(test_display());
  ASSERT_NE(other, nullptr);
  const Atom clipboard = XInternAtom(other, "CLIPBOARD", False);
  const Window owner = XGetSelectionOwner(other, clipboard);
  ASSERT_NE(owner, static_cast<Window>(None));
  // A window made and destroyed at once: its id names no window any more.
  const Window gone = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(other, gone);
  for (const char* target : {"UTF8_STRING", "TARGETS"}) {
    XEvent ev{};
    ev.xselectionrequest.type = SelectionRequest;
    ev.xselectionrequest.owner = owner;
    ev.xselectionrequest.requestor = gone;
    ev.xselectionrequest.selection = clipboard;
    ev.xselectionrequest.target = XInternAtom(other, target, False);
    ev.xselectionrequest.property = XInternAtom(other, "OVR_TEST_ANSWER", False);
    ev.xselectionrequest.time = CurrentTime;
    XSendEvent(other, owner, False, NoEventMask, &ev);
  }
  XSync(other, False);
  XCloseDisplay(other);
  // The owner reads its events in order: this request comes after those.
  std::string got;
  EXPECT_TRUE(host_clipboard_get(&got, 10000));
  EXPECT_EQ(got, "still here");
  host_clipboard_disconnect();
}

// Two texts in pieces to one window (say UTF8_STRING and STRING into two
// properties): the window's property changes must still reach the owner
// after the first transfer ends, or the second one stalls.
TEST(ClipboardPieces, TransfersToOneWindowKeepItWatchedUntilTheLastEnds) {
  constexpr unsigned long window = 0x600001, first = 320, second = 321, utf8 = 302;
  std::vector<HostClipboardTransfer> transfers = {{window, first, utf8, "abc", 0, false},
                                                  {window, second, utf8, "defgh", 0, false}};
  // The requestor deletes its property until the transfer ends.
  auto run_to_end = [&](unsigned long property, const std::string& text) {
    std::string got;
    for (int deletions = 0; deletions < 20; deletions++) {
      HostClipboardStep step = host_clipboard_transfer_step(&transfers, window, property, 2);
      if (step.kind == HOST_CLIPBOARD_STEP_END) {
        EXPECT_EQ(got, text);
        return step;
      }
      EXPECT_EQ(step.kind, HOST_CLIPBOARD_STEP_PIECE);
      got += step.piece;
    }
    ADD_FAILURE() << "the transfer into " << property << " does not end";
    return HostClipboardStep{};
  };
  EXPECT_FALSE(run_to_end(first, "abc").unwatch);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_TRUE(run_to_end(second, "defgh").unwatch);
  EXPECT_TRUE(transfers.empty());
}

TEST(ClipboardNoDisplay, NothingToConnectTo) {
  host_clipboard_disconnect();
  EXPECT_FALSE(host_clipboard_connect(":9999"));
  std::string out = "x";
  EXPECT_FALSE(host_clipboard_get(&out, 100));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(host_clipboard_set("a", 1));
  host_clipboard_disconnect();
}

}  // namespace
