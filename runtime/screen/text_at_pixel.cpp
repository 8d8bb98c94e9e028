// Text at pixel positions of graphics images, and at a cell of text images.

#include "runtime/screen/text_at_pixel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "runtime/core/error.h"
#include "runtime/core/saturate.h"
#include "runtime/core/string_engine.h"
#include "runtime/screen/font.h"
#include "runtime/screen/font_statement.h"
#include "runtime/screen/image.h"
#include "runtime/screen/text_output.h"
#include "runtime/screen/text_screen.h"
#include "runtime/screen/view.h"

namespace {

// Plots one glyph pixel by the print mode: set pixels in the foreground (modes
// 1 and 3), clear pixels in the background (modes 2 and 3). Pixels whose
// place lies outside the int32 range are left out.
void glyph_pixel_plot(const ImageRecord* r, int64_t x, int64_t y, bool set) {
  if (x < 0 || y < 0 || x >= r->width || y >= r->height) return;  // outside any view
  const uint8_t mode = r->print_mode;
  if (set) {
    if (mode == PRINT_MODE_KEEP_BACKGROUND || mode == PRINT_MODE_FILL)
      pixel_plot_clipped(int32_t(x), int32_t(y), r->fg_color);
  } else {
    if (mode == PRINT_MODE_ONLY_BACKGROUND || mode == PRINT_MODE_FILL)
      pixel_plot_clipped(int32_t(x), int32_t(y), r->bg_color);
  }
}

// Text in a built-in font from origin (ox, oy): glyphs 8 pixels apart (16 and
// every pixel twice as wide for the double-width fonts 9, 15, 17).
void print_builtin_at(const ImageRecord* r, int32_t font, int32_t ox, int32_t oy,
                      const uint8_t* text, int32_t length) {
  const int32_t rows = font_table.height[font];
  const int32_t scale = font_table.width[font] / 8;  // 1, or 2 for the double-width fonts
  for (int32_t i = 0; i < length; ++i) {
    const int64_t left = int64_t(ox) + int64_t(i) * 8 * scale;
    if (left > r->view_x2) break;  // this and every later glyph lie right of the view
    const uint8_t* glyph = font_glyph(font, text[i]);
    for (int32_t row = 0; row < rows; ++row) {
      for (int32_t col = 0; col < 8; ++col) {
        const bool set = glyph[row * 8 + col] != 0;
        for (int32_t s = 0; s < scale; ++s)
          glyph_pixel_plot(r, left + col * scale + s, int64_t(oy) + row, set);
      }
    }
  }
}

int32_t round_to_int(double v) { return int32_t(std::lrint(v)); }

// Text in a loaded font: the engine renders it whole; the bitmap is plotted by
// the print mode, monochrome or by coverage (32-bit images with blending on).
void print_loaded_at(const ImageRecord* r, int32_t font, int32_t ox, int32_t oy,
                     const uint8_t* text, int32_t length) {
  const bool mono = r->bytes_per_pixel == 1 || (r->bytes_per_pixel == 4 && r->blend_off != 0) ||
                    (font_table.options[font] & FONT_OPT_DONTBLEND) != 0;
  uint8_t* pixels = nullptr;
  int32_t width = 0, unused_a = 0, unused_b = 0, unused_c = 0;
  if (font_engine_render(font_table.handle[font], text, length, mono ? 1 : 0, &pixels, &width,
                         &unused_a, &unused_b, &unused_c) == 0 ||
      pixels == nullptr) {
    std::free(pixels);
    return;
  }
  const int32_t height = font_table.height[font];
  const uint32_t f = r->fg_color;
  const uint32_t b = r->bg_color;
  const uint8_t mode = r->print_mode;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t c = pixels[size_t(y) * size_t(width) + size_t(x)];
      const int64_t px = int64_t(ox) + x;
      const int64_t py = int64_t(oy) + y;
      if (mono) {
        glyph_pixel_plot(r, px, py, c != 0);
        continue;
      }
      if (px < 0 || py < 0 || px >= r->width || py >= r->height) continue;
      const uint32_t fa = f >> 24;
      const uint32_t ba = b >> 24;
      if (mode == PRINT_MODE_KEEP_BACKGROUND) {
        if (c == 0) continue;
        const uint32_t alpha = (c * (fa + 1)) / 256;
        pixel_plot_clipped(int32_t(px), int32_t(py), alpha << 24 | (f & 0x00FFFFFFu));
      } else if (mode == PRINT_MODE_ONLY_BACKGROUND) {
        if (c == 255) continue;
        const uint32_t alpha = ((ba + 1) * (255 - c)) >> 8;
        pixel_plot_clipped(int32_t(px), int32_t(py), alpha << 24 | (b & 0x00FFFFFFu));
      } else {
        const double t = double(255 - c) / 255.0;
        const double ratio = fa == 0 ? 100000.0 : double(ba) / double(fa);
        const double u = std::min(1.0, ratio * t);
        uint32_t colour = uint32_t(round_to_int(double(fa) + (double(ba) - double(fa)) * t)) << 24;
        for (int shift = 0; shift <= 16; shift += 8) {
          const double fc = double((f >> shift) & 0xFF);
          const double bc = double((b >> shift) & 0xFF);
          colour |= uint32_t(round_to_int(fc + (bc - fc) * u)) << shift;
        }
        pixel_plot_clipped(int32_t(px), int32_t(py), colour);
      }
    }
  }
  std::free(pixels);
}

}  // namespace

void print_at_pixel(float x, float y, StringDescriptor* text, int32_t image, int32_t given) {
  if (error_is_pending()) return;
  const int32_t dest_before = image_dest_slot;
  if ((given & PRINT_AT_IMAGE_GIVEN) != 0) {
    const int32_t slot = image_arg_slot(image, 1);
    if (slot == 0) return;
    image_select_dest(slot);
  }
  const int32_t length = text == nullptr ? 0 : text->length;
  ImageRecord* r = image_dest;
  if (length > 0 && image_dest_slot != 0) {
    if (image_is_text(r)) {
      // At column x, row y of the text grid; the cursor comes back afterwards.
      const int16_t row_before = r->cursor_row.load();
      const int16_t col_before = r->cursor_col.load();
      text_locate(trunc_single_saturated(y), trunc_single_saturated(x), 0, 0, 0,
                  LOCATE_ROW | LOCATE_COLUMN);
      if (!error_is_pending()) {
        print_bytes(text->data, length, 0);
        r = image_dest;
        image_cursor_put(r, col_before, row_before, 0);
      }
    } else {
      if ((given & PRINT_AT_RELATIVE) != 0) {
        r->gcursor_x += x;
        r->gcursor_y += y;
      } else {
        r->gcursor_x = x;
        r->gcursor_y = y;
      }
      int32_t ox = 0, oy = 0;
      view_map_point(r, r->gcursor_x, r->gcursor_y, &ox, &oy);
      const int32_t font = int32_t(r->font);
      if (font_is_builtin(font)) {
        print_builtin_at(r, font, ox, oy, text->data, length);
      } else if (font_is_loaded(font)) {
        print_loaded_at(r, font, ox, oy, text->data, length);
      }
    }
  }
  if ((given & PRINT_AT_IMAGE_GIVEN) != 0) image_select_dest(dest_before);
}
