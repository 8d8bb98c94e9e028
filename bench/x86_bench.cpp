// Instructions per second of the x86 interpreter on a long straight run of
// supported instructions (moves of every kind, pushes and pops, prefixes,
// 16- and 32-bit address forms), against Unicorn running the same code in the
// same process: cold (a fresh engine, so its translation is included) and
// warm (the same engine again, its translations cached).
#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/legacy/x86_interpret.h"
#include "tests/support/runtime_setup.h"

namespace {

constexpr uint16_t CODE_SEGMENT = 0x1000;  // code from 0x10000
constexpr uint32_t CODE_START = CODE_SEGMENT * 16u;
constexpr uint32_t MAP_SIZE = 0x110000;
constexpr int RUN_INSTRUCTIONS = 100000;

// The straight run: groups of instructions cycled through, each leaving the
// stack balanced and the address registers (BX, SI, DI, BP, EBX, ESI) as they
// were; writes go through DS and SS only, far from the code.
struct Group {
  int instructions;
  std::vector<uint8_t> bytes;
};

const Group groups[] = {
    {1, {0xB8, 0x34, 0x12}},                          // mov ax, 1234
    {1, {0x66, 0xB9, 0x78, 0x56, 0x34, 0x12}},        // mov ecx, 12345678
    {1, {0x89, 0xC2}},                                // mov dx, ax
    {1, {0x88, 0xE1}},                                // mov cl, ah
    {1, {0x89, 0x07}},                                // mov [bx], ax
    {1, {0x8B, 0x0F}},                                // mov cx, [bx]
    {1, {0x89, 0x40, 0x10}},                          // mov [bx+si+10], ax
    {1, {0x8B, 0x56, 0xF0}},                          // mov dx, [bp-10]
    {1, {0x66, 0x89, 0x85, 0x00, 0x02}},              // mov [di+200], eax
    {1, {0xA1, 0x34, 0x12}},                          // mov ax, [1234]
    {1, {0xA3, 0x36, 0x12}},                          // mov [1236], ax
    {1, {0xC6, 0x07, 0x55}},                          // mov byte [bx], 55
    {1, {0xC7, 0x47, 0x02, 0x34, 0x12}},              // mov word [bx+2], 1234
    {2, {0x50, 0x59}},                                // push ax; pop cx
    {2, {0x66, 0x52, 0x66, 0x58}},                    // push edx; pop eax
    {2, {0x68, 0x11, 0x22, 0x5A}},                    // push 2211; pop dx
    {2, {0x6A, 0x7F, 0x58}},                          // push 7f; pop ax
    {2, {0x1E, 0x07}},                                // push ds; pop es
    {2, {0xFF, 0x37, 0x8F, 0x47, 0x04}},              // push [bx]; pop [bx+4]
    {1, {0x67, 0x8B, 0x04, 0x33}},                    // mov ax, [ebx+esi]
    {1, {0x66, 0x67, 0x89, 0x44, 0x73, 0x08}},        // mov [ebx+esi*2+8], eax
    {1, {0x26, 0x8B, 0x07}},                          // mov ax, es:[bx]
    {1, {0x8C, 0xD9}},                                // mov cx, ds
    {1, {0x36, 0x8A, 0x27}},                          // mov ah, ss:[bx]
    {1, {0xB2, 0x42}},                                // mov dl, 42
};

struct Program {
  std::vector<uint8_t> memory;  // the whole memory image with the code in place
  int instructions = 0;
  uint32_t end = 0;             // emulated address of the closing CB
};

const Program& program() {
  static Program p = [] {
    Program q;
    q.memory.assign(MAP_SIZE, 0);
    for (uint32_t a = 0; a < MAP_SIZE; ++a) q.memory[a] = uint8_t(a * 7 + 3);
    uint32_t at = CODE_START;
    size_t g = 0;
    while (q.instructions < RUN_INSTRUCTIONS) {
      const std::vector<uint8_t>& b = groups[g].bytes;
      memcpy(q.memory.data() + at, b.data(), b.size());
      at += uint32_t(b.size());
      q.instructions += groups[g].instructions;
      g = (g + 1) % (sizeof groups / sizeof groups[0]);
    }
    q.memory[at] = 0xCB;
    q.end = at;
    return q;
  }();
  return p;
}

EmulatedRegisters start_registers() {
  EmulatedRegisters r{};
  r.eax = 0x11112222;
  r.ebx = 0x1000;
  r.ecx = 0x33334444;
  r.edx = 0x55556666;
  r.esi = 0x20;
  r.edi = 0x40;
  r.ebp = 0x100;
  r.esp = 0x8000;
  r.cs = CODE_SEGMENT;
  r.ss = 0x9000;
  r.ds = 0x7000;
  r.es = 0x8000;
  r.fs = 0;
  r.gs = 0;
  r.ip = 0;
  return r;
}

void interpreter_load() {
  runtime_reset();
  shared_copy(conventional_memory, program().memory.data(), CMEM_SIZE);
}

void unicorn_registers(uc_engine* uc, const EmulatedRegisters& r) {
  const int gprs[8] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                       UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP};
  const uint32_t g[8] = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp};
  for (int n = 0; n < 8; ++n) uc_reg_write(uc, gprs[n], &g[n]);
  const int sregs[6] = {UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS};
  const uint16_t s[6] = {r.cs, r.ss, r.ds, r.es, r.fs, r.gs};
  for (int n = 0; n < 6; ++n) uc_reg_write(uc, sregs[n], &s[n]);
}

