// Image records, the image table, the page table, the three current images,
// the alpha-blend tables and the blending pixel writer.
//
// Every surface the runtime draws on is an ImageRecord: each screen page,
// each program image, the console window's text image and the printer page.
// Records live in the ImageTable, in chunks of 4096 records that are never
// moved or freed, so a record pointer stays valid for the life of the process
// (the frame builder reads the display record on the event thread while the
// program thread may grow the table). Slot 0 and 1 are never handed out;
// slot 0 doubles as "no image".
//
// Handles: a program image is its negated slot (-2, -3, ...); a screen page
// is its page number (0 and up) through the PageTable; hardware images use
// -16777216 up to, not including, -8388608.
//
// Everything runs on the program thread, except that the frame builder reads
// image_display, its record, palette and pixels without a lock (see "Shared
// pixels" below).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/core/memory.h"
#include "runtime/core/shared_words.h"

// ---- the record -----------------------------------------------------------------------

// Flag bits of ImageRecord::flags.
enum ImageFlags : uint32_t {
  IMAGE_OWNS_PALETTE = 1,  // the palette is freed with the record
  IMAGE_SCREEN_PAGE = 2,   // a screen page: the program cannot free it
  IMAGE_OWNS_PIXELS = 4,   // the pixel data is freed with the record
};

// Coordinate modes (ImageRecord::coord_mode).
enum ImageCoordMode : uint8_t {
  COORD_PLAIN = 0,      // plain pixels
  COORD_VIEW = 1,       // relative to the view origin
  COORD_WINDOW = 2,     // world window mapping
};

// One image. The byte layout is fixed (192 bytes, little-endian, 8-byte
// pointers): screen pages are written byte for byte into the chaining
// hand-over file. Text cells are 16-bit, character in the low byte and
// attribute in the high byte; a blank cell is 0x0720.
//
// The PrintState group (used by text output): fg_color, bg_color,
// last_color, font, region_top, region_bottom, cursor_col, cursor_row,
// cursor_visible, cursor_start, cursor_stop, pending_wrap, print_mode.
// The graphics state group is the bytes from offset 95 to 183 (view box to
// draw scale); screen pages copy it as one block.
struct ImageRecord {
  MemLock* mem_lock;           // 0   lock of a memory block over the pixels, null when none
  uint64_t lock_id;            // 8   that lock's id when it was made, 0 = no lock
  uint8_t in_use;              // 16  1 in use, 0 free
  uint8_t is_text;             // 17  1 when the pixels are text cells
  uint8_t is_console;          // 18  1 for the console window's text image
  uint8_t reserved_19;         // 19
  uint16_t width;              // 20  pixels, or columns of a text image
  uint16_t height;             // 22  pixels, or rows of a text image
  uint8_t bytes_per_pixel;     // 24  1 palette, 2 text cell, 4 32-bit
  uint8_t bits_per_pixel;      // 25  1, 2, 4, 8, 16 (text) or 32
  uint8_t reserved_26[2];      // 26
  uint32_t color_mask;         // 28  2^bits - 1; all ones for 32 bits
  uint16_t mode;               // 32  0 text, 1, 2, 7..13, 256 (8-bit image), 32 (32-bit image)
  uint8_t reserved_34[2];      // 34
  uint32_t fg_color;           // 36  foreground colour
  uint32_t bg_color;           // 40  background colour
  uint32_t last_color;         // 44  last drawing colour
  uint32_t font;               // 48  font number (FontTable)
  int16_t region_top;          // 52  print region top row, 1-based
  int16_t region_bottom;       // 54  print region bottom row
  SharedWord<int16_t> cursor_col;   // 56  text cursor column, 1-based
  SharedWord<int16_t> cursor_row;   // 58  text cursor row, 1-based
  SharedWord<uint8_t> cursor_visible;  // 60
  SharedWord<uint8_t> cursor_start;    // 61  cursor start line
  SharedWord<uint8_t> cursor_stop;     // 62  cursor stop line
  uint8_t reserved_63;         // 63
  SharedMem<uint8_t> pixels;   // 64  pixel data or text cells
  uint32_t flags;              // 72  ImageFlags
  uint32_t reserved_76;        // 76
  SharedMem<uint32_t> palette;  // 80  the 256 entries of its palette (palette.h), owned or
                                //     shared; null for 32-bit images
  int32_t clear_color;         // 88  transparent colour, -1 for none
  uint8_t blend_off;           // 92  1 while blending is off
  SharedWord<uint8_t> pending_wrap;  // 93  0 none, 1 or 2 (text output)
  uint8_t print_mode;          // 94  1 keep background, 2 only background, 3 fill
  uint8_t reserved_95;         // 95  (first byte of the graphics state group)
  int32_t view_x1;             // 96  view box in pixels
  int32_t view_y1;             // 100
  int32_t view_x2;             // 104
  int32_t view_y2;             // 108
  int32_t view_origin_x;       // 112
  int32_t view_origin_y;       // 116
  float gcursor_x;             // 120 graphics cursor
  float gcursor_y;             // 124
  uint8_t coord_mode;          // 128 ImageCoordMode
  uint8_t reserved_129[3];     // 129
  float window_scale_x;        // 132
  float window_scale_y;        // 136
  float window_offset_x;       // 140
  float window_offset_y;       // 144
  float world_x1;              // 148 world box
  float world_y1;              // 152
  float world_x2;              // 156
  float world_y2;              // 160
  uint8_t reserved_164[4];     // 164
  double draw_angle;           // 168 drawing mini-language: angle in degrees
  double draw_scale;           // 176 drawing mini-language: scale
  uint8_t reserved_184[8];     // 184
};

