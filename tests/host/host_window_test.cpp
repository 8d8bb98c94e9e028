// The X11 window layer: the key translation and the drop lists (no display
// needed), then the real freeglut window under an X server (Xvfb): creation
// with the title the program set before and during it, the hand-over of
// statements to the window thread, size hints, close requests that leave the
// window alive, Pause, Scroll Lock and Break, key messages around freeglut,
// modifier keys by their key code, keys let go while another window had the
// focus, raw motion, an XDND drop from a small client in the test, redraw
// requests and idle cost.
#include <gtest/gtest.h>

#include "runtime/host/host_window.h"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/display/input_device.h"
#include "runtime/display/key_callbacks.h"
#include "runtime/display/key_input.h"
#include "runtime/display/mouse.h"
#include "runtime/display/window.h"
#include "runtime/host/host.h"
#include "runtime/host/host_hooks.h"
#include "runtime/host/host_keys.h"
#include "runtime/host/host_retry.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"
#include "tests/support/thread_times.h"

// Mesa's software renderer keeps its buffers to the end of the process. Its
// module stays loaded (see window_started), so these name it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:swrast_dri.so\nleak:libGLX_mesa.so\n";
}

namespace {

// ---- key translation (no display) ------------------------------------------------------------

struct ScanCase {
  uint32_t linux_code;
  uint32_t scan;
  uint32_t vk;
  const char* key;
};

TEST(HostWindowKeys, EvdevKeycodesGiveSetOneScanCodes) {
  const ScanCase cases[] = {
      {1, 0x01, 0x1B, "Esc"},          {2, 0x02, '1', "1"},
      {11, 0x0B, '0', "0"},            {14, 0x0E, 0x08, "Backspace"},
      {16, 0x10, 'Q', "Q"},            {28, 0x1C, 0x0D, "Enter"},
      {29, 0x1D, 0x11, "left Ctrl"},   {30, 0x1E, 'A', "A"},
      {42, 0x2A, 0x10, "left Shift"},  {54, 0x36, 0x10, "right Shift"},
      {56, 0x38, 0x12, "left Alt"},    {57, 0x39, 0x20, "Space"},
      {58, 0x3A, 0x14, "Caps Lock"},   {59, 0x3B, 0x70, "F1"},
      {68, 0x44, 0x79, "F10"},         {69, 0x145, 0x90, "Num Lock (E0)"},
      {70, 0x46, 0x91, "Scroll Lock"}, {71, 0x47, 0x67, "keypad 7"},
      {83, 0x53, 0x6E, "keypad ."},    {87, 0x57, 0x7A, "F11"},
      {88, 0x58, 0x7B, "F12"},         {96, 0x11C, 0x0D, "keypad Enter"},
      {97, 0x11D, 0x11, "right Ctrl"}, {98, 0x135, 0x6F, "keypad /"},
      {99, 0x137, 0x2C, "Print"},      {100, 0x138, 0x12, "right Alt"},
      {102, 0x147, 0x24, "Home"},      {103, 0x148, 0x26, "Up"},
      {105, 0x14B, 0x25, "Left"},      {106, 0x14D, 0x27, "Right"},
      {108, 0x150, 0x28, "Down"},      {110, 0x152, 0x2D, "Insert"},
      {111, 0x153, 0x2E, "Delete"},    {119, 0x45, 0x13, "Pause"},
      {125, 0x15B, 0x5B, "left Win"},  {127, 0x15D, 0x5D, "Menu"},
      {86, 0x56, 0xE2, "102nd key"},   {183, 0x64, 0x7C, "F13"},
  };
  for (const ScanCase& c : cases) {
    EXPECT_EQ(host_window_scan_code(c.linux_code + 8), c.scan) << c.key;
    EXPECT_EQ(host_window_virtual_key(c.linux_code + 8), c.vk) << c.key;
  }
  // Out of range and unused keycodes have no scan code.
  EXPECT_EQ(host_window_scan_code(0), 0u);
  EXPECT_EQ(host_window_scan_code(7), 0u);
  EXPECT_EQ(host_window_scan_code(8), 0u);
  EXPECT_EQ(host_window_scan_code(100000), 0u);
}

TEST(HostWindowKeys, NoTwoKeysShareAScanCode) {
  std::set<uint32_t> seen;
  for (uint32_t k = 8; k < 264; k++) {
    uint32_t s = host_window_scan_code(k);
    if (s == 0) continue;
    EXPECT_TRUE(seen.insert(s).second) << "keycode " << k << " repeats scan " << std::hex << s;
  }
  // The whole main block and keypad are there.
  EXPECT_GE(seen.size(), 100u);
}

TEST(HostWindowKeys, KeyMessageLParam) {
  // First press of right Ctrl: count 1, scan 0x1D, extended.
  EXPECT_EQ(host_window_key_lparam(0x11D, false, false, false), 0x011D0001);
  // A repeat with Alt held: context and previous-state bits.
  EXPECT_EQ(static_cast<uint64_t>(host_window_key_lparam(0x1E, true, true, false)), 0x601E0001u);
  // A release: previous state and transition bits.
  EXPECT_EQ(static_cast<uint64_t>(host_window_key_lparam(0x1E, false, true, true)), 0xC01E0001u);
}

// ---- drops (no display) ------------------------------------------------------------------------

std::vector<std::string> drop_names(HostDrop* drop) {
  std::vector<std::string> out;
  uint32_t n = host_drop_query_file(drop, 0xFFFFFFFFu, nullptr, 0);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t len = host_drop_query_file(drop, i, nullptr, 0);
    std::string s(len, '\0');
    EXPECT_EQ(host_drop_query_file(drop, i, s.data(), len + 1), len);
    out.push_back(s);
  }
  return out;
}

TEST(HostWindowDrop, UriListBecomesLocalPaths) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"file:///tmp/a.txt\r\nfile:///tmp/b.txt\r\n", {"/tmp/a.txt", "/tmp/b.txt"}},
      {"file:///tmp/with%20space%25.txt", {"/tmp/with space%.txt"}},
      {"# a comment\r\nfile://localhost/etc/hosts\n\nfile:/tmp/x\n", {"/etc/hosts", "/tmp/x"}},
      {"http://example.invalid/x\r\nfile://elsewhere.invalid/tmp/y\r\n", {}},
      {"file:///tmp/zero%00byte\r\nfile:///tmp/ok%4\r\n", {"/tmp/ok%4"}},
      {"  file:///tmp/pad  \r\n", {"/tmp/pad"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    HostDrop* drop = host_drop_from_uri_list(c.text, std::strlen(c.text));
    EXPECT_EQ(drop_names(drop), c.names) << c.text;
    host_drop_finish(drop);
  }
}

TEST(HostWindowDrop, QueryFileAnswersLikeTheClassicCall) {
  const char* names[] = {"/a", "/a/much/longer/name"};
  HostDrop* drop = host_drop_make(names, 2);
  char buf[8];
  EXPECT_EQ(host_drop_query_file(drop, 0xFFFFFFFFu, nullptr, 0), 2u);
  EXPECT_EQ(host_drop_query_file(drop, 1, nullptr, 0), 19u);  // length without buffer
  // A short buffer gets a cut, terminated name and the count copied.
  EXPECT_EQ(host_drop_query_file(drop, 1, buf, sizeof buf), 7u);
  EXPECT_STREQ(buf, "/a/much");
  EXPECT_EQ(host_drop_query_file(drop, 2, buf, sizeof buf), 0u);
  EXPECT_EQ(host_drop_query_file(nullptr, 0xFFFFFFFFu, nullptr, 0), 0u);
  host_drop_finish(drop);
  host_drop_finish(nullptr);
}

// ---- the real window ------------------------------------------------------------------------------

bool display_required() { return getenv("OVR_REQUIRE_DISPLAY") != nullptr; }

// What the hooks saw.
struct HookRecord {
  int32_t kind;      // 0 a key message, else the event kind
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
  int32_t stage;
  int32_t a, b;
};

std::mutex records_mutex;
std::vector<HookRecord> records;

std::vector<HookRecord> records_take() {
  std::lock_guard<std::mutex> lock(records_mutex);
  std::vector<HookRecord> out;
  out.swap(records);
  return out;
}

std::vector<HookRecord> records_of_kind(int32_t kind) {
  std::lock_guard<std::mutex> lock(records_mutex);
  std::vector<HookRecord> out;
  for (const HookRecord& r : records)
    if (r.kind == kind) out.push_back(r);
  return out;
}

intptr_t recording_message_hook(uint64_t handle, uint32_t message, uintptr_t wparam, intptr_t lparam,
                                int32_t* stage) {
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    records.push_back({0, message, wparam, lparam, *stage, 0, 0});
  }
  return window_message_hook(handle, message, wparam, lparam, stage);
}

