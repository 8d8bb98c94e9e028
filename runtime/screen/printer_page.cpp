// The printer page (see printer_page.h).
#include "runtime/screen/printer_page.h"

#include <cmath>
#include <mutex>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/timing.h"
#include "runtime/screen/font_statement.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_hooks.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "runtime/screen/text_screen.h"

PrinterPage printer_page = {};

namespace {

// Held by a print for its whole run and by the event thread's expiry; the
// printing and busy words are set only while it is held.
std::mutex printer_page_mutex;


inline int32_t page_slot_now() { return -printer_page.image_handle.load(std::memory_order_relaxed); }

// True while the page image is the one this module made: its slot is in use
// and still carries the memory lock it had when it was made (a freed slot is
// zeroed; a reused one gets a new lock id). Reads only the record, so the
// event thread may ask too.
bool page_valid() {
  int32_t slot = page_slot_now();
  if (slot <= 1 || printer_page.token_id == 0) return false;
  const ImageRecord* r = image_record(slot);
  return r && r->in_use && r->mem_lock == printer_page.token_lock &&
         r->lock_id == printer_page.token_id;
}

void page_forget() {
  printer_page.image_handle.store(0, std::memory_order_relaxed);
  printer_page.dirty.store(0, std::memory_order_relaxed);
  printer_page.wipe_due.store(0, std::memory_order_relaxed);
  printer_page.token_lock = nullptr;
  printer_page.token_id = 0;
}

// Hands the page to the printer output and marks it clean. The mutex is held.
void page_handover() {
  int32_t handle = printer_page.image_handle.load(std::memory_order_relaxed);
  if (handle != 0 && screen_hooks.printer_page_output) screen_hooks.printer_page_output(handle);
  printer_page.dirty.store(0, std::memory_order_relaxed);
}

// Makes the page and selects it as destination; answers its slot, 0 on
// failure (an error is then pending). The mutex is held.
int32_t page_make() {
  int32_t handle = image_new(PRINTER_PAGE_WIDTH, PRINTER_PAGE_HEIGHT, PRINTER_PAGE_MODE, 1);
  if (handle == -1) {
    error_raise(ERR_OUT_OF_MEMORY);
    return 0;
  }
  if (handle >= 0) return 0;
  int32_t slot = -handle;
  image_select_dest(slot);
  screen_clear(0, PRINTER_PAGE_PAPER, SCREEN_CLEAR_COLOUR);
  font_set(16, 0, 0);
  color_set(PRINTER_PAGE_INK, PRINTER_PAGE_PAPER, 0, COLOR_FG_GIVEN | COLOR_BG_GIVEN);
  text_region_set(1, PRINTER_PAGE_ROWS, 1);
  mem_block_of_image(handle, 1);  // gives the record the memory lock used as validity token
  ImageRecord* r = image_record(slot);
  if (error_is_pending() || !r->mem_lock || r->lock_id == 0) {
    image_release(slot);
    return 0;
  }
  printer_page.token_lock = r->mem_lock;
  printer_page.token_id = r->lock_id;
  printer_page.image_handle.store(handle, std::memory_order_relaxed);
  printer_page.dirty.store(0, std::memory_order_relaxed);
  printer_page.wipe_due.store(0, std::memory_order_relaxed);
  return slot;
}

// Wipes the page after an expiry hand-over: colour 15 everywhere, cursor
// home. The page is the destination and the mutex is held.
void page_wipe_if_due() {
  if (!printer_page.wipe_due.load(std::memory_order_relaxed)) return;
  printer_page.wipe_due.store(0, std::memory_order_relaxed);
  screen_clear(0, PRINTER_PAGE_PAPER, SCREEN_CLEAR_COLOUR);
}

// Selects the page as destination, making it when it does not exist or its
// image has been freed, and wipes it when an expiry asked for that. Answers
// the slot, 0 when it could not be made. The mutex is held.
int32_t page_select() {
  if (printer_page.image_handle.load(std::memory_order_relaxed) != 0 && !page_valid()) page_forget();
  if (printer_page.image_handle.load(std::memory_order_relaxed) == 0) return page_make();
  int32_t slot = page_slot_now();
  image_select_dest(slot);
  page_wipe_if_due();
  return slot;
}

// True when the page shows nothing: every pixel paper-coloured and the
// cursor home without a pending wrap (a line feed already moved the paper).
bool page_blank(const ImageRecord* r) {
  if (r->cursor_col.load() != 1 || r->cursor_row.load() != r->region_top ||
      r->pending_wrap.load() != 0)
    return false;
  const size_t n = image_pixel_bytes(r);
  // Plain loads on the page, a program image (image_pixels_visit): this
  // thread is its one writer.
  return image_pixels_visit(r, [&](auto pixels) {
    for (size_t i = 0; i < n; ++i)
      if (pixels.load(i) != PRINTER_PAGE_PAPER) return false;
    return true;
  });
}

// Hand-overs made by the engine during the current print (page full, form
// feed). Program thread, mutex held.
int32_t handovers_in_print = 0;

// ---- the engine's side of the page (print_links), program thread ------------------------
//
// Dirty marks and hand-overs come from inside a print (the mutex is held);
// the page-slot query comes from the column functions, outside a print.

void link_mark_dirty() { printer_page.dirty.store(1, std::memory_order_relaxed); }

void link_handover() {
  page_handover();
  ++handovers_in_print;
}

// The page for the column and space functions of print items: made (by
// printing an empty text) when it does not exist, wiped when due.
int32_t link_page_slot() {
  if (error_is_pending()) return 0;
  bool exists;
  {
    std::lock_guard<std::mutex> hold(printer_page_mutex);
    exists = printer_page.image_handle.load(std::memory_order_relaxed) != 0 && page_valid();
    if (exists && printer_page.wipe_due.load(std::memory_order_relaxed)) {
      int32_t saved = image_dest_slot;
      image_select_dest(page_slot_now());
      page_wipe_if_due();
      image_select_dest(saved);
    }
  }
  if (!exists) printer_print_bytes(nullptr, 0, 0);
  return printer_page.image_handle.load(std::memory_order_relaxed) != 0 ? page_slot_now() : 0;
}

}  // namespace

