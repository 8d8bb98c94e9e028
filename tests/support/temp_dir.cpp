#include "tests/support/temp_dir.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// TMPDIR as it was at start-up.
const std::string saved_temp_root = [] {
  const char* t = getenv("TMPDIR");
  std::string s = t && *t ? t : "/tmp";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}();

// Set once; the exit handler reads them after every static made before it.
std::once_flag made_once;
std::string made_dir;
pid_t made_by = 0;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void remove_made_dir() {
  // A child forked by a test ends through exit too: only the maker removes.
  if (made_dir.empty() || getpid() != made_by) return;
  nftw(made_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& test_temp_dir() {
  std::call_once(made_once, [] {
    std::string pattern = saved_temp_root + "/ovr-test-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      perror(("test_temp_dir: " + pattern).c_str());
      abort();
    }
    // Others may pass through (not list it): tests that run a child as an
    // unprivileged user give it a folder of its own inside.
    chmod(pattern.c_str(), 0711);
    made_dir = pattern;
    made_by = getpid();
    std::atexit(remove_made_dir);
  });
  return made_dir;
}

std::string test_temp_dir_make(const char* prefix) {
  std::string pattern = test_temp_dir() + "/" + prefix + "XXXXXX";
  if (!mkdtemp(pattern.data())) {
    perror(("test_temp_dir_make: " + pattern).c_str());
    abort();
  }
  return pattern;
}