uc_engine* unicorn_new() {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK || uc_mem_map(uc, 0, MAP_SIZE, UC_PROT_ALL) != UC_ERR_OK) {
    fprintf(stderr, "Unicorn cannot be started\n");
    abort();
  }
  uc_mem_write(uc, 0, program().memory.data(), MAP_SIZE);
  return uc;
}

void unicorn_run(uc_engine* uc) {
  unicorn_registers(uc, start_registers());
  if (uc_emu_start(uc, CODE_START, program().end, 0, 0) != UC_ERR_OK) {
    fprintf(stderr, "Unicorn stopped early\n");
    abort();
  }
}

// Both machines must finish the run in the same state, or the figures
// compare different work.
void check_same_result() {
  static bool checked = false;
  if (checked) return;
  interpreter_load();
  emulated_registers = start_registers();
  if (x86_interpret() != X86_FAR_RETURN) {
    fprintf(stderr, "the interpreter did not reach the far return\n");
    abort();
  }
  uc_engine* uc = unicorn_new();
  unicorn_run(uc);
  uint32_t eax = 0, ecx = 0, edx = 0, esp = 0;
  uc_reg_read(uc, UC_X86_REG_EAX, &eax);
  uc_reg_read(uc, UC_X86_REG_ECX, &ecx);
  uc_reg_read(uc, UC_X86_REG_EDX, &edx);
  uc_reg_read(uc, UC_X86_REG_ESP, &esp);
  std::vector<uint8_t> theirs(MAP_SIZE);
  uc_mem_read(uc, 0, theirs.data(), MAP_SIZE);
  uc_close(uc);
  std::vector<uint8_t> ours(CMEM_SIZE);
  shared_read_by_writer(ours.data(), conventional_memory, CMEM_SIZE);
  const EmulatedRegisters& r = emulated_registers;
  if (eax != r.eax || ecx != r.ecx || edx != r.edx || esp != r.esp ||
      memcmp(theirs.data(), ours.data(), CMEM_SIZE) != 0) {
    fprintf(stderr, "the interpreter and Unicorn disagree on the benchmark run\n");
    abort();
  }
  checked = true;
}

void BM_X86Interpret(benchmark::State& state) {
  check_same_result();
  interpreter_load();
  for (auto _ : state) {
    emulated_registers = start_registers();
    benchmark::DoNotOptimize(x86_interpret());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * program().instructions);
}
BENCHMARK(BM_X86Interpret)->Unit(benchmark::kMicrosecond);

// A fresh engine per run: translating the code is part of the cost.
void BM_UnicornCold(benchmark::State& state) {
  check_same_result();
  for (auto _ : state) {
    state.PauseTiming();
    uc_engine* uc = unicorn_new();
    state.ResumeTiming();
    unicorn_run(uc);
    state.PauseTiming();
    uc_close(uc);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * program().instructions);
}
BENCHMARK(BM_UnicornCold)->Unit(benchmark::kMicrosecond);

// One engine, run once before timing: its translations are cached.
void BM_UnicornWarm(benchmark::State& state) {
  check_same_result();
  uc_engine* uc = unicorn_new();
  unicorn_run(uc);
  for (auto _ : state) unicorn_run(uc);
  uc_close(uc);
  state.SetItemsProcessed(int64_t(state.iterations()) * program().instructions);
}
BENCHMARK(BM_UnicornWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
