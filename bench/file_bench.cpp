// File statements: line, character and number reads from a 20 MB file side
// by side with std::getline and C fgets on the same file in the same run, and
// random-access records per second, put and get.
//
// Lines: the sequential line reader (LINE INPUT on a file open for input) and
// the binary line reader (on a file open as binary) against std::getline and
// fgets. The argument is the line length without its CR LF: the time per
// byte should stay flat from short lines to 1 MB lines.
// Characters: INPUT$ of the argument's count of bytes from a sequential and
// from a binary file of 80-byte lines.
// Numbers: INPUT # of numbers (a double each) from a file of number fields.
// Counters: bytes/s, and lines/s, reads/s or numbers/s.
//
// OVR_FILE_BENCH_MB sets the file size in MB (20 by default); a small size
// lets a system-call count (strace -c -f) finish quickly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/number_read.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/field.h"
#include "runtime/files/file_input.h"
#include "runtime/files/file_record.h"
#include "runtime/files/file_statement.h"
#include "runtime/files/file_transfer.h"
#include "tests/support/runtime_setup.h"
#include "tests/support/temp_dir.h"

namespace {

int64_t file_bytes() {
  static const int64_t bytes = [] {
    const char* mb = std::getenv("OVR_FILE_BENCH_MB");
    const int64_t n = mb ? std::atoll(mb) : 20;
    return (n > 0 ? n : 20) * 1024 * 1024;
  }();
  return bytes;
}

void runtime_ready() {
  static const bool ready = [] {
    runtime_reset();
    string_engine_startup_strings();
    return true;
  }();
  (void)ready;
}

// A file in the program's own temporary folder, removed with it at the end.
std::string bench_path(const char* what) { return test_temp_dir() + "/" + what; }

// Writes about file_bytes() of line repeated, once per kind of content.
const std::string& repeated_file(const char* what, const std::string& kind, const std::string& line) {
  static std::string path, made_for;
  if (made_for != kind) {
    path = bench_path(what);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int64_t written = 0; written < file_bytes(); written += int64_t(line.size())) out << line;
    made_for = kind;
  }
  return path;
}

// A file of lines of line_length bytes plus CR LF.
const std::string& text_file(int64_t line_length) {
  std::string line(size_t(line_length), 'x');
  for (int64_t i = 0; i < line_length; ++i) line[size_t(i)] = char('a' + i % 26);
  line += "\r\n";
  return repeated_file("lines.txt", "lines " + std::to_string(line_length), line);
}

// A file of number fields separated by commas, blanks and line ends.
const std::string& number_file() {
  return repeated_file("numbers.txt", "numbers",
                       "12345, -0.5, 3.25E+2 ,&HFF, 987654321\r\n-42,7,1.5D-3, 100000, 0.001\r\n");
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

// fgets into a buffer that holds a whole line.
void BM_CFgets(benchmark::State& state) {
  const std::string& path = text_file(state.range(0));
  std::vector<char> buffer(size_t(state.range(0)) + 16);
  int64_t lines = 0, bytes = 0;
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      state.SkipWithError("cannot open the file");
      return;
    }
    while (std::fgets(buffer.data(), int(buffer.size()), f)) {
      ++lines;
      bytes += int64_t(std::strlen(buffer.data()));
    }
    std::fclose(f);
  }
  state.counters["lines/s"] = benchmark::Counter(double(lines), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_LineInputSequential)->Arg(80)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineInputBinary)->Arg(80)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdGetline)->Arg(80)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CFgets)->Arg(80)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// INPUT$ of the argument's count of bytes up to the end of the file.
void character_reads(benchmark::State& state, int32_t mode) {
  runtime_ready();
  const std::string& path = text_file(80);
  const int32_t count = int32_t(state.range(0));
  int64_t reads = 0, bytes = 0;
  for (auto _ : state) {
    error_state_reset();
    open_number_one(path, mode);
    // Up to the first short read (at the end of the file).
    for (int32_t got = count; got == count && !error_pending;) {
      StringDescriptor* s = input_chars(count, 1, 1);
      got = s->length;
      ++reads;
      bytes += got;
      string_free(s);
    }
    // A sequential read that finds fewer bytes than its count at the end
    // raises "Input past end of file".
    if (error_pending && error_pending != ERR_INPUT_PAST_END) state.SkipWithError("a read failed");
    error_state_reset();
    file_close(1, 1);
  }
  state.counters["reads/s"] = benchmark::Counter(double(reads), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}

void BM_InputCharsSequential(benchmark::State& state) { character_reads(state, FILE_OPEN_INPUT); }
void BM_InputCharsBinary(benchmark::State& state) { character_reads(state, FILE_OPEN_BINARY); }
BENCHMARK(BM_InputCharsSequential)->Arg(80)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputCharsBinary)->Arg(80)->Unit(benchmark::kMillisecond);

// INPUT # of numbers into a double up to the end of the file.
void BM_InputNumbers(benchmark::State& state) {
  runtime_ready();
  const std::string& path = number_file();
  int64_t numbers = 0, bytes = 0;
  for (auto _ : state) {
    error_state_reset();
    open_number_one(path, FILE_OPEN_INPUT);
    for (;;) {
      benchmark::DoNotOptimize(file_input_number(1, NUMBER_TYPE_FLOAT | 64));
      if (error_pending) break;
      ++numbers;
    }
    if (error_pending != ERR_INPUT_PAST_END) state.SkipWithError("a read failed");
    bytes += file_records[file_number_record(1)].position;
    error_state_reset();
    file_close(1, 1);
  }
  state.counters["numbers/s"] = benchmark::Counter(double(numbers), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_InputNumbers)->Unit(benchmark::kMillisecond);

// Random-access records of 128 bytes: a string put or get at a random record
// of a 4096-record file, and the record put and get through the buffer.
void random_records(benchmark::State& state, bool put, bool strings) {
  runtime_ready();
  const std::string path = bench_path("records.dat");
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
