/*
 * Checks the runtime's conversions between numbers and binary strings: little-endian integers,
 * IEEE single, double and 32-byte extended, bit fields of 1 to 64 bits, and the four- and
 * eight-byte MBF forms, each through a string_mk_* writer and a string_cv_* reader. Writers return
 * new temporaries. Readers consume a temporary argument, ignore bytes past the ones they need, and
 * on a short string return zero with error 5 pending. While any error is pending, writers return
 * empty strings and readers return zero without consuming. A threaded test sends every single
 * pattern, or every 13th in slow builds, through MBF and back.
 */
#include "runtime/core/binary_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

// Whether this test program runs instrumented or unoptimised; the check of
// every single then strides instead (see below).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BINARY_TEST_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BINARY_TEST_SLOW_BUILD 1
#endif
#endif
#if !defined(BINARY_TEST_SLOW_BUILD) && !defined(NDEBUG)
// Builds without NDEBUG count as slow too, unless a sanitizer check above already set the flag.
#define BINARY_TEST_SLOW_BUILD 1
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Copies exactly length bytes of s. s is neither freed nor released here.
Bytes bytes_of(const StringDescriptor* s) { return Bytes(s->data, s->data + s->length); }

// The result is counted as a temporary, so a reader given it must consume it.
StringDescriptor* temp_of(const Bytes& b) { return string_new_copy(b.data(), uint32_t(b.size())); }

class BinaryConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from a reset runtime with fake dialogs and startup strings, so state from
    // an earlier test cannot leak in.
    runtime_reset();
    fake_dialogs_install();
    host_api.exit_process = unexpected_exit;
    string_engine_startup_strings();
  }
  void TearDown() override {
    // Temporaries left by the test are released first; string_engine_check then gives nullptr when
    // the engine is consistent, or a text saying why not.
    string_temps_release(1, 0);
    const char* why = string_engine_check();
    EXPECT_EQ(why, nullptr) << why;
    runtime_reset();
  }
  // Runs a reader on a temporary of b and checks that it was consumed.
  template <typename F>
  auto read(F reader, const Bytes& b) {
    // temp_of raises the count by one, so the count is back at mark only if the reader released
    // its argument, on success and on error alike.
    const uint32_t mark = string_temp_count;
    auto v = reader(temp_of(b));
    EXPECT_EQ(string_temp_count, mark) << "the temporary argument is consumed";
    return v;
  }
};

// ---- integers --------------------------------------------------------------------------------

