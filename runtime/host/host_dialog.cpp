// The message box on X11: a small dialog window of its own on a connection of
// its own, run to its answer on the calling thread.
//
// It is drawn with Xlib in this process rather than by a forked child: a
// child forked from this multi-threaded process would inherit Xlib's global
// lock in whatever state another thread left it and could wait on it for
// ever, so the dialog would never appear. Xlib is thread-safe here
// (XInitThreads runs first thing at start-up).
#include "runtime/host/host_dialog.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/host/host.h"

namespace {

struct DialogButton {
  const char* label;
  int answer;
  int x, y, width, height;
};

struct Dialog {
  Display* display;
  Window window;
  GC gc;
  XFontStruct* font;
  bool font_loaded;  // XLoadQueryFont's (else the server's default, by XQueryFont)
  Atom delete_window;
  std::vector<std::string> lines;
  std::vector<DialogButton> buttons;
  int focused;        // index of the button Return chooses
  int escape_answer;  // what Escape and the close button answer
  int line_height;
  int margin;
  unsigned long paper, ink, shade;
};

constexpr int BUTTON_WIDTH = 80;
constexpr int BUTTON_HEIGHT = 26;

// Splits on '\n' and drops every '\r', so "a\r\nb" gives the lines "a" and "b"; null or empty text
// still gives one empty line, so the layout always has at least one line's height.
std::vector<std::string> split_lines(const char* text) {
  std::vector<std::string> lines(1);
  for (const char* p = text ? text : ""; *p; p++) {
    if (*p == '\n') lines.emplace_back();
    else if (*p != '\r') lines.back() += *p;
  }
  return lines;
}

int text_width(const Dialog& d, const std::string& s) {
  return XTextWidth(d.font, s.c_str(), int(s.size()));
}

// Repaints the whole window every time: the background, then the lines one line height apart from
// the top margin, then each button as a shaded box with a border. The focused button gets a second
// rectangle 2 pixels inside.
void draw(Dialog& d) {
  XWindowAttributes attributes;
  XGetWindowAttributes(d.display, d.window, &attributes);
  XSetForeground(d.display, d.gc, d.paper);
  XFillRectangle(d.display, d.window, d.gc, 0, 0, unsigned(attributes.width), unsigned(attributes.height));
  XSetForeground(d.display, d.gc, d.ink);
  int y = d.margin + d.font->ascent;
  for (const std::string& line : d.lines) {
    XDrawString(d.display, d.window, d.gc, d.margin, y, line.c_str(), int(line.size()));
    y += d.line_height;
  }
  for (size_t i = 0; i < d.buttons.size(); i++) {
    const DialogButton& b = d.buttons[i];
    XSetForeground(d.display, d.gc, d.shade);
    XFillRectangle(d.display, d.window, d.gc, b.x, b.y, unsigned(b.width), unsigned(b.height));
    XSetForeground(d.display, d.gc, d.ink);
    XDrawRectangle(d.display, d.window, d.gc, b.x, b.y, unsigned(b.width), unsigned(b.height));
    if (int(i) == d.focused)
      XDrawRectangle(d.display, d.window, d.gc, b.x + 2, b.y + 2, unsigned(b.width - 4), unsigned(b.height - 4));
    std::string label = b.label;
    int tx = b.x + (b.width - text_width(d, label)) / 2;
    // Centres the label vertically by its baseline; with a height of 26, an ascent of 11 and a
    // descent of 2, the baseline sits (26 + 11 - 2) / 2 = 17 pixels below the button's top.
    int ty = b.y + (b.height + d.font->ascent - d.font->descent) / 2;
    XDrawString(d.display, d.window, d.gc, tx, ty, label.c_str(), int(label.size()));
  }
  XFlush(d.display);
}

// Runs the dialog's events until it has an answer.
int run(Dialog& d) {
  for (;;) {
    XEvent ev;
    XNextEvent(d.display, &ev);
    switch (ev.type) {
      case Expose:
        // Only the last Expose of a series (count 0) repaints, since draw paints the whole window
        // anyway.
        if (ev.xexpose.count == 0) draw(d);
        break;
      case MapNotify:
        // Focus is asked for only once the window is mapped, because X refuses focus to a window
        // that is not viewable.
        XSetInputFocus(d.display, d.window, RevertToParent, CurrentTime);
        break;
      case KeyPress: {
        KeySym key = XLookupKeysym(&ev.xkey, 0);
        // Return, keypad Enter and space choose the focused button; y and n answer only when there
        // are two buttons, which dialog_open makes Yes and No.
        if (key == XK_Return || key == XK_KP_Enter || key == XK_space) return d.buttons[size_t(d.focused)].answer;
        if (key == XK_Escape) return d.escape_answer;
        if (d.buttons.size() > 1 && (key == XK_y || key == XK_Y)) return HOST_ANSWER_YES;
        if (d.buttons.size() > 1 && (key == XK_n || key == XK_N)) return HOST_ANSWER_NO;
        if (key == XK_Tab || key == XK_Left || key == XK_Right) {
          // Tab, Left and Right all move the focus forward and wrap around; with one button it
          // stays on it.
          d.focused = (d.focused + 1) % int(d.buttons.size());
          draw(d);
        }
        break;
      }
      case ButtonPress:
        // A click counts only inside a button's rectangle (its right and bottom edges excluded);
        // clicks anywhere else are ignored.
        for (const DialogButton& b : d.buttons)
          if (ev.xbutton.x >= b.x && ev.xbutton.x < b.x + b.width && ev.xbutton.y >= b.y &&
              ev.xbutton.y < b.y + b.height)
            return b.answer;
        break;
      case ClientMessage:
        // The window manager's close button arrives as WM_DELETE_WINDOW, registered in
        // dialog_open, and answers as Escape does.
        if (Atom(ev.xclient.data.l[0]) == d.delete_window) return d.escape_answer;
        break;
      default:
        break;
    }
  }
}

unsigned long named_colour(Display* display, int screen, const char* name, unsigned long fallback) {
  XColor exact, shown;
  // The pixel returned is the colour the screen can show, which may differ from the exact named
  // one; paper and shade fall back to white when no cell can be allocated.
  if (XAllocNamedColor(display, DefaultColormap(display, screen), name, &shown, &exact)) return shown.pixel;
  return fallback;
}

// Opens the dialog's connection and maps its window; false when there is no
// display or no font.
bool dialog_open(Dialog& d, const char* text, const char* title, uint32_t style) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int screen = DefaultScreen(display);
  d.display = display;
  d.font = XLoadQueryFont(display, "fixed");
  d.font_loaded = d.font != nullptr;
  // Without the "fixed" font, the default GC's font is queried by id instead; that one is only
  // font information, so font_loaded stays false, the GC keeps its font, and it is later freed
  // with XFreeFontInfo.
  if (!d.font) d.font = XQueryFont(display, XGContextFromGC(DefaultGC(display, screen)));
  if (!d.font) {
    // Every failure after XOpenDisplay closes the connection, so a false return leaves nothing
    // open.
    XCloseDisplay(display);
    return false;
  }
  d.lines = split_lines(text);
  d.margin = 16;
  d.line_height = d.font->ascent + d.font->descent + 2;
  d.paper = named_colour(display, screen, "gray90", WhitePixel(display, screen));
  d.shade = named_colour(display, screen, "gray80", WhitePixel(display, screen));
  d.ink = BlackPixel(display, screen);
  // Only the low four style bits choose the buttons; any value there other than yes/no gives a
  // single OK.
  if ((style & 0xF) == HOST_MB_YESNO) {
    d.buttons = {{"Yes", HOST_ANSWER_YES, 0, 0, 0, 0}, {"No", HOST_ANSWER_NO, 0, 0, 0, 0}};
    d.escape_answer = HOST_ANSWER_NO;
  } else {
    d.buttons = {{"OK", HOST_ANSWER_OK, 0, 0, 0, 0}};
    d.escape_answer = HOST_ANSWER_OK;
  }

