// Image-to-image transfers: the unscaled full-page copy against memcpy of
// the same bytes (goal: within 2x), the same copy onto the shown screen
// page, and for reference a blended 32-bit copy, a mirrored copy and a
// scaled one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "runtime/graphics/image_transfer.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "tests/support/runtime_setup.h"

namespace {

struct Pair {
  int32_t source, dest;  // handles
  ImageRecord* src;
  ImageRecord* dst;
};

Pair make_pair(int32_t width, int32_t height, int32_t mode, bool blend_off) {
  runtime_reset();
  Pair p{};
  int32_t s = image_alloc(width, height, mode), d = image_alloc(width, height, mode);
  p.source = -s;
  p.dest = -d;
  p.src = image_record(s);
  p.dst = image_record(d);
  for (size_t i = 0; i < image_pixel_bytes(p.src); ++i) p.src->pixels.store(i, uint8_t(i * 31 + 7));
  p.src->blend_off = p.dst->blend_off = blend_off ? 1 : 0;
  return p;
}

void page_args(benchmark::internal::Benchmark* b) {
  b->Args({640, 480, 13})->Args({1920, 1080, 32});
}

void BM_PutImageUnscaled(benchmark::State& state) {
  Pair p = make_pair(int32_t(state.range(0)), int32_t(state.range(1)), int32_t(state.range(2)), true);
  for (auto _ : state) {
    image_put_scaled(0, 0, 0, 0, p.source, p.dest, 0, 0, 0, 0, PUT_SOURCE_HANDLE | PUT_DEST_HANDLE);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image_pixel_bytes(p.src)));
}
BENCHMARK(BM_PutImageUnscaled)->Apply(page_args);

// The reference: a plain memcpy between the two images, which are no screen
// pages (their plain bytes: image_private_pixels).
void BM_MemcpySamePage(benchmark::State& state) {
  Pair p = make_pair(int32_t(state.range(0)), int32_t(state.range(1)), int32_t(state.range(2)), true);
  const size_t bytes = image_pixel_bytes(p.src);
  uint8_t* to = image_private_pixels(p.dst);
  const uint8_t* from = image_private_pixels(p.src);
  if (to == nullptr || from == nullptr) {
    state.SkipWithError("the images are shared");
    return;
  }
  for (auto _ : state) {
    std::memcpy(to, from, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpySamePage)->Apply(page_args);

// The same copy onto the shown screen page (mode 13, or a 32-bit image made
// the screen), whose pixels the frame builder may be reading: stored in
// relaxed atomic words.
void BM_PutImageOntoScreenPage(benchmark::State& state) {
  const int32_t width = int32_t(state.range(0)), height = int32_t(state.range(1));
  const int32_t mode = int32_t(state.range(2));
  Pair p = make_pair(width, height, mode, true);
  if (mode == 13) {
    screen_set(13, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  } else {
    screen_set(p.dest, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  }
  ImageRecord* page = image_display.load();
  if (page == nullptr || page->width != width || page->height != height ||
      (page->flags & IMAGE_SCREEN_PAGE) == 0) {
    state.SkipWithError("no screen page of that size");
    return;
  }
  for (auto _ : state) {
    image_put_scaled(0, 0, 0, 0, p.source, 0, 0, 0, 0, 0, PUT_SOURCE_HANDLE | PUT_DEST_HANDLE);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image_pixel_bytes(page)));
}
BENCHMARK(BM_PutImageOntoScreenPage)->Args({320, 200, 13})->Args({1920, 1080, 32});

void BM_PutImageBlended32(benchmark::State& state) {
  Pair p = make_pair(1920, 1080, 32, false);
  for (auto _ : state) {
    image_put_scaled(0, 0, 0, 0, p.source, p.dest, 0, 0, 0, 0, PUT_SOURCE_HANDLE | PUT_DEST_HANDLE);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1920 * 1080);
}
BENCHMARK(BM_PutImageBlended32);

void BM_PutImageMirrored(benchmark::State& state) {
  Pair p = make_pair(1920, 1080, 32, true);
  const uint32_t given = PUT_SOURCE_HANDLE | PUT_DEST_HANDLE | PUT_DEST_FIRST | PUT_DEST_SECOND;
  for (auto _ : state) {
    image_put_scaled(1919, 0, 0, 1079, p.source, p.dest, 0, 0, 0, 0, given);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1920 * 1080);
}
BENCHMARK(BM_PutImageMirrored);

void BM_PutImageScaledDouble(benchmark::State& state) {
  Pair p = make_pair(1920, 1080, 32, true);
  const uint32_t given = PUT_SOURCE_HANDLE | PUT_DEST_HANDLE | PUT_DEST_FIRST | PUT_DEST_SECOND |
                         PUT_SOURCE_FIRST | PUT_SOURCE_SECOND;
  for (auto _ : state) {
    image_put_scaled(0, 0, 1919, 1079, p.source, p.dest, 0, 0, 959, 539, given);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1920 * 1080);
}
BENCHMARK(BM_PutImageScaledDouble);

}  // namespace