TEST_F(BinaryConvert, IntegersWriteLittleEndianBytesAndReadBack) {
  // The reader is widened to int64_t so that one table holds every width. value is what the reader
  // returns, which is not always what was written.
  struct Case {
    const char* name;
    std::function<StringDescriptor*()> write;
    Bytes bytes;
    std::function<int64_t(StringDescriptor*)> read;
    int64_t value;  // what the reader gives for those bytes
  };
  // "int8 -56" writes the byte 0xC8, and string_cv_int8 reads that byte back as 200. The unsigned
  // and signed 64-bit rows show the byte order: 0x0102030405060708 is stored lowest byte first.
  const Case cases[] = {
      {"int8 -56", [] { return string_mk_int8(-56); }, {0xC8}, [](StringDescriptor* s) { return int64_t(string_cv_int8(s)); }, 200},
      {"uint8 200", [] { return string_mk_uint8(200); }, {0xC8}, [](StringDescriptor* s) { return int64_t(string_cv_uint8(s)); }, 200},
      {"int16 258", [] { return string_mk_int16(258); }, {2, 1}, [](StringDescriptor* s) { return int64_t(string_cv_int16(s)); }, 258},
      {"int16 -1", [] { return string_mk_int16(-1); }, {0xFF, 0xFF}, [](StringDescriptor* s) { return int64_t(string_cv_int16(s)); }, -1},
      {"uint16 65535", [] { return string_mk_uint16(65535); }, {0xFF, 0xFF}, [](StringDescriptor* s) { return int64_t(string_cv_uint16(s)); }, 65535},
      {"int32 min", [] { return string_mk_int32(INT32_MIN); }, {0, 0, 0, 0x80}, [](StringDescriptor* s) { return int64_t(string_cv_int32(s)); }, INT32_MIN},
      {"uint32", [] { return string_mk_uint32(0x80000001u); }, {1, 0, 0, 0x80}, [](StringDescriptor* s) { return int64_t(string_cv_uint32(s)); }, 0x80000001},
      {"int64", [] { return string_mk_int64(-2); }, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, [](StringDescriptor* s) { return string_cv_int64(s); }, -2},
      {"uint64", [] { return string_mk_uint64(0x0102030405060708u); }, {8, 7, 6, 5, 4, 3, 2, 1}, [](StringDescriptor* s) { return int64_t(string_cv_uint64(s)); }, 0x0102030405060708},
      {"offset", [] { return string_mk_offset(-3); }, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, [](StringDescriptor* s) { return int64_t(string_cv_offset(s)); }, -3},
      {"uoffset", [] { return string_mk_uoffset(0x1234); }, {0x34, 0x12, 0, 0, 0, 0, 0, 0}, [](StringDescriptor* s) { return int64_t(string_cv_uoffset(s)); }, 0x1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringDescriptor* s = c.write();
    EXPECT_TRUE(s->temporary);
    EXPECT_EQ(bytes_of(s), c.bytes);
    EXPECT_EQ(read(c.read, c.bytes), c.value);
    // Longer strings are accepted: the first bytes count.
    Bytes longer = c.bytes;
    longer.push_back(0x77);
    // The extra 0x77 after the needed bytes changes nothing.
    EXPECT_EQ(read(c.read, longer), c.value);
    EXPECT_EQ(error_pending.load(), 0);
    // One byte short: error 5 and 0, and the temporary is still consumed.
    Bytes shorter(c.bytes.begin(), c.bytes.end() - 1);
    // For the one-byte cases the shorter string is empty.
    EXPECT_EQ(read(c.read, shorter), 0);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    // Clears the error so the permanent-string read below does not take the pending-error path.
    error_state_reset();
    // A permanent argument is read, not consumed.
    StringDescriptor* v = string_new(uint32_t(c.bytes.size()), false);
    memcpy(v->data, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(c.read(v), c.value);
    EXPECT_EQ(bytes_of(v), c.bytes);
    string_free(v);
  }
}

TEST_F(BinaryConvert, IeeeBytesOfSingleDoubleAndExtended) {
  EXPECT_EQ(bytes_of(string_mk_single(1.0f)), (Bytes{0, 0, 0x80, 0x3F}));
  EXPECT_EQ(bytes_of(string_mk_double(-2.0)), (Bytes{0, 0, 0, 0, 0, 0, 0, 0xC0}));
  EXPECT_EQ(read(string_cv_single, Bytes{0, 0, 0xC0, 0x3F}), 1.5f);
  EXPECT_EQ(read(string_cv_double, Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), 1.0);

  // The extended string is 32 bytes. The 80-bit value sits in the first ten, and the rest stay
  // zero. -1.0 has the mantissa 0x8000000000000000 in bytes 0 to 7 and the sign and exponent
  // 0xBFFF in bytes 8 and 9.
  const long double x = -1.0L;
  Bytes want(32, 0);
  want[7] = 0x80;  // explicit integer bit of the 64-bit mantissa
  want[8] = 0xFF;
  want[9] = 0xBF;  // sign and exponent 0x3FFF
  EXPECT_EQ(bytes_of(string_mk_float(&x)), want);
  const long double third = 1.0L / 3.0L;
  StringDescriptor* s = string_mk_float(&third);
  EXPECT_EQ(string_cv_float(s), third);  // all 64 mantissa bits survive
  EXPECT_EQ(read(string_cv_float, want), -1.0L);
  // 31 bytes is one short of the 32 the reader needs.
  EXPECT_EQ(read(string_cv_float, Bytes(want.begin(), want.begin() + 31)), 0.0L);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

// ---- bit fields --------------------------------------------------------------------------------

TEST_F(BinaryConvert, BitFieldsMaskSignExtendAndUseWholeBytes) {
  // value is the input, which may have bits above the field. bytes holds ceil(n/8) bytes of the
  // value masked to n bits. For n = 3 and 0xFD the field is 0b101: 5 unsigned, and 5 - 8 = -3
  // signed, since bit 2 is set.
  struct Case {
    int32_t n;
    uint64_t value;
    Bytes bytes;
    int64_t as_signed;
    uint64_t as_unsigned;
  };
  const Case cases[] = {
      {1, 3, {1}, -1, 1},
      {3, 0xFD, {5}, -3, 5},
      {8, 0x17F, {0x7F}, 127, 127},
      {9, 0x1FF, {0xFF, 1}, -1, 511},
      {9, 0x0FF, {0xFF, 0}, 255, 255},
      {16, 0x12345678, {0x78, 0x56}, 0x5678, 0x5678},
      {63, ~uint64_t(0), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, -1, (uint64_t(1) << 63) - 1},
      {64, 0x8000000000000001u, {1, 0, 0, 0, 0, 0, 0, 0x80}, INT64_MIN + 1, 0x8000000000000001u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " bits of " << c.value);
    EXPECT_EQ(bytes_of(string_mk_ubits(c.n, c.value)), c.bytes);
    // The signed writer gives the same bytes, because only the low n bits are stored.
    EXPECT_EQ(bytes_of(string_mk_bits(c.n, int64_t(c.value))), c.bytes);
    // Bits above the field in the bytes read are masked away.
    Bytes dirty = c.bytes;
    // Sets every bit above the field in the last byte. For n = 3, 5 | 0xF8 gives 0xFD, and the
    // readers must still return 5 and -3. Widths that are a whole number of bytes have no spare
    // bits, so they are skipped.
    if (c.n % 8) dirty.back() = uint8_t(dirty.back() | (0xFF << (c.n % 8)));
    EXPECT_EQ(read([&](StringDescriptor* s) { return string_cv_ubits(c.n, s); }, dirty), c.as_unsigned);
    EXPECT_EQ(read([&](StringDescriptor* s) { return string_cv_bits(c.n, s); }, dirty), c.as_signed);
    EXPECT_EQ(error_pending.load(), 0);
    // Only fields of more than one byte are shortened, so the shorter string is never empty.
    if (c.bytes.size() > 1) {
      Bytes shorter(c.bytes.begin(), c.bytes.end() - 1);
      EXPECT_EQ(read([&](StringDescriptor* s) { return string_cv_bits(c.n, s); }, shorter), 0);
      EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
      error_state_reset();
    }
  }
}

TEST_F(BinaryConvert, BitFieldWidthsOutsideOneTo64AreRefused) {
  for (int32_t n : {0, -1, -8, 65, 72, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(n);
    // No string of a huge or negative length, no shift beyond the word.
    EXPECT_EQ(string_mk_bits(n, -1)->length, 0);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    error_state_reset();
    EXPECT_EQ(string_mk_ubits(n, 5)->length, 0);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    error_state_reset();
    // Sixteen bytes are enough for any legal width, so the refusal below comes from n alone and
    // not from a short string.
    Bytes many(16, 0xFF);
    EXPECT_EQ(read([&](StringDescriptor* s) { return string_cv_bits(n, s); }, many), 0);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    error_state_reset();
    EXPECT_EQ(read([&](StringDescriptor* s) { return string_cv_ubits(n, s); }, many), 0u);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
    error_state_reset();
  }
}

// ---- MBF, four bytes ---------------------------------------------------------------------------

TEST_F(BinaryConvert, SingleToMbfExamples) {
  struct Case {
    const char* name;
    float value;
    Bytes mbf;  // empty: cannot be converted (error 5)
  };
  // The MBF exponent byte is the IEEE exponent field plus 2. 1.0 has field 127 and byte 0x81, and
  // FLT_MIN has field 1 and byte 3. The sign moves to the top bit of byte 2. Field 254 would need
  // byte 256, so it is refused, as are infinities and NaN (field 255). Zeros and subnormals of
  // either sign become all zeros.
  const Case cases[] = {
      {"1.0", 1.0f, {0, 0, 0, 0x81}},
      {"-1.0", -1.0f, {0, 0, 0x80, 0x81}},
      {"0.75", 0.75f, {0, 0, 0x40, 0x80}},
      {"+0", 0.0f, {0, 0, 0, 0}},
      {"-0 is zero, not a tiny negative", -0.0f, {0, 0, 0, 0}},
      {"smallest subnormal", std::bit_cast<float>(0x00000001u), {0, 0, 0, 0}},
      {"largest negative subnormal", std::bit_cast<float>(0x807FFFFFu), {0, 0, 0, 0}},
      {"smallest normal", FLT_MIN, {0, 0, 0, 3}},
      {"largest convertible", std::bit_cast<float>(0x7EFFFFFFu), {0xFF, 0xFF, 0x7F, 0xFF}},
      {"exponent field 254", FLT_MAX, {}},
      {"infinity", std::numeric_limits<float>::infinity(), {}},
      {"minus infinity", -std::numeric_limits<float>::infinity(), {}},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused cases leave error 5 pending, and a pending error would turn the next writer call
    // into a no-op.
    error_state_reset();
    StringDescriptor* s = string_mk_single_mbf(c.value);
    EXPECT_TRUE(s->temporary);
    EXPECT_EQ(bytes_of(s), c.mbf);
    EXPECT_EQ(error_pending.load(), c.mbf.empty() ? ERR_ILLEGAL_FUNCTION_CALL : 0);
  }
}

TEST_F(BinaryConvert, MbfSingleReaderGivesTheNearestSingleForTheLowestExponents) {
  struct Case {
    const char* name;
    Bytes mbf;
    uint32_t ieee;
  };
  // Exponent byte 0 reads as +0 whatever the fraction. Bytes 2 and 1 fall below the IEEE normal
  // range, so the 24-bit significand is shifted right by 1 or 2 and rounded to nearest, ties to
  // even. With byte 2, 0xFFFFFF >> 1 leaves the odd 0x7FFFFF and a half, which rounds up to
  // 0x800000, the smallest normal. 0x800001 >> 1 leaves the even 0x400000 and stays there.
  const Case cases[] = {
      {"zero exponent with junk", {0xFF, 0xFF, 0xFF, 0}, 0x00000000},
      {"1.0", {0, 0, 0, 0x81}, 0x3F800000},
      {"-1.5", {0, 0, 0xC0, 0x81}, 0xBFC00000},
      {"exponent 3 is the smallest normal", {0, 0, 0, 3}, 0x00800000},
      {"2^-127", {0, 0, 0, 2}, 0x00400000},
      {"2^-128", {0, 0, 0, 1}, 0x00200000},
      {"-2^-128", {0, 0, 0x80, 1}, 0x80200000},
      {"quarter unit rounds down", {1, 0, 0, 1}, 0x00200000},
      {"three quarters round up", {3, 0, 0, 1}, 0x00200001},
      {"half unit ties to even, up", {0xFF, 0xFF, 0x7F, 2}, 0x00800000},
      {"half unit ties to even, down", {1, 0, 0, 2}, 0x00400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float f = read(string_cv_single_mbf, c.mbf);
    EXPECT_EQ(std::bit_cast<uint32_t>(f), c.ieee);
    EXPECT_EQ(error_pending.load(), 0);
  }
  // Three bytes are one short of four.
  EXPECT_EQ(read(string_cv_single_mbf, Bytes{0, 0, 0}), 0.0f);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

// Checks the patterns first, first + step, ... below end: IEEE -> MBF -> IEEE.
// Exponent fields 1..253 come back bit for bit; zeros and subnormals become
// MBF zero and read back as +0; fields 254 and 255 are refused. Returns the
// number of failures; the first one is described in *first_failure.
uint64_t mbf_single_round_trip_check(uint64_t first, uint64_t end, uint64_t step, std::string* first_failure) {
  uint64_t failures = 0;
  for (uint64_t pattern = first; pattern < end; pattern += step) {
    const uint32_t bits = uint32_t(pattern);
    // The 8-bit IEEE exponent field, which decides the expected outcome.
    const uint32_t field = bits >> 23 & 0xFF;
    uint8_t mbf[4];
    // Preset so that the failure text shows a defined value when no read-back took place.
    float back = 1.0f;
    const int32_t to = ieee_single_to_mbf(std::bit_cast<float>(bits), mbf);
    bool ok;
    // ieee_single_to_mbf returns 1 when it refuses a value and 0 when it converts one.
    if (field >= 254) {
      ok = to == 1;
    } else {
      const int32_t from = mbf_single_to_ieee(mbf, &back);
      // Field 0 covers ±0 and subnormals. They must come back as +0 and must have produced four
      // zero MBF bytes.
      const uint32_t want = field == 0 ? 0 : bits;
      ok = to == 0 && from == 0 && std::bit_cast<uint32_t>(back) == want &&
           (field != 0 || (mbf[0] | mbf[1] | mbf[2] | mbf[3]) == 0);
    }
    // Every failure is counted, but only the first one is described.
    if (!ok && failures++ == 0) {
      char text[96];
      snprintf(text, sizeof text, "pattern %08X: result %d, read back %08X", bits, to, std::bit_cast<uint32_t>(back));
      *first_failure = text;
    }
  }
  return failures;
}

// Every single pattern, split over the processors. Optimised builds check all
// 2^32 patterns (a few seconds); instrumented or unoptimised builds, where
// one pattern costs ten times as much, check every 13th pattern, and every
// sign and exponent with its edge fractions, in a few seconds too.
TEST(BinaryConvertMbfThreads, EverySingleRoundTripsThroughMbf) {
#ifdef BINARY_TEST_SLOW_BUILD
  const uint64_t step = 13;
#else
  const uint64_t step = 1;
#endif
  const auto started = std::chrono::steady_clock::now();
  const uint64_t total = uint64_t(1) << 32;
  // At most eight threads. hardware_concurrency may report 0, which the clamp turns into 1.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  // Each worker takes a slice that starts on a multiple of the step.
  const uint64_t slice = (total / workers + step - 1) / step * step;
  std::vector<uint64_t> failures(workers, 0);
  std::vector<std::string> first_failure(workers);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; w++) {
    // Each thread writes only its own failures[w] and first_failure[w], so the threads need no
    // lock. The vectors are read only after every join.
    threads.emplace_back([&, w] {
      const uint64_t first = w * slice;
      const uint64_t end = std::min(total, first + slice);
      // Rounding up can push a late slice's start to 2^32 or beyond. Such a worker has nothing to
      // check.
      if (first < end) failures[w] = mbf_single_round_trip_check(first, end, step, &first_failure[w]);
    });
  }
  for (std::thread& t : threads) t.join();

  std::string failure;
  uint64_t failed = 0;
  for (unsigned w = 0; w < workers; w++) {
    // Keeps the text from the lowest-numbered worker that failed.
    if (failures[w] && failure.empty()) failure = first_failure[w];
    failed += failures[w];
  }
  // These edge fractions are checked in every build, including the strided ones, for all 512
  // combinations of sign and exponent.
  for (uint32_t top = 0; top < 512; top++)  // sign and exponent
    for (uint32_t fraction : {0u, 1u, 2u, 0x400000u, 0x7FFFFEu, 0x7FFFFFu}) {
      uint64_t p = uint64_t(top) << 23 | fraction;
      failed += mbf_single_round_trip_check(p, p + 1, 1, &failure);
    }
  EXPECT_EQ(failed, 0u) << failure;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf("[ info ] checked every %llu. single pattern on %u threads in %.1f s\n",
         static_cast<unsigned long long>(step), workers, seconds);
}

// ---- MBF, eight bytes ----------------------------------------------------------------------------

TEST_F(BinaryConvert, DoubleToMbfExamples) {
  Bytes refused;
  struct Case {
    const char* name;
    double value;
    Bytes mbf;
  };
  // The exponent byte is the double's exponent field minus 894: 1.0 has field 1023 and byte 0x81.
  // The 52 fraction bits move up by 3 into 55 MBF bits, so 2^-52 shows as 8 in byte 0. Fields
  // below 894, other than zero, and fields above 1149 (byte 255) are refused. Field 894 gives byte
  // 0 and keeps its fraction and sign.
  const Case cases[] = {
      {"1.0", 1.0, {0, 0, 0, 0, 0, 0, 0, 0x81}},
      {"-1.0", -1.0, {0, 0, 0, 0, 0, 0, 0x80, 0x81}},
      {"1 + 2^-52", 1.0 + DBL_EPSILON, {8, 0, 0, 0, 0, 0, 0, 0x81}},
      {"+0", 0.0, Bytes(8, 0)},
      {"-0 is zero, not error 5", -0.0, Bytes(8, 0)},
      // Below the exponent byte's range: refused, not made zero.
      {"subnormal", std::bit_cast<double>(uint64_t(1)), refused},
      {"negative subnormal", -std::bit_cast<double>(uint64_t(0x000FFFFFFFFFFFFF)), refused},
      {"1e-300", 1e-300, refused},
      {"2^-130", std::ldexp(1.0, -130), refused},
      // Exponent byte 0 keeps the shifted fraction and the sign.
      {"1.5 x 2^-129, exponent byte 0", std::ldexp(1.5, -129), {0, 0, 0, 0, 0, 0, 0x40, 0}},
      {"-1.5 x 2^-129, exponent byte 0", -std::ldexp(1.5, -129), {0, 0, 0, 0, 0, 0, 0xC0, 0}},
      {"2^-128, exponent byte 1", std::ldexp(1.0, -128), {0, 0, 0, 0, 0, 0, 0, 1}},
      {"largest convertible", std::ldexp(2.0 - DBL_EPSILON, 126), {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF}},
      {"2^127", std::ldexp(1.0, 127), refused},
      {"DBL_MAX", DBL_MAX, refused},
      {"infinity", std::numeric_limits<double>::infinity(), refused},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error_state_reset();
    EXPECT_EQ(bytes_of(string_mk_double_mbf(c.value)), c.mbf);
    EXPECT_EQ(error_pending.load(), c.mbf.empty() ? ERR_ILLEGAL_FUNCTION_CALL : 0);
  }
}

TEST_F(BinaryConvert, MbfDoubleReaderRefusesLostFractionBits) {
  // 1.5 has only the top fraction bit set (0x40 in byte 6) with exponent byte 0x81.
  EXPECT_EQ(read(string_cv_double_mbf, Bytes{0, 0, 0, 0, 0, 0, 0x40, 0x81}), 1.5);
  // Exponent byte 0 reads as zero without an error, even though the writer keeps a fraction there.
  EXPECT_EQ(read(string_cv_double_mbf, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}), 0.0);
  EXPECT_EQ(error_pending.load(), 0);
  // The lowest three MBF fraction bits have no place in a double, so any of them set makes the
  // reader refuse the value.
  for (uint8_t low : {1, 2, 4, 7}) {
    SCOPED_TRACE(int(low));
    error_state_reset();
    EXPECT_EQ(read(string_cv_double_mbf, Bytes{low, 0, 0, 0, 0, 0, 0, 0x81}), 0.0);
    EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  }
  error_state_reset();
  // Seven bytes are one short of eight.
  EXPECT_EQ(read(string_cv_double_mbf, Bytes(7, 0)), 0.0);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

TEST_F(BinaryConvert, RandomDoublesRoundTripThroughMbf) {
  // A fixed seed makes every run draw the same patterns.
  std::mt19937_64 rng(1110);
  int converted = 0;
  for (int i = 0; i < 2000000; i++) {
    // Half the patterns with an exponent inside the MBF range, half anywhere.
    uint64_t bits = rng();
    // Odd iterations keep the sign and fraction but force the exponent field into 895..1149, the
    // range that converts to a nonzero exponent byte.
    if (i & 1) bits = (bits & 0x800FFFFFFFFFFFFFu) | uint64_t(895 + rng() % 255) << 52;
    const uint32_t field = uint32_t(bits >> 52 & 0x7FF);
    uint8_t mbf[8];
    double back = 1.0;
    const int32_t to = ieee_double_to_mbf(std::bit_cast<double>(bits), mbf);
    // Shifting out the sign bit makes both +0 and -0 count as zero.
    const bool zero = (bits << 1) == 0;
    if (field > 1149 || (field < 894 && !zero)) {
      ASSERT_EQ(to, 1) << std::hex << bits;
      continue;
    }
    ASSERT_EQ(to, 0) << std::hex << bits;
    ASSERT_EQ(mbf_double_to_ieee(mbf, &back), 0) << std::hex << bits;
    // Field 894 gives exponent byte 0, which reads back as +0, as zeros do. Every higher field
    // must come back bit for bit.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), field <= 894 ? 0 : bits) << std::hex << bits;
    converted += field > 894;
  }
  // Every odd iteration converts, so more than half of the two million draws must count.
  EXPECT_GT(converted, 1000000);

  // And the other way: MBF values with clear lowest bits come back exactly.
  for (int i = 0; i < 200000; i++) {
    // Clears the three bits that a double cannot hold, so that the reader accepts the pattern.
    uint64_t bits = rng() & ~uint64_t(7);
    // Exponent byte 0 reads as zero and would not round trip, so those patterns are skipped.
    if ((bits >> 56) == 0) continue;
    uint8_t mbf[8], again[8];
    for (int k = 0; k < 8; k++) mbf[k] = uint8_t(bits >> (8 * k));
    double v;
    ASSERT_EQ(mbf_double_to_ieee(mbf, &v), 0);
    ASSERT_EQ(ieee_double_to_mbf(v, again), 0);
    ASSERT_EQ(memcmp(mbf, again, 8), 0) << std::hex << bits;
  }

  // The string forms agree with the converters.
  for (int i = 0; i < 2000; i++) {
    // A 53-bit fraction in [0, 1) scaled by 2^-125 to 2^124. Values at the low end may fall to
    // exponent byte 0 or below.
    const double v = std::ldexp(double(rng() >> 11) / double(uint64_t(1) << 53), int(rng() % 250) - 125);
    const uint32_t mark = string_temp_count;
    StringDescriptor* s = string_mk_double_mbf(-v);
    ASSERT_EQ(s->length, 8);
    // -0.0 comes back as +0.0, so a zero v expects +0 instead of -v.
    ASSERT_EQ(std::bit_cast<uint64_t>(string_cv_double_mbf(s)), std::bit_cast<uint64_t>(v == 0 ? 0.0 : -v));
    ASSERT_EQ(string_temp_count, mark);
    ASSERT_EQ(error_pending.load(), 0);
  }
}

TEST_F(BinaryConvert, WritersAndReadersDoNothingWhileAnErrorIsPending) {
  // Every call below must return an empty string or zero, even with the out-of-range widths 99 and
  // 200, and must leave ERR_OVERFLOW as the pending error.
  error_raise(ERR_OVERFLOW);
  StringDescriptor* t = temp_of(Bytes{1, 2, 3, 4, 5, 6, 7, 0x81});
  EXPECT_EQ(string_mk_int32(7)->length, 0);
  EXPECT_EQ(string_mk_single_mbf(1.0f)->length, 0);
  EXPECT_EQ(string_mk_bits(99, 1)->length, 0);
  EXPECT_EQ(string_cv_int32(t), 0);
  EXPECT_EQ(string_cv_double_mbf(t), 0.0);
  EXPECT_EQ(string_cv_ubits(200, t), 0u);
  EXPECT_TRUE(t->temporary);  // not consumed
  EXPECT_EQ(t->length, 8);
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);
}

}  // namespace
