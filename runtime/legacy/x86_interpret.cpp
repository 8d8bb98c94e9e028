#include "runtime/legacy/x86_interpret.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/core/shared_words.h"
#include "runtime/host/host.h"
#include "runtime/legacy/interrupts.h"

static_assert(std::endian::native == std::endian::little,
              "the register byte pointers assume a little-endian host");

// Every data access is a segment base (at most 0xFFFF x 16) plus a 16-bit
// offset, of at most 4 bytes: it always lies inside the conventional memory.
static_assert(uint64_t{0xFFFF} * 16 + 0xFFFF + 4 <= CMEM_SIZE,
              "a segment:offset access of 4 bytes must fit in the conventional memory");

EmulatedRegisters emulated_registers{};
X86State x86_state{};
uint16_t x86_argument_table[X86_ARGUMENT_CAPACITY];

#define X86_R8(field, byte) (reinterpret_cast<uint8_t*>(&emulated_registers.field) + (byte))

uint8_t* const x86_reg8_ptrs[8] = {X86_R8(eax, 0), X86_R8(ecx, 0), X86_R8(edx, 0), X86_R8(ebx, 0),
                                   X86_R8(eax, 1), X86_R8(ecx, 1), X86_R8(edx, 1), X86_R8(ebx, 1)};
uint8_t* const x86_reg16_ptrs[8] = {X86_R8(eax, 0), X86_R8(ecx, 0), X86_R8(edx, 0), X86_R8(ebx, 0),
                                    X86_R8(esp, 0), X86_R8(ebp, 0), X86_R8(esi, 0), X86_R8(edi, 0)};
uint8_t* const x86_reg32_ptrs[8] = {X86_R8(eax, 0), X86_R8(ecx, 0), X86_R8(edx, 0), X86_R8(ebx, 0),
                                    X86_R8(esp, 0), X86_R8(ebp, 0), X86_R8(esi, 0), X86_R8(edi, 0)};
uint16_t* const x86_sreg_ptrs[6] = {&emulated_registers.es, &emulated_registers.cs,
                                    &emulated_registers.ss, &emulated_registers.ds,
                                    &emulated_registers.fs, &emulated_registers.gs};

#undef X86_R8

