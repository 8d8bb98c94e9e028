/*
 * Builds the seven copy ranges on a freshly reset runtime, then checks that copies wrote nothing
 * outside their windows. copy_ranges_make sets mode 13, makes new memory, a conventional block and
 * a program image, and derives each range's base and window from them. Last, it snapshots the
 * three allocations. copy_ranges_stray_write compares each allocation with that snapshot, skipping
 * its windows, so it needs a successful make first.
 */
#include "tests/support/copy_ranges.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"

namespace {

uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

bool window_inside(const CopyWindow& w, const CopyAllocation& a) {
  // True only when the whole window lies in the allocation; one that starts before it or runs past
  // its end fails.
  return address_of(w.at) >= address_of(a.at) && address_of(w.at) + w.size <= address_of(a.at) + a.size;
}

}  // namespace

bool copy_ranges_make(CopyRanges* out, size_t bytes, size_t lead, size_t trail, const char** why) {
  *why = nullptr;
  core_hooks.image_block_private = image_block_private;  // as start-up installs it
  screen_set(13, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  const ImageRecord* shown = image_display.load();
  // Each check below overwrites *why instead of returning at once, so when several fail the last
  // reason set is the one reported.
  if (!shown || !image_is_shared(shown)) *why = "mode 13 shows no shared page";
  // The result of image_alloc is negated, so a non-negative value means no image was made; 64 wide
  // by bytes / 64 rows is checked below to give exactly bytes pixels.
  const int32_t image = -image_alloc(64, int32_t(bytes / 64), 13);
  if (image >= 0) *why = "no program image";
  const MemBlock fresh = mem_block_new(int64_t(bytes));
  uint8_t* conventional = cmem_block_alloc(int64_t(lead + bytes + trail));
  const MemBlock pixels = mem_block_of_image(image, 1);
  // Image 0 is used as the shown page; ranges start 1024 bytes into it, so it must hold 1024 +
  // bytes + trail.
  const MemBlock page = mem_block_of_image(0, 1);
  if (pixels.size != bytes || page.size < 1024 + bytes + trail) *why = "the images are too small";
  if (error_pending.load() != 0) *why = "making the ranges raised an error";
  if (*why) return false;

  uint8_t* fresh_at = reinterpret_cast<uint8_t*>(fresh.address);
  uint8_t* pixels_at = reinterpret_cast<uint8_t*>(pixels.address);
  uint8_t* page_pixels = reinterpret_cast<uint8_t*>(page.address);
  // Starting 1024 bytes in leaves room for a lead of up to 1024 bytes before the range, still
  // inside the page.
  uint8_t* page_at = page_pixels + 1024;
  // The program thread is the only writer of the conventional memory
  // outside the BIOS data.
  uint8_t* memory = shared_mem_plain(conventional_memory);
  uint8_t* bios_at = memory + CMEM_BIOS_DATA;
  const size_t window = lead + bytes + trail;
  out->windows[0] = {fresh_at, bytes};
  out->windows[1] = {conventional, window};
  out->windows[2] = {pixels_at, bytes};
  out->windows[3] = {page_at - lead, window};
  out->windows[4] = {bios_at - lead, window};
  // A block by address over bytes bytes from p; ranges 3 and 5 built this way share window indexes
  // with ranges 2 and 4, so copies between them overlap.
  auto at = [bytes](uint8_t* p) { return mem_block_at(address_of(p), int64_t(bytes)); };
  out->ranges[0] = {"new memory", fresh, 0, fresh_at};
  out->ranges[1] = {"a conventional block", at(conventional + lead), 1, conventional + lead};
  out->ranges[2] = {"a program image", pixels, 2, pixels_at};
  out->ranges[3] = {"the program image by address", at(pixels_at), 2, pixels_at};
  out->ranges[4] = {"the shown page", page, 3, page_at};
  out->ranges[5] = {"the shown page by address", at(page_at), 3, page_at};
  out->ranges[6] = {"the BIOS data", at(bios_at), 4, bios_at};
  for (const CopyRange& r : out->ranges)
    if (address_of(r.base) % 8 != 0) *why = "a range is not 8-byte aligned";

  const CopyAllocation allocations[] = {{"new memory", fresh_at, size_t(fresh.size), {}},
                                        {"the program image's pixels", pixels_at, size_t(pixels.size), {}},
                                        {"the conventional memory", memory, CMEM_SIZE, {}}};
  // Mode 13's page is the video memory: the conventional memory's check
  // covers its pixels.
  if (!window_inside({page_pixels, size_t(page.size)}, allocations[2]))
    *why = "the shown page is not the video memory";
  for (int i = 0; i < COPY_RANGE_ALLOCATIONS; ++i) {
    CopyAllocation& a = out->allocations[i];
    a = allocations[i];
    // The snapshot is taken last, after every allocation and write of the set-up, so none of those
    // count as stray.
    a.kept.assign(a.at, a.at + a.size);
  }
  return *why == nullptr;
}

// Walks the gaps between windows: from starts at 0, each gap runs to the next window's start or
// the allocation's end, then from jumps past that window. The max keeps overlapping windows from
// moving it back: windows 10..30 and 20..25 in 100 bytes check 0..10, then 30..100.
std::string copy_ranges_stray_write(const CopyRanges* ranges) {
  for (const CopyAllocation& a : ranges->allocations) {
    // The windows in this allocation, in address order, and the bytes
    // between them.
    const CopyWindow* inside[COPY_RANGE_MEMORIES];
    int count = 0;
    for (const CopyWindow& w : ranges->windows)
      if (window_inside(w, a)) inside[count++] = &w;
    std::sort(inside, inside + count,
              [](const CopyWindow* x, const CopyWindow* y) { return address_of(x->at) < address_of(y->at); });
    size_t from = 0;
    for (int i = 0; i <= count; ++i) {
      const size_t to = i < count ? size_t(inside[i]->at - a.at) : a.size;
      if (to > from && std::memcmp(a.at + from, a.kept.data() + from, to - from) != 0) {
        size_t k = from;
        while (a.at[k] == a.kept[k]) ++k;
        char text[160];
        snprintf(text, sizeof text, "%s, byte %zu (0x%zx): %u, was %u", a.name, k, k, a.at[k], a.kept[k]);
        return text;
      }
      if (i < count) from = std::max(from, to + inside[i]->size);
    }
  }
  return "";
}
