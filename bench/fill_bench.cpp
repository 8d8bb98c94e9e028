// Fills: the flood fill of an empty 640 x 480 8-bit screen, of an empty
// 1920 x 1080 32-bit image and of a maze-shaped region; opaque box fills
// against memset of the same bytes, and on the shown screen page;
// translucent box fills.
//
// Flood fills alternate two colours so every iteration paints the whole
// region. Each checks that the fill's storage (queues and visited map)
// stays as it was after the first, warming fill: no allocation per fill.
// Reported: pixels per second (items_per_second) and, for the box fills,
// bytes per second against memset.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/graphics/flood_fill.h"
#include "runtime/graphics/line_box.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "tests/support/runtime_setup.h"

namespace {

ImageRecord* bench_image(int32_t width, int32_t height, int32_t mode) {
  runtime_reset();
  int32_t slot = image_alloc(width, height, mode);
  image_select_dest(slot);
  image_select_source(slot);
  return image_record(slot);
}

struct StorageShape {
  const uint16_t* x[2];
  size_t capacity[2];
  const uint8_t* visited;
  size_t visited_size;
  bool operator==(const StorageShape&) const = default;
};

StorageShape shape_of(const FloodWork& w) {
  return {{w.queue[0].x, w.queue[1].x}, {w.queue[0].capacity, w.queue[1].capacity}, w.visited,
          w.visited_size};
}

// Runs fills from (x, y) with two alternating colours up to `border`.
void flood_loop(benchmark::State& state, ImageRecord* img, const FloodWork& work, float x,
                float y, uint32_t a, uint32_t b, uint32_t border, int64_t region) {
  gfx_paint(x, y, int32_t(a), int32_t(border), 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);  // warm
  StorageShape warm = shape_of(work);
  bool flip = false;
  for (auto _ : state) {
    gfx_paint(x, y, int32_t(flip ? a : b), int32_t(border), 0, GFX_PAINT_FILL | GFX_PAINT_BORDER);
    flip = !flip;
    benchmark::DoNotOptimize(img->pixels);
  }
  if (error_pending.load() != 0) state.SkipWithError("the fill raised an error");
  if (!(shape_of(work) == warm)) state.SkipWithError("a warm fill allocated");
  state.SetItemsProcessed(int64_t(state.iterations()) * region);
}

void BM_FloodFillEmpty640x480x8(benchmark::State& state) {
  ImageRecord* img = bench_image(640, 480, 256);
  flood_loop(state, img, flood_work_indexed, 320, 240, 1, 2, 15, 640 * 480);
}
BENCHMARK(BM_FloodFillEmpty640x480x8)->Unit(benchmark::kMillisecond);

void BM_FloodFillEmpty1920x1080x32(benchmark::State& state) {
  ImageRecord* img = bench_image(1920, 1080, 32);
  img->blend_off = 1;
  flood_loop(state, img, flood_work_rgba, 960, 540, 0xFF102030u, 0xFF405060u, 0xFFFFFFFFu,
             1920 * 1080);
}
BENCHMARK(BM_FloodFillEmpty1920x1080x32)->Unit(benchmark::kMillisecond);

// A perfect maze on a grid of 2 x 2 cells (walls of colour 15) carved by a
// depth-first walk: one winding corridor region of about half the screen.
void BM_FloodFillMaze640x480x8(benchmark::State& state) {
  ImageRecord* img = bench_image(640, 480, 256);
  const int32_t cw = 319, ch = 239;  // cell (i, j) is the pixel (2i + 1, 2j + 1)
  image_pixels_fill8(img, img->pixels, 640 * 480, 15);
  std::vector<uint8_t> seen(size_t(cw) * ch, 0);
  std::vector<std::pair<int32_t, int32_t>> stack{{0, 0}};
  std::mt19937 rng(1);
  auto open = [img](int32_t x, int32_t y) { img->pixels.store(size_t(y) * 640 + size_t(x), 0); };
  seen[0] = 1;
  open(1, 1);
  int64_t region = 1;
  while (!stack.empty()) {
    auto [cx, cy] = stack.back();
    std::pair<int32_t, int32_t> options[4];
    int n = 0;
    const int32_t dx[] = {1, -1, 0, 0}, dy[] = {0, 0, 1, -1};
    for (int d = 0; d < 4; ++d) {
      int32_t nx = cx + dx[d], ny = cy + dy[d];
      if (nx >= 0 && ny >= 0 && nx < cw && ny < ch && !seen[size_t(ny) * cw + nx])
        options[n++] = {nx, ny};
    }
    if (n == 0) {
      stack.pop_back();
      continue;
    }
    auto [nx, ny] = options[rng() % n];
    seen[size_t(ny) * cw + nx] = 1;
    open(cx + nx + 1, cy + ny + 1);  // the wall between the two cells
    open(2 * nx + 1, 2 * ny + 1);
    region += 2;
    stack.push_back({nx, ny});
  }
  flood_loop(state, img, flood_work_indexed, 1, 1, 1, 2, 15, region);
  state.counters["region_px"] = double(region);
}
BENCHMARK(BM_FloodFillMaze640x480x8)->Unit(benchmark::kMillisecond);

// ---- box fills ------------------------------------------------------------------------------

// Fills the whole image with one colour and then another, over and over.
void box_fill_loop(benchmark::State& state, ImageRecord* img, int32_t w, int32_t h, int32_t mode) {
  uint32_t colour = mode == 32 ? 0xFF336699u : 7;
  for (auto _ : state) {
    box_fill(0, 0, float(w - 1), float(h - 1), colour);
    colour ^= 1;
    benchmark::DoNotOptimize(img->pixels);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image_pixel_bytes(img)));
}