// ---- statements --------------------------------------------------------------------------

void printer_print_bytes(const uint8_t* text, int32_t length, int32_t newline) {
  if (error_is_pending()) return;
  // Waits here while the event thread examines or hands over the page.
  std::lock_guard<std::mutex> hold(printer_page_mutex);
  printer_page.printing.store(1, std::memory_order_relaxed);
  int32_t saved = image_dest_slot;
  if (page_select() != 0) {
    printer_page.dirty.store(1, std::memory_order_relaxed);
    printer_page.last_print_time.store(time_seconds(0.001, 1), std::memory_order_relaxed);
    int32_t active = print_printer_active;
    print_printer_active = 1;
    handovers_in_print = 0;
    print_bytes(text, length, newline);
    print_printer_active = active;
    // A hand-over in the middle of the text marks the page clean, but what
    // followed it is on the new page and must still reach the printer.
    if (handovers_in_print && !page_blank(image_dest))
      printer_page.dirty.store(1, std::memory_order_relaxed);
    handovers_in_print = 0;
  }
  image_select_dest(saved);
  printer_page.printing.store(0, std::memory_order_relaxed);
}

void printer_print_string(StringDescriptor* text, int32_t newline) {
  if (error_is_pending()) return;
  if (!text) {
    printer_print_bytes(nullptr, 0, newline);
    return;
  }
  printer_print_bytes(text->data, text->length, newline);
}

int32_t printer_column_get(int32_t n) {
  if (error_is_pending()) return 0;
  if (n < 0 || n > 3) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  return printer_page.column;
}

void printer_width_set(int32_t columns) {
  if (columns < 1) columns = 1;
  if (columns > 255) columns = 255;
  printer_page.width = columns;
}

// ---- event thread and end of program ----------------------------------------------------

bool printer_page_expire(double now_seconds) {
  std::unique_lock<std::mutex> hold(printer_page_mutex, std::try_to_lock);
  if (!hold.owns_lock()) return false;  // a print is in progress: next round
  printer_page.busy.store(1, std::memory_order_relaxed);
  bool handed = false;
  if (printer_page.dirty.load(std::memory_order_relaxed) &&
      std::fabs(now_seconds - printer_page.last_print_time.load(std::memory_order_relaxed)) >=
          PRINTER_PAGE_IDLE_SECONDS) {
    if (page_valid()) {
      page_handover();
      printer_page.wipe_due.store(1, std::memory_order_relaxed);
      handed = true;
    } else {
      printer_page.dirty.store(0, std::memory_order_relaxed);
    }
  }
  printer_page.busy.store(0, std::memory_order_relaxed);
  return handed;
}

bool printer_page_final_handover() {
  std::lock_guard<std::mutex> hold(printer_page_mutex);
  if (!printer_page.dirty.load(std::memory_order_relaxed) || !page_valid()) return false;
  page_handover();
  return true;
}

void printer_page_release() {
  std::lock_guard<std::mutex> hold(printer_page_mutex);
  if (printer_page.image_handle.load(std::memory_order_relaxed) == 0) return;
  if (page_valid()) {
    if (printer_page.dirty.load(std::memory_order_relaxed)) page_handover();
    int32_t slot = page_slot_now();
    if (slot == image_dest_slot) image_select_dest(image_display_slot.load());
    if (slot == image_source_slot) image_select_source(image_display_slot.load());
    image_release(slot);
  }
  page_forget();
}

// ---- set-up ---------------------------------------------------------------------------------

void printer_page_init() {
  std::lock_guard<std::mutex> hold(printer_page_mutex);
  page_forget();
  printer_page.printing.store(0, std::memory_order_relaxed);
  printer_page.busy.store(0, std::memory_order_relaxed);
  printer_page.last_print_time.store(0.0, std::memory_order_relaxed);
  printer_page.column = 1;
  printer_page.width = 80;
  print_links.printer_column = &printer_page.column;
  print_links.printer_width = &printer_page.width;
  print_links.printer_mark_dirty = link_mark_dirty;
  print_links.printer_handover = link_handover;
  print_links.printer_page_slot = link_page_slot;
  screen_printer_width_hook = printer_width_set;
}