int32_t recording_event_hook(int32_t kind, int32_t a, int32_t b, HostDrop* drop) {
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    records.push_back({kind, 0, 0, 0, 0, a, b});
  }
  return window_event_hook(kind, a, b, drop);
}

std::atomic<int32_t> redraw_requests{0};
void recording_redraw() {
  redraw_requests.fetch_add(1);
  window_redraw_request();
}
std::atomic<uint64_t> abandon_checks{0};
bool recording_abandoned() {
  abandon_checks.fetch_add(1);
  return program_stop.load() != 0;
}

// freeglut's key callbacks, recorded among the hooks' records (a: the
// character or the special key's number).
enum : int32_t { GLUT_CHAR_DOWN = 101, GLUT_CHAR_UP, GLUT_SPECIAL_DOWN, GLUT_SPECIAL_UP };
void record_glut_key(int32_t kind, int32_t key) {
  std::lock_guard<std::mutex> lock(records_mutex);
  records.push_back({kind, 0, 0, 0, 0, key, 0});
}

std::mutex chars_mutex;
std::string typed_chars;
void on_key(unsigned char c, int, int) {
  {
    std::lock_guard<std::mutex> lock(chars_mutex);
    typed_chars.push_back(static_cast<char>(c));
  }
  record_glut_key(GLUT_CHAR_DOWN, c);
}
// The loop's poll() returns when freeglut last handed on a key release.
std::atomic<uint64_t> char_up_wakeups{0};
void on_key_up(unsigned char c, int, int) {
  char_up_wakeups = host_window_counters().wakeups;
  record_glut_key(GLUT_CHAR_UP, c);
}
void on_special(int key, int, int) { record_glut_key(GLUT_SPECIAL_DOWN, key); }
void on_special_up(int key, int, int) { record_glut_key(GLUT_SPECIAL_UP, key); }
std::atomic<int32_t> display_calls{0};

// A drawing that asks the server something, as GL drivers do, while events
// are on the connection's socket: armed by the test, the display callback
// says it has begun, waits until the test has sent its events, then until
// they are on the socket, and asks; the connection library takes them off
// the socket while it waits for the answer.
enum : int32_t { READ_AHEAD_OFF, READ_AHEAD_ARMED, READ_AHEAD_BEGUN, READ_AHEAD_SENT, READ_AHEAD_ASKED };
std::atomic<int32_t> read_ahead{READ_AHEAD_OFF};
std::atomic<bool> read_ahead_socket_ready{false};  // the socket had data when the callback asked
std::atomic<uint64_t> read_ahead_wakeups{0};       // the loop's poll() returns once it had asked
void on_display() {
  display_calls.fetch_add(1);
  int32_t armed = READ_AHEAD_ARMED;
  if (!read_ahead.compare_exchange_strong(armed, READ_AHEAD_BEGUN)) return;
  bool sent = wait_until([] { return read_ahead.load() == READ_AHEAD_SENT; });
  pollfd socket{ConnectionNumber(glXGetCurrentDisplay()), POLLIN, 0};
  read_ahead_socket_ready = sent && poll(&socket, 1, 30000) == 1;
  glutGet(GLUT_WINDOW_X);
  read_ahead_wakeups = host_window_counters().wakeups;
  read_ahead = READ_AHEAD_ASKED;
}

// The title sets made while the window was being made, and the last one.
std::string title_last_set;
int32_t titles_set_during_creation = 0;

// Starts the window once for this test program: the runtime's start-up side
// (window_create) on a thread that then becomes the window thread, while this
// thread, playing the program thread, keeps setting the title.
bool window_started() {
  static int state = 0;  // 0 not tried, 1 up, -1 no display
  if (state) return state > 0;
  state = -1;
  if (!*test_display()) return false;
  setenv("DISPLAY", test_display(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("LP_NUM_THREADS", "0", 1);  // the software renderer draws on the window thread
  host_window_xlib_init();
  // Kept loaded to the end, so that leak reports can name Mesa's module.
  dlopen("swrast_dri.so", RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL) ||
      dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
  runtime_reset();
  input_devices_register_builtin();
  mouse_init();
  window_init();  // option_resizable is 0: a fixed-size frame
  window_title_set(string_new_copy_text("set before creation"));
  // The hooks are set before the window exists, as start-up sets them: from
  // then on both threads read them.
  host_hooks = {};
  host_hooks.window_message = recording_message_hook;
  host_hooks.window_event = recording_event_hook;
  host_hooks.window_handle_store = window_handle_store;
  host_hooks.window_resizable_get = window_resizable_get;
  host_hooks.window_redraw_request = recording_redraw;
  host_hooks.window_wait_abandoned = recording_abandoned;
  std::thread([] {
    static int argc = 1;
    static char name[] = "test_host";
    static char* argv[] = {name, nullptr};
    window_create(&argc, argv);
    glutKeyboardFunc(on_key);
    glutKeyboardUpFunc(on_key_up);
    glutSpecialFunc(on_special);
    glutSpecialUpFunc(on_special_up);
    glutDisplayFunc(on_display);
    window_loop_run();
  }).detach();
  // Title sets race the creation: none may be lost or read after free.
  for (int i = 0; !window_state.exists.load(); i++) {
    title_last_set = "set during creation " + std::to_string(i);
    window_title_set(string_new_copy_text(title_last_set.c_str()));
    titles_set_during_creation++;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state = 1;
  return true;
}

// The test's own connection: it looks at the window as another client does.
struct XClient {
  Display* dpy = nullptr;
  XClient() { dpy = XOpenDisplay(test_display()); }
  ~XClient() {
    if (dpy) XCloseDisplay(dpy);
  }
};

Window window_id() { return static_cast<Window>(host_window_handle()); }

std::string window_title(Display* dpy) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(dpy, window_id(), &name) && name) out = name;
  if (name) XFree(name);
  return out;
}

int map_state(Display* dpy) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, window_id(), &a)) return -1;
  return a.map_state;
}

bool size_hints(Display* dpy, XSizeHints* out) {
  long supplied = 0;
  return XGetWMNormalHints(dpy, window_id(), out, &supplied) != 0;
}

// Moves the pointer into the window and gives it the focus.
void focus_window(Display* dpy) {
  host_window_raise();
  host_window_show();
  ASSERT_TRUE(wait_until([] { return host_window_has_focus() == -1; }));
  int x = host_window_get(GLUT_WINDOW_X, 0), y = host_window_get(GLUT_WINDOW_Y, 0);
  XTestFakeMotionEvent(dpy, -1, x + 20, y + 20, CurrentTime);
  XSync(dpy, False);
}

class HostWindowXThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!window_started()) {
      if (display_required()) FAIL() << "no X display for the window tests";
      GTEST_SKIP() << "no X display";
    }
    ASSERT_NE(x.dpy, nullptr);
    error_state_reset();
    program_stop = 0;
    records_take();
  }
  XClient x;
};

// The program's stop takes the window off the screen before the process
// ends: a thread of the process that ends late (the renderer's shader cache
// writer, starved on a busy machine) cannot hold it there. The window loop
// parks for good, so the stop is made in a process of its own, which then
// looks at the window as another client does.
TEST_F(HostWindowXThreads, TheStopTakesTheWindowOffTheScreenBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!wait_until([&] { return map_state(x.dpy) == IsViewable; })) {
          fprintf(stderr, "the window never showed\n");
          _exit(2);
        }
        host_window_stop();
        const int state = map_state(x.dpy);
        fprintf(stderr, "map state after the stop: %d\n", state);
        _exit(state == IsUnmapped ? 0 : 3);
      },
      testing::ExitedWithCode(0), "map state after the stop: 0");
}

// A window that another client destroyed is known to be gone on the window
// thread as soon as the server has sent the news, before the loop's next
// turn reads it: the display asks just before it shows its picture, in the
// middle of a turn. The question is asked from a timer callback, which holds
// the loop, so only the question's own read can bring the news in. The
// window is gone afterwards, so this runs in a process of its own.
namespace destroy_known {
std::atomic<int> step{0};  // 1 asked before, 2 destroyed, 3 known in the turn, 4 never known, 5 known too early
}  // namespace destroy_known

TEST_F(HostWindowXThreads, ADestroyIsKnownAsSoonAsTheServerHasSentIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        using destroy_known::step;
        host_window_timer(0, [](int) {
          if (host_window_destroyed()) {
            step.store(5);
            return;
          }
          step.store(1);
          if (!wait_until([] { return step.load() == 2; })) return;
          step.store(wait_until([] { return host_window_destroyed(); }) ? 3 : 4);
        }, 0);
        if (!wait_until([] { return step.load() == 1; })) {
          fprintf(stderr, "the timer never ran (step %d)\n", step.load());
          _exit(2);
        }
        XDestroyWindow(x.dpy, window_id());
        XSync(x.dpy, False);
        step.store(2);
        wait_until([] { return step.load() >= 3; });
        fprintf(stderr, "known in the turn: %s\n", step.load() == 3 ? "yes" : "no");
        _exit(step.load() == 3 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "known in the turn: yes");
}

