/*
 * Emulates a few display and keyboard ports for the port statements. Writes go through port_out;
 * reads go through port_read, behind both port_in and port_wait. port_dac keeps separate read and
 * write cursors: each is a palette index plus a component counter, and component_advance moves it
 * through red, green and blue, then on to the next index, so successive 0x3C9 accesses walk the
 * palette. Each access clears port_unsupported and a default case sets it, and port_wait checks it
 * right after each read.
 */
#include "runtime/legacy/ports.h"

#include "runtime/core/error.h"
#include "runtime/core/numeric.h"
#include "runtime/core/program.h"
#include "runtime/core/shared_words.h"
#include "runtime/display/key_input.h"
#include "runtime/host/host.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/text_output.h"

PortDacState port_dac{};
int32_t port_unsupported = 0;

void ports_reset() {
  port_dac = PortDacState{};
  port_unsupported = 0;
}

namespace {

// The bit position of a component in a palette entry: red 16, green 8, blue 0.
int component_shift(int32_t component) { return 16 - 8 * component; }

// A port of -1 is accepted and masked to 0xFFFF by the caller.
bool port_in_range(int32_t v) { return v >= -65536 && v <= 65535; }
// Only a mask's low byte is used later; this range just decides whether error 6 is raised.
bool mask_in_range(int32_t v) { return v >= -32768 && v <= 65535; }

// Moves a component counter on; after blue the index advances (255 wraps).
void component_advance(int32_t* component, int32_t* index) {
  // At index 255, blue: the counter returns to red and the index wraps to 0.
  if (++*component > 2) {
    *component = 0;
    *index = (*index + 1) & 0xFF;
  }
}

// The read of an emulated port; port is 0..65535.
int32_t port_read(uint32_t port) {
  switch (port) {
    case 0x3C9: {
      ImageRecord* dest = image_dest;
      if (!dest || !dest->palette) return 0;
      uint32_t entry = dest->palette.load(size_t(port_dac.read_index));
      uint32_t c = (entry >> component_shift(port_dac.read_component)) & 0xFF;
      // Scales 0..255 back to 0..63: 255 gives 63.99998 - 0.5, which rounds to 63, and 0 gives 0.
      int32_t v = round_single_to_int32(float(c) / 3.984376f - 0.49999991059303284f);
      component_advance(&port_dac.read_component, &port_dac.read_index);
      return v;
    }
    case 0x3DA:
      // A set latch is cleared by this read; the active flag alone reports 8 without being changed
      // here.
      if (vertical_retrace_latched.load() != 0 || vertical_retrace_active.load() != 0) {
        vertical_retrace_latched.store(0);
        return 8;
      }
      return 0;
    case 0x60:
      return keyboard_port_read();
    default:
      port_unsupported = 1;
      return 0;
  }
}

}  // namespace

void port_out(int32_t port, int32_t value) {
  if (error_is_pending()) return;
  port_unsupported = 0;
  // The port is masked to 16 bits here with no range check, unlike in port_in.
  uint32_t v = uint32_t(value) & 0xFF;
  switch (uint32_t(port) & 0xFFFF) {
    case 0x3C0:
      text_blink.store(int32_t(v & 8));
      break;
    case 0x3C7:
      port_dac.read_index = int32_t(v);
      port_dac.read_component = 0;
      break;
    case 0x3C8:
      port_dac.write_index = int32_t(v);
      port_dac.write_component = 0;
      break;
    case 0x3C9: {
      ImageRecord* dest = image_dest;
      if (dest && dest->palette) {
        // 0..63 spread over 0..255: 63 gives 255, 0 gives 0.
        int32_t c = round_single_to_int32(4.0634918212890625f * float(v & 63) - 0.49999991059303284f);
        int shift = component_shift(port_dac.write_component);
        uint32_t entry = dest->palette.load(size_t(port_dac.write_index));
        // Replaces one component's byte: writing 63 as green into 0x102030 gives 0x10FF30.
        entry = (entry & ~(0xFFu << shift)) | ((uint32_t(c) & 0xFF) << shift);
        palette_entry_set(port_dac.write_index, entry, 0, 0);
      }
      // Advances even with no destination palette, so the cursor keeps in step with the program's
      // sequence of writes.
      component_advance(&port_dac.write_component, &port_dac.write_index);
      break;
    }
    default:
      port_unsupported = 1;
      break;
  }
}

int32_t port_in(int32_t port) {
  if (error_is_pending()) return 0;
  // Cleared before the range check, so an out-of-range port leaves it 0.
  port_unsupported = 0;
  if (!port_in_range(port)) {
    error_raise(ERR_OVERFLOW);
    return 0;
  }
  return port_read(uint32_t(port) & 0xFFFF);
}

void port_wait(int32_t port, int32_t and_mask, int32_t xor_mask, int32_t xor_given) {
  if (error_is_pending()) return;
  if (!port_in_range(port) || !mask_in_range(and_mask) || (xor_given && !mask_in_range(xor_mask))) {
    error_raise(ERR_OVERFLOW);
    return;
  }
  for (;;) {
    int32_t v = port_in(port);
    // With xor_mask 8 and and_mask 8 on 0x3DA, the loop waits until the status reads 0.
    if (xor_given) v ^= xor_mask & 0xFF;
    v &= and_mask & 0xFF;
    if (v != 0 || port_unsupported != 0 || program_stop.load() != 0) return;
    // Sleeps 1 ms between reads instead of spinning on the retrace or keyboard words.
    host_sleep_ms(1);
  }
}
