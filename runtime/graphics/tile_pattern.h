// Tile patterns of the tiled fill: the four decoders that turn a tile string
// into pixel values, chosen by the destination's screen mode.
//
//   mode  decoder  width  height                 pixel (column c, row r)
//   2     1bpp     8      string length          bit 7 - c of byte r
//   1     2bpp     4      string length          bits 7 - 2c, 6 - 2c of byte r (0..3)
//   13    8bpp     1      string length          byte r
//   else  planar   8      string length / 4,     bit i of the value is bit 7 - c of
//                         rounded up             byte 4r + i, planes i = 0..3; a byte
//                                                beyond the string counts as 0
//
// Each decoder is a pair: a size decoder giving the tile's width and height
// and a pixel decoder giving one pixel. The pixel decoders read only bytes
// of the string (callers pass a column below the width and a row below the
// height). Pure functions; any thread.
#pragma once

#include <cstdint>

struct StringDescriptor;

// Tile width (columns, 1 to 8) and height (rows; 0 for an empty string).
void paint_tile_size_1bpp(const StringDescriptor* tile, int32_t* width, int64_t* height);
void paint_tile_size_2bpp(const StringDescriptor* tile, int32_t* width, int64_t* height);
void paint_tile_size_8bpp(const StringDescriptor* tile, int32_t* width, int64_t* height);
void paint_tile_size_planar(const StringDescriptor* tile, int32_t* width, int64_t* height);

uint32_t paint_tile_pixel_1bpp(const StringDescriptor* tile, int32_t column, int64_t row);
uint32_t paint_tile_pixel_2bpp(const StringDescriptor* tile, int32_t column, int64_t row);
uint32_t paint_tile_pixel_8bpp(const StringDescriptor* tile, int32_t column, int64_t row);
uint32_t paint_tile_pixel_planar(const StringDescriptor* tile, int32_t column, int64_t row);

// The decoder pair of a screen mode (the table above).
struct TileDecoder {
  void (*size)(const StringDescriptor* tile, int32_t* width, int64_t* height);
  uint32_t (*pixel)(const StringDescriptor* tile, int32_t column, int64_t row);
};

TileDecoder tile_decoder_for_mode(int32_t mode);
