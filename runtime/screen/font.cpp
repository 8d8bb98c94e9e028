// Fonts, glyphs and code pages.

#include "runtime/screen/font.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/screen/codepage437.h"
#include "runtime/screen/screen_hooks.h"

// ---- tables ------------------------------------------------------------------------------

namespace {

// The table as start-up leaves it: 49 zeroed entries with the six built-in
// fonts filled in.
constexpr FontTable font_table_initial() {
  // Value-initialisation zeroes every entry, so handle 0 marks a number with no engine font behind
  // it.
  FontTable t{};
  struct Builtin {
    int32_t number, height, width;
  };
  // 9, 15 and 17 have the same heights as 8, 14 and 16, with twice the width.
  constexpr Builtin builtins[] = {{8, 8, 8},   {14, 14, 8},  {16, 16, 8},
                                  {9, 8, 16},  {15, 14, 16}, {17, 16, 16}};
  for (const Builtin& b : builtins) {
    t.height[b.number] = b.height;
    t.width[b.number] = b.width;
    t.options[b.number] = FONT_OPT_MONOSPACE;
  }
  return t;
}

// A second copy, so font_tables_init can restore the start-up table in one assignment.
constexpr FontTable kFontTableInitial = font_table_initial();

}  // namespace

// Filled at compile time, so the built-in fonts answer even before start-up.
constinit FontTable font_table = font_table_initial();
// Readers load this with acquire ordering, pairing with the release stores in font_number_take and
// font_tables_init.
std::atomic<int32_t> font_count{FONT_COUNT_INITIAL};
std::array<uint16_t, 256> codepage_table = codepage437_unicode;

namespace {

// Scratch buffer of font_text_to_utf16, kept between calls.
uint16_t* utf16_scratch = nullptr;
// Counted in bytes, not in UTF-16 units.
size_t utf16_scratch_bytes = 0;

}  // namespace

bool font_is_builtin(int32_t font) {
  return font == 8 || font == 9 || font == 14 || font == 15 || font == 16 || font == 17;
}

// A loaded font: a number from 32 up to font_count whose engine handle is set.
bool font_is_loaded(int32_t font) {
  // The acquire load makes an entry zeroed before the count was published visible before its
  // handle is read.
  return font >= FONT_FIRST_LOADED && font <= font_count.load(std::memory_order_acquire) &&
         font_table.handle[font] != 0;
}

// The fonts whose width and height may be asked: 8, 14, 16 and loaded fonts.
bool font_metrics_accepted(int32_t font) {
  return font == 8 || font == 14 || font == 16 || font_is_loaded(font);
}

// Each glyph holds one byte per pixel, eight per row: 64 bytes for an 8x8 glyph, 128 for an 8x16
// one. Fonts 14 and 15 skip the first 8-byte row. For example, character 65 in font 16 starts at
// offset 8320, and in font 14 at 8328. Any other font number gets null.
const uint8_t* font_glyph(int32_t font, uint8_t ch) {
  switch (font) {
    case 8:
    case 9:
      return font_bitmap_8x8 + size_t(ch) * 64;
    case 14:
    case 15:
      return font_bitmap_8x16 + size_t(ch) * 128 + 8;  // rows 1 to 14
    case 16:
    case 17:
      return font_bitmap_8x16 + size_t(ch) * 128;
    default:
      return nullptr;
  }
}

void font_tables_init() {
  const int32_t count = font_count.load(std::memory_order_acquire);
  // Only numbers up to the count that are below the capacity are visited. Each engine handle is
  // freed before the table is overwritten.
  for (int32_t n = FONT_FIRST_LOADED; n <= count && n < FONT_TABLE_CAPACITY; ++n)
    if (font_table.handle[n] != 0) font_engine_free(font_table.handle[n]);
  font_count.store(FONT_COUNT_INITIAL, std::memory_order_release);
  font_table = kFontTableInitial;
  codepage_table = codepage437_unicode;
  std::free(utf16_scratch);
  utf16_scratch = nullptr;
  utf16_scratch_bytes = 0;
}

// ---- the font engine -------------------------------------------------------------------------
//
// This build has no font engine: the runtime keeps the engine's interface, and
// every operation reports failure, so every load gives -1 and only the
// built-in fonts draw text.