TEST_F(HostWindowXThreads, CreatedWithTheProgramsTitleAndKeepsLaterSets) {
  EXPECT_NE(window_id(), 0u);
  EXPECT_EQ(window_state.handle.load(), host_window_handle());
  EXPECT_EQ(window_exists(), -1);
  EXPECT_GT(titles_set_during_creation, 0);
  // A title set while the window was being made is applied afterwards.
  EXPECT_TRUE(wait_until([&] { return window_title(x.dpy) == title_last_set; }))
      << "shows \"" << window_title(x.dpy) << "\"";
  // And a set from the program thread now reaches the window.
  window_title_set(string_new_copy_text("Ovr title"));
  EXPECT_TRUE(wait_until([&] { return window_title(x.dpy) == "Ovr title"; }));
  StringDescriptor* t = window_title_get();
  EXPECT_EQ(string_text(t), "Ovr title");
  string_free(t);
}

TEST_F(HostWindowXThreads, FixedFrameHasEqualMinimumAndMaximum) {
  XSizeHints h{};
  ASSERT_TRUE(size_hints(x.dpy, &h));
  ASSERT_TRUE(h.flags & PMinSize);
  ASSERT_TRUE(h.flags & PMaxSize);
  EXPECT_EQ(h.min_width, 640);
  EXPECT_EQ(h.max_width, 640);
  EXPECT_EQ(h.min_height, 400);
  EXPECT_EQ(h.max_height, 400);
}

TEST_F(HostWindowXThreads, MoveResizeAndFullScreenFromAnotherThread) {
  host_window_position(50, 60);
  EXPECT_TRUE(wait_until([] { return host_window_get(GLUT_WINDOW_X, 0) == 50 && host_window_get(GLUT_WINDOW_Y, 0) == 60; }));
  EXPECT_EQ(window_x(), 50);
  EXPECT_EQ(window_y(), 60);

  host_window_reshape(500, 320);
  EXPECT_TRUE(wait_until([] { return host_window_get(GLUT_WINDOW_WIDTH, 0) == 500 && host_window_get(GLUT_WINDOW_HEIGHT, 0) == 320; }));
  XSizeHints h{};
  ASSERT_TRUE(size_hints(x.dpy, &h));
  EXPECT_EQ(h.min_width, 500);
  EXPECT_EQ(h.max_width, 500);
  EXPECT_EQ(h.max_height, 320);

  // Full screen lifts the fixed size; going back sets it again.
  host_window_fullscreen();
  int sw = DisplayWidth(x.dpy, DefaultScreen(x.dpy)), sh = DisplayHeight(x.dpy, DefaultScreen(x.dpy));
  EXPECT_TRUE(wait_until([&] { return host_window_get(GLUT_WINDOW_WIDTH, 0) == sw && host_window_get(GLUT_WINDOW_HEIGHT, 0) == sh; }));
  ASSERT_TRUE(size_hints(x.dpy, &h));
  EXPECT_FALSE(h.flags & (PMinSize | PMaxSize));
  EXPECT_EQ(desktop_width(), sw);
  EXPECT_EQ(desktop_height(), sh);

  host_window_reshape(640, 400);
  EXPECT_TRUE(wait_until([] { return host_window_get(GLUT_WINDOW_WIDTH, 0) == 640 && host_window_get(GLUT_WINDOW_HEIGHT, 0) == 400; }));
  ASSERT_TRUE(size_hints(x.dpy, &h));
  EXPECT_TRUE(h.flags & PMinSize);
  EXPECT_EQ(h.min_width, 640);
  EXPECT_EQ(h.max_height, 400);

  // Centring uses the desktop and window sizes.
  window_move(0, 0, 1);
  EXPECT_TRUE(wait_until([&] { return host_window_get(GLUT_WINDOW_X, 0) == (sw - 640) / 2; }));
  EXPECT_EQ(host_window_get(GLUT_WINDOW_Y, 0), (sh - 400) / 2);
}

TEST_F(HostWindowXThreads, HideAndShow) {
  window_hide();
  EXPECT_TRUE(wait_until([&] { return map_state(x.dpy) == IsUnmapped; }));
  EXPECT_EQ(window_is_hidden(), -1);
  EXPECT_EQ(window_handle_get(), 0);  // 0 while hidden
  window_show();
  EXPECT_TRUE(wait_until([&] { return map_state(x.dpy) == IsViewable; }));
  EXPECT_EQ(window_is_hidden(), 0);
  EXPECT_EQ(window_handle_get(), static_cast<int64_t>(window_id()));
  EXPECT_EQ(window_is_minimized(), 0);
}

