/*
 * Makes this process an X11 clipboard owner and reader over two private display connections. A
 * detached owner thread holds the selection and answers other programs' requests, while the
 * program thread reads on its own connection, so reading the text this process offers is answered
 * by the other connection. The protocol functions take atoms and text as plain values, keeping the
 * X calls around them thin. host_clipboard_set hands text to the owner thread under clip_mutex,
 * wakes it through a pipe and waits on clip_cv. host_clipboard_get asks for UTF8_STRING, then
 * STRING. Locks are always taken reader_mutex first, then clip_mutex.
 */
#include "runtime/host/host_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/host/host.h"
#include "runtime/host/host_retry.h"
#include "runtime/host/host_window.h"

// ---- shared state ---------------------------------------------------------------------------

namespace {

// Atoms belong to a connection, so the owner and the reader each intern their own set.
struct ClipAtoms {
  Atom clipboard, targets, utf8, incr, property;
};

// The owner thread lives as long as the process, so what it touches is never
// destroyed.
std::mutex& clip_mutex = *new std::mutex;  // guards everything below but the reader
// Notified by the owner thread when it has answered a take request and when it ends;
// host_clipboard_set and host_clipboard_disconnect wait on it.
std::condition_variable& clip_cv = *new std::condition_variable;
Display* owner_display = nullptr;
Window owner_window = 0;
ClipAtoms owner_atoms;
// Non-blocking pair: a byte written to [1] ends the owner thread's poll, and the thread drains
// [0].
int wake_pipe[2] = {-1, -1};
std::string& owner_text = *new std::string;  // what this process offers
bool owner_has_text = false;
int32_t owner_request = 0;      // 1: take the selection (the thread answers 2)
bool owner_stop = false;
// Set from the thread start's result and cleared by the thread as its last step, under clip_mutex.
bool owner_alive = false;
// Keeps ensure_connected from trying the default display again after a failed or explicit connect;
// disconnect clears it.
bool clip_tried = false;

std::mutex reader_mutex;        // the reader's connection (program thread)
Display* reader_display = nullptr;
Window reader_window = 0;
ClipAtoms reader_atoms;

ClipAtoms atoms_of(Display* d) {
  return {XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "TARGETS", False),
          XInternAtom(d, "UTF8_STRING", False), XInternAtom(d, "INCR", False),
          XInternAtom(d, "OVR_CLIPBOARD", False)};
}

HostClipboardAtoms protocol_atoms(const ClipAtoms& a) {
  // STRING and ATOM are predefined atoms and need no interning.
  return {a.clipboard, a.targets, a.utf8, XA_STRING, a.incr, XA_ATOM};
}

}  // namespace

// ---- the protocol ---------------------------------------------------------------------------

std::string host_clipboard_latin1_from_utf8(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    uint8_t c = uint8_t(utf8[i]);
    uint32_t cp = c;
    size_t n = 1;
    // Only two-byte sequences are decoded: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. Longer
    // sequences, stray continuation bytes, a lead byte cut off at the end, and two-byte values of
    // 0x100 or more all become one '?'.
    if (c >= 0xC0 && c < 0xE0 && i + 1 < utf8.size()) cp = ((c & 0x1F) << 6) | (uint8_t(utf8[i + 1]) & 0x3F), n = 2;
    else if (c >= 0xE0 && c < 0xF0) cp = 0x100, n = 3;
    else if (c >= 0xF0) cp = 0x100, n = 4;
    else if (c >= 0x80) cp = 0x100;
    out += cp < 0x100 ? char(cp) : '?';
    i += n;
  }
  return out;
}

