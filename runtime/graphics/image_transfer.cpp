// Image-to-image transfer with scaling (see image_transfer.h).
#include "runtime/graphics/image_transfer.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/numeric.h"
#include "runtime/core/shared_words.h"
#include "runtime/display/hardware_image.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"

namespace {

// ---- pixel formats ----------------------------------------------------------------------------

// How source pixels land on the destination.
enum PixelKind {
  KIND_BYTES,        // palette onto palette, no clear colour: bytes stored
  KIND_BYTES_CLEAR,  // palette onto palette, clear-colour bytes skipped
  KIND_PALETTE,      // palette onto 32-bit: palette entries stored (clear skipped when set)
  KIND_STORE32,      // 32-bit onto 32-bit with blending off on either side
  KIND_BLEND32,      // 32-bit onto 32-bit, both blending
};

struct PixelRule {
  PixelKind kind;
  int32_t clear;  // clear colour of a palette source, -1 none
  // KIND_PALETTE: the source's palette entries, read once per transfer. The
  // frame builder rewrites entries 0-3 of a mode-10 page, so the palette is
  // loaded atomically (shared_read) into this table and the rows index it.
  uint32_t palette[PALETTE_ENTRIES];
};

PixelKind pixel_kind(const ImageRecord* s, const ImageRecord* d) {
  if (s->bytes_per_pixel == 4) {
    // Blending needs the blend tables (made with the first 32-bit image);
    // without them the pixels are stored.
    return (s->blend_off || d->blend_off || !blend_tables_build()) ? KIND_STORE32 : KIND_BLEND32;
  }
  if (d->bytes_per_pixel == 4) return KIND_PALETTE;
  return s->clear_color == -1 ? KIND_BYTES : KIND_BYTES_CLEAR;
}

void pixel_rule(const ImageRecord* s, const ImageRecord* d, PixelRule* r) {
  r->kind = pixel_kind(s, d);
  r->clear = s->bytes_per_pixel == 4 ? -1 : s->clear_color;
  if (r->kind == KIND_PALETTE) shared_read(r->palette, s->palette, PALETTE_BYTES);
}

// Writes n destination pixels from d on; source pixel j is columns[j] of the
// source row s (columns may run backwards or repeat). Every column is inside
// the source row. D and S are SharedMem or PrivateMem (image_pixels_visit):
// on the shown page every store is a relaxed atomic one, on an image no
// other thread reads the accesses are plain. 4-byte pixels are aligned.
template <class D, class S>
void row_write(D d, S s, const int32_t* columns, int64_t n, const PixelRule& rule) {
  switch (rule.kind) {
    case KIND_BYTES:
      for (int64_t j = 0; j < n; ++j) d.store(size_t(j), s.load(size_t(columns[j])));
      break;
    case KIND_BYTES_CLEAR: {
      const int32_t clear = rule.clear;
      for (int64_t j = 0; j < n; ++j) {
        uint8_t v = s.load(size_t(columns[j]));
        if (v != clear) d.store(size_t(j), v);
      }
      break;
    }
    case KIND_PALETTE: {
      const int32_t clear = rule.clear;
      auto d32 = d.template as<uint32_t>();
      for (int64_t j = 0; j < n; ++j) {
        uint8_t v = s.load(size_t(columns[j]));
        if (v != clear) d32.store(size_t(j), rule.palette[v]);
      }
      break;
    }
    case KIND_STORE32: {
      auto d32 = d.template as<uint32_t>();
      auto s32 = s.template as<uint32_t>();
      for (int64_t j = 0; j < n; ++j) d32.store(size_t(j), s32.load(size_t(columns[j])));
      break;
    }
    case KIND_BLEND32: {
      auto d32 = d.template as<uint32_t>();
      auto s32 = s.template as<uint32_t>();
      for (int64_t j = 0; j < n; ++j)
        d32.store(size_t(j), pixel_blend(d32.load(size_t(j)), s32.load(size_t(columns[j]))));
      break;
    }
  }
}

// The column table of one copy, grown only (program thread).
std::vector<int32_t> column_table;
std::vector<int32_t> row_table;

int32_t* table_of(std::vector<int32_t>& t, int64_t n) {
  if (int64_t(t.size()) < n) t.resize(size_t(n));
  return t.data();
}

// Draws the destination rectangle dx1..dx2, dy1..dy2 (inside the image) with
// source columns cols[x - dx1] and rows rows[y - dy1]; -1 in either table
// leaves that column or row undrawn.
void transfer_draw(const ImageRecord* src, ImageRecord* dst, int64_t dx1, int64_t dy1,
                   int64_t dx2, int64_t dy2, const int32_t* cols, const int32_t* rows) {
  PixelRule rule;
  pixel_rule(src, dst, &rule);
  const int64_t n = dx2 - dx1 + 1;
  const size_t sbpp = src->bytes_per_pixel, dbpp = dst->bytes_per_pixel;
  const size_t sstride = size_t(src->width) * sbpp, dstride = size_t(dst->width) * dbpp;
  // Written once for shared and private pixels on either side: a private
  // destination gets plain stores, a private source plain loads.
  image_pixels_visit(dst, [&](auto dpixels) {
    image_pixels_visit(src, [&](auto spixels) {
      // Runs of drawn columns: the table marks undrawn ones with -1.
      for (int64_t y = dy1; y <= dy2; ++y) {
        const int32_t sy = rows[y - dy1];
        if (sy < 0) continue;
        auto srow = spixels + ptrdiff_t(size_t(sy) * sstride);
        auto drow = dpixels + ptrdiff_t(size_t(y) * dstride + size_t(dx1) * dbpp);
        int64_t j = 0;
        while (j < n) {
          while (j < n && cols[j] < 0) ++j;
          int64_t k = j;
          while (k < n && cols[k] >= 0) ++k;
          if (k > j) row_write(drow + ptrdiff_t(size_t(j) * dbpp), srow, cols + j, k - j, rule);
          j = k;
        }
      }
    });
  });
}

bool whole_rows_copyable(const ImageRecord* src, const ImageRecord* dst) {
  PixelKind kind = pixel_kind(src, dst);
  return kind == KIND_BYTES || kind == KIND_STORE32;
}

// ---- corners ----------------------------------------------------------------------------------

// A double as a float without leaving the float range undefined: beyond it
// gives an infinity of its sign (NaN stays NaN).
float to_single(double v) {
  if (v > double(FLT_MAX)) return INFINITY;
  if (v < -double(FLT_MAX)) return -INFINITY;
  return float(v);
}

// One coordinate of a side to a pixel: in mode 2 first scaled and offset in
// double precision; then converted to single precision and rounded to
// nearest (ties to even; NaN and out-of-range give 0x80000000); the view
// origin added in modes 1 and 2.
int64_t map_coord(const ImageRecord* img, double v, bool y_axis) {
  if (img->coord_mode == COORD_WINDOW)
    v = y_axis ? v * img->window_scale_y + img->window_offset_y
               : v * img->window_scale_x + img->window_offset_x;
  int64_t p = round_single_to_int32(to_single(v));
  if (img->coord_mode != COORD_PLAIN) p += y_axis ? img->view_origin_y : img->view_origin_x;
  return p;
}

// One side of a transfer: its record (a proxy for hardware images and
// layers) and its size.
struct Side {
  ImageRecord* rec;
  int64_t width, height;
};

enum CopyChoice { COPY_FAIL, COPY_UNSCALED, COPY_SCALED, COPY_WHOLE };

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// One side's relative corners made absolute: the first from the image's
// graphics cursor, the second from the first.
void corners_relative(const ImageRecord* img, bool first_relative, bool second_relative,
                      double* x1, double* y1, double* x2, double* y2) {
  if (first_relative) {
    *x1 += img->gcursor_x;
    *y1 += img->gcursor_y;
  }
  if (second_relative) {
    *x2 += *x1;
    *y2 += *y1;
  }
}

// One side's given corners as pixels (the second only with the first).
void corners_map(const ImageRecord* img, bool first, bool second, double x1, double y1,
                 double x2, double y2, int64_t* px1, int64_t* py1, int64_t* px2, int64_t* py2) {
  if (!first) return;
  *px1 = map_coord(img, x1, false);
  *py1 = map_coord(img, y1, true);
  if (!second) return;
  *px2 = map_coord(img, x2, false);
  *py2 = map_coord(img, y2, true);
}

// Makes x1, y1 - x2, y2 the whole of one side's image; the copy is unscaled
// when the other side's rectangle (ox1, oy1 - ox2, oy2) is just as large.
CopyChoice corners_whole(const Side& side, int64_t ox1, int64_t oy1, int64_t ox2, int64_t oy2,
                         int64_t* x1, int64_t* y1, int64_t* x2, int64_t* y2) {
  *x1 = *y1 = 0;
  *x2 = side.width - 1;
  *y2 = side.height - 1;
  return abs64(ox2 - ox1) + 1 == side.width && abs64(oy2 - oy1) + 1 == side.height
             ? COPY_UNSCALED
             : COPY_SCALED;
}

// One side's missing second corner: its first corner plus the other side's
// extents (an unscaled copy).
void corners_second_from(int64_t ox1, int64_t oy1, int64_t ox2, int64_t oy2, int64_t x1,
                         int64_t y1, int64_t* x2, int64_t* y2) {
  *x2 = x1 + abs64(ox2 - ox1);
  *y2 = y1 + abs64(oy2 - oy1);
}

// Relative corners, graphics cursors, pixel corners and their completion:
// everything between the choice of images and the copying. Error 5 (a first
// source corner without a second corner) gives COPY_FAIL.
CopyChoice corners_complete(Side& s, Side& d, double dx1, double dy1, double dx2, double dy2,
                            double sx1, double sy1, double sx2, double sy2, uint32_t given,
                            TransferRect* out) {
  corners_relative(d.rec, given & PUT_DEST_FIRST_RELATIVE, given & PUT_DEST_SECOND_RELATIVE,
                   &dx1, &dy1, &dx2, &dy2);
  corners_relative(s.rec, given & PUT_SOURCE_FIRST_RELATIVE, given & PUT_SOURCE_SECOND_RELATIVE,
                   &sx1, &sy1, &sx2, &sy2);
  // Graphics cursors, before any corner check.
  if (given & PUT_DEST_SECOND) {
    d.rec->gcursor_x = to_single(dx2);
    d.rec->gcursor_y = to_single(dy2);
  } else if (given & PUT_DEST_FIRST) {
    if (given & PUT_SOURCE_SECOND) {
      d.rec->gcursor_x = to_single(std::fabs(sx2 - sx1) + dx1);
      d.rec->gcursor_y = to_single(std::fabs(sy2 - sy1) + dy1);
    } else {
      d.rec->gcursor_x = to_single(std::fabs(double(s.width) - sx1) + dx1);
      d.rec->gcursor_y = to_single(std::fabs(double(s.height) - sy1) + dy1);
    }
  } else {
    d.rec->gcursor_x = float(d.width);
    d.rec->gcursor_y = float(d.height);
  }
  if (given & PUT_SOURCE_SECOND) {
    s.rec->gcursor_x = to_single(sx2);
    s.rec->gcursor_y = to_single(sy2);
  } else {
    s.rec->gcursor_x = float(s.width);
    s.rec->gcursor_y = float(s.height);
  }
  // Pixel corners.
  TransferRect r{};
  corners_map(d.rec, given & PUT_DEST_FIRST, given & PUT_DEST_SECOND, dx1, dy1, dx2, dy2, &r.dx1,
              &r.dy1, &r.dx2, &r.dy2);
  corners_map(s.rec, given & PUT_SOURCE_FIRST, given & PUT_SOURCE_SECOND, sx1, sy1, sx2, sy2,
              &r.sx1, &r.sy1, &r.sx2, &r.sy2);
  // Completion.
  const bool d1 = given & PUT_DEST_FIRST, d2 = given & PUT_DEST_SECOND;
  const bool s1 = given & PUT_SOURCE_FIRST, s2 = given & PUT_SOURCE_SECOND;
  CopyChoice choice;
  if (d2 && s2) {
    choice = abs64(r.dx2 - r.dx1) == abs64(r.sx2 - r.sx1) &&
                     abs64(r.dy2 - r.dy1) == abs64(r.sy2 - r.sy1)
                 ? COPY_UNSCALED
                 : COPY_SCALED;
  } else if (d2 && s1) {
    corners_second_from(r.dx1, r.dy1, r.dx2, r.dy2, r.sx1, r.sy1, &r.sx2, &r.sy2);
    choice = COPY_UNSCALED;
  } else if (d2) {
    choice = corners_whole(s, r.dx1, r.dy1, r.dx2, r.dy2, &r.sx1, &r.sy1, &r.sx2, &r.sy2);
  } else if (s2 && d1) {
    corners_second_from(r.sx1, r.sy1, r.sx2, r.sy2, r.dx1, r.dy1, &r.dx2, &r.dy2);
    choice = COPY_UNSCALED;
  } else if (s2) {
    choice = corners_whole(d, r.sx1, r.sy1, r.sx2, r.sy2, &r.dx1, &r.dy1, &r.dx2, &r.dy2);
  } else if (s1) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return COPY_FAIL;
  } else if (d1) {
    r.sx1 = r.sy1 = 0;
    r.sx2 = s.width - 1;
    r.sy2 = s.height - 1;
    r.dx2 = r.dx1 + s.width - 1;
    r.dy2 = r.dy1 + s.height - 1;
    choice = COPY_UNSCALED;
  } else {
    r.sx1 = r.sy1 = r.dx1 = r.dy1 = 0;
    r.sx2 = s.width - 1;
    r.sy2 = s.height - 1;
    r.dx2 = d.width - 1;
    r.dy2 = d.height - 1;
    choice = s.width == d.width && s.height == d.height ? COPY_WHOLE : COPY_SCALED;
  }
  *out = r;
  return choice;
}