static_assert(sizeof(void*) == 8, "image records assume 8-byte pointers");
static_assert(sizeof(ImageRecord) == 192, "ImageRecord must be 192 bytes");
static_assert(alignof(ImageRecord) == 8, "ImageRecord must be 8-byte aligned");
static_assert(std::is_trivially_copyable_v<ImageRecord>, "ImageRecord is copied byte for byte");
static_assert(std::is_standard_layout_v<ImageRecord>, "ImageRecord has a fixed layout");
static_assert(offsetof(ImageRecord, mem_lock) == 0);
static_assert(offsetof(ImageRecord, lock_id) == 8);
static_assert(offsetof(ImageRecord, in_use) == 16);
static_assert(offsetof(ImageRecord, is_text) == 17);
static_assert(offsetof(ImageRecord, is_console) == 18);
static_assert(offsetof(ImageRecord, reserved_19) == 19);
static_assert(offsetof(ImageRecord, width) == 20);
static_assert(offsetof(ImageRecord, height) == 22);
static_assert(offsetof(ImageRecord, bytes_per_pixel) == 24);
static_assert(offsetof(ImageRecord, bits_per_pixel) == 25);
static_assert(offsetof(ImageRecord, reserved_26) == 26);
static_assert(offsetof(ImageRecord, color_mask) == 28);
static_assert(offsetof(ImageRecord, mode) == 32);
static_assert(offsetof(ImageRecord, reserved_34) == 34);
static_assert(offsetof(ImageRecord, fg_color) == 36);
static_assert(offsetof(ImageRecord, bg_color) == 40);
static_assert(offsetof(ImageRecord, last_color) == 44);
static_assert(offsetof(ImageRecord, font) == 48);
static_assert(offsetof(ImageRecord, region_top) == 52);
static_assert(offsetof(ImageRecord, region_bottom) == 54);
static_assert(offsetof(ImageRecord, cursor_col) == 56);
static_assert(offsetof(ImageRecord, cursor_row) == 58);
static_assert(offsetof(ImageRecord, cursor_visible) == 60);
static_assert(offsetof(ImageRecord, cursor_start) == 61);
static_assert(offsetof(ImageRecord, cursor_stop) == 62);
static_assert(offsetof(ImageRecord, reserved_63) == 63);
static_assert(offsetof(ImageRecord, pixels) == 64);
static_assert(offsetof(ImageRecord, flags) == 72);
static_assert(offsetof(ImageRecord, reserved_76) == 76);
static_assert(offsetof(ImageRecord, palette) == 80);
static_assert(offsetof(ImageRecord, clear_color) == 88);
static_assert(offsetof(ImageRecord, blend_off) == 92);
static_assert(offsetof(ImageRecord, pending_wrap) == 93);
static_assert(offsetof(ImageRecord, print_mode) == 94);
static_assert(offsetof(ImageRecord, reserved_95) == 95);
static_assert(offsetof(ImageRecord, view_x1) == 96);
static_assert(offsetof(ImageRecord, view_y1) == 100);
static_assert(offsetof(ImageRecord, view_x2) == 104);
static_assert(offsetof(ImageRecord, view_y2) == 108);
static_assert(offsetof(ImageRecord, view_origin_x) == 112);
static_assert(offsetof(ImageRecord, view_origin_y) == 116);
static_assert(offsetof(ImageRecord, gcursor_x) == 120);
static_assert(offsetof(ImageRecord, gcursor_y) == 124);
static_assert(offsetof(ImageRecord, coord_mode) == 128);
static_assert(offsetof(ImageRecord, reserved_129) == 129);
static_assert(offsetof(ImageRecord, window_scale_x) == 132);
static_assert(offsetof(ImageRecord, window_scale_y) == 136);
static_assert(offsetof(ImageRecord, window_offset_x) == 140);
static_assert(offsetof(ImageRecord, window_offset_y) == 144);
static_assert(offsetof(ImageRecord, world_x1) == 148);
static_assert(offsetof(ImageRecord, world_y1) == 152);
static_assert(offsetof(ImageRecord, world_x2) == 156);
static_assert(offsetof(ImageRecord, world_y2) == 160);
static_assert(offsetof(ImageRecord, reserved_164) == 164);
static_assert(offsetof(ImageRecord, draw_angle) == 168);
static_assert(offsetof(ImageRecord, draw_scale) == 176);
static_assert(offsetof(ImageRecord, reserved_184) == 184);

