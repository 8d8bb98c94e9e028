/*
 * Carries out the file-system statements and functions that work on paths rather than on open
 * files. Each one turns a program string into a host path with host_path_of, makes one host call
 * and maps a failure to a runtime error through error_raise. The statements and the path tests
 * return first while an error is pending, so a chain of calls stops at the first error. The
 * listing splits its pattern into folder and name, and host_fs_search calls list_one for each
 * match, which prints one cell. The known-folder lookup compares an upper-cased name with a table
 * of spellings.
 */
#include "runtime/files/file_system.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/number_text.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "runtime/host/host_file.h"
#include "runtime/host/host_fs.h"
#include "runtime/screen/image.h"
#include "runtime/screen/text_output.h"

namespace {

constexpr int32_t ERR_INTERNAL = 51;
// The size of every path buffer here, and the capacity handed to host_file_path for each of them.
constexpr int64_t PATH_CAPACITY = 4096;

// The host spelling of a program path into buf; false (nothing raised) for
// a path that is too long or holds a zero byte.
bool host_path_of(const StringDescriptor* s, char* buf) {
  return host_file_path(s->data, s->length, buf, PATH_CAPACITY);
}

// Splits a host path at its last "/": the folder ("" or up to and
// including the "/") and the name.
void path_split(const char* path, std::string* folder, std::string* name) {
  // The last slash decides the split, so "a/b/c.txt" gives folder "a/b/" and name "c.txt". A path
  // without a slash gives an empty folder and the whole path as the name.
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    folder->clear();
    *name = path;
    return;
  }
  // The slash stays in the folder, so folder followed by name gives the path back.
  folder->assign(path, size_t(slash - path) + 1);
  *name = slash + 1;
}

// Only ASCII a to z are raised; every other byte passes unchanged, so the table match ignores case
// for ASCII letters only.
std::string upper(const uint8_t* bytes, int32_t length) {
  std::string u(reinterpret_cast<const char*>(bytes), size_t(length));
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return u;
}

// Makes a new program string from the bytes of t; the length is cast to uint32_t.
StringDescriptor* text_string(const std::string& t) {
  return string_new_copy(t.data(), uint32_t(t.size()));
}

}  // namespace

// ---- delete and rename -----------------------------------------------------------------------

int64_t file_kill_matching(StringDescriptor* pattern) {
  // Answers 0 without touching the disk while an error is pending.
  if (error_is_pending()) return 0;
  char path[PATH_CAPACITY];
  // A path that cannot be converted is reported as not found, not as a bad name.
  if (!host_path_of(pattern, path)) {
    error_raise(ERR_FILE_NOT_FOUND);
    return 0;
  }
  std::string folder, name;
  path_split(path, &folder, &name);
  int64_t deleted = 0;
  // deleted starts at 0 and is returned on every later path, so a refusal after some deletions
  // still answers how many went.
  const int32_t status = host_fs_delete_matching(folder.c_str(), name.c_str(), &deleted);
  if (status == HOST_DELETE_REFUSED) {
    error_raise(ERR_FILE_ALREADY_OPEN);
    return deleted;
  }
  // A failed run and a run that deleted nothing both give not found. For example, a pattern that
  // matches only directories gives status OK with deleted 0, which is error 53.
  if (status != HOST_DELETE_OK || deleted == 0) {
    error_raise(ERR_FILE_NOT_FOUND);
    return deleted;
  }
  return deleted;
}

// Maps the errno value that host_fs_rename answers. Every value not listed becomes illegal
// function call.
int32_t file_rename_error(int32_t host_error) {
  switch (host_error) {
    case ENOENT: return ERR_FILE_NOT_FOUND;
    case EINVAL: return ERR_BAD_FILE_NAME;
    case EACCES:
    case EEXIST: return ERR_PATH_FILE_ACCESS;
    default: return ERR_ILLEGAL_FUNCTION_CALL;
  }
}

void file_rename(StringDescriptor* old_path, StringDescriptor* new_path) {
  if (error_is_pending()) return;
  char from[PATH_CAPACITY], to[PATH_CAPACITY];
  // If either path fails conversion, bad file name is raised before any host call, so nothing is
  // renamed.
  if (!host_path_of(old_path, from) || !host_path_of(new_path, to)) {
    error_raise(ERR_BAD_FILE_NAME);
    return;
  }
  const int32_t e = host_fs_rename(from, to);
  if (e) error_raise(file_rename_error(e));
}

// ---- directories ---------------------------------------------------------------------------------

void dir_change(StringDescriptor* path) {
  if (error_is_pending()) return;
  char p[PATH_CAPACITY];
  // The || stops early, so host_change_dir is never called with an unconverted buffer; both
  // failures give path not found.
  if (!host_path_of(path, p) || !host_change_dir(p)) error_raise(ERR_PATH_NOT_FOUND);
}

