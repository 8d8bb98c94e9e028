// Rectangle transfers between images and arrays (see rect_transfer.h).
#include "runtime/graphics/rect_transfer.h"

#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/shared_words.h"
#include "runtime/files/file_statement.h"
#include "runtime/screen/view.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_mode.h"

namespace {

// Bits a row of w pixels takes at a depth (one plane for four-plane images).
bool row_bits(int32_t bits_per_pixel, int64_t w, int64_t* bits) {
  // Returns false for any depth other than 1, 2, 4, 8 and 32, or when the product overflows 64
  // bits. Depths 1 and 4 need no multiply: a 4-bit row is measured as one plane of one bit per
  // pixel, and callers multiply by the four planes themselves.
  switch (bits_per_pixel) {
    case 1:
    case 4:
      *bits = w;
      return true;
    case 2:
      return !__builtin_mul_overflow(w, int64_t{2}, bits);
    case 8:
      return !__builtin_mul_overflow(w, int64_t{8}, bits);
    case 32:
      return !__builtin_mul_overflow(w, int64_t{32}, bits);
    default:
      return false;
  }
}

// Yields the low bits_per_pixel bits, for example 0x3 at 2 bits and 0xFF at 8. Depth 32 is handled
// apart because shifting a 32-bit value by 32 is undefined.
uint32_t depth_mask(int32_t bits_per_pixel) {
  return bits_per_pixel >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << bits_per_pixel) - 1;
}

// Goes through memcpy because block data starts at array + 4 and can sit at any alignment; the
// value is read in host byte order.
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// One pixel of an image. The program thread is the only writer of pixels, so
// its single loads race with nothing; they are atomic all the same (the same
// move as a plain load).
uint32_t image_pixel(const ImageRecord* img, int64_t x, int64_t y) {
  // No bounds check here: callers test the point with inside() first.
  size_t index = size_t(x) + size_t(y) * size_t(img->width);
  if (img->bytes_per_pixel == 4) return image_pixels32(img).load(index);
  return img->pixels.load(index);
}

bool inside(const ImageRecord* img, int64_t x, int64_t y) {
  return x >= 0 && y >= 0 && x < int64_t(img->width) && y < int64_t(img->height);
}

// PRESET is the only action that uses the colour mask. The default branch serves codes 0 and 5,
// since gfx_block_put returns before this for any action outside 0..5.
uint32_t combine(int32_t action, uint32_t old, uint32_t v, uint32_t colour_mask) {
  switch (action) {
    case GFX_PUT_PSET: return v;
    case GFX_PUT_PRESET: return ~v & colour_mask;
    case GFX_PUT_AND: return old & v;
    case GFX_PUT_OR: return old | v;
    default: return old ^ v;  // 0 and 5
  }
}

}  // namespace

// Worked example at 4 bits, w = 10, h = 3: bits = 10, row_bytes = 2, data = 6, times 4 planes =
// 24, plus the header = 28. At 1 bit the same block takes 4 + 6 = 10 bytes.
int64_t block_array_size(int32_t bits_per_pixel, int64_t w, int64_t h) {
  if (w < 0 || h < 0) return -1;
  int64_t bits;
  if (!row_bits(bits_per_pixel, w, &bits)) return -1;
  int64_t row_bytes = bits / 8 + (bits % 8 != 0);
  int64_t data;
  if (__builtin_mul_overflow(row_bytes, h, &data)) return -1;
  if (bits_per_pixel == 4 && __builtin_mul_overflow(data, int64_t{4}, &data)) return -1;
  if (__builtin_add_overflow(data, int64_t{4}, &data)) return -1;
  return data;
}

// ---- get --------------------------------------------------------------------------------------

