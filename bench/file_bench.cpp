// File statements: line reads from a 10 MB text file against std::getline on
// the same file, and random-access records per second, put and get.
//
// Lines: the sequential line reader (file_line_input_sequential) reads byte
// by byte straight from the host, without a buffer of the runtime's own; the
// binary line reader (file_line_input_binary) reads 512-byte pieces. The
// argument is the line length: the time per byte should stay flat from short
// lines to 1 MB lines (no re-reading of a long line). std::getline reads the
// same file through a buffered stream. Counters: lines/s and bytes/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/field.h"
#include "runtime/files/file_record.h"
#include "runtime/files/file_statement.h"
#include "runtime/files/file_transfer.h"
#include "tests/support/runtime_setup.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int64_t kFileBytes = 10 * 1024 * 1024;

void runtime_ready() {
  static const bool ready = [] {
    runtime_reset();
    string_engine_startup_strings();
    return true;
  }();
  (void)ready;
}

// A file of about 10 MB of lines of line_length bytes plus CR LF.
const std::string& text_file(int64_t line_length) {
  static std::string path;
  static int64_t made_for = -1;
  if (made_for != line_length) {
    path = test_temp_dir() + "/lines.txt";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string line(size_t(line_length), 'x');
    for (int64_t i = 0; i < line_length; ++i) line[size_t(i)] = char('a' + i % 26);
    line += "\r\n";
    for (int64_t written = 0; written < kFileBytes; written += int64_t(line.size())) out << line;
    made_for = line_length;
  }
  return path;
}

void open_number_one(const std::string& path, int32_t mode, int64_t record_length = 0) {
  StringDescriptor* name = string_new_copy(path.data(), uint32_t(path.size()));
  file_open(name, mode, 0, 0, 1, record_length, record_length > 0);
  string_free(name);
}

void line_reads(benchmark::State& state, int32_t mode) {
  runtime_ready();
  const std::string& path = text_file(state.range(0));
  StringDescriptor* line = string_new(0, false);
  int64_t lines = 0, bytes = 0;
  for (auto _ : state) {
    error_state_reset();
    open_number_one(path, mode);
    for (;;) {
      file_line_input(1, line);
      if (error_pending) break;
      ++lines;
      bytes += line->length + 2;
    }
    error_state_reset();
    file_close(1, 1);
  }
  string_free(line);
  state.counters["lines/s"] = benchmark::Counter(double(lines), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}

void BM_LineInputSequential(benchmark::State& state) { line_reads(state, FILE_OPEN_INPUT); }
void BM_LineInputBinary(benchmark::State& state) { line_reads(state, FILE_OPEN_BINARY); }

void BM_StdGetline(benchmark::State& state) {
  const std::string& path = text_file(state.range(0));
  int64_t lines = 0, bytes = 0;
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      bytes += int64_t(line.size()) + 1;
    }
  }
  state.counters["lines/s"] = benchmark::Counter(double(lines), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}

// The sequential reader goes to the host for every byte, so its long-line
// runs are limited to keep the run time sensible.
BENCHMARK(BM_LineInputSequential)->Arg(80)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LineInputBinary)->Arg(80)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdGetline)->Arg(80)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Random-access records of 128 bytes: a string put or get at a random record
// of a 4096-record file, and the record put and get through the buffer.
void random_records(benchmark::State& state, bool put, bool strings) {
  runtime_ready();
  const std::string path = test_temp_dir() + "/records.dat";
  std::remove(path.c_str());
  error_state_reset();
  open_number_one(path, FILE_OPEN_RANDOM, 128);
  std::string value(100, 'v');
  ByteElement view = {reinterpret_cast<uint8_t*>(value.data()), int32_t(value.size())};
  for (int64_t r = 1; r <= 4096; ++r) file_put_string(1, r, &view, 1);
  StringDescriptor* target = string_new(0, false);
  uint64_t seed = 1;
  for (auto _ : state) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    const int64_t record = int64_t(seed >> 52) % 4096 + 1;
    if (strings && put) file_put_string(1, record, &view, 1);
    else if (strings) file_get_string(1, record, target, 1);
    else if (put) file_put_record(1, record, 1);
    else file_get_record(1, record, 1);
  }
  if (error_pending) state.SkipWithError("a transfer failed");
  string_free(target);
  file_close(1, 1);
  std::remove(path.c_str());
  state.counters["records/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RandomPutString(benchmark::State& state) { random_records(state, true, true); }
void BM_RandomGetString(benchmark::State& state) { random_records(state, false, true); }
void BM_RandomPutRecord(benchmark::State& state) { random_records(state, true, false); }
void BM_RandomGetRecord(benchmark::State& state) { random_records(state, false, false); }
BENCHMARK(BM_RandomPutString);
BENCHMARK(BM_RandomGetString);
BENCHMARK(BM_RandomPutRecord);
BENCHMARK(BM_RandomGetRecord);

}  // namespace
