// The software frame builder and the frame ring.
//
// The shown page (image_display) is turned into a 32-bit frame, 0xAARRGGBB
// per pixel, row after row, in one of the three slots of frame_ring; the
// display callback (display.h, window thread) puts the newest ready frame on
// the window. The builder runs on the event thread every second turn while
// auto_display is non-zero, or on the program thread through the display
// statements below while it is 0. It avoids work: a frame equal to the
// previous one is not built, and text pages redraw only the cells whose
// drawing changed. For that each slot remembers the text page its pixels
// show (cells, palette, font, blink and cursor); a frame built into a slot
// that holds an older frame of the same page redraws the cells that differ
// from that frame, otherwise it starts from a copy of the previous frame
// (when that has the same size) or draws every cell. Every call that gets
// as far as choosing a slot, built or skipped, takes the next frame serial:
// the clock that stamps and releases the queued render commands of the
// hardware layer.
//
// Threads:
//   - One builder at a time: frame_build holds frame_build_mutex for the
//     whole build, so the program thread's explicit frames wait for a build
//     the event thread has started (and the other way round).
//   - Slot states change hands with the display callback through
//     compare-and-swap on the state word: the builder claims 1 -> 2 and
//     3 -> 2 and ends 2 -> 3 (release: the pixels, size and serial are
//     visible before a reader that acquires state 3) or 2 -> 1; the display
//     moves 3 -> 4 and 3/4 -> 1 (frame_ring_choose_for_display does it for
//     the callback). Whichever CAS lands first owns the slot, so the builder
//     never writes a slot that the display has taken to the screen.
//   - The shown page's cells, cursor, pixels and palette are read without a
//     lock while the program thread writes them (a frame may show a
//     half-printed text), with relaxed atomic loads (shared_words.h); the
//     program thread stores cells and cursor with relaxed atomic stores.
//     Each cell or pixel is read once per build, and the compare copies
//     record exactly what was drawn, so the next build repairs a frame that
//     caught the page halfway through a change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/screen/frame_handshake.h"

// ---- the frame ring ---------------------------------------------------------------------

// States of a DisplayFrame slot.
enum FrameSlotState : int32_t {
  FRAME_SLOT_FREE = 1,
  FRAME_SLOT_BUILDING = 2,  // owned by the builder
  FRAME_SLOT_READY = 3,     // finished, not yet shown
  FRAME_SLOT_ON_SCREEN = 4, // taken by the display callback
};

constexpr int32_t FRAME_RING_SLOTS = 3;
// Serials whose row changes the ring remembers (see FrameRing::row_changes).
constexpr int32_t FRAME_ROW_HISTORY = 64;

// One slot of the ring. pixels, width, height and capacity belong to
// whoever holds the slot: the builder in state 2, the display callback in
// state 4; in state 3 they are read-only for both. state and order may be
// read by anyone at any time.
struct DisplayFrame {
  std::atomic<int32_t> state;  // FrameSlotState
  std::atomic<int64_t> order;  // the frame serial of the slot's frame
  uint32_t* pixels;            // width x height pixels 0xAARRGGBB, grown, never shrunk
  int32_t width;               // pixels
  int32_t height;
  size_t capacity;             // bytes of the pixel buffer
};

struct FrameRing {
  DisplayFrame slots[FRAME_RING_SLOTS];
  // The serial the next frame will take (starts at 1). Render commands are
  // stamped with its value when they are queued.
  std::atomic<int64_t> next_serial;
  // The serial of the last frame the builder finished, built or skipped.
  std::atomic<int64_t> latest_ready_serial;
  // Written by the display callback: the serial it presented last.
  std::atomic<int64_t> last_presented_serial;
  // Set by every build that reaches its end (and while the window is hidden);
  // cleared by display_frame_wait.
  std::atomic<int32_t> frame_done;
  // What each serial changed, so that the display redraws the rows that
  // differ without comparing pixels: entry serial % FRAME_ROW_HISTORY holds
  // the serial's low 32 bits and the first and last pixel row where the
  // frame of that serial differs from the frame of the serial before it (a
  // skipped serial shows the frame before: no rows). Written by the builder
  // before the serial is published; read through frame_rows_changed_between.
  std::atomic<uint64_t> row_changes[FRAME_ROW_HISTORY];
};

extern FrameRing frame_ring;

