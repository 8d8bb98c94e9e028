// Image-to-image transfer with scaling (the put-image statement).
//
// image_put_scaled copies a rectangle of one image onto a rectangle of
// another. Each rectangle is given in its own image's coordinates by up to
// two corners, any of which may be missing or relative. Equal sizes copy
// pixel for pixel; other sizes resample by nearest pixel. Reversed corners
// mirror the picture. Both rectangles are clipped to their images (not to
// their views). Palette sources skip their clear colour; 32-bit images blend
// unless either has blending off; a palette source onto a 32-bit image
// stores its palette entries. When the source is a hardware image nothing is
// drawn here: a render command of kind 1 (image quad) is queued for the
// window thread instead.
//
// Unlike the other statements the transfer runs even while an error is
// pending. When source and destination are the same image the source is
// read from a private copy of its pixels (never through a new image handle).
//
// Coordinates that cannot become pixels (NaN, beyond the 32-bit range) turn
// into the rounding helper's pattern 0x80000000, far outside every image;
// all extents and clipping run in 64-bit arithmetic, and every sample is
// checked against the source before a row is drawn, so no read or write
// leaves either image.
//
// Program thread only.
#pragma once

#include <cstdint>

struct ImageRecord;

// Given-argument bits of image_put_scaled.
enum : uint32_t {
  PUT_DEST_FIRST = 0x1,             // destination (x1, y1) given
  PUT_DEST_FIRST_RELATIVE = 0x2,    // ... relative to the destination's graphics cursor
  PUT_DEST_SECOND = 0x4,            // destination (x2, y2) given
  PUT_SOURCE_HANDLE = 0x8,          // source handle given
  PUT_DEST_SECOND_RELATIVE = 0x10,  // destination (x2, y2) relative to (x1, y1)
  PUT_DEST_HANDLE = 0x20,           // destination handle given
  PUT_SOURCE_FIRST = 0x40,          // source (x1, y1) given
  PUT_SMOOTH = 0x80,                // smoothing (hardware transfers only)
  PUT_SOURCE_FIRST_RELATIVE = 0x100,// source (x1, y1) relative to the source's graphics cursor
  PUT_SOURCE_SECOND = 0x200,        // source (x2, y2) given
  PUT_SOURCE_SECOND_RELATIVE = 0x400,// source (x2, y2) relative to source (x1, y1)
};

// The statement. Handles: a negative handle is a program image (error 258
// when its slot is beyond the table or not in use), 0 and up a screen page
// (made when needed); not given: image_source / image_dest. A hardware
// source queues a command; its destination is a hardware image (negative,
// error 258 when it is none) or hardware layer 0 or 1 (the value 0 or -1 in
// the command; above 1: error 5). Errors 5: text source or destination, a
// 32-bit source onto a palette destination, a first source corner given
// without either second corner.
void image_put_scaled(double dx1, double dy1, double dx2, double dy2, int32_t source_handle,
                      int32_t dest_handle, double sx1, double sy1, double sx2, double sy2,
                      uint32_t given);

// The record of a statement's image handle, for this transfer and the
// triangle statements: a negative handle is a program image (error 258 when
// its slot is beyond the table or not in use), 0 and up a screen page made
// when needed (error 5 above the last page number, 7 when it cannot be
// made). Null after an error. Does not look at error_pending: the transfer
// runs regardless.
ImageRecord* transfer_image_of_handle(int32_t handle);

// ---- the copying itself (also for tests and benchmarks) ---------------------------------------

// The rectangles of one copy in pixels, as the statement has completed them
// (corners in any order; reversed pairs mirror). 64-bit, so that a view
// origin added to a far corner cannot wrap around.
struct TransferRect {
  int64_t dx1, dy1, dx2, dy2;
  int64_t sx1, sy1, sx2, sy2;
};

// Copies pixel for pixel (the two rectangles have equal extents), mirrored
// and clipped to both images.
void transfer_unscaled(const ImageRecord* source, ImageRecord* dest,
                       const TransferRect& r);

// Resamples the source rectangle onto the destination rectangle by nearest
// pixel, mirrored and clipped to both images.
void transfer_scaled(const ImageRecord* source, ImageRecord* dest,
                     const TransferRect& r);
