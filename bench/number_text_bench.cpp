// The cost of turning a number into its text as a statement does: make the
// temporary and release the statement's temporaries to the mark; against
// std::to_chars on the same values, both its shortest form and the scientific
// form with the digit count of the runtime's text (which is what the runtime
// builds on).
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <random>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/number_text.h"
#include "runtime/core/string_engine.h"
#include "tests/support/runtime_setup.h"

namespace {

constexpr size_t VALUE_COUNT = 4096;  // a power of two

// Values of every size a program shows: whole numbers, short decimals and
// full-precision fractions, from 10^-30 to 10^30, both signs.
const std::vector<double>& bench_doubles() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(42);
    std::vector<double> v(VALUE_COUNT);
    for (double& d : v) {
      switch (rng() % 3) {
        case 0: d = double(int64_t(rng() % 2000001) - 1000000); break;
        case 1: d = double(int64_t(rng() % 2000001) - 1000000) / 1000.0; break;
        default:
          d = std::ldexp(double(rng() >> 11), -53) * std::pow(10.0, double(int(rng() % 61) - 30));
          if (rng() & 1) d = -d;
      }
    }
    return v;
  }();
  return values;
}

const std::vector<float>& bench_singles() {
  static const std::vector<float> values = [] {
    std::vector<float> v;
    for (double d : bench_doubles()) v.push_back(float(d));
    return v;
  }();
  return values;
}

// The runtime's text of each value, released after every call as a statement
// releases its temporaries.
template <typename T, StringDescriptor* (*to_text)(T)>
void bench_number_str(benchmark::State& state, const std::vector<T>& values) {
  runtime_reset();
  const uint32_t mark = string_temp_count;
  size_t i = 0;
  for (auto _ : state) {
    StringDescriptor* s = to_text(values[i++ & (VALUE_COUNT - 1)]);
    benchmark::DoNotOptimize(s->data);
    string_temps_release(mark, 0);
  }
}

// The library's text of each value: shortest (precision < 0) or in scientific
// form with that many decimals.
template <typename T>
void bench_to_chars(benchmark::State& state, const std::vector<T>& values, int precision) {
  char buf[40];
  size_t i = 0;
  for (auto _ : state) {
    T value = values[i++ & (VALUE_COUNT - 1)];
    auto r = precision < 0 ? std::to_chars(buf, buf + sizeof buf, value)
                           : std::to_chars(buf, buf + sizeof buf, double(value), std::chars_format::scientific,
                                           precision);
    benchmark::DoNotOptimize(r.ptr);
    benchmark::ClobberMemory();
  }
}

void BM_NumberStrDouble(benchmark::State& state) { bench_number_str<double, number_str_double>(state, bench_doubles()); }
BENCHMARK(BM_NumberStrDouble);
void BM_ToCharsDoubleShortest(benchmark::State& state) { bench_to_chars(state, bench_doubles(), -1); }
BENCHMARK(BM_ToCharsDoubleShortest);
void BM_ToCharsDouble16Digits(benchmark::State& state) { bench_to_chars(state, bench_doubles(), 15); }
BENCHMARK(BM_ToCharsDouble16Digits);
void BM_NumberStrSingle(benchmark::State& state) { bench_number_str<float, number_str_single>(state, bench_singles()); }
BENCHMARK(BM_NumberStrSingle);
void BM_ToCharsSingleShortest(benchmark::State& state) { bench_to_chars(state, bench_singles(), -1); }
BENCHMARK(BM_ToCharsSingleShortest);
void BM_ToCharsSingle7Digits(benchmark::State& state) { bench_to_chars(state, bench_singles(), 6); }
BENCHMARK(BM_ToCharsSingle7Digits);

}  // namespace
