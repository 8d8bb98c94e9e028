#include "tests/support/copy_ranges.h"

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_mode.h"

bool copy_ranges_make(CopyRanges* out, size_t bytes, size_t lead, size_t trail, const char** why) {
  *why = nullptr;
  core_hooks.image_block_private = image_block_private;  // as start-up installs it
  screen_set(13, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
  const ImageRecord* shown = image_display.load();
  if (!shown || !image_is_shared(shown)) *why = "mode 13 shows no shared page";
  const int32_t image = -image_alloc(64, int32_t(bytes / 64), 13);
  if (image >= 0) *why = "no program image";
  const MemBlock fresh = mem_block_new(int64_t(bytes));
  uint8_t* conventional = cmem_block_alloc(int64_t(lead + bytes + trail));
  const MemBlock pixels = mem_block_of_image(image, 1);
  const MemBlock page = mem_block_of_image(0, 1);
  if (pixels.size != bytes || page.size < 1024 + bytes + trail) *why = "the images are too small";
  if (error_pending.load() != 0) *why = "making the ranges raised an error";
  if (*why) return false;

  uint8_t* fresh_at = reinterpret_cast<uint8_t*>(fresh.address);
  uint8_t* pixels_at = reinterpret_cast<uint8_t*>(pixels.address);
  uint8_t* page_at = reinterpret_cast<uint8_t*>(page.address) + 1024;
  uint8_t* bios_at = reinterpret_cast<uint8_t*>(conventional_memory.address()) + CMEM_BIOS_DATA;
  const size_t window = lead + bytes + trail;
  out->windows[0] = {fresh_at, bytes};
  out->windows[1] = {conventional, window};
  out->windows[2] = {pixels_at, bytes};
  out->windows[3] = {page_at - lead, window};
  out->windows[4] = {bios_at - lead, window};
  auto at = [bytes](uint8_t* p) { return mem_block_at(reinterpret_cast<uintptr_t>(p), int64_t(bytes)); };
  out->ranges[0] = {"new memory", fresh, 0, fresh_at};
  out->ranges[1] = {"a conventional block", at(conventional + lead), 1, conventional + lead};
  out->ranges[2] = {"a program image", pixels, 2, pixels_at};
  out->ranges[3] = {"the program image by address", at(pixels_at), 2, pixels_at};
  out->ranges[4] = {"the shown page", page, 3, page_at};
  out->ranges[5] = {"the shown page by address", at(page_at), 3, page_at};
  out->ranges[6] = {"the BIOS data", at(bios_at), 4, bios_at};
  for (const CopyRange& r : out->ranges)
    if (reinterpret_cast<uintptr_t>(r.base) % 8 != 0) *why = "a range is not 8-byte aligned";
  return *why == nullptr;
}
