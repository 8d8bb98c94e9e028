// Runs the draw statement on command strings from the input, with
// sub-strings and numeric variables in the conventional string area, on a
// small image of any depth with an optional view and window.
//
// Checks: the image's pixel memory lies between poisoned guards, so every
// read and write of the drawing (lines, the fill command) must land inside
// the image; the top-level string is an exact-size copy, so no read passes
// its end; pixels outside the view never change; the statement ends with no
// error, error 5 or error 6; the string engine stays consistent.
//
// Input: 12 header bytes (mode and switches, size, view, cursor, window),
// 64 bytes of variables for "=" references (area offsets 0 to 63), then up
// to four strings separated by '|': the command string and three
// sub-strings kept in the area (their 4-byte records lie at the area
// offsets 0xFFFC, 0xFFF8 and 0xFFF4).
//
// The command language can express work that grows exponentially (each
// level of sub-strings calling the next twice), so inputs whose worst case
// exceeds a bound of commands are skipped: the bound counts every byte
// pair "X", 3 anywhere as a call, following records the way the
// interpreter does, and skips inputs with a cycle of such calls.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "fuzz/fuzz_image.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "runtime/graphics/draw_string.h"
#include "runtime/screen/view.h"
#include "runtime/host/host.h"
#include "tests/support/runtime_setup.h"

namespace {

constexpr uint64_t kWorkLimit = 200000;  // bytes read over all calls

// The string area and what a reference may reach beyond it (an offset up to
// 0xFFFF and up to 0xFFFF bytes): program-only memory, plain bytes.
uint8_t* area() { return cmem_private(CMEM_STRING_AREA, 0x20000); }

// Upper bound of the bytes read running (data, length), sub-strings
// included; kWorkLimit + 1 for too much work or a possible cycle.
struct WorkBound {
  std::map<uint32_t, uint64_t> done;  // key: text offset << 16 | length
  std::set<uint32_t> on_path;

  uint64_t of(const uint8_t* data, uint32_t length, int depth) {
    if (depth > 64) return kWorkLimit + 1;
    uint64_t total = length;
    for (uint32_t i = 0; i + 3 < length + 0u && total <= kWorkLimit; ++i) {
      if ((data[i] != 'X' && data[i] != 'x') || data[i + 1] != DRAW_STRING_REFERENCE) continue;
      uint32_t record = uint32_t(data[i + 2]) | uint32_t(data[i + 3]) << 8;
      const uint8_t* r = area() + record;
      uint32_t sub_length = uint32_t(r[0]) | uint32_t(r[1]) << 8;
      uint32_t text = uint32_t(r[2]) | uint32_t(r[3]) << 8;
      uint32_t key = text << 16 | sub_length;
      if (on_path.count(key)) return kWorkLimit + 1;
      auto found = done.find(key);
      uint64_t sub;
      if (found != done.end()) {
        sub = found->second;
      } else {
        on_path.insert(key);
        sub = of(area() + text, sub_length, depth + 1);
        on_path.erase(key);
        done[key] = sub;
      }
      total += sub;
    }
    return total > kWorkLimit ? kWorkLimit + 1 : total;
  }
};

const int32_t kModes[] = {256, 13, 2, 9, 1, 12, 32, 32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    runtime_reset();
    host_api.message_box = fuzz_message_box;
    return true;
  }();
  (void)ready;
  if (size < 12 + 64) return 0;
  // A fresh string state: the sub-strings' records always lie at the same
  // offsets, and no run fills the area for the next.
  string_engine_init_sized({256, 256, 16384, 64, 64, 65536});
  const uint8_t* h = data;
  int32_t mode = kModes[h[0] & 7];
  int32_t width = 1 + h[1] % 32, height = 1 + h[2] % 32;

  // Variables, then the strings.
  std::memset(area(), 0, 256);
  std::memcpy(area(), data + 12, 64);
  const uint8_t* rest = data + 12 + 64;
  size_t rest_size = size - 12 - 64;
  std::vector<std::vector<uint8_t>> pieces(1);
  for (size_t i = 0; i < rest_size; ++i) {
    if (rest[i] == '|' && pieces.size() < 4)
      pieces.emplace_back();
    else
      pieces.back().push_back(rest[i]);
  }
  if (pieces[0].size() > 4096) return 0;
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].size() > 4096) pieces[i].resize(4096);
    StringDescriptor* s = string_new_cmem(uint32_t(pieces[i].size()), false);
    if (!pieces[i].empty()) std::memcpy(s->data, pieces[i].data(), pieces[i].size());
  }
  std::vector<uint8_t> top = pieces[0];
  uint8_t* copy = new uint8_t[top.size() ? top.size() : 1];
  if (!top.empty()) std::memcpy(copy, top.data(), top.size());

  WorkBound bound;
  bool small_enough = bound.of(copy, uint32_t(top.size()), 0) <= kWorkLimit;
  if (small_enough) {
    FuzzImage image;
    fuzz_check(image.make(width, height, mode, data, 12 + 64), "image_new_over_memory");
    ImageRecord* img = image.record;
    img->blend_off = (h[0] & 8) ? 1 : 0;
    img->last_color = uint32_t(h[9]) * 0x01010101u;
    if (h[0] & 16) {
      gfx_view_set(h[3] % width, h[4] % height, h[5] % width, h[6] % height, 0, 0,
                   GFX_VIEW_COORDS | ((h[0] & 32) ? GFX_VIEW_SCREEN : 0));
    }
    if (h[0] & 64) {
      gfx_window_set(float(int8_t(h[10])), float(int8_t(h[11])), float(int8_t(h[10]) + 1 + (h[11] & 31)),
                     float(int8_t(h[11]) - 1 - (h[10] & 31)), GFX_WINDOW_COORDS | (h[0] & 128 ? GFX_WINDOW_SCREEN : 0));
    }
    error_state_reset();
    img->gcursor_x = float(int8_t(h[7]));
    img->gcursor_y = float(int8_t(h[8]));
    std::vector<uint8_t> before(image.pixels(), image.pixels() + image.bytes);

    const uint32_t mark = string_temp_count;
    draw_execute(string_new_fixed(copy, uint32_t(top.size()), true));
    int32_t error = error_pending.load();
    fuzz_check(error == 0 || error == ERR_ILLEGAL_FUNCTION_CALL || error == ERR_OVERFLOW,
               "unexpected error number");
    fuzz_check_outside_view(img, before);
    string_temps_release(mark, 0);
    error_state_reset();
    image_release(image.slot);
  }
  delete[] copy;
  if (const char* why = string_engine_check()) fuzz_check(false, why);
  return 0;
}