// ---- the hardware path ----------------------------------------------------------------------------

void hardware_transfer(HardwareImage* source, int32_t source_handle, int32_t dest_handle,
                       double dx1, double dy1, double dx2, double dy2, double sx1, double sy1,
                       double sx2, double sy2, uint32_t given) {
  hardware_command_prune();
  ImageRecord source_proxy{};
  Side s{&source_proxy, source->width, source->height};
  ImageRecord dest_proxy{};
  Side d{&dest_proxy, 0, 0};
  int32_t destination;
  int32_t dest_blend_off = 0;
  if (dest_handle < 0) {
    HardwareImage* hd = hardware_image_get(dest_handle);
    if (!hd) return error_raise(ERR_INVALID_HANDLE);
    d.width = hd->width;
    d.height = hd->height;
    dest_blend_off = hd->blending_off;
    destination = hardware_image_index(dest_handle);
  } else if (dest_handle <= 1) {
    // A hardware layer has the shown page's size and coordinate mapping.
    ImageRecord* shown = image_display.load();
    d.rec = shown;
    d.width = shown->width;
    d.height = shown->height;
    destination = -dest_handle;
  } else {
    return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  }
  TransferRect r;
  if (corners_complete(s, d, dx1, dy1, dx2, dy2, sx1, sy1, sx2, sy2, given, &r) == COPY_FAIL)
    return;
  HardwareCommand* c = nullptr;
  int32_t index = hardware_command_new(&c);
  if (index <= 0 || !c) return;
  c->rendered.store(0, std::memory_order_relaxed);
  c->kind = HARDWARE_CMD_PUT_RECT;
  c->source = hardware_image_index(source_handle);
  c->source_xy[0] = float(r.sx1);
  c->source_xy[1] = float(r.sy1);
  c->source_xy[2] = float(r.sx2);
  c->source_xy[3] = float(r.sy2);
  c->destination = destination;
  c->destination_xyz[0] = float(r.dx1);
  c->destination_xyz[1] = float(r.dy1);
  c->destination_xyz[3] = float(r.dx2);
  c->destination_xyz[4] = float(r.dy2);
  c->smoothing = (given & PUT_SMOOTH) ? 1 : 0;
  c->blend = (source->blending_off || dest_blend_off) ? 0 : 1;
  c->order = hardware_command_serial();
  hardware_command_append(index);
}

