// The reference model of the sequential line reader, shared by the file
// statement tests and the file readers fuzz target (so it must not need
// GoogleTest): the file ends at its first byte 26; a line runs to CR or LF,
// and a CR LF or LF CR pair is one line end. Each line comes with whether
// the end of the file is reached after it (nothing is left).
#pragma once

#include <string>
#include <utility>
#include <vector>

inline std::vector<std::pair<std::string, bool>> model_lines(const std::string& bytes) {
  const std::string text = bytes.substr(0, bytes.find('\x1a'));
  std::vector<std::pair<std::string, bool>> lines;
  size_t p = 0;
  while (p < text.size()) {
    std::string line;
    while (p < text.size() && text[p] != '\r' && text[p] != '\n') line += text[p++];
    if (p < text.size()) {
      const char first = text[p++];
      if (p < text.size() && text[p] == (first == '\r' ? '\n' : '\r')) ++p;
    }
    lines.emplace_back(line, p >= text.size());
  }
  return lines;
}
