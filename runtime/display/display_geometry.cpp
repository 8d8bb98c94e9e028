// The display geometry and the frame-to-window mapping helpers.
#include "runtime/display/display_geometry.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "runtime/core/saturate.h"
#include "runtime/display/window_state.h"

namespace {

// Frame and client both 640 x 400, rectangle 0..639 by 0..399, scales 1, no smoothing, no bars.
const DisplayGeometry geometry_start = {640, 400, 640, 400, 0, 0, 639, 399,
                                        640, 400, 1.0f, 1.0f, 0, 0};

}  // namespace

// Written under geometry_mutex by reset, sizes_set and update; window-thread code reads it
// directly.
DisplayGeometry display_geometry = geometry_start;

namespace {

std::mutex geometry_mutex;  // taken by the writer and by snapshots

}  // namespace

void display_geometry_reset() {
  std::lock_guard<std::mutex> lock(geometry_mutex);
  display_geometry = geometry_start;
}

void display_geometry_sizes_set(int32_t frame_width, int32_t frame_height, int32_t client_width,
                                int32_t client_height) {
  std::lock_guard<std::mutex> lock(geometry_mutex);
  display_geometry.frame_width = frame_width;
  display_geometry.frame_height = frame_height;
  display_geometry.client_width = client_width;
  display_geometry.client_height = client_height;
}

// A full-screen mode overrides the scaling mode. Example with square pixels: frame 640 x 400
// (aspect 1.6) in client 1920 x 1080 (1.777): size = trunc(1.6 x 1080) = 1728, x1 = 960 - 864 =
// 96, x2 = 1823, bar side 1, both scales 2.7.
void display_geometry_compute(DisplayGeometry* g, int32_t full_screen_mode,
                              int32_t full_screen_smoothing, int32_t scaling_mode) {
  int32_t stretch = 0, keep_aspect = 0, smoothing = 0;
  g->bar_side = 0;
  if (full_screen_mode > 0) {
    stretch = 1;
    keep_aspect = full_screen_mode == 2;
    smoothing = full_screen_smoothing ? 1 : 0;
  } else if (scaling_mode > 0) {
    stretch = 1;
    smoothing = scaling_mode == 2;
  }
  const int32_t fw = g->frame_width, fh = g->frame_height;
  const int32_t cw = g->client_width, ch = g->client_height;
  // Equal sizes always map one to one with smoothing off, whatever the modes.
  if (fw == cw && fh == ch) {
    g->x1 = 0;
    g->y1 = 0;
    g->x2 = fw - 1;
    g->y2 = fh - 1;
    smoothing = 0;
  } else if (!stretch) {
    g->x1 = 0;
    g->y1 = 0;
    g->x2 = fw - 1;
    g->y2 = fh - 1;
  } else {
    // The sized test keeps the aspect divisions off zero; an unsized case fills the client
    // instead.
    bool sized = fw > 0 && fh > 0 && cw > 0 && ch > 0;
    float fa = sized ? float(fw) / float(fh) : 0.0f;
    float ca = sized ? float(cw) / float(ch) : 0.0f;
    if (keep_aspect && sized && ca != fa) {
      if (ca > fa) {
        int32_t size = coord_trunc(fa * float(ch));
        g->x1 = cw / 2 - size / 2;
        g->x2 = g->x1 + size - 1;
        g->y1 = 0;
        g->y2 = ch - 1;
        g->bar_side = 1;
      } else {
        // Client narrower than the frame: 640 x 400 in 800 x 800 gives size = trunc(800 / 1.6) =
        // 500, y1 = 400 - 250 = 150, y2 = 649, bar side 2.
        int32_t size = coord_trunc(float(cw) / fa);
        g->y1 = ch / 2 - size / 2;
        g->y2 = g->y1 + size - 1;
        g->x1 = 0;
        g->x2 = cw - 1;
        g->bar_side = 2;
      }
    } else {
      g->x1 = 0;
      g->y1 = 0;
      g->x2 = cw - 1;
      g->y2 = ch - 1;
    }
  }
  // With a client of 0, x2 is -1 and the width clamps to 0.
  g->width = std::max(0, g->x2 - g->x1 + 1);
  g->height = std::max(0, g->y2 - g->y1 + 1);
  // An empty rectangle or frame has scale 0; every user of the scales tests
  // for that instead of dividing by it.
  g->scale_x = fw > 0 ? float(g->width) / float(fw) : 0.0f;
  g->scale_y = fh > 0 ? float(g->height) / float(fh) : 0.0f;
  g->smoothing = smoothing;
}

