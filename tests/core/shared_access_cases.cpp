// Accesses to memory that the frame builder reads, compiled one case at a
// time (OVR_ACCESS_CASE): case 0 uses the shared loads and stores and must
// compile; every other case is a plain load or store into a page's pixels,
// its palette, its cursor words or the conventional memory, and must not.
// CMakeLists.txt runs the compiler on each case as a test of its own.
#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/screen/image.h"

void access_case(ImageRecord* r, uint8_t* buffer) {
#if OVR_ACCESS_CASE == 0
  r->pixels.store(0, buffer[0]);
  buffer[1] = r->pixels.load(1);
  image_cells(r).store(2, 0x0720);
  image_pixels32(r).store(3, 0xFF000000u);
  r->palette.store(4, r->palette.load(5));
  r->cursor_col.store(int16_t(r->cursor_row.load() + 1));
  r->pending_wrap.store(0);
  conventional_memory.store(0x41A, conventional_memory.load(0x41C));
  shared_copy(r->pixels, buffer, 4);
  shared_read_by_writer(buffer, r->pixels, 4);
#elif OVR_ACCESS_CASE == 1
  r->pixels[0] = buffer[0];  // a plain store into pixels
#elif OVR_ACCESS_CASE == 2
  buffer[0] = *r->pixels;  // a plain load of pixels
#elif OVR_ACCESS_CASE == 3
  uint8_t* plain = r->pixels;  // the pointer taken out plainly
  plain[0] = 1;
#elif OVR_ACCESS_CASE == 4
  std::memcpy(r->pixels, buffer, 4);  // a library copy into pixels
#elif OVR_ACCESS_CASE == 5
  r->palette[3] = 0;  // a plain store into a palette
#elif OVR_ACCESS_CASE == 6
  uint32_t* entries = r->palette;  // the palette taken out plainly
  buffer[0] = uint8_t(entries[0]);
#elif OVR_ACCESS_CASE == 7
  r->cursor_col = 5;  // a plain store of a cursor word
#elif OVR_ACCESS_CASE == 8
  int16_t row = r->cursor_row;  // a plain load of a cursor word
  buffer[0] = uint8_t(row);
#elif OVR_ACCESS_CASE == 9
  conventional_memory[0x41A] = 0;  // a plain store into the BIOS data
#elif OVR_ACCESS_CASE == 10
  uint8_t* video = cmem_checked(0xB8000, 2);  // video memory taken out plainly
  video[0] = buffer[0];
#elif OVR_ACCESS_CASE == 11
  std::memset(image_cells(r), 0, 8);  // a library fill of text cells
#else
#error "unknown OVR_ACCESS_CASE"
#endif
}
