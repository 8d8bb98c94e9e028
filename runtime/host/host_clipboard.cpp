#include "runtime/host/host_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/host/host.h"
#include "runtime/host/host_window.h"

// ---- shared state ---------------------------------------------------------------------------

namespace {

struct ClipAtoms {
  Atom clipboard, targets, utf8, incr, property;
};

// One piece-by-piece hand-over to a requestor.
struct IncrTransfer {
  Window requestor;
  Atom property;
  Atom type;
  std::string data;
  size_t offset;
  bool finished;  // the empty closing piece has been written
};

}  // namespace

// The owner thread lives as long as the process, so what it touches is never
// destroyed.
static std::mutex& clip_mutex = *new std::mutex;  // guards everything below but the reader
static std::condition_variable& clip_cv = *new std::condition_variable;
static Display* owner_display = nullptr;
static Window owner_window = 0;
static ClipAtoms owner_atoms;
static int wake_pipe[2] = {-1, -1};
static std::string& owner_text = *new std::string;  // what this process offers
static bool owner_has_text = false;
static int32_t owner_request = 0;      // 1: take the selection (the thread answers 2)
static bool owner_stop = false;
static bool owner_alive = false;
static bool clip_tried = false;

static std::mutex reader_mutex;        // the reader's connection (program thread)
static Display* reader_display = nullptr;
static Window reader_window = 0;
static ClipAtoms reader_atoms;

static ClipAtoms atoms_of(Display* d) {
  return {XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "TARGETS", False),
          XInternAtom(d, "UTF8_STRING", False), XInternAtom(d, "INCR", False),
          XInternAtom(d, "OVR_CLIPBOARD", False)};
}

// UTF-8 to Latin-1 for the STRING target ("?" for what Latin-1 lacks).
static std::string latin1_of(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    uint8_t c = uint8_t(utf8[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < utf8.size()) cp = ((c & 0x1F) << 6) | (uint8_t(utf8[i + 1]) & 0x3F), n = 2;
    else if (c >= 0xE0 && c < 0xF0) cp = 0x100, n = 3;
    else if (c >= 0xF0) cp = 0x100, n = 4;
    else if (c >= 0x80) cp = 0x100;
    out += cp < 0x100 ? char(cp) : '?';
    i += n;
  }
  return out;
}

static std::string utf8_of_latin1(const std::string& latin1) {
  std::string out;
  for (char ch : latin1) {
    uint8_t c = uint8_t(ch);
    if (c < 0x80) out += char(c);
    else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// ---- the owner thread ---------------------------------------------------------------------

static std::vector<IncrTransfer>& transfers = *new std::vector<IncrTransfer>;  // owner thread only

static void incr_next(Display* d, IncrTransfer& t) {
  size_t n = t.data.size() - t.offset;
  if (n > 65536) n = 65536;
  XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(t.data.data() + t.offset), int(n));
  t.offset += n;
  if (n == 0) t.finished = true;
}

static void answer_request(Display* d, const XSelectionRequestEvent& req) {
  XSelectionEvent notify{};
  notify.type = SelectionNotify;
  notify.display = d;
  notify.requestor = req.requestor;
  notify.selection = req.selection;
  notify.target = req.target;
  notify.time = req.time;
  notify.property = None;
  Atom property = req.property != None ? req.property : req.target;
  std::string text;
  bool have;
  {
    std::lock_guard<std::mutex> lock(clip_mutex);
    text = owner_text;
    have = owner_has_text;
  }
  if (have && req.selection == owner_atoms.clipboard) {
    if (req.target == owner_atoms.targets) {
      Atom list[3] = {owner_atoms.targets, owner_atoms.utf8, XA_STRING};
      XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 3);
      notify.property = property;
    } else if (req.target == owner_atoms.utf8 || req.target == XA_STRING) {
      if (req.target == XA_STRING) text = latin1_of(text);
      if (text.size() > HOST_CLIPBOARD_INCR_THRESHOLD) {
        XSelectInput(d, req.requestor, PropertyChangeMask);
        long size = long(text.size());
        XChangeProperty(d, req.requestor, property, owner_atoms.incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        transfers.push_back({req.requestor, property, req.target, std::move(text), 0, false});
      } else {
        XChangeProperty(d, req.requestor, property, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
      }
      notify.property = property;
    }
  }
  XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&notify));
  XFlush(d);
}

static void owner_event(Display* d, XEvent& ev) {
  if (ev.type == SelectionRequest) {
    answer_request(d, ev.xselectionrequest);
  } else if (ev.type == SelectionClear) {
    std::lock_guard<std::mutex> lock(clip_mutex);
    owner_has_text = false;
    owner_text.clear();
  } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
    for (size_t i = 0; i < transfers.size(); i++) {
      IncrTransfer& t = transfers[i];
      if (t.requestor != ev.xproperty.window || t.property != ev.xproperty.atom) continue;
      if (t.finished) {
        XSelectInput(d, t.requestor, NoEventMask);
        transfers.erase(transfers.begin() + long(i));
      } else {
        incr_next(d, t);
      }
      XFlush(d);
      break;
    }
  }
}

static void owner_thread(void*) {
  Display* d = owner_display;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(clip_mutex);
      if (owner_stop) break;
      if (owner_request == 1) {
        XSetSelectionOwner(d, owner_atoms.clipboard, owner_window, CurrentTime);
        XSync(d, False);
        if (XGetSelectionOwner(d, owner_atoms.clipboard) != owner_window) owner_has_text = false;
        owner_request = 2;
        clip_cv.notify_all();
      }
    }
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      owner_event(d, ev);
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, 200) > 0 && (fds[1].revents & POLLIN)) {
      char buf[16];
      while (read(wake_pipe[0], buf, sizeof buf) > 0) {
      }
    }
  }
  transfers.clear();
  std::lock_guard<std::mutex> lock(clip_mutex);
  owner_alive = false;
  clip_cv.notify_all();
}

