// The cost of one statement of the shape `v$ = "..." + w$ + "..."`: make
// temporaries from literals, concatenate, assign the result to a variable
// and release the statement's temporaries to the mark; against the same work
// on std::string.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "tests/support/runtime_setup.h"

namespace {

// Texts of the statement; the argument picks short (fits the small-string
// buffer of std::string) or long operands.
const char* prefix(int64_t n) { return n ? "The password you typed in just now, " : "Hi, "; }
const char* middle(int64_t n) { return n ? "which was read from the keyboard line editor," : "Ann"; }
const char* suffix(int64_t n) { return n ? " does not match the one that was expected." : "!"; }

void BM_StringEngineStatement(benchmark::State& state) {
  runtime_reset();
  string_engine_startup_strings();
  const char* a = prefix(state.range(0));
  const char* c = suffix(state.range(0));
  StringDescriptor* name = string_new(0, false);
  string_assign(name, string_new_literal(middle(state.range(0))));
  StringDescriptor* v = string_new(0, false);
  const uint32_t mark = string_temp_count;
  for (auto _ : state) {
    StringDescriptor* t = string_concat(string_new_literal(a), name);
    t = string_concat(t, string_new_literal(c));
    string_assign(v, t);
    string_temps_release(mark, 0);
    benchmark::DoNotOptimize(v->data);
  }
  state.counters["length"] = v->length;
}
BENCHMARK(BM_StringEngineStatement)->Arg(0)->Arg(1);

void BM_StdStringStatement(benchmark::State& state) {
  const char* a = prefix(state.range(0));
  const char* c = suffix(state.range(0));
  std::string name = middle(state.range(0));
  std::string v;
  for (auto _ : state) {
    v = std::string(a) + name + c;
    benchmark::DoNotOptimize(v.data());
  }
  state.counters["length"] = double(v.size());
}
BENCHMARK(BM_StdStringStatement)->Arg(0)->Arg(1);

}  // namespace
