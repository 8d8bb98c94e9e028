// Text output throughput: 10,000 lines of 80 characters printed with a line
// end on the 80 x 25 text page, so every line scrolls the print region.
// Reports characters per second (items_per_second).
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "tests/support/runtime_setup.h"

namespace {

constexpr int kLines = 10000;
constexpr int kColumns = 80;

void BM_PrintLinesWithScrolling(benchmark::State& state) {
  runtime_text_screen_setup();
  // Ten different lines of printable characters, used in turn.
  std::string texts[10];
  StringDescriptor* lines[10];
  for (int k = 0; k < 10; ++k) {
    for (int c = 0; c < kColumns; ++c) texts[k] += char(33 + (k * 7 + c) % 90);
    lines[k] = string_new_literal_len(texts[k].data(), uint32_t(texts[k].size()));
  }
  for (auto _ : state) {
    for (int i = 0; i < kLines; ++i) print_string(lines[i % 10], 1);
    benchmark::DoNotOptimize(image_dest->pixels);
  }
  if (error_is_pending() || image_dest->cursor_row.load() != 24 ||
      image_dest->cursor_col.load() != 1)
    state.SkipWithError("printing did not end on the region's bottom row");
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines * kColumns);
  state.counters["chars_per_s"] =
      benchmark::Counter(double(kLines) * kColumns, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PrintLinesWithScrolling)->Unit(benchmark::kMillisecond);

}  // namespace
