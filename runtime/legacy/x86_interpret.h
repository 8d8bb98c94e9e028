// The x86 interpreter and the machine-code call statement.
//
// Programs may place real-mode x86 machine code in the conventional memory
// and call it. machine_code_call sets up the emulated register file, pushes
// the call's arguments on an emulated stack at FFFF:xxxx and runs
// x86_interpret, which executes a small subset of 16-bit real-mode x86
// (register, memory, immediate and segment moves, pushes and pops, INT, and
// the far return that ends a run) straight through the conventional memory.
// There are no flags, jumps, calls or arithmetic: such opcodes stop the run.
//
// Where this machine differs from a real processor:
//   - 0xFF, 0x8F, 0xC6 and 0xC7 ignore the reg field (0xFF is always a push,
//     0x8F a pop, 0xC6 / 0xC7 a move of an immediate);
//   - 0x6A always pushes 16 bits, and the segment pushes and pops are always
//     16-bit, whatever 0x66 says;
//   - 0xA0..0xA3 take a 16-bit offset even after 0x67;
//   - every effective address is taken modulo 65536 and added to a segment
//     base, so a 32-bit address form never reaches beyond the segment; an
//     access at offset 0xFFFF reads on past the segment's end instead of
//     wrapping;
//   - SIB forms use the ordinary operand base (DS unless overridden) even with
//     ESP or EBP as base, and an index of 4 means ESP (not "no index");
//   - prefixes are recognised once each, in the order 66 26 2E 36 3E 64 65
//     67; a prefix met out of that order is taken as the opcode (and stops the
//     run as an unknown one);
//   - the far return ends the run without popping anything;
//   - 0x66 with 0x8C writes 16 bits even to a register (the upper half stays);
//   - the segment register numbers 6 and 7 in 0x8C and 0x8E stop the run as an
//     unknown opcode;
//   - after every executed instruction (not before the first) a 0 byte at the
//     code pointer ends the run: the statement then ends the process with the
//     first byte of the conventional memory as its exit code.
//
// Push SP and pop SP behave as on a 286 and later processors: push SP
// stores the value SP had before the push (the operand is read first, then
// the push lowers SP and stores it), and pop SP leaves SP holding the popped
// value (the pop reads and raises SP, then the operand is written).
//
// Memory safety: every code fetch (the reg-field peek and the 0-byte test
// included) and every data access goes through cmem_checked. Data accesses
// are a segment base plus a 16-bit offset and always fit (see the
// static_assert in x86_interpret.cpp); the code pointer moves on without
// wrapping, and code that runs past the end of the memory ends the run with
// X86_END_OF_MEMORY before the instruction that does not fit has any effect.
//
// Threads: program thread only. The registers and the interpreter state are
// module-level records owned by the program thread; the interrupt calls of
// interrupts.h write and read the same registers, plainly. Every access to
// the conventional memory, code fetches included, is a relaxed atomic one
// (shared_words.h), byte by byte where a word is not aligned: the frame
// builder reads the video memory at A000 and B800 while a routine runs, the
// window and event threads write the BIOS data at 0040 (which code may read,
// or even run), and no lock is held.
#pragma once

#include <cstdint>

#include "runtime/core/shared_words.h"

// The emulated register file. AX .. DI are the low halves of the 32-bit
// registers, AL .. BL their low bytes and AH .. BH their second bytes; SP is
// the low half of ESP. There is no flags register.
struct EmulatedRegisters {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
  uint32_t esi;
  uint32_t edi;
  uint32_t ebp;
  uint32_t esp;
  uint16_t cs;
  uint16_t ss;
  uint16_t ds;
  uint16_t es;
  uint16_t fs;
  uint16_t gs;
  uint16_t ip;
};

extern EmulatedRegisters emulated_registers;

// The registers by their x86 encoding number, as byte pointers into
// emulated_registers (the host is little-endian, so the low byte of a
// register is its first byte):
//   x86_reg8_ptrs   AL CL DL BL AH CH DH BH
//   x86_reg16_ptrs  AX CX DX BX SP BP SI DI
//   x86_reg32_ptrs  EAX ECX EDX EBX ESP EBP ESI EDI
//   x86_sreg_ptrs   ES CS SS DS FS GS (segment numbers 0..5)
// Filled when the program is loaded; never change.
extern uint8_t* const x86_reg8_ptrs[8];
extern uint8_t* const x86_reg16_ptrs[8];
extern uint8_t* const x86_reg32_ptrs[8];
extern uint16_t* const x86_sreg_ptrs[6];