  int text_w = 0;
  for (const std::string& line : d.lines) text_w = std::max(text_w, text_width(d, line));
  // Buttons are 12 pixels apart. With two buttons, 2 * 80 + 12 = 172; a text 100 wide gives
  // max(172, 100) + 32 = 204, raised to the 240 minimum. The buttons then start at (240 - 172) / 2
  // = 34.
  int buttons_w = int(d.buttons.size()) * BUTTON_WIDTH + (int(d.buttons.size()) - 1) * 12;
  int width = std::max(std::max(text_w, buttons_w) + 2 * d.margin, 240);
  int text_h = int(d.lines.size()) * d.line_height;
  // Margins above the text, between the text and the buttons, and below them. With one line of
  // height 15, 16 + 15 + 16 + 26 + 16 = 89, and the buttons sit at 89 - 16 - 26 = 47.
  int height = d.margin + text_h + d.margin + BUTTON_HEIGHT + d.margin;
  int bx = (width - buttons_w) / 2;
  for (DialogButton& b : d.buttons) {
    b.x = bx;
    b.y = height - d.margin - BUTTON_HEIGHT;
    b.width = BUTTON_WIDTH;
    b.height = BUTTON_HEIGHT;
    bx += BUTTON_WIDTH + 12;
  }

  // The window is centred on the screen. The size hints below repeat that position and make the
  // minimum and maximum size equal, so the window manager cannot resize it away from this layout.
  int x = (DisplayWidth(display, screen) - width) / 2;
  int y = (DisplayHeight(display, screen) - height) / 2;
  XSetWindowAttributes attributes{};
  attributes.background_pixel = d.paper;
  attributes.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask;
  d.window = XCreateWindow(display, RootWindow(display, screen), x, y, unsigned(width), unsigned(height), 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);

