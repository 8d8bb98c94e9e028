// Runs every byte-string reader (integers, IEEE, extended, bit fields and
// both MBF forms) on the input bytes and checks each result against a model
// written independently of the runtime's code.
//
// The argument is a fixed temporary over a heap copy of exactly the input's
// bytes, so AddressSanitizer reports any read past the string's end. A
// reader must give the model's value, or error 5 and 0 when the string is
// too short; it must consume its temporary; the MBF writers must give back
// the bytes they were read from where the format allows it. Any
// disagreement aborts.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/binary_convert.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "tests/support/runtime_setup.h"

namespace {

const uint8_t* in_data;
size_t in_size;

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "string_cv disagrees with the model: %s\n", what);
  abort();
}

// Nothing here may end the process: any box is a finding.
int fuzz_message_box(const char* text, const char* title, uint32_t) {
  fprintf(stderr, "unexpected box [%s] %s\n", title ? title : "", text ? text : "");
  abort();
}

// A fresh temporary argument over an exact-size copy of the input.
struct Arg {
  uint8_t* copy;
  StringDescriptor* s;
  Arg() {
    copy = new uint8_t[in_size ? in_size : 1];
    if (in_size) memcpy(copy, in_data, in_size);
    s = string_new_fixed(copy, uint32_t(in_size), true);
  }
  ~Arg() { delete[] copy; }
};

uint64_t model_le(size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= uint64_t(in_data[i]) << (8 * i);
  return v;
}

// Runs one reader on a fresh argument, which must be consumed.
template <typename T, typename F>
T run_reader(F reader) {
  error_state_reset();
  Arg arg;
  const uint32_t mark = string_temp_count - 1;
  T v = reader(arg.s);
  check(string_temp_count == mark, "the temporary argument was not consumed");
  return v;
}

// A reader of a plain number of sizeof(T) bytes: the input's first bytes, or
// 0 with error 5 when the input is shorter.
template <typename T, typename F>
void check_plain(F reader, const char* what) {
  const T v = run_reader<T>(reader);
  const bool ok = in_size >= sizeof(T);
  check(error_pending == (ok ? 0 : ERR_ILLEGAL_FUNCTION_CALL), what);
  uint64_t got = 0;
  memcpy(&got, &v, sizeof(T));
  check(got == (ok ? model_le(sizeof(T)) : 0), what);
}

void check_integers() {
  check_plain<uint8_t>(string_cv_int8, "int8");
  check_plain<uint8_t>(string_cv_uint8, "uint8");
  check_plain<int16_t>(string_cv_int16, "int16");
  check_plain<uint16_t>(string_cv_uint16, "uint16");
  check_plain<int32_t>(string_cv_int32, "int32");
  check_plain<uint32_t>(string_cv_uint32, "uint32");
  check_plain<int64_t>(string_cv_int64, "int64");
  check_plain<uint64_t>(string_cv_uint64, "uint64");
  check_plain<intptr_t>(string_cv_offset, "offset");
  check_plain<uintptr_t>(string_cv_uoffset, "uoffset");
  check_plain<float>(string_cv_single, "single");
  check_plain<double>(string_cv_double, "double");

  const long double x = run_reader<long double>(string_cv_float);
  if (in_size >= 32) {
    check(!error_is_pending(), "extended error");
    check(memcmp(&x, in_data, 10) == 0, "extended bytes");
  } else {
    check(error_pending == ERR_ILLEGAL_FUNCTION_CALL && x == 0.0L, "extended short");
  }
}

void check_bits() {
  // The width comes from the first byte: -4 .. 75, so invalid widths occur.
  const int32_t n = in_size ? int32_t(in_data[0] % 80) - 4 : 64;
  const bool valid = n >= 1 && n <= 64;
  const size_t need = valid ? size_t(n + 7) / 8 : 0;
  for (int sign = 0; sign < 2; sign++) {
    error_state_reset();
    Arg arg;
    const uint32_t mark = string_temp_count - 1;
    uint64_t v = sign ? uint64_t(string_cv_bits(n, arg.s)) : string_cv_ubits(n, arg.s);
    check(string_temp_count == mark, "bits: the temporary argument was not consumed");
    if (!valid || in_size < need) {
      check(error_pending == ERR_ILLEGAL_FUNCTION_CALL && v == 0, "bits: refused width or short string");
      continue;
    }
    check(!error_is_pending(), "bits: error");
    uint64_t want = 0;
    for (int32_t b = 0; b < n; b++) want |= uint64_t(in_data[b / 8] >> (b % 8) & 1) << b;
    if (sign && (want >> (n - 1) & 1))
      for (int32_t b = n; b < 64; b++) want |= uint64_t(1) << b;
    check(v == want, "bits: value");
    // Writing the value back gives the field's bytes with the spare bits clear.
    StringDescriptor* w = string_mk_ubits(n, v);
    check(w->length == int32_t(need), "bits: written length");
    for (int32_t b = 0; b < int32_t(need) * 8; b++) {
      const int bit = w->data[b / 8] >> (b % 8) & 1;
      check(bit == (b < n ? (in_data[b / 8] >> (b % 8) & 1) : 0), "bits: written bytes");
    }
  }
}

