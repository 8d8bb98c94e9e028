// Palettes, colour values and the colour-related attributes of images.
//
// A colour value means different things per kind of image:
//   32-bit image (4 bytes per pixel): the pixel itself, 0xAARRGGBB, alpha 255
//                                     opaque;
//   palette image (1 byte per pixel): a palette index 0 .. colour mask
//                                     (2^bits - 1);
//   text image:                       an attribute colour 0-15 (16-31 are the
//                                     blinking forms).
//
// The statements here take an optional image argument (handle, given),
// resolved by image_arg (image.h): not given = the destination;
// negative h = the program image in slot -h (error 258 when beyond the used
// part of the image table or not in use); 0 and up = a screen page, made on
// demand.
// Every statement returns at once with 0 while an error is pending.
// All of it runs on the program thread.
#pragma once

#include <cstdint>

struct ImageRecord;

// A palette: 256 entries of 32 bits, one per palette index: red in bits
// 16-23, green in bits 8-15, blue in bits 0-7 (PALETTE_ENTRIES entries,
// PALETTE_BYTES bytes, image.h). The top byte is never used as a colour:
// entries copied from the default tables carry 0xFF there, entries stored by
// palette_entry_set keep the caller's top byte, entries stored by the palette
// statement have 0x00. ImageRecord::palette points at the 256 entries as a
// SharedMem<uint32_t>: the frame builder reads the shown page's palette and
// rewrites entries 0-3 of a mode-10 page, so every access is a shared one.
// A palette belongs to one ImageRecord (its owns-palette flag); screen pages
// other than page 0 point at page 0's palette; 32-bit images have none
// (null). Text images use entries 0-15 only.

// The standard VGA 256-colour table: the 16 EGA colours, 16 greys, nine rings
// of 24 hues (three intensities x three saturations) and 8 blacks; every entry
// 0xFFRRGGBB (0xFF in its top byte). Fixed data, valid before start-up.
extern const uint32_t palette_vga_default[256];

// The 64 EGA colours: index bits 0, 1, 2 add 2/3 of blue, green, red and bits
// 3, 4, 5 add 1/3 of blue, green, red (components 0x00, 0x55, 0xAA, 0xFF);
// 0xFF in the top byte like the VGA table.
extern const uint32_t palette_ega64[64];

// Loads the default palette of the record's mode (nothing for 4-byte pixels
// or a record without a palette). Screen modes and new images call it.
void palette_load_default(ImageRecord* record);

// (image_blend_on / image_blend_off / image_width / image_height ask the
// display's hardware images and console window through screen_hooks,
// screen_hooks.h.)

// ---- helpers for other areas --------------------------------------------------------------

// Nearest palette index of a palette or text image (|dr| + |dg| + |db|; first
// exact match, else the lowest index of the least distance; text images search
// 0-15, others 0 .. colour mask). The record must have a palette.
int32_t palette_nearest_index(const ImageRecord* image, int32_t r, int32_t g, int32_t b);

// ---- statements: blending, clear colour, alpha ------------------------------------------------

void image_blend_on(int32_t image, int32_t given);
void image_blend_off(int32_t image, int32_t given);

// Given bits of image_clear_color_set.
enum : int32_t {
  CLEAR_COLOR_REMOVE = 1,
  CLEAR_COLOR_COLOUR_GIVEN = 2,
  CLEAR_COLOR_IMAGE_GIVEN = 4,
};
// Text image: only removing (without a colour) is allowed. Palette image:
// remove stores -1, a colour 0 .. colour mask becomes the clear colour. 32-bit
// image: a colour makes the existing pixels of its red, green and blue fully
// transparent. Other combinations: error 5.
void image_clear_color_set(uint32_t colour, int32_t image, int32_t given);

// Given bits of image_alpha_set.
enum : int32_t {
  ALPHA_SET_COLOUR1_GIVEN = 1,
  ALPHA_SET_IMAGE_GIVEN = 2,
  ALPHA_SET_COLOUR2_GIVEN = 4,
};
// 32-bit images only, alpha 0..255 (else error 5): the new alpha for every
// pixel within the byte-wise box of colour 1 and colour 2 (both given and
// different), or equal to colour 1, or every pixel.
void image_alpha_set(int32_t alpha, uint32_t colour1, uint32_t colour2, int32_t image,
                     int32_t given);

// ---- attribute queries --------------------------------------------------------------------------

int32_t image_width(int32_t image, int32_t given);
int32_t image_height(int32_t image, int32_t given);
int32_t image_pixel_size(int32_t image, int32_t given);      // 0 text, 4 32-bit, 1 other
int32_t image_clear_color_get(int32_t image, int32_t given);  // -1 text, 0 32-bit, else stored
int32_t image_blend_get(int32_t image, int32_t given);        // -1 32-bit with blending on
uint32_t image_fg_color_get(int32_t image, int32_t given);
uint32_t image_bg_color_get(int32_t image, int32_t given);

// ---- palette entries ---------------------------------------------------------------------------

// The entry with 0xFF forced into bits 24-31; error 5 and 0 without a palette
// or for an index outside 0..255.
uint32_t palette_entry_get(int32_t index, int32_t image, int32_t given);
// Stores all 32 bits of value; error 5 without a palette or for a bad index.
void palette_entry_set(int32_t index, uint32_t value, int32_t image, int32_t given);

// Given bits of palette_copy.
enum : int32_t {
  PALETTE_COPY_SOURCE_GIVEN = 1,
  PALETTE_COPY_DEST_GIVEN = 2,
};
// Copies all 256 entries; the source defaults to image_source, the destination
// to image_dest. Error 5 when either has no palette (source checked first).
void palette_copy(int32_t source, int32_t dest, int32_t given);

// ---- colour constructors and components ---------------------------------------------------------

// Nearest palette index in the destination; error 5 and 0 when it has no
// palette (a 32-bit destination).
int32_t palette_nearest_dest(int32_t r, int32_t g, int32_t b);
// The same for image-table slot `slot`: error 258 and 0 for a slot that is out
// of range or not in use, error 5 and 0 for an image without a palette.
int32_t palette_nearest(int32_t r, int32_t g, int32_t b, int32_t slot);

// r, g, b (and alpha) are clamped to 0..255. 32-bit image: 0xFF000000 | rgb
// (alpha << 24 | rgb). Other images: the nearest palette index; color_rgba
// with alpha 0 gives the image's clear colour when it has one.
uint32_t color_rgb(int32_t r, int32_t g, int32_t b, int32_t image, int32_t given);
uint32_t color_rgba(int32_t r, int32_t g, int32_t b, int32_t alpha, int32_t image, int32_t given);

// One component 0..255 of a colour value. Palette images: the value must not
// exceed the colour mask; text images: 0-31, the blinking forms 16-31 having
// the colours of 0-15 (else error 5, 0). Alpha is 0 for the clear colour,
// else 255; red, green and blue come from the palette entry.
int32_t color_alpha(uint32_t value, int32_t image, int32_t given);
int32_t color_red(uint32_t value, int32_t image, int32_t given);
int32_t color_green(uint32_t value, int32_t image, int32_t given);
int32_t color_blue(uint32_t value, int32_t image, int32_t given);
