// The x86 interpreter: hand-assembled byte strings with the registers, memory
// and outcome they must leave; and the machine-code call statement.
#include "runtime/legacy/x86_interpret.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/host/host.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

// The registers every case starts from (changed by a case's setup):
//   EAX A1A2A3A4  EBX 00000100  ECX C1C2C3C4  EDX D1D2D3D4
//   ESI 00000010  EDI 00000020  EBP 00000200  ESP 0000FFF0
//   CS 1000 (code at 0x10000)  SS 3000  DS 4000  ES 5000  FS 6000  GS 7000
EmulatedRegisters start_registers() {
  // Value-initialised, so every field that is not set below starts at zero.
  EmulatedRegisters r{};
  // Four different bytes, so each kind of write shows in the result: a write to AL leaves
  // A1A2A3xx, to AH leaves A1A2xxA4, to AX leaves A1A2xxxx.
  r.eax = 0xA1A2A3A4;
  // BX is 0x100, so [BX] is DS:0100, the emulated address 0x40100.
  r.ebx = 0x00000100;
  r.ecx = 0xC1C2C3C4;
  r.edx = 0xD1D2D3D4;
  // SI, DI and BP are chosen so that each sum differs: BX+SI is 0x110, BX+DI is 0x120, BP+SI is
  // 0x210 and BP+DI is 0x220.
  r.esi = 0x10;
  r.edi = 0x20;
  r.ebp = 0x200;
  // SP leaves 16 bytes above it for pops read from SS:FFF0, and a word push lands at SS:FFEE, the
  // emulated address 0x3FFEE.
  r.esp = 0xFFF0;
  // A segment's base is its value times 16, as run computes for the code, so CS 0x1000 puts the
  // code at 0x10000.
  r.cs = 0x1000;
  // These bases match the *_BASE constants: SS 0x3000 gives 0x30000, DS 0x4000 gives 0x40000, and
  // so on.
  r.ss = 0x3000;
  r.ds = 0x4000;
  r.es = 0x5000;
  r.fs = 0x6000;
  r.gs = 0x7000;
  // IP 0 places the code at the start of the code segment. The expected registers of every case
  // also leave IP at 0: a run does not move it.
  r.ip = 0;
  return r;
}

// The conventional memory as the test's own bytes, and bytes put into it (no
// other thread runs meanwhile).
std::vector<uint8_t> memory_now() {
  // The vector holds all CMEM_SIZE bytes, so run can compare the whole memory and not only the
  // bytes a case names.
  std::vector<uint8_t> m(CMEM_SIZE);
  // The copy goes through the shared-memory helper, not a plain memcpy on conventional_memory.
  shared_read_by_writer(m.data(), conventional_memory, CMEM_SIZE);
  return m;
}
void memory_put(uint32_t address, const void* bytes, size_t count) {
  // Nothing checks the range here: address plus count must stay within CMEM_SIZE.
  shared_copy(conventional_memory + address, bytes, count);
}
// The little-endian word at an emulated address.
uint32_t memory_word(uint32_t address) {
  // The low byte comes first: bytes F0 FF at address and address+1 give 0xFFF0. Only 16 bits are
  // read.
  return conventional_memory.load(address) | conventional_memory.load(address + 1) << 8;
}

// Each base is the matching segment of start_registers times 16: DS 0x4000 gives 0x40000, CS
// 0x1000 gives 0x10000.
constexpr uint32_t DS_BASE = 0x40000, SS_BASE = 0x30000, ES_BASE = 0x50000, FS_BASE = 0x60000,
                   GS_BASE = 0x70000, CS_BASE = 0x10000;

// Bytes placed at an emulated address.
struct Bytes {
  // This is an emulated linear address, not a segment:offset pair.
  uint32_t address;
  std::vector<uint8_t> bytes;
};

// One row of a table test. The fields run in the order that the brace lists in the tables use.
struct Case {
  const char* name;
  std::vector<uint8_t> code;                  // placed at CS:IP
  void (*setup)(EmulatedRegisters&);          // changes of the start registers (may be null)
  std::vector<Bytes> memory;                  // memory before the run
  // The result x86_interpret must return for this case.
  X86Outcome outcome;
  // Compared only when the outcome is X86_UNKNOWN_OPCODE. Other rows pass 0.
  uint8_t opcode;                             // X86State::opcode for X86_UNKNOWN_OPCODE
  void (*expect)(EmulatedRegisters&);         // the registers' changes (may be null)
  // These bytes overlay the image taken after the memory and code were placed. Any byte not listed
  // must keep its value.
  std::vector<Bytes> writes;                  // the memory the run must have written
};

// All registers go into one line, so a failing comparison shows every differing register at once.
// The longest line is about 160 characters, well inside the 256-byte buffer.
std::string describe(const EmulatedRegisters& r) {
  char buf[256];
  snprintf(buf, sizeof buf,
           "EAX %08X EBX %08X ECX %08X EDX %08X ESI %08X EDI %08X EBP %08X ESP %08X "
           "CS %04X SS %04X DS %04X ES %04X FS %04X GS %04X IP %04X",
           r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.cs, r.ss, r.ds, r.es, r.fs,
           r.gs, r.ip);
  return buf;
}

// Fixture for the table-driven cases and for the statement tests below.
class X86Test : public ::testing::Test {
 protected:
  // Each test starts from the screen tables built by the shared setup helper.
  void SetUp() override { runtime_screen_tables_setup(); }
  // Some tests replace host_api.exit_process or raise an error. Resetting both here keeps them
  // from carrying into the next test.
  void TearDown() override {
    host_api_reset();
    error_state_reset();
  }

  // Runs one case and checks the outcome, every register and every byte of
  // the memory (so a stray write shows).
  static void run(const Case& c) {
    // Many cases run inside one TEST_F, so the name tags every failure with its case.
    SCOPED_TRACE(c.name);
    // Memory is reset for each case, so bytes left by an earlier case neither show in the snapshot
    // nor feed the code.
    cmem_init();
    EmulatedRegisters r = start_registers();
    // The setup runs before the code address is computed, because a setup such as at_end moves CS
    // and IP.
    if (c.setup) c.setup(r);
    // Memory goes in before the code, so the code wins where the two overlap. Cases that read the
    // code segment through 2E rely on the code bytes being there.
    for (const Bytes& b : c.memory) memory_put(b.address, b.bytes.data(), b.bytes.size());
    // Real-mode address: for CS FFFF and IP FFF0 this gives 0xFFFF0 + 0xFFF0 = 0x10FFE0.
    uint32_t code_at = uint32_t(r.cs) * 16 + r.ip;
    memory_put(code_at, c.code.data(), c.code.size());
    // The snapshot includes the placed memory and code, so the expected image is the start image
    // plus only the listed writes.
    std::vector<uint8_t> expected_memory = memory_now();
    for (const Bytes& b : c.writes) memcpy(expected_memory.data() + b.address, b.bytes.data(), b.bytes.size());
    // The expected registers start from the registers the case actually ran with, so an expect
    // function names only the registers that change.
    EmulatedRegisters expected = r;
    if (c.expect) c.expect(expected);

    // The interpreter reads and writes the global emulated_registers, not a copy passed to it.
    emulated_registers = r;
    X86Outcome outcome = x86_interpret();
    EXPECT_EQ(outcome, c.outcome);
    // x86_state.opcode is meaningful only for an unknown opcode, so it is checked only then.
    if (c.outcome == X86_UNKNOWN_OPCODE) {
      EXPECT_EQ(x86_state.opcode, c.opcode);
    }
    EXPECT_EQ(describe(emulated_registers), describe(expected));
    const std::vector<uint8_t> memory = memory_now();
    // A plain vector comparison finds the mismatch. The loop reports just the first differing
    // address, to keep the output short.
    if (memory != expected_memory) {
      for (uint32_t a = 0; a < CMEM_SIZE; ++a) {
        if (memory[a] != expected_memory[a]) {
          ADD_FAILURE() << "memory differs first at " << std::hex << a << ": "
                        << int(memory[a]) << " instead of " << int(expected_memory[a]);
          break;
        }
      }
    }
  }
};