void dir_make(StringDescriptor* path) {
  if (error_is_pending()) return;
  char p[PATH_CAPACITY];
  if (!host_path_of(path, p)) {
    error_raise(ERR_PATH_NOT_FOUND);
    return;
  }
  const int32_t e = host_fs_make_dir(p);
  // A nonzero answer is an errno value. EEXIST (the name is already taken) gives 75; anything else
  // gives 76.
  if (e) error_raise(e == EEXIST ? ERR_PATH_FILE_ACCESS : ERR_PATH_NOT_FOUND);
}

void dir_remove(StringDescriptor* path) {
  if (error_is_pending()) return;
  char p[PATH_CAPACITY];
  if (!host_path_of(path, p)) {
    error_raise(ERR_PATH_NOT_FOUND);
    return;
  }
  const int32_t e = host_fs_remove_dir(p);
  // POSIX lets rmdir report a non-empty directory as either ENOTEMPTY or EEXIST, so both map to
  // 75.
  if (e) error_raise(e == ENOTEMPTY || e == EEXIST ? ERR_PATH_FILE_ACCESS : ERR_PATH_NOT_FOUND);
}

int32_t path_is_file(StringDescriptor* path) {
  if (error_is_pending()) return 0;
  char p[PATH_CAPACITY];
  // && binds tighter than ?:, so a path that cannot be converted answers 0, just as a missing one
  // does; -1 is the true value.
  return host_path_of(path, p) && host_fs_path_kind(p) == 1 ? -1 : 0;
}

int32_t path_is_directory(StringDescriptor* path) {
  if (error_is_pending()) return 0;
  char p[PATH_CAPACITY];
  return host_path_of(path, p) && host_fs_path_kind(p) == 2 ? -1 : 0;
}

StringDescriptor* dir_current_get() {
  // The static buffer is reused by each call, and its contents are copied into a new string before
  // returning.
  static char buf[65536];
  const size_t n = host_current_dir(buf, sizeof buf);
  // An answer of 0 from host_current_dir is failure: error 51 is raised, but the caller still gets
  // an empty string.
  if (n == 0) {
    error_raise(ERR_INTERNAL);
    return string_new(0, true);
  }
  return string_new_copy(buf, uint32_t(n));
}

StringDescriptor* dir_start_get() {
  // A null start_directory gives the empty string and raises no error.
  if (!start_directory) return string_new(0, true);
  return string_new_copy(start_directory->data, uint32_t(start_directory->length));
}

// ---- known folders ----------------------------------------------------------------------------------

namespace {

// One host folder and up to eight upper-case spellings; the unused slots are null, and group_holds
// skips them.
struct FolderGroup {
  int32_t folder;
  const char* spellings[8];
};

// Searched in order. The first group that holds the name and whose folder the host can give wins.
// Both program-files rows lead to the same host folder, so "PROGRAM FILES (X86)" and "PROGRAM
// FILES" answer the same path.
const FolderGroup folder_groups[] = {
    {HOST_FOLDER_DOCUMENTS, {"TEXT", "DOCUMENT", "DOCUMENTS", "MY DOCUMENTS"}},
    {HOST_FOLDER_MUSIC, {"MUSIC", "AUDIO", "SOUND", "SOUNDS", "MY MUSIC"}},
    {HOST_FOLDER_PICTURES, {"PICTURE", "PICTURES", "IMAGE", "IMAGES", "MY PICTURES"}},
    {HOST_FOLDER_PICTURES, {"DCIM", "CAMERA", "CAMERA ROLL", "PHOTO", "PHOTOS"}},
    {HOST_FOLDER_VIDEOS, {"MOVIE", "MOVIES", "VIDEO", "VIDEOS", "MY VIDEOS"}},
    {HOST_FOLDER_DOWNLOADS, {"DOWNLOAD", "DOWNLOADS"}},
    {HOST_FOLDER_DESKTOP, {"DESKTOP"}},
    {HOST_FOLDER_CONFIG, {"APPDATA", "APPLICATION DATA", "PROGRAM DATA", "DATA"}},
    {HOST_FOLDER_DATA, {"LOCALAPPDATA", "LOCAL APPLICATION DATA", "LOCAL PROGRAM DATA", "LOCAL DATA"}},
    {HOST_FOLDER_PROGRAMS, {"PROGRAMFILES", "PROGRAM FILES"}},
    {HOST_FOLDER_PROGRAMS,
     {"PROGRAMFILESX86", "PROGRAMFILES X86", "PROGRAM FILES X86", "PROGRAM FILES 86",
      "PROGRAM FILES (X86)", "PROGRAMFILES (X86)", "PROGRAM FILES(X86)"}},
    {HOST_FOLDER_TEMP, {"TEMP", "TEMP FILES"}},
};

// An exact comparison with the upper-cased name, so "my documents" matches, but leading blanks or
// a doubled space do not.
bool group_holds(const FolderGroup& g, const std::string& name) {
  for (const char* s : g.spellings)
    if (s && name == s) return true;
  return false;
}

// Appends a backslash to the host path: "/a/b" with n 4 gives "/a/b\".
StringDescriptor* folder_text(const char* path, size_t n) {
  std::string t(path, n);
  t += '\\';
  return text_string(t);
}

}  // namespace

