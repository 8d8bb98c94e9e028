// Bit-packed array access against a bit-by-bit model.
//
// Each record of the input is one operation on a fresh heap buffer that ends
// exactly at the last byte of the addressed element, so AddressSanitizer
// reports any access past the field. The buffer's bytes come from the input;
// after a put every byte must equal the model's, and both reads must agree
// with the model. Widths outside 1..64 must raise error 5 and touch nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "runtime/core/error.h"
#include "runtime/core/numeric.h"
#include "tests/support/runtime_setup.h"

namespace {

uint64_t model_get(const uint8_t* buf, int n, uint64_t index) {
  uint64_t v = 0;
  for (int b = 0; b < n; ++b) {
    uint64_t bit = index * n + b;
    v |= uint64_t((buf[bit / 8] >> (bit % 8)) & 1) << b;
  }
  return v;
}

void model_put(uint8_t* buf, int n, uint64_t index, uint64_t value) {
  for (int b = 0; b < n; ++b) {
    uint64_t bit = index * n + b;
    uint8_t m = uint8_t(1u << (bit % 8));
    buf[bit / 8] = ((value >> b) & 1) ? uint8_t(buf[bit / 8] | m) : uint8_t(buf[bit / 8] & ~m);
  }
}

int64_t model_signed(uint64_t v, int n) {
  if (n < 64 && ((v >> (n - 1)) & 1)) v |= ~uint64_t{0} << n;
  return static_cast<int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    runtime_reset();
    return true;
  }();
  (void)ready;
  FuzzReader in{data, size};
  while (in.left >= 4) {
    error_state_reset();
    int32_t n = static_cast<int32_t>(in.take(1)) % 72;  // 0 and 65..71 are invalid
    uint64_t index = in.take(2) % 600;
    uint8_t fill = static_cast<uint8_t>(in.take(1));
    uint64_t value = in.take(8);

    int width = (n >= 1 && n <= 64) ? n : 8;
    size_t bytes = static_cast<size_t>(((index + 1) * width + 7) / 8);
    uint8_t* buf = new uint8_t[bytes];
    for (size_t k = 0; k < bytes; ++k) buf[k] = static_cast<uint8_t>(fill * 37u + k * 11u);
    std::vector<uint8_t> model(buf, buf + bytes);

    bits_put(n, buf, static_cast<int64_t>(index), value);
    if (width != n) {
      FUZZ_CHECK(error_pending == ERR_ILLEGAL_FUNCTION_CALL);
      FUZZ_CHECK(std::memcmp(buf, model.data(), bytes) == 0);
      error_state_reset();
      FUZZ_CHECK(bits_get_unsigned(n, buf, static_cast<int64_t>(index)) == 0);
      FUZZ_CHECK(error_pending == ERR_ILLEGAL_FUNCTION_CALL);
      delete[] buf;
      continue;
    }
    model_put(model.data(), n, index, value);
    FUZZ_CHECK(!error_is_pending());
    FUZZ_CHECK(std::memcmp(buf, model.data(), bytes) == 0);
    uint64_t want = model_get(model.data(), n, index);
    FUZZ_CHECK(bits_get_unsigned(n, buf, static_cast<int64_t>(index)) == want);
    FUZZ_CHECK(bits_get_signed(n, buf, static_cast<int64_t>(index)) == model_signed(want, n));
    if (index > 0) {
      FUZZ_CHECK(bits_get_unsigned(n, buf, static_cast<int64_t>(index - 1)) ==
                 model_get(model.data(), n, index - 1));
    }
    FUZZ_CHECK(!error_is_pending());
    delete[] buf;
  }
  return 0;
}