void software_transfer(ImageRecord* src, ImageRecord* dst, double dx1, double dy1, double dx2,
                       double dy2, double sx1, double sy1, double sx2, double sy2,
                       uint32_t given) {
  Side s{src, src->width, src->height};
  Side d{dst, dst->width, dst->height};
  TransferRect r;
  switch (corners_complete(s, d, dx1, dy1, dx2, dy2, sx1, sy1, sx2, sy2, given, &r)) {
    case COPY_FAIL:
      return;
    case COPY_UNSCALED:
    case COPY_WHOLE:  // the rectangles are the two images: no mirror, nothing to clip
      transfer_unscaled(src, dst, r);
      return;
    case COPY_SCALED:
      transfer_scaled(src, dst, r);
      return;
  }
}

void order_pair(int64_t* a, int64_t* b) {
  if (*b < *a) {
    int64_t t = *a;
    *a = *b;
    *b = t;
  }
}

// Which axes a copy mirrors (the two rectangles' corners run opposite ways),
// then every corner pair put in order: the start of both copies.
void rect_orient(TransferRect* r, bool* mx, bool* my) {
  *mx = (r->dx2 < r->dx1 && r->sx1 < r->sx2) || (r->sx2 < r->sx1 && r->dx1 < r->dx2);
  *my = (r->dy2 < r->dy1 && r->sy1 < r->sy2) || (r->sy2 < r->sy1 && r->dy1 < r->dy2);
  order_pair(&r->dx1, &r->dx2);
  order_pair(&r->dy1, &r->dy2);
  order_pair(&r->sx1, &r->sx2);
  order_pair(&r->sy1, &r->sy2);
}

}  // namespace

