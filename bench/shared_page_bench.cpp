// What a shown page costs against a program image that no other thread
// reads:
//   - a 320x200 mode-13 put at x = 0 to 7 onto the shown page and onto a
//     program image (the rows of the put at an odd x start at another
//     alignment than the source's);
//   - the alpha statement and the clear colour over a 1920x1080 32-bit
//     program image and the same image made the screen, and a plain loop
//     doing the alpha statement's work, for reference.
//   - a memory-block copy of a 320x200 mode-13 image (64,000 bytes) with
//     the source 0 to 7 bytes on from the destination's alignment: between
//     two program images (plain), onto the shown page (aligned atomic
//     stores), and onto the shown page from a block by address over the
//     source image (which might be memory another thread writes: aligned
//     atomic loads put together by shifts).
// Goals: a put at any x onto the shown page within 1.5x the put at x = 0 and
// within 1.5x the same put onto a program image; the alpha statement on a
// program image within 1.3x the plain loop; a block copy between program
// images and onto the shown page at any offset within 1.5x the same copy at
// offset 0. The copy by address shows what atomic loads put together by
// shifts cost (about twice the aligned copy: two shifts a word).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/graphics/image_transfer.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_mode.h"
#include "tests/support/runtime_setup.h"

namespace {

// A 320x200 mode-13 source image and a destination: the shown mode-13 page
// (handle 0) or a program image of the same size (shown = 0).
struct PutScene {
  int32_t source = 0;
  int32_t dest = 0;
};

bool put_scene(PutScene* scene, bool shown) {
  runtime_reset();
  scene->source = -image_alloc(320, 200, 13);
  if (shown) {
    screen_set(13, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
    scene->dest = 0;
    const ImageRecord* page = image_display.load();
    return page != nullptr && page->width == 320 && (page->flags & IMAGE_SCREEN_PAGE) != 0;
  }
  scene->dest = -image_alloc(320, 200, 13);
  return scene->source < 0 && scene->dest < 0;
}

void BM_PutAtX(benchmark::State& state) {
  const bool shown = state.range(0) != 0;
  const double x = double(state.range(1));
  PutScene scene;
  if (!put_scene(&scene, shown)) {
    state.SkipWithError("no destination of that kind");
    return;
  }
  state.SetLabel(shown ? "shown page" : "program image");
  for (auto _ : state) {
    image_put_scaled(x, 0, 0, 0, scene.source, scene.dest, 0, 0, 0, 0,
                     PUT_DEST_FIRST | PUT_SOURCE_HANDLE | PUT_DEST_HANDLE);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (320 - int64_t(x)) * 200);
}
BENCHMARK(BM_PutAtX)->ArgsProduct({{1, 0}, {0, 1, 2, 3, 4, 5, 6, 7}});

// The kinds of block copy: 0 between program images, 1 onto the shown page,
// 2 onto the shown page from a block by address over the source image.
const char* const kCopyKinds[] = {"program image to program image", "program image to shown page",
                                  "by address to shown page"};

void BM_BlockCopyAtOffset(benchmark::State& state) {
  const int kind = int(state.range(0));
  const uint64_t offset = uint64_t(state.range(1));
  PutScene scene;
  if (!put_scene(&scene, kind != 0)) {
    state.SkipWithError("no destination of that kind");
    return;
  }
  core_hooks.image_block_private = image_block_private;  // as start-up installs it
  const MemBlock image = mem_block_of_image(scene.source, 1);
  const MemBlock source = kind == 2 ? mem_block_at(image.address, int64_t(image.size)) : image;
  const MemBlock dest = mem_block_of_image(scene.dest, 1);
  const int64_t bytes = int64_t(dest.size) - 8;
  state.SetLabel(kCopyKinds[kind]);
  for (auto _ : state) {
    mem_block_copy(&source, source.address + offset, bytes, &dest, dest.address);
    benchmark::ClobberMemory();
  }
  if (error_is_pending()) state.SkipWithError("the copy raised an error");
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_BlockCopyAtOffset)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4, 5, 6, 7}});

// A 1920x1080 32-bit program image; made the screen when shown.
int32_t image_scene(bool shown) {
  runtime_reset();
  const int32_t handle = -image_alloc(1920, 1080, 32);
  if (handle >= 0) return 0;
  if (shown) {
    screen_set(handle, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
    const ImageRecord* page = image_display.load();
    if (page == nullptr || (page->flags & IMAGE_SCREEN_PAGE) == 0) return 0;
  }
  return handle;
}

// The image of a whole-image benchmark, shown when its argument is 1, and
// the label that says which; 0 (the benchmark skipped) when it cannot be made.
int32_t image_bench_scene(benchmark::State& state) {
  const bool shown = state.range(0) != 0;
  const int32_t handle = image_scene(shown);
  if (handle == 0) state.SkipWithError("no image");
  else state.SetLabel(shown ? "shown page" : "program image");
  return handle;
}

void BM_AlphaSet(benchmark::State& state) {
  const int32_t handle = image_bench_scene(state);
  if (handle == 0) return;
  int32_t alpha = 0;
  for (auto _ : state) {
    image_alpha_set(alpha, 0, 0, handle, ALPHA_SET_IMAGE_GIVEN);
    alpha = (alpha + 1) & 255;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1920 * 1080);
}
BENCHMARK(BM_AlphaSet)->Arg(0)->Arg(1);

// The alpha statement's work on plain memory of the same size.
void BM_AlphaPlainLoop(benchmark::State& state) {
  std::vector<uint32_t> pixels(size_t(1920) * 1080, 0xFF204060u);
  uint32_t alpha = 0;
  for (auto _ : state) {
    uint32_t* p = pixels.data();
    const uint32_t a = alpha << 24;
    for (size_t i = 0, n = pixels.size(); i < n; ++i) p[i] = (p[i] & 0x00FFFFFFu) | a;
    alpha = (alpha + 1) & 255;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1920 * 1080);
}
BENCHMARK(BM_AlphaPlainLoop);

void BM_ClearColor(benchmark::State& state) {
  const int32_t handle = image_bench_scene(state);
  if (handle == 0) return;
  for (auto _ : state) {
    // The image is black: every pixel matches and is stored again.
    image_clear_color_set(0xFF000000u, handle, CLEAR_COLOR_COLOUR_GIVEN | CLEAR_COLOR_IMAGE_GIVEN);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1920 * 1080);
}
BENCHMARK(BM_ClearColor)->Arg(0)->Arg(1);

}  // namespace
