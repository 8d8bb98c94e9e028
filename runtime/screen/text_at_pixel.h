// Text at pixel positions: a text drawn with its top-left corner at a point
// of a graphics image in the image's font and print mode (font_statement.h),
// or printed at a cell of a text image with the text cursor put back.
//
// Program thread only. Returns at once while an error is pending.
#pragma once

#include <cstdint>

struct StringDescriptor;

// Given bits of print_at_pixel.
enum : int32_t {
  PRINT_AT_RELATIVE = 1,     // (x, y) moves the graphics cursor
  PRINT_AT_IMAGE_GIVEN = 2,
};
// Draws a text with its top-left corner at (x, y) of a graphics image (mapped
// like every drawing statement), or at column x, row y of a text image.
void print_at_pixel(float x, float y, StringDescriptor* text, int32_t image, int32_t given);