int32_t font_engine_load(const uint8_t*, int64_t, int32_t, int32_t, int32_t) { return 0; }

int32_t font_engine_width(int32_t) { return 0; }

// Both render functions clear the pixel pointer and width, so a caller that ignores the 0 result
// still finds no image.
int32_t font_engine_render(int32_t, const uint8_t*, int32_t, int32_t, uint8_t** out_pixels,
                           int32_t* out_width, int32_t*, int32_t*, int32_t*) {
  if (out_pixels != nullptr) *out_pixels = nullptr;
  if (out_width != nullptr) *out_width = 0;
  return 0;
}

int32_t font_engine_render_wide(int32_t, const uint32_t*, int32_t, int32_t, uint8_t** out_pixels,
                                int32_t* out_width, int32_t*, int32_t*, int32_t*) {
  if (out_pixels != nullptr) *out_pixels = nullptr;
  if (out_width != nullptr) *out_width = 0;
  return 0;
}

void font_engine_free(int32_t) {}

// ---- loading -------------------------------------------------------------------------------------

namespace {

constexpr char kSystemFontsFolder[] = "C:/Windows/Fonts/";
// A larger pixel size makes font_load answer -1 without raising an error.
constexpr int32_t kPixelSizeMax = 2048;

// Option bits of the option words, or -1 for an unknown or repeated word.
int32_t font_option_words_parse(const uint8_t* text, int32_t length) {
  struct Word {
    const char* name;
    int32_t bit;
  };
  static constexpr Word words[] = {{"BOLD", FONT_OPT_BOLD},
                                   {"ITALIC", FONT_OPT_ITALIC},
                                   {"UNDERLINE", FONT_OPT_UNDERLINE},
                                   {"DONTBLEND", FONT_OPT_DONTBLEND},
                                   {"MONOSPACE", FONT_OPT_MONOSPACE},
                                   {"UNICODE", FONT_OPT_UNICODE}};
  int32_t bits = 0;
  int32_t start = 0;
  // The bound is <= so the word after the last comma, or the whole text when there is no comma, is
  // also checked.
  while (start <= length) {
    int32_t end = start;
    while (end < length && text[end] != ',') ++end;
    int32_t a = start, b = end;
    while (a < b && text[a] == ' ') ++a;
    while (b > a && text[b - 1] == ' ') --b;
    int32_t bit = 0;
    for (const Word& w : words) {
      const int32_t n = int32_t(std::strlen(w.name));
      if (b - a != n) continue;
      bool same = true;
      for (int32_t i = 0; i < n && same; ++i) {
        uint8_t c = text[a + i];
        if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
        same = c == uint8_t(w.name[i]);
      }
      if (same) {
        bit = w.bit;
        break;
      }
    }
    if (bit == 0 || (bits & bit) != 0) return -1;  // unknown (or empty) or repeated
    bits |= bit;
    start = end + 1;
  }
  return bits;
}

// A free font number: the first from 32 whose handle is 0, else one more
// entry (zeroed before it becomes visible). -1 when the table is full.
int32_t font_number_take() {
  const int32_t count = font_count.load(std::memory_order_acquire);
  for (int32_t n = FONT_FIRST_LOADED; n <= count; ++n)
    if (font_table.handle[n] == 0) return n;
  const int32_t n = count + 1;
  if (n >= FONT_TABLE_CAPACITY) return -1;
  // The entry is zeroed before the release store of the count, so a thread that sees the larger
  // count never sees stale fields.
  font_table.handle[n] = 0;
  font_table.height[n] = 0;
  font_table.width[n] = 0;
  font_table.options[n] = 0;
  font_count.store(n, std::memory_order_release);
  return n;
}

// One load attempt. options: the option words (null for none) or, when
// words is false, option_bits as given. retry: a failed open tries again
// under the system fonts folder.
int32_t font_load_from(const uint8_t* name, int32_t name_length, int32_t pixel_size,
                       const StringDescriptor* options, int32_t option_bits, bool retry) {
  // When no open hook is installed, the open counts as failed.
  const int64_t file =
      screen_hooks.font_file_open != nullptr ? screen_hooks.font_file_open(name, name_length) : 0;
  if (file == 0) {
    if (!retry) return -1;
    // The folder prefix is taken without its terminating NUL. The path is passed with an explicit
    // length, and retry is false, so at most one second attempt is made.
    const int32_t prefix = int32_t(sizeof(kSystemFontsFolder) - 1);
    uint8_t* path = static_cast<uint8_t*>(std::malloc(size_t(prefix) + size_t(name_length)));
    if (path == nullptr) return -1;
    std::memcpy(path, kSystemFontsFolder, size_t(prefix));
    std::memcpy(path + prefix, name, size_t(name_length));
    const int32_t result =
        font_load_from(path, prefix + name_length, pixel_size, options, option_bits, false);
    std::free(path);
    return result;
  }
  // The option words are parsed only after the open succeeds. A bad word closes the file and
  // raises an error, and the call returns 0 rather than -1.
  if (options != nullptr && options->length > 0) {
    option_bits = font_option_words_parse(options->data, options->length);
    if (option_bits < 0) {
      screen_hooks.font_file_close(file);
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return 0;
    }
  }
  const int64_t size = screen_hooks.font_file_size(file);
  // Adding 1 keeps a zero-length file from asking malloc for 0 bytes.
  uint8_t* bytes = size >= 0 ? static_cast<uint8_t*>(std::malloc(size_t(size) + 1)) : nullptr;
  if (bytes == nullptr) {
    screen_hooks.font_file_close(file);
    return -1;
  }
  const bool read = screen_hooks.font_file_read(file, bytes, size);
  screen_hooks.font_file_close(file);
  if (!read) {
    std::free(bytes);
    return -1;
  }
  // When the table is full, the engine is not called and handle 0 leads to -1.
  const int32_t number = font_number_take();
  const int32_t handle =
      number < 0 ? 0 : font_engine_load(bytes, size, pixel_size, -1, option_bits);
  std::free(bytes);
  if (handle == 0) return -1;
  font_table.height[number] = pixel_size;
  font_table.width[number] = font_engine_width(handle);
  font_table.options[number] = option_bits;
  font_table.handle[number] = handle;  // last: the font is usable from here
  return number;
}

}  // namespace

