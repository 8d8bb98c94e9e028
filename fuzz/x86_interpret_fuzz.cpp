// The x86 interpreter on arbitrary machine code and registers.
//
// Input: 2 bytes CS, 2 bytes IP, 2 bytes each of SS, DS, ES, FS, GS, 4 bytes
// each of the eight general registers, then the code placed at CS:IP (cut at
// the end of the memory). The conventional memory is an exact-size heap
// block, so AddressSanitizer reports any access past it. Every run must end
// with one of the outcomes, keep the code pointer inside the memory, never
// write IP back, and run off the end of memory only when the code reaches it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/display/window.h"
#include "runtime/legacy/x86_interpret.h"
#include "tests/support/runtime_setup.h"

namespace {

bool setup_done = false;

void setup() {
  runtime_reset();
  // The mouse interrupt's show and hide must not wait for a window.
  window_state.hidden = 1;
  setup_done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!setup_done) setup();
  error_state_reset();
  runtime_cmem_clear_alone();
  FuzzReader in{data, size};
  EmulatedRegisters r{};
  r.cs = uint16_t(in.take(2));
  r.ip = uint16_t(in.take(2));
  r.ss = uint16_t(in.take(2));
  r.ds = uint16_t(in.take(2));
  r.es = uint16_t(in.take(2));
  r.fs = uint16_t(in.take(2));
  r.gs = uint16_t(in.take(2));
  r.eax = in.take(4);
  r.ebx = in.take(4);
  r.ecx = in.take(4);
  r.edx = in.take(4);
  r.esi = in.take(4);
  r.edi = in.take(4);
  r.ebp = in.take(4);
  r.esp = in.take(4);
  uint32_t code_at = uint32_t(r.cs) * 16 + r.ip;
  size_t room = CMEM_SIZE - code_at;
  size_t code_size = in.left < room ? in.left : room;
  shared_copy(conventional_memory + code_at, in.p, code_size);

  emulated_registers = r;
  X86Outcome outcome = x86_interpret();
  FUZZ_CHECK(outcome == X86_FAR_RETURN || outcome == X86_ZERO_BYTE ||
             outcome == X86_UNKNOWN_OPCODE || outcome == X86_END_OF_MEMORY);
  FUZZ_CHECK(x86_state.code <= CMEM_SIZE);
  FUZZ_CHECK(x86_state.code >= code_at);
  FUZZ_CHECK(emulated_registers.ip == r.ip);
  // The code can only run off the end when it reaches the last bytes.
  if (outcome == X86_END_OF_MEMORY) FUZZ_CHECK(x86_state.code + 20 >= CMEM_SIZE);
  // A 0 byte ends a run only where one is.
  if (outcome == X86_ZERO_BYTE) FUZZ_CHECK(conventional_memory.load(x86_state.code) == 0);
  return 0;
}
