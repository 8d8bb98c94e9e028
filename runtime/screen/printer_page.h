// The printer page: output for the printer is composed on a page image with
// the text output engine and handed to the printer output when the page is
// full, on a form feed, after 10 seconds without printing, and at the end of
// the program.
//
// The page is a program image of 640 x 960 pixels in mode 13 (256 colours,
// default VGA palette) with font 16, so 80 columns by 60 rows, foreground 0
// on background 15 and print region rows 1 to 60. It is made by the first
// print to the printer. The printer head column and the printer width (the
// width statement for the printer) are kept here and reach the engine through
// print_links.
//
// Threads. The program thread prints; the event thread hands a page over
// that has waited 10 seconds (printer_page_expire). Both go through one
// mutex: a print holds it for its whole run (and so waits while an expiry
// holds it), and the expiry only tries it, so it skips a round while a print
// runs. The event thread never writes the page: it hands it over and marks it
// for wiping; the program thread wipes it (colour 15, cursor home) before the
// page is next used. The page's record and pixels therefore have one writer.
//
// The page's image can be freed behind this module's back (the program reset
// frees every program image). The page keeps the image's memory lock as a
// validity token; a freed or reused slot fails the check and the next print
// makes a new page instead of writing through the stale handle.
#pragma once

#include <atomic>
#include <cstdint>

struct StringDescriptor;
struct MemLock;

constexpr int32_t PRINTER_PAGE_WIDTH = 640;
constexpr int32_t PRINTER_PAGE_HEIGHT = 960;
constexpr int32_t PRINTER_PAGE_MODE = 13;
constexpr int32_t PRINTER_PAGE_ROWS = 60;
constexpr uint32_t PRINTER_PAGE_PAPER = 15;  // background and wipe colour
constexpr uint32_t PRINTER_PAGE_INK = 0;     // foreground
constexpr double PRINTER_PAGE_IDLE_SECONDS = 10.0;

// The one printer page.
struct PrinterPage {
  std::atomic<int32_t> image_handle;      // the page image's handle (negated slot), 0 until made
  std::atomic<int32_t> printing;          // 1 while the program thread prints onto the page
  std::atomic<double> last_print_time;    // seconds since midnight (time_seconds, 0.001) of the latest print
  std::atomic<int32_t> dirty;             // 1 while the page holds output not yet handed over
  std::atomic<int32_t> busy;              // 1 while the event thread examines or hands over the page
  std::atomic<int32_t> wipe_due;          // 1 after an expiry hand-over: wipe before the next use
  int32_t column;                         // printer head column, 1-based (program thread)
  int32_t width;                          // printer width 1..255 (program thread)
  MemLock* token_lock;                    // the page image's memory lock when it was made
  uint64_t token_id;                      // and that lock's id
};

extern PrinterPage printer_page;

// The page goes to the printer output through
// screen_hooks.printer_page_output (screen_hooks.h).

// ---- statements ----------------------------------------------------------------------------

// The print statement to the printer: prints a string on the printer page
// (newline = 1 ends the line afterwards), making the page first when needed.
// The destination is left as it was. Temporaries are not consumed.
void printer_print_string(StringDescriptor* text, int32_t newline);
// The same for raw bytes.
void printer_print_bytes(const uint8_t* text, int32_t length, int32_t newline);

// The printer column function: the printer head column for n from 0 to 3;
// any other n gives error 5 and 0.
int32_t printer_column_get(int32_t n);

// The printer width (width statement, kind 2; the statement checks 1..255).
void printer_width_set(int32_t columns);

// ---- the event thread and the end of the program ----------------------------------------

// One round of the event thread's printer step, with now in seconds since
// midnight (time_seconds with accuracy 0.001). Unless a print is in progress:
// marks the page busy; when it is dirty and |now - last print time| >= 10
// seconds hands it over, marks it clean and due for wiping; clears busy.
// Answers true when the page was handed over.
bool printer_page_expire(double now_seconds);

// The shutdown's hand-over: a dirty page goes to the printer output once
// more (not wiped). Answers true when it was handed over.
bool printer_page_final_handover();

// For the program reset, before it frees the program images: hands a dirty
// page over and frees the page image; the next print makes a new page.
void printer_page_release();

// ---- set-up ---------------------------------------------------------------------------------

// Forgets the page (without freeing an image: call after image_table_init),
// puts the column to 1 and the width to 80, and installs the printer entries
// of print_links and the printer-width hook of the width statement. The
// output hook is left as installed.
void printer_page_init();
