// The frame ring and the frame builder's shared words: data only. The
// builder (frame_builder.h) fills the ring's slots; the display callback
// takes them to the window; the redisplay timer and the hardware layer read
// its serials; the mouse reads the page size the builder looked at last.
//
// Threads. Slot states change hands between the builder and the display
// callback through compare-and-swap on the state word: the builder claims
// 1 -> 2 and 3 -> 2 and ends 2 -> 3 (release: the pixels, size and serial
// are visible before a reader that acquires state 3) or 2 -> 1; the display
// moves 3 -> 4 and 3/4 -> 1 (frame_ring_choose_for_display does it for the
// callback). Whichever CAS lands first owns the slot, so the builder never
// writes a slot that the display has taken to the screen.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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

// ---- state words --------------------------------------------------------------------------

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
