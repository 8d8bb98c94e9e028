// The sequential file readers over arbitrary file contents.
//
// The first input byte chooses the readers, the rest is the file, opened for
// sequential input. With the top bit of the selector set, the file is read
// line by line and the lines must be those of a small reference model (the
// file ends at its first byte 26; CR LF, LF CR, CR and LF each end a line).
// Otherwise the readers (number, 64-bit number, string field, line,
// characters) take turns; checks:
//   - every read moves the file position forward, or ends at the end of the
//     file with error 62, so the walk ends after at most one read per byte;
//   - errors are only 6 and 62;
//   - the string engine stays consistent and no host file stays open.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "runtime/core/error.h"
#include "runtime/core/number_read.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/file_input.h"
#include "runtime/files/file_record.h"
#include "runtime/files/file_statement.h"
#include "runtime/host/host.h"
#include "runtime/host/host_file.h"
#include "tests/files/file_line_model.h"
#include "tests/support/runtime_setup.h"
#include "tests/support/temp_dir.h"

namespace {

std::string g_path;

[[noreturn]] void fail(const char* why, const std::string& file) {
  fprintf(stderr, "file readers: %s [%zu bytes]\n", why, file.size());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static const bool ready = [] {
    fuzz_runtime_start_small_strings();
    g_path = test_temp_dir() + "/file";
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t selector = input[0];
  const std::string file(reinterpret_cast<const char*>(input + 1), size - 1);
  FILE* f = fopen(g_path.c_str(), "wb");
  if (!f) return 0;
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);

  error_state_reset();
  StringDescriptor* name = string_new_copy(g_path.data(), uint32_t(g_path.size()));
  file_open(name, 3, 0, 0, 1, 0, 0);
  if (error_pending) fail("open failed", file);
  const int32_t index = file_number_record(1);
  StringDescriptor* target = string_new(0, false);
  const uint32_t mark = string_temp_count;

  if (selector & 0x80) {
    std::vector<std::string> lines;
    for (size_t n = 0; n <= file.size() + 1; ++n) {
      file_line_input(1, target);
      if (error_pending) break;
      lines.emplace_back(reinterpret_cast<const char*>(target->data), size_t(target->length));
    }
    if (error_pending != ERR_INPUT_PAST_END) fail("lines end without error 62", file);
    std::vector<std::string> expected;
    for (const auto& line : model_lines(file)) expected.push_back(line.first);
    if (lines != expected) fail("lines differ from the model", file);
  } else {
    for (int step = 0;; ++step) {
      if (step > int(file.size()) + 2) fail("the walk does not end", file);
      const int64_t before = file_records[index].position;
      switch ((selector + step) % 5) {
        case 0: file_input_number(1, NUMBER_TYPE_FLOAT | 64); break;
        case 1: file_input_int64(1); break;
        case 2: file_input_string(1, target); break;
        case 3: file_line_input(1, target); break;
        default: input_chars(1, 1, 1); break;
      }
      string_temps_release(mark, 0);
      const int32_t e = error_pending;
      if (e == ERR_INPUT_PAST_END) break;
      if (e != 0 && e != ERR_OVERFLOW) fail("unexpected error", file);
      error_state_reset();
      if (file_records[index].position <= before) fail("a read did not move on", file);
    }
  }
  error_state_reset();
  string_temps_release(mark, 0);
  string_free(target);
  file_close_all();
  if (host_file_open_count() != 0) fail("a host file stayed open", file);
  if (const char* why = string_engine_check()) fail(why, file);
  return 0;
}