// ---- the copies -------------------------------------------------------------------------------

void transfer_unscaled(const ImageRecord* src, ImageRecord* dst, const TransferRect& rect) {
  TransferRect r = rect;
  bool mx, my;
  rect_orient(&r, &mx, &my);
  const int64_t dw = dst->width, dh = dst->height, sw = src->width, sh = src->height;
  // Each cut moves the matching edge of the other rectangle by as much: the
  // same side, or the opposite side on a mirrored axis.
  if (r.dx1 < 0) { int64_t c = -r.dx1; r.dx1 = 0; if (mx) r.sx2 -= c; else r.sx1 += c; }
  if (r.dy1 < 0) { int64_t c = -r.dy1; r.dy1 = 0; if (my) r.sy2 -= c; else r.sy1 += c; }
  if (r.dx2 >= dw) { int64_t c = r.dx2 - dw + 1; r.dx2 = dw - 1; if (mx) r.sx1 += c; else r.sx2 -= c; }
  if (r.dy2 >= dh) { int64_t c = r.dy2 - dh + 1; r.dy2 = dh - 1; if (my) r.sy1 += c; else r.sy2 -= c; }
  if (r.sx1 < 0) { int64_t c = -r.sx1; r.sx1 = 0; if (mx) r.dx2 -= c; else r.dx1 += c; }
  if (r.sy1 < 0) { int64_t c = -r.sy1; r.sy1 = 0; if (my) r.dy2 -= c; else r.dy1 += c; }
  if (r.sx2 >= sw) { int64_t c = r.sx2 - sw + 1; r.sx2 = sw - 1; if (mx) r.dx1 += c; else r.dx2 -= c; }
  if (r.sy2 >= sh) { int64_t c = r.sy2 - sh + 1; r.sy2 = sh - 1; if (my) r.dy1 += c; else r.dy2 -= c; }
  // Equal extents stay equal under these cuts; the smaller of the two is
  // taken all the same, so no sample can leave the source.
  int64_t n = r.dx2 - r.dx1;
  if (r.sx2 - r.sx1 < n) n = r.sx2 - r.sx1;
  int64_t m = r.dy2 - r.dy1;
  if (r.sy2 - r.sy1 < m) m = r.sy2 - r.sy1;
  if (n < 0 || m < 0) return;
  if (!src->pixels || !dst->pixels) return;

  const size_t sbpp = src->bytes_per_pixel, dbpp = dst->bytes_per_pixel;
  const size_t sstride = size_t(src->width) * sbpp, dstride = size_t(dst->width) * dbpp;
  if (!mx && whole_rows_copyable(src, dst)) {
    for (int64_t k = 0; k <= m; ++k) {
      int64_t sy = my ? r.sy2 - k : r.sy1 + k;
      image_pixels_move(dst, dst->pixels + size_t(r.dy1 + k) * dstride + size_t(r.dx1) * dbpp,
                        src->pixels + size_t(sy) * sstride + size_t(r.sx1) * sbpp,
                        size_t(n + 1) * dbpp);
    }
    return;
  }
  int32_t* cols = table_of(column_table, n + 1);
  int32_t* rows = table_of(row_table, m + 1);
  for (int64_t j = 0; j <= n; ++j) cols[j] = int32_t(mx ? r.sx2 - j : r.sx1 + j);
  for (int64_t k = 0; k <= m; ++k) rows[k] = int32_t(my ? r.sy2 - k : r.sy1 + k);
  transfer_draw(src, dst, r.dx1, r.dy1, r.dx1 + n, r.dy1 + m, cols, rows);
}

