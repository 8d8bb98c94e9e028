// The interpreter against Unicorn (a real x86 emulator, 16-bit real mode) on
// random instruction sequences: the registers and the whole memory must agree.
//
// The sequences hold only what both machines define alike: no INT (Unicorn
// has no interrupt table here), no MOV to CS and no segment numbers 6 and 7,
// no FF, 8F, C6 or C7 with another reg field, no 66 with 6A, the segment
// pushes and pops or a register-destination 8C, no 67 with A0..A3, no SIB
// index 4 and no ESP or EBP base, at most one prefix of each kind (in the
// order this machine recognises them), effective addresses whose access ends
// at or below 0x10000, stacks that do not wrap, and no access to the code.
//
// A sequence is built one instruction at a time: each candidate's memory
// accesses are worked out from Unicorn's registers as they are before it, and
// a candidate that breaks a rule is dropped; an accepted one is executed by
// Unicorn at once (one step). The finished sequence, closed by CB, then runs
// in the interpreter from the same start in one go.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/legacy/x86_interpret.h"
#include "tests/support/runtime_setup.h"

namespace {

constexpr uint16_t CODE_SEGMENT = 0x1000;
constexpr uint16_t CODE_OFFSET = 0x0100;
constexpr uint32_t CODE_START = CODE_SEGMENT * 16u + CODE_OFFSET;
constexpr uint32_t CODE_ROOM = 0x1000;  // no data access may touch [CODE_START, + CODE_ROOM)
constexpr uint32_t MAP_SIZE = 0x110000;

const int uc_gpr[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                       UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
const int uc_sreg[6] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS,
                        UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};

// One memory access of an instruction as a real processor makes it.
struct Access {
  int segment;     // X86Segment
  uint64_t offset; // the effective address, not wrapped for 32-bit forms
  uint32_t size;
};

class Machine {
 public:
  explicit Machine(uint32_t seed) : rng_(seed) {
    EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_16, &uc_), UC_ERR_OK);
    EXPECT_EQ(uc_mem_map(uc_, 0, MAP_SIZE, UC_PROT_ALL), UC_ERR_OK);
  }
  ~Machine() { uc_close(uc_); }

  uint32_t gpr(int n) {
    uint32_t v = 0;
    uc_reg_read(uc_, uc_gpr[n], &v);
    return v;
  }
  uint16_t sreg(int n) {
    uint16_t v = 0;
    uc_reg_read(uc_, uc_sreg[n], &v);
    return v;
  }

  // A value the registers and immediates take: mostly small so that address
  // forms stay usable, sometimes any 16 or 32 bits.
  uint32_t value() {
    switch (rng_() % 4) {
      case 0:
      case 1: return rng_() % 0x3000;
      case 2: return rng_() & 0xFFFF;
      default: return uint32_t(rng_());
    }
  }
  uint32_t pick(uint32_t n) { return uint32_t(rng_() % n); }

  // Random memory, random registers; the same start for both machines.
  void start(std::vector<uint8_t>* memory, EmulatedRegisters* regs) {
    memory->assign(MAP_SIZE, 0);
    uint64_t x = rng_() | uint64_t(rng_()) << 32;
    for (uint32_t a = 0; a + 8 <= MAP_SIZE; a += 8) {
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      memcpy(memory->data() + a, &z, 8);
    }
    EmulatedRegisters& r = *regs;
    r = EmulatedRegisters{};
    r.eax = value();
    r.ebx = value();
    r.ecx = value();
    r.edx = value();
    r.esi = value();
    r.edi = value();
    r.ebp = value();
    r.esp = (0x100 + pick(0xFE00)) & ~1u;
    r.cs = CODE_SEGMENT;
    r.ip = CODE_OFFSET;
    r.ss = uint16_t(rng_());
    r.ds = uint16_t(rng_());
    r.es = uint16_t(rng_());
    r.fs = uint16_t(rng_());
    r.gs = uint16_t(rng_());
    uc_mem_write(uc_, 0, memory->data(), MAP_SIZE);
    const uint32_t g[8] = {r.eax, r.ecx, r.edx, r.ebx, r.esp, r.ebp, r.esi, r.edi};
    for (int n = 0; n < 8; ++n) uc_reg_write(uc_, uc_gpr[n], &g[n]);
    const uint16_t s[6] = {r.es, r.cs, r.ss, r.ds, r.fs, r.gs};
    for (int n = 0; n < 6; ++n) uc_reg_write(uc_, uc_sreg[n], &s[n]);
  }

  // One random candidate instruction and the accesses it makes. False when no
  // candidate of the chosen kind can be made.
  bool candidate(std::vector<uint8_t>* out, std::vector<Access>* accesses) {
    out->clear();
    accesses->clear();
    bool o32 = pick(10) < 3;
    int seg_prefix = pick(10) < 3 ? int(pick(6)) : -1;
    bool a32 = pick(10) < 3;
    static const uint8_t seg_bytes[6] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65};

    std::vector<uint8_t> body;
    uint32_t kind = pick(20);
    uint32_t sp = gpr(4) & 0xFFFF;
    auto push = [&](uint32_t n) -> bool {
      if (sp < n) return false;
      accesses->push_back({X86_SS, sp - n, n});
      return true;
    };
    auto pop = [&](uint32_t n) -> bool {
      if (sp + n > 0x10000) return false;
      accesses->push_back({X86_SS, sp, n});
      return true;
    };
    uint32_t v = o32 ? 4 : 2;
    switch (kind) {
      case 0: case 1: case 2: case 3: {  // 88 89 8A 8B
        static const uint8_t ops[4] = {0x88, 0x89, 0x8A, 0x8B};
        uint8_t op = ops[kind];
        body.push_back(op);
        if (!modrm(&body, pick(8), (op & 1) ? v : 1, seg_prefix, a32, accesses)) return false;
        break;
      }
      case 4: {  // 8C: to memory, or to a register without 66
        body.push_back(0x8C);
        if (!modrm(&body, pick(6), 2, seg_prefix, a32, accesses)) return false;
        if ((body[1] >> 6) == 3) o32 = false;
        break;
      }
      case 5: {  // 8E, not to CS
        static const uint8_t regs[5] = {0, 2, 3, 4, 5};
        body.push_back(0x8E);
        if (!modrm(&body, regs[pick(5)], 2, seg_prefix, a32, accesses)) return false;
        break;
      }
      case 6: {  // A0..A3
        a32 = false;
        uint8_t op = uint8_t(0xA0 + pick(4));
        uint32_t offset = value() & 0xFFFF;
        body = {op, uint8_t(offset), uint8_t(offset >> 8)};
        accesses->push_back({seg_prefix >= 0 ? seg_prefix : X86_DS, offset, (op & 1) ? v : 1});
        break;
      }
      case 7: {  // B0..B7
        body = {uint8_t(0xB0 + pick(8)), uint8_t(rng_())};
        break;
      }
      case 8: {  // B8..BF
        body.push_back(uint8_t(0xB8 + pick(8)));
        immediate(&body, o32 ? 4 : 2);
        break;
      }
      case 9: {  // C6 C7 with reg 0
        uint8_t op = pick(2) ? 0xC7 : 0xC6;
        body.push_back(op);
        if (!modrm(&body, 0, op == 0xC7 ? v : 1, seg_prefix, a32, accesses)) return false;
        immediate(&body, op == 0xC7 ? v : 1);
        break;
      }
      case 10: {  // FF /6
        body.push_back(0xFF);
        if (!modrm(&body, 6, v, seg_prefix, a32, accesses)) return false;
        if (!push(v)) return false;
        break;
      }
      case 11:  // push reg
        body.push_back(uint8_t(0x50 + pick(8)));
        if (!push(v)) return false;
        break;
      case 12:  // pop reg
        body.push_back(uint8_t(0x58 + pick(8)));
        if (!pop(v)) return false;
        break;
      case 13:  // 68
        body.push_back(0x68);
        immediate(&body, v);
        if (!push(v)) return false;
        break;
      case 14:  // 6A, never with 66
        o32 = false;
        body = {0x6A, uint8_t(rng_())};
        if (!push(2)) return false;
        break;
      case 15: {  // push ES CS SS DS / FS GS
        o32 = false;
        static const std::vector<uint8_t> forms[6] = {{0x06}, {0x0E}, {0x16}, {0x1E}, {0x0F, 0xA0}, {0x0F, 0xA8}};
        body = forms[pick(6)];
        if (!push(2)) return false;
        break;
      }
      case 16: {  // pop ES SS DS / FS GS
        o32 = false;
        static const std::vector<uint8_t> forms[5] = {{0x07}, {0x17}, {0x1F}, {0x0F, 0xA1}, {0x0F, 0xA9}};
        body = forms[pick(5)];
        if (!pop(2)) return false;
        break;
      }
      case 17: {  // 8F /0: the pop, then the operand
        if (!pop(v)) return false;
        body.push_back(0x8F);
        if (!modrm(&body, 0, v, seg_prefix, a32, accesses)) return false;
        break;
      }
      default: {  // more plain moves between registers and memory
        uint8_t op = pick(2) ? 0x89 : 0x8B;
        body.push_back(op);
        if (!modrm(&body, pick(8), v, seg_prefix, a32, accesses)) return false;
        break;
      }
    }
    if (o32) out->push_back(0x66);
    if (seg_prefix >= 0) out->push_back(seg_bytes[seg_prefix]);
    if (a32) out->push_back(0x67);
    out->insert(out->end(), body.begin(), body.end());
    return true;
  }

  // Checks the accesses against the rules with the segment registers of now.
  bool accesses_allowed(const std::vector<Access>& accesses) {
    for (const Access& a : accesses) {
      if (a.offset + a.size > 0x10000) return false;
      uint64_t linear = uint64_t(sreg(a.segment)) * 16 + a.offset;
      if (linear < CODE_START + CODE_ROOM && linear + a.size > CODE_START) return false;
    }
    return true;
  }

  // Runs the instruction at code address `at` in Unicorn, one step.
  // The registers as text, to compare and show.
  std::string registers() {
    char buf[160];
    snprintf(buf, sizeof buf, "%08X %08X %08X %08X %08X %08X %08X %08X | %04X %04X %04X %04X %04X %04X",
             gpr(0), gpr(1), gpr(2), gpr(3), gpr(4), gpr(5), gpr(6), gpr(7), sreg(0), sreg(1), sreg(2),
             sreg(3), sreg(4), sreg(5));
    return buf;
  }

  // Runs the instruction of `length` bytes at code address `at` in Unicorn:
  // until the code pointer reaches the next instruction (an instruction count
  // would take one too many after a load of SS, which holds off interrupts
  // for one instruction).
  uc_err step(uint32_t at, uint32_t length) { return uc_emu_start(uc_, at, at + length, 0, 0); }

  void write(uint32_t at, const std::vector<uint8_t>& bytes) { uc_mem_write(uc_, at, bytes.data(), bytes.size()); }

  void read_memory(std::vector<uint8_t>* out) {
    out->assign(MAP_SIZE, 0);
    uc_mem_read(uc_, 0, out->data(), MAP_SIZE);
  }

 private:
  void immediate(std::vector<uint8_t>* body, uint32_t n) {
    uint32_t x = value();
    for (uint32_t k = 0; k < n; ++k) body->push_back(uint8_t(x >> (8 * k)));
  }

  // A ModR/M byte with this reg field (and SIB byte and displacement), and the
  // memory access of its operand by the real processor's rules.
  bool modrm(std::vector<uint8_t>* body, uint32_t reg, uint32_t size, int seg_prefix, bool a32,
             std::vector<Access>* accesses) {
    uint32_t mod = pick(4), rm = pick(8);
    if (mod == 3) {
      body->push_back(uint8_t(0xC0 | reg << 3 | rm));
      return true;
    }
    int segment = X86_DS;
    uint64_t offset = 0;
    auto disp = [&](uint32_t n) -> uint32_t {
      uint32_t d = (n == 1) ? uint32_t(rng_()) & 0xFF : (pick(2) ? value() : uint32_t(rng_()) & 0xFFFF);
      if (n == 4 && pick(4) == 0) d = uint32_t(rng_());
      for (uint32_t k = 0; k < n; ++k) body->push_back(uint8_t(d >> (8 * k)));
      return n == 1 ? uint32_t(int32_t(int8_t(d))) : d;
    };
    body->push_back(uint8_t(mod << 6 | reg << 3 | rm));
    if (!a32) {
      uint32_t bx = gpr(3) & 0xFFFF, bp = gpr(5) & 0xFFFF, si = gpr(6) & 0xFFFF, di = gpr(7) & 0xFFFF;
      const uint32_t sums[8] = {bx + si, bx + di, bp + si, bp + di, si, di, bp, bx};
      uint32_t sum = sums[rm];
      if (rm == 2 || rm == 3 || (rm == 6 && mod != 0)) segment = X86_SS;
      if (rm == 6 && mod == 0) sum = disp(2);
      if (mod == 1) sum += disp(1);
      if (mod == 2) sum += disp(2);
      offset = sum & 0xFFFF;
    } else {
      uint64_t sum = 0;
      if (rm == 4) {
        uint32_t scale = pick(4), index = pick(8), base = pick(8);
        if (index == 4) index = 0;
        if (base == 4 || (base == 5 && mod != 0)) base = 3;
        body->push_back(uint8_t(scale << 6 | index << 3 | base));
        sum = uint64_t(gpr(int(index))) << scale;
        if (base == 5) {
          sum += disp(4);
        } else {
          sum += gpr(int(base));
        }
      } else if (rm == 5 && mod == 0) {
        sum = disp(4);
      } else {
        sum = gpr(int(rm));
        if (rm == 5) segment = X86_SS;
      }
      if (mod == 1) sum += disp(1);
      if (mod == 2) sum += disp(4);
      offset = sum & 0xFFFFFFFFu;  // a real processor wraps at 4 GB
    }
    if (seg_prefix >= 0) segment = seg_prefix;
    accesses->push_back({segment, offset, size});
    return true;
  }

  std::mt19937 rng_;
  uc_engine* uc_ = nullptr;
};

