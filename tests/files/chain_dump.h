// The screen state a chaining hands over, as text: the screen's kind, every
// page's record fields that travel and a hash of its pixels, the active and
// visual pages and page 0's palette. The chaining tests compare the dump of
// the program that chains with the dump its helper program writes after
// receiving.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_mode.h"

inline uint64_t chain_dump_hash(const uint8_t* bytes, size_t count) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < count; i++) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}

// The hash of a page's pixel bytes (read with atomic loads: the page may be
// the shown one).
inline uint64_t chain_dump_pixels_hash(const ImageRecord* r) {
  std::vector<uint8_t> bytes(image_pixel_bytes(r));
  shared_read(bytes.data(), r->pixels, bytes.size());
  return chain_dump_hash(bytes.data(), bytes.size());
}

inline int32_t chain_dump_page_of(int32_t slot) {
  for (int32_t p = 0; p < page_table.count; p++)
    if (slot && page_table.slots[p] == slot) return p;
  return -1;
}

inline std::string chain_screen_dump() {
  std::ostringstream out;
  out << "image_screen " << screen_is_image << "\n";
  for (int32_t p = 0; p < page_table.count; p++) {
    const ImageRecord* r = image_record(page_table.slots[p]);
    if (!page_table.slots[p] || !r) continue;
    out << "page " << p << " mode " << r->mode << " size " << r->width << "x" << r->height
        << " bpp " << int(r->bytes_per_pixel) << " text " << int(r->is_text) << " font " << r->font
        << " colours " << r->fg_color << "/" << r->bg_color << "/" << r->last_color << " cursor "
        << r->cursor_col.load() << "," << r->cursor_row.load() << " visible " << int(r->cursor_visible.load())
        << " region " << r->region_top << "-" << r->region_bottom << " print_mode " << int(r->print_mode)
        << " view " << r->view_x1 << "," << r->view_y1 << "," << r->view_x2 << "," << r->view_y2
        << " gcursor " << r->gcursor_x << "," << r->gcursor_y << " pixels "
        << chain_dump_pixels_hash(r) << "\n";
  }
  out << "active " << chain_dump_page_of(image_dest_slot) << " visual "
      << chain_dump_page_of(image_display_slot.load()) << "\n";
  const ImageRecord* page0 = image_record(page_slot(0));
  if (page0 && page0->palette) {
    uint32_t entries[256];
    for (int i = 0; i < 256; i++) entries[i] = page0->palette.load(i) & 0xFFFFFFu;
    out << "palette " << chain_dump_hash(reinterpret_cast<const uint8_t*>(entries), sizeof entries) << "\n";
  }
  return out.str();
}
