// Reading text back from a picture of the screen: the built-in 8x16 glyph
// drawn in a cell, found by its pixels. Window tests and the latency probe
// read the program's window this way.
#pragma once

#include <cstdint>

// The code of the built-in 8x16 glyph whose 16 rows are `rows` (bit 7 = the
// leftmost pixel); the lowest code wins for look-alike glyphs. -1 when no
// glyph matches.
int glyph_code_of_rows(const uint8_t rows[16]);

// The character in one 8x16 cell, its pixels read through pixel(x, y) with
// x 0..7 and y 0..15. The cell's paper is its top-left pixel unless the glyph
// covers it, so the bottom-right pixel is tried as the paper too. Code 0 reads
// as a blank; '?' when no glyph matches.
template <typename Pixel>
char glyph_cell_char(Pixel pixel) {
  const uint32_t papers[2] = {uint32_t(pixel(0, 0)), uint32_t(pixel(7, 15))};
  for (uint32_t paper : papers) {
    uint8_t rows[16] = {};
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 8; x++)
        if (uint32_t(pixel(x, y)) != paper) rows[y] |= uint8_t(0x80 >> x);
    const int code = glyph_code_of_rows(rows);
    if (code >= 0) return code == 0 ? ' ' : char(code);
  }
  return '?';
}
