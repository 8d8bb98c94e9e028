// Palettes, colour values and the colour-related attributes of images.

#include "runtime/screen/palette.h"

#include <array>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/shared_words.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_hooks.h"

// ---- default tables -------------------------------------------------------------------------

namespace {

// A 6-bit DAC level as an 8-bit component: the level shifted up by two with
// its top two bits repeated below (0 -> 0x00, 21 -> 0x55, 42 -> 0xAA, 63 -> 0xFF).
constexpr uint32_t dac_level(int level) {
  return (uint32_t(level) << 2) | (uint32_t(level) >> 4);
}

// Packs three 6-bit levels into an opaque colour with alpha byte 0xFF, red in bits 16 to 23 and
// blue in bits 0 to 7. For example, (42, 21, 0) gives 0xFFAA5500, which is entry 6 of the VGA
// table and entry 20 of the EGA table below.
constexpr uint32_t dac_colour(int r, int g, int b) {
  return 0xFF000000u | dac_level(r) << 16 | dac_level(g) << 8 | dac_level(b);
}

// The VGA BIOS's default DAC contents.
constexpr std::array<uint32_t, 256> vga_table_build() {
  // The array is value-initialised so that every element has a value, as a constexpr function
  // needs. The loops then overwrite all 256 positions.
  std::array<uint32_t, 256> t{};
  // 0-15: the 16 EGA colours.
  constexpr int ega16[16][3] = {{0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},
                                {42, 0, 0},   {42, 0, 42},  {42, 21, 0},  {42, 42, 42},
                                {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63},
                                {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63}};
  for (int i = 0; i < 16; ++i) t[size_t(i)] = dac_colour(ega16[i][0], ega16[i][1], ega16[i][2]);
  // 16-31: a grey ramp.
  constexpr int greys[16] = {0, 5, 8, 11, 14, 17, 20, 24, 28, 32, 36, 40, 45, 50, 56, 63};
  for (int i = 0; i < 16; ++i) t[size_t(16 + i)] = dac_colour(greys[i], greys[i], greys[i]);
  // 32-247: nine rings of 24 hues; for each intensity (high, medium, low) three
  // saturations (high, moderate, low), each ring given by its five levels from
  // the weakest to the strongest component.
  constexpr int levels[9][5] = {
      {0, 16, 31, 47, 63},  {31, 39, 47, 55, 63}, {45, 49, 54, 58, 63},
      {0, 7, 14, 21, 28},   {14, 17, 21, 24, 28}, {20, 22, 24, 26, 28},
      {0, 4, 8, 12, 16},    {8, 10, 12, 14, 16},  {11, 12, 13, 15, 16},
  };
  // Each ring fills 24 consecutive entries starting at 32 + 24 * ring. The nine rings therefore
  // end at 32 + 216 = 248, where the black tail begins.
  for (int ring = 0; ring < 9; ++ring) {
    const int* l = levels[ring];
    for (int i = 0; i < 24; ++i) {
      // i % 4 runs from 0 to 3, so up takes l[0] to l[3] and down takes l[4] to l[1]. The endpoint
      // that each sixth leaves out is where the next sixth starts, so no colour appears twice in a
      // ring. For example, ring 0 with i = 1 gives up = 16, level 0x41, and so 0xFF4100FF at entry
      // 33.
      const int up = l[i % 4];        // a component rising from weakest to strongest
      const int down = l[4 - i % 4];  // a component falling from strongest to weakest
      int r = 0, g = 0, b = 0;
      // i / 4 picks one of six sixths of the hue circle, numbered 0 to 5. The default branch
      // handles the sixth one, 5.
      switch (i / 4) {
        case 0: r = up;   g = l[0]; b = l[4]; break;  // blue to magenta
        case 1: r = l[4]; g = l[0]; b = down; break;  // magenta to red
        case 2: r = l[4]; g = up;   b = l[0]; break;  // red to yellow
        case 3: r = down; g = l[4]; b = l[0]; break;  // yellow to green
        case 4: r = l[0]; g = l[4]; b = up;   break;  // green to cyan
        default: r = l[0]; g = down; b = l[4]; break; // cyan to blue
      }
      // Worked case: ring 0 with i = 4 is case 1, giving r = 63, g = 0 and b = l[4] = 63. That is
      // 0xFFFF00FF, stored at entry 36.
      t[size_t(32 + ring * 24 + i)] = dac_colour(r, g, b);
    }
  }
  // 248-255: black.
  for (int i = 248; i < 256; ++i) t[size_t(i)] = dac_colour(0, 0, 0);
  return t;
}

// The 64 EGA colours: bits 0-2 add 2/3 of blue, green, red; bits 3-5 add 1/3.
constexpr std::array<uint32_t, 64> ega_table_build() {
  std::array<uint32_t, 64> t{};
  // Bits 0, 1 and 2 of the index add 42 to blue, green and red. Bits 3, 4 and 5 add 21 to the same
  // components. For example, 20 has bits 2 and 4 set, giving red 42 and green 21, which is
  // 0xFFAA5500.
  for (int i = 0; i < 64; ++i) {
    const int b = ((i >> 0) & 1) * 42 + ((i >> 3) & 1) * 21;
    const int g = ((i >> 1) & 1) * 42 + ((i >> 4) & 1) * 21;
    const int r = ((i >> 2) & 1) * 42 + ((i >> 5) & 1) * 21;
    t[size_t(i)] = dac_colour(r, g, b);
  }
  return t;
}

// These are built at compile time and used only by the static_asserts, which check the literal
// tables against them.
constexpr std::array<uint32_t, 256> kVgaTable = vga_table_build();
constexpr std::array<uint32_t, 64> kEgaTable = ega_table_build();

// The comparison can be evaluated in a constant expression. Because one N is deduced from both
// arguments, arrays of different lengths do not match this template.
template <size_t N>
constexpr bool same_table(const std::array<uint32_t, N>& a, const uint32_t (&b)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

// The tables as data, in the form the published tables show them; the
// construction rules above must give the same values.
constexpr uint32_t palette_vga_default[256] = {
    0xFF000000, 0xFF0000AA, 0xFF00AA00, 0xFF00AAAA, 0xFFAA0000, 0xFFAA00AA, 0xFFAA5500, 0xFFAAAAAA,  // 0
    0xFF555555, 0xFF5555FF, 0xFF55FF55, 0xFF55FFFF, 0xFFFF5555, 0xFFFF55FF, 0xFFFFFF55, 0xFFFFFFFF,  // 8
    0xFF000000, 0xFF141414, 0xFF202020, 0xFF2C2C2C, 0xFF383838, 0xFF454545, 0xFF515151, 0xFF616161,  // 16
    0xFF717171, 0xFF828282, 0xFF929292, 0xFFA2A2A2, 0xFFB6B6B6, 0xFFCBCBCB, 0xFFE3E3E3, 0xFFFFFFFF,  // 24
    0xFF0000FF, 0xFF4100FF, 0xFF7D00FF, 0xFFBE00FF, 0xFFFF00FF, 0xFFFF00BE, 0xFFFF007D, 0xFFFF0041,  // 32
    0xFFFF0000, 0xFFFF4100, 0xFFFF7D00, 0xFFFFBE00, 0xFFFFFF00, 0xFFBEFF00, 0xFF7DFF00, 0xFF41FF00,  // 40
    0xFF00FF00, 0xFF00FF41, 0xFF00FF7D, 0xFF00FFBE, 0xFF00FFFF, 0xFF00BEFF, 0xFF007DFF, 0xFF0041FF,  // 48
    0xFF7D7DFF, 0xFF9E7DFF, 0xFFBE7DFF, 0xFFDF7DFF, 0xFFFF7DFF, 0xFFFF7DDF, 0xFFFF7DBE, 0xFFFF7D9E,  // 56
    0xFFFF7D7D, 0xFFFF9E7D, 0xFFFFBE7D, 0xFFFFDF7D, 0xFFFFFF7D, 0xFFDFFF7D, 0xFFBEFF7D, 0xFF9EFF7D,  // 64
    0xFF7DFF7D, 0xFF7DFF9E, 0xFF7DFFBE, 0xFF7DFFDF, 0xFF7DFFFF, 0xFF7DDFFF, 0xFF7DBEFF, 0xFF7D9EFF,  // 72
    0xFFB6B6FF, 0xFFC7B6FF, 0xFFDBB6FF, 0xFFEBB6FF, 0xFFFFB6FF, 0xFFFFB6EB, 0xFFFFB6DB, 0xFFFFB6C7,  // 80
    0xFFFFB6B6, 0xFFFFC7B6, 0xFFFFDBB6, 0xFFFFEBB6, 0xFFFFFFB6, 0xFFEBFFB6, 0xFFDBFFB6, 0xFFC7FFB6,  // 88
    0xFFB6FFB6, 0xFFB6FFC7, 0xFFB6FFDB, 0xFFB6FFEB, 0xFFB6FFFF, 0xFFB6EBFF, 0xFFB6DBFF, 0xFFB6C7FF,  // 96
    0xFF000071, 0xFF1C0071, 0xFF380071, 0xFF550071, 0xFF710071, 0xFF710055, 0xFF710038, 0xFF71001C,  // 104
    0xFF710000, 0xFF711C00, 0xFF713800, 0xFF715500, 0xFF717100, 0xFF557100, 0xFF387100, 0xFF1C7100,  // 112
    0xFF007100, 0xFF00711C, 0xFF007138, 0xFF007155, 0xFF007171, 0xFF005571, 0xFF003871, 0xFF001C71,  // 120
    0xFF383871, 0xFF453871, 0xFF553871, 0xFF613871, 0xFF713871, 0xFF713861, 0xFF713855, 0xFF713845,  // 128
    0xFF713838, 0xFF714538, 0xFF715538, 0xFF716138, 0xFF717138, 0xFF617138, 0xFF557138, 0xFF457138,  // 136
    0xFF387138, 0xFF387145, 0xFF387155, 0xFF387161, 0xFF387171, 0xFF386171, 0xFF385571, 0xFF384571,  // 144
    0xFF515171, 0xFF595171, 0xFF615171, 0xFF695171, 0xFF715171, 0xFF715169, 0xFF715161, 0xFF715159,  // 152
    0xFF715151, 0xFF715951, 0xFF716151, 0xFF716951, 0xFF717151, 0xFF697151, 0xFF617151, 0xFF597151,  // 160
    0xFF517151, 0xFF517159, 0xFF517161, 0xFF517169, 0xFF517171, 0xFF516971, 0xFF516171, 0xFF515971,  // 168
    0xFF000041, 0xFF100041, 0xFF200041, 0xFF300041, 0xFF410041, 0xFF410030, 0xFF410020, 0xFF410010,  // 176
    0xFF410000, 0xFF411000, 0xFF412000, 0xFF413000, 0xFF414100, 0xFF304100, 0xFF204100, 0xFF104100,  // 184
    0xFF004100, 0xFF004110, 0xFF004120, 0xFF004130, 0xFF004141, 0xFF003041, 0xFF002041, 0xFF001041,  // 192
    0xFF202041, 0xFF282041, 0xFF302041, 0xFF382041, 0xFF412041, 0xFF412038, 0xFF412030, 0xFF412028,  // 200
    0xFF412020, 0xFF412820, 0xFF413020, 0xFF413820, 0xFF414120, 0xFF384120, 0xFF304120, 0xFF284120,  // 208
    0xFF204120, 0xFF204128, 0xFF204130, 0xFF204138, 0xFF204141, 0xFF203841, 0xFF203041, 0xFF202841,  // 216
    0xFF2C2C41, 0xFF302C41, 0xFF342C41, 0xFF3C2C41, 0xFF412C41, 0xFF412C3C, 0xFF412C34, 0xFF412C30,  // 224
    0xFF412C2C, 0xFF41302C, 0xFF41342C, 0xFF413C2C, 0xFF41412C, 0xFF3C412C, 0xFF34412C, 0xFF30412C,  // 232
    0xFF2C412C, 0xFF2C4130, 0xFF2C4134, 0xFF2C413C, 0xFF2C4141, 0xFF2C3C41, 0xFF2C3441, 0xFF2C3041,  // 240
    0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000,  // 248
};

constexpr uint32_t palette_ega64[64] = {
    0xFF000000, 0xFF0000AA, 0xFF00AA00, 0xFF00AAAA, 0xFFAA0000, 0xFFAA00AA, 0xFFAAAA00, 0xFFAAAAAA,  // 0
    0xFF000055, 0xFF0000FF, 0xFF00AA55, 0xFF00AAFF, 0xFFAA0055, 0xFFAA00FF, 0xFFAAAA55, 0xFFAAAAFF,  // 8
    0xFF005500, 0xFF0055AA, 0xFF00FF00, 0xFF00FFAA, 0xFFAA5500, 0xFFAA55AA, 0xFFAAFF00, 0xFFAAFFAA,  // 16
    0xFF005555, 0xFF0055FF, 0xFF00FF55, 0xFF00FFFF, 0xFFAA5555, 0xFFAA55FF, 0xFFAAFF55, 0xFFAAFFFF,  // 24
    0xFF550000, 0xFF5500AA, 0xFF55AA00, 0xFF55AAAA, 0xFFFF0000, 0xFFFF00AA, 0xFFFFAA00, 0xFFFFAAAA,  // 32
    0xFF550055, 0xFF5500FF, 0xFF55AA55, 0xFF55AAFF, 0xFFFF0055, 0xFFFF00FF, 0xFFFFAA55, 0xFFFFAAFF,  // 40
    0xFF555500, 0xFF5555AA, 0xFF55FF00, 0xFF55FFAA, 0xFFFF5500, 0xFFFF55AA, 0xFFFFFF00, 0xFFFFFFAA,  // 48
    0xFF555555, 0xFF5555FF, 0xFF55FF55, 0xFF55FFFF, 0xFFFF5555, 0xFFFF55FF, 0xFFFFFF55, 0xFFFFFFFF,  // 56
};

// Compilation stops here if any literal entry differs from what its construction rule yields. An
// edit to a table therefore has to be matched in its rule, and the reverse.
static_assert(same_table(kVgaTable, palette_vga_default), "VGA table differs from its rules");
static_assert(same_table(kEgaTable, palette_ega64), "EGA table differs from its rules");

// ---- default palette of a mode ------------------------------------------------------------------

void palette_load_default(ImageRecord* r) {
  // The function does nothing for a null record, a record without a palette, or an image with 4
  // bytes per pixel.
  if (!r || !r->palette || r->bytes_per_pixel == 4) return;
  const SharedMem<uint32_t> e = r->palette;
  switch (r->mode) {
    case 1: {
      // Mode 1 takes four entries of the VGA table: indices 0, 3, 5 and 7.
      static const int vga[4] = {0, 3, 5, 7};
      for (int i = 0; i < 4; i++) e.store(i, palette_vga_default[vga[i]]);
      break;
    }
    case 2:
    case 11:
      // These two entries are stored without an alpha byte. palette_entry_get adds 0xFF000000 when
      // it reads them.
      e.store(0, 0x000000);
      e.store(1, 0xFFFFFF);
      break;
    case 9: {
      // Entry i of the 16 takes EGA colour ega[i]. Position 6 uses 20 (0xFFAA5500) instead of 6,
      // and positions 8 to 15 use 56 to 63, whose bits 3 to 5 are all set.
      static const int ega[16] = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};
      for (int i = 0; i < 16; i++) e.store(i, palette_ega64[ega[i]]);
      break;
    }
    case 10: {
      // The values 0, 4, 6 and 8 are stored as they are in entries 4 to 7, not looked up in a
      // table. Entries 0 to 3 are left unchanged.
      static const uint32_t mono[4] = {0, 4, 6, 8};
      for (int i = 0; i < 4; i++) e.store(4 + i, mono[i]);
      break;
    }
    case 13:
    case 256:
      // The whole 256-entry VGA table is copied.
      for (int i = 0; i < 256; i++) e.store(i, palette_vga_default[i]);
      break;
    case 32:
      // Mode 32 leaves the palette exactly as it is.
      break;
    default:
      // Any other mode gets the first 16 VGA entries. Entries from 16 up keep their old contents.
      for (int i = 0; i < 16; i++) e.store(i, palette_vga_default[i]);
      break;
  }
}

// ---- hooks ------------------------------------------------------------------------------------

// ---- helpers --------------------------------------------------------------------------------------

namespace {

bool image_is_32bit(const ImageRecord* r) { return r->bytes_per_pixel == 4; }

int32_t clamp_component(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Highest palette index a colour value may name on a palette or text image.
// Text images take attribute colours 0-15 and their blinking forms 16-31; a
// palette image its colour mask, never beyond the 256 entries.
uint32_t colour_value_limit(const ImageRecord* r) {
  // The limit 31 covers the attributes 0 to 15 and their blinking forms. For other images the
  // colour mask is capped at 255: a mask of 15 gives 15, and a mask of 1000 gives 255.
  if (image_is_text(r)) return 31;
  return r->color_mask > 255 ? 255 : r->color_mask;
}

// The palette entry a colour value of a palette or text image stands for.
uint32_t colour_value_entry(const ImageRecord* r, uint32_t value) {
  // Masking maps a blinking value onto its base colour. For example, value 20 reads entry 4.
  if (image_is_text(r)) value &= 15;  // blinking forms share the colours of 0-15
  return r->palette.load(value);
}

// The hardware image behind a negative handle, tried before image slots.
bool hardware_size(int32_t handle, int32_t given, int32_t* width, int32_t* height) {
  // Only an explicitly given negative handle, with the hook installed, reaches the hook. A false
  // result from any of these checks lets image_size go on to the console and slot lookups.
  return given != 0 && handle < 0 && screen_hooks.image_attr_hardware_size != nullptr &&
         screen_hooks.image_attr_hardware_size(handle, width, height);
}

// The console rule of the width and height queries: true (with the visible
// console window's size) when the question is about the console image.
bool console_size(int32_t handle, int32_t given, int32_t* width, int32_t* height) {
  if (console_image == -1 || screen_hooks.console_size == nullptr) return false;
  // With a handle given, that handle must be the console image. Without one, the current source
  // slot is compared with the negated console_image.
  const bool console = given != 0 ? handle == console_image : image_source_slot == -console_image;
  // If the hook declines, the result is false, as if the question were not about the console.
  return console && screen_hooks.console_size(width, height);
}

}  // namespace

int32_t palette_nearest_index(const ImageRecord* image, int32_t r, int32_t g, int32_t b) {
  // A text image searches only entries 0 to 15. A palette image searches up to its
  // colour_value_limit.
  const uint32_t last = image_is_text(image) ? 15 : colour_value_limit(image);
  // The starting value 1000 exceeds 765, the largest distance possible when all components are
  // within 0 to 255. In that range, entry 0 therefore becomes the first candidate.
  int64_t best_distance = 1000;
  int32_t best = 0;
  for (uint32_t i = 0; i <= last; ++i) {
    const uint32_t e = image->palette.load(i);
    const int64_t dr = int64_t(r) - int64_t((e >> 16) & 0xFF);
    const int64_t dg = int64_t(g) - int64_t((e >> 8) & 0xFF);
    const int64_t db = int64_t(b) - int64_t(e & 0xFF);
    // The distance is the sum of the absolute component differences. For example, (10, 20, 30)
    // against entry 0xFF000000 gives 60.
    const int64_t d = (dr < 0 ? -dr : dr) + (dg < 0 ? -dg : dg) + (db < 0 ? -db : db);
    // An exact match returns at once. Otherwise only a strictly smaller distance replaces the
    // candidate, so on a tie the lowest index wins.
    if (d == 0) return int32_t(i);
    if (d < best_distance) {
      best_distance = d;
      best = int32_t(i);
    }
  }
  return best;
}

// ---- blending, clear colour, alpha ---------------------------------------------------------------

void image_blend_on(int32_t image, int32_t given) {
  if (error_is_pending()) return;
  // An explicitly given negative handle first goes to the hardware hook with argument 0. If the
  // hook handles it, the slot record is not consulted.
  if (given != 0 && image < 0 && screen_hooks.image_attr_hardware_blend != nullptr &&
      screen_hooks.image_attr_hardware_blend(image, 0))
    return;
  ImageRecord* r = image_arg(image, given);
  if (r == nullptr) return;
  // Only 32-bit images can blend. Asking to turn blending on for any other image raises an illegal
  // function call.
  if (!image_is_32bit(r)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  r->blend_off = 0;
}

void image_blend_off(int32_t image, int32_t given) {
  if (error_is_pending()) return;
  if (given != 0 && image < 0 && screen_hooks.image_attr_hardware_blend != nullptr &&
      screen_hooks.image_attr_hardware_blend(image, 1))
    return;
  ImageRecord* r = image_arg(image, given);
  if (r == nullptr) return;
  // Turning blending off is ignored without error on images that are not 32-bit, unlike
  // image_blend_on.
  if (image_is_32bit(r)) r->blend_off = 1;
}

void image_clear_color_set(uint32_t colour, int32_t image, int32_t given) {
  if (error_is_pending()) return;
  // given is a set of flags. Only CLEAR_COLOR_IMAGE_GIVEN decides whether image names the target.
  ImageRecord* r = image_arg(image, given & CLEAR_COLOR_IMAGE_GIVEN);
  if (r == nullptr) return;
  const bool remove = (given & CLEAR_COLOR_REMOVE) != 0;
  const bool colour_given = (given & CLEAR_COLOR_COLOUR_GIVEN) != 0;
  if (image_is_text(r)) {
    // A text image accepts only the removal form without a colour, and that form changes nothing.
    // Every other form is an error.
    if (!(remove && !colour_given)) error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  if (image_is_32bit(r)) {
    // Removal on a 32-bit image is accepted and does nothing, because such an image keeps no clear
    // colour field.
    if (remove && !colour_given) return;
    if (!colour_given || remove) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
    // Existing pixels of that colour become fully transparent; nothing is
    // remembered for pixels drawn later.
    const uint32_t rgb = colour & 0x00FFFFFFu;
    // The product is computed in size_t, so width times height cannot overflow int32_t.
    const size_t n = size_t(r->width) * r->height;
    // Every pixel is stored, changed or not: a select in place of a branch,
    // so that the loop over a private image is widened into vector moves.
    image_pixels_visit(r, [&](auto pixels) {
      const auto p = pixels.template as<uint32_t>();
      for (size_t i = 0; i < n; ++i) {
        const uint32_t v = p.load(i);
        // Only the low 24 bits are compared. For example, a pixel 0x80102030 matches colour
        // 0xFF102030 and becomes 0x00102030, with alpha 0.
        p.store(i, (v & 0x00FFFFFFu) == rgb ? rgb : v);
      }
    });
    return;
  }
  // Palette image.
  if (remove && !colour_given) {
    // -1 marks a palette image without a clear colour. image_clear_color_get, color_rgba and
    // colour_component all read this field.
    r->clear_color = -1;
    return;
  }
  // Any colour a palette can index may be the clear colour, whatever the
  // image's own colour count.
  if (remove || !colour_given || colour > 255) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  r->clear_color = int32_t(colour);
}

void image_alpha_set(int32_t alpha, uint32_t colour1, uint32_t colour2, int32_t image,
                     int32_t given) {
  if (error_is_pending()) return;
  ImageRecord* r = image_arg(image, given & ALPHA_SET_IMAGE_GIVEN);
  if (r == nullptr) return;
  if (!image_is_32bit(r) || alpha < 0 || alpha > 255) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  // The alpha value moves into the top byte. For example, 128 becomes 0x80000000 and is ORed onto
  // each chosen pixel's RGB.
  const uint32_t a = uint32_t(alpha) << 24;
  const size_t n = size_t(r->width) * r->height;
  // Each loop stores every pixel, changed or not (a select in place of a
  // branch), so that on a private image it is widened into vector moves.
  if ((given & ALPHA_SET_COLOUR2_GIVEN) != 0 && colour2 != colour1) {
    // A box in colour space: each byte between the two colours' bytes.
    uint32_t low[4], high[4];
    // k runs over all four bytes (blue, green, red and alpha), so the box also bounds each pixel's
    // existing alpha.
    for (int k = 0; k < 4; ++k) {
      const uint32_t c1 = (colour1 >> (8 * k)) & 0xFF;
      const uint32_t c2 = (colour2 >> (8 * k)) & 0xFF;
      low[k] = c1 < c2 ? c1 : c2;
      high[k] = c1 < c2 ? c2 : c1;
    }
    image_pixels_visit(r, [&](auto pixels) {
      const auto p = pixels.template as<uint32_t>();
      for (size_t i = 0; i < n; ++i) {
        const uint32_t v = p.load(i);
        uint32_t inside = 1;  // bitwise, without a branch per byte
        for (int k = 0; k < 4; ++k) {
          const uint32_t c = (v >> (8 * k)) & 0xFF;
          inside &= uint32_t(c >= low[k]) & uint32_t(c <= high[k]);
        }
        // A pixel inside the box keeps its RGB and takes the new alpha. For example, between
        // 0xFF102030 and 0xFF304050, the pixel 0xFF203040 lies inside.
        p.store(i, inside ? (v & 0x00FFFFFFu) | a : v);
      }
    });
  } else if ((given & ALPHA_SET_COLOUR1_GIVEN) != 0) {
    // With a single colour, a pixel must equal colour1 in all 32 bits, alpha included, to be
    // changed.
    const uint32_t changed = (colour1 & 0x00FFFFFFu) | a;
    image_pixels_visit(r, [&](auto pixels) {
      const auto p = pixels.template as<uint32_t>();
      for (size_t i = 0; i < n; ++i) {
        const uint32_t v = p.load(i);
        p.store(i, v == colour1 ? changed : v);
      }
    });
  } else {
    image_pixels_visit(r, [&](auto pixels) {
      const auto p = pixels.template as<uint32_t>();
      // With no colour given, every pixel keeps its RGB and takes the new alpha.
      for (size_t i = 0; i < n; ++i) p.store(i, (p.load(i) & 0x00FFFFFFu) | a);
    });
  }
}

// ---- attribute queries --------------------------------------------------------------------------------

namespace {

// The size of a hardware, console or ordinary image; false (0 x 0) after an
// error or for a bad handle.
bool image_size(int32_t image, int32_t given, int32_t* w, int32_t* h) {
  *w = *h = 0;
  // The outputs were already zeroed, so a pending error or a bad handle reports 0 x 0.
  if (error_is_pending()) return false;
  // The sources are tried in order: hardware, then console, then an image slot.
  if (hardware_size(image, given, w, h)) return true;
  if (console_size(image, given, w, h)) return true;
  const ImageRecord* r = image_arg(image, given);
  if (r == nullptr) return false;
  *w = r->width;
  *h = r->height;
  return true;
}

}  // namespace

int32_t image_width(int32_t image, int32_t given) {
  int32_t w, h;
  image_size(image, given, &w, &h);
  return w;
}

int32_t image_height(int32_t image, int32_t given) {
  int32_t w, h;
  image_size(image, given, &w, &h);
  return h;
}

int32_t image_pixel_size(int32_t image, int32_t given) {
  if (error_is_pending()) return 0;
  const ImageRecord* r = image_arg(image, given);
  if (r == nullptr) return 0;
  // Mode 0 gives 0 and mode 32 gives 4 bytes per pixel. Every other mode gives 1.
  if (r->mode == 0) return 0;
  return r->mode == 32 ? 4 : 1;
}

int32_t image_clear_color_get(int32_t image, int32_t given) {
  if (error_is_pending()) return 0;
  const ImageRecord* r = image_arg(image, given);
  if (r == nullptr) return 0;
  // A text image answers -1 and a 32-bit image answers 0. A palette image answers its clear_color,
  // which is -1 when none is set.
  if (image_is_text(r)) return -1;
  if (image_is_32bit(r)) return 0;
  return r->clear_color;
}

int32_t image_blend_get(int32_t image, int32_t given) {
  if (error_is_pending()) return 0;
  const ImageRecord* r = image_arg(image, given);
  if (r == nullptr) return 0;
  // The result is -1 for true: a 32-bit image with blending not turned off. Every other case gives
  // 0.
  return image_is_32bit(r) && r->blend_off == 0 ? -1 : 0;
}

uint32_t image_fg_color_get(int32_t image, int32_t given) {
  if (error_is_pending()) return 0;
  const ImageRecord* r = image_arg(image, given);
  return r == nullptr ? 0 : r->fg_color;
}

uint32_t image_bg_color_get(int32_t image, int32_t given) {
  if (error_is_pending()) return 0;
  const ImageRecord* r = image_arg(image, given);
  return r == nullptr ? 0 : r->bg_color;
}

// ---- palette entries -------------------------------------------------------------------------------------

uint32_t palette_entry_get(int32_t index, int32_t image, int32_t given) {
  if (error_is_pending()) return 0;
  const ImageRecord* r = image_arg(image, given);
  if (r == nullptr) return 0;
  // The allowed range is 0 to 255 whatever the image's colour count, because the palette storage
  // is indexed directly.
  if (!r->palette || index < 0 || index > 255) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  // Alpha is forced to 0xFF on reading, so entries stored without it still read as opaque.
  return r->palette.load(size_t(index)) | 0xFF000000u;
}

void palette_entry_set(int32_t index, uint32_t value, int32_t image, int32_t given) {
  if (error_is_pending()) return;
  ImageRecord* r = image_arg(image, given);
  if (r == nullptr) return;
  if (!r->palette || index < 0 || index > 255) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  // The value is stored exactly as given; its alpha byte is not adjusted here.
  r->palette.store(size_t(index), value);
}

void palette_copy(int32_t source, int32_t dest, int32_t given) {
  if (error_is_pending()) return;
  const ImageRecord* from = nullptr;
  // The source is the given handle if there is one, otherwise the current source image. If neither
  // exists, an invalid handle error is raised.
  if ((given & PALETTE_COPY_SOURCE_GIVEN) != 0) {
    from = image_arg(source, 1);
  } else if (image_source_slot != 0) {
    from = image_source;
  } else {
    error_raise(ERR_INVALID_HANDLE);
  }
  // After the invalid-handle error, from is still null, so the copy stops here.
  if (from == nullptr) return;
  if (!from->palette) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  // Only PALETTE_COPY_DEST_GIVEN decides whether dest names the target.
  ImageRecord* to = image_arg(dest, given & PALETTE_COPY_DEST_GIVEN);
  if (to == nullptr) return;
  if (!to->palette) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  // Pages share page 0's palette, so source and destination may be one;
  // atomic loads, since the builder may rewrite a mode-10 source meanwhile.
  shared_move(to->palette, from->palette, PALETTE_BYTES);
}

// ---- colour constructors and components ------------------------------------------------------------

int32_t palette_nearest_dest(int32_t r, int32_t g, int32_t b) {
  if (error_is_pending()) return 0;
  // Slot 0 means there is no destination image.
  if (image_dest_slot == 0) {
    error_raise(ERR_INVALID_HANDLE);
    return 0;
  }
  if (!image_dest->palette) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  return palette_nearest_index(image_dest, r, g, b);
}

int32_t palette_nearest(int32_t r, int32_t g, int32_t b, int32_t slot) {
  if (error_is_pending()) return 0;
  // The slot number is checked before its record is read, so an unused slot raises an invalid
  // handle error.
  if (!image_slot_in_use(slot)) {
    error_raise(ERR_INVALID_HANDLE);
    return 0;
  }
  const ImageRecord* image = image_record(slot);
  if (!image->palette) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  return palette_nearest_index(image, r, g, b);
}

uint32_t color_rgb(int32_t r, int32_t g, int32_t b, int32_t image, int32_t given) {
  if (error_is_pending()) return 0;
  const ImageRecord* img = image_arg(image, given);
  if (img == nullptr) return 0;
  r = clamp_component(r);
  g = clamp_component(g);
  b = clamp_component(b);
  // Components are clamped before packing. For example, (300, -5, 128) on a 32-bit image gives
  // 0xFFFF0080.
  if (image_is_32bit(img)) return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
  if (!img->palette) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  // A palette image gets the index of its nearest entry, not an RGB value.
  return uint32_t(palette_nearest_index(img, r, g, b));
}

uint32_t color_rgba(int32_t r, int32_t g, int32_t b, int32_t alpha, int32_t image,
                    int32_t given) {
  if (error_is_pending()) return 0;
  const ImageRecord* img = image_arg(image, given);
  if (img == nullptr) return 0;
  r = clamp_component(r);
  g = clamp_component(g);
  b = clamp_component(b);
  alpha = clamp_component(alpha);
  if (image_is_32bit(img))
    return uint32_t(alpha) << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
  // Alpha 0 on an image that has a clear colour returns that clear colour's index, without
  // searching the palette.
  if (alpha == 0 && img->clear_color != -1) return uint32_t(img->clear_color);
  if (!img->palette) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  return uint32_t(palette_nearest_index(img, r, g, b));
}

namespace {

// Component `shift` (24 alpha, 16 red, 8 green, 0 blue) of a colour value.
int32_t colour_component(uint32_t value, int32_t image, int32_t given, int shift) {
  if (error_is_pending()) return 0;
  const ImageRecord* r = image_arg(image, given);
  if (r == nullptr) return 0;
  if (image_is_32bit(r)) return int32_t((value >> shift) & 0xFF);
  // A palette value above the image's limit is an error. On a text image that limit is 31.
  if (!r->palette || value > colour_value_limit(r)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  // Alpha on a palette image depends only on the clear colour: 0 for the clear colour and 255 for
  // any other value.
  if (shift == 24) return int32_t(value) == r->clear_color ? 0 : 255;
  // For example, blue of value 1 with entry 0xFF0000AA gives 0xAA, while red gives 0.
  return int32_t((colour_value_entry(r, value) >> shift) & 0xFF);
}

}  // namespace

int32_t color_alpha(uint32_t value, int32_t image, int32_t given) {
  // Each of the four queries passes its component's bit position to colour_component.
  return colour_component(value, image, given, 24);
}
int32_t color_red(uint32_t value, int32_t image, int32_t given) {
  return colour_component(value, image, given, 16);
}
int32_t color_green(uint32_t value, int32_t image, int32_t given) {
  return colour_component(value, image, given, 8);
}
int32_t color_blue(uint32_t value, int32_t image, int32_t given) {
  return colour_component(value, image, given, 0);
}
