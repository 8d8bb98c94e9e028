// Flood fill (see flood_fill.h).
#include "runtime/graphics/flood_fill.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/core/error.h"
#include "runtime/core/shared_words.h"
#include "runtime/core/string_engine.h"
#include "runtime/graphics/tile_pattern.h"
#include "runtime/screen/view.h"
#include "runtime/screen/image.h"

FloodWork flood_work_indexed;
FloodWork flood_work_rgba;
FloodWork flood_work_rgba_blend;
FloodWork flood_work_tiled;

namespace {

// ---- storage ------------------------------------------------------------------------------

void flood_queue_free(FloodQueue* q) {
  free(q->x);
  free(q->y);
  free(q->dir);
  *q = FloodQueue{};
}

bool flood_queue_make(FloodQueue* q, size_t capacity) {
  q->x = static_cast<uint16_t*>(malloc(capacity * sizeof(uint16_t)));
  q->y = static_cast<uint16_t*>(malloc(capacity * sizeof(uint16_t)));
  q->dir = static_cast<uint8_t*>(malloc(capacity));
  q->count = 0;
  q->capacity = capacity;
  if (q->x && q->y && q->dir) return true;
  flood_queue_free(q);
  return false;
}

// Doubles a queue's capacity, keeping its entries. On failure the queue is
// left as it was (each array keeps at least the old capacity).
bool flood_queue_grow(FloodQueue* q) {
  size_t capacity = q->capacity * 2;
  if (capacity <= q->capacity) return false;
  if (auto* x = static_cast<uint16_t*>(realloc(q->x, capacity * sizeof(uint16_t))))
    q->x = x;
  else
    return false;
  if (auto* y = static_cast<uint16_t*>(realloc(q->y, capacity * sizeof(uint16_t))))
    q->y = y;
  else
    return false;
  if (auto* dir = static_cast<uint8_t*>(realloc(q->dir, capacity)))
    q->dir = dir;
  else
    return false;
  q->capacity = capacity;
  return true;
}

// The routine's storage on first use, and a visited map of at least `pixels`
// zero bytes. False when memory cannot be had.
bool flood_work_ready(FloodWork* w, size_t pixels) {
  if (w->visited == nullptr) {
    uint8_t* map = static_cast<uint8_t*>(calloc(FLOOD_VISITED_FIRST, 1));
    if (map == nullptr) return false;
    if (!flood_queue_make(&w->queue[0], FLOOD_QUEUE_FIRST) ||
        !flood_queue_make(&w->queue[1], FLOOD_QUEUE_FIRST)) {
      flood_queue_free(&w->queue[0]);
      free(map);
      return false;
    }
    w->visited = map;
    w->visited_size = FLOOD_VISITED_FIRST;
  }
  if (w->visited_size < pixels) {
    uint8_t* map = static_cast<uint8_t*>(calloc(pixels, 1));
    if (map == nullptr) return false;
    free(w->visited);
    w->visited = map;
    w->visited_size = pixels;
  }
  return true;
}

// ---- the search ---------------------------------------------------------------------------

// The inclusive rectangle a fill may cover: the view box, cut to the image.
struct FloodBox {
  int32_t left, top, right, bottom;
};

// Where a fill runs: its box and its start pixel inside it.
struct FloodStart {
  FloodBox box;
  int32_t x, y;
};

// Moves the graphics cursor to the start point (or by it), maps it, and
// gives the fill's box and device start. False when the start lies outside
// the view (or the image has no pixels): nothing is filled then.
bool flood_start(ImageRecord* img, float x, float y, int32_t mask, FloodStart* at) {
  if (mask & GFX_PAINT_RELATIVE) {
    img->gcursor_x = img->gcursor_x + x;
    img->gcursor_y = img->gcursor_y + y;
  } else {
    img->gcursor_x = x;
    img->gcursor_y = y;
  }
  if (!img->pixels || img->width == 0 || img->height == 0) return false;
  FloodBox& box = at->box;
  box.left = std::max(img->view_x1, 0);
  box.top = std::max(img->view_y1, 0);
  box.right = std::min(img->view_x2, int32_t(img->width) - 1);
  box.bottom = std::min(img->view_y2, int32_t(img->height) - 1);
  view_map_point(img, img->gcursor_x, img->gcursor_y, &at->x, &at->y);
  return at->x >= box.left && at->x <= box.right && at->y >= box.top && at->y <= box.bottom;
}

// Breadth-first search from the start pixel over the box. Ops supplies
// border(index) (true for a pixel of the border colour, as it is before the
// fill reaches it) and paint(x, y, index). Answers false (error 7 raised)
// when a queue or the visited map could not be had; what was painted stays.
template <class Ops>
bool flood_search(FloodWork* w, const ImageRecord* img, const FloodStart& at, Ops& ops) {
  const FloodBox& box = at.box;
  const int32_t sx = at.x, sy = at.y;
  const size_t width = img->width;
  if (!flood_work_ready(w, width * size_t(img->height))) {
    error_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  uint8_t* visited = w->visited;
  const size_t start = size_t(sy) * width + size_t(sx);
  if (ops.border(start)) return true;
  ops.paint(sx, sy, start);
  visited[start] = 1;

  FloodQueue* current = &w->queue[0];
  FloodQueue* next = &w->queue[1];
  current->x[0] = uint16_t(sx);
  current->y[0] = uint16_t(sy);
  current->dir[0] = FLOOD_LEFT | FLOOD_RIGHT | FLOOD_UP | FLOOD_DOWN;
  current->count = 1;

  bool ok = true;
  // Looks at one neighbour: marks it visited and, unless it is of the border
  // colour, paints it and queues it for the next generation.
  auto visit = [&](int32_t x, int32_t y, size_t index, uint8_t dir) {
    if (visited[index]) return;
    visited[index] = 1;
    if (ops.border(index)) return;
    ops.paint(x, y, index);
    if (next->count == next->capacity && !flood_queue_grow(next)) {
      ok = false;
      return;
    }
    next->x[next->count] = uint16_t(x);
    next->y[next->count] = uint16_t(y);
    next->dir[next->count] = dir;
    ++next->count;
  };

  while (ok && current->count != 0) {
    next->count = 0;
    for (size_t i = 0; i < current->count && ok; ++i) {
      int32_t x = current->x[i];
      int32_t y = current->y[i];
      uint8_t dir = current->dir[i];
      size_t index = size_t(y) * width + size_t(x);
      if ((dir & FLOOD_LEFT) && x - 1 >= box.left)
        visit(x - 1, y, index - 1, FLOOD_LEFT | FLOOD_UP | FLOOD_DOWN);
      if ((dir & FLOOD_RIGHT) && x + 1 <= box.right)
        visit(x + 1, y, index + 1, FLOOD_RIGHT | FLOOD_UP | FLOOD_DOWN);
      if ((dir & FLOOD_UP) && y - 1 >= box.top)
        visit(x, y - 1, index - width, FLOOD_LEFT | FLOOD_RIGHT | FLOOD_UP);
      if ((dir & FLOOD_DOWN) && y + 1 <= box.bottom)
        visit(x, y + 1, index + width, FLOOD_LEFT | FLOOD_RIGHT | FLOOD_DOWN);
    }
    std::swap(current, next);
  }
  current->count = 0;
  next->count = 0;

  // Every byte the search set lies between the box's first and last pixel.
  size_t first = size_t(box.top) * width + size_t(box.left);
  size_t last = size_t(box.bottom) * width + size_t(box.right);
  memset(visited + first, 0, last - first + 1);
  if (!ok) error_raise(ERR_OUT_OF_MEMORY);
  return ok;
}

// ---- the pixel rules ----------------------------------------------------------------------

// Pixels are loaded and stored one at a time through SharedMem: the
// destination may be the shown page, and the search reaches pixels in no
// order a wider move could use.

struct IndexedOps {
  SharedMem<uint8_t> pixels;
  uint32_t colour_mask;
  uint8_t fill;
  uint32_t border_colour;
  bool border(size_t i) const { return (pixels.load(i) & colour_mask) == border_colour; }
  void paint(int32_t, int32_t, size_t i) { pixels.store(i, fill); }
};

struct RgbaOps {
  SharedMem<uint32_t> pixels;
  uint32_t fill;
  uint32_t border_colour;
  bool border(size_t i) const { return pixels.load(i) == border_colour; }
  void paint(int32_t, int32_t, size_t i) { pixels.store(i, fill); }
};

struct RgbaBlendOps {
  SharedMem<uint32_t> pixels;
  uint32_t fill;
  uint32_t border_colour;
  bool border(size_t i) const { return pixels.load(i) == border_colour; }
  void paint(int32_t, int32_t, size_t i) { pixels.store(i, pixel_blend(pixels.load(i), fill)); }
};

struct NoPaintOps {
  SharedMem<uint32_t> pixels;
  uint32_t border_colour;
  bool border(size_t i) const { return pixels.load(i) == border_colour; }
  void paint(int32_t, int32_t, size_t) {}
};

// The tile: rows below TILE_GRID_ROWS come from the decoded grid, taller
// tiles read their further rows from the string itself.
constexpr int32_t TILE_GRID_COLUMNS = 8;
constexpr int64_t TILE_GRID_ROWS = 64;
uint8_t tile_grid[TILE_GRID_COLUMNS][TILE_GRID_ROWS];

struct TiledOps {
  SharedMem<uint8_t> pixels;
  uint32_t colour_mask;
  uint32_t border_colour;
  const StringDescriptor* tile;
  TileDecoder decoder;
  int32_t tile_width;
  int64_t tile_height;
  bool border(size_t i) const { return (pixels.load(i) & colour_mask) == border_colour; }
  void paint(int32_t x, int32_t y, size_t i) {
    int32_t c = x % tile_width;
    int64_t r = int64_t(y) % tile_height;
    uint32_t v = r < TILE_GRID_ROWS ? tile_grid[c][r] : decoder.pixel(tile, c, r);
    pixels.store(i, uint8_t(v & colour_mask));
  }
};

// A 4-byte fill as the two 4-byte routines start it.
struct RgbaFill {
  ImageRecord* img;
  FloodStart at;
  uint32_t fill, border;
};

// The shared part of the two 4-byte routines: refusals, colours, cursor.
// Answers false when nothing is to be filled.
bool rgba_prepare(float x, float y, int32_t fill_colour, int32_t border_colour, int32_t mask,
                  RgbaFill* f) {
  if (error_is_pending()) return false;
  ImageRecord* img = image_dest;
  if (image_is_text(img) || img->bytes_per_pixel != 4) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return false;
  }
  f->fill = (mask & GFX_PAINT_FILL) ? uint32_t(fill_colour) : img->fg_color;
  f->border = (mask & GFX_PAINT_BORDER) ? uint32_t(border_colour) : f->fill;
  img->last_color = f->fill;
  f->img = img;
  return flood_start(img, x, y, mask, &f->at);
}

}  // namespace