// The far return that ends most cases with X86_FAR_RETURN.
const uint8_t CB = 0xCB;

// ---- moves -----------------------------------------------------------------------------------------

TEST_F(X86Test, Moves) {
  // ModR/M bytes split into mod, reg and rm. For example, 88 27 has mod 0, reg 4 (AH) and rm 7
  // ([BX]), so it stores A3 at 0x40100. In "B8 takes two bytes", B8 78 56 loads AX with 5678, and
  // 34 is then read as the next opcode and reported unknown.
  const Case cases[] = {
      {"B8 imm16 loads AX only", {0xB8, 0x34, 0x12, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A21234; }, {}},
      {"66 B8 imm32 loads EAX", {0x66, 0xB8, 0x78, 0x56, 0x34, 0x12, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0x12345678; }, {}},
      {"B8 takes two bytes; 34 is the next opcode", {0xB8, 0x78, 0x56, 0x34, 0x12}, nullptr, {},
       X86_UNKNOWN_OPCODE, 0x34, [](EmulatedRegisters& r) { r.eax = 0xA1A25678; }, {}},
      {"B0..B7 name AL CL DL BL AH CH DH BH",
       {0xB0, 0x10, 0xB1, 0x11, 0xB2, 0x12, 0xB3, 0x13, 0xB4, 0x14, 0xB5, 0x15, 0xB6, 0x16, 0xB7, 0x17, CB},
       nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // B0 puts 10 into AL and B4 puts 14 into AH, giving A1A21410. BL and BH get 13 and 17 in
         // EBX, whose upper half was already 0.
         r.eax = 0xA1A21410;
         r.ecx = 0xC1C21511;
         r.edx = 0xD1D21612;
         r.ebx = 0x00001713;
       },
       {}},
      {"B8..BF name AX CX DX BX SP BP SI DI",
       {0xB9, 1, 0, 0xBA, 2, 0, 0xBB, 3, 0, 0xBC, 4, 0, 0xBD, 5, 0, 0xBE, 6, 0, 0xBF, 7, 0, CB},
       nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // B8 is not in this code, so EAX keeps its value. BC gives SP 4, and because ESP's upper
         // half started at 0, ESP becomes 4.
         r.ecx = 0xC1C20001;
         r.edx = 0xD1D20002;
         r.ebx = 3;
         r.esp = 4;
         r.ebp = 5;
         r.esi = 6;
         r.edi = 7;
       },
       {}},
      {"66 BC imm32 loads ESP", {0x66, 0xBC, 0x44, 0x33, 0x22, 0x11, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0x11223344; }, {}},
      {"88 stores AL at [BX]", {0x88, 0x07, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x100, {0xA4}}}},
      {"88 stores AH", {0x88, 0x27, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x100, {0xA3}}}},
      {"88 mod 3 copies a byte register", {0x88, 0xE1, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.ecx = 0xC1C2C3A3; }, {}},
      {"89 stores AX at [BX+2]", {0x89, 0x47, 0x02, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x102, {0xA4, 0xA3}}}},
      {"66 89 stores ECX at [BX]", {0x66, 0x89, 0x0F, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x100, {0xC4, 0xC3, 0xC2, 0xC1}}}},
      {"89 mod 3 copies a word register", {0x89, 0xC2, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.edx = 0xD1D2A3A4; }, {}},
      {"66 89 mod 3 copies a dword register", {0x66, 0x89, 0xC2, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.edx = 0xA1A2A3A4; }, {}},
      {"8A loads AH from [BX]", {0x8A, 0x27, CB}, nullptr, {{DS_BASE + 0x100, {0x5A}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A25AA4; }, {}},
      {"8B mod 3 copies BX into AX", {0x8B, 0xC3, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A20100; }, {}},
      {"66 8B loads EDX", {0x66, 0x8B, 0x17, CB}, nullptr, {{DS_BASE + 0x100, {1, 2, 3, 4}}}, X86_FAR_RETURN,
       0, [](EmulatedRegisters& r) { r.edx = 0x04030201; }, {}},
      {"C6 stores an immediate byte", {0xC6, 0x47, 0x01, 0x5A, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x101, {0x5A}}}},
      {"C6 ignores the reg field", {0xC6, 0x3F, 0x5A, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x100, {0x5A}}}},
      {"C6 mod 3 loads a byte register", {0xC6, 0xC0, 0x5A, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A2A35A; }, {}},
      {"C7 stores an immediate word", {0xC7, 0x07, 0x34, 0x12, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x100, {0x34, 0x12}}}},
      {"C7 ignores the reg field", {0xC7, 0x2F, 0x34, 0x12, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x100, {0x34, 0x12}}}},
      {"66 C7 stores an immediate dword after a displacement",
       {0x66, 0xC7, 0x87, 0x00, 0x10, 0x78, 0x56, 0x34, 0x12, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x1100, {0x78, 0x56, 0x34, 0x12}}}},
      {"A0 loads AL from a 16-bit offset", {0xA0, 0x10, 0x00, CB}, nullptr, {{DS_BASE + 0x10, {0x77, 0x66}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2A377; }, {}},
      {"A1 loads AX", {0xA1, 0x10, 0x00, CB}, nullptr, {{DS_BASE + 0x10, {0x77, 0x66, 0x55, 0x44}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A26677; }, {}},
      {"66 A1 loads EAX", {0x66, 0xA1, 0x10, 0x00, CB}, nullptr, {{DS_BASE + 0x10, {0x77, 0x66, 0x55, 0x44}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0x44556677; }, {}},
      {"A2 stores AL", {0xA2, 0x34, 0x12, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x1234, {0xA4}}}},
      {"A3 stores AX", {0xA3, 0x34, 0x12, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x1234, {0xA4, 0xA3}}}},
      {"66 A3 stores EAX", {0x66, 0xA3, 0x34, 0x12, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x1234, {0xA4, 0xA3, 0xA2, 0xA1}}}},
      {"67 A0 still takes a 16-bit offset", {0x67, 0xA0, 0x10, 0x00, CB}, nullptr, {{DS_BASE + 0x10, {0x77}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2A377; }, {}},
      {"a word at offset FFFF reads on past the segment's end", {0x8B, 0x06, 0xFF, 0xFF, CB}, nullptr,
       {{DS_BASE + 0xFFFF, {0x11, 0x22}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A22211; }, {}},
  };
  // Each case runs with freshly reset memory, so the order of the cases does not matter.
  for (const Case& c : cases) run(c);
}

