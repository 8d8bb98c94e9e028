// Emulated software interrupts: the two interrupt-call statements, which
// marshal a caller's register record into the emulated registers and back,
// and the dispatcher that answers them and the interpreter's INT instruction.
//
// The only interrupt answered is the mouse driver's, 0x33, functions 0 to 3
// (reset, show, hide, position and buttons); every other interrupt and
// function does nothing.
//
// Program thread only. Function 3 reads the newest message of the mouse read
// queue, which the window thread appends (mouse.h).
#pragma once

struct ByteElement;

#include <cstdint>

// The register record of an interrupt call: 16-bit little-endian words AX,
// BX, CX, DX, BP, SI, DI, FLAGS (16 bytes); the extended form adds DS, ES
// (20 bytes). FLAGS is neither read nor written.
constexpr int32_t INTERRUPT_RECORD_SIZE = 16;
constexpr int32_t INTERRUPT_RECORD_EXT_SIZE = 20;

// Works on emulated_registers (x86_interpret.h). Interrupt 0x33 by AX as a
// signed 16-bit value: 0 AX = -1, BX = 2; 1 show the pointer; 2 hide it;
// 3 BX = buttons (1 left, 2 right), CX, DX = the pointer position of the
// newest message (pixels; doubled across in screen modes 1, 7 and 13; on a
// text page 8 x (cell - 0.5), capped at 8 x columns - 1 and 8 x rows - 1).
void interrupt_dispatch(int32_t number);

// The statements. The input record's words go into the low 16 bits of AX, BX,
// CX, DX, BP, SI, DI (the upper halves keep their values), the interrupt is
// dispatched, and the same seven words are written to the output record;
// FLAGS is left as it was. The extended form carries DS and ES both ways
// too. An output record, then an input record, shorter than the record size
// raises error 5 and changes nothing. The two records may be the same bytes.
// Nothing happens while an error is pending.
void interrupt_call(int32_t number, const uint8_t* in, int32_t in_length, uint8_t* out,
                    int32_t out_length);
void interrupt_call_ext(int32_t number, const uint8_t* in, int32_t in_length, uint8_t* out,
                        int32_t out_length);

// The statements as the translated code calls them: the register records are
// views of the caller's bytes (a null view is an empty record).
void interrupt_call(int32_t number, const ByteElement* in, ByteElement* out);
void interrupt_call_ext(int32_t number, const ByteElement* in, ByteElement* out);