// The graphics state group: bytes 95 to 183 of the record.
constexpr size_t IMAGE_GRAPHICS_STATE_OFFSET = 95;
constexpr size_t IMAGE_GRAPHICS_STATE_SIZE = 184 - 95;

// ---- shared pixels ------------------------------------------------------------------------

// The frame builder reads the shown page's text cells, pixels, palette and
// cursor words on the event thread while the program thread changes them,
// and rewrites palette entries 0-3 of a mode-10 page. So the record reaches
// them only through the shared types of shared_words.h (SharedMem for pixels
// and palette, SharedWord for the cursor words), whose every load and store
// is a relaxed atomic one, on every page and every image, since any page may
// be the one shown (a program image too, once it is made the screen) and a
// statement or a machine-code routine never waits for the builder.
//
// What that costs, and the ways around it:
//   - a single access costs what a plain one does on x86-64 (a relaxed load
//     or store is one plain move), but the compiler neither widens nor
//     merges them: a loop of them over a whole image stays one move per
//     pixel, never vector moves;
//   - runs of pixels are moved and filled through image_pixels_move,
//     _fill8 and _fill32: aligned 8-byte words on a shared page, the
//     library's moves elsewhere;
//   - loops over whole images are written once for image_pixels_visit,
//     which hands them the pixels as SharedMem on a shared page and as
//     PrivateMem (plain accesses, widened freely) on an image that no other
//     thread reads. A loop that changes only some pixels stores every one
//     (the old value where nothing changes): a store under a branch is not
//     widened, a select is.
// An image is shared while IMAGE_SCREEN_PAGE is set: on every screen page
// and on a program image made the screen (a screen change sets and clears
// the flag while the builder stands still). The program thread is the only
// writer of pixels and cells, so its own loads of them race with nothing;
// palettes are written by the builder too and are always loaded atomically.
// 4-byte pixels are 4-byte aligned (pixel memory comes from the allocator or
// from aligned video memory).

// True while the frame builder may read the record's pixels.
inline bool image_is_shared(const ImageRecord* r) { return (r->flags & IMAGE_SCREEN_PAGE) != 0; }

// The pixels of an image that no other thread reads, as plain bytes; null
// for a shared one (image_is_shared).
uint8_t* image_private_pixels(const ImageRecord* r);

// Runs visit(pixels) with the record's pixel bytes as SharedMem<uint8_t> on
// a shared image, else as PrivateMem<uint8_t>, and answers what it answers.
template <typename Visit>
inline auto image_pixels_visit(const ImageRecord* r, Visit&& visit) {
  if (image_is_shared(r)) return visit(r->pixels);
  return visit(PrivateMem<uint8_t>(image_private_pixels(r)));
}

// The text cells and the 32-bit pixels of a record.
inline SharedMem<uint16_t> image_cells(const ImageRecord* r) { return r->pixels.as<uint16_t>(); }
inline SharedMem<uint32_t> image_pixels32(const ImageRecord* r) { return r->pixels.as<uint32_t>(); }