void gfx_block_get(float x1, float y1, float x2, float y2, uint8_t* array, int32_t array_length,
                   int32_t off_colour, int32_t mask) {
  // Nothing happens while an error is pending: the cursor does not move and no error is raised.
  if (error_is_pending()) return;
  ImageRecord* img = image_source;
  if (!img || !img->in_use || image_is_text(img) || !img->pixels) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  // The corners become the graphics cursor in turn.
  if (mask & GFX_GET_FIRST_RELATIVE) {
    x1 += img->gcursor_x;
    y1 += img->gcursor_y;
  }
  // The cursor is set to the first corner before the second corner is made relative, so a relative
  // second corner is measured from the first corner, not from the old cursor.
  img->gcursor_x = x1;
  img->gcursor_y = y1;
  if (mask & GFX_GET_SECOND_RELATIVE) {
    x2 += img->gcursor_x;
    y2 += img->gcursor_y;
  }
  img->gcursor_x = x2;
  img->gcursor_y = y2;

  int32_t px1, py1, px2, py2;
  view_map_point(img, x1, y1, &px1, &py1);
  view_map_point(img, x2, y2, &px2, &py2);
  // Sorting the corners means a reversed rectangle gets the same block as the forward one. There
  // is no mirroring here.
  int64_t left = px1 < px2 ? px1 : px2, right = px1 < px2 ? px2 : px1;
  int64_t top = py1 < py2 ? py1 : py2, bottom = py1 < py2 ? py2 : py1;
  if (!(mask & GFX_GET_OUTSIDE) &&
      (left < 0 || top < 0 || right >= int64_t(img->width) || bottom >= int64_t(img->height))) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  const int32_t bpp = img->bits_per_pixel;
  // Both extents are at least 1 once the corners are sorted. They come from 32-bit pixels, so they
  // cannot overflow in 64 bits.
  const int64_t w = right - left + 1, h = bottom - top + 1;
  const int64_t total = block_array_size(bpp, w, h);
  // Every check comes before the first write, so an error leaves the array untouched.
  if (total < 0 || !array || array_length < 0 || int64_t(array_length) < total) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }

  int64_t field_bits = 0;
  row_bits(bpp, w, &field_bits);
  // The width field is in pixels at depths 4 and 32 and in bits otherwise. For example, at 8 bits
  // w = 10 stores 80, and w = 8192 would store 65536, which is 0 after the 16-bit mask. The height
  // likewise keeps only its low 16 bits, through the two byte casts.
  const uint32_t width_field = uint32_t(bpp == 4 || bpp == 32 ? w : field_bits) & 0xFFFFu;
  array[0] = uint8_t(width_field);
  array[1] = uint8_t(width_field >> 8);
  array[2] = uint8_t(h);
  array[3] = uint8_t(h >> 8);

  const uint32_t dmask = depth_mask(bpp);
  const uint32_t off = uint32_t(off_colour) & dmask;
  // Pixels outside the image give the masked off colour; only GFX_GET_OUTSIDE lets any be reached.
  auto value = [&](int64_t x, int64_t y) -> uint32_t {
    return inside(img, x, y) ? image_pixel(img, x, y) & dmask : off;
  };
  uint8_t* out = array + 4;
  const int64_t plane_bytes = w / 8 + (w % 8 != 0);
  for (int64_t y = top; y <= bottom; ++y) {
    switch (bpp) {
      case 1:
        // Each row is cleared first because pixels are ORed in bit by bit; without this, stale
        // array bytes would show through.
        std::memset(out, 0, size_t(plane_bytes));
        for (int64_t i = 0; i < w; ++i)
          if (value(left + i, y)) out[i / 8] |= uint8_t(0x80u >> (i % 8));
        out += plane_bytes;
        break;
      case 2: {
        const int64_t row_bytes = w / 4 + (w % 4 != 0);
        std::memset(out, 0, size_t(row_bytes));
        for (int64_t i = 0; i < w; ++i)
          out[i / 4] |= uint8_t(value(left + i, y) << (6 - 2 * (i % 4)));
        out += row_bytes;
        break;
      }
      case 4:
        // Plane p holds bit p of each pixel, in its own run of plane_bytes bytes, with plane 0
        // first.
        std::memset(out, 0, size_t(plane_bytes * 4));
        for (int64_t i = 0; i < w; ++i) {
          uint32_t v = value(left + i, y);
          for (int p = 0; p < 4; ++p)
            if (v >> p & 1) out[p * plane_bytes + i / 8] |= uint8_t(0x80u >> (i % 8));
        }
        out += plane_bytes * 4;
        break;
      case 8:
        for (int64_t i = 0; i < w; ++i) out[i] = uint8_t(value(left + i, y));
        out += w;
        break;
      default:  // 32
        for (int64_t i = 0; i < w; ++i) store_u32(out + i * 4, value(left + i, y));
        out += w * 4;
        break;
    }
  }
}

