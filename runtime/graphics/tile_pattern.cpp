// Tile pattern decoders (see tile_pattern.h).
#include "runtime/graphics/tile_pattern.h"

#include "runtime/core/string_engine.h"

namespace {

// Folds a null descriptor, null data or a negative length into 0, so every size decoder reports
// height 0 for such a tile and tile_byte reads nothing from it.
int64_t tile_length(const StringDescriptor* tile) {
  if (tile == nullptr || tile->data == nullptr || tile->length < 0) return 0;
  return tile->length;
}

// Byte i of the tile, 0 beyond its end.
uint32_t tile_byte(const StringDescriptor* tile, int64_t i) {
  if (i < 0 || i >= tile_length(tile)) return 0;
  return tile->data[i];
}

}  // namespace

void paint_tile_size_1bpp(const StringDescriptor* tile, int32_t* width, int64_t* height) {
  *width = 8;
  *height = tile_length(tile);
}

void paint_tile_size_2bpp(const StringDescriptor* tile, int32_t* width, int64_t* height) {
  *width = 4;
  *height = tile_length(tile);
}

void paint_tile_size_8bpp(const StringDescriptor* tile, int32_t* width, int64_t* height) {
  *width = 1;
  *height = tile_length(tile);
}

// Four bytes make one row, rounded up: a length of 5 gives (5 + 3) / 4 = 2 rows, and the second
// row's bytes 5..7 read as 0.
void paint_tile_size_planar(const StringDescriptor* tile, int32_t* width, int64_t* height) {
  *width = 8;
  *height = (tile_length(tile) + 3) / 4;
}

uint32_t paint_tile_pixel_1bpp(const StringDescriptor* tile, int32_t column, int64_t row) {
  // Column 0 takes bit 7 and column 7 takes bit 0, so the leftmost pixel is the byte's top bit.
  return (tile_byte(tile, row) >> (7 - (column & 7))) & 1u;
}

uint32_t paint_tile_pixel_2bpp(const StringDescriptor* tile, int32_t column, int64_t row) {
  // Column 1 shifts by 4 and keeps bits 5..4.
  return (tile_byte(tile, row) >> (6 - 2 * (column & 3))) & 3u;
}

uint32_t paint_tile_pixel_8bpp(const StringDescriptor* tile, int32_t, int64_t row) {
  return tile_byte(tile, row);
}

uint32_t paint_tile_pixel_planar(const StringDescriptor* tile, int32_t column, int64_t row) {
  uint32_t value = 0;
  int32_t shift = 7 - (column & 7);
  // Plane i supplies bit i: the column's bit set in planes 0 and 2 gives 5.
  for (int64_t plane = 0; plane < 4; ++plane)
    value |= ((tile_byte(tile, row * 4 + plane) >> shift) & 1u) << plane;
  return value;
}

TileDecoder tile_decoder_for_mode(int32_t mode) {
  switch (mode) {
    case 2: return {paint_tile_size_1bpp, paint_tile_pixel_1bpp};
    case 1: return {paint_tile_size_2bpp, paint_tile_pixel_2bpp};
    case 13: return {paint_tile_size_8bpp, paint_tile_pixel_8bpp};
    // Every mode not listed, negative ones included, gets the planar decoder.
    default: return {paint_tile_size_planar, paint_tile_pixel_planar};
  }
}