// The copy is computed outside the lock and only the store is locked, so a snapshot sees either
// the whole old geometry or the whole new one.
void display_geometry_update() {
  DisplayGeometry g = display_geometry;
  display_geometry_compute(&g, fullscreen_state.current_mode.load(),
                           fullscreen_state.smoothing.load(), window_state.scaling_mode.load());
  std::lock_guard<std::mutex> lock(geometry_mutex);
  display_geometry = g;
}

DisplayGeometry display_geometry_snapshot() {
  std::lock_guard<std::mutex> lock(geometry_mutex);
  return display_geometry;
}

// The sum is formed in 64 bits before coord_hold, so adding x1 cannot overflow int32. Example:
// scale 2.7 and x1 96 map pixel 10 to 27 + 96 = 123.
int32_t display_map_x(float x) {
  return coord_hold(int64_t(coord_round_single(x * display_geometry.scale_x)) + display_geometry.x1);
}

int32_t display_map_y(float y) {
  return coord_hold(int64_t(coord_round_single(y * display_geometry.scale_y)) + display_geometry.y1);
}

// With scale 2.7, pixel 10 ends at round(2.7 x 11 - 1) = 29, plus 96 gives 125, so it covers
// 123..125.
int32_t display_map_x_end(float x) {
  return coord_hold(int64_t(coord_round_single(display_geometry.scale_x * (x + 1.0f) - 1.0f)) + display_geometry.x1);
}

int32_t display_map_y_end(float y) {
  return coord_hold(int64_t(coord_round_single(display_geometry.scale_y * (y + 1.0f) - 1.0f)) + display_geometry.y1);
}

DisplayRect display_map_rect(float x1, float y1, float x2, float y2) {
  const DisplayGeometry& g = display_geometry;
  DisplayRect r;
  r.x1 = display_map_x(x1);
  r.y1 = display_map_y(y1);
  // Adding 0.99 before truncating rounds a fractional width up unless the fraction is below 0.01.
  // Scale 2.5 over three pixels gives trunc(8.49) = 8. The start always comes from x1, even when
  // x2 < x1.
  int32_t w = coord_trunc(0.99 + (std::fabs(double(x2) - double(x1)) + 1.0) * g.scale_x);
  int32_t h = coord_trunc(0.99 + (std::fabs(double(y2) - double(y1)) + 1.0) * g.scale_y);
  r.x2 = coord_hold(int64_t(r.x1) + w - 1);
  r.y2 = coord_hold(int64_t(r.y1) + h - 1);
  return r;
}

int32_t display_scaled_width() { return display_geometry.width; }
int32_t display_scaled_height() { return display_geometry.height; }

// Example: x1 96, x2 1823 in a 1920 client gives left 0..95 and right 1824..1919. When x1 is 0 the
// left bar is empty (x2 = -1) and is skipped, so first receives the right bar.
int32_t display_bar_rects(DisplayRect* first, DisplayRect* second) {
  const DisplayGeometry& g = display_geometry;
  DisplayRect bars[2];
  if (g.bar_side == 1) {
    bars[0] = {0, 0, g.x1 - 1, g.client_height - 1};
    bars[1] = {g.x2 + 1, 0, g.client_width - 1, g.client_height - 1};
  } else if (g.bar_side == 2) {
    bars[0] = {0, 0, g.client_width - 1, g.y1 - 1};
    bars[1] = {0, g.y2 + 1, g.client_width - 1, g.client_height - 1};
  } else {
    return 0;
  }
  int32_t n = 0;
  DisplayRect* out[2] = {first, second};
  for (const DisplayRect& b : bars)
    if (b.x2 >= b.x1 && b.y2 >= b.y1) *out[n++] = b;
  return n;
}
