// The string-length header of random-access records, read from a file that
// any program may have written.
//
// Input: two bytes r, little-endian (the record length is r, so 0 and 1 are
// reached too, and so are the lengths from 32768 up whose strings need the
// long header), one byte of flags, then the file. Checks:
//   - the header decoder on a record of exactly r bytes (AddressSanitizer
//     sees any read past it) agrees with the header as the file format
//     defines it (2 bytes below 32768 with bit 15 clear, else bit 15 set,
//     15 low bits and a 48-bit high part; header and bytes fit the record),
//     and the encoder's header for that length decodes to the same length;
//   - the file opened for random access and read string by string, each
//     record given by number or taken from the current position (flag bits):
//     a record length of 1 or less is error 59; a record that fits gives
//     exactly its bytes, zero-filled past the end of the file, and moves on
//     by one record; one whose length does not fit is error 59 and leaves
//     the position at the record's start; past the end the string is empty;
//   - the walk ends, the string engine stays consistent and no host file
//     stays open.
// The encoder gives the 8-byte header only to strings of 32,768 bytes or
// more, which need a record of 32,776 bytes and an input of 32,779: far more
// than libFuzzer grows an input to by itself (4,096 without a longer seed).
// The seed long_header_whole_record holds one, a string of 32,790 bytes in a
// record of 32,800; it sets the run's length limit to its own size and its
// mutations keep that size, so the 8-byte encoding is checked from the first
// input on.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "fuzz/fuzz_input.h"
#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/file_record.h"
#include "runtime/files/file_statement.h"
#include "runtime/files/file_transfer.h"
#include "runtime/host/host.h"
#include "runtime/host/host_file.h"
#include "tests/support/runtime_setup.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int32_t ERR_BAD_RECORD_LENGTH = 59;
std::string g_path;

// The header as the file format defines it: false when it does not fit.
bool reference_header(const std::vector<uint8_t>& record, uint64_t* length, int32_t* header_size) {
  if (record.size() < 2) return false;
  const uint32_t first = record[0] | uint32_t(record[1]) << 8;
  if (first < 0x8000) {
    *length = first;
    *header_size = 2;
  } else {
    if (record.size() < 8) return false;
    uint64_t high = 0;
    for (int i = 7; i >= 2; --i) high = high << 8 | record[size_t(i)];
    *length = (first - 0x8000) | high << 15;
    *header_size = 8;
  }
  return *length <= record.size() - size_t(*header_size);
}

void check_decoder(const uint8_t* data, size_t size) {
  // A heap copy of exactly the record, so that a read past it is seen.
  uint8_t* record = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(record, data, size);
  uint64_t length = ~uint64_t{0};
  int32_t header = -1;
  const bool ok = file_string_header_decode(record, int64_t(size), &length, &header);
  uint64_t want_length = 0;
  int32_t want_header = 0;
  const bool want = reference_header(std::vector<uint8_t>(data, data + size), &want_length, &want_header);
  FUZZ_CHECK(ok == want);
  if (ok) {
    FUZZ_CHECK(length == want_length && header == want_header);
    uint8_t encoded[8];
    const int32_t n = file_string_header_encode(length, encoded);
    FUZZ_CHECK(n == (length < 32768 ? 2 : 8) && n <= header);
    std::vector<uint8_t> again(encoded, encoded + n);
    again.resize(size_t(n) + size_t(length));
    uint64_t back = 0;
    int32_t back_header = 0;
    FUZZ_CHECK(file_string_header_decode(again.data(), int64_t(again.size()), &back, &back_header));
    FUZZ_CHECK(back == length && back_header == n);
  }
  std::free(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static const bool ready = [] {
    fuzz_runtime_start_small_strings();
    g_path = test_temp_dir() + "/records";
    std::atexit([] { unlink(g_path.c_str()); });
    return true;
  }();
  (void)ready;
  FuzzReader in{input, size};
  const int64_t record_length = in.u16();
  const uint32_t flags = in.u8();
  const std::string file(reinterpret_cast<const char*>(in.p), in.left);
  check_decoder(in.p, size_t(record_length) < in.left ? size_t(record_length) : in.left);

  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);

  error_state_reset();
  StringDescriptor* name = string_new_copy(g_path.data(), uint32_t(g_path.size()));
  // A record length of 0 is not one the open statement takes: 1 then.
  const int64_t opened_length = record_length > 0 ? record_length : 1;
  file_open(name, FILE_OPEN_RANDOM, FILE_ACCESS_NONE, FILE_LOCK_NONE, 1, opened_length, 1);
  FUZZ_CHECK(error_pending == 0);
  const int32_t index = file_number_record(1);
  StringDescriptor* target = string_new(0, false);
  const uint32_t mark = string_temp_count;

  if (opened_length <= 1) {
    file_get_string(1, 0, target, 0);
    FUZZ_CHECK(error_pending == ERR_BAD_RECORD_LENGTH);
  } else {
    const int64_t records = (int64_t(file.size()) + opened_length - 1) / opened_length;
    int64_t record = 1;  // the record the current position is at
    for (int step = 0; record <= records; ++step) {
      FUZZ_CHECK(step <= 2 * records);
      // Flag bit 0: every record by number; bit 1: a record that did not
      // fit is read again by number before the walk moves past it.
      const bool given = (flags & 1) != 0;
      file_get_string(1, given ? record : 0, target, given ? 1 : 0);
      string_temps_release(mark, 0);

      std::vector<uint8_t> bytes(size_t(opened_length), 0);
      const size_t from = size_t((record - 1) * opened_length);
      const size_t n = std::min(file.size() - from, size_t(opened_length));
      std::memcpy(bytes.data(), file.data() + from, n);
      uint64_t length = 0;
      int32_t header = 0;
      const int64_t record_start = (record - 1) * opened_length;
      if (reference_header(bytes, &length, &header)) {
        FUZZ_CHECK(error_pending == 0);
        FUZZ_CHECK(uint64_t(target->length) == length);
        FUZZ_CHECK(std::memcmp(target->data, bytes.data() + header, size_t(length)) == 0);
        FUZZ_CHECK(file_records[index].position == record_start + opened_length);
        record++;
      } else {
        FUZZ_CHECK(error_pending == ERR_BAD_RECORD_LENGTH);
        FUZZ_CHECK(file_records[index].position == record_start);
        error_state_reset();
        if (!(flags & 2) || step % 2 == 1) {
          record++;
          file_seek_set(1, record);  // past the record that did not fit
          FUZZ_CHECK(error_pending == 0);
        }
      }
    }
    // Past the end: an empty string, no error, no move.
    const int64_t end = file_records[index].position;
    file_get_string(1, 0, target, 0);
    FUZZ_CHECK(error_pending == 0 && target->length == 0);
    FUZZ_CHECK(file_records[index].position == end);
  }
  error_state_reset();
  string_temps_release(mark, 0);
  string_free(target);
  file_close_all();
  FUZZ_CHECK(host_file_open_count() == 0);
  const char* why = string_engine_check();
  if (why) fprintf(stderr, "%s\n", why);
  FUZZ_CHECK(why == nullptr);
  return 0;
}
