// Frame builder: a full redraw of the 80 x 25 text screen into its 640 x 400
// frame, and the frame after one changed cell (copy of the previous frame
// plus one cell).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/display/display.h"
#include "runtime/display/frame_builder.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "tests/support/runtime_setup.h"

namespace {

// The start-up text screen, every cell filled with varied characters and
// colours.
SharedMem<uint16_t> text_screen_setup() {
  runtime_text_screen_setup();
  display_init();
  frame_builder_init();
  SharedMem<uint16_t> cells = image_cells(image_display.load());
  for (int i = 0; i < 80 * 25; ++i)
    cells.store(size_t(i), uint16_t((33 + i % 90) | ((i * 7) & 0x7F) << 8));
  return cells;
}

void BM_FrameTextFullRedraw(benchmark::State& state) {
  text_screen_setup();
  for (auto _ : state) {
    frame_previous_valid.store(0);
    frame_build();
  }
  if (frame_ring.latest_ready_serial.load() == 0) state.SkipWithError("no frame was built");
}
BENCHMARK(BM_FrameTextFullRedraw)->Unit(benchmark::kMicrosecond);

void BM_FrameTextOneCell(benchmark::State& state) {
  SharedMem<uint16_t> cells = text_screen_setup();
  frame_build();
  int i = 0;
  for (auto _ : state) {
    const size_t at = size_t((i * 37) % 2000);  // one cell changes between frames
    cells.store(at, uint16_t(cells.load(at) ^ 1u));
    ++i;
    frame_build();
  }
  if (frame_ring.latest_ready_serial.load() == 0) state.SkipWithError("no frame was built");
}
BENCHMARK(BM_FrameTextOneCell)->Unit(benchmark::kMicrosecond);

// The same with a display that takes every frame to the screen, so the
// builder keeps cycling through the free slots.
void BM_FrameTextOneCellShown(benchmark::State& state) {
  SharedMem<uint16_t> cells = text_screen_setup();
  frame_build();
  int i = 0;
  bool fresh = false;
  for (auto _ : state) {
    const size_t at = size_t((i * 37) % 2000);
    cells.store(at, uint16_t(cells.load(at) ^ 1u));
    ++i;
    frame_build();
    frame_ring_choose_for_display(&fresh);
  }
}
BENCHMARK(BM_FrameTextOneCellShown)->Unit(benchmark::kMicrosecond);

// Nothing changed: the comparison alone.
void BM_FrameTextUnchanged(benchmark::State& state) {
  text_screen_setup();
  frame_build();
  for (auto _ : state) frame_build();
}
BENCHMARK(BM_FrameTextUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
