// Building the alpha-blend tables (16 MB mix table and 64 KB combine table),
// the one-time cost paid when the first 32-bit image is made; and the cost
// of one blended pixel write for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "runtime/screen/image.h"

namespace {

void BM_BlendTablesBuild(benchmark::State& state) {
  auto* mix = static_cast<uint8_t*>(malloc(BLEND_MIX_SIZE));
  auto* combine = static_cast<uint8_t*>(malloc(BLEND_COMBINE_SIZE));
  // Touch the memory once so the first iteration does not pay the page faults.
  memset(mix, 0, BLEND_MIX_SIZE);
  memset(combine, 0, BLEND_COMBINE_SIZE);
  for (auto _ : state) {
    blend_tables_fill(mix, combine);
    benchmark::DoNotOptimize(mix);
    benchmark::DoNotOptimize(combine);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BLEND_MIX_SIZE + BLEND_COMBINE_SIZE));
  free(mix);
  free(combine);
}
BENCHMARK(BM_BlendTablesBuild)->Unit(benchmark::kMillisecond);

void BM_PixelBlend(benchmark::State& state) {
  blend_tables_build();
  uint32_t old = 0x80204060, colour = 0x40FF00C8;
  for (auto _ : state) {
    old = pixel_blend(old, colour);
    colour += 0x00010203;
    if ((colour >> 24) == 0 || (colour >> 24) == 255) colour = 0x40000000 | (colour & 0xFFFFFF);
    benchmark::DoNotOptimize(old);
  }
}
BENCHMARK(BM_PixelBlend);

}  // namespace
