// Texture-mapped triangles and the depth-buffer mode (see triangle.h).
#include "runtime/graphics/triangle.h"

#include <cmath>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/numeric.h"
#include "runtime/core/shared_words.h"
#include "runtime/display/hardware_image.h"
#include "runtime/graphics/image_transfer.h"
#include "runtime/screen/image.h"

int32_t hardware_layer_depth_modes[2] = {1, 1};

void triangle_state_reset() {
  hardware_layer_depth_modes[0] = 1;
  hardware_layer_depth_modes[1] = 1;
}

namespace {

constexpr int64_t FIX_ONE = 65536;
constexpr int64_t FIX_HALF = 32768;
constexpr double SOURCE_LIMIT = 16383.0 * 65536.0 + 32678.0;
constexpr int32_t DEST_LIMIT = 16383;
constexpr int64_t EDGE_MARGIN = 16;

// ---- texel addressing ----------------------------------------------------------------------------

// Texel column and row of a 16.16 coordinate pair, three ways: directly
// (the caller knows it is inside), modulo the source size (wrapped
// addressing, a non-negative remainder), or held at the source's edges.
struct AddressDirect {
  static int64_t col(int64_t u, int64_t) { return u >> 16; }
  static int64_t row(int64_t v, int64_t) { return v >> 16; }
};
struct AddressWrap {
  static int64_t col(int64_t u, int64_t size) {
    int64_t c = (u >> 16) % size;
    return c < 0 ? c + size : c;
  }
  static int64_t row(int64_t v, int64_t size) { return col(v, size); }
};
struct AddressClamp {
  static int64_t col(int64_t u, int64_t size) {
    int64_t c = u >> 16;
    return c < 0 ? 0 : (c >= size ? size - 1 : c);
  }
  static int64_t row(int64_t v, int64_t size) { return col(v, size); }
};

// ---- pixel writes ----------------------------------------------------------------------------------

// A destination row and the source pixels are SharedMem or PrivateMem
// (image_pixels_visit): relaxed atomic accesses where the frame builder may
// read the image, plain ones on an image no other thread reads. 4-byte
// pixels are aligned.
struct WriteBlend32 {
  template <class D, class S>
  static void put(D row, int64_t x, S src, int64_t texel, int32_t) {
    const auto row32 = row.template as<uint32_t>();
    row32.store(size_t(x),
                pixel_blend(row32.load(size_t(x)), src.template as<uint32_t>().load(size_t(texel))));
  }
};
struct WriteStore32 {
  template <class D, class S>
  static void put(D row, int64_t x, S src, int64_t texel, int32_t) {
    row.template as<uint32_t>().store(size_t(x), src.template as<uint32_t>().load(size_t(texel)));
  }
};
struct WriteBytes {
  template <class D, class S>
  static void put(D row, int64_t x, S src, int64_t texel, int32_t) {
    row.store(size_t(x), src.load(size_t(texel)));
  }
};
struct WriteBytesClear {
  template <class D, class S>
  static void put(D row, int64_t x, S src, int64_t texel, int32_t clear) {
    uint8_t v = src.load(size_t(texel));
    if (v != clear) row.store(size_t(x), v);
  }
};

// ---- the rasteriser -------------------------------------------------------------------------------

struct Vertex {
  int64_t x, y, u, v;  // x 16.16 (pixel centre), y whole row, u and v 16.16
};

struct Edge {
  int64_t x, u, v;           // current values, 16.16
  int64_t sx, su, sv;        // steps per row
  int64_t first, last;       // rows
  int64_t tx, tu, tv, h;     // end minus start, and rows from start to end