namespace {

// Where the operands of an instruction that could not be fetched whole point
// (as a register operand: the interpreter's own bytes); nothing is ever
// committed to it.
alignas(4) uint8_t x86_scratch[4];

// ---- registers: plain --------------------------------------------------------------------------

// The unsigned integer of an access of Size bytes (1, 2 or 4).
template <uint32_t Size>
using Unit = SharedBytesUnit<Size>;

// The register file is the interpreter's own memory: its loads and stores are
// plain, at the register's width (a narrower store leaves the upper bytes of
// the register as they were).
template <uint32_t Size>
inline uint32_t register_load(const uint8_t* p) {
  Unit<Size> v;
  memcpy(&v, p, Size);
  return v;
}
template <uint32_t Size>
inline void register_store(uint8_t* p, uint32_t v) {
  const Unit<Size> w = Unit<Size>(v);
  memcpy(p, &w, Size);
}

inline uint32_t reg32(int n) { return register_load<4>(x86_reg32_ptrs[n]); }

// ---- the conventional memory: shared -------------------------------------------------------------

// Every access to the conventional memory is a relaxed atomic one: the frame
// builder reads the video memory (A000, B800) while the routine runs, and
// the window and event threads write the BIOS data (the keyboard ring and
// flags, the tick count), which a routine may read. One access where the
// address is aligned to the size, else byte by byte (shared_words.h).
template <uint32_t Size>
inline uint32_t memory_load(SharedMem<uint8_t> at) {
  return shared_load_bytes<Size>(at);
}
template <uint32_t Size>
inline void memory_store(SharedMem<uint8_t> at, uint32_t v) {
  shared_store_bytes<Size>(at, v);
}

// ---- ModR/M operands ------------------------------------------------------------------------------

// A register operand plainly, a memory operand as shared memory (X86Operand).
template <uint32_t Size>
inline uint32_t operand_load(const X86Operand& op) {
  return op.reg ? register_load<Size>(op.reg) : memory_load<Size>(op.memory);
}
template <uint32_t Size>
inline void operand_store(const X86Operand& op, uint32_t v) {
  if (op.reg) {
    register_store<Size>(op.reg, v);
  } else {
    memory_store<Size>(op.memory, v);
  }
}

// ---- code fetches ------------------------------------------------------------------------------

// Code may lie anywhere in the conventional memory, the BIOS data and the
// video memory included, so code bytes are loaded like data: atomically.

// The Size code bytes at the code pointer, which moves past them; 0 (the run
// marked as a fault, the pointer left) when they pass the memory's end.
template <uint32_t Size>
inline uint32_t fetch() {
  X86State& s = x86_state;
  const SharedMem<uint8_t> p = cmem_checked(s.code, Size);
  if (!p) {
    s.fault = 1;
    return 0;
  }
  s.code += Size;
  return memory_load<Size>(p);
}

inline uint32_t fetch8() { return fetch<1>(); }
inline uint32_t fetch16() { return fetch<2>(); }
inline uint32_t fetch32() { return fetch<4>(); }

// ---- data accesses ------------------------------------------------------------------------------

// size bytes at base + the low 16 bits of offset. Always inside the memory
// (see the static_assert above); should that ever fail, the run is ended as
// a fault and the access goes to the scratch word.
inline SharedMem<uint8_t> data_at(uint32_t base, uint32_t offset, uint32_t size) {
  const SharedMem<uint8_t> p = cmem_checked(uint64_t{base} + (offset & 0xFFFF), size);
  if (!p) {
    x86_state.fault = 1;
    return shared_mem(x86_scratch);
  }
  return p;
}

// ---- the stack ---------------------------------------------------------------------------------

// Lowers SP by Size (16-bit wrap), then stores the Size bytes at SS base + SP.
template <uint32_t Size>
inline void push(uint32_t value) {
  EmulatedRegisters& r = emulated_registers;
  uint32_t sp = (r.esp - Size) & 0xFFFF;
  r.esp = (r.esp & 0xFFFF0000u) | sp;
  memory_store<Size>(data_at(x86_state.segment_base[X86_SS], sp, Size), value);
}

// Reads Size bytes at SS base + SP, then raises SP by Size (16-bit wrap):
// reads back exactly what the last push stored, also across the top of the
// segment.
template <uint32_t Size>
inline uint32_t pop() {
  EmulatedRegisters& r = emulated_registers;
  uint32_t sp = r.esp & 0xFFFF;
  const uint32_t value = memory_load<Size>(data_at(x86_state.segment_base[X86_SS], sp, Size));
  r.esp = (r.esp & 0xFFFF0000u) | ((sp + Size) & 0xFFFF);
  return value;
}

inline void segment_load(int n, uint32_t value) {
  *x86_sreg_ptrs[n] = uint16_t(value);
  if (n != X86_CS) x86_state.segment_base[n] = (value & 0xFFFF) * 16;
}

// ---- operand decoding ----------------------------------------------------------------------------

// An operand in the register file (or the scratch word after a fault).
inline X86Operand register_operand(uint8_t* reg) { return X86Operand{reg, {}}; }

// The memory or register operand of the ModR/M byte at the code pointer.
X86Operand modrm_operand(uint32_t size, uint8_t* const* regs) {
  X86State& s = x86_state;
  uint32_t m = fetch8();
  uint32_t mod = m >> 6;
  uint32_t rm = m & 7;
  if (mod == 3) return register_operand(s.fault ? x86_scratch : regs[rm]);
  uint32_t base = s.base;
  uint32_t offset = 0;
  if (!s.address_32) {
    const EmulatedRegisters& r = emulated_registers;
    uint32_t bx = r.ebx & 0xFFFF, si = r.esi & 0xFFFF, di = r.edi & 0xFFFF, bp = r.ebp & 0xFFFF;
    switch (rm) {
      case 0: offset = bx + si; break;
      case 1: offset = bx + di; break;
      case 2: offset = bp + si; base = s.bp_base; break;
      case 3: offset = bp + di; base = s.bp_base; break;
      case 4: offset = si; break;
      case 5: offset = di; break;
      case 6:
        if (mod == 0) {
          offset = fetch16();
        } else {
          offset = bp;
          base = s.bp_base;
        }
        break;
      default: offset = bx; break;
    }
    if (mod == 1) {
      offset += uint32_t(int32_t(int8_t(fetch8())));
    } else if (mod == 2) {
      offset += fetch16();
    }
  } else if (rm == 4) {
    offset = mod == 0 ? x86_sib_address_mod0() : x86_sib_address(mod == 1 ? 1 : 4);
  } else if (rm == 5 && mod == 0) {
    offset = fetch32();
  } else {
    offset = reg32(int(rm));
    if (rm == 5) base = s.bp_base;
    if (mod == 1) {
      offset += uint32_t(int32_t(int8_t(fetch8())));
    } else if (mod == 2) {
      offset += fetch32();
    }
  }
  if (s.fault) return register_operand(x86_scratch);
  return X86Operand{nullptr, data_at(base, offset, size)};
}

// "v" operands: 2 bytes, or 4 after 0x66.
inline bool wide() { return x86_state.operand_32 != 0; }

inline X86Operand modrm_operand_v() {
  return wide() ? modrm_operand(4, x86_reg32_ptrs) : modrm_operand(2, x86_reg16_ptrs);
}
inline uint8_t* reg_v(int n) { return wide() ? x86_reg32_ptrs[n] : x86_reg16_ptrs[n]; }

inline uint32_t fetch_v() { return wide() ? fetch32() : fetch16(); }
inline uint32_t register_load_v(const uint8_t* p) {
  return wide() ? register_load<4>(p) : register_load<2>(p);
}
inline void register_store_v(uint8_t* p, uint32_t v) {
  if (wide()) {
    register_store<4>(p, v);
  } else {
    register_store<2>(p, v);
  }
}
inline uint32_t operand_load_v(const X86Operand& op) {
  return wide() ? operand_load<4>(op) : operand_load<2>(op);
}
inline void operand_store_v(const X86Operand& op, uint32_t v) {
  if (wide()) {
    operand_store<4>(op, v);
  } else {
    operand_store<2>(op, v);
  }
}
inline void push_v(uint32_t v) {
  if (wide()) {
    push<4>(v);
  } else {
    push<2>(v);
  }
}
inline uint32_t pop_v() { return wide() ? pop<4>() : pop<2>(); }

}  // namespace

