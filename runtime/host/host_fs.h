// Host file system: delete by pattern, rename without overwriting, folders,
// path tests, free space, the listing's directory search, the user's known
// folders and the synchronous move of chaining.
//
// Paths arrive in host spelling ("/" between the parts, NUL-terminated); the
// callers in runtime/files map the program's "\\" first. Answers are host
// error numbers (errno values, 0 for success) unless said otherwise, so that
// the file layer maps them to runtime errors in one place.
//
// Program thread only; nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- delete by pattern ---------------------------------------------------------------------

// Outcome of host_fs_delete_matching.
enum HostDeleteStatus : int32_t {
  HOST_DELETE_OK = 0,        // every match that is a file was deleted
  HOST_DELETE_REFUSED = 1,   // a deletion was refused: access, write protection,
                             // a busy file or a file this process has open
  HOST_DELETE_FAILED = 2,    // a deletion failed for another reason, or the folder
                             // cannot be searched
};

// Deletes every file of folder (empty: the current directory) whose name
// matches pattern (host_fs_name_matches). Directories are skipped. Stops at
// the first failure. *deleted counts the files deleted.
int32_t host_fs_delete_matching(const char* folder, const char* pattern, int64_t* deleted);

// The program's patterns know two wildcards: "*" stands for any run of
// characters (none too) and "?" for exactly one. Every other character,
// "[", "]" and "\\" included, stands for itself; case counts.
bool host_fs_wildcard_match(const char* pattern, const char* name);

// host_fs_wildcard_match, where a pattern ending in ".*" also matches the
// names without that extension ("*.*" matches every name, with or without
// a dot; "x.*" matches "x").
bool host_fs_name_matches(const char* pattern, const char* name);

// ---- rename, folders, tests -------------------------------------------------------------

// Renames without ever replacing an existing target: renameat2 with
// RENAME_NOREPLACE, else (a file system without the flag) link + unlink for
// files and a checked rename for directories. A file this process has open
// is refused with EACCES. 0 or the host error number (EEXIST for an
// existing target).
int32_t host_fs_rename(const char* from, const char* to);

// mkdir (mode 0777 less the umask) and rmdir: 0 or the host error number.
int32_t host_fs_make_dir(const char* path);
int32_t host_fs_remove_dir(const char* path);

// 0 when the path does not exist (or cannot be asked), 1 for anything but a
// directory, 2 for a directory.
int32_t host_fs_path_kind(const char* path);

// Bytes available to the caller on the file system that holds path (statvfs:
// available blocks times the fragment size, saturated at INT64_MAX); -1 when
// the host cannot tell.
int64_t host_fs_free_space(const char* path);

// ---- directory search of the listing ---------------------------------------------------------

// Calls each(context, name, is_directory) for every entry of folder (empty:
// the current directory) whose name matches pattern (host_fs_name_matches),
// "." and ".." included when they match, in byte order of the names.
// Answers the number of matches, -1 when the folder cannot be read.
int64_t host_fs_search(const char* folder, const char* pattern,
                       void (*each)(void* context, const char* name, bool is_directory),
                       void* context);

// ---- known folders ------------------------------------------------------------------------------

// The folders the program can ask for by name.
enum HostFolder : int32_t {
  HOST_FOLDER_DOCUMENTS = 0,
  HOST_FOLDER_MUSIC,
  HOST_FOLDER_PICTURES,
  HOST_FOLDER_VIDEOS,
  HOST_FOLDER_DOWNLOADS,   // made when missing (a failure to make it is ignored)
  HOST_FOLDER_DESKTOP,
  HOST_FOLDER_CONFIG,      // $XDG_CONFIG_HOME or ~/.config
  HOST_FOLDER_DATA,        // $XDG_DATA_HOME or ~/.local/share
  HOST_FOLDER_PROGRAMS,    // /opt
  HOST_FOLDER_TEMP,        // $TMPDIR or /tmp
};

// The folder's path into buf (NUL-terminated, no trailing "/" except for
// the root); answers its length, 0 when the host cannot give it (no home
// folder, or it does not fit). The user folders come from the XDG
// user-dirs.dirs file ($XDG_CONFIG_HOME or ~/.config) and fall back to
// $HOME/Documents, Music, Pictures, Videos, Downloads and Desktop. The
// variables are the program's (its environment table, host_env.h), so a
// program that sets HOME moves its folders. Program thread only.
size_t host_fs_known_folder(int32_t folder, char* buf, size_t capacity);

// One line of the user-dirs.dirs file (length bytes, without its LF or
// CR LF line end; a zero byte ends it), read as a shell reads an
// assignment: when it sets key, as KEY=value with blanks before the key
// allowed, the value goes to *folder and the answer is true. The value is
// one word of unquoted, "double-quoted" and 'single-quoted' pieces, ended
// by a blank (or a CR) outside quotes; after it only blanks and a comment
// ("#" after a blank) may follow. Outside quotes a backslash takes the next
// character as it is; inside double quotes it does so before \ " ` $ and
// stays before any other character; single quotes take everything as it
// is. A quote left open ends with the line. A leading "$HOME" (not escaped,
// not in single quotes, not followed by a letter, digit or "_") becomes
// home; no other variable is expanded. Only an absolute folder counts:
// other keys, other lines, lines with a command after the value and
// relative values answer false and leave *folder as it was.
bool host_fs_user_dirs_line(const char* line, size_t length, const char* key, const std::string& home,
                            std::string* folder);

// ---- the move of chaining ------------------------------------------------------------------------

// Moves a file to a path where nothing is yet: rename, and across file
// systems (EXDEV) a copy that is flushed to disk and then the unlink of the
// source. Whatever is at the path already, a file of another program or a
// link, stays as it is and the move answers EEXIST. Returns only when the
// move is complete: 0 or the host error number (a failed copy removes its
// partial target and keeps the source).
int32_t host_fs_move(const char* from, const char* to);
