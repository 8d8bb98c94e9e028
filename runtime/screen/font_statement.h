// The font statements on images: give an image a font, ask a font's width and
// height and an image's font number, free a loaded font (refused while an
// image uses it), and the print-mode statement, which chooses how glyphs
// treat the background. The font table itself is font.h's.
//
// Program thread only. Each entry point returns at once while an error is
// pending. Image arguments are resolved by image_arg (image.h).
#pragma once

#include <cstdint>

// Frees a loaded font: error 258 unless 32 .. font_count with a handle; error 5
// while an image in use has it.
void font_free(int32_t font);

// Gives an image a font (8, 9, 14, 15, 16, 17 or a loaded font, else 258; a
// text image needs MONOSPACE, else 5). Text screen pages: all pages change
// together with the frame builder paused; other images: cursor home and print
// region reset.
void font_set(int32_t font, int32_t image, int32_t given);

// Width and height of a font (8, 14, 16 and loaded fonts; others 258), without
// a number of the destination's font.
int32_t font_width(int32_t font, int32_t given);
int32_t font_height(int32_t font, int32_t given);

int32_t image_font_get(int32_t image, int32_t given);

// Print modes, the print_mode byte of an image's PrintState.
enum : uint8_t {
  PRINT_MODE_KEEP_BACKGROUND = 1,  // only the glyph's set pixels, in the foreground
  PRINT_MODE_ONLY_BACKGROUND = 2,  // only the clear pixels, in the background
  PRINT_MODE_FILL = 3,             // both
};
// The print-mode statement: code 1 stores
// FILL, 2 KEEP_BACKGROUND, 3 ONLY_BACKGROUND; other codes store
// nothing; a text image accepts only code 1 (else error 5).
void print_mode_set(int32_t code, int32_t image, int32_t given);
// The stored print mode (1 KEEP_BACKGROUND, 2 ONLY_BACKGROUND, 3 FILL),
// numbered unlike print_mode_set's codes: after print_mode_set(1) it
// answers 3, after print_mode_set(2) 1, after print_mode_set(3) 2.
int32_t print_mode_get(int32_t image, int32_t given);
