// Drawing on a 640 x 480 image of 8-bit and of 32-bit pixels (blending
// off, so every write is a store): points, lines, circles, the drawing
// mini-language, triangles mapped from a 64 x 64 image, and text printed
// with the 8 x 16 font (glyph pixels, the background of each cell, and the
// scroll of the print region). Each iteration draws the same figures, so
// the pixels written stay the same from one iteration to the next.
// Reported: figures per second (items_per_second).
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/graphics/circle.h"
#include "runtime/graphics/draw_string.h"
#include "runtime/graphics/line_box.h"
#include "runtime/graphics/triangle.h"
#include "runtime/screen/image.h"
#include "runtime/screen/text_output.h"
#include "runtime/screen/view.h"
#include "tests/support/runtime_setup.h"

namespace {

ImageRecord* bench_image(benchmark::State& state) {
  runtime_reset();
  const int32_t slot = image_alloc(640, 480, int32_t(state.range(0)));
  image_select_dest(slot);
  image_select_source(slot);
  ImageRecord* img = image_record(slot);
  img->blend_off = 1;
  return img;
}

uint32_t colour_of(const ImageRecord* img, int32_t k) {
  return img->bytes_per_pixel == 4 ? 0xFF000000u | uint32_t(k * 2654435761u >> 8)
                                   : uint32_t(1 + k % 250);
}

// Draws figures 0 .. count-1 with draw(k) in every iteration.
template <typename Draw>
void draw_loop(benchmark::State& state, const ImageRecord* img, int32_t count, Draw draw) {
  for (auto _ : state) {
    for (int32_t k = 0; k < count; ++k) draw(k);
    benchmark::DoNotOptimize(img->pixels);
  }
  if (error_is_pending()) state.SkipWithError("drawing raised an error");
  state.SetItemsProcessed(int64_t(state.iterations()) * count);
}

void image_args(benchmark::internal::Benchmark* b) { b->Arg(256)->Arg(32); }

void BM_DrawPoints(benchmark::State& state) {
  ImageRecord* img = bench_image(state);
  draw_loop(state, img, 100000, [img](int32_t k) {
    gfx_point_plot(float(k * 7 % 640), float(k * 13 % 480), int32_t(colour_of(img, k)), GFX_POINT_COLOR);
  });
}
BENCHMARK(BM_DrawPoints)->Apply(image_args)->Unit(benchmark::kMillisecond);

void BM_DrawLines(benchmark::State& state) {
  ImageRecord* img = bench_image(state);
  draw_loop(state, img, 2000, [img](int32_t k) {
    gfx_line(float(k * 37 % 640), float(k * 11 % 480), float(k * 101 % 640), float(k * 53 % 480),
             int32_t(colour_of(img, k)), GFX_LINE_TYPE_LINE, 0, GFX_LINE_FIRST | GFX_LINE_COLOR);
  });
}
BENCHMARK(BM_DrawLines)->Apply(image_args)->Unit(benchmark::kMillisecond);

void BM_DrawCircles(benchmark::State& state) {
  ImageRecord* img = bench_image(state);
  draw_loop(state, img, 500, [img](int32_t k) {
    gfx_circle(k * 31 % 640, k * 17 % 480, 5 + k % 200, int32_t(colour_of(img, k)), 0, 0, 0, GFX_CIRCLE_COLOR);
  });
}
BENCHMARK(BM_DrawCircles)->Apply(image_args)->Unit(benchmark::kMillisecond);

void BM_DrawCommands(benchmark::State& state) {
  ImageRecord* img = bench_image(state);
  img->fg_color = colour_of(img, 3);
  StringDescriptor* commands = string_new_literal(
      "BM320,240 R200 D200 L200 U200 E100 F100 G100 H100 TA30 R150 D150 L150 U150 TA0 "
      "BM100,100 S8 R20 D20 L20 U20 S4");
  draw_loop(state, img, 200, [commands](int32_t) { draw_execute(commands); });
}
BENCHMARK(BM_DrawCommands)->Apply(image_args)->Unit(benchmark::kMillisecond);

void BM_DrawTriangles(benchmark::State& state) {
  ImageRecord* img = bench_image(state);
  const int32_t source = image_alloc(64, 64, int32_t(state.range(0)));
  ImageRecord* src = image_record(source);
  for (size_t i = 0; i < image_pixel_bytes(src); ++i) src->pixels.store(i, uint8_t(i * 31 + 7));
  draw_loop(state, img, 200, [src, img](int32_t k) {
    const float sx[3] = {0, 63, 0}, sy[3] = {0, 0, 63};
    const int32_t x = k * 29 % 440, y = k * 19 % 280;
    const int32_t dx[3] = {x, x + 200, x + 20}, dy[3] = {y, y + 30, y + 200};
    triangle_draw(src, img, dx, dy, sx, sy, false);
  });
}
BENCHMARK(BM_DrawTriangles)->Apply(image_args)->Unit(benchmark::kMillisecond);

void BM_DrawTextLines(benchmark::State& state) {
  ImageRecord* img = bench_image(state);
  image_font_assign(16, img);
  img->fg_color = colour_of(img, 5);
  img->bg_color = colour_of(img, 9);
  std::string text;
  for (int32_t c = 0; c < 80; ++c) text += char(33 + c % 90);
  StringDescriptor* line = string_new_literal_len(text.data(), uint32_t(text.size()));
  // 100 lines on 30 rows: most lines scroll the region.
  draw_loop(state, img, 100, [line](int32_t) { print_string(line, 1); });
}
BENCHMARK(BM_DrawTextLines)->Apply(image_args)->Unit(benchmark::kMillisecond);

}  // namespace
