// The memory image loader on arbitrary files.
//
// Input: 2 bytes current segment, 1 flag byte, 4 bytes offset, then the file.
// Flags: bit 0 the offset is given; bit 1 the offset is the full 32-bit value
// (else its low 16 bits, signed when bit 2 is set); bit 3 appends 65,530
// bytes to the file, so that small inputs reach the 65,536-byte rule of a
// header length of 0 and the short-body paths of long lengths.
//
// The conventional memory is an exact-size heap block, so AddressSanitizer
// reports any access past it. After every load the whole memory must equal a
// model: a refused load (error 6, or 54 for a bad header) changes no byte; a
// load stores exactly the file bytes that the header's length (or the
// 65,536-byte rule) takes, at the header's place or the given offset, and
// raises 54 when fewer arrived. The file is closed and the temporary path
// consumed every time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "runtime/host/host_file.h"
#include "runtime/legacy/memory_image.h"
#include "tests/support/runtime_setup.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr size_t kPadding = 65530;

std::string g_path;
std::vector<uint8_t> g_reference;  // the memory before every load
std::vector<uint8_t> g_now;        // the memory after a load, read out of it

[[noreturn]] void fail(const char* why) {
  fprintf(stderr, "memory image load: %s\n", why);
  abort();
}

int fuzz_message_box(const char* text, const char* title, uint32_t) {
  fprintf(stderr, "unexpected box [%s] %s\n", title ? title : "", text ? text : "");
  abort();
}

uint32_t take_le(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) v |= uint32_t{p[k]} << (8 * k);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static const bool ready = [] {
    runtime_reset();
    host_api.message_box = fuzz_message_box;
    g_reference.resize(CMEM_SIZE);
    for (uint32_t a = 0; a < CMEM_SIZE; ++a) g_reference[a] = uint8_t(a * 7 + (a >> 8) * 13 + (a >> 16) * 5 + 1);
    shared_copy(conventional_memory, g_reference.data(), CMEM_SIZE);
    g_now.resize(CMEM_SIZE);
    g_path = test_temp_dir() + "/image";
    return true;
  }();
  (void)ready;
  if (size < 7) return 0;
  const uint16_t segment = uint16_t(take_le(input, 2));
  const uint8_t flags = input[2];
  const uint32_t raw = take_le(input + 3, 4);
  const int32_t given = flags & 1;
  const int64_t offset = (flags & 2) ? int64_t(int32_t(raw))
                         : (flags & 4) ? int64_t(int16_t(raw)) : int64_t(uint16_t(raw));
  std::vector<uint8_t> file(input + 7, input + size);
  if (flags & 8)
    for (size_t k = 0; k < kPadding; ++k) file.push_back(uint8_t(k * 3 + k / 251));

  FILE* f = fopen(g_path.c_str(), "wb");
  if (!f) return 0;
  if (!file.empty() && fwrite(file.data(), 1, file.size(), f) != file.size()) fail("cannot write the file");
  fclose(f);

  // The model.
  int32_t want_error = 0;
  uint64_t dest = 0;
  size_t stored = 0;
  if (given && (offset < -65536 || offset > 65535)) {
    want_error = ERR_OVERFLOW;
  } else if (file.size() < 7 || file[0] != 0xFD) {
    want_error = ERR_BAD_FILE_MODE;
  } else {
    const size_t follow = file.size() - 7;
    size_t length = take_le(&file[5], 2);
    if (length == 0) length = follow > 65535 ? 65536 : 0;
    dest = given ? uint64_t(segment) * 16 + uint16_t(offset)
                 : uint64_t(take_le(&file[1], 2)) * 16 + take_le(&file[3], 2);
    if (dest + length > CMEM_SIZE) {
      want_error = ERR_OVERFLOW;
    } else {
      stored = follow < length ? follow : length;
      if (stored < length) want_error = ERR_BAD_FILE_MODE;
    }
  }

  error_state_reset();
  cmem_segment_set(segment, 1);
  const uint32_t mark = string_temp_count;
  memory_image_load(string_new_copy(g_path.data(), uint32_t(g_path.size())), offset, given);
  const int32_t error = error_pending.load();
  error_state_reset();

  if (error != want_error) {
    fprintf(stderr, "error %d, model %d\n", error, want_error);
    fail("wrong error");
  }
  if (host_file_open_count() != 0) fail("the file stayed open");
  if (string_temp_count != mark) fail("the path was not consumed");
  if (const char* why = string_engine_check()) fail(why);
  shared_read_by_writer(g_now.data(), conventional_memory, CMEM_SIZE);
  if (stored && std::memcmp(g_now.data() + dest, file.data() + 7, stored) != 0)
    fail("the stored bytes differ from the file");
  if (std::memcmp(g_now.data(), g_reference.data(), size_t(dest)) != 0 ||
      std::memcmp(g_now.data() + dest + stored, g_reference.data() + dest + stored,
                  CMEM_SIZE - size_t(dest) - stored) != 0)
    fail("a byte outside the loaded range changed");
  if (stored) shared_copy(conventional_memory + dest, g_reference.data() + dest, stored);
  return 0;
}
