/*
 * Decides at start-up whether Mesa's on-disk shader cache may stay on. It finds the cache folder
 * from the environment the way Mesa does. It then asks whether the index file already has all its
 * disk blocks, or whether its file system has room for the missing ones. Every host question goes
 * through host_shader_cache_api, whose default table wraps the real calls. host_shader_cache_check
 * only reads; host_shader_cache_settle runs it and, on too little room, writes the environment.
 */
#include "runtime/host/host_shader_cache.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/host/host.h"
#include "runtime/host/host_fs.h"

// ---- the real host ---------------------------------------------------------------------------

namespace {

const char* real_env_get(const char* name) { return getenv(name); }

void real_env_set(const char* name, const char* value) { setenv(name, value, 1); }

bool real_set_id() { return geteuid() != getuid(); }

bool real_user_home(std::string* folder) {
  // sysconf may answer -1 when no limit is known; the buffer then starts at 1024 bytes.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? size_t(hint) : 1024);
  for (;;) {
    passwd entry;
    passwd* found = nullptr;
    const int error = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles up to 1 MiB; an ERANGE beyond that
    // ends in false like any other error.
    if (error == ERANGE && buf.size() < (size_t(1) << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (error != 0 || !found || !found->pw_dir) return false;
    *folder = found->pw_dir;
    return true;
  }
}

int32_t real_path_status(const char* path, HostShaderCachePath* out) {
  struct stat st;
  // The errno is handed back so the caller can tell ENOENT, which means nothing is there, from
  // other failures.
  if (stat(path, &st) != 0) return errno;
  out->regular_file = S_ISREG(st.st_mode);
  out->size = int64_t(st.st_size);
  // st_blocks counts 512-byte units on Linux, whatever the file system's block size.
  out->allocated = int64_t(st.st_blocks) * 512;
  return 0;
}

void real_say(const char* line) { std::fprintf(stderr, "%s\n", line); }

constexpr HostShaderCacheApi host_shader_cache_real = {
    real_env_get,     real_env_set,       real_set_id, real_user_home, host_exe_folder,
    real_path_status, host_fs_free_space, real_say,
};

}  // namespace

HostShaderCacheApi host_shader_cache_api = host_shader_cache_real;

void host_shader_cache_api_reset() { host_shader_cache_api = host_shader_cache_real; }

// ---- the check -------------------------------------------------------------------------------

namespace {

// Mesa's reading of a switch: "1", "y", "yes", "t" and "true" (letters in any
// case) are true; anything else, and no value, is false.
bool switch_on(const char* value) {
  if (!value) return false;
  if (std::strcmp(value, "1") == 0) return true;
  for (const char* word : {"y", "yes", "t", "true"})
    if (strcasecmp(value, word) == 0) return true;
  return false;
}

// The first of the variables that is set (empty counts), else null.
const char* first_set(const char* first, const char* second) {
  const char* value = host_shader_cache_api.env_get(first);
  return value ? value : host_shader_cache_api.env_get(second);
}

// The folder holding path: its last part cut off ("/" for the root's
// children, "." for a relative name of one part). Slashes at the end and
// doubled ones are passed over.
std::string folder_of(const std::string& path) {
  // Worked cases: "/a/b//" cuts at the slash before "b" and trims the doubled slashes, giving
  // "/a". "/a" gives "/", "abc" gives ".", and "///" gives "/".
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t cut = path.find_last_of('/', end);
  if (cut == std::string::npos) return ".";
  const size_t keep = path.find_last_not_of('/', cut);
  return keep == std::string::npos ? std::string("/") : path.substr(0, keep + 1);
}

// The base folder Mesa will use (relative names taken from the program's
// folder); false when Mesa will have none.
bool base_folder(std::string* base) {
  // An empty but set variable still wins here; the empty check below then answers false, as Mesa
  // keeps no cache for "".
  const char* value = first_set("MESA_SHADER_CACHE_DIR", "MESA_GLSL_CACHE_DIR");
  if (!value) value = host_shader_cache_api.env_get("XDG_CACHE_HOME");
  if (value) {
    *base = value;
  } else {
    std::string home;
    if (!host_shader_cache_api.user_home(&home)) return false;
    *base = home + "/.cache";
  }
  if (base->empty()) return false;
  // A relative base is joined to the program's folder, so "c" with "/opt/x" becomes "/opt/x/c".
  // With no program folder it stays relative to the current folder.
  if ((*base)[0] != '/') {
    std::string program = host_shader_cache_api.program_folder();
    if (!program.empty()) *base = program + (program.back() == '/' ? "" : "/") + *base;
  }
  return true;
}

}  // namespace

HostShaderCacheCheck host_shader_cache_check() {
  HostShaderCacheCheck check;
  // The tests run in Mesa's order, so a user's disable outranks every later reason.
  if (switch_on(first_set("MESA_SHADER_CACHE_DISABLE", "MESA_GLSL_CACHE_DISABLE"))) {
    check.verdict = HOST_SHADER_CACHE_USER_OFF;
    return check;
  }
  if (host_shader_cache_api.set_id()) {
    check.verdict = HOST_SHADER_CACHE_MESA_OFF;
    return check;
  }
  if (switch_on(host_shader_cache_api.env_get("MESA_DISK_CACHE_SINGLE_FILE")) ||
      switch_on(host_shader_cache_api.env_get("MESA_DISK_CACHE_DATABASE"))) {
    check.verdict = HOST_SHADER_CACHE_OTHER_KIND;
    return check;
  }
  std::string base;
  if (!base_folder(&base)) {
    check.verdict = HOST_SHADER_CACHE_MESA_OFF;
    return check;
  }
  const std::string folder = base + "/mesa_shader_cache";
  check.index = folder + "/index";

  // The bytes of the index without blocks, and where they would go.
  int64_t missing = HOST_SHADER_CACHE_INDEX_BYTES;
  HostShaderCachePath status;
  int32_t error = host_shader_cache_api.path_status(check.index.c_str(), &status);
  if (error == 0) {
    if (!status.regular_file) {
      check.verdict = HOST_SHADER_CACHE_MESA_OFF;  // Mesa cannot open it as its index
      return check;
    }
    if (status.allocated >= HOST_SHADER_CACHE_INDEX_BYTES) {
      check.verdict = HOST_SHADER_CACHE_BACKED;
      return check;
    }
    // Only the unbacked bytes count. An index with 4096 bytes of blocks still misses 1,306,632.
    missing -= status.allocated;
    check.space_of = check.index;
  } else if (error == ENOENT) {
    // The walk climbs toward the root until a path exists. If it reaches "/" or "." and still gets
    // ENOENT, the nonzero error below gives UNKNOWN.
    check.space_of = folder;
    while ((error = host_shader_cache_api.path_status(check.space_of.c_str(), &status)) == ENOENT &&
           check.space_of != "/" && check.space_of != ".")
      check.space_of = folder_of(check.space_of);
  }
  if (error != 0) {
    check.verdict = HOST_SHADER_CACHE_UNKNOWN;
    return check;
  }

  // For a missing index this is 1,310,728 + 65,536 = 1,376,264 bytes.
  check.needed = missing + HOST_SHADER_CACHE_MARGIN;
  check.available = host_shader_cache_api.free_space(check.space_of.c_str());
  // A negative answer means the room could not be asked, so the cache is left as it is.
  if (check.available < 0) check.verdict = HOST_SHADER_CACHE_UNKNOWN;
  else if (check.available >= check.needed) check.verdict = HOST_SHADER_CACHE_ROOM;
  else check.verdict = HOST_SHADER_CACHE_NO_ROOM;
  return check;
}

HostShaderCacheCheck host_shader_cache_settle() {
  HostShaderCacheCheck check = host_shader_cache_check();
  if (check.verdict == HOST_SHADER_CACHE_NO_ROOM) {
    // Only a NO_ROOM verdict writes to the environment. The line on standard error names the path,
    // the free bytes and the bytes needed.
    host_shader_cache_api.env_set("MESA_SHADER_CACHE_DISABLE", "true");
    const std::string line = "the shader cache is off for this run: the file system of " + check.space_of +
                             " has " + std::to_string(check.available) + " bytes free, its index needs " +
                             std::to_string(check.needed);
    host_shader_cache_api.say(line.c_str());
  }
  return check;
}