// ---- statements ---------------------------------------------------------------------------

void gfx_paint(float x, float y, int32_t fill_colour, int32_t border_colour, int32_t,
               int32_t mask) {
  if (error_is_pending()) return;
  ImageRecord* img = image_dest;
  if (image_is_text(img) || (mask & GFX_PAINT_BACKGROUND)) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  if (img->bytes_per_pixel == 4) {
    if (img->blend_off)
      paint_flood_rgba(x, y, fill_colour, border_colour, mask);
    else
      paint_flood_rgba_blend(x, y, fill_colour, border_colour, mask);
    return;
  }
  if (img->bytes_per_pixel != 1) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  uint32_t fill = ((mask & GFX_PAINT_FILL) ? uint32_t(fill_colour) : img->fg_color) &
                  img->color_mask;
  uint32_t border = ((mask & GFX_PAINT_BORDER) ? uint32_t(border_colour) : fill) &
                    img->color_mask;
  img->last_color = fill;
  FloodStart at;
  if (!flood_start(img, x, y, mask, &at)) return;
  IndexedOps ops{img->pixels, img->color_mask, uint8_t(fill), border};
  flood_search(&flood_work_indexed, img, at, ops);
}

void paint_flood_rgba(float x, float y, int32_t fill_colour, int32_t border_colour,
                      int32_t mask) {
  RgbaFill f;
  if (!rgba_prepare(x, y, fill_colour, border_colour, mask, &f)) return;
  RgbaOps ops{image_pixels32(f.img), f.fill, f.border};
  flood_search(&flood_work_rgba, f.img, f.at, ops);
}

