// Program paths in this host's spelling.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/path.h"
#include "runtime/core/string_engine.h"

namespace {

struct PathCase {
  const char* name;
  std::string program;  // as the program spells it
  std::string host;     // as this host spells it
};

const PathCase path_cases[] = {
    {"separators", "C:\\DATA\\GAME.DAT", "C:/DATA/GAME.DAT"},
    {"leading and doubled", "\\\\share\\x", "//share/x"},
    {"already host", "a/b", "a/b"},
    {"no separator", "FILE.TXT", "FILE.TXT"},
    {"empty", "", ""},
    {"embedded NUL kept", std::string("a\\\0\\b", 5), std::string("a/\0/b", 5)},
};

TEST(Path, ToHostTurnsEveryBackslashIntoASlashInPlace) {
  for (const PathCase& c : path_cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.program + "\\";  // one byte past the string's end stays as it is
    StringDescriptor s{};
    s.data = reinterpret_cast<uint8_t*>(bytes.data());
    s.length = int32_t(c.program.size());
    EXPECT_EQ(path_to_host(&s), s.data);
    EXPECT_EQ(s.length, int32_t(c.host.size()));
    EXPECT_EQ(bytes, c.host + "\\");
  }
}

}  // namespace
