// Filled boxes of image_dest: a box in the destination's coordinates clipped
// to its view, and a rectangle of device pixels cut to the image. The text
// screen clears graphics pages and draws the function-key line with them;
// the line statement's filled boxes and the view statement's fill use them
// too.
//
// Pixels are written with the pixel write rule (pixel_write_blended: 1-byte
// pixels masked with the colour mask, 4-byte pixels stored, skipped at alpha
// 0 or blended through blend_tables unless the image's blending is off);
// whole rows are stored at once where the result does not depend on the
// old pixels, in relaxed atomic 8-byte words on a page the frame builder may
// be reading (image_pixels_fill8, image.h). Text cells are never written.
//
// Program thread only. Hardware images are not drawn here.
#pragma once

#include <cstdint>

struct ImageRecord;

// The rectangle drawing on img may touch: its view box cut to the image (the
// view always lies inside the image; the cut only guards the pixel memory).
// False when nothing can be drawn.
bool box_drawable_area(const ImageRecord* img, int32_t* left, int32_t* top, int32_t* right,
                       int32_t* bottom);

// Filled box between two points in the destination's coordinates: both
// corners mapped, sorted, clipped to the view; nothing when wholly outside.
void box_fill(float x1, float y1, float x2, float y2, uint32_t colour);

// Filled rectangle (x1, y1)-(x2, y2) of device pixels, corners included, of
// image_dest, without mapping, sorting or view clipping. Callers pass
// x1 <= x2, y1 <= y2 inside the image; anything beyond the image is cut off
// (and an empty rectangle draws nothing) so a bad caller cannot write
// outside the pixel memory.
void rect_fill_device(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t colour);