// Moves bytes into a record's pixels (overlap allowed, as for memmove), from
// pixels of any image or page (the program thread writes them all, so they
// are loaded plainly) or from private memory: aligned 8-byte atomic words on
// a shared record (shared_move_by_writer, shared_copy), the library's moves
// on any other.
void image_pixels_move(const ImageRecord* r, SharedMem<uint8_t> to, SharedMem<uint8_t> from,
                       size_t bytes);
void image_pixels_move(const ImageRecord* r, SharedMem<uint8_t> to, const void* from, size_t bytes);

// Fills count 1-byte or 4-byte pixels of a record from `at` with one value,
// by the same rule: atomic 8-byte words (shared_fill8, shared_fill32) where
// the builder may read, else memset or the library's moves.
void image_pixels_fill8(const ImageRecord* r, SharedMem<uint8_t> at, size_t count, uint8_t value);
void image_pixels_fill32(const ImageRecord* r, SharedMem<uint32_t> at, size_t count, uint32_t value);

// Puts the text cursor: column, row and pending wrap.
inline void image_cursor_put(ImageRecord* r, int16_t column, int16_t row, uint8_t pending_wrap) {
  r->cursor_col.store(column);
  r->cursor_row.store(row);
  r->pending_wrap.store(pending_wrap);
}

constexpr int32_t PALETTE_ENTRIES = 256;
constexpr size_t PALETTE_BYTES = 1024;         // a palette's 256 entries of 32 bits
constexpr uint16_t TEXT_CELL_BLANK = 0x0720;  // character 32, attribute 7
constexpr int32_t IMAGE_SIZE_MAX = 65535;     // width and height are 16-bit

// ---- the image table --------------------------------------------------------------------

constexpr int32_t IMAGE_TABLE_CHUNK = 4096;          // records per chunk (and growth step)
constexpr int32_t IMAGE_TABLE_MAX_CHUNKS = 2048;     // 8,388,608 slots: handles stay above -8388608
constexpr int32_t IMAGE_FREE_STACK_STEP = 4096;

// The table. chunks[i] holds slots i * 4096 to i * 4096 + 4095; a chunk is
// zeroed when it is made and never moves. capacity only grows (atomic so
// that another thread may look records up while the table grows).
struct ImageTable {
  std::atomic<ImageRecord*> chunks[IMAGE_TABLE_MAX_CHUNKS];
  std::atomic<int32_t> capacity;  // records in all chunks
  int32_t next_unused;            // the next never-used slot
  int32_t* free_slots;            // stack of released slots
  int32_t free_capacity;          // entries the stack holds
  int32_t free_top;               // index of the top entry, -1 when empty
};

extern ImageTable image_table;

// The record of a slot below the capacity, else null. Safe on any thread.
inline ImageRecord* image_record(int32_t slot) {
  if (slot < 0 || slot >= image_table.capacity.load(std::memory_order_acquire)) return nullptr;
  ImageRecord* chunk = image_table.chunks[slot / IMAGE_TABLE_CHUNK].load(std::memory_order_acquire);
  return chunk + slot % IMAGE_TABLE_CHUNK;
}

// True for a slot below the next never-used index whose record is in use.
bool image_slot_in_use(int32_t slot);

// ---- the page table ---------------------------------------------------------------------

// Page numbers run from 0 to PAGE_NUMBER_MAX; a larger number is refused
// with error 5 by the statements (and page_ensure makes nothing for it).
constexpr int32_t PAGE_NUMBER_MAX = 1023;

// Slot indices by page number; 0 = page not made yet. Grows on demand,
// zero-filled.
struct PageTable {
  int32_t* slots;
  int32_t count;     // entries in use (1 at first, entry 0 = 0)
  int32_t capacity;  // entries allocated
};

extern PageTable page_table;

// The slot of page n, 0 when it does not exist (also for n out of range).
int32_t page_slot(int32_t page);

// Grows the table to page + 1 entries when needed and, when entry page is 0,
// makes the page like page 0 (same size and mode, sharing page 0's palette,
// page 0's font, screen-page flag). Answers the page's slot, 0 when it could
// not be made (also for a page number outside 0..PAGE_NUMBER_MAX).
int32_t page_ensure(int32_t page);

// Resets the table to one entry, 0 (frees nothing).
void page_table_reset();