  void step() {
    x += sx;
    u += su;
    v += sv;
  }
  // Exact advance by a number of rows (no advance for a horizontal edge).
  void advance(int64_t rows) {
    if (h == 0 || rows == 0) return;
    x += int64_t(__int128(rows) * tx / h);
    u += int64_t(__int128(rows) * tu / h);
    v += int64_t(__int128(rows) * tv / h);
  }
};

// What every span needs: sizes and addressing (set up by triangle_draw).
struct Raster {
  int64_t sw, sh;  // source size in texels
  int64_t dw, dh;  // destination size in pixels
  size_t dstride;  // bytes of a destination row
  bool wrapped;
  bool exclude;
  int32_t clear;
};

// The raster with the two images' pixels, as image_pixels_visit hands them.
template <class D, class S>
struct RasterPixels : Raster {
  D dpixels;
  S spixels;
};

template <class Addr, class Write, class P, class D>
void span_pixels(const P& r, D row, int64_t pl, int64_t pr, int64_t u, int64_t v, int64_t du,
                 int64_t dv) {
  for (int64_t x = pl; x <= pr; ++x, u += du, v += dv)
    Write::put(row, x, r.spixels, Addr::row(v, r.sh) * r.sw + Addr::col(u, r.sw), r.clear);
}

// One pixel with the texel at (u, v): wrapped, or held inside the source.
template <class Write, class P, class D>
void edge_pixel(const P& r, D row, int64_t x, int64_t u, int64_t v) {
  int64_t texel = r.wrapped ? AddressWrap::row(v, r.sh) * r.sw + AddressWrap::col(u, r.sw)
                            : AddressClamp::row(v, r.sh) * r.sw + AddressClamp::col(u, r.sw);
  Write::put(row, x, r.spixels, texel, r.clear);
}

bool texel_inside(const Raster& r, int64_t u, int64_t v) {
  int64_t c = u >> 16, w = v >> 16;
  return c >= 0 && c < r.sw && w >= 0 && w < r.sh;
}

template <class Write, class P>
void span(const P& r, int64_t y, const Edge& L, const Edge& R) {
  const int64_t xl = L.x, xr = R.x;
  // The pixels holding the two ends. Rounded down (not toward zero), so that
  // the pixel agrees with the fraction tested below also left of column 0: a
  // span ending less than a pixel left of the destination draws nothing
  // there, instead of drawing column 0 with a texel from outside the span.
  int64_t pl = xl >> 16, pr = xr >> 16;
  if (pr < 0 || pl >= r.dw) return;
  const auto row = r.dpixels + ptrdiff_t(size_t(y) * r.dstride);
  int64_t du = 0, dv = 0;
  if (pl != pr) {
    du = int64_t(__int128(R.u - L.u) * FIX_ONE / (xr - xl));
    dv = int64_t(__int128(R.v - L.v) * FIX_ONE / (xr - xl));
  }
  // Right end: the pixel holding the end is drawn with the edge's own texel
  // when its centre lies beyond the end.
  if ((xr & 0xFFFF) < FIX_HALF) {
    if (!r.exclude && pr < r.dw) edge_pixel<Write>(r, row, pr, R.u, R.v);
    --pr;
  } else if (r.exclude) {
    --pr;
  }
  if (pr < (pl > 0 ? pl : 0)) return;
  // Left end, likewise.
  if ((xl & 0xFFFF) > FIX_HALF) {
    if (pl >= 0) edge_pixel<Write>(r, row, pl, L.u, L.v);
    ++pl;
    if (pl > pr) return;
  }
  // u and v at the centre of pixel pl.
  const int64_t t = pl * FIX_ONE + FIX_HALF - xl;
  int64_t u = L.u + int64_t(__int128(du) * t / FIX_ONE);
  int64_t v = L.v + int64_t(__int128(dv) * t / FIX_ONE);
  if (pl < 0) {
    u += int64_t(__int128(R.u - L.u) * FIX_ONE * -pl / (xr - xl));
    v += int64_t(__int128(R.v - L.v) * FIX_ONE * -pl / (xr - xl));
    pl = 0;
  }
  if (pr > r.dw - 1) pr = r.dw - 1;
  if (pl > pr) return;
  if (r.wrapped) {
    span_pixels<AddressWrap, Write>(r, row, pl, pr, u, v, du, dv);
    return;
  }
  // u and v are linear along the span: its two ends are their extremes.
  const int64_t n = pr - pl;
  if (texel_inside(r, u, v) && texel_inside(r, u + du * n, v + dv * n))
    span_pixels<AddressDirect, Write>(r, row, pl, pr, u, v, du, dv);
  else
    span_pixels<AddressClamp, Write>(r, row, pl, pr, u, v, du, dv);
}

template <class Write, class P>
void rasterise(const P& r, const Vertex vert[3]) {
  Edge e[3];
  int horizontal = 0;
  for (int i = 0; i < 3; ++i) {
    Vertex a = vert[i], b = vert[(i + 1) % 3];
    if (b.y < a.y) {
      Vertex t = a;
      a = b;
      b = t;
    }
    Edge& g = e[i];
    g.x = a.x;
    g.u = a.u;
    g.v = a.v;
    g.first = a.y;
    g.last = b.y;
    g.h = b.y - a.y;
    g.tx = b.x - a.x;
    g.tu = b.u - a.u;
    g.tv = b.v - a.v;
    if (g.h == 0) {
      ++horizontal;
      g.sx = g.su = g.sv = 0;
    } else {
      g.sx = g.tx / g.h;
      g.su = g.tu / g.h;
      g.sv = g.tv / g.h;
    }
  }
  Edge *left = &e[0], *right = &e[1], *third = &e[2];
  bool single = false;
  if (horizontal == 0) {
    if (third->first < left->first) {
      Edge* t = left;
      left = third;
      third = t;
    }
    if (third->first < right->first) {
      Edge* t = right;
      right = third;
      third = t;
    }
  } else if (horizontal == 1) {
    if (e[0].h == 0) {
      left = &e[2];
      right = &e[1];
    } else if (e[1].h == 0) {
      left = &e[0];
      right = &e[2];
    } else {
      left = &e[0];
      right = &e[1];
    }
    third = nullptr;
    single = true;
  } else {
    // All three on one row: one span from the least to the greatest x (on
    // ties the later vertex wins).
    int lo = 0, hi = 0;
    for (int i = 1; i < 3; ++i) {
      if (vert[i].x <= vert[lo].x) lo = i;
      if (vert[i].x >= vert[hi].x) hi = i;
    }
    e[0] = Edge{vert[lo].x, vert[lo].u, vert[lo].v, 0, 0, 0, vert[lo].y, vert[lo].y, 0, 0, 0, 0};
    e[1] = Edge{vert[hi].x, vert[hi].u, vert[hi].v, 0, 0, 0, vert[hi].y, vert[hi].y, 0, 0, 0, 0};
    left = &e[0];
    right = &e[1];
    third = nullptr;
    single = true;
  }
  int64_t first = left->first;
  int64_t last = left->last < right->last ? left->last : right->last;
  {
    const int64_t rows = last - first;
    int64_t ml = left->x + rows * left->sx / 2, mr = right->x + rows * right->sx / 2;
    if (mr < ml) {
      Edge* t = left;
      left = right;
      right = t;
    }
  }
  for (;;) {
    if (single && r.exclude) --last;  // the triangle's bottom row
    if (first >= r.dh) return;
    if (last < first) return;
    if (last < 0) {
      if (single) return;
      left->advance(last - first);
      right->advance(last - first);
    } else {
      if (first < 0) {
        left->advance(-first);
        right->advance(-first);
        first = 0;
      }
      const int64_t end = last < r.dh - 1 ? last : r.dh - 1;
      for (int64_t y = first; y <= end; ++y) {
        span<Write>(r, y, *left, *right);
        if (y < end) {
          left->step();
          right->step();
        }
      }
      if (single || end == r.dh - 1) return;
    }
    if (single || !third) return;
    // The edge that ends first gives way to the waiting one.
    if (left->last < right->last)
      left = third;
    else
      right = third;
    first = third->first + 1;
    last = third->last;
    left->step();
    right->step();
    single = true;
  }
}

// Fixed-point source coordinate, range-tested in double first.
bool source_fixed(float s, int64_t* out) {
  double d = std::trunc(double(s) * 65536.0) + 32768.0;
  if (!(std::fabs(d) <= SOURCE_LIMIT)) return false;
  *out = int64_t(d);
  return true;
}

bool outside_margins(int64_t value, int64_t size16) {
  return value < EDGE_MARGIN || value >= size16 - EDGE_MARGIN;
}

// Moves three coordinates by a whole multiple of the size so that the least
// lies in 0 .. size16 - 1. True when they moved.
bool wrap_normalise(int64_t c[3], int64_t size16) {
  int64_t least = c[0];
  if (c[1] < least) least = c[1];
  if (c[2] < least) least = c[2];
  int64_t shift = 0;
  if (least < 0)
    shift = size16 * ((least + 1) / -size16 + 1);
  else if (least >= size16)
    shift = -size16 * (least / size16);
  if (shift == 0) return false;
  for (int i = 0; i < 3; ++i) c[i] += shift;
  return true;
}

// The destination value of a hardware command for a handle: a hardware
// image's list index, or 0 / -1 for the layers. False after an error.
bool hardware_destination(int32_t handle, int32_t* destination, HardwareImage** image) {
  *image = nullptr;
  if (handle < 0) {
    HardwareImage* h = hardware_image_get(handle);
    if (!h) {
      error_raise(ERR_INVALID_HANDLE);
      return false;
    }
    *image = h;
    *destination = hardware_image_index(handle);
    return true;
  }
  if (handle > 1) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return false;
  }
  *destination = -handle;
  return true;
}