std::string host_clipboard_utf8_from_latin1(const std::string& latin1) {
  std::string out;
  for (char ch : latin1) {
    uint8_t c = uint8_t(ch);
    if (c < 0x80) out += char(c);
    else {
      // Every byte of 0x80 or more becomes two bytes: 0xE9 gives C3 A9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

HostClipboardAnswer host_clipboard_answer(const HostClipboardAtoms& a, unsigned long selection,
                                          unsigned long target, unsigned long property, const std::string* text,
                                          size_t threshold) {
  HostClipboardAnswer answer;
  // No text, or a selection other than CLIPBOARD: the answer keeps its property unset, which
  // callers take as a refusal.
  if (!text || selection != a.clipboard) return answer;
  if (target == a.targets) {
    answer.type = a.atom;
    answer.format = 32;
    answer.items = {a.targets, a.utf8, a.string};
  } else if (target == a.utf8 || target == a.string) {
    answer.bytes = target == a.string ? host_clipboard_latin1_from_utf8(*text) : *text;
    // Text above the threshold is announced as INCR with its byte count as the one item, and the
    // bytes follow in pieces.
    if (answer.bytes.size() > threshold) {
      answer.type = a.incr;
      answer.format = 32;
      answer.items = {static_cast<unsigned long>(answer.bytes.size())};
      answer.in_pieces = true;
    } else {
      answer.type = target;
      answer.format = 8;
    }
  } else {
    return answer;
  }
  // A requestor that names no property gets the answer in the property named by the target.
  answer.property = property != 0 ? property : target;
  return answer;
}

// Each deletion of a property moves its transfer one step. With 10 bytes and piece_max 4 the
// pieces are 4, 4, 2, then an empty one that marks the transfer finished, and the next deletion
// erases it and answers END.
HostClipboardStep host_clipboard_transfer_step(std::vector<HostClipboardTransfer>* transfers, unsigned long window,
                                               unsigned long property, size_t piece_max) {
  HostClipboardStep step;
  for (size_t i = 0; i < transfers->size(); i++) {
    HostClipboardTransfer& t = (*transfers)[i];
    if (t.requestor != window || t.property != property) continue;
    step.window = window;
    step.property = property;
    step.type = t.type;
    if (t.finished) {
      transfers->erase(transfers->begin() + long(i));
      step.kind = HOST_CLIPBOARD_STEP_END;
      // Another transfer to the same window still needs its deletions.
      step.unwatch = std::none_of(transfers->begin(), transfers->end(),
                                  [&](const HostClipboardTransfer& other) { return other.requestor == window; });
    } else {
      const size_t n = std::min(t.data.size() - t.offset, piece_max);
      step.piece = t.data.substr(t.offset, n);
      t.offset += n;
      if (n == 0) t.finished = true;
      step.kind = HOST_CLIPBOARD_STEP_PIECE;
    }
    break;
  }
  return step;
}

bool host_clipboard_value_take(const HostClipboardAtoms& a, bool in_pieces, unsigned long type, int32_t format,
                               unsigned long count, const unsigned char* data, std::string* text) {
  // An INCR value outside the pieces answers true without taking its data, which is only the size,
  // so the caller goes on to read pieces.
  if (!in_pieces && type == a.incr) return true;
  if (data && format == 8) text->append(reinterpret_cast<const char*>(data), count);
  // Within pieces an empty value ends the text; a value outside pieces is the whole text.
  return in_pieces && count != 0;
}

// ---- the owner thread ---------------------------------------------------------------------

namespace {

// Touched by the owner thread only, so it needs no lock.
std::vector<HostClipboardTransfer>& transfers = *new std::vector<HostClipboardTransfer>;  // owner thread only

void answer_request(Display* d, const XSelectionRequestEvent& req) {
  XSelectionEvent notify{};
  notify.type = SelectionNotify;
  notify.display = d;
  notify.requestor = req.requestor;
  notify.selection = req.selection;
  notify.target = req.target;
  notify.time = req.time;
  notify.property = None;
  // The text is copied under the lock so that the X calls below run without it.
  std::string text;
  bool have;
  {
    std::lock_guard<std::mutex> lock(clip_mutex);
    text = owner_text;
    have = owner_has_text;
  }
  HostClipboardAnswer answer = host_clipboard_answer(protocol_atoms(owner_atoms), req.selection, req.target,
                                                     req.property, have ? &text : nullptr,
                                                     HOST_CLIPBOARD_INCR_THRESHOLD);
  if (answer.property != None) {
    // The requestor's property changes are watched before the INCR value is written, so its
    // deletion that asks for the first piece is not missed.
    if (answer.in_pieces) XSelectInput(d, req.requestor, PropertyChangeMask);
    if (answer.format == 32) {
      XChangeProperty(d, req.requestor, answer.property, answer.type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(answer.items.data()), int(answer.items.size()));
    } else {
      XChangeProperty(d, req.requestor, answer.property, answer.type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(answer.bytes.data()), int(answer.bytes.size()));
    }
    if (answer.in_pieces)
      transfers.push_back({req.requestor, answer.property, req.target, std::move(answer.bytes), 0, false});
    notify.property = answer.property;
  }
  // With an event mask of 0, the notice goes to the client that made the requestor window; its
  // property stays None on a refusal.
  XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&notify));
  XFlush(d);
}

void owner_event(Display* d, XEvent& ev) {
  if (ev.type == SelectionRequest) {
    answer_request(d, ev.xselectionrequest);
  } else if (ev.type == SelectionClear) {
    std::lock_guard<std::mutex> lock(clip_mutex);
    owner_has_text = false;
    owner_text.clear();
  } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
    const HostClipboardStep step =
        host_clipboard_transfer_step(&transfers, ev.xproperty.window, ev.xproperty.atom, HOST_CLIPBOARD_PIECE);
    if (step.kind == HOST_CLIPBOARD_STEP_PIECE) {
      XChangeProperty(d, step.window, step.property, step.type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(step.piece.data()), int(step.piece.size()));
    } else if (step.kind == HOST_CLIPBOARD_STEP_END && step.unwatch) {
      XSelectInput(d, step.window, NoEventMask);
    }
    if (step.kind != HOST_CLIPBOARD_STEP_NONE) XFlush(d);
  }
}

void owner_thread(void*) {
  Display* d = owner_display;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(clip_mutex);
      if (owner_stop) break;
      // A take request: the thread that owns the connection claims the selection and answers 2.
      if (owner_request == 1) {
        XSetSelectionOwner(d, owner_atoms.clipboard, owner_window, CurrentTime);
        XSync(d, False);
        // XSync makes the server handle the claim before the check; if another owner holds the
        // selection, owner_has_text turns false and host_clipboard_set answers false.
        if (XGetSelectionOwner(d, owner_atoms.clipboard) != owner_window) owner_has_text = false;
        owner_request = 2;
        clip_cv.notify_all();
      }
    }
    // Events already read into Xlib's queue would not wake the poll, so they are drained first.
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      owner_event(d, ev);
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    // Waits at most 200 ms for the server or the pipe; the pipe is emptied so the next poll does
    // not return at once.
    if (host_retry_poll(fds, 2, 200) > 0 && (fds[1].revents & POLLIN)) {
      char buf[16];
      while (host_retry([&] { return read(wake_pipe[0], buf, sizeof buf); }) > 0) {
      }
    }
  }
  // owner_alive turns false only after the last X call, because disconnect closes the display as
  // soon as it sees that.
  transfers.clear();
  std::lock_guard<std::mutex> lock(clip_mutex);
  owner_alive = false;
  clip_cv.notify_all();
}