StringDescriptor* dir_known_folder(StringDescriptor* name) {
  const std::string wanted = upper(name->data, name->length);
  // The static buffer is shared by every lookup; folder_text copies each result out before it
  // returns.
  static char buf[PATH_CAPACITY];
  for (const FolderGroup& g : folder_groups) {
    if (!group_holds(g, wanted)) continue;
    const size_t n = host_fs_known_folder(g.folder, buf, sizeof buf);
    if (n) return folder_text(buf, n);
  }
  // Reached when no group holds the name, or when no matching group's folder could be had.
  const size_t n = host_fs_known_folder(HOST_FOLDER_DESKTOP, buf, sizeof buf);
  if (n) return folder_text(buf, n);
  return string_new_copy_text(".\\");
}

// ---- the listing ----------------------------------------------------------------------------------------

std::string dir_list_cell(const std::string& name, bool is_directory) {
  std::string cell = name;
  // For example, "README.TXT" has its dot at 6, so the base is padded to "README  " and ".TXT"
  // follows, giving 12 characters; six more make 18. "A" has no dot and is padded to 12.
  // "verylongname.txt" is longer than 11 and stays whole.
  if (name.size() <= 11) {
    // The first dot goes to the ninth place, whatever stands before it
    // ("." and ".." too); a base of nine or ten characters cannot make room
    // for it and stays as it is.
    const size_t dot = name.find('.');
    if (dot != std::string::npos && dot <= 8) {
      cell = name.substr(0, dot);
      cell.resize(8, ' ');
      cell += name.substr(dot);
    }
    // The cell can exceed 12: "AB.CDEFGHIJ" becomes 8 plus 9, which is 17. So this resize only
    // pads and never cuts.
    if (cell.size() < 12) cell.resize(12, ' ');
  }
  cell += is_directory ? "<DIR> " : "      ";
  return cell;
}

namespace {

// The callback for host_fs_search; its context is unused. print_wrap_check sees the whole cell
// before it is printed, and the temporary string is freed afterwards.
void list_one(void*, const char* name, bool is_directory) {
  const std::string cell = dir_list_cell(name, is_directory);
  StringDescriptor* s = text_string(cell);
  print_wrap_check(s);
  print_string(s, 0);
  string_free(s);
}

}  // namespace

void dir_list_print(StringDescriptor* wanted, int32_t given) {
  if (error_is_pending()) return;
  char path[PATH_CAPACITY];
  // No pattern, or an empty one, lists every name as "*".
  if (!given || wanted->length == 0) {
    std::strcpy(path, "*");
  } else {
    if (!host_path_of(wanted, path)) {
      error_raise(ERR_FILE_NOT_FOUND);
      return;
    }
    const size_t n = std::strlen(path);
    if (path[n - 1] == '/') {
      if (n + 2 > size_t(PATH_CAPACITY)) {
        error_raise(ERR_FILE_NOT_FOUND);
        return;
      }
      path[n] = '*';
      path[n + 1] = 0;
    }
  }
  // Static so that the 64 KiB buffer is not on the stack; it is reused by each listing.
  static char current[65536];
  const size_t n = host_current_dir(current, sizeof current);
  if (n == 0) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  print_bytes(reinterpret_cast<const uint8_t*>(current), int32_t(n), 1);
  std::string folder, pattern;
  path_split(path, &folder, &pattern);
  // host_fs_search answers the match count. Zero or a negative answer gives not found, after the
  // current-directory line has already been printed.
  const int64_t matches = host_fs_search(folder.c_str(), pattern.c_str(), list_one, nullptr);
  if (matches <= 0) {
    error_raise(ERR_FILE_NOT_FOUND);
    return;
  }
  // Free space is asked of the searched folder, or of "." when the pattern had no folder. A
  // negative answer prints as 0.
  int64_t free_bytes = host_fs_free_space(folder.empty() ? "." : folder.c_str());
  if (free_bytes < 0) free_bytes = 0;
  // Starts a new line unless the cursor already stands at column 1, so the count does not follow
  // the last cell.
  if (image_dest->cursor_col.load() != 1) print_newline();
  StringDescriptor* number = number_str_int64(free_bytes);
  print_string(number, 0);
  string_free(number);
  // 11 is the length of " Bytes free".
  print_bytes(reinterpret_cast<const uint8_t*>(" Bytes free"), 11, 1);
}