uint32_t x86_sib_address(uint32_t disp_bytes) {
  uint32_t sib = fetch8();
  uint32_t offset = reg32(int(sib & 7)) + (reg32(int((sib >> 3) & 7)) << (sib >> 6));
  if (disp_bytes == 1) {
    offset += uint32_t(int32_t(int8_t(fetch8())));
  } else {
    offset += fetch32();
  }
  return offset;
}

uint32_t x86_sib_address_mod0() {
  uint32_t sib = fetch8();
  uint32_t index = reg32(int((sib >> 3) & 7)) << (sib >> 6);
  if ((sib & 7) == 5) return fetch32() + index;
  return reg32(int(sib & 7)) + index;
}

X86Operand x86_modrm_operand8() { return modrm_operand(1, x86_reg8_ptrs); }
X86Operand x86_modrm_operand16() { return modrm_operand(2, x86_reg16_ptrs); }
X86Operand x86_modrm_operand32() { return modrm_operand(4, x86_reg32_ptrs); }

// ---- the interpreter ---------------------------------------------------------------------------------

namespace {

// The bytes that the prefix chain of x86_interpret looks at: the prefixes and
// 0x0F. Any other first byte of an instruction is its opcode, and the chain
// is skipped (most instructions have no prefix).
constexpr struct PrefixBytes {
  bool is[256] = {};
  constexpr PrefixBytes() {
    for (int b : {0x66, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x67, 0x0F}) is[b] = true;
  }
  bool operator[](uint32_t b) const { return is[b]; }
} prefix_bytes;

}  // namespace