// The display callback's side of the ring (window thread): finds the last
// slot on screen and the ready slot with the greatest serial above the
// on-screen serial (or above 0). When such a ready slot exists it is moved
// to the screen (3 -> 4) and every older ready or on-screen slot is freed;
// *newly_chosen is then true. Otherwise the on-screen slot stays chosen
// (*newly_chosen false). Answers the chosen slot index, -1 when there is
// none. The chosen slot's pixels, width and height may be read until the
// next call.
int32_t frame_ring_choose_for_display(bool* newly_chosen);

// The builder's side (and tests that put frames in the ring by hand): the
// frame of `serial` differs from the frame of the serial before it in pixel
// rows first..last; first > last: in none; first < 0: not known (the display
// then compares pixels).
void frame_row_change_record(int64_t serial, int32_t first, int32_t last);

// The display's side: the pixel rows where the frame of serial `to` may
// differ from the frame of serial `from` (from <= to; first > last when in
// none), the union of what was recorded for the serials after `from` up to
// `to`. False when the ring cannot tell: a serial in between is not known,
// or no longer remembered. Any thread.
bool frame_rows_changed_between(int64_t from, int64_t to, int32_t* first, int32_t* last);

// ---- state words --------------------------------------------------------------------------

// auto_display, screen_change_handshake and frame_previous_valid: see
// frame_handshake.h (shared with the screen statements).

// Build the next frame even when nothing changed (full-screen statements,
// Alt+Enter); cleared after every build.
extern std::atomic<int32_t> frame_force;

// Width and height in pixels of the page the builder looked at last (text
// pages: columns x font width by rows x font height). 640 x 400 until the
// first frame. Read by the mouse on the window thread.
struct alignas(8) FramePixelSize {
  int32_t width;
  int32_t height;
};
extern std::atomic<FramePixelSize> frame_pixel_size;

// Screen colours of mode 10 by blink phase (row 0 and row 1) and monochrome
// attribute code 0..8: row 0 = 0, 0, 0, grey, grey, grey, white, white,
// white; row 1 = three times 0, grey, white. The builder rewrites palette
// entries 0-3 of a mode 10 page from its entries 4-7 through this table.
extern const uint32_t mono_display_table[2][9];

// Held by frame_build for the whole build.
extern std::mutex frame_build_mutex;

// ---- set-up ----------------------------------------------------------------------------------

// Start-up (before any thread runs) and tests: frees the slots' pixel
// buffers and marks the three slots free (serial 0, no pixels, size 0);
// next serial 1, latest ready and last presented serial 0, frame-done 0;
// auto_display 1, handshake 0, frame_previous_valid 0, frame_force 0,
// frame_pixel_size 640 x 400; the compare copies emptied.
void frame_builder_init();

// ---- the builder ------------------------------------------------------------------------------

// Builds or skips one frame of the shown page: answers the handshake, picks
// a slot, takes the next serial and converts the page (32-bit pages copied,
// palette pages looked up, text pages drawn cell by cell with the built-in
// fonts, blink and cursor). Any thread; one build at a time.
void frame_build();

// The event thread's frame step: frame_build when auto_display is non-zero,
// tested again under the builder lock, so that a build never starts after
// the program has seen automatic display end.
void frame_build_auto();

// Asks the event thread for a frame at once, outside its frame turns (the
// line editor after it has echoed keys): the frame comes without waiting for
// the next turn, and the turns, the frame clock and the blink phases stay as
// they are. Any thread.
void frame_build_soon();
// Set by frame_build_soon; the event thread takes it.
extern std::atomic<int32_t> frame_build_requested;

// ---- the display statements (program thread) --------------------------------------------------

// -1 while auto_display is non-zero, else 0.
int32_t display_auto_get();

// auto_display := 1.
void display_auto_on();

// Shows one frame now: nothing while the window is hidden; with auto_display
// 0 builds it on the calling thread; otherwise asks the builder for one more
// frame (-1) and sleeps 1 ms at a time until it has written 0, so automatic
// display is off afterwards. Gives up when program_stop is set.
void display_frame_now();

// Waits for the next frame: with auto_display 0 builds it on the calling
// thread; otherwise clears the frame-done flag and sleeps 1 ms at a time
// until the builder sets it. Gives up when program_stop is set.
void display_frame_wait();