// The interpreter's registers after the first `count` instructions of code
// (the instruction after them replaced by CB), in the format of
// Machine::registers.
std::string registers_after(const std::vector<uint8_t>& memory, const EmulatedRegisters& start,
                            const std::vector<std::vector<uint8_t>>& insns, size_t count);

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (uint8_t b : bytes) {
    snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  return s;
}

std::string registers_after(const std::vector<uint8_t>& memory, const EmulatedRegisters& start,
                            const std::vector<std::vector<uint8_t>>& insns, size_t count) {
  shared_copy(conventional_memory, memory.data(), CMEM_SIZE);
  uint32_t at = CODE_START;
  for (size_t k = 0; k < count; ++k) {
    shared_copy(conventional_memory + at, insns[k].data(), insns[k].size());
    at += uint32_t(insns[k].size());
  }
  conventional_memory.store(at, 0xCB);
  emulated_registers = start;
  x86_interpret();
  const EmulatedRegisters& r = emulated_registers;
  char buf[160];
  snprintf(buf, sizeof buf, "%08X %08X %08X %08X %08X %08X %08X %08X | %04X %04X %04X %04X %04X %04X", r.eax,
           r.ecx, r.edx, r.ebx, r.esp, r.ebp, r.esi, r.edi, r.es, r.cs, r.ss, r.ds, r.fs, r.gs);
  return buf;
}

