// Rectangle transfers between images and arrays (the block statements) and
// palettes loaded from arrays.
//
// gfx_block_get packs a rectangle of image_source into the bytes of a
// program variable; gfx_block_put unpacks such bytes onto image_dest at a
// point, combining each pixel with the one already there. The array is the
// variable's bytes: a data pointer and a length (the two fields of a byte
// element of the file layer). Coordinates go through the image's coordinate
// state (view.h); clipping is against the image's edges, not its view.
//
// Block array (little-endian):
//   offset 0  u16 width field (unit by depth, below; only its low 16 bits)
//   offset 2  u16 height in rows
//   offset 4  the rows, top to bottom, each starting on a new byte
//
//   bits  width field   one row                                    total bytes
//   1     w             ceil(w / 8) bytes, first pixel in bit 7     4 + h ceil(w / 8)
//   2     2 w           ceil(w / 4) bytes, first pixel in bits 7-6  4 + h ceil(w / 4)
//   4     w             four plane rows of ceil(w / 8) bytes        4 + 4 h ceil(w / 8)
//   8     8 w           w bytes                                     4 + h w
//   32    w             w 32-bit values                             4 + 4 h w
//
// A get wider than its width field can say (an 8-bit block of more than
// 8,191 pixels, a 2-bit one of more than 32,767) still writes every row in
// full; a put of such an array reads only what its width field describes,
// so it never reads past the array.
//
// Program thread only. Every entry returns at once while an error is pending.
#pragma once

struct ByteElement;

#include <cstdint>

// gfx_block_get mask bits
constexpr int32_t GFX_GET_FIRST_RELATIVE = 1;   // first corner relative to the source's cursor
constexpr int32_t GFX_GET_SECOND_RELATIVE = 2;  // second corner relative to the first
constexpr int32_t GFX_GET_OUTSIDE = 4;          // corners may lie outside the image

// gfx_block_put mask bits
constexpr int32_t GFX_PUT_RELATIVE = 1;     // the point is relative to the destination's cursor
constexpr int32_t GFX_PUT_CLIP = 2;         // clip at the image's edges instead of error 5
constexpr int32_t GFX_PUT_TRANSPARENT = 4;  // transparent colour given

// gfx_block_put actions (any other code writes nothing)
enum : int32_t {
  GFX_PUT_XOR_DEFAULT = 0,  // old XOR v
  GFX_PUT_PSET = 1,         // v
  GFX_PUT_PRESET = 2,       // (NOT v) AND the colour mask
  GFX_PUT_AND = 3,          // old AND v
  GFX_PUT_OR = 4,           // old OR v
  GFX_PUT_XOR = 5,          // old XOR v
};

// Bytes a block array of w x h pixels needs at the given bits per pixel
// (header included), in checked 64-bit arithmetic: -1 when w or h is
// negative, the depth is unknown or the size does not fit 63 bits.
int64_t block_array_size(int32_t bits_per_pixel, int64_t w, int64_t h);

// The get statement (mask: GFX_GET_*). The corners become the source's
// graphics cursor in turn, are mapped and sorted. Errors 5: text source, a
// corner outside the image without GFX_GET_OUTSIDE, an array shorter than
// the block; nothing is written to the array then. Off-image pixels (with
// GFX_GET_OUTSIDE) take off_colour masked to the depth.
void gfx_block_get(float x1, float y1, float x2, float y2, uint8_t* array, int32_t array_length,
                   int32_t off_colour, int32_t mask);

// The put statement (mask: GFX_PUT_*). Errors 5: text destination, an array
// shorter than its header or than the data its header describes, a width
// field that does not suit the depth (odd on 2 bits, not a multiple of 8 on
// 8 bits), a block that does not fit the image without GFX_PUT_CLIP. With
// GFX_PUT_TRANSPARENT array pixels equal to the transparent colour (masked
// to the depth) are skipped. 32-bit pixels combine on all 32 bits, without
// blending.
void gfx_block_put(float x, float y, const uint8_t* array, int32_t array_length, int32_t action,
                   int32_t transparent, int32_t mask);

// Loads the destination's palette from an array of colour values of
// element_bits bits (16, sign-extended, or 32; any other size reads 32-bit
// elements). Entries 0 .. colour mask (a text image: its 16 attributes; at
// most the palette's 256 entries) are set with palette_set; -1 leaves an
// entry. Errors 5: 32-bit destination, array too short, 16-bit elements in
// modes 11, 12, 13 and 256, an element below -1 (earlier entries stay set).
void palette_set_from_array(const uint8_t* array, int32_t array_length, int32_t element_bits);

// The statements as the translated code calls them: the array is a view of a
// variable's bytes (a null view is an empty array).
void gfx_block_get(float x1, float y1, float x2, float y2, const ByteElement* array,
                   int32_t off_colour, int32_t mask);
void gfx_block_put(float x, float y, const ByteElement* array, int32_t action, int32_t transparent,
                   int32_t mask);
void palette_set_from_array(const ByteElement* array, int32_t element_bits);
