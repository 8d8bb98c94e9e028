// Flood fill: the fill statement with one colour (gfx_paint) or with a tile
// pattern (gfx_paint_tiled) on image_dest.
//
// Every fill is a breadth-first search over 4-connected pixels inside the
// destination's view box. The search keeps two frontier queues, the current
// generation and the next one, that change roles after each generation, and
// a visited map of one byte per pixel, so every pixel is tested against the
// border colour at most once and painted at most once (a translucent colour
// is blended exactly once into each pixel of the region). The region is the
// 4-connected set of pixels around the start point, inside the view, that
// are not of the border colour; diagonal neighbours are never examined.
//
// Each queue entry carries a direction mask (FLOOD_LEFT ...) so that a pixel
// never looks back the way it was reached: the start gets all four, a pixel
// reached by a step to the left looks left, up and down, and so on.
//
// Storage: each of the four fill routines (the 1-byte path of gfx_paint,
// paint_flood_rgba, paint_flood_rgba_blend, gfx_paint_tiled) owns a
// FloodWork, made on its first use and kept until the process ends. Queues
// start with 65,536 entries and double whenever a generation needs more (a
// tree-shaped region can put far more pixels than that into one generation);
// the grown queues are kept for the next fill. The visited map starts with
// 307,200 bytes and is replaced by a larger zeroed one when an image has more
// pixels; after every fill the bytes it set are cleared again, so between
// fills every map is all zero. Once the storage has grown to an image, fills
// of it allocate nothing.
//
// Everything here runs on the program thread; the module-level storage makes
// the fills non-reentrant (nothing they call fills).
#pragma once

#include <cstddef>
#include <cstdint>

struct StringDescriptor;

// gfx_paint mask bits
constexpr int32_t GFX_PAINT_RELATIVE = 1;    // (x, y) is added to the graphics cursor
constexpr int32_t GFX_PAINT_FILL = 2;        // fill colour given
constexpr int32_t GFX_PAINT_BORDER = 4;      // border colour given
constexpr int32_t GFX_PAINT_BACKGROUND = 8;  // background given: refused with error 5

// gfx_paint_tiled mask bits
constexpr int32_t GFX_PAINT_TILE = 2;        // tile string given

// Direction mask bits of a queue entry.
constexpr uint8_t FLOOD_LEFT = 1;
constexpr uint8_t FLOOD_RIGHT = 2;
constexpr uint8_t FLOOD_UP = 4;     // y - 1
constexpr uint8_t FLOOD_DOWN = 8;   // y + 1

constexpr size_t FLOOD_QUEUE_FIRST = 65536;      // entries of a new queue
constexpr size_t FLOOD_VISITED_FIRST = 307200;   // bytes of a new visited map (640 x 480)

// One frontier: parallel arrays of count entries (capacity allocated).
struct FloodQueue {
  uint16_t* x;
  uint16_t* y;
  uint8_t* dir;
  size_t count;
  size_t capacity;
};

// The storage of one fill routine. visited holds visited_size zero bytes
// between fills.
struct FloodWork {
  FloodQueue queue[2];
  uint8_t* visited;
  size_t visited_size;
};

// The four routines' storage (zero until first use). Tests read the
// capacities to see that grown queues are kept.
extern FloodWork flood_work_indexed;     // gfx_paint on 1-byte pixels
extern FloodWork flood_work_rgba;        // paint_flood_rgba
extern FloodWork flood_work_rgba_blend;  // paint_flood_rgba_blend
extern FloodWork flood_work_tiled;       // gfx_paint_tiled

// The fill statement. The fill colour is the argument (GFX_PAINT_FILL) or the
// foreground colour and becomes the drawing colour; the border colour is the
// argument (GFX_PAINT_BORDER) or the fill colour. On 1-byte pixels both are
// ANDed with the colour mask and painting stores the fill colour; 4-byte
// destinations go to paint_flood_rgba (blending off) or
// paint_flood_rgba_blend (blending on) with the same arguments. The graphics
// cursor moves to the start point (or by (x, y) with GFX_PAINT_RELATIVE),
// which is mapped to a device pixel; a start outside the view, or on a pixel
// of the border colour, paints nothing. Error 5: text destination,
// background argument. Error 7 when the fill's storage cannot be had.
void gfx_paint(float x, float y, int32_t fill_colour, int32_t border_colour, int32_t background,
               int32_t mask);

// The 4-byte fills: colours are full 32-bit values, border tests compare all
// 32 bits of a pixel as it was before the fill reached it. paint_flood_rgba
// stores the fill colour; paint_flood_rgba_blend writes it with the pixel
// write rule (an alpha of 0 still spreads over the region, changing
// nothing). Mask bits 1, 2, 4 as gfx_paint. Error 5 for a destination
// without 4-byte pixels.
void paint_flood_rgba(float x, float y, int32_t fill_colour, int32_t border_colour, int32_t mask);
void paint_flood_rgba_blend(float x, float y, int32_t fill_colour, int32_t border_colour,
                            int32_t mask);

// The tiled fill: paints the region with the tile pattern decoded from
// `tile` by the destination's screen mode (tile_pattern.h). The pattern is
// anchored to the image's pixel grid: the pixel (x, y) gets the tile's pixel
// (x mod tile width, y mod tile height), ANDed with the colour mask. The
// border colour is the argument ANDed with the colour mask (no default). The
// drawing colour is not changed; the graphics cursor moves as for gfx_paint.
// Tiles of any height are kept whole. Error 5: no tile (GFX_PAINT_TILE
// clear), an empty tile, a text destination or a destination without 1-byte
// pixels.
void gfx_paint_tiled(float x, float y, const StringDescriptor* tile, int32_t border_colour,
                     int32_t background, int32_t mask);