X86Outcome x86_interpret() {
  X86State& s = x86_state;
  EmulatedRegisters& r = emulated_registers;
  s.code = uint32_t(r.cs) * 16 + r.ip;
  for (int n = 0; n < 6; ++n) s.segment_base[n] = uint32_t(*x86_sreg_ptrs[n]) * 16;
  s.fault = 0;
  bool first = true;
  for (;;) {
    // A 0 byte after an executed instruction ends the run.
    if (!first) {
      const SharedMem<uint8_t> next = cmem_checked(s.code, 1);
      if (!next) return X86_END_OF_MEMORY;
      if (next.load(0) == 0) return X86_ZERO_BYTE;
    }
    first = false;

    s.operand_32 = 0;
    s.address_32 = 0;
    s.base = s.segment_base[X86_DS];
    s.bp_base = s.segment_base[X86_SS];

    // Prefixes, each tested once in this order, then the 0x0F of a pair.
    uint32_t b = fetch8();
    bool pair = false;
    if (prefix_bytes[b]) {
      if (b == 0x66) {
        s.operand_32 = 1;
        b = fetch8();
      }
      if (b == 0x26) {
        s.base = s.bp_base = s.segment_base[X86_ES];
        b = fetch8();
      }
      if (b == 0x2E) {
        s.base = s.bp_base = s.segment_base[X86_CS];
        b = fetch8();
      }
      if (b == 0x36) {
        s.base = s.segment_base[X86_SS];
        b = fetch8();
      }
      if (b == 0x3E) {
        s.bp_base = s.segment_base[X86_DS];
        b = fetch8();
      }
      if (b == 0x64) {
        s.base = s.bp_base = s.segment_base[X86_FS];
        b = fetch8();
      }
      if (b == 0x65) {
        s.base = s.bp_base = s.segment_base[X86_GS];
        b = fetch8();
      }
      if (b == 0x67) {
        s.address_32 = 1;
        b = fetch8();
      }
      if (b == 0x0F) {
        pair = true;
        b = fetch8();
      }
    }
    if (s.fault) return X86_END_OF_MEMORY;
    s.opcode = uint8_t(b);
    // The reg field of the byte after the opcode (used by the ModR/M forms,
    // which fetch that byte themselves and fail there when it is missing).
    const SharedMem<uint8_t> after = cmem_checked(s.code, 1);
    s.reg = after ? uint8_t((after.load(0) >> 3) & 7) : 0;

    if (pair) {
      switch (b) {
        case 0xA0:
        case 0xA8:
          push<2>(*x86_sreg_ptrs[b == 0xA0 ? X86_FS : X86_GS]);
          break;
        case 0xA1:
        case 0xA9:
          segment_load(b == 0xA1 ? X86_FS : X86_GS, pop<2>());
          break;
        default:
          return X86_UNKNOWN_OPCODE;
      }
      if (s.fault) return X86_END_OF_MEMORY;
      continue;
    }

    switch (b) {
      case 0x88: {  // r/m8 = reg8
        const uint8_t v = *x86_reg8_ptrs[s.reg];
        const X86Operand d = x86_modrm_operand8();
        if (s.fault) return X86_END_OF_MEMORY;
        operand_store<1>(d, v);
        break;
      }
      case 0x89: {  // r/m v = reg v
        const uint32_t v = register_load_v(reg_v(s.reg));
        const X86Operand d = modrm_operand_v();
        if (s.fault) return X86_END_OF_MEMORY;
        operand_store_v(d, v);
        break;
      }
      case 0x8A: {  // reg8 = r/m8
        uint8_t* d = x86_reg8_ptrs[s.reg];
        const X86Operand src = x86_modrm_operand8();
        if (s.fault) return X86_END_OF_MEMORY;
        *d = uint8_t(operand_load<1>(src));
        break;
      }
      case 0x8B: {  // reg v = r/m v
        uint8_t* d = reg_v(s.reg);
        const X86Operand src = modrm_operand_v();
        if (s.fault) return X86_END_OF_MEMORY;
        register_store_v(d, operand_load_v(src));
        break;
      }
      case 0x8C: {  // r/m16 = segment register
        if (s.reg > 5) return X86_UNKNOWN_OPCODE;
        const uint16_t v = *x86_sreg_ptrs[s.reg];
        const X86Operand d = x86_modrm_operand16();
        if (s.fault) return X86_END_OF_MEMORY;
        operand_store<2>(d, v);
        break;
      }
      case 0x8E: {  // segment register = r/m16
        if (s.reg > 5) return X86_UNKNOWN_OPCODE;
        int n = s.reg;
        const X86Operand src = x86_modrm_operand16();
        if (s.fault) return X86_END_OF_MEMORY;
        segment_load(n, operand_load<2>(src));
        break;
      }
      case 0xA0:
      case 0xA1:
      case 0xA2:
      case 0xA3: {  // AL / AX / EAX and a 16-bit offset, even after 0x67
        uint32_t offset = fetch16();
        if (s.fault) return X86_END_OF_MEMORY;
        uint8_t* const a = x86_reg8_ptrs[0];
        if (!(b & 1)) {
          const SharedMem<uint8_t> m = data_at(s.base, offset, 1);
          if (b == 0xA0) {
            register_store<1>(a, memory_load<1>(m));
          } else {
            memory_store<1>(m, register_load<1>(a));
          }
        } else if (wide()) {
          const SharedMem<uint8_t> m = data_at(s.base, offset, 4);
          if (b == 0xA1) {
            register_store<4>(a, memory_load<4>(m));
          } else {
            memory_store<4>(m, register_load<4>(a));
          }
        } else {
          const SharedMem<uint8_t> m = data_at(s.base, offset, 2);
          if (b == 0xA1) {
            register_store<2>(a, memory_load<2>(m));
          } else {
            memory_store<2>(m, register_load<2>(a));
          }
        }
        break;
      }
      case 0xB0: case 0xB1: case 0xB2: case 0xB3:
      case 0xB4: case 0xB5: case 0xB6: case 0xB7: {
        uint32_t v = fetch8();
        if (s.fault) return X86_END_OF_MEMORY;
        *x86_reg8_ptrs[b & 7] = uint8_t(v);
        break;
      }
      case 0xB8: case 0xB9: case 0xBA: case 0xBB:
      case 0xBC: case 0xBD: case 0xBE: case 0xBF: {
        uint32_t v = fetch_v();
        if (s.fault) return X86_END_OF_MEMORY;
        register_store_v(reg_v(int(b & 7)), v);
        break;
      }
      case 0xC6: {  // r/m8 = imm8 (the reg field is not examined)
        const X86Operand d = x86_modrm_operand8();
        const uint32_t v = fetch8();
        if (s.fault) return X86_END_OF_MEMORY;
        operand_store<1>(d, v);
        break;
      }
      case 0xC7: {  // r/m v = imm v (the reg field is not examined)
        const X86Operand d = modrm_operand_v();
        const uint32_t v = fetch_v();
        if (s.fault) return X86_END_OF_MEMORY;
        operand_store_v(d, v);
        break;
      }
      case 0xCA:
      case 0xCB:
        return X86_FAR_RETURN;
      case 0xCD: {
        uint32_t n = fetch8();
        if (s.fault) return X86_END_OF_MEMORY;
        interrupt_dispatch(int32_t(n));
        break;
      }
      case 0xFF: {  // push r/m v (the reg field is not examined)
        const X86Operand src = modrm_operand_v();
        if (s.fault) return X86_END_OF_MEMORY;
        push_v(operand_load_v(src));
        break;
      }
      case 0x50: case 0x51: case 0x52: case 0x53:
      case 0x54: case 0x55: case 0x56: case 0x57:
        // The register is read before the push: push SP stores the old SP.
        push_v(register_load_v(reg_v(int(b & 7))));
        break;
      case 0x58: case 0x59: case 0x5A: case 0x5B:
      case 0x5C: case 0x5D: case 0x5E: case 0x5F: {
        // The pop completes first: pop SP leaves the popped value in SP.
        const uint32_t v = pop_v();
        register_store_v(reg_v(int(b & 7)), v);
        break;
      }
      case 0x68: {
        uint32_t v = fetch_v();
        if (s.fault) return X86_END_OF_MEMORY;
        push_v(v);
        break;
      }
      case 0x6A: {  // always a 16-bit push
        uint32_t v = fetch8();
        if (s.fault) return X86_END_OF_MEMORY;
        push<2>(uint32_t(int32_t(int8_t(v))));
        break;
      }
      case 0x06:
      case 0x0E:
      case 0x16:
      case 0x1E:  // push ES, CS, SS, DS
        push<2>(*x86_sreg_ptrs[b >> 3]);
        break;
      case 0x07:
      case 0x17:
      case 0x1F:  // pop ES, SS, DS
        segment_load(int(b >> 3), pop<2>());
        break;
      case 0x8F: {  // pop r/m v: the pop comes before the operand is decoded
        uint32_t esp = r.esp;
        const uint32_t v = pop_v();
        const X86Operand d = modrm_operand_v();
        if (s.fault) {
          r.esp = esp;
          return X86_END_OF_MEMORY;
        }
        operand_store_v(d, v);
        break;
      }
      default:
        return X86_UNKNOWN_OPCODE;
    }
    if (s.fault) return X86_END_OF_MEMORY;
  }
}