void check_mbf_single() {
  const float f = run_reader<float>(string_cv_single_mbf);
  if (in_size < 4) {
    check(error_pending == ERR_ILLEGAL_FUNCTION_CALL && std::bit_cast<uint32_t>(f) == 0, "mbf single short");
    return;
  }
  check(!error_is_pending(), "mbf single error");
  const uint32_t e = in_data[3];
  const uint32_t fraction = in_data[0] | uint32_t(in_data[1]) << 8 | uint32_t(in_data[2] & 0x7F) << 16;
  const bool negative = in_data[2] & 0x80;
  float want = 0.0f;
  if (e) {
    // Exact in long double, then one rounding to single.
    long double m = (1.0L + (long double)fraction / 8388608.0L);
    want = float(std::ldexp(m, int(e) - 129));
    if (negative) want = -want;
  }
  check(std::bit_cast<uint32_t>(f) == std::bit_cast<uint32_t>(want), "mbf single value");
  uint8_t back[4];
  check(ieee_single_to_mbf(f, back) == 0, "mbf single written back");
  if (e >= 3) check(memcmp(back, in_data, 4) == 0, "mbf single round trip");
  if (e == 0) check((back[0] | back[1] | back[2] | back[3]) == 0, "mbf single zero");
}

void check_mbf_double() {
  const double d = run_reader<double>(string_cv_double_mbf);
  if (in_size < 8) {
    check(error_pending == ERR_ILLEGAL_FUNCTION_CALL && d == 0.0, "mbf double short");
    return;
  }
  const uint32_t e = in_data[7];
  const uint64_t fraction = model_le(7) & ((uint64_t(1) << 55) - 1);
  if (e != 0 && (fraction & 7)) {
    check(error_pending == ERR_ILLEGAL_FUNCTION_CALL && d == 0.0, "mbf double lost bits");
    return;
  }
  check(!error_is_pending(), "mbf double error");
  double want = 0.0;
  if (e) {
    long double m = 1.0L + (long double)fraction / 36028797018963968.0L;  // 2^55
    want = double(std::ldexp(m, int(e) - 129));
    if (in_data[6] & 0x80) want = -want;
  }
  check(std::bit_cast<uint64_t>(d) == std::bit_cast<uint64_t>(want), "mbf double value");
  uint8_t back[8];
  check(ieee_double_to_mbf(d, back) == 0, "mbf double written back");
  if (e)
    check(memcmp(back, in_data, 8) == 0, "mbf double round trip");
  else
    for (uint8_t b : back) check(b == 0, "mbf double zero");
}

// The writers on the input taken as IEEE values.
void check_mbf_writers() {
  error_state_reset();
  if (in_size >= 4) {
    const uint32_t bits = uint32_t(model_le(4));
    const uint32_t field = bits >> 23 & 0xFF;
    StringDescriptor* s = string_mk_single_mbf(std::bit_cast<float>(bits));
    if (field >= 254) {
      check(s->length == 0 && error_pending == ERR_ILLEGAL_FUNCTION_CALL, "mbf single writer refusal");
    } else {
      check(s->length == 4 && !error_is_pending(), "mbf single writer");
      const uint32_t got = s->data[0] | uint32_t(s->data[1]) << 8 | uint32_t(s->data[2]) << 16 | uint32_t(s->data[3]) << 24;
      const uint32_t want = field == 0 ? 0 : (field + 2) << 24 | (bits >> 31) << 23 | (bits & 0x7FFFFF);
      check(got == want, "mbf single writer bytes");
    }
  }
  error_state_reset();
  if (in_size >= 8) {
    const uint64_t bits = model_le(8);
    const uint32_t field = uint32_t(bits >> 52 & 0x7FF);
    StringDescriptor* s = string_mk_double_mbf(std::bit_cast<double>(bits));
    const bool zero = (bits << 1) == 0;  // either sign
    if (field > 894 + 255 || (field < 894 && !zero)) {
      check(s->length == 0 && error_pending == ERR_ILLEGAL_FUNCTION_CALL, "mbf double writer refusal");
    } else {
      check(s->length == 8 && !error_is_pending(), "mbf double writer");
      uint64_t got = 0;
      for (int i = 0; i < 8; i++) got |= uint64_t(s->data[i]) << (8 * i);
      const uint64_t want =
          zero ? 0 : uint64_t(field - 894) << 56 | (bits >> 63) << 55 | (bits & ((uint64_t(1) << 52) - 1)) << 3;
      check(got == want, "mbf double writer bytes");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    runtime_reset();
    host_api.message_box = fuzz_message_box;
    return true;
  }();
  (void)ready;
  if (size > 64) size = 64;  // every reader looks at 32 bytes at most
  in_data = data;
  in_size = size;
  const uint32_t mark = string_temp_count;
  check_integers();
  check_bits();
  check_mbf_single();
  check_mbf_double();
  check_mbf_writers();
  string_temps_release(mark, 0);
  error_state_reset();
  if (const char* why = string_engine_check()) check(false, why);
  return 0;
}
