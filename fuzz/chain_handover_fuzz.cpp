// The start of a chaining hand-over file, written by the program that
// chained (or by anyone who put a file of that name in its place): the
// marker, the folder's length and the folder text, before the screen block.
//
// Input: three bytes k (little-endian, taken modulo 2^18), then the file's
// first bytes; the file goes on with k zero bytes, so that folder lengths far beyond the
// input are reached. The source hands the file out in pieces of the sizes
// asked for. Checks against the file's layout:
//   - n is the 32-bit little-endian number at byte 4, its bytes past the
//     file's end read as 0 (a negative n is 0);
//   - below CHAIN_FOLDER_MAX the folder is the file's n bytes from byte 8 up
//     to the first zero byte (what the file holds of them, when it is cut
//     short), else no folder;
//   - the source stands at byte 8 + n (the screen block) or at the file's
//     end, and the answer says which: true exactly when the file reaches
//     the screen block.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "runtime/files/chain.h"

namespace {

constexpr size_t CHAIN_ZEROS_MAX = 1 << 18;  // several times CHAIN_FOLDER_MAX

struct File {
  const uint8_t* bytes;
  size_t size;    // of bytes
  size_t zeros;   // after them
  size_t at;
  size_t reads;
};

int64_t file_read(void* context, uint8_t* buffer, int64_t count) {
  auto* f = static_cast<File*>(context);
  f->reads++;
  const size_t total = f->size + f->zeros;
  const size_t n = size_t(count) < total - f->at ? size_t(count) : total - f->at;
  const size_t real = f->at < f->size ? std::min(n, f->size - f->at) : 0;
  std::memcpy(buffer, f->bytes + f->at, real);
  std::memset(buffer + real, 0, n - real);
  f->at += n;
  return int64_t(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in{data, size};
  const size_t zeros = size_t(in.take(3)) % CHAIN_ZEROS_MAX;
  File file{in.p, in.left, zeros, 0, 0};
  const size_t total = file.size + file.zeros;
  auto byte_at = [&](size_t k) -> uint8_t { return k < file.size ? file.bytes[k] : 0; };

  std::string folder = "(left over)";
  const bool whole = chain_handover_head_read(ChainSource{file_read, &file}, &folder);

  int64_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | byte_at(4 + size_t(i));
  n = int32_t(uint32_t(n));
  if (n < 0) n = 0;
  std::string want;
  if (n < CHAIN_FOLDER_MAX) {
    for (size_t k = 8; k < 8 + size_t(n) && k < total && byte_at(k) != 0; k++) want += char(byte_at(k));
  }
  FUZZ_CHECK(folder == want);
  const size_t block = 8 + size_t(n);
  FUZZ_CHECK(whole == (total >= block));
  FUZZ_CHECK(file.at == (whole ? block : total));
  FUZZ_CHECK(file.reads <= 3 + size_t(n) / 4096 + 1);
  return 0;
}