namespace {

// One axis of a scaled copy: clips the destination span d1..d2 and the
// source span f1..f2 (pixel centres widened by 0.499999) and fills the
// sample table (indexed by destination pixel - d1) with source pixels, -1
// for a sample that falls outside the source. False when nothing is left.
bool scaled_axis(int64_t* d1p, int64_t* d2p, int64_t s1, int64_t s2, bool mirror, int64_t dsize,
                 int64_t ssize, std::vector<int32_t>& table, int32_t** samples) {
  int64_t d1 = *d1p, d2 = *d2p;
  double f1 = double(s1) - 0.499999, f2 = double(s2) + 0.499999;
  const int64_t span = d2 - d1;
  const double step = span != 0 ? (f2 - f1) / double(span) : 0.0;
  // Destination clipping.
  if (d1 < 0) {
    double cut = double(-d1) * step;
    if (mirror) f2 -= cut; else f1 += cut;
    d1 = 0;
  }
  if (d2 >= dsize) {
    double cut = double(d2 - dsize + 1) * step;
    if (mirror) f1 += cut; else f2 -= cut;
    d2 = dsize - 1;
  }
  // Source clipping: whole destination pixels whose samples fall outside.
  if (span != 0 && d1 <= d2) {
    const double most = double(d2 - d1 + 1);
    if (f1 < -0.4999999) {
      double n = std::trunc(1.0 + (-f1 - 0.499999) / step);
      if (!(n <= most)) n = most;
      if (mirror) d2 -= int64_t(n); else d1 += int64_t(n);
      f1 += n * step;
    }
    if (f2 > double(ssize) - 0.5000001 && d1 <= d2) {
      double n = std::trunc(1.0 + (f2 - (double(ssize) - 0.500001)) / step);
      if (!(n <= double(d2 - d1 + 1))) n = double(d2 - d1 + 1);
      if (mirror) d1 += int64_t(n); else d2 -= int64_t(n);
      f2 -= n * step;
    }
  }
  if (d2 < d1) return false;
  // Samples: the j-th visited pixel (from d1, from d2 when mirrored) takes
  // the source pixel nearest to f1 + j x step, the position accumulated.
  // A sample outside the source (a one-pixel destination, which skips the
  // source clipping, can ask for one) leaves its pixel undrawn.
  const int64_t n = d2 - d1 + 1;
  int32_t* t = table_of(table, n);
  double position = f1;
  bool any = false;
  for (int64_t j = 0; j < n; ++j, position += step) {
    int32_t p = round_double_to_int32(position);
    bool ok = p >= 0 && int64_t(p) < ssize;
    t[mirror ? n - 1 - j : j] = ok ? p : -1;
    any |= ok;
  }
  *d1p = d1;
  *d2p = d2;
  *samples = t;
  return any;
}

}  // namespace

