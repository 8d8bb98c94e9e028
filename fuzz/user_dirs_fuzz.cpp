// A line of the user-dirs.dirs file, which the user (or any program of the
// desktop) writes, read as a shell reads an assignment.
//
// The first input byte chooses the check, the rest is its material.
//   - Even: the rest is one line as it stands, read for each of the six
//     keys. At most one key takes a line; a taken folder is absolute and
//     holds no zero byte; blanks before the key change nothing; a zero byte
//     and anything after it appended change nothing; another home folder
//     changes only a leading home folder.
//   - Odd: a line is made up from the rest: a style byte, a key byte, a
//     byte of blanks before the key and extras, then a folder of any bytes
//     but the line end and zero, below $HOME or absolute. The folder is
//     written in double quotes ('"' and '\' escaped, "$" and "`" escaped at
//     will, and "a" written as "\a", which keeps its backslash), in single
//     quotes (joined to an unquoted "$HOME"), or with no quotes at all when
//     it holds no blank, quote, backslash or CR. A comment, blanks, or a
//     command may follow. The line must read back as that folder, or as
//     nothing when a command follows or the "$" of "$HOME" is escaped.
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
      FUZZ_CHECK(folder.substr(home.size()) == again.substr(other_home.size()));
    }
  }
  FUZZ_CHECK(taken <= 1);
}

void check_written_line(FuzzReader& in) {
  const uint32_t style = in.u8();
  const char* key = keys[in.u8() % 6];
  const uint32_t blanks_and_extras = in.u8();
  const bool below_home = style & 1;
  enum { DOUBLE_QUOTES, SINGLE_QUOTES, NO_QUOTES } const quoting =
      (style & 2) == 0 ? DOUBLE_QUOTES : (style & 0x80) ? SINGLE_QUOTES : NO_QUOTES;
  const bool escape_at_will = (style >> 2) % 3 == 0;
  const bool comment = style & 0x40;
  const bool hidden_home = below_home && quoting != SINGLE_QUOTES && (blanks_and_extras & 4);
  const bool command_after = blanks_and_extras & 8;
  const bool blanks_after = blanks_and_extras & 16;
  std::string line(blanks_and_extras % 4, ' ');
  line += key;
  line += '=';
  std::string folder;
  while (in.left) {
    const char c = char(in.u8());
    if (c != '\0' && c != '\n') folder += c;
  }
  if (!below_home && (folder.empty() || folder[0] != '/')) folder.insert(0, 1, '/');
  const char* const home_part = hidden_home ? "\\$HOME/" : "$HOME/";
  std::string want = below_home ? home + "/" : "";
  switch (quoting) {
    case DOUBLE_QUOTES:
      line += '"';
      if (below_home) line += home_part;
      for (char c : folder) {
        // The quoting must escape '"' and '\'; it may escape '$' and '`'.
        // Before any other character the backslash stays.
        if (c == '"' || c == '\\' || (escape_at_will && (c == '$' || c == '`'))) line += '\\';
        if (escape_at_will && c == 'a') {
          line += '\\';
          want += '\\';
        }
        line += c;
        want += c;
      }
      line += '"';
      break;
    case SINGLE_QUOTES:
      if (folder.find('\'') != std::string::npos) return;
      line += below_home ? "$HOME'/" : "'";
      line += folder + "'";
      want += folder;
      break;
    case NO_QUOTES:
      for (char c : folder) {
        if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\r' || c == '\\') return;  // needs quotes
      }
      if (below_home) line += home_part;
      line += folder;
      want += folder;
      break;
  }
  if (command_after) line += " ls";
  if (blanks_after) line += " \t ";
  if (comment) line += " # after the value";
  std::string got;
  const bool ok = read_line(line, key, home, &got);
  if (hidden_home || command_after) {
    FUZZ_CHECK(!ok);
  } else {
    FUZZ_CHECK(ok);
    FUZZ_CHECK(got == want);
  }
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
