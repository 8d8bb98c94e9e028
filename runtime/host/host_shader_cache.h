// Mesa's shader cache on disk, checked once before any thread starts, so
// that a start whose cache folder is on a full file system still gets its
// window: there the cache is turned off for the run.
//
// Mesa's multi-file cache (the default) keeps an index file, "index", in its
// folder. Mesa makes it at full size (HOST_SHADER_CACHE_INDEX_BYTES) with
// ftruncate, which reserves no disk blocks, maps it and writes to it through
// the map from its cache writer thread. Where the file system has no block
// left for a page it writes, the kernel answers the write with SIGBUS, which
// ends the process. An index whose every byte has a block behind it is safe
// on a full disk (the entries themselves are written with write(), whose
// failure Mesa takes in its stride).
//
// So the check finds the folder as Mesa will, from the variables Mesa reads,
// in its order:
//   - no cache at all when the effective user is not the real one (a set-id
//     start), when MESA_SHADER_CACHE_DISABLE is true, or, only while that is
//     unset (an empty value is set), MESA_GLSL_CACHE_DISABLE is. True is "1"
//     or, in any case, "y", "yes", "t" or "true"; any other value (empty,
//     "on", "2", " 1") is false;
//   - MESA_DISK_CACHE_SINGLE_FILE, else MESA_DISK_CACHE_DATABASE (the same
//     spellings of true) choose another kind of cache, in folders of their
//     own: the database keeps no mapped file; the single file maps an index
//     too, but writes it only for GLSL program keys, and the runtime draws
//     with the fixed pipeline and compiles no GLSL (its index keeps no block
//     after a run). Neither is checked;
//   - the base folder: MESA_SHADER_CACHE_DIR, else MESA_GLSL_CACHE_DIR, else
//     XDG_CACHE_HOME, else ".cache" in the real user's home folder as the
//     user data base has it (getpwuid, not $HOME). The first variable that
//     is set wins, even when it is empty: Mesa cannot make "" and keeps no
//     cache then. The cache folder is "mesa_shader_cache" in the base folder;
//   - Mesa reads the variables after start-up has changed into the program's
//     own folder, so a relative base folder is taken from there (from the
//     current folder when the program's folder cannot be had, where start-up
//     stays too).
// The cache is turned off (MESA_SHADER_CACHE_DISABLE=true in the process
// environment, with one line on standard error) when the index is missing or
// not fully backed by blocks (st_blocks * 512 below its size) and the file
// system lacks the room for the bytes that are not backed plus
// HOST_SHADER_CACHE_MARGIN. That file system is the index's when it exists,
// else the cache folder's, else that of the nearest folder on the way to it
// that exists (Mesa makes the missing ones). The room is what statvfs gives
// the caller (f_bavail * f_frsize). Where a path cannot be asked, the cache is
// left as it is: nothing is known to be wrong.
//
// Only the process environment is written, with setenv, and only by
// host_shader_cache_settle, which start-up calls while it is the only thread.
// Every host call goes through host_shader_cache_api, so tests give the
// answers; host_shader_cache_api_reset() puts the real host back.
#pragma once

#include <cstdint>
#include <string>

// Mesa's index: the cache's size in bytes (8) and 65536 keys of 20 bytes.
constexpr int64_t HOST_SHADER_CACHE_INDEX_BYTES = 8 + 65536 * 20;

// Room asked beyond the index's missing bytes: the two folders Mesa may make
// (the base folder and the cache folder; a block each on most disk file
// systems), a block the file system may need to note where the index's
// blocks are (an ext4 extent block), and the index's last, partly used block
// (1,310,728 bytes take 1,314,816 in 4 KiB blocks). 64 KiB covers all four
// at blocks of up to 16 KiB.
constexpr int64_t HOST_SHADER_CACHE_MARGIN = 64 * 1024;

// What the file system says of a path that exists (stat, links followed).
struct HostShaderCachePath {
  bool regular_file = false;  // a regular file (not a folder, device, ...)
  int64_t size = 0;           // st_size
  int64_t allocated = 0;      // bytes of disk blocks behind it: st_blocks * 512
};

struct HostShaderCacheApi {
  // The value of a variable of the process environment; null when unset.
  const char* (*env_get)(const char* name);
  // Sets a variable of the process environment, replacing its value.
  void (*env_set)(const char* name, const char* value);
  // True when the effective user id is not the real one.
  bool (*set_id)();
  // The real user's home folder from the user data base; false when the
  // data base has none.
  bool (*user_home)(std::string* folder);
  // The running program's folder (its path cut at the last "/"); empty when
  // it cannot be had.
  std::string (*program_folder)();
  // 0 with *out filled, or the host error number (ENOENT: nothing there).
  int32_t (*path_status)(const char* path, HostShaderCachePath* out);
  // Bytes available to the caller on the file system holding path; -1 when
  // the host cannot tell (host_fs_free_space).
  int64_t (*free_space)(const char* path);
  // Writes a line (given without its line end) to standard error.
  void (*say)(const char* line);
};

extern HostShaderCacheApi host_shader_cache_api;
void host_shader_cache_api_reset();

// The check's outcome.
enum HostShaderCacheVerdict : int32_t {
  HOST_SHADER_CACHE_USER_OFF = 0,   // the user turned the cache off
  HOST_SHADER_CACHE_MESA_OFF,       // Mesa keeps none this run anyway: a set-id
                                    // start, an empty folder variable, no home
                                    // folder, or an index that is not a file
  HOST_SHADER_CACHE_OTHER_KIND,     // the single-file or database cache
  HOST_SHADER_CACHE_BACKED,         // the index has every block: stays on
  HOST_SHADER_CACHE_ROOM,           // room for the index: stays on
  HOST_SHADER_CACHE_UNKNOWN,        // a path or the room could not be asked:
                                    // stays as it is
  HOST_SHADER_CACHE_NO_ROOM,        // no room: turned off for this run
};

struct HostShaderCacheCheck {
  HostShaderCacheVerdict verdict = HOST_SHADER_CACHE_UNKNOWN;
  std::string index;      // the index file Mesa would use; empty when none
  std::string space_of;   // the path whose file system was asked for room
  int64_t needed = 0;     // bytes of room the index asks, margin included
  int64_t available = 0;  // bytes the file system had (-1: unknown)
};

// The check alone, from host_shader_cache_api's answers; writes nothing.
HostShaderCacheCheck host_shader_cache_check();

// Start-up's call, while it is the only thread: the check, and on
// HOST_SHADER_CACHE_NO_ROOM MESA_SHADER_CACHE_DISABLE=true in the process
// environment and one line on standard error that says so. Answers the check.
HostShaderCacheCheck host_shader_cache_settle();