void owner_wake() {
  char c = 1;
  // A failed write is ignored: a full pipe already holds bytes that will end the poll.
  ssize_t w = host_retry([&] { return write(wake_pipe[1], &c, 1); });
  (void)w;
}

// ---- connecting -------------------------------------------------------------------------------

Window hidden_window(Display* d) {
  // A 1x1 window that is never mapped; its PropertyChangeMask lets the reader see each new INCR
  // piece arrive.
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  return w;
}

// Errors on the clipboard's own connections are dropped: any program may
// send the owner a request that names a window that is gone, and the answer
// then fails on the server. Other connections' errors go to the handler
// that was there before.
std::atomic<Display*> error_owner{nullptr}, error_reader{nullptr};
std::atomic<XErrorHandler> previous_error_handler{nullptr};

int clip_x_error(Display* d, XErrorEvent* e) {
  // Returning 0 drops the error.
  if (d == error_owner.load() || d == error_reader.load()) return 0;
  const XErrorHandler previous = previous_error_handler.load();
  return previous ? previous(d, e) : 0;
}

// Under clip_mutex and reader_mutex.
bool connect_locked(const char* name) {
  // Already connected: nothing to do.
  if (owner_display) return true;
  host_window_xlib_init();
  Display* owner = XOpenDisplay(name);
  if (!owner) return false;
  Display* reader = XOpenDisplay(name);
  // Any failure closes what was opened, leaving the state as if never connected.
  if (!reader || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (reader) XCloseDisplay(reader);
    XCloseDisplay(owner);
    return false;
  }
  host_window_xlib_watch(owner);
  host_window_xlib_watch(reader);
  static std::once_flag handler_once;
  // The handler is installed once per process, keeping the one that was there before; later
  // connects only change the two displays it drops errors for.
  std::call_once(handler_once, [] { previous_error_handler.store(XSetErrorHandler(clip_x_error)); });
  error_owner.store(owner);
  error_reader.store(reader);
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
  // A failed thread start leaves the connections open but owner_alive false, so ensure_connected
  // answers false.
  owner_alive = host_thread_start(owner_thread, nullptr);
  return owner_alive;
}

}  // namespace

bool host_clipboard_connect(const char* display) {
  std::lock_guard<std::mutex> rlock(reader_mutex);
  std::lock_guard<std::mutex> lock(clip_mutex);
  clip_tried = true;
  return connect_locked(display);
}