// ---- put --------------------------------------------------------------------------------------

void gfx_block_put(float x, float y, const uint8_t* array, int32_t array_length, int32_t action,
                   int32_t transparent, int32_t mask) {
  if (error_is_pending()) return;
  ImageRecord* img = image_dest;
  if (!img || !img->in_use || image_is_text(img) || !img->pixels) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  // Only a relative put moves the graphics cursor; an absolute point leaves it where it was.
  if (mask & GFX_PUT_RELATIVE) {
    img->gcursor_x += x;
    img->gcursor_y += y;
    x = img->gcursor_x;
    y = img->gcursor_y;
  }
  int32_t mx, my;
  view_map_point(img, x, y, &mx, &my);
  const int64_t px = mx, py = my;
  if (!array || array_length < 4) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  const int32_t bpp = img->bits_per_pixel;
  const int64_t field = int64_t(array[0]) | int64_t(array[1]) << 8;
  const int64_t h = int64_t(array[2]) | int64_t(array[3]) << 8;
  int64_t w = field;
  // The width field is turned back into pixels. At 2 bits a field of 20 means 10 pixels, and an
  // odd field cannot come from a get.
  if (bpp == 2) {
    if (field % 2 != 0) return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    w = field / 2;
  } else if (bpp == 8) {
    if (field % 8 != 0) return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    w = field / 8;
  }
  // Without GFX_PUT_CLIP the whole block must lie inside the image edges; the view plays no part
  // in this check.
  if (!(mask & GFX_PUT_CLIP) && (px < 0 || py < 0 || px + w - 1 >= int64_t(img->width) ||
                                 py + h - 1 >= int64_t(img->height)))
    return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  // The data size follows from the width field alone (not from w), so an
  // array whose field has lost its high bits is read only as far as it says.
  const int64_t bits_per_row = bpp == 32 ? field * 32 : field;
  const int64_t row_bytes = bits_per_row / 8 + (bits_per_row % 8 != 0);
  const int64_t data = row_bytes * h * (bpp == 4 ? 4 : 1);
  if (int64_t(array_length) < 4 + data) return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  // An unknown action is dropped silently, after every check that can raise an error.
  if (action < 0 || action > 5) return;

  const uint32_t dmask = depth_mask(bpp);
  const bool skip_transparent = (mask & GFX_PUT_TRANSPARENT) != 0;
  // The transparent colour is masked the same way as each array pixel at the comparison below, so
  // bits above the depth never prevent a match.
  const uint32_t clear = uint32_t(transparent) & dmask;
  const uint32_t colour_mask = img->color_mask;
  const int64_t plane_bytes = w / 8 + (w % 8 != 0);
  const int64_t record_row = bpp == 4 ? plane_bytes * 4 : row_bytes;
  // Columns of the block that lie inside the image.
  const int64_t i_first = px < 0 ? -px : 0;
  const int64_t i_last = px + w - 1 >= int64_t(img->width) ? int64_t(img->width) - 1 - px : w - 1;
  const bool four_bytes = img->bytes_per_pixel == 4;
  // Written once for both kinds of pixels: SharedMem on a shared page
  // (relaxed atomic stores), PrivateMem on an image no other thread reads.
  image_pixels_visit(img, [&](auto pixels) {
    const auto pixels32 = pixels.template as<uint32_t>();
    const uint8_t* row = array + 4;
    for (int64_t r = 0; r < h; ++r, row += record_row) {
      const int64_t ty = py + r;
      // Rows outside the image are skipped, but row still advances through the loop step, so the
      // next row reads the right bytes.
      if (ty < 0 || ty >= int64_t(img->height)) continue;
      for (int64_t i = i_first; i <= i_last; ++i) {
        uint32_t v;
        switch (bpp) {
          // Each case unpacks the same layout that gfx_block_get packs.
          case 1: v = row[i / 8] >> (7 - i % 8) & 1; break;
          case 2: v = row[i / 4] >> (6 - 2 * (i % 4)) & 3; break;
          case 4:
            v = 0;
            for (int p = 0; p < 4; ++p)
              v |= uint32_t(row[p * plane_bytes + i / 8] >> (7 - i % 8) & 1) << p;
            break;
          case 8: v = row[i]; break;
          default: v = load_u32(row + i * 4); break;
        }
        if (skip_transparent && (v & dmask) == clear) continue;
        const size_t index = size_t(px + i) + size_t(ty) * size_t(img->width);
        // The stored value is the combined one, unmasked at 32 bits, so no alpha test or blending
        // takes place here.
        if (four_bytes)
          pixels32.store(index, combine(action, pixels32.load(index), v, colour_mask));
        else
          pixels.store(index, uint8_t(combine(action, pixels.load(index), v, colour_mask)));
      }
    }
  });
}