// 8C copies a segment register to a register or memory, and 8E loads a segment register. The reg
// field of the ModR/M byte names the segment.
TEST_F(X86Test, SegmentMoves) {
  const Case cases[] = {
      {"8C copies DS into AX", {0x8C, 0xD8, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A24000; }, {}},
      {"66 8C writes only the low half of a register", {0x66, 0x8C, 0xE0, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A26000; }, {}},
      {"8C stores ES in memory", {0x8C, 0x07, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x100, {0x00, 0x50}}}},
      {"8C names CS SS FS GS by the reg field",
       {0x8C, 0xC8, 0x8C, 0xD1, 0x8C, 0xE2, 0x8C, 0xEB, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // C8 is reg 1 (CS) to AX, D1 is reg 2 (SS) to CX, E2 is reg 4 (FS) to DX, and EB is reg 5
         // (GS) to BX. Only the low 16 bits change.
         r.eax = 0xA1A21000;
         r.ecx = 0xC1C23000;
         r.edx = 0xD1D26000;
         r.ebx = 0x7000;
       },
       {}},
      {"8C with segment number 6 is unknown", {0x8C, 0xF0, CB}, nullptr, {}, X86_UNKNOWN_OPCODE, 0x8C,
       nullptr, {}},
      {"8E with segment number 7 is unknown", {0x8E, 0xF8, CB}, nullptr, {}, X86_UNKNOWN_OPCODE, 0x8E,
       nullptr, {}},
      {"8E loads ES and moves its base", {0x8E, 0xC3, 0x26, 0x8A, 0x07, CB}, nullptr,
       {{0x1000 + 0x100, {0x99}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // 8E C3 loads ES from BX, which is 0x100, so the ES base is 0x1000. 26 8A 07 then reads
         // AL from 0x1000 + 0x100.
         r.es = 0x100;
         r.eax = 0xA1A2A399;
       },
       {}},
      {"8E loads SS from memory and pushes go there", {0x8E, 0x17, 0x50, CB}, nullptr,
       {{DS_BASE + 0x100, {0x00, 0x20}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // 8E 17 loads SS with 0x2000 from [BX]. The push then lowers SP from FFF0 to FFEE and
         // writes A4 A3 at 0x2FFEE.
         r.ss = 0x2000;
         r.esp = 0xFFEE;
       },
       {{0x20000 + 0xFFEE, {0xA4, 0xA3}}}},
      {"8E loads FS and GS", {0x8E, 0xE3, 0x8E, 0xE9, 0x64, 0xA0, 0x00, 0x00, 0x65, 0x8A, 0x26, 0x00, 0x00, CB},
       nullptr, {{0x1000, {0x31}}, {0xC3C40, {0x42}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // FS comes from BX 0x100 (base 0x1000) and GS from the low half of CX, 0xC3C4 (base
         // 0xC3C40). 64 A0 reads AL from 0x1000, and 65 8A 26 reads AH from 0xC3C40.
         r.fs = 0x100;
         r.gs = 0xC3C4;
         r.eax = 0xA1A24231;
       },
       {}},
      {"8E to CS changes only the register, not the CS base", {0x8E, 0xC8, 0x2E, 0xA0, 0x06, 0x00, CB},
       nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // CS takes AX's low half, A3A4, but 2E still reads through the old base 0x10000. Offset 6
         // of this code holds the CB, so AL becomes CB.
         r.cs = 0xA3A4;
         r.eax = 0xA1A2A3CB;
       },
       {}},
  };
  // Every case ends with the code bytes and the listed writes as the only memory changes.
  for (const Case& c : cases) run(c);
}

// ---- operand forms -------------------------------------------------------------------------------

TEST_F(X86Test, SixteenBitAddressForms) {
  // Each reads a word into AX from a place marked with its own value.
  const Case cases[] = {
      {"[BX+SI]", {0x8B, 0x00, CB}, nullptr, {{DS_BASE + 0x110, {0x01, 0xB0}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A2B001; }, {}},
      {"[BX+DI]", {0x8B, 0x01, CB}, nullptr, {{DS_BASE + 0x120, {0x02, 0xB0}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A2B002; }, {}},
      {"[BP+SI] uses SS", {0x8B, 0x02, CB}, nullptr, {{SS_BASE + 0x210, {0x03, 0xB0}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A2B003; }, {}},
      {"[BP+DI] uses SS", {0x8B, 0x03, CB}, nullptr, {{SS_BASE + 0x220, {0x04, 0xB0}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A2B004; }, {}},
      {"[SI]", {0x8B, 0x04, CB}, nullptr, {{DS_BASE + 0x10, {0x05, 0xB0}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A2B005; }, {}},
      {"[DI]", {0x8B, 0x05, CB}, nullptr, {{DS_BASE + 0x20, {0x06, 0xB0}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A2B006; }, {}},
      {"[disp16]", {0x8B, 0x06, 0x34, 0x12, CB}, nullptr, {{DS_BASE + 0x1234, {0x07, 0xB0}}}, X86_FAR_RETURN,
       0, [](EmulatedRegisters& r) { r.eax = 0xA1A2B007; }, {}},
      {"[BX]", {0x8B, 0x07, CB}, nullptr, {{DS_BASE + 0x100, {0x08, 0xB0}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A2B008; }, {}},
      {"[BP+disp8] with a negative displacement uses SS", {0x8B, 0x46, 0xFE, CB}, nullptr,
       {{SS_BASE + 0x1FE, {0x09, 0xB0}}}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2B009; },
       {}},
      {"[BX+disp16]", {0x8B, 0x87, 0x00, 0x10, CB}, nullptr, {{DS_BASE + 0x1100, {0x0A, 0xB0}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2B00A; }, {}},
      {"[BP+DI+disp16] wraps at 64K", {0x8B, 0x83, 0x00, 0xFF, CB}, nullptr, {{SS_BASE + 0x120, {0x0B, 0xB0}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2B00B; }, {}},
      {"[BX+SI] wraps at 64K", {0x8B, 0x00, CB}, [](EmulatedRegisters& r) { r.ebx = 0xFFF8; },
       {{DS_BASE + 0x8, {0x0C, 0xB0}}}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2B00C; },
       {}},
      {"the upper halves of BX and SI play no part", {0x8B, 0x00, CB},
       [](EmulatedRegisters& r) {
         // The 16-bit forms use only the low halves: 0x0100 + 0x0010 still addresses 0x110.
         r.ebx = 0x55550100;
         r.esi = 0x66660010;
       },
       {{DS_BASE + 0x110, {0x0D, 0xB0}}}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2B00D; },
       {}},
  };
  // Wrapping examples: BP+DI+FF00 is 0x200 + 0x20 + 0xFF00 = 0x10120, kept as 0x120 in SS. BX FFF8
  // plus SI 0x10 gives 0x10008, kept as 0x0008 in DS.
  for (const Case& c : cases) run(c);
}

TEST_F(X86Test, ThirtyTwoBitAddressForms) {
  // The 67 forms are taken modulo 64K too. For SIB A3, ESP serves as index: 0x100 + 0xFFF0*4 =
  // 0x400C0, kept as 0xC0. For SIB 24, ESP+ESP = 0x1FFE0, kept as 0xFFE0, through DS. For SIB 75,
  // disp32 0x100 + ESI*2 = 0x120. For SIB 2D, EBP+EBP+4 = 0x404, also through DS.
  const Case cases[] = {
      {"[EAX] is taken modulo 64K", {0x67, 0x8B, 0x18, CB}, nullptr, {{DS_BASE + 0xA3A4, {0x01, 0xC0}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.ebx = 0xC001; }, {}},
      {"[disp32]", {0x67, 0x8B, 0x05, 0x78, 0x56, 0x34, 0x12, CB}, nullptr, {{DS_BASE + 0x5678, {0x02, 0xC0}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2C002; }, {}},
      {"[EBP+disp8] uses SS", {0x67, 0x8B, 0x45, 0x08, CB}, nullptr, {{SS_BASE + 0x208, {0x03, 0xC0}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2C003; }, {}},
      {"[EBP+disp32] uses SS", {0x67, 0x8B, 0x85, 0x00, 0x01, 0x00, 0x00, CB}, nullptr,
       {{SS_BASE + 0x300, {0x04, 0xC0}}}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2C004; },
       {}},
      {"[ESI+disp8]", {0x67, 0x8B, 0x46, 0x01, CB}, nullptr, {{DS_BASE + 0x11, {0x05, 0xC0}}}, X86_FAR_RETURN,
       0, [](EmulatedRegisters& r) { r.eax = 0xA1A2C005; }, {}},
      {"[EDI] and ECX as destination", {0x67, 0x8B, 0x0F, CB}, nullptr, {{DS_BASE + 0x20, {0x06, 0xC0}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.ecx = 0xC1C2C006; }, {}},
      {"SIB [EBX+ESI]", {0x67, 0x8B, 0x04, 0x33, CB}, nullptr, {{DS_BASE + 0x110, {0x07, 0xC0}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2C007; }, {}},
      {"SIB [ESI+EDI*8]", {0x67, 0x8B, 0x04, 0xFE, CB}, nullptr, {{DS_BASE + 0x110, {0x08, 0xC0}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2C008; }, {}},
      {"SIB with ESP as index", {0x67, 0x8B, 0x04, 0xA3, CB}, nullptr, {{DS_BASE + 0x00C0, {0x09, 0xC0}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2C009; }, {}},
      {"SIB 24 is [ESP+ESP] through the ordinary base", {0x67, 0x8B, 0x04, 0x24, CB}, nullptr,
       {{DS_BASE + 0xFFE0, {0x0A, 0xC0}}}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2C00A; },
       {}},
      {"SIB mod 0 base 5 is a displacement plus the index", {0x67, 0x8B, 0x04, 0x75, 0x00, 0x01, 0x00, 0x00, CB},
       nullptr, {{DS_BASE + 0x120, {0x0B, 0xC0}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A2C00B; }, {}},
      {"SIB with EBP as base and disp8 uses the ordinary base", {0x67, 0x8B, 0x44, 0x2D, 0x04, CB}, nullptr,
       {{DS_BASE + 0x404, {0x0C, 0xC0}}}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2C00C; },
       {}},
      {"SIB with disp32", {0x67, 0x8B, 0x84, 0x1E, 0x00, 0x10, 0x00, 0x00, CB}, nullptr,
       {{DS_BASE + 0x1110, {0x0D, 0xC0}}}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2C00D; },
       {}},
      {"67 with 66: a dword through SIB", {0x66, 0x67, 0x8B, 0x04, 0x33, CB}, nullptr,
       {{DS_BASE + 0x110, {1, 2, 3, 4}}}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0x04030201; },
       {}},
      {"67 store through [EBX+disp8]", {0x67, 0x89, 0x4B, 0x10, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{DS_BASE + 0x110, {0xC4, 0xC3}}}},
  };
  // 67 selects the 32-bit ModR/M forms; the operand size stays a word unless 66 is also given.
  for (const Case& c : cases) run(c);
}

// The three operand decoders called directly: the same memory operand for
// every size, a register of the decoder's own size for mod 3, and the code
// pointer left past the ModR/M byte, any SIB byte and the displacement.
TEST_F(X86Test, OperandDecodersDifferOnlyInTheirRegisters) {
  // One ModR/M encoding, decoded by each of the three decoders in turn.
  struct DecodeCase {
    const char* name;
    std::vector<uint8_t> code;
    bool address_32;
    // The index into the decoder's register pointer table.
    int reg;           // mod 3: the register number; -1 for a memory operand
    // Examples: 42 FE is [BP+SI-2], 0x200 + 0x10 - 2 = 0x20E in SS. 81 00 FF is BX+DI+FF00 =
    // 0x10020, kept as 0x20. 84 73 is 0x100 + 0x10*2 + 0x1000 = 0x1120.
    uint32_t address;  // the memory operand's emulated address
  } cases[] = {
      {"mod 3 rm 1: CL, CX, ECX", {0xC1}, false, 1, 0},
      {"mod 3 rm 4: AH, SP, ESP", {0xE4}, false, 4, 0},
      {"mod 3 rm 7 with the 32-bit forms: BH, DI, EDI", {0xFF}, true, 7, 0},
      {"[BX]", {0x07}, false, -1, DS_BASE + 0x100},
      {"[BP+SI-2] through SS", {0x42, 0xFE}, false, -1, SS_BASE + 0x20E},
      {"[disp16]", {0x06, 0x34, 0x12}, false, -1, DS_BASE + 0x1234},
      {"[BX+DI+disp16] modulo 64K", {0x81, 0x00, 0xFF}, false, -1, DS_BASE + 0x20},
      {"[EBP+disp8] through SS", {0x45, 0x08}, true, -1, SS_BASE + 0x208},
      {"SIB [EBX+ESI*2+disp32]", {0x84, 0x73, 0x00, 0x10, 0x00, 0x00}, true, -1, DS_BASE + 0x1120},
  };
  // Pairs each decoder with its register table, so a mod 3 operand can be checked by pointer
  // identity.
  struct Decoder {
    const char* name;
    X86Operand (*decode)();
    // Indexed by the rm number: for 8 bits, 4 means AH; for 16 bits, SP; for 32 bits, ESP.
    uint8_t* const* registers;
  } decoders[] = {{"8-bit", x86_modrm_operand8, x86_reg8_ptrs},
                  {"16-bit", x86_modrm_operand16, x86_reg16_ptrs},
                  {"32-bit", x86_modrm_operand32, x86_reg32_ptrs}};
  // Memory is set up once, since each decode only reads the code bytes placed below.
  cmem_init();
  // Any address works here: the decoders take their position from x86_state.code, not from CS:IP.
  const uint32_t code_at = CS_BASE + 0x40;
  for (const DecodeCase& c : cases) {
    for (const Decoder& d : decoders) {
      SCOPED_TRACE(std::string(c.name) + ", " + d.name);
      // Registers and decoder state are reset for each pairing, so no field of an earlier decode
      // carries over.
      emulated_registers = start_registers();
      x86_state = X86State{};
      // The decoder takes its bases from x86_state: base for the ordinary forms and bp_base for
      // the BP and EBP forms. The segment registers play no part.
      x86_state.base = DS_BASE;
      x86_state.bp_base = SS_BASE;
      // Selects between the 16-bit and 32-bit ModR/M forms, as 67 does in a run.
      x86_state.address_32 = c.address_32 ? 1 : 0;
      // The linear address of the ModR/M byte.
      x86_state.code = code_at;
      memory_put(code_at, c.code.data(), c.code.size());
      const X86Operand operand = d.decode();
      EXPECT_EQ(x86_state.fault, 0);
      // The decoder must consume exactly the ModR/M byte, any SIB byte and the displacement. An
      // instruction's immediate follows at this address.
      EXPECT_EQ(x86_state.code, code_at + c.code.size());
      if (c.reg >= 0) {
        // A register operand is the very entry of the table, and it carries no memory pointer.
        EXPECT_EQ(operand.reg, d.registers[c.reg]);
        EXPECT_FALSE(operand.memory);
      } else {
        EXPECT_EQ(operand.reg, nullptr);
        // A memory operand points into conventional memory at the segment base plus the wrapped
        // offset.
        EXPECT_TRUE(operand.memory == conventional_memory + c.address);
      }
    }
  }
}

// ---- prefixes ----------------------------------------------------------------------------------------

TEST_F(X86Test, Prefixes) {
  // The passing cases keep the order 66, then segment prefixes in rising byte order, then 67. A
  // byte out of that order, or a repeated 66, is taken as the opcode and reported unknown. With 26
  // then 2E, CS wins: AL reads offset 1 of this code, 2E.
  const Case cases[] = {
      {"26 reads byte 0 of ES", {0x26, 0xA0, 0x00, 0x00, CB}, nullptr, {{ES_BASE, {0x26}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A2A326; }, {}},
      {"26 also moves the BP forms", {0x26, 0x8B, 0x46, 0x00, CB}, nullptr, {{ES_BASE + 0x200, {0x27}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A20027; }, {}},
      {"2E reads the code segment", {0x2E, 0xA0, 0x00, 0x00, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A2A32E; }, {}},
      {"36 reads [BX] through SS", {0x36, 0x8B, 0x07, CB}, nullptr, {{SS_BASE + 0x100, {0x36, 0x01}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A20136; }, {}},
      {"3E reads [BP] through DS", {0x3E, 0x8B, 0x46, 0x00, CB}, nullptr, {{DS_BASE + 0x200, {0x3E, 0x01}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2013E; }, {}},
      {"3E leaves [BX] in DS", {0x3E, 0x8B, 0x07, CB}, nullptr, {{DS_BASE + 0x100, {0x3F}}}, X86_FAR_RETURN,
       0, [](EmulatedRegisters& r) { r.eax = 0xA1A2003F; }, {}},
      {"64 writes through FS", {0x64, 0x89, 0x07, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{FS_BASE + 0x100, {0xA4, 0xA3}}}},
      {"65 writes a BP form through GS", {0x65, 0x88, 0x66, 0x01, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{GS_BASE + 0x201, {0xA3}}}},
      {"operand size, segment and address size together", {0x66, 0x26, 0x67, 0x8B, 0x04, 0x33, CB}, nullptr,
       {{ES_BASE + 0x110, {5, 6, 7, 8}}}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0x08070605; },
       {}},
      {"two segment prefixes in order: the later one wins", {0x26, 0x2E, 0xA0, 0x01, 0x00, CB}, nullptr, {},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 0xA1A2A32E; }, {}},
      {"36 then 3E: [BX] through SS, [BP] through DS", {0x36, 0x3E, 0x8B, 0x07, 0x36, 0x3E, 0x8B, 0x4E, 0x00, CB},
       nullptr, {{SS_BASE + 0x100, {0x11}}, {DS_BASE + 0x200, {0x22}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // 36 sends the [BX] form through SS and 3E sends the [BP] form through DS, each on its
         // own form. AX reads 0x11 from SS:0100, and CX reads 0x22 from DS:0200.
         r.eax = 0xA1A20011;
         r.ecx = 0xC1C20022;
       },
       {}},
      {"a prefix out of order is the opcode", {0x67, 0x66, 0xB8, 0x01, 0x00, CB}, nullptr, {},
       X86_UNKNOWN_OPCODE, 0x66, nullptr, {}},
      {"a segment prefix out of order is the opcode", {0x2E, 0x26, 0xA0, 0x00, 0x00, CB}, nullptr, {},
       X86_UNKNOWN_OPCODE, 0x26, nullptr, {}},
      {"a repeated 66 is the opcode", {0x66, 0x66, 0xB8, 0x01, 0x00, CB}, nullptr, {}, X86_UNKNOWN_OPCODE, 0x66,
       nullptr, {}},
      {"a prefix does not carry over to the next instruction", {0x66, 0xB8, 1, 0, 0, 0, 0xB8, 2, 0, CB}, nullptr,
       {}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.eax = 2; }, {}},
  };
  // The last case shows 66 applies to one instruction only: the second B8 loads just AX with 2,
  // over EAX 1.
  for (const Case& c : cases) run(c);
}

// ---- pushes and pops ------------------------------------------------------------------------------------

TEST_F(X86Test, PushesAndPops) {
  // Word pushes lower SP by 2 and dword pushes by 4. 8F computes its operand after the pop: for 67
  // 8F 04 24, ESP FFF2 plus ESP gives 0x1FFE4, kept as FFE4 in DS.
  const Case cases[] = {
      {"50 pushes AX", {0x50, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0xFFEE; }, {{SS_BASE + 0xFFEE, {0xA4, 0xA3}}}},
      {"66 50 pushes EAX", {0x66, 0x50, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0xFFEC; }, {{SS_BASE + 0xFFEC, {0xA4, 0xA3, 0xA2, 0xA1}}}},
      {"54 pushes the SP of before the push", {0x54, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0xFFEE; }, {{SS_BASE + 0xFFEE, {0xF0, 0xFF}}}},
      {"66 54 pushes the ESP of before the push", {0x66, 0x54, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0xFFEC; }, {{SS_BASE + 0xFFEC, {0xF0, 0xFF, 0, 0}}}},
      {"5B pops BX", {0x5B, CB}, nullptr, {{SS_BASE + 0xFFF0, {0x42, 0x43}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // The word at SS:FFF0 is 42 43, giving 0x4342, and SP rises by 2.
         r.ebx = 0x4342;
         r.esp = 0xFFF2;
       },
       {}},
      {"5C leaves the popped value in SP", {0x5C, CB}, nullptr, {{SS_BASE + 0xFFF0, {0x34, 0x12}}},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.esp = 0x1234; }, {}},
      {"66 5C leaves the popped dword in ESP", {0x66, 0x5C, CB}, nullptr,
       {{SS_BASE + 0xFFF0, {0x34, 0x12, 0x02, 0x00}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0x21234; }, {}},
      {"54 5C leave SP as it was", {0x54, 0x5C, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr,
       {{SS_BASE + 0xFFEE, {0xF0, 0xFF}}}},
      {"pops fill each register", {0x58, 0x59, 0x5A, 0x5D, 0x5E, 0x5F, CB}, nullptr,
       {{SS_BASE + 0xFFF0, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // Six pops from FFF0 leave SP at FFFC. BP, SI and DI had zero upper halves, so they
         // become exactly 4, 5 and 6.
         r.eax = 0xA1A20001;
         r.ecx = 0xC1C20002;
         r.edx = 0xD1D20003;
         r.ebp = 4;
         r.esi = 5;
         r.edi = 6;
         r.esp = 0xFFFC;
       },
       {}},
      {"a push at SP 0 wraps to FFFE", {0x53, CB}, [](EmulatedRegisters& r) { r.esp = 0x70000; }, {},
       X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.esp = 0x7FFFE; }, {{SS_BASE + 0xFFFE, {0x00, 0x01}}}},
      {"a dword push and pop across the top of the segment read back the same",
       {0x66, 0x51, 0x66, 0x5A, CB}, [](EmulatedRegisters& r) { r.esp = 2; }, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // ESP 2 minus 4 wraps to FFFE. The four bytes run on past the segment's end, to 0x3FFFE
         // through 0x40001, and the pop reads those same bytes, so EDX gets ECX and ESP is back at
         // 2.
         r.esp = 2;
         r.edx = 0xC1C2C3C4;
       },
       {{SS_BASE + 0xFFFE, {0xC4, 0xC3, 0xC2, 0xC1}}}},
      {"a pop at FFFE wraps SP to 0", {0x5E, CB}, [](EmulatedRegisters& r) { r.esp = 0xFFFE; },
       {{SS_BASE + 0xFFFE, {0x99, 0x88}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // The pop reads 99 88 at FFFE, and SP wraps from FFFE + 2 to 0.
         r.esp = 0;
         r.esi = 0x8899;
       },
       {}},
      {"68 pushes an immediate word", {0x68, 0x34, 0x12, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0xFFEE; }, {{SS_BASE + 0xFFEE, {0x34, 0x12}}}},
      {"66 68 pushes an immediate dword", {0x66, 0x68, 0x78, 0x56, 0x34, 0x12, CB}, nullptr, {}, X86_FAR_RETURN,
       0, [](EmulatedRegisters& r) { r.esp = 0xFFEC; }, {{SS_BASE + 0xFFEC, {0x78, 0x56, 0x34, 0x12}}}},
      {"6A sign-extends to a word", {0x6A, 0xFE, 0x6A, 0x05, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0xFFEC; }, {{SS_BASE + 0xFFEC, {0x05, 0x00, 0xFE, 0xFF}}}},
      {"66 6A still pushes a word", {0x66, 0x6A, 0x80, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0xFFEE; }, {{SS_BASE + 0xFFEE, {0x80, 0xFF}}}},
      {"FF pushes a memory word", {0xFF, 0x37, CB}, nullptr, {{DS_BASE + 0x100, {0x21, 0x43}}}, X86_FAR_RETURN,
       0, [](EmulatedRegisters& r) { r.esp = 0xFFEE; }, {{SS_BASE + 0xFFEE, {0x21, 0x43}}}},
      {"FF ignores the reg field", {0xFF, 0x07, CB}, nullptr, {{DS_BASE + 0x100, {0x21, 0x43}}}, X86_FAR_RETURN,
       0, [](EmulatedRegisters& r) { r.esp = 0xFFEE; }, {{SS_BASE + 0xFFEE, {0x21, 0x43}}}},
      {"66 FF pushes a memory dword through an override", {0x66, 0x26, 0xFF, 0x37, CB}, nullptr,
       {{ES_BASE + 0x100, {1, 2, 3, 4}}}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.esp = 0xFFEC; },
       {{SS_BASE + 0xFFEC, {1, 2, 3, 4}}}},
      {"FF mod 3 pushes a register", {0xFF, 0xF1, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0xFFEE; }, {{SS_BASE + 0xFFEE, {0xC4, 0xC3}}}},
      {"8F pops into memory", {0x8F, 0x07, CB}, nullptr, {{SS_BASE + 0xFFF0, {0x55, 0x66}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0xFFF2; }, {{DS_BASE + 0x100, {0x55, 0x66}}}},
      {"8F ignores the reg field and honours an override", {0x64, 0x8F, 0x0F, CB}, nullptr,
       {{SS_BASE + 0xFFF0, {0x55, 0x66}}}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.esp = 0xFFF2; },
       {{FS_BASE + 0x100, {0x55, 0x66}}}},
      {"66 8F mod 3 pops a dword register", {0x66, 0x8F, 0xC6, CB}, nullptr, {{SS_BASE + 0xFFF0, {1, 2, 3, 4}}},
       X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // Mod 3 rm 6 with 66 names ESI, which takes the popped dword whole, and ESP rises by 4.
         r.esp = 0xFFF4;
         r.esi = 0x04030201;
       },
       {}},
      {"8F addresses its operand with the SP after the pop", {0x67, 0x8F, 0x04, 0x24, CB}, nullptr,
       {{SS_BASE + 0xFFF0, {0x77, 0x88}}}, X86_FAR_RETURN, 0, [](EmulatedRegisters& r) { r.esp = 0xFFF2; },
       {{DS_BASE + 0xFFE4, {0x77, 0x88}}}},
      {"06 0E 16 1E push ES CS SS DS", {0x06, 0x0E, 0x16, 0x1E, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0xFFE8; },
       {{SS_BASE + 0xFFE8, {0x00, 0x40, 0x00, 0x30, 0x00, 0x10, 0x00, 0x50}}}},
      {"66 with a segment push still pushes a word", {0x66, 0x1E, CB}, nullptr, {}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) { r.esp = 0xFFEE; }, {{SS_BASE + 0xFFEE, {0x00, 0x40}}}},
      {"0E 1F: DS addresses the code segment", {0x0E, 0x1F, 0xA0, 0x00, 0x00, CB}, nullptr, {}, X86_FAR_RETURN,
       0,
       [](EmulatedRegisters& r) {
         // 0E pushes CS 0x1000 and 1F pops it into DS, so A0 0000 reads the first code byte, 0E.
         // SP ends where it began, but the pushed word stays at SS:FFEE.
         r.ds = 0x1000;
         r.eax = 0xA1A2A30E;
       },
       {{SS_BASE + 0xFFEE, {0x00, 0x10}}}},
      {"07 pops ES and moves its base", {0x07, 0x26, 0xA0, 0x00, 0x00, CB}, nullptr,
       {{SS_BASE + 0xFFF0, {0x00, 0x02}}, {0x2000, {0x5E}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // ES gets 0x200 (base 0x2000), so 26 A0 0000 reads the 5E placed there.
         r.es = 0x200;
         r.esp = 0xFFF2;
         r.eax = 0xA1A2A35E;
       },
       {}},
      {"17 pops SS: the next push goes to the new stack", {0x17, 0x50, CB}, nullptr,
       {{SS_BASE + 0xFFF0, {0x00, 0x20}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // The pop raises SP to FFF2 in the old stack, and the push lowers it to FFF0 in the new
         // one, at 0x2FFF0.
         r.ss = 0x2000;
         r.esp = 0xFFF0;
       },
       {{0x20000 + 0xFFF0, {0xA4, 0xA3}}}},
      {"0F A0 0F A9: push FS, pop GS moves the GS base", {0x0F, 0xA0, 0x0F, 0xA9, 0x65, 0xA0, 0x00, 0x00, CB},
       nullptr, {{FS_BASE, {0x64}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // FS 0x6000 goes through the stack into GS, so 65 A0 reads byte 0 of 0x60000. SP comes
         // back to FFF0, but the word stays in memory.
         r.gs = 0x6000;
         r.eax = 0xA1A2A364;
       },
       {{SS_BASE + 0xFFEE, {0x00, 0x60}}}},
      {"0F A8 0F A1: push GS, pop FS moves the FS base", {0x0F, 0xA8, 0x0F, 0xA1, 0x64, 0xA0, 0x00, 0x00, CB},
       nullptr, {{GS_BASE, {0x65}}}, X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // Same round trip as above, the other way: GS 0x7000 ends in FS, and 64 A0 reads byte 0
         // of 0x70000.
         r.fs = 0x7000;
         r.eax = 0xA1A2A365;
       },
       {{SS_BASE + 0xFFEE, {0x00, 0x70}}}},
  };
  // Pushes always go through SS and are never moved by a segment prefix.
  for (const Case& c : cases) run(c);
}

// ---- the ends of a run ----------------------------------------------------------------------------------

TEST_F(X86Test, EndsOfARun) {
  // CA ends a run just as CB does, and neither changes SP. A 0 byte where the next instruction
  // would start ends the run with X86_ZERO_BYTE. Memory is zero after the code, so B0 07 stops
  // there. The very first byte is decoded as an opcode even when it is 0.
  const Case cases[] = {
      {"CA ends the run without popping", {0xCA, 0x04, 0x00}, nullptr, {}, X86_FAR_RETURN, 0, nullptr, {}},
      {"CB ends the run at once", {0xCB, 0x90}, nullptr, {}, X86_FAR_RETURN, 0, nullptr, {}},
      {"90 is unknown", {0x90, CB}, nullptr, {}, X86_UNKNOWN_OPCODE, 0x90, nullptr, {}},
      {"8D is unknown", {0x8D, 0x07, CB}, nullptr, {}, X86_UNKNOWN_OPCODE, 0x8D, nullptr, {}},
      {"0F 05 names its second byte", {0x0F, 0x05, CB}, nullptr, {}, X86_UNKNOWN_OPCODE, 0x05, nullptr, {}},
      {"an instruction after an unknown one does not run", {0xB0, 0x01, 0xF4, 0xB0, 0x02, CB}, nullptr, {},
       X86_UNKNOWN_OPCODE, 0xF4, [](EmulatedRegisters& r) { r.eax = 0xA1A2A301; }, {}},
      {"a 0 byte after an instruction ends the run", {0xB0, 0x07}, nullptr, {}, X86_ZERO_BYTE, 0,
       [](EmulatedRegisters& r) { r.eax = 0xA1A2A307; }, {}},
      {"the first instruction is not tested for a 0 byte", {0x00, 0x00}, nullptr, {}, X86_UNKNOWN_OPCODE, 0x00,
       nullptr, {}},
      {"INT 21 does nothing", {0xCD, 0x21, CB}, nullptr, {}, X86_FAR_RETURN, 0, nullptr, {}},
      {"INT 33 function 0 answers a two-button driver", {0xB8, 0x00, 0x00, 0xCD, 0x33, CB}, nullptr, {},
       X86_FAR_RETURN, 0,
       [](EmulatedRegisters& r) {
         // INT 33 function 0 (AX 0) sets AX to FFFF and BX to 2. The upper halves keep their
         // values.
         r.eax = 0xA1A2FFFF;
         r.ebx = 2;
       },
       {}},
  };
  // In the unknown-opcode cases, every instruction before the unknown one has already taken
  // effect.
  for (const Case& c : cases) run(c);
}

// Each code array is 19 bytes long, so it fills memory exactly to its end.
TEST_F(X86Test, CodeThatRunsOffTheEndOfMemoryStopsWithoutEffect) {
  // Code at FFFF:FFF0 (emulated 0x10FFE0) has 19 bytes before the end.
  auto at_end = [](EmulatedRegisters& r) {
    // FFFF:FFF0 is 0xFFFF0 + 0xFFF0 = 0x10FFE0.
    r.cs = 0xFFFF;
    r.ip = 0xFFF0;
  };
  const Case cases[] = {
      {"an immediate cut off by the end", {0xB0, 1, 0xB0, 2, 0xB0, 3, 0xB0, 4, 0xB0, 5, 0xB0, 6, 0xB0, 7, 0xB0, 8,
                                           0xB0, 9, 0xB0},
       at_end, {}, X86_END_OF_MEMORY, 0, [](EmulatedRegisters& r) {
         // Nine B0 pairs take 18 bytes. The tenth B0 lacks its immediate, so AL keeps 09 from the
         // last complete instruction.
         r.cs = 0xFFFF;
         r.ip = 0xFFF0;
         r.eax = 0xA1A2A309;
       },
       {}},
      {"a store whose immediate is cut off writes nothing",
       {0xB0, 1, 0xB0, 2, 0xB0, 3, 0xB0, 4, 0xB0, 5, 0xB0, 6, 0xB0, 7, 0xB0, 8, 0xC7, 0x07, 0x34}, at_end, {},
       X86_END_OF_MEMORY, 0,
       [](EmulatedRegisters& r) {
         // After eight B0 pairs, C7 07 has just one of its two immediate bytes, so nothing is
         // stored and AL holds 08.
         r.cs = 0xFFFF;
         r.ip = 0xFFF0;
         r.eax = 0xA1A2A308;
       },
       {}},
      {"a pop whose operand is cut off leaves SP",
       {0xB0, 1, 0xB0, 2, 0xB0, 3, 0xB0, 4, 0xB0, 5, 0xB0, 6, 0xB0, 7, 0xB0, 8, 0xB0, 9, 0x8F}, at_end, {},
       X86_END_OF_MEMORY, 0,
       [](EmulatedRegisters& r) {
         // 8F is the last byte, with no ModR/M byte after it, so no pop happens and SP keeps FFF0.
         r.cs = 0xFFFF;
         r.ip = 0xFFF0;
         r.eax = 0xA1A2A309;
       },
       {}},
      {"prefixes up to the end", {0xB0, 1, 0xB0, 2, 0xB0, 3, 0xB0, 4, 0xB0, 5, 0xB0, 6, 0xB0, 7, 0x66, 0x26, 0x2E,
                                  0x36, 0x3E},
       at_end, {}, X86_END_OF_MEMORY, 0,
       [](EmulatedRegisters& r) {
         // A run of prefixes that reaches the end is cut off like any other instruction.
         r.cs = 0xFFFF;
         r.ip = 0xFFF0;
         r.eax = 0xA1A2A307;
       },
       {}},
      {"code that ends exactly at the end of memory", {0xB0, 1, 0xB0, 2, 0xB0, 3, 0xB0, 4, 0xB0, 5, 0xB0, 6,
                                                        0xB0, 7, 0xB0, 8, 0xB0, 9, 0x50},
       at_end, {}, X86_END_OF_MEMORY, 0,
       [](EmulatedRegisters& r) {
         // The final 50 fits and runs, pushing AX A309. Only the fetch after it reaches past the
         // end, which gives X86_END_OF_MEMORY and not X86_ZERO_BYTE.
         r.cs = 0xFFFF;
         r.ip = 0xFFF0;
         r.eax = 0xA1A2A309;
         r.esp = 0xFFEE;
       },
       {{SS_BASE + 0xFFEE, {0x09, 0xA3}}}},
  };
  // Every case keeps IP at FFF0 in the registers.
  for (const Case& c : cases) run(c);
}

// ---- the statement ---------------------------------------------------------------------------------------

TEST_F(X86Test, CallSetsUpRegistersAndStackAndReturnsAtTheFarReturn) {
  // This segment becomes CS. The call with (0, 0) in the next test gives the default segment 0x50.
  cmem_segment_set(0x2000, 1);
  const uint8_t code[] = {0xB8, 0x34, 0x12, 0xCB};
  // Offset 0x0100 in segment 0x2000.
  memory_put(0x20000 + 0x0100, code, sizeof code);
  // The expected EBX below is 0, so the call clears this 0x55 rather than passing it to the code.
  emulated_registers.ebx = 0x55;
  // 0x10100 keeps only 0x0100, which becomes IP.
  machine_code_call(0, 0x10100);  // only the low 16 bits count
  // Every field not set here must be zero after the call: the call starts the code from these
  // registers alone.
  EmulatedRegisters expected{};
  expected.eax = 0x1234;
  expected.cs = 0x2000;
  expected.ip = 0x0100;
  // SS FFFF with SP FFFC: the two words of the far return address, both FFFF, sit at 0x10FFEC and
  // 0x10FFEE.
  expected.ss = 0xFFFF;
  expected.esp = 0xFFFC;
  expected.ds = 0x50;
  EXPECT_EQ(describe(emulated_registers), describe(expected));
  EXPECT_EQ(memory_word(0xFFFF0 + 0xFFFC), 0xFFFFu);
  EXPECT_EQ(memory_word(0xFFFF0 + 0xFFFE), 0xFFFFu);
}

TEST_F(X86Test, CallPushesArgumentsFirstOneHighest) {
  cmem_segment_set(0, 0);  // the default segment 0x50
  // 89 E0 is mod 3, reg 4 (SP), rm 0 (AX), so AX records SP as the code sees it.
  const uint8_t code[] = {0x89, 0xE0, 0xCB};  // mov ax, sp
  memory_put(0x500 + 0x10, code, sizeof code);
  x86_argument_table[0] = 1;
  x86_argument_table[1] = 2;
  // Argument 0 goes to FFFE and argument 1 to FFFC. The return address takes FFFA and FFF8, so SP
  // is FFF8.
  machine_code_call(2, 0x10);
  EXPECT_EQ(emulated_registers.eax, 0xFFF8u);
  EXPECT_EQ(emulated_registers.cs, 0x50);
  const uint32_t stack = 0xFFFF0;
  EXPECT_EQ(memory_word(stack + 0xFFFE), 1u);
  EXPECT_EQ(memory_word(stack + 0xFFFC), 2u);
  EXPECT_EQ(memory_word(stack + 0xFFF8), 0xFFFFu);
  EXPECT_EQ(memory_word(stack + 0xFFFA), 0xFFFFu);
}

TEST_F(X86Test, CallRunsEvenWhileAnErrorIsPending) {
  error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  const uint8_t code[] = {0xB0, 0x42, 0xCB};
  memory_put(0x500, code, sizeof code);
  // The call runs and its code loads AL although error_pending is set. The port tests show port
  // accesses doing nothing in that state.
  machine_code_call(0, 0);
  EXPECT_EQ(emulated_registers.eax, 0x42u);
}

TEST_F(X86Test, CallWithANegativeOrHugeCountStaysInsideTheStackSegment) {
  const uint8_t code[] = {0x89, 0xE0, 0xCB};
  memory_put(0x500, code, sizeof code);
  // A negative count pushes no arguments: only the return address, so SP is FFFC.
  machine_code_call(-5, 0);
  EXPECT_EQ(emulated_registers.eax, 0xFFFCu);
  // Each argument word holds its own index, so its position on the stack shows which one landed
  // there.
  for (int32_t i = 0; i < X86_ARGUMENT_CAPACITY; ++i) x86_argument_table[i] = uint16_t(i);
  // Argument i lands at FFFE - 2i. Argument 32767 lands at offset 0, and the return address then
  // wraps to FFFE and FFFC.
  machine_code_call(1 << 30, 0);
  // 32768 words fill the whole 64 KB segment; the return address wraps below.
  EXPECT_EQ(emulated_registers.eax, 0xFFFCu);
  const uint32_t stack = 0xFFFF0;
  // Argument 0 was 0 at FFFE. The return address's FFFF replaced it.
  EXPECT_EQ(memory_word(stack + 0xFFFE), 0xFFFFu);  // the return address overwrote word 0
  EXPECT_EQ(memory_word(stack + 0x0000), 32767u);
}

// The exits end the process: checked in a child process with the real exit.
TEST_F(X86Test, UnknownOpcodeShowsTheBoxAndExitsWith86) {
  // One code and the dialog text it must produce in the child process.
  struct ExitCase {
    std::vector<uint8_t> code;
    // A regular expression matched against the child's stderr, where the fake dialogs echo the
    // box.
    const char* box;
  };
  const ExitCase cases[] = {
      {{0x90}, "BOX\\[X86 Error\\|Unknown Opcode \\(90\\)\\]"},
      {{0xB0, 0x01, 0x0F, 0x05}, "BOX\\[X86 Error\\|Unknown Opcode \\(05\\)\\]"},
      {{0x8C, 0xF8}, "BOX\\[X86 Error\\|Unknown Opcode \\(8C\\)\\]"},
      {{0xAB}, "BOX\\[X86 Error\\|Unknown Opcode \\(AB\\)\\]"},
  };
  for (const ExitCase& c : cases) {
    memory_put(0x500, c.code.data(), c.code.size());
    // If machine_code_call ever returned, the child would print "went on" and exit with 5, and the
    // test would fail. 8C F8 names segment 7 and reports 8C. B0 01 0F 05 reports the second byte
    // of the two-byte opcode.
    EXPECT_EXIT(
        {
          fake_dialogs_install();
          fake_dialogs_echo_to_stderr(true);
          machine_code_call(0, 0);
          fprintf(stderr, "went on\n");
          host_real_exit(5);
        },
        testing::ExitedWithCode(86), c.box);
  }
}

TEST_F(X86Test, ZeroByteAfterAnInstructionExitsWithTheFirstByteOfMemory) {
  // The exit code is taken from this byte. Expecting 42 rather than 0 shows where it comes from.
  conventional_memory.store(0, 42);
  // B0 01 runs, and the 0 byte after it ends the run.
  const uint8_t code[] = {0xB0, 0x01};  // followed by a 0 byte
  memory_put(0x500, code, sizeof code);
  EXPECT_EXIT(
      {
        machine_code_call(0, 0);
        fprintf(stderr, "went on\n");
        host_real_exit(5);
      },
      testing::ExitedWithCode(42), "");
}

TEST_F(X86Test, ExitsGoThroughTheHostExit) {
  // In-process: a fake exit records the code; host_exit then holds the thread,
  // so the statement runs on a thread of its own.
  static std::atomic<int> exit_code{-1};
  fake_dialogs_install();
  // TearDown's host_api_reset puts the real exit back.
  host_api.exit_process = [](int code) { exit_code = code; };
  const uint8_t code[] = {0x0F, 0x0B};
  memory_put(0x500, code, sizeof code);
  // Detached and never joined: the fake exit returns, and host_exit then holds this thread.
  std::thread([] { machine_code_call(0, 0); }).detach();
  // wait_until polls until the fake exit has recorded a code, or gives up, which stops the test.
  ASSERT_TRUE(wait_until([] { return exit_code.load() != -1; }));
  EXPECT_EQ(exit_code.load(), 86);
  std::vector<FakeBox> boxes = fake_dialogs_taken();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "X86 Error");
  EXPECT_EQ(boxes[0].text, "Unknown Opcode (0B)");
  // The box must be system-modal, with the title and text of the exit case.
  EXPECT_EQ(boxes[0].style, uint32_t(HOST_MB_SYSTEMMODAL));
}


// ---- other threads -----------------------------------------------------------------------------------

class X86Threads : public X86Test {};

// Machine code reads the BIOS tick count while another thread writes it, and
// copies it into the text memory while a third reads that (as the frame
// builder does): every access is a shared one (ThreadSanitizer reports any
// plain one), and an aligned word is loaded and stored whole, so each copy
// is a word that the writer stored.
TEST_F(X86Threads, CodeReadsBiosDataAndWritesVideoMemoryBesideOtherThreads) {
  // One copy per word of the 80 x 25 page, at offsets 0 through 3998.
  constexpr uint32_t copies = 2000;  // words of the 80 x 25 text page
  // DS 0x40 makes [006C] the emulated address 0x46C, the word the writer thread stores. ES becomes
  // B800.
  std::vector<uint8_t> code = {0x6A, 0x40, 0x1F,        // push 40; pop ds
                               0x68, 0x00, 0xB8, 0x07};  // push B800; pop es
  for (uint32_t k = 0; k < copies; ++k) {
    // Seven bytes per copy: A1 loads AX from [006C], and 26 A3 stores it at ES:2k, low byte first.
    // For k 300 the offset is 0x0258.
    const uint8_t at[] = {0xA1, 0x6C, 0x00,                                   // mov ax, [006C]
                          0x26, 0xA3, uint8_t(2 * k), uint8_t((2 * k) >> 8)};  // mov es:[2k], ax
    code.insert(code.end(), at, at + sizeof at);
  }
  code.push_back(CB);
  memory_put(0x500, code.data(), code.size());
  // The same 0x46C as DS 0x40 plus 0x6C, seen as 16-bit words, so each store writes the two bytes
  // together.
  const SharedMem<uint16_t> ticks = (conventional_memory + 0x46C).as<uint16_t>();
  const SharedMem<uint8_t> text = conventional_memory + CMEM_TEXT;

  std::atomic<bool> stop{false};
  // Stores words whose two bytes are equal, for example 0xA5A5 when i is 0x1A5. A copy with
  // unequal bytes can only come from a torn access.
  std::thread writer([&] {
    // Both bytes of every word alike: a torn load would show.
    for (uint32_t i = 1; !stop.load(); ++i) ticks.store(0, uint16_t((i & 0xFF) * 0x0101));
  });
  // Reads the first 4000 bytes of the text memory over and over, racing the machine code's stores.
  std::thread reader([&] {
    std::vector<uint8_t> seen(2 * copies);
    while (!stop.load()) shared_read(seen.data(), text, seen.size());
  });
  // Twenty calls of 2000 copies each give many chances for a store to meet the writer or the
  // reader.
  for (int round = 0; round < 20; ++round) {
    machine_code_call(0, 0);
    for (uint32_t k = 0; k < copies; ++k) {
      const uint32_t word = memory_word(CMEM_TEXT + 2 * k);
      // An untouched word is 0, whose halves are also equal, so only a copy with differing halves
      // fails.
      if ((word & 0xFF) != word >> 8) {
        ADD_FAILURE() << "round " << round << ", copy " << k << " holds " << std::hex << word;
        break;
      }
    }
  }
  // Both loops test stop before each pass, so they end and the joins return.
  stop.store(true);
  writer.join();
  reader.join();
}

}  // namespace
