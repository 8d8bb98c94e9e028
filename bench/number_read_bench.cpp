// The text-to-number built-in against std::from_chars on the same random
// decimal texts.
//
// Texts: random values written with 1 to 17 significant digits, in the
// printf "%g" style (plain integers and fractions, and an exponent where %g
// uses one), magnitudes from 1e-10 to 1e10, signs mixed. The "long" set has
// 20 to 40 significant digits and magnitudes up to 1e+-300, where the reader
// must fall back to the C library's exact conversion.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/core/number_read.h"
#include "runtime/core/string_engine.h"
#include "tests/support/runtime_setup.h"

namespace {

constexpr size_t TEXT_COUNT = 4096;

const std::vector<std::string>& texts(int64_t set) {
  static std::vector<std::string> sets[2];
  std::vector<std::string>& out = sets[set];
  if (!out.empty()) return out;
  std::mt19937_64 rng(set ? 2 : 1);
  for (size_t i = 0; i < TEXT_COUNT; ++i) {
    char buf[128];
    if (set == 0) {
      const int digits = 1 + int(rng() % 17);
      const double mantissa = double(rng() >> 11) / double(uint64_t{1} << 53);
      const int exponent = int(rng() % 21) - 10;
      double v = mantissa * std::pow(10.0, exponent);
      if (rng() & 1) v = -v;
      snprintf(buf, sizeof buf, "%.*g", digits, v);
    } else {
      const int digits = 20 + int(rng() % 21);
      std::string s = (rng() & 1) ? "-" : "";
      s += char('1' + rng() % 9);
      s += '.';
      for (int k = 1; k < digits; ++k) s += char('0' + rng() % 10);
      s += "E" + std::to_string(int(rng() % 601) - 300);
      snprintf(buf, sizeof buf, "%s", s.c_str());
    }
    out.emplace_back(buf);
  }
  return out;
}

void BM_NumberParseText(benchmark::State& state) {
  runtime_reset();
  std::vector<StringDescriptor*> strings;
  for (const std::string& t : texts(state.range(0))) {
    StringDescriptor* s = string_new(0, false);
    string_assign(s, string_new_copy(t.data(), uint32_t(t.size())));
    strings.push_back(s);
  }
  size_t i = 0;
  for (auto _ : state) {
    long double v = number_parse_text(strings[i]);
    benchmark::DoNotOptimize(v);
    i = (i + 1) % strings.size();
  }
}
BENCHMARK(BM_NumberParseText)->Arg(0)->Arg(1);

template <typename T>
void BM_FromChars(benchmark::State& state) {
  const std::vector<std::string>& t = texts(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    T v{};
    const std::string& s = t[i];
    std::from_chars(s.data(), s.data() + s.size(), v);
    benchmark::DoNotOptimize(v);
    i = (i + 1) % t.size();
  }
}
BENCHMARK(BM_FromChars<double>)->Arg(0)->Arg(1);
BENCHMARK(BM_FromChars<long double>)->Arg(0)->Arg(1);

}  // namespace