void transfer_scaled(const ImageRecord* src, ImageRecord* dst, const TransferRect& rect) {
  if (!src->pixels || !dst->pixels) return;
  TransferRect r = rect;
  bool mx, my;
  rect_orient(&r, &mx, &my);
  int32_t *cols, *rows;
  if (!scaled_axis(&r.dx1, &r.dx2, r.sx1, r.sx2, mx, dst->width, src->width, column_table, &cols))
    return;
  if (!scaled_axis(&r.dy1, &r.dy2, r.sy1, r.sy2, my, dst->height, src->height, row_table, &rows))
    return;
  transfer_draw(src, dst, r.dx1, r.dy1, r.dx2, r.dy2, cols, rows);
}

// ---- image choice -----------------------------------------------------------------------------

ImageRecord* transfer_image_of_handle(int32_t handle) {
  if (handle < 0) {
    int64_t slot = -int64_t(handle);
    if (slot >= image_table.next_unused || !image_slot_in_use(int32_t(slot))) {
      error_raise(ERR_INVALID_HANDLE);
      return nullptr;
    }
    return image_record(int32_t(slot));
  }
  if (handle > PAGE_NUMBER_MAX) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return nullptr;
  }
  int32_t slot = page_ensure(handle);
  if (slot == 0) {
    error_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return image_record(slot);
}

