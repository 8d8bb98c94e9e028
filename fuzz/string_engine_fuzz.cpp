// Drives the string engine with operation sequences taken from the input
// bytes and checks it against a std::string model after every step. Any
// disagreement, broken invariant or unexpected critical exit aborts.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_host.h"
#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "tests/core/string_engine_model.h"
#include "tests/support/runtime_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    runtime_reset();
    // The driver avoids every out-of-memory exit, so any box is a finding.
    host_api.message_box = fuzz_message_box;
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;

  // The first two bytes pick the storage sizes, from tiny to roomy.
  static const uint32_t blocks[] = {1, 4, 16, 64};
  static const uint32_t heaps[] = {1, 64, 256, 4096};
  static const uint32_t lists[] = {1, 2, 4, 32};
  static const uint32_t areas[] = {264, 512, 1024, 8192};
  StringEngineSizes sizes = {blocks[data[0] & 3],      uint32_t(1 + (data[0] >> 2 & 3)),
                             heaps[data[0] >> 4 & 3],   lists[data[0] >> 6 & 3],
                             lists[data[1] & 3],        areas[data[1] >> 2 & 3]};
  string_engine_init_sized(sizes);
  // Start-up reserves 8 bytes and makes two permanent strings with records:
  // the smallest area has no room for that.
  if ((data[1] & 0x10) && sizes.cmem_area >= 512) string_engine_startup_strings();

  string_model::Bytes in{data + 2, size - 2};
  string_model::Driver driver;
  if (const char* why = driver.run(in)) {
    fprintf(stderr, "string engine disagrees with the model: %s\n", why);
    abort();
  }
  return 0;
}