// Stores a slot as page n (0..PAGE_NUMBER_MAX), growing the table; false when
// the number is out of range or the table cannot grow.
bool page_table_set(int32_t page, int32_t slot);

// ---- the three current images ---------------------------------------------------------

// Destination of all text output and drawing, and source of pixel reads and
// transfers: program thread only. The record pointers always name the
// slot's record (slot 0's record when nothing is selected).
extern int32_t image_dest_slot;
extern ImageRecord* image_dest;
extern int32_t image_source_slot;
extern ImageRecord* image_source;

// The image the window shows; the frame builder reads it on the event
// thread. Written by the program thread only (slot first, then record).
extern std::atomic<int32_t> image_display_slot;
extern std::atomic<ImageRecord*> image_display;

// Set the selection to a slot (no checks).
void image_select_dest(int32_t slot);
void image_select_source(int32_t slot);
void image_select_display(int32_t slot);

// The handle of the console window's text image, -1 when there is none.
extern int32_t console_image;

// The allocator behind image pixels, palettes, table chunks and the free
// stack (realloc semantics; memory it answers is released with free). Tests
// replace it to make an allocation fail.
extern void* (*image_realloc)(void* old, size_t size);
void image_allocator_reset();

// ---- table life -----------------------------------------------------------------------------

// Frees every image's owned pixels and palette, then zeroes the table,
// reserves slots 0 and 1, resets the page table and the three selections
// (slot 0) and console_image (-1). The records' memory locks are dropped,
// not released (the lock pool has its own reset, mem_lock_init). Start-up
// and tests.
void image_table_init();

// ---- internal operations -----------------------------------------------------------------

// True for the modes an image can have: 0, 1, 2, 7 to 13, 256, 32.
bool image_mode_valid(int32_t mode);

// Bytes of the pixel data: width x height x bytes per pixel.
inline size_t image_pixel_bytes(const ImageRecord* r) {
  return size_t(r->width) * size_t(r->height) * size_t(r->bytes_per_pixel);
}

// A slot marked in use: the top of the free stack first, else the next
// never-used index. Growing the table past its last chunk ends the process
// with 502.
int32_t image_slot_new();

// Releases a slot (its memory lock included) and zeroes its record; 0 for a
// slot out of range or not in use, else 1. The caller frees pixels and
// palette first. 503 when the free stack cannot grow.
int32_t image_slot_free(int32_t slot);

// Releases the record's memory lock (if any), so that every memory block
// made over its pixels becomes invalid. Done whenever the pixels go away.
void image_lock_release(ImageRecord* r);

// Frees the owned pixels and palette of a slot and releases the slot.
void image_release(int32_t slot);

// A record over caller memory (no ownership of the pixels) with the mode's
// defaults and, for every mode but 32, its own default palette. 0 for a
// size outside 1..65535, an unknown mode or a palette that cannot be had.
int32_t image_new_over_memory(SharedMem<uint8_t> pixels, int32_t width, int32_t height, int32_t mode);

// A record with its own pixel memory: zeroed (graphics) or blank cells
// (text). 32-bit images build the blend tables first. 0 on failure.
int32_t image_alloc(int32_t width, int32_t height, int32_t mode);

// Brings a record back to its mode's defaults (see image.cpp); graphics
// images also get their graphics cursor, view corner, window scale and world
// box corner reset and their pixels zeroed.
void image_mode_reset(int32_t slot);

// Sets the font, homes the cursor and resets the print region: top 1,
// bottom = rows - 1 (at least 1).
void image_font_assign(int32_t font, ImageRecord* r);

// Text rows of a record: its height (text) or height / font height.
int32_t image_text_rows(const ImageRecord* r);

// The shared resolution of an image argument: not given means the
// destination; a negative handle names the program image in slot -handle
// (error 258 when out of range or not in use); 0 and up is a screen page,
// made when needed (error 5 above PAGE_NUMBER_MAX, error 7 when it cannot be
// made). Answers the slot, 0 after an error (and while one is pending).
int32_t image_slot_of_handle(int32_t handle, int32_t given);
// An image argument of a statement, as image_slot_of_handle resolves it, or
// error 258 when it names nothing (no destination selected at all counts as
// a bad handle too). image_arg_slot answers the slot, image_arg its record;
// 0 or null after an error and while one is pending.
int32_t image_arg_slot(int32_t handle, int32_t given);
ImageRecord* image_arg(int32_t handle, int32_t given);

