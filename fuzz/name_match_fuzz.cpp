// The delete and listing pattern matcher over arbitrary patterns and names.
//
// The input is a pattern, a zero byte and a name (each cut at 256 bytes and
// at any further zero byte). Both lie in heap buffers of exactly their
// length and terminator, so AddressSanitizer reports a read past either.
// Checks:
//   - host_fs_wildcard_match answers as a plain recursive matcher of "*"
//     (any run, none too) and "?" (one character), where every other byte
//     stands for itself;
//   - host_fs_name_matches answers the same, or, for a pattern ending in
//     ".*" with something before it, as that something does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "runtime/host/host_fs.h"

namespace {

constexpr size_t TEXT_MAX = 256;

// The matcher by its definition, with each (pattern, name) position worked
// out once so that many stars stay cheap.
struct Oracle {
  const std::string& pattern;
  const std::string& name;
  std::vector<int8_t> known;  // -1 not yet, else the answer

  Oracle(const std::string& p, const std::string& n)
      : pattern(p), name(n), known((p.size() + 1) * (n.size() + 1), -1) {}

  bool match(size_t p, size_t n) {
    int8_t& k = known[p * (name.size() + 1) + n];
    if (k < 0) k = decide(p, n) ? 1 : 0;
    return k == 1;
  }

  bool decide(size_t p, size_t n) {
    if (p == pattern.size()) return n == name.size();
    if (pattern[p] == '*') return match(p + 1, n) || (n < name.size() && match(p, n + 1));
    if (n == name.size()) return false;
    return (pattern[p] == '?' || pattern[p] == name[n]) && match(p + 1, n + 1);
  }
};

bool oracle(const std::string& pattern, const std::string& name) { return Oracle(pattern, name).match(0, 0); }

char* heap_copy(const std::string& s) {
  char* buf = static_cast<char*>(malloc(s.size() + 1));
  memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  return buf;
}

void check(bool ok, const char* what, const std::string& pattern, const std::string& name) {
  if (ok) return;
  fprintf(stderr, "pattern [%s] name [%s]\n", pattern.c_str(), name.c_str());
  fuzz_check(false, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  std::string pattern = input.substr(0, split);
  std::string name = split == std::string::npos ? std::string() : input.substr(split + 1);
  name = name.substr(0, name.find('\0'));
  if (pattern.size() > TEXT_MAX) pattern.resize(TEXT_MAX);
  if (name.size() > TEXT_MAX) name.resize(TEXT_MAX);

  char* p = heap_copy(pattern);
  char* n = heap_copy(name);
  const bool plain = host_fs_wildcard_match(p, n);
  const bool with_extension_rule = host_fs_name_matches(p, n);
  free(p);
  free(n);

  const bool want = oracle(pattern, name);
  check(plain == want, "wildcard match differs from the recursive matcher", pattern, name);
  bool want_rule = want;
  const size_t length = pattern.size();
  if (!want_rule && length > 2 && pattern.compare(length - 2, 2, ".*") == 0)
    want_rule = oracle(pattern.substr(0, length - 2), name);
  check(with_extension_rule == want_rule, "name match differs from the recursive matcher with the .* rule",
        pattern, name);
  return 0;
}
