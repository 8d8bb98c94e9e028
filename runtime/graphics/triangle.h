// Texture-mapped triangles and the depth-buffer mode.
//
// triangle_map maps a triangle of a source image onto a triangle of a
// destination image (affine texture mapping). A hardware source queues a
// render command of kind 4 (2-D) or 5 (3-D, with depth) for the window
// thread. Any other source is drawn here by a scan-line rasteriser in 16.16
// fixed point, 2-D only:
//
//   - a vertex's source coordinate s becomes u = trunc(s x 65536) + 32768,
//     so a whole coordinate addresses the middle of its texel. The range
//     test comes first, in double precision: beyond +-(16383 x 65536 +
//     32678), or NaN, is error 5;
//   - a vertex within 16/65536 of the source's edge, or outside it, turns on
//     wrapped addressing: the texel column and row are taken modulo the
//     source's size (a non-negative remainder). All three u (or v) are first
//     moved by a whole multiple of the source size towards it, and wrapping
//     is dropped again when that brings every vertex inside;
//   - destination vertices are whole pixels (rounded to nearest, ties to
//     even), -16383 .. 16383 (else error 5); no view or window applies;
//   - edges, spans and texture coordinates are stepped in 64-bit 16.16
//     values, and rows or columns outside the destination are skipped with
//     exact products (the source may be 65535 pixels wide: 65535 x 65536
//     does not fit 32 bits);
//   - with the option given (edge exclusion) every span leaves out its
//     right-most pixel and the triangle its bottom row.
// Direct addressing checks the first and last texel of each span; a span
// that stepping has carried past the source's edge is drawn with its texel
// coordinates held at the edge, so no read leaves the source.
//
// depth_buffer_mode_set sets the depth mode of a hardware image or of one of
// the two hardware layers, or queues a depth clear.
//
// Program thread only. Both statements return at once while an error is
// pending.
#pragma once

#include <cstdint>

struct ImageRecord;

// Given-argument bits of triangle_map.
enum : uint32_t {
  TRIANGLE_OPTION = 0x1,         // option given (software: edge exclusion)
  TRIANGLE_SOURCE_HANDLE = 0x2,  // source handle given
  TRIANGLE_Z1 = 0x4,             // z of vertex 1 given (any z makes the triangle 3-D)
  TRIANGLE_Z2 = 0x8,
  TRIANGLE_Z3 = 0x10,
  TRIANGLE_DEST_HANDLE = 0x20,   // destination handle given
  TRIANGLE_SMOOTH = 0x40,        // smoothing mode given
};

// Options of depth_buffer_mode_set.
enum : int32_t {
  DEPTH_OPTION_ON = 1,      // depth mode 1: test and write
  DEPTH_OPTION_OFF = 2,     // depth mode 0
  DEPTH_OPTION_LOCKED = 3,  // depth mode 2: test without writing
  DEPTH_OPTION_CLEAR = 4,   // queue a depth clear
};

// Depth modes of hardware layer 0 and hardware layer -1 (1 at start),
// read when a 3-D triangle is queued for a layer. Program thread.
extern int32_t hardware_layer_depth_modes[2];

// Puts both layers' depth modes back to 1 (start-up and tests).
void triangle_state_reset();

// The triangle statement. Handles: negative a program image (error 258 when
// its slot is beyond the table or not in use), 0 and up a screen page;
// not given: image_source / image_dest. A hardware source's destination is
// a hardware image (error 258 when the negative handle is none) or layer 0
// or 1 (error 5 above 1). Errors 5: z given with a software source, the
// option on a 2-D hardware triangle, text images, different pixel sizes, a
// bad source or destination coordinate. A triangle wholly outside the
// destination draws nothing.
void triangle_map(int32_t option, float sx1, float sy1, float sx2, float sy2, float sx3,
                  float sy3, int32_t source_handle, float dx1, float dy1, float dz1, float dx2,
                  float dy2, float dz2, float dx3, float dy3, float dz3, int32_t dest_handle,
                  int32_t smoothing, uint32_t given);

// The depth-buffer statement: target (mask bit 1; else 0) is a hardware
// image (error 258 when the negative handle is none) or layer 0 or 1 (error
// 5 above 1). Options 1, 2, 3 store depth mode 1, 0, 2; option 4 queues a
// depth clear. Other options change nothing.
void depth_buffer_mode_set(int32_t option, int32_t target, uint32_t given);

// The software rasteriser on two records (also for tests and fuzzing):
// destination pixel vertices, source coordinates, edge exclusion. Answers 0
// or error 5 for a coordinate out of range (nothing drawn, nothing raised).
int32_t triangle_draw(const ImageRecord* source, ImageRecord* dest, const int32_t dx[3],
                      const int32_t dy[3], const float sx[3], const float sy[3],
                      bool exclude_edges);
