/*
 * Serves interrupt 0x33 both for the interrupt-call statements and for the interpreter's INT
 * instruction. For a statement, call copies the record's words into the emulated registers, runs
 * interrupt_dispatch, and writes the same registers back. The two public forms differ only in
 * record size. The ByteElement overloads pass a null view on as a null pointer of length 0, which
 * call then refuses.
 */
#include "runtime/legacy/interrupts.h"

#include <cstring>

#include "runtime/core/error.h"
#include "runtime/files/file_statement.h"
#include "runtime/display/mouse.h"
#include "runtime/legacy/x86_interpret.h"
#include "runtime/screen/image.h"

namespace {

// Replaces only the low half, and excess bits of v are dropped: 0x1234ABCD with v = 0x10005
// becomes 0x12340005.
inline void low16_set(uint32_t* reg, uint32_t v) { *reg = (*reg & 0xFFFF0000u) | (v & 0xFFFF); }

// Word n starts at byte 2n; memcpy allows an unaligned record and reads it in the host's byte
// order.
uint16_t word_at(const uint8_t* p, int n) {
  uint16_t w;
  memcpy(&w, p + 2 * n, 2);
  return w;
}
void word_put(uint8_t* p, int n, uint16_t w) { memcpy(p + 2 * n, &w, 2); }

// Function 3 of the mouse interrupt: buttons and position of the newest
// message of the read queue (the read queue's current message stays).
void mouse_position_report() {
  EmulatedRegisters& r = emulated_registers;
  // With no read queue, the zeroed message is reported, so no button bit is set.
  MouseQueue* q = mouse_queue_get(mouse_read_queue.load());
  MouseMessage m{};
  if (q) m = mouse_queue_newest(q);
  uint32_t buttons = 0;
  if (m.buttons & MOUSE_BIT_LEFT) buttons += 1;
  if (m.buttons & MOUSE_BIT_RIGHT) buttons += 2;
  float x = mouse_message_position(m, 0);
  float y = mouse_message_position(m, 1);
  int32_t cx = int32_t(x);  // positions are small whole numbers of pixels or cells
  int32_t dx = int32_t(y);
  ImageRecord* page = image_display.load();
  if (page && page->in_use) {
    if (page->is_text) {
      int32_t columns = page->width, rows = page->height;
      // Column 3 gives 8 x 2.5 = 20; on an 80-column page the cap is 639.
      cx = int32_t(8.0f * (x - 0.5f));
      dx = int32_t(8.0f * (y - 0.5f));
      if (cx > 8 * columns - 1) cx = 8 * columns - 1;
      if (dx > 8 * rows - 1) dx = 8 * rows - 1;
    } else if (page->mode == 1 || page->mode == 7 || page->mode == 13) {
      // In these modes an x of 160 is reported as 320.
      cx *= 2;
    }
  }
  low16_set(&r.ebx, buttons);
  low16_set(&r.ecx, uint32_t(cx));
  low16_set(&r.edx, uint32_t(dx));
}

// The seven words of a record: AX, BX, CX, DX, BP, SI, DI.
uint32_t* const record_regs[7] = {&emulated_registers.eax, &emulated_registers.ebx,
                                  &emulated_registers.ecx, &emulated_registers.edx,
                                  &emulated_registers.ebp, &emulated_registers.esi,
                                  &emulated_registers.edi};

void call(int32_t number, const uint8_t* in, int32_t in_length, uint8_t* out, int32_t out_length,
          int32_t size) {
  if (error_is_pending()) return;
  // Refuses a null view, and a record too short for this size, before any register changes.
  if (!out || out_length < size || !in || in_length < size) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  EmulatedRegisters& r = emulated_registers;
  // All input words reach the registers before dispatch, and the output is written only
  // afterwards, which is what lets in and out be the same bytes.
  for (int n = 0; n < 7; ++n) low16_set(record_regs[n], word_at(in, n));
  if (size == INTERRUPT_RECORD_EXT_SIZE) {
    r.ds = word_at(in, 8);
    r.es = word_at(in, 9);
  }
  interrupt_dispatch(number);
  // Only the low 16 bits go out; word 7 (FLAGS) is never written, so those output bytes keep their
  // contents.
  for (int n = 0; n < 7; ++n) word_put(out, n, uint16_t(*record_regs[n]));
  if (size == INTERRUPT_RECORD_EXT_SIZE) {
    word_put(out, 8, r.ds);
    word_put(out, 9, r.es);
  }
}

}  // namespace

void interrupt_dispatch(int32_t number) {
  if (number != 0x33) return;
  EmulatedRegisters& r = emulated_registers;
  // Read as a signed value, AX = 0xFFFF is -1, which falls to default like any function above 3.
  switch (int16_t(r.eax & 0xFFFF)) {
    case 0:  // reset: a driver with two buttons
      low16_set(&r.eax, 0xFFFF);
      low16_set(&r.ebx, 2);
      break;
    case 1:
      mouse_show(nullptr, 0);
      break;
    case 2:
      mouse_hide();
      break;
    case 3:
      mouse_position_report();
      break;
    default:
      break;
  }
}

void interrupt_call(int32_t number, const uint8_t* in, int32_t in_length, uint8_t* out,
                    int32_t out_length) {
  call(number, in, in_length, out, out_length, INTERRUPT_RECORD_SIZE);
}

void interrupt_call_ext(int32_t number, const uint8_t* in, int32_t in_length, uint8_t* out,
                        int32_t out_length) {
  call(number, in, in_length, out, out_length, INTERRUPT_RECORD_EXT_SIZE);
}

// ---- the statements on views of the caller's bytes ----

namespace {

uint8_t* element_data(const ByteElement* e) { return e ? e->data : nullptr; }
int32_t element_length(const ByteElement* e) { return e ? e->length : 0; }

}  // namespace

void interrupt_call(int32_t number, const ByteElement* in, ByteElement* out) {
  interrupt_call(number, element_data(in), element_length(in), element_data(out), element_length(out));
}

void interrupt_call_ext(int32_t number, const ByteElement* in, ByteElement* out) {
  interrupt_call_ext(number, element_data(in), element_length(in), element_data(out),
                     element_length(out));
}