// ---- the statement ---------------------------------------------------------------------------------

void x86_outcome_finish(X86Outcome outcome) {
  switch (outcome) {
    case X86_ZERO_BYTE:
      host_exit(conventional_memory.load(0));
    case X86_UNKNOWN_OPCODE: {
      char text[32];
      snprintf(text, sizeof text, "Unknown Opcode (%02X)", unsigned(x86_state.opcode));
      host_message_box(text, "X86 Error", HOST_MB_SYSTEMMODAL);
      host_exit(86);
    }
    case X86_FAR_RETURN:
    case X86_END_OF_MEMORY:
      break;
  }
}

void machine_code_call(int32_t count, int32_t offset) {
  EmulatedRegisters& r = emulated_registers;
  r = EmulatedRegisters{};
  r.cs = uint16_t(cmem_segment_base / 16);
  r.ip = uint16_t(uint32_t(offset));
  r.ss = 0xFFFF;
  r.esp = 0;
  r.ds = 0x50;
  if (count < 0) count = 0;
  if (count > X86_ARGUMENT_CAPACITY) count = X86_ARGUMENT_CAPACITY;
  const uint32_t stack = uint32_t(r.ss) * 16;
  uint32_t sp = 0;
  for (int32_t i = 0; i < count; ++i) {
    sp = (sp - 2) & 0xFFFF;
    memory_store<2>(cmem_checked(stack + sp, 2), x86_argument_table[i]);
  }
  sp = (sp - 4) & 0xFFFF;
  memory_store<4>(cmem_checked(stack + sp, 4), 0xFFFFFFFFu);
  r.esp = sp;
  x86_outcome_finish(x86_interpret());
}