static void owner_wake() {
  char c = 1;
  ssize_t w = write(wake_pipe[1], &c, 1);
  (void)w;
}

// ---- connecting -------------------------------------------------------------------------------

static Window hidden_window(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  return w;
}

// Under clip_mutex and reader_mutex.
static bool connect_locked(const char* name) {
  if (owner_display) return true;
  host_window_xlib_init();
  Display* owner = XOpenDisplay(name);
  if (!owner) return false;
  Display* reader = XOpenDisplay(name);
  if (!reader || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (reader) XCloseDisplay(reader);
    XCloseDisplay(owner);
    return false;
  }
  host_window_xlib_watch(owner);
  host_window_xlib_watch(reader);
  owner_display = owner;
  owner_atoms = atoms_of(owner);
  owner_window = hidden_window(owner);
  XFlush(owner);
  reader_display = reader;
  reader_atoms = atoms_of(reader);
  reader_window = hidden_window(reader);
  XFlush(reader);
  owner_stop = false;
  owner_request = 0;
  owner_alive = host_thread_start(owner_thread, nullptr);
  return owner_alive;
}

bool host_clipboard_connect(const char* display) {
  std::lock_guard<std::mutex> rlock(reader_mutex);
  std::lock_guard<std::mutex> lock(clip_mutex);
  clip_tried = true;
  return connect_locked(display);
}

static bool ensure_connected() {
  std::lock_guard<std::mutex> rlock(reader_mutex);
  std::lock_guard<std::mutex> lock(clip_mutex);
  if (!owner_display && !clip_tried) {
    clip_tried = true;
    connect_locked(nullptr);
  }
  return owner_display != nullptr && owner_alive;
}

void host_clipboard_disconnect() {
  std::lock_guard<std::mutex> rlock(reader_mutex);
  std::unique_lock<std::mutex> lock(clip_mutex);
  clip_tried = false;
  if (!owner_display) return;
  owner_stop = true;
  owner_wake();
  clip_cv.wait(lock, [] { return !owner_alive; });
  XCloseDisplay(owner_display);
  XCloseDisplay(reader_display);
  owner_display = reader_display = nullptr;
  close(wake_pipe[0]);
  close(wake_pipe[1]);
  wake_pipe[0] = wake_pipe[1] = -1;
  owner_text.clear();
  owner_has_text = false;
}

// ---- setting and getting ------------------------------------------------------------------------

bool host_clipboard_set(const char* utf8, size_t length) {
  if (!ensure_connected()) return false;
  std::unique_lock<std::mutex> lock(clip_mutex);
  owner_text.assign(utf8 ? utf8 : "", utf8 ? length : 0);
  owner_has_text = true;
  owner_request = 1;
  owner_wake();
  clip_cv.wait(lock, [] { return owner_request == 2 || !owner_alive; });
  owner_request = 0;
  return owner_has_text;
}

// Waits for an event of the reader's window that pred accepts.
template <typename Pred>
static bool reader_wait(XEvent* ev, std::chrono::steady_clock::time_point end, Pred pred) {
  Display* d = reader_display;
  for (;;) {
    while (XPending(d)) {
      XNextEvent(d, ev);
      if (pred(*ev)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, int(left > 100 ? 100 : left));
  }
}

// Asks for the selection as target; false when the owner refused or did not answer.
static bool reader_convert(Atom target, std::string* out, std::chrono::steady_clock::time_point end) {
  Display* d = reader_display;
  const ClipAtoms& a = reader_atoms;
  XDeleteProperty(d, reader_window, a.property);
  XConvertSelection(d, a.clipboard, target, a.property, reader_window, CurrentTime);
  XFlush(d);
  XEvent ev;
  bool got = reader_wait(&ev, end, [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == reader_window && e.xselection.selection == a.clipboard;
  });
  if (!got || ev.xselection.property == None) return false;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, reader_window, a.property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                         &count, &after, &data) != Success)
    return false;
  if (type == a.incr) {
    if (data) XFree(data);
    // The delete above asked for the first piece; an empty piece ends the text.
    for (;;) {
      got = reader_wait(&ev, end, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == reader_window && e.xproperty.atom == a.property &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!got) return false;
      data = nullptr;
      if (XGetWindowProperty(d, reader_window, a.property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                             &count, &after, &data) != Success)
        return false;
      size_t bytes = format == 8 ? count : 0;
      if (data) {
        out->append(reinterpret_cast<const char*>(data), bytes);
        XFree(data);
      }
      if (count == 0) return true;
    }
  }
  if (data) {
    if (format == 8) out->append(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return true;
}

bool host_clipboard_get(std::string* utf8, int32_t timeout_ms) {
  utf8->clear();
  if (!ensure_connected()) return false;
  std::lock_guard<std::mutex> rlock(reader_mutex);
  Display* d = reader_display;
  if (XGetSelectionOwner(d, reader_atoms.clipboard) == None) return true;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  if (reader_convert(reader_atoms.utf8, utf8, end)) return true;
  utf8->clear();
  std::string latin1;
  if (!reader_convert(XA_STRING, &latin1, end)) return false;
  *utf8 = utf8_of_latin1(latin1);
  return true;
}
