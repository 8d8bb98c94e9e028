// The text/uri-list that a drag source hands over when files are dropped on
// the window.
//
// The first input byte chooses the check, the rest is its material.
//   - Even: the rest is the list as the source sent it. Every name is an
//     absolute path without a zero byte, there are no more names than
//     lines, and the drop answers for its names as the classic call does
//     (count, lengths, copies cut to the buffer and terminated).
//   - Odd: a list is written from the rest as a drag source writes one:
//     paths of any bytes but zero, each byte after the first "/" sent as
//     it is or as %XX in either case (where it must be: "%", CR, LF, a
//     blank or tab at the end, a second "/" right after "file:"), behind "file://", "file://localhost", "file:" or the
//     host's own name in any case, lines ended by CR LF, LF or CR, with
//     comments, blank lines and other URIs between them. The drop must hold
//     exactly those paths, in order.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "runtime/host/host_window.h"

namespace {

std::vector<std::string> names_of(const HostDrop* drop) {
  std::vector<std::string> names;
  const uint32_t n = host_drop_query_file(drop, 0xFFFFFFFFu, nullptr, 0);
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t length = host_drop_query_file(drop, i, nullptr, 0);
    std::string name(length + 1, '\x7f');
    FUZZ_CHECK(host_drop_query_file(drop, i, name.data(), length + 1) == length);
    FUZZ_CHECK(name[length] == '\0');
    name.resize(length);
    // A buffer too short for the name gets its start, terminated.
    if (length > 0) {
      std::string cut(length, '\x7f');
      FUZZ_CHECK(host_drop_query_file(drop, i, cut.data(), length) == length - 1);
      FUZZ_CHECK(cut.compare(0, length - 1, name, 0, length - 1) == 0 && cut[length - 1] == '\0');
    }
    names.push_back(name);
  }
  FUZZ_CHECK(host_drop_query_file(drop, n, nullptr, 0) == 0);
  return names;
}

void check_any_list(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  HostDrop* drop = host_drop_from_uri_list(text, size);
  FUZZ_CHECK(drop != nullptr);
  const std::vector<std::string> names = names_of(drop);
  size_t lines = 1;
  for (size_t i = 0; i < size; i++) lines += text[i] == '\n' || text[i] == '\r' || text[i] == '\0';
  FUZZ_CHECK(names.size() <= lines);
  for (const std::string& name : names) {
    FUZZ_CHECK(!name.empty() && name[0] == '/');
    FUZZ_CHECK(name.find('\0') == std::string::npos);
  }
  host_drop_finish(drop);
}

const char hex_upper[] = "0123456789ABCDEF";
const char hex_lower[] = "0123456789abcdef";

void check_written_list(FuzzReader& in) {
  char own[256] = {0};
  if (gethostname(own, sizeof own - 1) != 0) own[0] = 0;
  std::string text;
  std::vector<std::string> paths;
  static const char* const line_ends[] = {"\r\n", "\n", "\r"};
  while (in.left) {
    const uint32_t style = in.u8();
    const char* end = line_ends[(style >> 6) % 3];
    switch (style & 7) {
      case 0: text += std::string("# a comment ") + end; continue;
      case 1: text += std::string("  ") + end; continue;
      case 2: text += std::string("http://example.invalid/not/a/file") + end; continue;
      default: break;
    }
    std::string path = "/";
    const size_t length = in.u8() % 24;
    for (size_t i = 0; i < length && in.left; i++) {
      const char c = char(in.u8());
      if (c != '\0') path += c;
    }
    paths.push_back(path);
    std::string line;
    switch ((style >> 3) & 7) {
      case 0: line = "file://"; break;
      case 1: line = "file://localhost"; break;
      case 2: line = "FILE://LocalHost"; break;
      case 3: line = own[0] ? "file://" + std::string(own) : "file://"; break;
      default: line = "file:"; break;
    }
    const bool without_host = line == "file:";
    const uint32_t escape_bits = in.u8();
    for (size_t i = 0; i < path.size(); i++) {
      const char c = path[i];
      const bool at_end = i == path.size() - 1;
      const bool must = c == '%' || c == '\r' || c == '\n' || ((c == ' ' || c == '\t') && at_end) ||
                        // "file:" followed by "//" would name a host.
                        (without_host && i == 1 && c == '/');
      // The path's first "/" ends the host part: it is never escaped.
      if (i > 0 && (must || (escape_bits >> (i % 8) & 1))) {
        const char* hex = (escape_bits & 0x80) ? hex_lower : hex_upper;
        line += '%';
        line += hex[uint8_t(c) >> 4];
        line += hex[uint8_t(c) & 15];
      } else {
        line += c;
      }
    }
    text += ((style >> 2) & 1 ? " \t" : "") + line + end;
  }
  HostDrop* drop = host_drop_from_uri_list(text.data(), text.size());
  FUZZ_CHECK(names_of(drop) == paths);
  host_drop_finish(drop);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    FuzzReader in{data + 1, size - 1};
    check_written_list(in);
  } else {
    check_any_list(data + 1, size - 1);
  }
  return 0;
}
