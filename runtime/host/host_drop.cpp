// Dropped files: the list of names a drop carries, and the list made from
// the text/uri-list a drag source hands over (see host_window.h).
#include "runtime/host/host_window.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

struct HostDrop {
  std::vector<std::string> names;
};

uint32_t host_drop_query_file(const HostDrop* drop, uint32_t index, char* buf, uint32_t capacity) {
  if (!drop) return 0;
  if (index == 0xFFFFFFFFu) return static_cast<uint32_t>(drop->names.size());
  if (index >= drop->names.size()) return 0;
  const std::string& name = drop->names[index];
  if (!buf) return static_cast<uint32_t>(name.size());
  if (capacity == 0) return 0;
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(name.size()), capacity - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = 0;
  return n;
}

void host_drop_finish(HostDrop* drop) { delete drop; }

HostDrop* host_drop_make(const char* const* names, uint32_t count) {
  HostDrop* drop = new HostDrop;
  for (uint32_t i = 0; i < count; i++) drop->names.emplace_back(names[i] ? names[i] : "");
  return drop;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One URI of the list as a local path; false when it names no local file.
bool uri_to_path(const std::string& uri, std::string* path) {
  if (uri.size() < 5 || strncasecmp(uri.c_str(), "file:", 5) != 0) return false;
  std::string rest = uri.substr(5);
  if (rest.compare(0, 2, "//") == 0) {
    size_t slash = rest.find('/', 2);
    if (slash == std::string::npos) return false;
    std::string host = rest.substr(2, slash - 2);
    if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0) {
      // Another machine's file is not ours to open, unless it names this one.
      char own[256] = {0};
      if (gethostname(own, sizeof own - 1) != 0 || strcasecmp(host.c_str(), own) != 0) return false;
    }
    rest = rest.substr(slash);
  }
  if (rest.empty() || rest[0] != '/') return false;
  std::string out;
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (c == '%' && i + 2 < rest.size()) {
      int h = hex_value(rest[i + 1]), l = hex_value(rest[i + 2]);
      if (h >= 0 && l >= 0) {
        char d = static_cast<char>(h * 16 + l);
        if (d == 0) return false;  // a zero byte cannot be part of a path
        out.push_back(d);
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  *path = out;
  return true;
}

}  // namespace

HostDrop* host_drop_from_uri_list(const char* text, size_t length) {
  HostDrop* drop = new HostDrop;
  size_t i = 0;
  while (i < length) {
    size_t end = i;
    while (end < length && text[end] != '\n' && text[end] != '\r' && text[end] != 0) end++;
    std::string line(text + i, end - i);
    while (end < length && (text[end] == '\n' || text[end] == '\r' || text[end] == 0)) end++;
    i = end;
    // Surrounding blanks are not part of a URI.
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    size_t b = line.find_last_not_of(" \t");
    line = line.substr(a, b - a + 1);
    if (line[0] == '#') continue;
    std::string path;
    if (uri_to_path(line, &path)) drop->names.push_back(path);
  }
  return drop;
}