TEST(X86Unicorn, RandomSequencesAgreeWithARealProcessor) {
  runtime_screen_tables_setup();
  constexpr int SEQUENCES = 300;
  constexpr int INSTRUCTIONS = 40;
  int instructions_run = 0;
  for (int seq = 0; seq < SEQUENCES; ++seq) {
    Machine m(uint32_t(1000 + seq));
    std::vector<uint8_t> memory;
    EmulatedRegisters start{};
    m.start(&memory, &start);

    std::vector<uint8_t> code;
    std::vector<std::string> listing;
    std::vector<uint8_t> insn;
    std::vector<Access> accesses;
    std::vector<std::string> snapshots;
    std::vector<std::vector<uint8_t>> insns;  // Unicorn's registers after each instruction
    int made = 0;
    for (int tries = 0; made < INSTRUCTIONS && tries < INSTRUCTIONS * 50; ++tries) {
      if (!m.candidate(&insn, &accesses) || !m.accesses_allowed(accesses)) continue;
      uint32_t at = CODE_START + uint32_t(code.size());
      m.write(at, insn);
      uc_err e = m.step(at, uint32_t(insn.size()));
      ASSERT_EQ(e, UC_ERR_OK) << "Unicorn refused " << hex(insn) << " in sequence " << seq;
      code.insert(code.end(), insn.begin(), insn.end());
      listing.push_back(hex(insn));
      insns.push_back(insn);
      snapshots.push_back(m.registers());
      ++made;
    }
    ASSERT_LT(code.size() + 1, CODE_ROOM);
    code.push_back(0xCB);
    m.write(CODE_START + uint32_t(code.size()) - 1, {0xCB});
    instructions_run += made;

    shared_copy(conventional_memory, memory.data(), CMEM_SIZE);
    shared_copy(conventional_memory + CODE_START, code.data(), code.size());
    emulated_registers = start;
    X86Outcome outcome = x86_interpret();

    // On a difference, the listing marks the first instruction after which
    // the registers differ (each prefix of the sequence run again here).
    std::string trace;
    bool marked = false;
    for (size_t k = 0; k < listing.size(); ++k) {
      trace += listing[k];
      if (!marked && registers_after(memory, start, insns, k + 1) != snapshots[k]) {
        trace += "   <- first difference: interpreter " + registers_after(memory, start, insns, k + 1) +
                 " / Unicorn " + snapshots[k];
        marked = true;
      }
      trace += "\n";
    }
    shared_copy(conventional_memory, memory.data(), CMEM_SIZE);
    shared_copy(conventional_memory + CODE_START, code.data(), code.size());
    emulated_registers = start;
    x86_interpret();
    ASSERT_EQ(outcome, X86_FAR_RETURN) << "sequence " << seq << "\n" << trace;
    const char* names[8] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
    for (int n = 0; n < 8; ++n) {
      uint32_t mine;
      memcpy(&mine, x86_reg32_ptrs[n], 4);
      ASSERT_EQ(mine, m.gpr(n)) << names[n] << " in sequence " << seq << "\n" << trace;
    }
    const char* snames[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};
    for (int n = 0; n < 6; ++n) {
      ASSERT_EQ(*x86_sreg_ptrs[n], m.sreg(n)) << snames[n] << " in sequence " << seq << "\n" << trace;
    }
    std::vector<uint8_t> theirs;
    m.read_memory(&theirs);
    std::vector<uint8_t> ours(CMEM_SIZE);
    shared_read_by_writer(ours.data(), conventional_memory, CMEM_SIZE);
    if (memcmp(ours.data(), theirs.data(), CMEM_SIZE) != 0) {
      for (uint32_t a = 0; a < CMEM_SIZE; ++a) {
        ASSERT_EQ(ours[a], theirs[a])
            << "memory at " << std::hex << a << " in sequence " << std::dec << seq << "\n" << trace;
      }
    }
  }
  // The generator must not have starved: most candidates pass the rules.
  EXPECT_GT(instructions_run, SEQUENCES * INSTRUCTIONS * 9 / 10);
}

}  // namespace