namespace {

bool ensure_connected() {
  std::lock_guard<std::mutex> rlock(reader_mutex);
  std::lock_guard<std::mutex> lock(clip_mutex);
  if (!owner_display && !clip_tried) {
    clip_tried = true;
    connect_locked(nullptr);
  }
  return owner_display != nullptr && owner_alive;
}

}  // namespace

void host_clipboard_disconnect() {
  std::lock_guard<std::mutex> rlock(reader_mutex);
  std::unique_lock<std::mutex> lock(clip_mutex);
  // Cleared even when not connected, so the next use may try the default display again.
  clip_tried = false;
  if (!owner_display) return;
  owner_stop = true;
  owner_wake();
  // Waits until the thread has left its loop before closing the display it uses; when the thread
  // never started, owner_alive is already false and the wait returns at once.
  clip_cv.wait(lock, [] { return !owner_alive; });
  XCloseDisplay(owner_display);
  XCloseDisplay(reader_display);
  error_owner.store(nullptr);
  error_reader.store(nullptr);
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
  // A null text offers empty text.
  owner_text.assign(utf8 ? utf8 : "", utf8 ? length : 0);
  owner_has_text = true;
  owner_request = 1;
  owner_wake();
  // Also ends when the thread has stopped, so a thread that is gone cannot leave the caller
  // waiting for good.
  clip_cv.wait(lock, [] { return owner_request == 2 || !owner_alive; });
  owner_request = 0;
  return owner_has_text;
}

namespace {

// Waits for an event of the reader's window that pred accepts.
template <typename Pred>
bool reader_wait(XEvent* ev, std::chrono::steady_clock::time_point end, Pred pred) {
  // Events that pred rejects are dropped. Each round polls at most 100 ms, then looks at Xlib's
  // queue again.
  Display* d = reader_display;
  for (;;) {
    while (XPending(d)) {
      XNextEvent(d, ev);
      if (pred(*ev)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    host_retry_poll(&p, 1, int(left > 100 ? 100 : left));
  }
}

// Asks for the selection as target; false when the owner refused or did not answer.
bool reader_convert(Atom target, std::string* out, std::chrono::steady_clock::time_point end) {
  Display* d = reader_display;
  const ClipAtoms& a = reader_atoms;
  // The old value is deleted first, so a stale one is never taken for the answer.
  XDeleteProperty(d, reader_window, a.property);
  XConvertSelection(d, a.clipboard, target, a.property, reader_window, CurrentTime);
  XFlush(d);
  XEvent ev;
  bool got = reader_wait(&ev, end, [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == reader_window && e.xselection.selection == a.clipboard;
  });
  // A property of None is the owner's refusal.
  if (!got || ev.xselection.property == None) return false;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // A length of LONG_MAX / 4 in 32-bit units reads the whole value, and True deletes it once read.
  if (XGetWindowProperty(d, reader_window, a.property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                         &count, &after, &data) != Success)
    return false;
  const HostClipboardAtoms atoms = protocol_atoms(a);
  bool more = host_clipboard_value_take(atoms, false, type, format, count, data, out);
  if (data) XFree(data);
  // The delete above asked for the first piece; an empty piece ends the text.
  while (more) {
    got = reader_wait(&ev, end, [&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == reader_window && e.xproperty.atom == a.property &&
             e.xproperty.state == PropertyNewValue;
    });
    if (!got) return false;
    data = nullptr;
    if (XGetWindowProperty(d, reader_window, a.property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success)
      return false;
    more = host_clipboard_value_take(atoms, true, type, format, count, data, out);
    if (data) XFree(data);
  }
  return true;
}

}  // namespace

bool host_clipboard_get(std::string* utf8, int32_t timeout_ms) {
  utf8->clear();
  if (!ensure_connected()) return false;
  std::lock_guard<std::mutex> rlock(reader_mutex);
  Display* d = reader_display;
  // No owner: an empty clipboard, which is still a success.
  if (XGetSelectionOwner(d, reader_atoms.clipboard) == None) return true;
  // A timeout of 0 or less ends at once, though events already queued are still looked at.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  if (reader_convert(reader_atoms.utf8, utf8, end)) return true;
  // A failed UTF8_STRING read may leave part of the text behind, so it is dropped before STRING is
  // asked for.
  utf8->clear();
  std::string latin1;
  // STRING holds Latin-1, which is converted to UTF-8 for the caller.
  if (!reader_convert(XA_STRING, &latin1, end)) return false;
  *utf8 = host_clipboard_utf8_from_latin1(latin1);
  return true;
}