// Segment numbers of x86_sreg_ptrs and X86State::segment_base.
enum X86Segment : int32_t {
  X86_ES = 0,
  X86_CS = 1,
  X86_SS = 2,
  X86_DS = 3,
  X86_FS = 4,
  X86_GS = 5,
};

// How a run ended.
enum X86Outcome : int32_t {
  X86_FAR_RETURN = 0,      // 0xCA or 0xCB: the statement returns
  X86_ZERO_BYTE = 1,       // a 0 byte followed an executed instruction
  X86_UNKNOWN_OPCODE = 2,  // X86State::opcode names the opcode (the second byte of a 0x0F pair)
  X86_END_OF_MEMORY = 3,   // the code ran past the end of the conventional memory
};

// The interpreter's state (module-level, program thread). Valid during a run
// and, after it, describing the last instruction.
struct X86State {
  uint32_t code;             // emulated address of the next code byte
  uint32_t segment_base[6];  // each segment register x 16, by segment number
  uint32_t base;             // base of the ordinary memory operands of this instruction
  uint32_t bp_base;          // base of the BP/EBP-based forms of this instruction
  uint8_t operand_32;        // 0x66 seen: "v" operands are 32 bits
  uint8_t address_32;        // 0x67 seen: 32-bit ModR/M forms
  uint8_t opcode;            // the current opcode (the second byte of a 0x0F pair)
  uint8_t reg;               // bits 3..5 of the byte after the opcode
  uint8_t fault;             // a code fetch would have reached past the end of memory
};

extern X86State x86_state;

// Runs from CS:IP of emulated_registers until the run ends; answers how.
// Never writes CS:IP back (only MOV to CS changes CS, and only the register).
X86Outcome x86_interpret();

// A ModR/M operand of 1, 2 or 4 bytes: a register of the register file
// (reg, loaded and stored plainly) or, when reg is null, a place in the
// conventional memory (memory, loaded and stored atomically).
struct X86Operand {
  uint8_t* reg;               // the register's first byte; null for a memory operand
  SharedMem<uint8_t> memory;  // the memory operand; null for a register
};

// The operand decoders: read the ModR/M byte at the code pointer (and any SIB
// byte and displacement), advance past them and answer the operand: a
// register for mod 3, else a place in the conventional memory. When the
// bytes run past the end of memory, fault is set and the answer is a
// register operand at a scratch word.
X86Operand x86_modrm_operand8();
X86Operand x86_modrm_operand16();
X86Operand x86_modrm_operand32();
// The 16-bit offset of a SIB form with a displacement (mod 1, 2) and of a SIB
// form in mod 0 (base 5: a 32-bit displacement in place of EBP); the SIB byte
// is at the code pointer. disp_bytes is 1 or 4.
uint32_t x86_sib_address(uint32_t disp_bytes);
uint32_t x86_sib_address_mod0();

// ---- the machine-code call statement -------------------------------------------------------

// The arguments of the next call, word i being argument i; filled by the
// calling code. A 64 KB stack segment holds at most this many words.
constexpr int32_t X86_ARGUMENT_CAPACITY = 32768;
extern uint16_t x86_argument_table[X86_ARGUMENT_CAPACITY];

// The statement: clears the registers; CS = the peek/poke segment, IP = the
// low 16 bits of offset, SS = 0xFFFF, SP = 0, DS = 0x50; pushes the argument
// words (word 0 first, so it lies at FFFF:FFFE) and the far return address
// FFFF:FFFF; runs the interpreter. A far return (or code that runs past the
// end of memory) returns. An unknown opcode shows the "X86 Error" box
// "Unknown Opcode (XX)" and ends the process with 86; a 0 byte after an
// instruction ends it with the first byte of the conventional memory. A count
// below 0 counts as 0 and one above the capacity as the capacity. Runs even
// while an error is pending.
void machine_code_call(int32_t count, int32_t offset);

// The end of a run as the statement treats it (the exits go through
// host_exit); machine_code_call calls it after x86_interpret.
void x86_outcome_finish(X86Outcome outcome);