int32_t font_load(StringDescriptor* name, int32_t pixel_size, StringDescriptor* options,
                  int32_t options_given) {
  // With an error pending, this returns 0. A non-positive size raises illegal function call; an
  // oversized size or an empty or missing name answers -1 quietly.
  if (error_is_pending()) return 0;
  if (pixel_size <= 0) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  if (pixel_size > kPixelSizeMax || name == nullptr || name->length <= 0) return -1;
  return font_load_from(name->data, name->length, pixel_size, options_given != 0 ? options : nullptr,
                        0, true);
}

// This path skips the pending-error and size checks, takes the option bits as given and does not
// retry under the system fonts folder.
int32_t font_load_flags(StringDescriptor* name, int32_t pixel_size, int32_t option_bits) {
  if (name == nullptr || name->length <= 0) return -1;
  return font_load_from(name->data, name->length, pixel_size, nullptr, option_bits, false);
}


// ---- code page ----------------------------------------------------------------------------------------

void codepage_entry_set(int32_t code_point, int32_t index) {
  if (error_is_pending()) return;
  // Only indexes 0 to 255 and code points 0 to 65535 are accepted; anything else raises illegal
  // function call and leaves the table unchanged.
  if (code_point < 0 || code_point > 65535 || index < 0 || index > 255) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  codepage_table[size_t(index)] = uint16_t(code_point);
}

int32_t codepage_entry_get(int32_t index) {
  if (error_is_pending()) return 0;
  if (index < 0 || index > 255) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  return codepage_table[size_t(index)];
}

// The first matching index wins. An unmatched code point also answers 0, so it cannot be told
// apart from a match at index 0.
int32_t codepage_index_of(int32_t code_point) {
  for (int32_t i = 0; i < 256; ++i)
    if (int32_t(codepage_table[size_t(i)]) == code_point) return i;
  return 0;
}

