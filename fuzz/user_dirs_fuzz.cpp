// A line of the user-dirs.dirs file, which the user (or any program of the
// desktop) writes.
//
// The first input byte chooses the check, the rest is its material.
//   - Even: the rest is one line as it stands, read for each of the six
//     keys. At most one key takes a line; a taken folder is absolute and
//     holds no zero byte; blanks before the key change nothing; a zero byte
//     and anything after it appended change nothing; another home folder
//     changes only a leading home folder, which "/" or nothing follows.
//   - Odd: a line as the desktop writes it is made up from the rest (a
//     key, a folder of any bytes but the line end and zero, in quotes with
//     '"' and '\' escaped and any other character escaped at will, below
//     $HOME or absolute, blanks before the key, a comment after the closing
//     quote; or, for a folder without blanks, quotes or CRs, no quotes at
//     all) and must read back as that folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "runtime/host/host_fs.h"

namespace {

const char* const keys[] = {"XDG_DOCUMENTS_DIR", "XDG_MUSIC_DIR",    "XDG_PICTURES_DIR",
                            "XDG_VIDEOS_DIR",    "XDG_DOWNLOAD_DIR", "XDG_DESKTOP_DIR"};
const std::string home = "/home/someone";
const std::string other_home = "/h";

bool read_line(const std::string& line, const char* key, const std::string& home_folder, std::string* folder) {
  *folder = "(untouched)";
  return host_fs_user_dirs_line(line.data(), line.size(), key, home_folder, folder);
}

void check_any_line(const std::string& line) {
  int taken = 0;
  for (const char* key : keys) {
    std::string folder;
    const bool ok = read_line(line, key, home, &folder);
    if (!ok) {
      FUZZ_CHECK(folder == "(untouched)");
    } else {
      taken++;
      FUZZ_CHECK(!folder.empty() && folder[0] == '/');
      FUZZ_CHECK(folder.find('\0') == std::string::npos);
    }
    std::string again;
    FUZZ_CHECK(read_line(" \t " + line, key, home, &again) == ok);
    if (ok) FUZZ_CHECK(again == folder);
    FUZZ_CHECK(read_line(line + std::string(1, '\0') + "=\"/x\"", key, home, &again) == ok);
    if (ok) FUZZ_CHECK(again == folder);
    FUZZ_CHECK(read_line(line, key, other_home, &again) == ok);
    if (ok && again != folder) {
      FUZZ_CHECK(folder.compare(0, home.size(), home) == 0 && again.compare(0, other_home.size(), other_home) == 0);
      FUZZ_CHECK(folder.size() == home.size() || folder[home.size()] == '/');
      FUZZ_CHECK(folder.substr(home.size()) == again.substr(other_home.size()));
    }
  }
  FUZZ_CHECK(taken <= 1);
}

void check_written_line(FuzzReader& in) {
  const uint32_t style = in.u8();
  const char* key = keys[in.u8() % 6];
  const bool below_home = style & 1;
  const bool quoted = (style & 2) == 0;
  std::string line(in.u8() % 4, ' ');
  line += key;
  line += '=';
  std::string folder;
  while (in.left) {
    const char c = char(in.u8());
    if (c != '\0' && c != '\n') folder += c;
  }
  if (!below_home && (folder.empty() || folder[0] != '/')) folder.insert(0, 1, '/');
  const std::string written = below_home ? "$HOME/" + folder : folder;
  if (quoted) {
    line += '"';
    for (size_t i = 0; i < written.size(); i++) {
      const char c = written[i];
      // The quoting may escape any character; '"' and '\' it must.
      if (c == '"' || c == '\\' || (i > 5 && (style >> 2) % 3 == 0 && (c == '$' || c == '`' || c == 'a'))) line += '\\';
      line += c;
    }
    line += '"';
    if (style & 0x40) line += " # after the quote";
  } else {
    for (char c : written) {
      if (c == ' ' || c == '\t' || c == '"' || c == '\r' || c == '\\') return;  // needs quotes
    }
    line += written;
  }
  std::string got;
  FUZZ_CHECK(read_line(line, key, home, &got));
  FUZZ_CHECK(got == (below_home ? home + "/" + folder : folder));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzReader in{data + 1, size - 1};
  if (data[0] & 1) {
    check_written_line(in);
  } else {
    check_any_line(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  }
  return 0;
}
