// Targets of the input statement for the tests of its field checks and of
// the line editor: entries 1..n (entry 0 unused, as the translated routine
// has them), numbers in 40 bytes filled with SENTINEL beforehand (an
// extended target occupies 32), strings as new permanent strings; and the
// check of a stored target against the value the C library reads from the
// expected text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/input_field.h"
#include "runtime/core/string_engine.h"
#include "tests/support/runtime_setup.h"

// Type codes of the tests.
constexpr TypeDescriptor STR = INPUT_TYPE_STRING;
constexpr TypeDescriptor LINE = INPUT_TYPE_STRING | INPUT_TYPE_WHOLE_LINE;
constexpr TypeDescriptor I8 = 8;
constexpr TypeDescriptor I16 = 16;
constexpr TypeDescriptor U16 = 16 | INPUT_TYPE_UNSIGNED;
constexpr TypeDescriptor I32 = 32;
constexpr TypeDescriptor U32 = 32 | INPUT_TYPE_UNSIGNED;
constexpr TypeDescriptor I64 = 64;
constexpr TypeDescriptor U64 = 64 | INPUT_TYPE_UNSIGNED;
constexpr TypeDescriptor W40 = 40;
constexpr TypeDescriptor SNG = INPUT_TYPE_FLOAT | 32;
constexpr TypeDescriptor DBL = INPUT_TYPE_FLOAT | 64;
constexpr TypeDescriptor EXT = INPUT_TYPE_FLOAT | 256;

constexpr uint8_t SENTINEL = 0xAB;

// Storage of one numeric target: 32 bytes, the size of an extended target,
// and room to see a store that runs past it.
struct alignas(16) Target {
  uint8_t bytes[40];
};

struct InputTargets {
  std::vector<void*> address;          // [1..n]
  std::vector<TypeDescriptor> type;    // [1..n]
  std::vector<Target> storage;         // [1..n], the numbers' bytes

  // Fresh targets of the given types.
  void make(const std::vector<TypeDescriptor>& types) {
    const size_t n = types.size();
    address.assign(n + 1, nullptr);
    type.assign(n + 1, 0);
    storage.assign(n + 1, Target{});
    for (size_t i = 1; i <= n; ++i) {
      type[i] = types[i - 1];
      std::memset(storage[i].bytes, SENTINEL, sizeof storage[i].bytes);
      address[i] = (type[i] & INPUT_TYPE_STRING) ? static_cast<void*>(string_new(0, false))
                                                 : static_cast<void*>(storage[i].bytes);
    }
  }

  StringDescriptor* str(int i) const { return static_cast<StringDescriptor*>(address[size_t(i)]); }

  // Target i against its expected text: strings byte for byte, numbers with
  // the value the library reads from the text.
  void expect(int i, const char* expect) const {
    SCOPED_TRACE("target " + std::to_string(i));
    TypeDescriptor t = type[size_t(i)];
    const uint8_t* b = storage[size_t(i)].bytes;
    uint32_t size = t & INPUT_TYPE_SIZE_MASK;
    if (t & INPUT_TYPE_STRING) {
      EXPECT_EQ(string_text(str(i)), expect);
    } else if ((t & INPUT_TYPE_FLOAT) && size == 32) {
      float v;
      std::memcpy(&v, b, 4);
      EXPECT_EQ(v, strtof(expect, nullptr));
    } else if ((t & INPUT_TYPE_FLOAT) && size == 64) {
      double v;
      std::memcpy(&v, b, 8);
      EXPECT_EQ(v, strtod(expect, nullptr));
    } else if (t & INPUT_TYPE_FLOAT) {
      long double v;
      std::memcpy(&v, b, sizeof v);
      EXPECT_EQ(v, static_cast<long double>(strtod(expect, nullptr)));
    } else {
      uint64_t raw = 0;
      for (uint32_t k = 0; k < size / 8; ++k) raw |= uint64_t(b[k]) << (8 * k);
      if (t & INPUT_TYPE_UNSIGNED) {
        EXPECT_EQ(raw, strtoull(expect, nullptr, 10));
      } else {
        int shift = 64 - int(size);
        int64_t v = shift ? int64_t(raw << shift) >> shift : int64_t(raw);
        EXPECT_EQ(v, strtoll(expect, nullptr, 10));
      }
      // Nothing is written beyond the target's size / 8 bytes.
      EXPECT_EQ(b[size / 8], SENTINEL);
    }
  }
};