// ---- the statement ----------------------------------------------------------------------------

void image_put_scaled(double dx1, double dy1, double dx2, double dy2, int32_t source_handle,
                      int32_t dest_handle, double sx1, double sy1, double sx2, double sy2,
                      uint32_t given) {
  // No pending-error test: this statement runs regardless.
  if (source_handle != 0) {
    if (HardwareImage* h = hardware_image_get(source_handle)) {
      hardware_transfer(h, source_handle, dest_handle, dx1, dy1, dx2, dy2, sx1, sy1, sx2, sy2,
                        given);
      return;
    }
  }
  ImageRecord* src = image_source;
  if (given & PUT_SOURCE_HANDLE) {
    src = transfer_image_of_handle(source_handle);
    if (!src) return;
  }
  if (!src || !src->in_use || image_is_text(src))
    return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  ImageRecord* dst = image_dest;
  if (given & PUT_DEST_HANDLE) {
    dst = transfer_image_of_handle(dest_handle);
    if (!dst) return;
  }
  if (!dst || !dst->in_use || image_is_text(dst))
    return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  if (src->bytes_per_pixel == 4 && dst->bytes_per_pixel != 4)
    return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  if (src->bytes_per_pixel != 4 && !src->palette) return error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  if (src != dst) {
    software_transfer(src, dst, dx1, dy1, dx2, dy2, sx1, sy1, sx2, sy2, given);
    return;
  }
  // Same image: read from a private copy of the record and its pixels, so
  // that no pixel is read after it has been written. The copy's graphics
  // cursor is dropped with it, as a temporary image's would be.
  ImageRecord copy;
  std::memcpy(static_cast<void*>(&copy), src, sizeof(ImageRecord));
  const size_t bytes = image_pixel_bytes(src);
  auto* pixels = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
  if (!pixels) return;  // nothing to draw from: the transfer draws nothing
  shared_read_by_writer(pixels, src->pixels, bytes);
  copy.pixels = shared_mem(pixels);  // only read, and only by this thread
  software_transfer(&copy, dst, dx1, dy1, dx2, dy2, sx1, sy1, sx2, sy2, given);
  std::free(pixels);
}
