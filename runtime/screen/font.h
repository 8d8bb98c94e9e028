// Fonts, glyphs and code pages.
//
// The font table describes every font number; the two built-in bitmaps (the
// IBM PC code page 437 character sets, 8x8 and 8x16) serve the six built-in
// fonts; the code page table maps 8-bit character codes to Unicode.
//
// Everything runs on the program thread, except that the frame builder (event
// thread) reads font_table, the bitmaps and codepage_table without a lock. The
// font table therefore lives in fixed storage: its arrays never move, and a
// new entry is zeroed before font_count is raised to include it.
//
// Statement entry points return at once while an error is pending;
// font_load_flags and the code-page conversions do not test for it. The font
// statements on images are font_statement.h's, text at pixel positions
// text_at_pixel.h's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

struct StringDescriptor;

// ---- font table --------------------------------------------------------------------------

// Room of the font table. Numbers 0 .. font_count are valid; loaded fonts take
// numbers from 32 up, and a load fails (-1) once all numbers are taken.
constexpr int32_t FONT_TABLE_CAPACITY = 1024;
// font_count after start-up (49 entries, numbers 0 to 48).
constexpr int32_t FONT_COUNT_INITIAL = 48;
// First number of a loaded font.
constexpr int32_t FONT_FIRST_LOADED = 32;

// Four parallel arrays indexed by font number: engine handle (0 = none), height
// in pixels, fixed width in pixels (0 = proportional), option bits. Built-in
// entries (handle 0, option MONOSPACE):
//   font  height width  glyphs
//    8      8     8     font_bitmap_8x8
//   14     14     8     rows 1 to 14 of font_bitmap_8x16
//   16     16     8     font_bitmap_8x16
//    9      8    16     as 8, every pixel twice as wide
//   15     14    16     as 14, twice as wide
//   17     16    16     as 16, twice as wide
struct FontTable {
  int32_t handle[FONT_TABLE_CAPACITY];
  int32_t height[FONT_TABLE_CAPACITY];
  int32_t width[FONT_TABLE_CAPACITY];
  int32_t options[FONT_TABLE_CAPACITY];
};

extern FontTable font_table;
// Highest valid font number (the table holds font_count + 1 entries).
extern std::atomic<int32_t> font_count;

// Option bits of the font table and of the load statement's option words.
enum : int32_t {
  FONT_OPT_BOLD = 1,        // "BOLD"
  FONT_OPT_ITALIC = 2,      // "ITALIC"
  FONT_OPT_UNDERLINE = 4,   // "UNDERLINE"
  FONT_OPT_DONTBLEND = 8,   // "DONTBLEND": loaded-font text without anti-aliasing
  FONT_OPT_MONOSPACE = 16,  // "MONOSPACE": required for text images
  FONT_OPT_UNICODE = 32,    // "UNICODE": texts hold 32-bit code points
};

// ---- built-in bitmaps and the code page --------------------------------------------------

// 256 glyphs, one byte per pixel (0 or 255), glyph after glyph, rows top to
// bottom: 8 x 8 pixels (64 bytes a glyph) and 8 x 16 pixels (128 bytes). The
// contents are generated at build time from the IBM CGA and VGA fonts.
extern const uint8_t font_bitmap_8x8[16384];
extern const uint8_t font_bitmap_8x16[32768];

// Unicode code point of each 8-bit character code. Initial contents: code page
// 437 for 32 to 254, the graphic forms for 1 to 31, U+2302 for 127 and U+0020
// for 0 and 255 (codepage437_unicode). Changed by codepage_entry_set.
extern std::array<uint16_t, 256> codepage_table;

// First row of the glyph of character ch in built-in font `font` (8, 9, 14, 15,
// 16 or 17; the double-width forms share the glyphs of 8, 14 and 16), null for
// any other font. Each row is 8 bytes; font_table.height[font] rows follow.
const uint8_t* font_glyph(int32_t font, uint8_t ch);

