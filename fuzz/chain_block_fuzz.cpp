// The reader of a chaining hand-over file's screen block over arbitrary
// bytes, on a fresh 80 x 25 text screen each run. Checks after the block:
//   - page 0 exists and is the screen, and every page in the page table is
//     a record in use with pixels whose size matches its mode;
//   - every page's cursor lies in its text grid and its print region inside
//     its rows, its view inside the page;
//   - the string engine stays consistent.
// Runs under AddressSanitizer, so a write past a page's pixels or a free of
// emulated memory is a finding of its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/chain.h"
#include "runtime/files/files_hooks.h"
#include "runtime/host/host.h"
#include "runtime/screen/image.h"
#include "runtime/screen/text_output.h"
#include "tests/support/runtime_setup.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at;
};

int64_t input_read(void* context, uint8_t* buffer, int64_t count) {
  auto* in = static_cast<Input*>(context);
  const size_t left = in->size - in->at;
  const size_t n = size_t(count) < left ? size_t(count) : left;
  std::memcpy(buffer, in->data + in->at, n);
  in->at += n;
  return int64_t(n);
}

[[noreturn]] void fail(const char* why, int32_t page) {
  fprintf(stderr, "chain block: %s (page %d)\n", why, page);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runtime_text_screen_setup();
  files_hooks_install();
  Input input{data, size, 0};
  chain_screen_block_read(ChainSource{input_read, &input});
  error_state_reset();

  if (!page_slot(0)) fail("no page 0", 0);
  for (int32_t p = 0; p < page_table.count; p++) {
    if (!page_table.slots[p]) continue;
    const ImageRecord* r = image_record(page_table.slots[p]);
    if (!r || !r->in_use || !r->pixels) fail("a page without pixels", p);
    if (r->is_text ? r->bytes_per_pixel != 2 : (r->bytes_per_pixel != 1 && r->bytes_per_pixel != 4))
      fail("a page of a wrong pixel size", p);
    const TextGrid g = text_grid_of(r);
    const int16_t column = r->cursor_col.load(), row = r->cursor_row.load();
    if (column < 1 || column > (g.columns > 0 ? g.columns : 1) || row < 1 || row > (g.rows > 0 ? g.rows : 1))
      fail("a cursor outside the grid", p);
    if (r->region_top < 1 || r->region_top > r->region_bottom || r->region_bottom > (g.rows > 0 ? g.rows : 1))
      fail("a print region outside the rows", p);
    if (!r->is_text && (r->view_x1 < 0 || r->view_x2 >= r->width || r->view_y1 < 0 || r->view_y2 >= r->height ||
                        r->view_x1 > r->view_x2 || r->view_y1 > r->view_y2))
      fail("a view outside the page", p);
  }
  if (const char* why = string_engine_check()) fail(why, -1);
  return 0;
}
