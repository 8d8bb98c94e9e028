// Lines and boxes drawn into image_dest.
//
// Coordinates go through the destination's coordinate state (view.h); pixels
// are written with the pixel write rule (pixel_write_blended: 1-byte pixels
// masked with the colour mask, 4-byte pixels stored, skipped at alpha 0 or
// blended through blend_tables unless the image's blending is off).
//
// Lines are clipped to the view box first (line_clip, clipping arithmetic in
// doubles) and then stepped along their major axis in single precision, the
// minor coordinate rounded half away from zero. Every stepped pixel is also
// held inside the clipped end points' box, so accumulated float error can
// never move a pixel outside the view.
//
// Line style: a 16-bit pattern, bit 15 for the first pixel of a line, bit 14
// for the second and so on, repeating every 16 pixels; 0xFFFF is solid. A
// clipped line keeps the phase of its pattern; every line starts its pattern
// anew at bit 15.
//
// Program thread only. Hardware images are not drawn here.
#pragma once

#include <cstdint>

// The filled boxes (box_fill, rect_fill_device) that the line statement
// draws with.
#include "runtime/screen/box_fill.h"

// gfx_line mask bits
constexpr int32_t GFX_LINE_FIRST = 1;           // first point given
constexpr int32_t GFX_LINE_SECOND_RELATIVE = 2; // second point relative to the first
constexpr int32_t GFX_LINE_FIRST_RELATIVE = 4;  // first point relative to the cursor
constexpr int32_t GFX_LINE_COLOR = 8;           // colour given
constexpr int32_t GFX_LINE_STYLE = 16;          // style given

// gfx_line types
constexpr int32_t GFX_LINE_TYPE_LINE = 0;
constexpr int32_t GFX_LINE_TYPE_BOX = 1;
constexpr int32_t GFX_LINE_TYPE_FILLED = 2;

constexpr uint32_t LINE_STYLE_SOLID = 0xFFFF;

// Result of line_clip.
struct LineClip {
  int32_t visible;   // 1 when some part of the segment lies in the rectangle
  int32_t x1, y1;    // clipped start
  int32_t x2, y2;    // clipped end
  int64_t skipped;   // pixels cut from the start (0 when the start was inside)
};

// Clips the segment (x1, y1)-(x2, y2) to the inclusive rectangle
// left..right, top..bottom. The start is moved first (to the first edge, in
// the order right, left, top, bottom, that the segment crosses inside the
// rectangle), then the end, with slopes from the possibly moved start. The
// clipped points always lie inside the rectangle when visible.
LineClip line_clip(int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                   int32_t left, int32_t top, int32_t right, int32_t bottom);

// Solid line between two device pixels of image_dest, clipped to its view.
void line_plot_device(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t colour);

// Styled line between two points in the destination's coordinates (mapped,
// clipped to the view). The low 16 bits of `style` are the pattern.
void line_plot_styled(float x1, float y1, float x2, float y2, uint32_t colour, int32_t style);

// The line statement: line (type 0), box outline (1) or filled box (2)
// between two points (mask: GFX_LINE_*). Moves the graphics cursor to the
// second point (any type, also types that draw nothing). Text destination:
// error 5.
void gfx_line(float x1, float y1, float x2, float y2, int32_t colour, int32_t type,
              int32_t style, int32_t mask);