void queue_appended(int32_t index) { hardware_command_append(index); }

}  // namespace

// ---- the software rasteriser --------------------------------------------------------------------

int32_t triangle_draw(const ImageRecord* source, ImageRecord* dest, const int32_t dx[3],
                      const int32_t dy[3], const float sx[3], const float sy[3],
                      bool exclude_edges) {
  Raster r{};
  r.sw = source->width;
  r.sh = source->height;
  r.dw = dest->width;
  r.dh = dest->height;
  r.dstride = size_t(dest->width) * dest->bytes_per_pixel;
  r.exclude = exclude_edges;
  r.clear = source->bytes_per_pixel == 1 ? source->clear_color : -1;
  const int64_t w16 = r.sw * FIX_ONE, h16 = r.sh * FIX_ONE;
  int64_t u[3], v[3];
  for (int i = 0; i < 3; ++i) {
    if (!source_fixed(sx[i], &u[i])) return ERR_ILLEGAL_FUNCTION_CALL;
    r.wrapped |= outside_margins(u[i], w16);
  }
  for (int i = 0; i < 3; ++i) {
    if (!source_fixed(sy[i], &v[i])) return ERR_ILLEGAL_FUNCTION_CALL;
    r.wrapped |= outside_margins(v[i], h16);
  }
  if (r.wrapped) {
    bool moved = wrap_normalise(u, w16);
    moved |= wrap_normalise(v, h16);
    if (moved) {
      bool outside = false;
      for (int i = 0; i < 3; ++i)
        outside |= outside_margins(u[i], w16) || outside_margins(v[i], h16);
      r.wrapped = outside;
    }
  }
  for (int i = 0; i < 3; ++i)
    if (dx[i] < -DEST_LIMIT || dx[i] > DEST_LIMIT || dy[i] < -DEST_LIMIT || dy[i] > DEST_LIMIT)
      return ERR_ILLEGAL_FUNCTION_CALL;
  if (!source->pixels || !dest->pixels || r.sw <= 0 || r.sh <= 0) return 0;
  Vertex vert[3];
  int64_t col_lo = INT64_MAX, col_hi = INT64_MIN, row_lo = INT64_MAX, row_hi = INT64_MIN;
  for (int i = 0; i < 3; ++i) {
    vert[i] = Vertex{int64_t(dx[i]) * FIX_ONE + FIX_HALF, dy[i], u[i], v[i]};
    int64_t col = vert[i].x >> 16;
    if (col < col_lo) col_lo = col;
    if (col > col_hi) col_hi = col;
    if (vert[i].y < row_lo) row_lo = vert[i].y;
    if (vert[i].y > row_hi) row_hi = vert[i].y;
  }
  if (col_hi < 0 || col_lo >= r.dw || row_hi < 0 || row_lo >= r.dh) return 0;
  const bool store32 = source->bytes_per_pixel == 4 &&
                       (source->blend_off || dest->blend_off || !blend_tables_build());
  // Written once for shared and private pixels on either side: a private
  // destination gets plain stores, a private source plain loads.
  image_pixels_visit(dest, [&](auto dpixels) {
    image_pixels_visit(source, [&](auto spixels) {
      RasterPixels<decltype(dpixels), decltype(spixels)> rp{r, dpixels, spixels};
      if (source->bytes_per_pixel == 4) {
        if (store32)
          rasterise<WriteStore32>(rp, vert);
        else
          rasterise<WriteBlend32>(rp, vert);
      } else if (r.clear == -1) {
        rasterise<WriteBytes>(rp, vert);
      } else {
        rasterise<WriteBytesClear>(rp, vert);
      }
    });
  });
  return 0;
}

