/*
 * Packs each built-in glyph's one-byte-per-pixel bitmap into 16 row bytes, once on first lookup,
 * and maps those rows to the glyph's code. glyph_code_of_rows answers only for an exact match.
 */
#include "tests/support/screen_glyph.h"

#include <cstring>
#include <map>

#include "runtime/screen/font.h"

namespace {

struct GlyphKey {
  uint8_t rows[16];
  bool operator<(const GlyphKey& o) const { return memcmp(rows, o.rows, 16) < 0; }
};

const std::map<GlyphKey, int>& glyph_index() {
  static const std::map<GlyphKey, int> index = [] {
    std::map<GlyphKey, int> m;
    // Counting down from 255 lets a lower code overwrite an equal key.
    for (int ch = 255; ch >= 0; ch--) {  // lowest code wins for look-alike glyphs
      GlyphKey k{};
      // Each glyph takes 128 bytes, 16 rows of 8, and a nonzero byte is ink.
      const uint8_t* g = font_bitmap_8x16 + ch * 128;
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 8; x++)
          if (g[y * 8 + x]) k.rows[y] |= uint8_t(0x80 >> x);
      m[k] = ch;
    }
    return m;
  }();
  return index;
}

}  // namespace

int glyph_code_of_rows(const uint8_t rows[16]) {
  GlyphKey k;
  memcpy(k.rows, rows, 16);
  const auto& index = glyph_index();
  auto it = index.find(k);
  return it == index.end() ? -1 : it->second;
}
