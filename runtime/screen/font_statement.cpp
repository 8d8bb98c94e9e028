// The font statements on images: an image's font, a font's size, freeing a
// loaded font, and the print mode.

#include "runtime/screen/font_statement.h"

#include "runtime/core/error.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"

void font_free(int32_t font) {
  if (error_is_pending()) return;
  if (!font_is_loaded(font)) {
    error_raise(ERR_INVALID_HANDLE);
    return;
  }
  // Slots 0 and 1 are never handed out, so the scan over records in use starts at 1. Freeing is
  // refused while any image in use still names this font.
  for (int32_t slot = 1; slot < image_table.next_unused; ++slot) {
    const ImageRecord* r = image_record(slot);
    if (r != nullptr && r->in_use != 0 && r->font == uint32_t(font)) {
      error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      return;
    }
  }
  const int32_t handle = font_table.handle[font];
  // The handle is cleared before the engine frees it, so font_is_loaded refuses this number from
  // then on. font_count is not lowered, so the number itself stays in the table.
  font_table.handle[font] = 0;
  font_engine_free(handle);
}

void font_set(int32_t font, int32_t image, int32_t given) {
  if (error_is_pending()) return;
  if (!font_is_builtin(font) && !font_is_loaded(font)) {
    error_raise(ERR_INVALID_HANDLE);
    return;
  }
  // Only the low bit of given says whether an image was named.
  ImageRecord* r = image_arg(image, given & 1);
  if (r == nullptr) return;
  const bool text = image_is_text(r);
  if (text && (font_table.options[font] & FONT_OPT_MONOSPACE) == 0) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  if (text && (r->flags & IMAGE_SCREEN_PAGE) != 0) {
    // All text pages change together while the frame builder stands still;
    // cursor and print region stay.
    if (!screen_change_pause()) return;
    // The builder's previous frame and compare copies were drawn with the old font, so they must
    // not be reused.
    frame_previous_valid.store(0);
    // A page whose slot is still 0 is skipped. page_ensure later gives it page 0's font through
    // image_font_assign.
    for (int32_t page = 0; page < page_table.count; ++page) {
      const int32_t slot = page_table.slots[page];
      if (slot != 0) image_record(slot)->font = uint32_t(font);
    }
    screen_change_release();
    return;
  }
  // Other images move the cursor home and reset the print region.
  image_font_assign(font, r);
}

namespace {

// A font's width or height from one column of the font table.
int32_t font_measure(const int32_t (&column)[FONT_TABLE_CAPACITY], int32_t font, int32_t given) {
  if (error_is_pending()) return 0;
  // Without a number, the destination's font is measured. A destination in font 9 therefore raises
  // ERR_INVALID_HANDLE.
  if (given == 0) font = int32_t(image_dest->font);
  if (!font_metrics_accepted(font)) {
    error_raise(ERR_INVALID_HANDLE);
    return 0;
  }
  // For example, font_width(16) answers 8 and font_height(14) answers 14.
  return column[font];
}

}  // namespace

int32_t font_width(int32_t font, int32_t given) { return font_measure(font_table.width, font, given); }

int32_t font_height(int32_t font, int32_t given) { return font_measure(font_table.height, font, given); }

int32_t image_font_get(int32_t image, int32_t given) {
  if (error_is_pending()) return 0;
  const ImageRecord* r = image_arg(image, given);
  return r == nullptr ? 0 : int32_t(r->font);
}

void print_mode_set(int32_t code, int32_t image, int32_t given) {
  if (error_is_pending()) return;
  ImageRecord* r = image_arg(image, given);
  if (r == nullptr) return;
  if (image_is_text(r) && code != 1) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  // Codes other than 1 to 3 (on an image that is not text) change nothing and raise no error.
  switch (code) {
    case 1: r->print_mode = PRINT_MODE_FILL; break;
    case 2: r->print_mode = PRINT_MODE_KEEP_BACKGROUND; break;
    case 3: r->print_mode = PRINT_MODE_ONLY_BACKGROUND; break;
    default: break;
  }
}

int32_t print_mode_get(int32_t image, int32_t given) {
  if (error_is_pending()) return 0;
  const ImageRecord* r = image_arg(image, given);
  return r == nullptr ? 0 : r->print_mode;
}