// ---- the statements ---------------------------------------------------------------------------------

void triangle_map(int32_t option, float sx1, float sy1, float sx2, float sy2, float sx3,
                  float sy3, int32_t source_handle, float dx1, float dy1, float dz1, float dx2,
                  float dy2, float dz2, float dx3, float dy3, float dz3, int32_t dest_handle,
                  int32_t smoothing, uint32_t given) {
  if (error_is_pending()) return;
  const bool three_d = (given & (TRIANGLE_Z1 | TRIANGLE_Z2 | TRIANGLE_Z3)) != 0;
  if (source_handle != 0) {
    if (HardwareImage* hs = hardware_image_get(source_handle)) {
      hardware_command_prune();
      int32_t destination;
      HardwareImage* hd;
      if (!hardware_destination(dest_handle, &destination, &hd)) return;
      if (!three_d && (given & TRIANGLE_OPTION)) return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
      HardwareCommand* c = nullptr;
      int32_t index = hardware_command_new(&c);
      if (index <= 0 || !c) return;
      c->rendered.store(0, std::memory_order_relaxed);
      c->kind = three_d ? HARDWARE_CMD_TRIANGLE_3D : HARDWARE_CMD_TRIANGLE_2D;
      c->source = hardware_image_index(source_handle);
      const float s[6] = {sx1, sy1, sx2, sy2, sx3, sy3};
      std::memcpy(c->source_xy, s, sizeof s);
      c->destination = destination;
      const float d[9] = {dx1, dy1, three_d ? dz1 : 0.0f, dx2, dy2, three_d ? dz2 : 0.0f,
                          dx3, dy3, three_d ? dz3 : 0.0f};
      std::memcpy(c->destination_xyz, d, sizeof d);
      if (three_d) {
        c->cull_mode = option == 1 ? 1 : (option == 2 ? 2 : 0);
        c->depth_mode = hd ? hd->depth_mode : hardware_layer_depth_modes[-destination];
      }
      c->smoothing = smoothing;
      c->blend = (hs->blending_off || (hd && hd->blending_off)) ? 0 : 1;
      c->order = hardware_command_serial();
      queue_appended(index);
      return;
    }
  }
  if (three_d) return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  const int32_t dx[3] = {round_single_to_int32(dx1), round_single_to_int32(dx2),
                         round_single_to_int32(dx3)};
  const int32_t dy[3] = {round_single_to_int32(dy1), round_single_to_int32(dy2),
                         round_single_to_int32(dy3)};
  ImageRecord* src = image_source;
  if (given & TRIANGLE_SOURCE_HANDLE) {
    src = transfer_image_of_handle(source_handle);
    if (!src) return;
  }
  ImageRecord* dst = image_dest;
  if (given & TRIANGLE_DEST_HANDLE) {
    dst = transfer_image_of_handle(dest_handle);
    if (!dst) return;
  }
  if (!src || !dst || !src->in_use || !dst->in_use || image_is_text(src) ||
      image_is_text(dst) || src->bytes_per_pixel != dst->bytes_per_pixel)
    return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  const float sx[3] = {sx1, sx2, sx3}, sy[3] = {sy1, sy2, sy3};
  int32_t e = triangle_draw(src, dst, dx, dy, sx, sy, (given & TRIANGLE_OPTION) != 0);
  if (e) error_raise(e);
}

void depth_buffer_mode_set(int32_t option, int32_t target, uint32_t given) {
  if (error_is_pending()) return;
  if (!(given & 1)) target = 0;
  int32_t destination;
  HardwareImage* image;
  if (!hardware_destination(target, &destination, &image)) return;
  switch (option) {
    case DEPTH_OPTION_CLEAR: {
      hardware_command_prune();
      HardwareCommand* c = nullptr;
      int32_t index = hardware_command_new(&c);
      if (index <= 0 || !c) return;
      c->rendered.store(0, std::memory_order_relaxed);
      c->kind = HARDWARE_CMD_DEPTH_CLEAR;
      c->destination = destination;
      c->order = hardware_command_serial();
      queue_appended(index);
      return;
    }
    case DEPTH_OPTION_ON:
    case DEPTH_OPTION_OFF:
    case DEPTH_OPTION_LOCKED: {
      const int32_t mode = option == DEPTH_OPTION_ON ? 1 : (option == DEPTH_OPTION_OFF ? 0 : 2);
      if (image)
        image->depth_mode = mode;
      else
        hardware_layer_depth_modes[-destination] = mode;
      return;
    }
    default:
      return;
  }
}