// ---- palette from an array ----------------------------------------------------------------------

void palette_set_from_array(const uint8_t* array, int32_t array_length, int32_t element_bits) {
  if (error_is_pending()) return;
  ImageRecord* img = image_dest;
  if (!img || !img->in_use || img->bytes_per_pixel == 4 || !img->palette)
    return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  // A text image's colour mask covers its 16-bit cells; its palette is its 16
  // attribute colours. No palette has more than 256 entries.
  int64_t last = image_is_text(img) ? 15 : int64_t(img->color_mask);
  if (last > PALETTE_ENTRIES - 1) last = PALETTE_ENTRIES - 1;
  const int64_t element_bytes = element_bits == 16 ? 2 : 4;
  const bool refuses_16 = img->mode == 11 || img->mode == 12 || img->mode == 13 || img->mode == 256;
  // The length is checked for all entries before any is set.
  if (!array || array_length < 0 || int64_t(array_length) < element_bytes * (last + 1) ||
      (element_bytes == 2 && refuses_16))
    return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  for (int64_t i = 0; i <= last; ++i) {
    int64_t value;
    if (element_bytes == 2) {
      // Going through int16_t sign-extends, so a 16-bit 0xFFFF reads as -1 and leaves its entry
      // unchanged.
      int16_t e;
      std::memcpy(&e, array + i * 2, 2);
      value = e;
    } else {
      int32_t e;
      std::memcpy(&e, array + i * 4, 4);
      value = e;
    }
    if (value == -1) continue;
    if (value < -1) return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    palette_set(int32_t(i), value, 1);
    // If palette_set raises an error, loading stops there, and the entries before it stay set.
    if (error_is_pending()) return;
  }
}

// ---- the statements on a view of a variable's bytes ----

namespace {

// A null view acts as an empty array: a null pointer with length 0. The callers then raise error 5
// for it.
uint8_t* element_data(const ByteElement* e) { return e ? e->data : nullptr; }
int32_t element_length(const ByteElement* e) { return e ? e->length : 0; }

}  // namespace

void gfx_block_get(float x1, float y1, float x2, float y2, const ByteElement* array,
                   int32_t off_colour, int32_t mask) {
  gfx_block_get(x1, y1, x2, y2, element_data(array), element_length(array), off_colour, mask);
}

void gfx_block_put(float x, float y, const ByteElement* array, int32_t action, int32_t transparent,
                   int32_t mask) {
  gfx_block_put(x, y, element_data(array), element_length(array), action, transparent, mask);
}

void palette_set_from_array(const ByteElement* array, int32_t element_bits) {
  palette_set_from_array(element_data(array), element_length(array), element_bits);
}