// The foreground request brings the program's own window forward; a handle
// of any other window is not the program's to raise here.
TEST_F(HostWindowXThreads, ForegroundRequestRaisesOnlyTheProgramsWindow) {
  window_show();
  ASSERT_TRUE(wait_until([&] { return map_state(x.dpy) == IsViewable; }));
  const int64_t own = static_cast<int64_t>(window_id());
  ASSERT_EQ(window_handle_get(), own);
  const int64_t others[] = {0, static_cast<int64_t>(DefaultRootWindow(x.dpy)), own + 1, -own};
  for (int round = 0; round < 2; round++) {
    // Another client takes the focus away.
    XSetInputFocus(x.dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x.dpy, False);
    ASSERT_TRUE(wait_until([] { return host_window_has_focus() == 0; }));
    for (int64_t other : others) window_foreground_set(other);
    // The focus query runs on the window thread after anything submitted
    // before it: a raise of a foreign handle would have given the focus back.
    EXPECT_EQ(host_window_has_focus(), 0);
    window_foreground_set(own);
    EXPECT_TRUE(wait_until([] { return host_window_has_focus() == -1; })) << "round " << round;
  }
  // Nothing while an error is pending.
  XSetInputFocus(x.dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(x.dpy, False);
  ASSERT_TRUE(wait_until([] { return host_window_has_focus() == 0; }));
  error_raise(ERR_OVERFLOW);
  window_foreground_set(own);
  error_state_reset();
  EXPECT_EQ(host_window_has_focus(), 0);
}

TEST_F(HostWindowXThreads, CloseRequestLeavesTheWindowAndSetsTheExitBit) {
  exit_request_bits = 0;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window_id();
  ev.xclient.message_type = XInternAtom(x.dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x.dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  for (int i = 0; i < 2; i++) XSendEvent(x.dpy, window_id(), False, NoEventMask, &ev);
  XSync(x.dpy, False);
  ASSERT_TRUE(wait_until([] { return records_of_kind(HOST_WINDOW_EVENT_CLOSE).size() == 2; }));
  EXPECT_EQ(exit_request_bits.load() & EXIT_REQUEST_CLOSE, EXIT_REQUEST_CLOSE);
  // The loop still serves the window (a query runs on its thread after the
  // close requests were handled there), and the window is still there.
  EXPECT_EQ(host_window_get(GLUT_WINDOW_WIDTH, 0), 640);
  EXPECT_EQ(map_state(x.dpy), IsViewable);
  EXPECT_EQ(exit_request_get(), EXIT_REQUEST_CLOSE);
  EXPECT_EQ(exit_request_get(), 0);
  exit_handled_by_program = 0;
}

// Key messages of one key: stage 1 and 2 records.
std::vector<HookRecord> key_messages(int32_t stage) {
  std::vector<HookRecord> out;
  for (const HookRecord& r : records_of_kind(0))
    if (r.stage == stage) out.push_back(r);
  return out;
}

// A key event sent straight to the window (other test programs on the same
// server cannot take it away by taking the focus).
void send_key(Display* dpy, KeyCode code, bool press, unsigned int state) {
  XEvent ev{};
  ev.xkey.type = press ? KeyPress : KeyRelease;
  ev.xkey.window = window_id();
  ev.xkey.root = DefaultRootWindow(dpy);
  ev.xkey.subwindow = None;
  ev.xkey.time = CurrentTime;
  ev.xkey.x = ev.xkey.y = 10;
  ev.xkey.same_screen = True;
  ev.xkey.keycode = code;
  ev.xkey.state = state;
  XSendEvent(dpy, window_id(), False, press ? KeyPressMask : KeyReleaseMask, &ev);
}

// Presses and releases a key, then presses it with Ctrl held and lets Ctrl go
// before the release; checks the four key events the hook saw: the plain
// code, then the code with Ctrl, each +1 down and -1 up. `between` runs once
// the hook has seen the plain press and release.
void press_plain_then_with_ctrl(Display* dpy, KeyCode key, int32_t plain, int32_t with_ctrl,
                                const std::function<void()>& between = {}) {
  send_key(dpy, key, true, 0);
  send_key(dpy, key, false, 0);
  XSync(dpy, False);
  ASSERT_TRUE(wait_until([] { return records_of_kind(HOST_WINDOW_EVENT_KEY).size() >= 2; }));
  if (between) between();
  send_key(dpy, key, true, ControlMask);
  send_key(dpy, key, false, 0);  // Ctrl let go first: still the code with Ctrl
  XSync(dpy, False);
  ASSERT_TRUE(wait_until([] { return records_of_kind(HOST_WINDOW_EVENT_KEY).size() >= 4; }));
  std::vector<HookRecord> keys = records_of_kind(HOST_WINDOW_EVENT_KEY);
  ASSERT_EQ(keys.size(), 4u);
  const int32_t want[4][2] = {{plain, 1}, {plain, -1}, {with_ctrl, 1}, {with_ctrl, -1}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(keys[i].a, want[i][0]) << i;
    EXPECT_EQ(keys[i].b, want[i][1]) << i;
  }
}

TEST_F(HostWindowXThreads, PauseAndBreakReachTheEventHook) {
  KeyCode pause = XKeysymToKeycode(x.dpy, XK_Pause);
  ASSERT_NE(pause, 0);
  ASSERT_EQ(host_window_scan_code(pause), 0x45u);  // the server's key map is evdev's
  records_take();
  program_paused = 0;
  press_plain_then_with_ctrl(x.dpy, pause, 100019, 100318);
  if (HasFatalFailure()) return;
  // The runtime's hook passed the first press to the key core: paused.
  EXPECT_NE(program_paused.load() & 1, 0);
  program_paused = 0;
  // The key messages: Pause has scan 0x45, Break 0x46 with the extended bit
  // (virtual key 3), each before and after the toolkit's turn.
  ASSERT_TRUE(wait_until([] { return key_messages(HOST_HOOK_STAGE_AFTER).size() >= 4; }));
  for (int32_t stage : {HOST_HOOK_STAGE_BEFORE, HOST_HOOK_STAGE_AFTER}) {
    std::vector<uint32_t> got;
    for (const HookRecord& r : key_messages(stage))
      got.push_back(static_cast<uint32_t>((static_cast<uint64_t>(r.lparam) >> 16) & 0x1FF) | (r.message << 16));
    std::vector<uint32_t> want_scans = {0x45 | (256u << 16), 0x45 | (257u << 16), 0x146 | (256u << 16),
                                        0x146 | (257u << 16)};
    EXPECT_EQ(got, want_scans) << "stage " << stage;
  }
  std::vector<HookRecord> before = key_messages(HOST_HOOK_STAGE_BEFORE);
  ASSERT_GE(before.size(), 3u);
  EXPECT_EQ(before[2].wparam, 3u);
}

// The Scroll Lock key, which freeglut drops, reaches the event hook as a key
// of its own, and with Ctrl held as Break, whatever Ctrl did before the
// release. The runtime's hook hands it to the key cores: a key trap on scan
// code 70 takes the plain key, and Break asks the program to end. The
// server binds no modifier to the key, so the window layer keeps its toggle:
// the plain press flips it, Break leaves it.
TEST_F(HostWindowXThreads, ScrollLockReachesTheEventHookAndWithCtrlIsBreak) {
  KeyCode scroll = XKeysymToKeycode(x.dpy, XK_Scroll_Lock);
  ASSERT_NE(scroll, 0);
  ASSERT_EQ(host_window_scan_code(scroll), 0x46u);
  ASSERT_TRUE(host_keys_connect(test_display()));  // the lock keys' own connection, opened afresh
  ASSERT_TRUE(host_keys_scroll_lock_emulated()) << "the test's X server binds a modifier to Scroll Lock";
  const int32_t toggle_before = scroll_lock_state();
  int32_t toggle_after_plain = toggle_before;
  key_definitions[15].scan_code = 70;
  key_definitions[15].shift_flags = 0;
  key_trap_register(15, 9, 0);
  key_trap_control(15, TRAP_CONTROL_ON);
  int32_t pending_before = key_definitions[15].pending.load();
  program_exit_requested = 0;
  records_take();
  press_plain_then_with_ctrl(x.dpy, scroll, 100302, 100318, [&] { toggle_after_plain = scroll_lock_state(); });
  if (HasFatalFailure()) return;
  EXPECT_EQ(toggle_after_plain, toggle_before == -1 ? 0 : -1) << "a plain press flips the toggle";
  EXPECT_EQ(scroll_lock_state(), toggle_after_plain) << "Ctrl+Scroll Lock, Break, leaves it";
  EXPECT_EQ(key_definitions[15].pending.load() - pending_before, 1) << "the trap on scan code 70 saw the key";
  EXPECT_EQ(program_exit_requested.load(), 1);
  key_trap_control(15, TRAP_CONTROL_OFF);
  program_exit_requested = 0;
}

void a_key_messages(int* downs, int* ups);

// freeglut's key callbacks the tests saw, in order.
std::vector<HookRecord> glut_keys() {
  std::vector<HookRecord> out;
  std::lock_guard<std::mutex> lock(records_mutex);
  for (const HookRecord& r : records)
    if (r.kind >= GLUT_CHAR_DOWN && r.kind <= GLUT_SPECIAL_UP) out.push_back(r);
  return out;
}

// freeglut names a key by the symbol its shift level gives it: with Shift
// held X names the Alt keys Meta_L and Meta_R, which freeglut reports as the
// Super keys. The window layer hands it a modifier key by its key code, so
// freeglut reports it as the modifier it is, pressed and released alike,
// whatever else is held.
TEST_F(HostWindowXThreads, ModifierKeysReachFreeglutByTheirKeyCode) {
  const struct {
    KeySym key;
    unsigned int state;  // the modifiers held meanwhile
    int32_t special;     // what freeglut reports
    const char* name;
  } cases[] = {
      {XK_Alt_L, ShiftMask, GLUT_KEY_ALT_L, "left Alt with Shift (Meta_L)"},
      {XK_Alt_R, ShiftMask, GLUT_KEY_ALT_R, "right Alt with Shift (Meta_R)"},
      {XK_Alt_L, ShiftMask | ControlMask, GLUT_KEY_ALT_L, "left Alt with Shift and Ctrl"},
      {XK_Shift_L, Mod1Mask, GLUT_KEY_SHIFT_L, "left Shift with Alt"},
      {XK_Control_R, ShiftMask | Mod1Mask, GLUT_KEY_CTRL_R, "right Ctrl with Shift and Alt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyCode key = XKeysymToKeycode(x.dpy, c.key);
    ASSERT_NE(key, 0);
    records_take();
    send_key(x.dpy, key, true, c.state);
    send_key(x.dpy, key, false, c.state);
    XSync(x.dpy, False);
    // The stage 2 message of the release comes after freeglut's turn.
    ASSERT_TRUE(wait_until([] { return key_messages(HOST_HOOK_STAGE_AFTER).size() >= 2; }));
    std::vector<HookRecord> got = glut_keys();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, GLUT_SPECIAL_DOWN);
    EXPECT_EQ(got[0].a, c.special);
    EXPECT_EQ(got[1].kind, GLUT_SPECIAL_UP);
    EXPECT_EQ(got[1].a, c.special);
  }
}

// Keeps the window thread busy in a timer until released, so that events
// sent meanwhile are read in one go: the timer blocks on the release word
// and wakes when it changes.
std::atomic<int32_t> window_thread_entered{0}, window_thread_released{0};

void window_thread_hold() {
  window_thread_entered = 0;
  window_thread_released = 0;
  host_window_timer(0, [](int) {
    window_thread_entered = 1;
    window_thread_released.wait(0);
  }, 0);
  EXPECT_TRUE(wait_until([] { return window_thread_entered.load() != 0; }));
}

void window_thread_release() {
  window_thread_released = 1;
  window_thread_released.notify_all();
}

// Holds the window thread for a scope.
struct WindowThreadHeld {
  WindowThreadHeld() { window_thread_hold(); }
  ~WindowThreadHeld() { window_thread_release(); }
};

// The window gains the focus: the server tells what keys are down then. Keys
// the window had down that are up by then were let go in another window:
// freeglut and the event hook get their releases, then the event hook hears
// of the focus with the modifiers held, and only then do key events that
// came after the focus reach freeglut, though all were read at once. The
// runtime's hook hands the focus to the key cores, which take over the Ctrl
// held (under its host code). The focus comes as a FocusIn, whether given
// to the window or following the pointer, or, where the focus follows the
// pointer, as the pointer coming in with it (no FocusIn then); the pointer
// coming in while another window has the focus brings nothing, and the
// keys down then are not the window's business. The events and the keys
// come from the test (XSendEvent), so no other program on the server can
// get in the way.
TEST_F(HostWindowXThreads, KeysLetGoElsewhereAreReleasedWhenTheFocusComes) {
  const KeyCode a = XKeysymToKeycode(x.dpy, XK_a), b = XKeysymToKeycode(x.dpy, XK_b);
  const KeyCode scroll = XKeysymToKeycode(x.dpy, XK_Scroll_Lock), ctrl = XKeysymToKeycode(x.dpy, XK_Control_L);
  ASSERT_TRUE(a && b && scroll && ctrl);
  const struct {
    const char* name;
    int type;    // FocusIn or EnterNotify
    int detail;
    bool focus;  // EnterNotify: the crossing brings the focus
  } rows[] = {
      {"a FocusIn", FocusIn, NotifyNonlinear, false},
      {"a FocusIn as the focus comes to follow the pointer", FocusIn, NotifyPointer, false},
      {"the pointer coming in with the focus", EnterNotify, NotifyNonlinear, true},
      {"the pointer coming in without the focus", EnterNotify, NotifyNonlinear, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool focus_comes = row.type == FocusIn || row.focus;
    ASSERT_EQ(key_held_contains(KEY_LEFT_CTRL), 0);
    records_take();
    {
      WindowThreadHeld held;
      send_key(x.dpy, a, true, 0);
      send_key(x.dpy, scroll, true, 0);
      XEvent coming{};
      if (row.type == FocusIn) {
        coming.xfocus.type = FocusIn;
        coming.xfocus.window = window_id();
        coming.xfocus.mode = NotifyNormal;
        coming.xfocus.detail = row.detail;
        XSendEvent(x.dpy, window_id(), False, FocusChangeMask, &coming);
      } else {
        coming.xcrossing.type = EnterNotify;
        coming.xcrossing.window = window_id();
        coming.xcrossing.root = DefaultRootWindow(x.dpy);
        coming.xcrossing.mode = NotifyNormal;
        coming.xcrossing.detail = row.detail;
        coming.xcrossing.same_screen = True;
        coming.xcrossing.focus = row.focus ? True : False;
        XSendEvent(x.dpy, window_id(), False, EnterWindowMask, &coming);
      }
      XEvent keymap{};
      keymap.xkeymap.type = KeymapNotify;
      keymap.xkeymap.window = window_id();
      keymap.xkeymap.key_vector[ctrl / 8] = char(1 << (ctrl % 8));  // only the left Ctrl is down
      XSendEvent(x.dpy, window_id(), False, KeymapStateMask, &keymap);
      send_key(x.dpy, b, true, ControlMask);
      send_key(x.dpy, b, false, ControlMask);
      XSync(x.dpy, False);
    }
    ASSERT_TRUE(wait_until([] {
      for (const HookRecord& r : glut_keys())
        if (r.kind == GLUT_CHAR_UP && r.a == 2) return true;
      return false;
    }));
    // In order: a and Scroll Lock pressed; a and Scroll Lock let go; the focus
    // with the left Ctrl held; Ctrl+b pressed and let go.
    std::vector<std::string> seen;
    {
      std::lock_guard<std::mutex> lock(records_mutex);
      for (const HookRecord& r : records) {
        if ((r.kind == GLUT_CHAR_DOWN || r.kind == GLUT_CHAR_UP) && (r.a == 'a' || r.a == 2))
          seen.push_back(std::string(r.kind == GLUT_CHAR_DOWN ? "down " : "up ") + (r.a == 'a' ? "a" : "ctrl+b"));
        if (r.kind == HOST_WINDOW_EVENT_KEY && r.a == 100302) seen.push_back(r.b > 0 ? "down scroll" : "up scroll");
        if (r.kind == HOST_WINDOW_EVENT_FOCUS) seen.push_back("focus " + std::to_string(r.a));
      }
    }
    std::vector<std::string> want = {"down a", "down scroll"};
    if (focus_comes)
      want.insert(want.end(), {"up a", "up scroll", "focus " + std::to_string(HOST_HELD_LEFT_CTRL)});
    want.insert(want.end(), {"down ctrl+b", "up ctrl+b"});
    if (!focus_comes) {
      // With no focus handled between them, freeglut's keys and the Scroll
      // Lock code reach the hooks each in their own order, not together.
      std::sort(seen.begin(), seen.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(seen, want);
    // The key messages of a's release, as for one the window saw.
    int downs = 0, ups = 0;
    a_key_messages(&downs, &ups);
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, focus_comes ? 1 : 0);
    // The key cores: Scroll Lock up, the left Ctrl held under its host code
    // when the focus came.
    if (focus_comes) {
      EXPECT_EQ(key_held_contains(KEY_SCROLL_LOCK), 0);
    }
    int32_t code = 0, host_code = -1;
    for (int32_t i = 0; key_held_at(i, &code, &host_code); i++)
      if (code == KEY_LEFT_CTRL) break;
    if (focus_comes) {
      EXPECT_EQ(code, KEY_LEFT_CTRL);
      EXPECT_EQ(host_code, KEY_HOST_LEFT_CTRL);
      key_release(KEY_LEFT_CTRL);
    } else {
      EXPECT_NE(code, KEY_LEFT_CTRL);
      // The window lets its keys go as it sees them.
      send_key(x.dpy, a, false, 0);
      send_key(x.dpy, scroll, false, 0);
      XSync(x.dpy, False);
      ASSERT_TRUE(wait_until([] {
        for (const HookRecord& r : glut_keys())
          if (r.kind == GLUT_CHAR_UP && r.a == 'a') return true;
        return false;
      }));
      EXPECT_TRUE(wait_until([] { return key_held_contains(KEY_SCROLL_LOCK) == 0; }));
    }
  }
}

TEST_F(HostWindowXThreads, KeysPassThroughFreeglutWithMessagesAroundThem) {
  {
    std::lock_guard<std::mutex> lock(chars_mutex);
    typed_chars.clear();
  }
  KeyCode a = XKeysymToKeycode(x.dpy, XK_a);
  KeyCode up = XKeysymToKeycode(x.dpy, XK_Up);
  ASSERT_EQ(host_window_scan_code(a), 0x1Eu);
  ASSERT_EQ(host_window_scan_code(up), 0x148u);
  InputDevice* keyboard = device_get(DEVICE_KEYBOARD);
  // The queue holds what earlier key tests left, up to its limit: taken out
  // first, so that this test's events have room.
  while (device_input_next(DEVICE_KEYBOARD, 1) == -1) {
  }
  int32_t slots_before = device_slot_count(keyboard);
  records_take();
  // a pressed, repeated twice (a repeat is a press while down), released;
  // then Alt+Up: a system key message.
  send_key(x.dpy, a, true, 0);
  send_key(x.dpy, a, true, 0);
  send_key(x.dpy, a, true, 0);
  send_key(x.dpy, a, false, 0);
  send_key(x.dpy, up, true, Mod1Mask);
  send_key(x.dpy, up, false, Mod1Mask);
  XSync(x.dpy, False);
  ASSERT_TRUE(wait_until([] { return key_messages(HOST_HOOK_STAGE_AFTER).size() >= 6; }));
  struct Want {
    uint32_t message;
    uint64_t lparam;
    uintptr_t vk;
  } want[] = {
      {HOST_WM_KEYDOWN, 0x001E0001, 'A'},    {HOST_WM_KEYDOWN, 0x401E0001, 'A'},
      {HOST_WM_KEYDOWN, 0x401E0001, 'A'},    {HOST_WM_KEYUP, 0xC01E0001, 'A'},
      {HOST_WM_SYSKEYDOWN, 0x21480001, 0x26}, {HOST_WM_SYSKEYUP, 0xE1480001, 0x26},
  };
  for (int32_t stage : {HOST_HOOK_STAGE_BEFORE, HOST_HOOK_STAGE_AFTER}) {
    std::vector<HookRecord> got = key_messages(stage);
    ASSERT_EQ(got.size(), 6u) << stage;
    for (size_t i = 0; i < 6; i++) {
      EXPECT_EQ(got[i].message, want[i].message) << stage << "/" << i;
      EXPECT_EQ(static_cast<uint64_t>(got[i].lparam) & 0xFFFFFFFFu, want[i].lparam) << stage << "/" << i;
      EXPECT_EQ(got[i].wparam, want[i].vk) << stage << "/" << i;
    }
  }
  // freeglut still typed the key, once per press.
  EXPECT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lock(chars_mutex);
    return typed_chars == "aaa";
  }));
  // The keyboard device saw one press and one release of a; system keys are
  // not its business.
  EXPECT_EQ(device_slot_count(keyboard) - slots_before, 2);
}

// The presses and releases of a's key (scan 0x1E) before the toolkit's turn.
void a_key_messages(int* downs, int* ups) {
  *downs = *ups = 0;
  for (const HookRecord& r : key_messages(HOST_HOOK_STAGE_BEFORE)) {
    if (((static_cast<uint64_t>(r.lparam) >> 16) & 0x1FF) != 0x1E) continue;  // only a's
    if (r.message == HOST_WM_KEYDOWN) (*downs)++;
    if (r.message == HOST_WM_KEYUP) (*ups)++;
  }
}

TEST_F(HostWindowXThreads, EventsReadAheadDuringARoundTripAreNotLeftWaiting) {
  // A key pressed and let go while the display callback waits for a reply:
  // the connection library reads both off the socket into its queue, so the
  // socket is empty when the loop comes to wait. A loop that then slept in
  // poll() would leave them there until a timer or some other event woke it
  // (with no timer, for ever); the loop must hand them to freeglut with no
  // wait in between. Its count of poll() returns tells: the one freeglut's
  // key-up callback sees is the one the display callback saw after its
  // question.
  const KeyCode a = XKeysymToKeycode(x.dpy, XK_a);
  ASSERT_NE(a, 0);
  for (int round = 0; round < 5; round++) {
    records_take();
    read_ahead = READ_AHEAD_ARMED;
    host_window_post_redisplay();
    ASSERT_TRUE(wait_until([] { return read_ahead.load() == READ_AHEAD_BEGUN; })) << "round " << round;
    send_key(x.dpy, a, true, 0);
    send_key(x.dpy, a, false, 0);
    XSync(x.dpy, False);
    read_ahead = READ_AHEAD_SENT;
    ASSERT_TRUE(wait_until([] { return read_ahead.load() == READ_AHEAD_ASKED; })) << "round " << round;
    ASSERT_TRUE(read_ahead_socket_ready.load()) << "round " << round;
    // The converter saw both keys during the question: they left the socket then.
    int downs = 0, ups = 0;
    a_key_messages(&downs, &ups);
    ASSERT_EQ(downs, 1) << "round " << round;
    ASSERT_EQ(ups, 1) << "round " << round;
    const bool handled = wait_until([] {
      for (const HookRecord& r : glut_keys())
        if (r.kind == GLUT_CHAR_UP && r.a == 'a') return true;
      return false;
    }, 10000);
    read_ahead = READ_AHEAD_OFF;
    ASSERT_TRUE(handled) << "round " << round << ": the keys read ahead were left waiting while the loop slept";
    EXPECT_EQ(char_up_wakeups.load(), read_ahead_wakeups.load())
        << "round " << round << ": the loop waited in poll() with the keys read ahead in the queue";
  }
}

TEST_F(HostWindowXThreads, AHeldKeyRepeatsWithoutReleases) {
  // The server's own auto-repeat needs a real key held in the focused
  // window; another program on the server may take the focus, so a run that
  // lost it is tried again. The key is held until repeats have come.
  KeyCode a = XKeysymToKeycode(x.dpy, XK_a);
  for (int attempt = 0; attempt < 3; attempt++) {
    focus_window(x.dpy);
    records_take();
    XTestFakeKeyEvent(x.dpy, a, True, CurrentTime);
    XSync(x.dpy, False);
    int downs = 0, ups = 0;
    bool repeated = wait_until([&] {
      a_key_messages(&downs, &ups);
      return downs >= 3 || host_window_has_focus() != -1;
    }, 10000);
    XTestFakeKeyEvent(x.dpy, a, False, CurrentTime);
    XSync(x.dpy, False);
    bool released = wait_until([&] {
      a_key_messages(&downs, &ups);
      return ups > 0;
    });
    if (host_window_has_focus() != -1) continue;
    std::printf("held key: %d presses\n", downs);
    EXPECT_TRUE(repeated && downs >= 3) << "the server repeats a held key: " << downs << " presses";
    EXPECT_TRUE(released);
    EXPECT_EQ(ups, 1) << "a held key repeats without releases";
    return;
  }
  FAIL() << "the window never kept the focus for a held key";
}

TEST_F(HostWindowXThreads, RawMotionAfterTheFirstMove) {
  focus_window(x.dpy);
  // The first move selects raw motion; keep nudging until raw events arrive.
  bool flowing = false;
  for (int i = 0; i < 50 && !flowing; i++) {
    XTestFakeRelativeMotionEvent(x.dpy, 1, 0, CurrentTime);
    XSync(x.dpy, False);
    flowing = wait_until([] { return !records_of_kind(HOST_WINDOW_EVENT_RAW_MOTION).empty(); }, 100);
  }
  ASSERT_TRUE(flowing);
  // One relative move is one raw event with its movement (other programs on
  // the server may move the pointer too: look for ours).
  XTestFakeRelativeMotionEvent(x.dpy, 7, -4, CurrentTime);
  XSync(x.dpy, False);
  EXPECT_TRUE(wait_until([] {
    for (const HookRecord& r : records_of_kind(HOST_WINDOW_EVENT_RAW_MOTION))
      if (r.a == 7 && r.b == -4) return true;
    return false;
  }));
  // The runtime's hook put it into the mouse queue as a movement.
  bool found = false;
  while (mouse_queue_next(0, 0) == -1)
    if (mouse_movement_x(0, 0) == 7.0f && mouse_movement_y(0, 0) == -4.0f) found = true;
  EXPECT_TRUE(found);
}

TEST_F(HostWindowXThreads, ExposeAsksForARedraw) {
  window_state.redraw_request = 0;
  int32_t before = redraw_requests.load();
  int32_t displays = display_calls.load();
  XClearArea(x.dpy, window_id(), 0, 0, 0, 0, True);
  XSync(x.dpy, False);
  EXPECT_TRUE(wait_until([&] { return redraw_requests.load() > before; }));
  EXPECT_EQ(window_state.redraw_request.load(), 1);
  EXPECT_TRUE(wait_until([&] { return display_calls.load() > displays; }));
}

// Pixels put on the window show there as they are, the top row first, and
// what reaches past the window's edge is cut off; nothing is put from
// another thread.
struct PutRequest {
  int32_t x, y, width, height;
};
PutRequest put_request{};
std::atomic<int32_t> put_answer{-1};
uint32_t put_colour(int32_t col, int32_t row) { return 0xFF000000u | uint32_t(col * 0x1F0B + row * 0x2C0107); }
void put_on_window(int) {
  const PutRequest r = put_request;
  std::vector<uint32_t> px(size_t(r.width) * size_t(r.height));
  for (int32_t row = 0; row < r.height; row++)
    for (int32_t col = 0; col < r.width; col++) px[size_t(row) * size_t(r.width) + size_t(col)] = put_colour(col, row);
  put_answer = host_window_put_pixels(r.x, r.y, r.width, r.height, px.data()) ? 1 : 0;
}

TEST_F(HostWindowXThreads, PixelsPutOnTheWindowShowThere) {
  host_window_show();
  ASSERT_TRUE(wait_until([&] { return map_state(x.dpy) == IsViewable; }));
  const uint32_t one = 0xFFFFFFFFu;
  EXPECT_FALSE(host_window_put_pixels(0, 0, 1, 1, &one));  // not the window thread
  const int32_t w = host_window_get(GLUT_WINDOW_WIDTH, 0), h = host_window_get(GLUT_WINDOW_HEIGHT, 0);
  ASSERT_GT(w, 20);
  ASSERT_GT(h, 20);
  const PutRequest cases[] = {{5, 7, 10, 3}, {w - 4, h - 2, 10, 5}};
  for (const PutRequest& r : cases) {
    SCOPED_TRACE(r.x);
    put_request = r;
    put_answer = -1;
    host_window_timer(0, put_on_window, 0);
    ASSERT_TRUE(wait_until([] { return put_answer.load() != -1; }));
    ASSERT_EQ(put_answer.load(), 1);
    const int32_t shown_w = std::min(r.width, w - r.x), shown_h = std::min(r.height, h - r.y);
    auto shows = [&] {
      XImage* image = XGetImage(x.dpy, window_id(), r.x, r.y, unsigned(shown_w), unsigned(shown_h), AllPlanes, ZPixmap);
      if (!image) return false;
      int wrong = 0;
      for (int32_t row = 0; row < shown_h; row++)
        for (int32_t col = 0; col < shown_w; col++)
          wrong += (XGetPixel(image, col, row) & 0xFFFFFFu) != (put_colour(col, row) & 0xFFFFFFu);
      XDestroyImage(image);
      return wrong == 0;
    };
    EXPECT_TRUE(wait_until(shows));
  }
}

// ---- XDND: a small drag source ---------------------------------------------------------------

struct DragSource {
  Display* dpy;
  Window source;
  Atom aware, enter, position, status, drop, finished, selection, type_list, copy, uri_list;
  explicit DragSource(Display* d) : dpy(d) {
    source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    aware = XInternAtom(dpy, "XdndAware", False);
    enter = XInternAtom(dpy, "XdndEnter", False);
    position = XInternAtom(dpy, "XdndPosition", False);
    status = XInternAtom(dpy, "XdndStatus", False);
    drop = XInternAtom(dpy, "XdndDrop", False);
    finished = XInternAtom(dpy, "XdndFinished", False);
    selection = XInternAtom(dpy, "XdndSelection", False);
    type_list = XInternAtom(dpy, "XdndTypeList", False);
    copy = XInternAtom(dpy, "XdndActionCopy", False);
    uri_list = XInternAtom(dpy, "text/uri-list", False);
    XSetSelectionOwner(dpy, selection, source, CurrentTime);
  }
  ~DragSource() { XDestroyWindow(dpy, source); XSync(dpy, False); }

  void send(Atom type, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window_id();
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(source);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(dpy, window_id(), False, NoEventMask, &ev);
    XFlush(dpy);
  }

  // The next event for the source that pred accepts, within the timeout.
  bool next(XEvent* out, const std::function<bool(const XEvent&)>& pred, int timeout_ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      while (XPending(dpy)) {
        XNextEvent(dpy, out);
        if (pred(*out)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }

  bool is_client(const XEvent& e, Atom type) { return e.type == ClientMessage && e.xclient.message_type == type; }

  // One drag: enter, position (answer: accepted?), drop; serves the data
  // request; answers whether the target accepted and whether it finished
  // with success.
  void run(bool many_types, const std::string& uris, bool* accepted, bool* finished_ok) {
    *accepted = *finished_ok = false;
    long l1 = 5L << 24;
    long types[3] = {static_cast<long>(uri_list), 0, 0};
    if (many_types) {
      Atom list[4] = {XInternAtom(dpy, "text/plain", False), XInternAtom(dpy, "UTF8_STRING", False),
                      XInternAtom(dpy, "STRING", False), uri_list};
      XChangeProperty(dpy, source, type_list, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), 4);
      l1 |= 1;
      types[0] = static_cast<long>(list[0]);
    }
    send(enter, l1, types[0], types[1], types[2]);
    send(position, 0, (20L << 16) | 20, CurrentTime, static_cast<long>(copy));
    XEvent e;
    ASSERT_TRUE(next(&e, [&](const XEvent& ev) { return is_client(ev, status); }));
    EXPECT_EQ(static_cast<Window>(e.xclient.data.l[0]), window_id());
    *accepted = (e.xclient.data.l[1] & 1) != 0;
    if (*accepted) {
      EXPECT_EQ(static_cast<Atom>(e.xclient.data.l[4]), copy);
    }
    send(drop, 0, CurrentTime, 0, 0);
    if (*accepted) {
      ASSERT_TRUE(next(&e, [](const XEvent& ev) { return ev.type == SelectionRequest; }));
      XSelectionRequestEvent req = e.xselectionrequest;
      EXPECT_EQ(req.target, uri_list);
      XChangeProperty(dpy, req.requestor, req.property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
      XEvent answer{};
      answer.xselection.type = SelectionNotify;
      answer.xselection.requestor = req.requestor;
      answer.xselection.selection = req.selection;
      answer.xselection.target = req.target;
      answer.xselection.property = req.property;
      answer.xselection.time = req.time;
      XSendEvent(dpy, req.requestor, False, NoEventMask, &answer);
      XFlush(dpy);
    }
    ASSERT_TRUE(next(&e, [&](const XEvent& ev) { return is_client(ev, finished); }));
    *finished_ok = (e.xclient.data.l[1] & 1) != 0;
  }
};

TEST_F(HostWindowXThreads, DroppedFilesReachTheProgram) {
  file_drop_finish();
  file_drop_accept_set(1);
  EXPECT_EQ(file_drop_accepted(), -1);
  // XdndAware version 5 is announced.
  Atom aware = XInternAtom(x.dpy, "XdndAware", False);
  ASSERT_TRUE(wait_until([&] {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool ok = XGetWindowProperty(x.dpy, window_id(), aware, 0, 1, False, XA_ATOM, &type, &format, &n, &after, &data) ==
                  Success &&
              n == 1 && reinterpret_cast<Atom*>(data)[0] == 5;
    if (data) XFree(data);
    return ok;
  }));
  for (bool many_types : {false, true}) {
    file_drop_finish();
    DragSource drag(x.dpy);
    bool accepted = false, finished = false;
    drag.run(many_types, "file:///tmp/first%20file.txt\r\nfile:///tmp/second.bin\r\n", &accepted, &finished);
    EXPECT_TRUE(accepted) << many_types;
    EXPECT_TRUE(finished) << many_types;
    ASSERT_TRUE(wait_until([] { return file_drop_count() == 2; })) << many_types;
    EXPECT_EQ(string_text_take(file_drop_name(0, 0)), "/tmp/first file.txt");
    EXPECT_EQ(string_text_take(file_drop_name(0, 0)), "/tmp/second.bin");
    EXPECT_EQ(file_drop_count(), 0);
    EXPECT_EQ(records_of_kind(HOST_WINDOW_EVENT_DROP).size(), many_types ? 2u : 1u);
  }
  // A source that goes away before its answer: the answer fails on the
  // server, and that must not end the program.
  {
    uint64_t errors_before = host_window_counters().x_errors;
    auto* vanishing = new DragSource(x.dpy);
    Window gone = vanishing->source;
    vanishing->send(vanishing->enter, 5L << 24, static_cast<long>(vanishing->uri_list), 0, 0);
    delete vanishing;  // destroys the window before the position arrives
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window_id();
    ev.xclient.message_type = XInternAtom(x.dpy, "XdndPosition", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(gone);
    XSendEvent(x.dpy, window_id(), False, NoEventMask, &ev);
    XSync(x.dpy, False);
    EXPECT_TRUE(wait_until([&] { return host_window_counters().x_errors > errors_before; }));
    EXPECT_EQ(host_window_get(GLUT_WINDOW_WIDTH, 0), 640);  // still serving
  }
  // Not accepted: no XdndAware, and a source that tries anyway is refused.
  file_drop_accept_set(2);
  EXPECT_EQ(file_drop_accepted(), 0);
  ASSERT_TRUE(wait_until([&] {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(x.dpy, window_id(), aware, 0, 1, False, XA_ATOM, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    return type == None;
  }));
  DragSource drag(x.dpy);
  bool accepted = true, finished = true;
  drag.run(false, "file:///tmp/nothing\r\n", &accepted, &finished);
  EXPECT_FALSE(accepted);
  EXPECT_FALSE(finished);
  EXPECT_EQ(file_drop_count(), 0);
}

// ---- timers, queries and idle cost -----------------------------------------------------------------

std::atomic<pid_t> window_tid{0};
void window_tid_take(int) { window_tid = pid_t(gettid()); }

std::atomic<int32_t> timer_on_window_thread{0};
std::atomic<int64_t> timer_fired_ns{0};
ThreadTimes window_at_timer;  // written before timer_on_window_thread
int64_t stolen_at_timer = 0;  // likewise
void on_timer(int value) {
  timer_fired_ns = thread_times_now_ns();
  window_at_timer = thread_times(pid_t(gettid()));
  stolen_at_timer = thread_times_stolen_ns();
  timer_on_window_thread = host_window_on_thread() ? value : -1;
}

// A 40 ms timer set from another thread runs on the window thread, not
// before it is due and not on a later wake: from the moment the test sets
// it, the window thread sleeps only until the command reaches it (while the
// test's thread runs or waits for a processor) and then until the timer is
// due. Its time on a processor and in the run queue, which a loaded machine
// stretches, is taken from the kernel's count and does not count, nor does
// time a hypervisor stole; a loop that runs the timer on a later wake of its
// own (a coarser poll, the next event) sleeps past the due time by that
// much. A kernel that keeps no counts cannot tell the two apart: the test
// skips there, and the next one, which notes the loop's waits, gives the
// verdict.
TEST_F(HostWindowXThreads, TimersRunOnTheWindowThreadWhenDue) {
  if (!thread_times_kept())
    GTEST_SKIP() << "the kernel counts no time on a processor for a thread (no /proc schedstat: a kernel "
                    "without CONFIG_SCHED_INFO), so the window thread's sleep cannot be told from a busy "
                    "machine's delay; TheLoopWaitsNoLongerThanItsFirstTimer gives the verdict";
  constexpr int64_t MS = 1000000;
  window_tid = 0;
  host_window_timer(0, window_tid_take, 0);
  ASSERT_TRUE(wait_until([] { return window_tid.load() != 0; }));
  timer_on_window_thread = 0;
  const pid_t self = pid_t(gettid());
  const ThreadTimes window_before = thread_times(window_tid.load());
  const ThreadTimes self_before = thread_times(self);
  const int64_t stolen_before = thread_times_stolen_ns();
  const int64_t start = thread_times_now_ns();
  host_window_timer(40, on_timer, 7);
  const ThreadTimes self_after = thread_times(self);
  ASSERT_TRUE(wait_until([] { return timer_on_window_thread.load() != 0; }));
  EXPECT_EQ(timer_on_window_thread.load(), 7);
  EXPECT_GE(timer_fired_ns.load() - start, 40 * MS);
  ASSERT_GT(window_at_timer.ran_ns, window_before.ran_ns) << "no schedstat for the window thread";
  const int64_t window_busy =
      (window_at_timer.ran_ns - window_before.ran_ns) + (window_at_timer.queued_ns - window_before.queued_ns);
  const int64_t setting = (self_after.ran_ns - self_before.ran_ns) + (self_after.queued_ns - self_before.queued_ns);
  const int64_t stolen = stolen_at_timer - stolen_before;
  const int64_t slept = timer_fired_ns.load() - start - window_busy - stolen;
  EXPECT_LT(slept, 40 * MS + setting + 20 * MS)
      << slept / MS << " ms the window thread slept; " << (timer_fired_ns.load() - start) / MS << " ms to the run, "
      << window_busy / MS << " ms of them on or waiting for a processor, " << stolen / MS << " ms stolen, "
      << setting / MS << " ms setting the timer";
}

// The window thread's polls while a timer that it armed itself waits to
// run: the time-out of each, in ns (-1: none).
std::mutex armed_polls_lock;
std::vector<int64_t> armed_polls;
std::atomic<pid_t> armed_thread{0};
std::atomic<bool> armed{false};  // set and cleared on the window thread
std::atomic<bool> armed_poll_unbounded{false};
std::atomic<int> armed_runs{0};
std::atomic<int64_t> armed_at_ns{0}, armed_ran_ns{0};
std::atomic<bool> armed_ran_on_window_thread{false};

int poll_noted(pollfd* fds, nfds_t count, const timespec* timeout) {
  if (armed.load() && pid_t(gettid()) == armed_thread.load()) {
    std::lock_guard<std::mutex> lock(armed_polls_lock);
    armed_polls.push_back(timeout ? int64_t(timeout->tv_sec) * 1000000000 + timeout->tv_nsec : -1);
    if (!timeout) armed_poll_unbounded = true;
  }
  return host_real_poll(fds, count, timeout);
}
void armed_timer_run(int) {
  armed = false;
  armed_ran_ns = thread_times_now_ns();
  armed_ran_on_window_thread = host_window_on_thread();
  armed_runs++;
}
void timer_arm(int) {
  armed_thread = pid_t(gettid());
  armed_at_ns = thread_times_now_ns();
  armed = true;
  host_window_timer(40, armed_timer_run, 0);
}
void timer_nothing(int) {}

// The loop waits for events no longer than until its first timer is due:
// each poll of the window thread, while a 40 ms timer that it armed waits,
// has a time-out, of at most 40 ms (whole milliseconds, rounded up, to the
// due time, which draws nearer); and the timer runs on the window thread,
// not before it is due. Noted on the calls the loop makes, whatever the
// machine's load and kernel. A loop that waits past the due time (a
// coarser poll, a budget that forgets the timers) asks more, or no
// time-out. An arming that sees no poll (the window thread was kept from
// a processor until the timer was due) is made again.
TEST_F(HostWindowXThreads, TheLoopWaitsNoLongerThanItsFirstTimer) {
  constexpr int64_t MS = 1000000;
  armed_poll_unbounded = false;
  host_sleep_calls.poll = poll_noted;
  std::vector<int64_t> polls;
  for (int attempt = 0; attempt < 20 && polls.empty() && !armed_poll_unbounded.load(); attempt++) {
    {
      std::lock_guard<std::mutex> lock(armed_polls_lock);
      armed_polls.clear();
    }
    const int runs = armed_runs.load();
    host_window_timer(0, timer_arm, 0);
    EXPECT_TRUE(wait_until([&] { return armed_runs.load() > runs || armed_poll_unbounded.load(); }))
        << "the timer did not run";
    // A loop that waits with no time-out runs the timer on its next wake.
    EXPECT_TRUE(wait_until([&] {
      if (armed_runs.load() > runs) return true;
      host_window_timer(0, timer_nothing, 0);
      return false;
    }));
    std::lock_guard<std::mutex> lock(armed_polls_lock);
    polls = armed_polls;
  }
  host_sleep_calls_reset();
  ASSERT_FALSE(polls.empty()) << "the window thread never waited for the timer";
  for (const int64_t poll : polls) {
    EXPECT_GE(poll, 0) << "a wait with no time-out";
    EXPECT_LE(poll, 40 * MS) << "a wait of " << poll / double(MS) << " ms for a timer due in 40 ms or less";
  }
  EXPECT_TRUE(armed_ran_on_window_thread.load());
  EXPECT_GE(armed_ran_ns.load() - armed_at_ns.load(), 40 * MS);
}

TEST_F(HostWindowXThreads, AQueryGivesUpWhenTheProgramStops) {
  // The window thread is busy; a query waits, then the program is stopped.
  window_thread_hold();
  // The stop comes once the query is seen waiting (it asks whether to give
  // up between its looks for the answer).
  const uint64_t checks = abandon_checks.load();
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    EXPECT_TRUE(wait_until([&] { return abandon_checks.load() >= checks + 2; })) << "the query did not wait";
    stopped_at = std::chrono::steady_clock::now();
    program_stop = 1;
  });
  int32_t v = host_window_get(GLUT_WINDOW_WIDTH, -77);
  auto returned_at = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(v, -77);
  // It gives up at its next look, well before a loaded machine's delays.
  EXPECT_LT(returned_at - stopped_at, std::chrono::seconds(5));
  // The abandoned query still runs later and writes its answer safely.
  uint64_t run_before = host_window_counters().commands_run;
  program_stop = 0;
  window_thread_release();
  EXPECT_TRUE(wait_until([&] { return host_window_counters().commands_run > run_before; }));
  EXPECT_EQ(host_window_get(GLUT_WINDOW_WIDTH, -77), 640);
}

// Runs of the idle redisplay timer, the run a waiting test asks to be told
// of, and the test's own chain of the timer (one of an earlier test in the
// same window ends at its next run instead of arming itself again).
std::mutex idle_runs_lock;
std::condition_variable idle_runs_changed;
uint64_t idle_runs = 0;
uint64_t idle_runs_wanted = UINT64_MAX;
std::atomic<int> idle_chain{0};

void idle_redisplay_timer(int chain) {
  if (chain != idle_chain.load()) return;
  host_window_post_redisplay();
  host_window_timer(16, idle_redisplay_timer, chain);
  std::lock_guard<std::mutex> hold(idle_runs_lock);
  if (++idle_runs == idle_runs_wanted) idle_runs_changed.notify_all();
}

// Waits until the timer has finished n more runs (the loop counts a run once
// it returns: the start of the next one shows it), or a time-out only a hang
// reaches has passed; woken once, by the run it waits for.
void idle_runs_wait(uint64_t n) {
  std::unique_lock<std::mutex> hold(idle_runs_lock);
  idle_runs_wanted = idle_runs + n + 1;
  idle_runs_changed.wait_for(hold, std::chrono::seconds(30), [] { return idle_runs >= idle_runs_wanted; });
  idle_runs_wanted = UINT64_MAX;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

TEST_F(HostWindowXThreads, IdleWindowLoopSleepsBetweenTimers) {
  // The redisplay timer of the display as it runs in the program: a post
  // every 16 ms, drawing nothing new. Three windows of 60 timer runs each
  // (about a second at rest, longer when the loop waits for a processor)
  // are measured; the quietest one counts (other programs on a shared
  // machine slow every window down, but a loop that spins is expensive in
  // all three).
  host_window_timer(0, idle_redisplay_timer, ++idle_chain);
  idle_runs_wait(20);  // settled in
  double best = 1e9;
  for (int window = 0; window < 3; window++) {
    HostWindowCounters c0 = host_window_counters();
    double cpu0 = process_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    // This thread sleeps through the window and is woken once at its end.
    idle_runs_wait(60);
    double cpu = process_cpu_seconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    HostWindowCounters c1 = host_window_counters();
    double share = cpu / wall;
    best = std::min(best, share);
    std::printf("idle window: %.2f%% of one core, %llu loop turns, %llu timers in %.2f s\n", share * 100,
                static_cast<unsigned long long>(c1.loop_turns - c0.loop_turns),
                static_cast<unsigned long long>(c1.timers_run - c0.timers_run), wall);
    // The timers went on running, and no busy turns came in between.
    ASSERT_GE(c1.timers_run - c0.timers_run, 60u) << "the timers stopped";
    EXPECT_LT(c1.loop_turns - c0.loop_turns, 4u * (c1.timers_run - c0.timers_run) + 20u);
  }
  // The share of a core is a figure to read, not a pass mark (it depends on
  // the machine and the sanitizer); the turn count above is what shows a
  // loop that spins.
  RecordProperty("idle_cpu_percent", std::to_string(best * 100));
}

}  // namespace