// True when image `img` holds text cells (text flag set or mode 0): the one
// is-text test of the screen statements (colours, fonts, print modes, text
// placement) and the graphics statements, which refuse such images with
// error 5. Inline: every plotted point asks it.
inline bool image_is_text(const ImageRecord* img) { return img->is_text != 0 || img->mode == 0; }

// ---- statements ---------------------------------------------------------------------------

// A program image; answers its handle, -1 when memory could not be had, 0
// after an error (width or height outside 1..65535, unknown mode: error 5).
// Without a mode the destination's mode, palette, font, colours, clear
// colour, blending switch and print mode are copied.
int32_t image_new(int32_t width, int32_t height, int32_t mode, int32_t mode_given);

// Copies a page or image into a new program image (own pixels and palette).
// mask bit 1: mode given; mode 33 on a 32-bit source makes a hardware image.
int32_t image_copy(int32_t handle, int32_t mode, int32_t mask);

// Frees a program image (the destination when no handle is given).
void image_free(int32_t handle, int32_t given);

// Frees every program image that is not the console image nor a screen page.
void image_free_user_all();

void image_dest_set(int32_t handle);
void image_source_set(int32_t handle);
int32_t image_dest_get();
int32_t image_source_get();
int32_t image_display_get();

// Copies all pixel bytes of one page or image onto another of the same size
// and depth (error 5 otherwise).
void page_copy(int32_t from, int32_t to);

// A memory block over an image's pixels (see mem_block_* in memory.h).
MemBlock mem_block_of_image(int32_t handle, int32_t given);

// The plain bytes of [address, address + size) where they lie wholly in the
// pixels of the image in slot -image and that image is not shared
// (image_is_shared); else null. What memory-block copies ask through
// core_hooks.image_block_private.
uint8_t* image_block_private(int32_t image, uint64_t address, uint64_t size);

// ---- hardware images ------------------------------------------------------------------

constexpr int32_t HARDWARE_HANDLE_LOW = -16777216;  // inclusive
constexpr int32_t HARDWARE_HANDLE_HIGH = -8388608;  // exclusive

inline bool image_handle_is_hardware(int32_t handle) {
  return handle >= HARDWARE_HANDLE_LOW && handle < HARDWARE_HANDLE_HIGH;
}

// Hardware images are made and freed through the display's entries of
// screen_hooks (screen_hooks.h).

// ---- blend tables and the pixel writer -------------------------------------------------

// mix[a * 65536 + new * 256 + old] = round(old x (1 - a/255) + a/255 x new);
// combine[x * 256 + y] = round(255 x (1 - (1 - x/255) x (1 - y/255))).
// Built once, never freed; null until built.
struct BlendTables {
  uint8_t* mix;                   // 16,777,216 bytes
  uint8_t* combine;               // 65,536 bytes
  const uint8_t* combine_row127;  // combine + 127 * 256
  const uint8_t* combine_row128;  // combine + 128 * 256
};

extern BlendTables blend_tables;

constexpr size_t BLEND_MIX_SIZE = 16777216;
constexpr size_t BLEND_COMBINE_SIZE = 65536;

// Takes the tables' memory when it is not held yet, without filling it
// (untouched memory costs nothing until it is written): the first 32-bit
// image does this, so that it is the image that fails when the memory
// cannot be had. False then.
bool blend_tables_reserve();

// Fills the tables when they do not exist yet, reserving first when
// needed: called before anything is drawn blended, so a session that never
// blends never spends the time. False when memory cannot be had.
bool blend_tables_build();

// Fills the two tables at the given addresses (the building work itself).
void blend_tables_fill(uint8_t* mix, uint8_t* combine);

// The 32-bit pixel that results from drawing colour over old on an image
// with blending on (alpha 255 replaces, alpha 0 keeps). The tables must exist.
uint32_t pixel_blend(uint32_t old, uint32_t colour);

// Writes one pixel of a record without clipping: 1-byte pixels get colour
// AND the colour mask; 4-byte pixels the colour (blending off or alpha 255)
// or the blend; other depths are left alone. A relaxed atomic store (on a
// private image too: a loop over a whole image uses image_pixels_visit).
void pixel_write_record(ImageRecord* r, int32_t x, int32_t y, uint32_t colour);

// pixel_write_record on the destination.
void pixel_write_blended(int32_t x, int32_t y, uint32_t colour);