// A built-in font: 8, 9, 14, 15, 16 or 17.
bool font_is_builtin(int32_t font);
// A loaded font: a number from 32 up to font_count whose engine handle is set.
bool font_is_loaded(int32_t font);
// The fonts whose width and height may be asked: 8, 14, 16 and loaded fonts.
bool font_metrics_accepted(int32_t font);

// ---- set-up --------------------------------------------------------------------------------

// Start-up and tests: the font table back to its 49 entries with the six
// built-in fonts (every loaded font forgotten), codepage_table back to its
// initial contents, the conversion scratch buffer released.
void font_tables_init();

// ---- the loadable-font engine ----------------------------------------------------------------

// The five operations through which the runtime uses a font engine. This build
// has no engine: every operation answers 0, so every load fails.
int32_t font_engine_load(const uint8_t* bytes, int64_t count, int32_t pixel_size, int32_t index,
                         int32_t options);
int32_t font_engine_width(int32_t handle);
int32_t font_engine_render(int32_t handle, const uint8_t* text, int32_t count, int32_t mode,
                           uint8_t** out_pixels, int32_t* out_width, int32_t* out_a,
                           int32_t* out_b, int32_t* out_c);
int32_t font_engine_render_wide(int32_t handle, const uint32_t* text, int32_t count, int32_t mode,
                                uint8_t** out_pixels, int32_t* out_width, int32_t* out_a,
                                int32_t* out_b, int32_t* out_c);
void font_engine_free(int32_t handle);

// font_load reaches a font file through the file layer's entries of
// screen_hooks (screen_hooks.h).

// ---- statements --------------------------------------------------------------------------------

// The load statement: file name, pixel size (1 to 2048), option words
// ("BOLD, ITALIC, ..." in any case). A font number from 32, or -1. Size 0 or
// below, an unknown or repeated option word: error 5. A failed open is retried
// once with "C:/Windows/Fonts/" in front of the name.
int32_t font_load(StringDescriptor* name, int32_t pixel_size, StringDescriptor* options,
                  int32_t options_given);
// As font_load with numeric option bits, no size check, no option words and no
// second try.
int32_t font_load_flags(StringDescriptor* name, int32_t pixel_size, int32_t option_bits);

// ---- code page -------------------------------------------------------------------------------

// Stores code point 0..65535 at index 0..255, else error 5.
void codepage_entry_set(int32_t code_point, int32_t index);
// The code point at index 0..255, else error 5 and 0.
int32_t codepage_entry_get(int32_t index);
// First index whose entry equals the code point, 0 when none. Safe on any
// thread (reads the table only).
int32_t codepage_index_of(int32_t code_point);

// Input and output kinds of codepage_text_convert.
enum : int32_t {
  CODEPAGE_KIND_BYTES = 1,  // 8-bit character codes, through codepage_table
  CODEPAGE_KIND_UTF16 = 16,
  CODEPAGE_KIND_UTF32 = 32,
};
// Converts in_bytes bytes of input (rounded down to whole items) into 16-bit
// units (low 16 bits, no surrogate pairs) or 32-bit values, stopping at a zero
// item and when the output (out_capacity bytes) has no room for one more item
// and the terminator. Always zero-terminates when out_capacity holds at least
// the terminator. Answers the bytes written without the terminator; -1 (and
// nothing written) for an unknown kind, a negative length or an output too
// small for the terminator.
int32_t codepage_text_convert(int32_t in_kind, const void* in, int32_t in_bytes,
                              int32_t out_kind, void* out, int32_t out_capacity);

// A text in a font as zero-terminated 16-bit units, in a scratch buffer that
// is kept until the next call: 32-bit code points (low 16 bits) when the font
// has option UNICODE (font 0 excepted; a trailing part shorter than 4 bytes is
// one code point of the bytes present), else the bytes through codepage_table.
const uint16_t* font_text_to_utf16(int32_t font, const uint8_t* text, int32_t length);