void paint_flood_rgba_blend(float x, float y, int32_t fill_colour, int32_t border_colour,
                            int32_t mask) {
  RgbaFill f;
  if (!rgba_prepare(x, y, fill_colour, border_colour, mask, &f)) return;
  SharedMem<uint32_t> pixels = image_pixels32(f.img);
  const uint32_t alpha = f.fill >> 24;
  // The pixel write rule, decided once for the whole fill: opaque colours
  // (or blending switched off) are stored, alpha 0 writes nothing but still
  // spreads, anything else is blended (stored opaque when the blend tables
  // cannot be had, as every pixel write does).
  if (f.img->blend_off || alpha == 255 || (alpha != 0 && !blend_tables_build())) {
    RgbaOps ops{pixels, f.fill, f.border};
    flood_search(&flood_work_rgba_blend, f.img, f.at, ops);
  } else if (alpha == 0) {
    NoPaintOps ops{pixels, f.border};
    flood_search(&flood_work_rgba_blend, f.img, f.at, ops);
  } else {
    RgbaBlendOps ops{pixels, f.fill, f.border};
    flood_search(&flood_work_rgba_blend, f.img, f.at, ops);
  }
}

void gfx_paint_tiled(float x, float y, const StringDescriptor* tile, int32_t border_colour,
                     int32_t, int32_t mask) {
  if (error_is_pending()) return;
  ImageRecord* img = image_dest;
  if (!(mask & GFX_PAINT_TILE) || tile == nullptr || tile->length <= 0 ||
      tile->data == nullptr || image_is_text(img) || img->bytes_per_pixel != 1) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  TileDecoder decoder = tile_decoder_for_mode(img->mode);
  int32_t tile_width;
  int64_t tile_height;
  decoder.size(tile, &tile_width, &tile_height);
  if (tile_width < 1 || tile_width > TILE_GRID_COLUMNS || tile_height < 1) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  int64_t grid_rows = std::min(tile_height, TILE_GRID_ROWS);
  for (int32_t c = 0; c < tile_width; ++c)
    for (int64_t r = 0; r < grid_rows; ++r) tile_grid[c][r] = uint8_t(decoder.pixel(tile, c, r));

  uint32_t border = uint32_t(border_colour) & img->color_mask;
  FloodStart at;
  if (!flood_start(img, x, y, mask, &at)) return;
  TiledOps ops{img->pixels, img->color_mask, border, tile, decoder, tile_width, tile_height};
  flood_search(&flood_work_tiled, img, at, ops);
}