void BM_BoxFillOpaque(benchmark::State& state) {
  int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1)), mode = int32_t(state.range(2));
  ImageRecord* img = bench_image(w, h, mode);
  box_fill_loop(state, img, w, h, mode);
}
BENCHMARK(BM_BoxFillOpaque)->Args({640, 480, 256})->Args({1920, 1080, 32})->Unit(benchmark::kMicrosecond);

// The same fill on the shown screen page (mode 13, or a 32-bit image made
// the screen), whose pixels the frame builder may be reading: stored in
// relaxed atomic words.
void BM_BoxFillOpaqueScreenPage(benchmark::State& state) {
  int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1)), mode = int32_t(state.range(2));
  ImageRecord* img = bench_image(w, h, mode == 13 ? 256 : mode);
  if (mode == 13) screen_set(13, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  else screen_set(-image_dest_slot, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  img = image_dest;
  if (img != image_display.load() || img->width != w || img->height != h ||
      (img->flags & IMAGE_SCREEN_PAGE) == 0) {
    state.SkipWithError("no screen page of that size");
    return;
  }
  box_fill_loop(state, img, w, h, mode);
}
BENCHMARK(BM_BoxFillOpaqueScreenPage)->Args({320, 200, 13})->Args({1920, 1080, 32})->Unit(benchmark::kMicrosecond);

void BM_MemsetSameBytes(benchmark::State& state) {
  size_t bytes = size_t(state.range(0)) * size_t(state.range(1)) * (state.range(2) == 32 ? 4 : 1);
  std::vector<uint8_t> buffer(bytes, 0);
  int value = 7;
  for (auto _ : state) {
    std::memset(buffer.data(), value, bytes);
    value ^= 1;
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemsetSameBytes)->Args({640, 480, 256})->Args({1920, 1080, 32})->Unit(benchmark::kMicrosecond);

// Translucent fills on 1920 x 1080: alpha 128 (the halfway mix) and
// alpha 64 (the blend tables). Megapixels per second = items_per_second / 1e6.
void BM_BoxFillTranslucent(benchmark::State& state) {
  ImageRecord* img = bench_image(1920, 1080, 32);
  uint32_t colour = uint32_t(state.range(0)) << 24 | 0x336699u;
  for (auto _ : state) {
    box_fill(0, 0, 1919, 1079, colour);
    colour ^= 0x010101u;
    benchmark::DoNotOptimize(img->pixels);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1920 * 1080);
}
BENCHMARK(BM_BoxFillTranslucent)->Arg(128)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