  // Title: WM_NAME (Latin-1 text) and _NET_WM_NAME (UTF-8).
  const char* name = title ? title : "";
  XStoreName(display, d.window, name);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, d.window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name), int(strlen(name)));
  XClassHint class_hint{const_cast<char*>("ovrinos-dialog"), const_cast<char*>("OvrinosDialog")};
  XSetClassHint(display, d.window, &class_hint);
  Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  Atom dialog_type = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(display, d.window, type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dialog_type), 1);
  // The above-others state is set as a property before the window is mapped, so the window manager
  // sees it from the start.
  if (style & HOST_MB_SYSTEMMODAL) {
    Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(display, d.window, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&above), 1);
  }
  XSizeHints* hints = XAllocSizeHints();
  if (hints) {
    hints->flags = PPosition | PMinSize | PMaxSize;
    hints->x = x;
    hints->y = y;
    hints->min_width = hints->max_width = width;
    hints->min_height = hints->max_height = height;
    XSetWMNormalHints(display, d.window, hints);
    XFree(hints);
  }
  d.delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, d.window, &d.delete_window, 1);

  d.gc = XCreateGC(display, d.window, 0, nullptr);
  if (d.font_loaded) XSetFont(display, d.gc, d.font->fid);
  XMapRaised(display, d.window);
  XFlush(display);
  return true;
}

}  // namespace

// Returns -1 when there is no display or no font; otherwise it blocks until the user answers. The
// GC, window and font are freed before XCloseDisplay, since freeing them needs the open
// connection.
int host_x11_message_box(const char* text, const char* title, uint32_t style) {
  Dialog d{};
  if (!dialog_open(d, text, title, style)) return -1;
  Display* display = d.display;
  int answer = run(d);

  XFreeGC(display, d.gc);
  XDestroyWindow(display, d.window);
  if (d.font_loaded) XFreeFont(display, d.font);
  else XFreeFontInfo(nullptr, d.font, 0);
  XCloseDisplay(display);
  return answer;
}