int32_t codepage_text_convert(int32_t in_kind, const void* in, int32_t in_bytes,
                              int32_t out_kind, void* out, int32_t out_capacity) {
  int32_t in_size = 0;
  switch (in_kind) {
    case CODEPAGE_KIND_BYTES: in_size = 1; break;
    case CODEPAGE_KIND_UTF16: in_size = 2; break;
    case CODEPAGE_KIND_UTF32: in_size = 4; break;
    default: return -1;
  }
  const int32_t out_size =
      out_kind == CODEPAGE_KIND_UTF16 ? 2 : (out_kind == CODEPAGE_KIND_UTF32 ? 4 : 0);
  // The output must hold at least the terminator, and only UTF-16 and UTF-32 are accepted as
  // outputs.
  if (out_size == 0 || in_bytes < 0 || out == nullptr || out_capacity < out_size) return -1;
  // A trailing partial item is dropped. For example, 5 bytes of UTF-16 input give 2 items.
  const int32_t items = in_bytes / in_size;
  if (items > 0 && in == nullptr) return -1;
  // Room for the items and the terminator.
  const int32_t room = out_capacity / out_size - 1;
  const uint8_t* src = static_cast<const uint8_t*>(in);
  uint8_t* dst = static_cast<uint8_t*>(out);
  int32_t written = 0;
  for (int32_t i = 0; i < items && written < room; ++i) {
    uint32_t value = 0;
    if (in_size == 1) {
      value = codepage_table[src[i]];
    } else if (in_size == 2) {
      uint16_t u;
      std::memcpy(&u, src + size_t(i) * 2, 2);
      value = u;
    } else {
      std::memcpy(&value, src + size_t(i) * 4, 4);
    }
    // For UTF-16 output only the low 16 bits are kept, so 0x10000 becomes 0 and ends the text
    // there.
    if (out_size == 2) value &= 0xFFFF;
    // A zero item ends the conversion as a terminator would.
    if (value == 0) break;
    if (out_size == 2) {
      const uint16_t u = uint16_t(value);
      std::memcpy(dst + size_t(written) * 2, &u, 2);
    } else {
      std::memcpy(dst + size_t(written) * 4, &value, 4);
    }
    ++written;
  }
  std::memset(dst + size_t(written) * size_t(out_size), 0, size_t(out_size));
  // The result counts the bytes written, without the terminator.
  return written * out_size;
}

const uint16_t* font_text_to_utf16(int32_t font, const uint8_t* text, int32_t length) {
  if (length < 0 || text == nullptr) length = 0;
  // length * 4 + 4 bytes is 2 * length + 2 UTF-16 units. That holds one unit per input byte plus
  // the terminator, more than either branch writes.
  const size_t need = size_t(length) * 4 + 4;
  if (need > utf16_scratch_bytes) {
    uint16_t* grown = static_cast<uint16_t*>(std::realloc(utf16_scratch, need));
    // When growth fails, the old buffer stays owned and sized as before, and the caller gets null.
    if (grown == nullptr) return nullptr;
    utf16_scratch = grown;
    utf16_scratch_bytes = need;
  }
  // Only a font whose options carry FONT_OPT_UNICODE reads its text as 32-bit values. No built-in
  // font has that option.
  const bool unicode = font > 0 && font <= font_count.load(std::memory_order_acquire) &&
                       font < FONT_TABLE_CAPACITY &&
                       (font_table.options[font] & FONT_OPT_UNICODE) != 0;
  size_t n = 0;
  if (unicode) {
    // Four bytes per code point, little-endian; a last part shorter than four
    // bytes is read as far as it goes (the missing high bytes are 0).
    for (int32_t i = 0; i < length; i += 4) {
      uint32_t value = 0;
      for (int32_t k = 0; k < 4 && i + k < length; ++k) value |= uint32_t(text[i + k]) << (8 * k);
      // Only the low 16 bits survive. For example, the bytes 41 00 00 00 42 give 0x0041 and then
      // 0x0042.
      utf16_scratch[n++] = uint16_t(value);
    }
  } else {
    for (int32_t i = 0; i < length; ++i) utf16_scratch[n++] = codepage_table[text[i]];
  }
  // The result points into the shared scratch buffer. It is overwritten by the next call and freed
  // by font_tables_init.
  utf16_scratch[n] = 0;
  return utf16_scratch;
}
