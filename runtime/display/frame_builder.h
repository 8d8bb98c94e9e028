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
//     compare-and-swap on the state word (frame_state.h).
//   - The shown page's cells, cursor, pixels and palette are read without a
//     lock while the program thread writes them (a frame may show a
//     half-printed text). The record reaches them only through the shared
//     types (SharedMem, SharedWord: shared_words.h), so both sides load and
//     store them with relaxed atomic accesses; on a mode-10 page the builder
//     also stores palette entries 0-3 that way.
//     Each cell or pixel is read once per build, and the compare copies
//     record exactly what was drawn, so the next build repairs a frame that
//     caught the page halfway through a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/display/frame_state.h"
#include "runtime/screen/frame_handshake.h"

// ---- the frame ring (its records: frame_state.h) ---------------------------------------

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
// frame_handshake.h (shared with the screen statements); frame_force and
// frame_pixel_size: see frame_state.h.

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
