#include "runtime/host/host_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/host/host_env.h"
#include "runtime/host/host_file.h"
#include "runtime/host/host_retry.h"

namespace {

// folder + "/" + name (folder empty: name alone).
std::string path_join(const char* folder, const char* name) {
  std::string p = folder;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// Whether a delete failure is a refusal (access, protection, busy).
bool delete_refused(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == EBUSY || error == ETXTBSY;
}

// The names of a folder's entries with their kinds, sorted; false when the
// folder cannot be read.
struct Entry {
  std::string name;
  bool is_directory;
};
bool folder_entries(const char* folder, std::vector<Entry>* out) {
  DIR* d = opendir(*folder ? folder : ".");
  if (!d) return false;
  while (const dirent* e = readdir(d)) {
    bool dir = false;
    if (e->d_type == DT_DIR) {
      dir = true;
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      const std::string p = path_join(folder, e->d_name);
      dir = stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out->push_back(Entry{e->d_name, dir});
  }
  closedir(d);
  std::sort(out->begin(), out->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

// The bytes a copy moves at a time.
constexpr size_t COPY_PIECE = 65536;

// Copies from to to, where nothing may be yet (a file or a link there stays
// as it is: EEXIST), flushed to disk; 0 or the host error.
int32_t file_copy(const char* from, const char* to) {
  const int in = host_retry([&] { return open(from, O_RDONLY | O_CLOEXEC); });
  if (in < 0) return errno;
  struct stat st;
  if (fstat(in, &st) != 0) {
    const int e = errno;
    close(in);
    return e;
  }
  const int out = host_retry(
      [&] { return open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777); });
  if (out < 0) {
    const int e = errno;
    close(in);
    return e;
  }
  // The call's own buffer: copies on two threads at once never share one.
  std::vector<char> buffer(COPY_PIECE);
  char* const buf = buffer.data();
  int32_t error = 0;
  for (;;) {
    const ssize_t n = host_retry([&] { return read(in, buf, COPY_PIECE); });
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = host_retry([&] { return write(out, buf + done, size_t(n - done)); });
      if (w < 0) {
        error = errno;
        break;
      }
      done += w;
    }
    if (error) break;
  }
  if (!error && host_retry([&] { return fsync(out); }) != 0) error = errno;
  if (close(out) != 0 && !error) error = errno;
  close(in);
  if (error) unlink(to);
  return error;
}

// The value of KEY="..." in the XDG user-dirs file, $HOME expanded; empty
// when the file or the key is missing. The file is a few lines long: what
// lies past its first USER_DIRS_FILE_MAX bytes is not read.
constexpr size_t USER_DIRS_FILE_MAX = 1 << 20;

std::string xdg_user_dir(const char* key, const std::string& home) {
  const char* config = host_env_get("XDG_CONFIG_HOME");
  const std::string file =
      (config && *config ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
  FILE* f = std::fopen(file.c_str(), "re");
  if (!f) return {};
  std::string text;
  char block[4096];
  size_t n;
  while (text.size() < USER_DIRS_FILE_MAX && (n = std::fread(block, 1, sizeof block, f)) > 0) text.append(block, n);
  std::fclose(f);
  std::string result, value;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const size_t next = end + 1;
    if (end > start && text[end - 1] == '\r') end--;  // a CR LF line end
    if (host_fs_user_dirs_line(text.data() + start, end - start, key, home, &value)) result = value;
    start = next;
  }
  return result;
}

std::string without_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

bool host_fs_wildcard_match(const char* pattern, const char* name) {
  // Greedy, going back only to the latest "*": it takes one more character
  // each time what follows it fails. Earlier stars never need to take more,
  // so the work is at most the product of the two lengths.
  const char* star = nullptr;  // the pattern just after the latest "*"
  const char* taken = nullptr; // the name where that star's run ends so far
  while (*name) {
    if (*pattern == '*') {
      star = ++pattern;
      taken = name;
    } else if (*pattern && (*pattern == '?' || *pattern == *name)) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star;
      name = ++taken;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

bool host_fs_name_matches(const char* pattern, const char* name) {
  if (host_fs_wildcard_match(pattern, name)) return true;
  // "x.*" also matches "x": the extension may be missing.
  const size_t n = std::strlen(pattern);
  if (n >= 2 && pattern[n - 2] == '.' && pattern[n - 1] == '*') {
    const std::string stem(pattern, n - 2);
    return !stem.empty() && host_fs_wildcard_match(stem.c_str(), name);
  }
  return false;
}

int32_t host_fs_delete_matching(const char* folder, const char* pattern, int64_t* deleted) {
  *deleted = 0;
  std::vector<Entry> entries;
  if (!folder_entries(folder, &entries)) return HOST_DELETE_FAILED;
  for (const Entry& e : entries) {
    if (e.is_directory || !host_fs_name_matches(pattern, e.name.c_str())) continue;
    const std::string p = path_join(folder, e.name.c_str());
    if (host_file_in_use(p.c_str())) return HOST_DELETE_REFUSED;
    if (unlink(p.c_str()) != 0) return delete_refused(errno) ? HOST_DELETE_REFUSED : HOST_DELETE_FAILED;
    ++*deleted;
  }
  return HOST_DELETE_OK;
}

int32_t host_fs_rename(const char* from, const char* to) {
  if (host_file_in_use(from) || host_file_in_use(to)) return EACCES;
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  // The file system does not know the flag (or the arguments are bad, which
  // the fallback finds out again).
  struct stat st;
  if (lstat(from, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    if (lstat(to, &st) == 0) return EEXIST;
    return std::rename(from, to) == 0 ? 0 : errno;
  }
  if (link(from, to) != 0) return errno;
  if (unlink(from) != 0) {
    const int e = errno;
    unlink(to);
    return e;
  }
  return 0;
}

int32_t host_fs_make_dir(const char* path) { return mkdir(path, 0777) == 0 ? 0 : errno; }

int32_t host_fs_remove_dir(const char* path) { return rmdir(path) == 0 ? 0 : errno; }

int32_t host_fs_path_kind(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 2 : 1;
}

int64_t host_fs_free_space(const char* path) {
  struct statvfs s;
  if (statvfs(*path ? path : ".", &s) != 0) return -1;
  const unsigned __int128 bytes = (unsigned __int128)s.f_bavail * s.f_frsize;
  return bytes > (unsigned __int128)INT64_MAX ? INT64_MAX : int64_t(bytes);
}

int64_t host_fs_search(const char* folder, const char* pattern,
                       void (*each)(void* context, const char* name, bool is_directory),
                       void* context) {
  std::vector<Entry> entries;
  if (!folder_entries(folder, &entries)) return -1;
  int64_t count = 0;
  for (const Entry& e : entries) {
    if (!host_fs_name_matches(pattern, e.name.c_str())) continue;
    each(context, e.name.c_str(), e.is_directory);
    ++count;
  }
  return count;
}

namespace {

// A character of a shell variable's name.
bool user_dirs_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool host_fs_user_dirs_line(const char* line, size_t length, const char* key, const std::string& home,
                            std::string* folder) {
  if (length == 0) return false;
  const char* p = line;
  const char* end = static_cast<const char*>(std::memchr(line, 0, length));
  if (!end) end = line + length;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  const size_t key_length = std::strlen(key);
  if (size_t(end - p) <= key_length || std::memcmp(p, key, key_length) != 0 || p[key_length] != '=') return false;
  p += key_length + 1;
  // The value is one shell word: unquoted pieces, '...' and "..." pieces
  // joined until the first blank outside quotes. A backslash outside quotes
  // takes the next character as it is; inside double quotes it does so
  // before \ " ` $ only, drops itself with a line end that follows, and
  // stays before anything else. A "$HOME" that no backslash or single
  // quote hides, at the start of the word and not followed by another
  // letter, digit or "_" of a name, is the home folder.
  std::string value;
  bool started = false;  // anything of the word read yet
  char quote = 0;        // the open quote, or 0
  while (p < end) {
    const char c = *p;
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        value += c;
        started = true;
      }
      ++p;
      continue;
    }
    if (quote == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) break;
    if (c == '"' || (c == '\'' && quote == 0)) {
      quote = quote ? 0 : c;
      ++p;
      continue;
    }
    if (c == '\\' && p + 1 < end) {
      const char next = p[1];
      p += 2;
      if (next == '\n') continue;
      started = true;
      if (quote == '"' && next != '\\' && next != '"' && next != '`' && next != '$') value += c;
      value += next;
      continue;
    }
    if (c == '$' && !started && end - p >= 5 && std::memcmp(p + 1, "HOME", 4) == 0 &&
        (end - p == 5 || !user_dirs_name_char(p[5]))) {
      value = home;
      p += 5;
      started = true;
      continue;
    }
    value += c;
    started = true;
    ++p;
  }
  // After the word only blanks and a comment may follow: another word makes
  // the line a command, which sets nothing.
  if (quote == 0) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p < end && *p != '#' && *p != '\n' && *p != '\r') return false;
  }
  if (value.empty() || value[0] != '/') return false;  // only absolute paths count
  *folder = value;
  return true;
}

size_t host_fs_known_folder(int32_t folder, char* buf, size_t capacity) {
  const char* home_env = host_env_get("HOME");
  const std::string home = home_env && *home_env == '/' ? without_trailing_slash(home_env) : "";
  std::string path;
  struct UserDir {
    const char* key;
    const char* fallback;
  };
  static const UserDir user_dirs[] = {
      {"XDG_DOCUMENTS_DIR", "Documents"}, {"XDG_MUSIC_DIR", "Music"},
      {"XDG_PICTURES_DIR", "Pictures"},   {"XDG_VIDEOS_DIR", "Videos"},
      {"XDG_DOWNLOAD_DIR", "Downloads"},  {"XDG_DESKTOP_DIR", "Desktop"},
  };
  switch (folder) {
    case HOST_FOLDER_DOCUMENTS:
    case HOST_FOLDER_MUSIC:
    case HOST_FOLDER_PICTURES:
    case HOST_FOLDER_VIDEOS:
    case HOST_FOLDER_DOWNLOADS:
    case HOST_FOLDER_DESKTOP: {
      if (home.empty()) return 0;
      const UserDir& u = user_dirs[folder];
      path = xdg_user_dir(u.key, home);
      if (path.empty()) path = home + "/" + u.fallback;
      if (folder == HOST_FOLDER_DOWNLOADS) mkdir(path.c_str(), 0777);  // failure ignored
      break;
    }
    case HOST_FOLDER_CONFIG:
    case HOST_FOLDER_DATA: {
      // The desktop's base folder: its variable when that is absolute, else
      // its usual place under home.
      const bool config = folder == HOST_FOLDER_CONFIG;
      const char* v = host_env_get(config ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME");
      if (v && *v == '/') path = v;
      else if (!home.empty()) path = home + (config ? "/.config" : "/.local/share");
      else return 0;
      break;
    }
    case HOST_FOLDER_PROGRAMS: path = "/opt"; break;
    case HOST_FOLDER_TEMP: {
      const char* t = host_env_get("TMPDIR");
      path = t && *t ? t : "/tmp";
      break;
    }
    default: return 0;
  }
  path = without_trailing_slash(path);
  if (path.size() + 1 > capacity) return 0;
  std::memcpy(buf, path.c_str(), path.size() + 1);
  return path.size();
}

int32_t host_fs_move(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EXDEV) return errno;
  const int32_t error = file_copy(from, to);
  if (error) return error;
  return unlink(from) == 0 ? 0 : errno;
}
