// The shader cache check before start-up: which folder Mesa will use, and
// whether its index has the room it needs there, from made-up environments
// and file systems.
#include "runtime/host/host_shader_cache.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/runtime_setup.h"

namespace {

constexpr int64_t INDEX = HOST_SHADER_CACHE_INDEX_BYTES;
constexpr int64_t MARGIN = HOST_SHADER_CACHE_MARGIN;
constexpr int64_t PLENTY = int64_t(1) << 40;

// A made-up machine: its environment, its user, its paths and the room on
// each file system (a file system holds every path under its mount point).
struct FakeMachine {
  std::map<std::string, std::string> env;
  bool set_id = false;
  bool has_home = true;
  std::string home = "/home/ann";
  std::string program_folder = "/opt/ovr";
  std::map<std::string, HostShaderCachePath> paths;  // what exists
  std::map<std::string, int64_t> mounts = {{"/", PLENTY}};
  std::vector<std::pair<std::string, std::string>> sets;
  std::vector<std::string> asked_for_room;
  std::vector<std::string> said;
};

FakeMachine machine;

const char* fake_env_get(const char* name) {
  auto found = machine.env.find(name);
  return found == machine.env.end() ? nullptr : found->second.c_str();
}
void fake_env_set(const char* name, const char* value) {
  machine.sets.push_back({name, value});
  machine.env[name] = value;
}
bool fake_set_id() { return machine.set_id; }
bool fake_user_home(std::string* folder) {
  if (machine.has_home) *folder = machine.home;
  return machine.has_home;
}
std::string fake_program_folder() { return machine.program_folder; }
int32_t fake_path_status(const char* path, HostShaderCachePath* out) {
  auto found = machine.paths.find(path);
  if (found == machine.paths.end()) return ENOENT;
  *out = found->second;
  return 0;
}
// statvfs of a path that does not exist fails.
int64_t fake_free_space(const char* path) {
  machine.asked_for_room.push_back(path);
  const std::string p = path;
  if (!machine.paths.count(p)) return -1;
  std::string mount;
  for (const auto& [point, room] : machine.mounts) {
    const bool inside = p == point || point == "/" || p.rfind(point + "/", 0) == 0;
    if (inside && point.size() >= mount.size()) mount = point;
  }
  return machine.mounts.at(mount);
}

void fake_say(const char* line) { machine.said.push_back(line); }

HostShaderCachePath folder() { return {false, 4096, 4096}; }
HostShaderCachePath index_file(int64_t allocated) { return {true, INDEX, allocated}; }

class HostShaderCache : public testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
    machine = FakeMachine{};
    machine.paths = {{"/", folder()}, {"/home", folder()}, {"/home/ann", folder()}, {"/opt", folder()},
                     {"/opt/ovr", folder()}};
    host_shader_cache_api = {fake_env_get,     fake_env_set,    fake_set_id, fake_user_home, fake_program_folder,
                             fake_path_status, fake_free_space, fake_say};
  }
  void TearDown() override { runtime_reset(); }

  // Makes a folder and each folder on the way to it.
  void make_folder(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
      machine.paths[path.substr(0, at)] = folder();
    machine.paths[path] = folder();
  }
};

// The cache folder $XDG_CACHE_HOME/mesa_shader_cache on a file system of its
// own at /cache: the index as each case has it and the room each case gives.
// The cache goes off only where the index lacks blocks and the room for them.
TEST_F(HostShaderCache, TheCacheGoesOffWhereItsIndexLacksBlocksAndTheRoomForThem) {
  enum Index { NONE, MADE };
  const struct {
    const char* what;
    Index index;
    int64_t allocated;  // of the index
    int64_t room;
    HostShaderCacheVerdict verdict;
    const char* space_of;
  } cases[] = {
      {"no index, a full disk", NONE, 0, 0, HOST_SHADER_CACHE_NO_ROOM, "/cache/mesa_shader_cache"},
      {"no index, a few blocks free", NONE, 0, 8192, HOST_SHADER_CACHE_NO_ROOM, "/cache/mesa_shader_cache"},
      {"no index, one byte short", NONE, 0, INDEX + MARGIN - 1, HOST_SHADER_CACHE_NO_ROOM, "/cache/mesa_shader_cache"},
      {"no index, just the room", NONE, 0, INDEX + MARGIN, HOST_SHADER_CACHE_ROOM, "/cache/mesa_shader_cache"},
      {"no index, much room", NONE, 0, PLENTY, HOST_SHADER_CACHE_ROOM, "/cache/mesa_shader_cache"},
      {"a sparse index, a full disk", MADE, 0, 0, HOST_SHADER_CACHE_NO_ROOM, "/cache/mesa_shader_cache/index"},
      {"a sparse index, 100 KiB free", MADE, 0, 100 << 10, HOST_SHADER_CACHE_NO_ROOM, "/cache/mesa_shader_cache/index"},
      {"a sparse index, room", MADE, 0, INDEX + MARGIN, HOST_SHADER_CACHE_ROOM, "/cache/mesa_shader_cache/index"},
      {"half backed, room for the other half only", MADE, INDEX / 2, INDEX - INDEX / 2 + MARGIN,
       HOST_SHADER_CACHE_ROOM, "/cache/mesa_shader_cache/index"},
      {"half backed, one byte short of the other half", MADE, INDEX / 2, INDEX - INDEX / 2 + MARGIN - 1,
       HOST_SHADER_CACHE_NO_ROOM, "/cache/mesa_shader_cache/index"},
      {"one block short of backed, a full disk", MADE, INDEX - 4096, 0, HOST_SHADER_CACHE_NO_ROOM,
       "/cache/mesa_shader_cache/index"},
      {"fully backed, a full disk", MADE, INDEX, 0, HOST_SHADER_CACHE_BACKED, ""},
      {"backed in whole blocks, a full disk", MADE, 321 * 4096, 0, HOST_SHADER_CACHE_BACKED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    machine.env["XDG_CACHE_HOME"] = "/cache";
    make_folder("/cache/mesa_shader_cache");
    if (c.index == MADE) machine.paths["/cache/mesa_shader_cache/index"] = index_file(c.allocated);
    machine.mounts["/cache"] = c.room;
    const HostShaderCacheCheck check = host_shader_cache_settle();
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.index, "/cache/mesa_shader_cache/index");
    EXPECT_EQ(check.space_of, c.space_of);
    const bool off = c.verdict == HOST_SHADER_CACHE_NO_ROOM;
    using Sets = decltype(machine.sets);
    const Sets expected = off ? Sets{{"MESA_SHADER_CACHE_DISABLE", "true"}} : Sets{};
    EXPECT_EQ(machine.sets, expected);
    ASSERT_EQ(machine.said.size(), off ? 1u : 0u);
    if (off) {
      // The line names the file system asked and both figures.
      const std::string room = std::to_string(c.room), needed = std::to_string(INDEX - c.allocated + MARGIN);
      EXPECT_EQ(machine.said[0], "the shader cache is off for this run: the file system of " +
                                     std::string(c.space_of) + " has " + room + " bytes free, its index needs " +
                                     needed);
      // A second look finds it off, as the user's setting.
      EXPECT_EQ(host_shader_cache_check().verdict, HOST_SHADER_CACHE_USER_OFF);
    }
  }
}

// Each spelling of true in the switch, or in the old one while the new one is
// unset, is the user's own "off": left as it is, however full the disk. Every
// other value keeps the cache on, and the check goes on to the disk.
TEST_F(HostShaderCache, TheUsersOwnSwitchIsReadAsMesaReadsIt) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Env env;
    bool users_off;
  };
  std::vector<Case> cases = {
      {{}, false},
      {{{"MESA_SHADER_CACHE_DISABLE", "1"}, {"MESA_GLSL_CACHE_DISABLE", "false"}}, true},
      // the old switch is read only while the new one is unset
      {{{"MESA_SHADER_CACHE_DISABLE", "false"}, {"MESA_GLSL_CACHE_DISABLE", "true"}}, false},
      {{{"MESA_SHADER_CACHE_DISABLE", ""}, {"MESA_GLSL_CACHE_DISABLE", "true"}}, false},
      {{{"MESA_SHADER_CACHE_DISABLE", "no"}, {"MESA_GLSL_CACHE_DISABLE", "1"}}, false},
  };
  for (const char* name : {"MESA_SHADER_CACHE_DISABLE", "MESA_GLSL_CACHE_DISABLE"}) {
    for (const char* value : {"1", "y", "Y", "yes", "YES", "Yes", "t", "T", "true", "TRUE", "tRuE"})
      cases.push_back({{{name, value}}, true});
    for (const char* value : {"", "0", "n", "no", "f", "false", "on", "2", "01", " 1", "true ", "yess"})
      cases.push_back({{{name, value}}, false});
  }
  for (const auto& c : cases) {
    std::string what;
    for (const auto& [name, value] : c.env) what += name + "=\"" + value + "\" ";
    SCOPED_TRACE(what);
    SetUp();
    for (const auto& [name, value] : c.env) machine.env[name] = value;
    machine.mounts["/home"] = 0;
    const HostShaderCacheCheck check = host_shader_cache_settle();
    if (c.users_off) {
      EXPECT_EQ(check.verdict, HOST_SHADER_CACHE_USER_OFF);
      EXPECT_TRUE(machine.sets.empty());
      EXPECT_TRUE(machine.asked_for_room.empty());
    } else {
      EXPECT_EQ(check.verdict, HOST_SHADER_CACHE_NO_ROOM);
      EXPECT_EQ(machine.sets, (decltype(machine.sets){{"MESA_SHADER_CACHE_DISABLE", "true"}}));
    }
  }
}

// The folder comes from the first of MESA_SHADER_CACHE_DIR,
// MESA_GLSL_CACHE_DIR and XDG_CACHE_HOME that is set, else from the user's
// home folder as the user data base has it, never from $HOME. Each candidate
// is a full file system of its own except the one Mesa will use, which has
// room, and then the other way round.
TEST_F(HostShaderCache, TheFolderIsTheOneMesaReadsFirst) {
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    const char* index;
  } cases[] = {
      {{{"MESA_SHADER_CACHE_DIR", "/a"}, {"MESA_GLSL_CACHE_DIR", "/b"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/d"}},
       "/a/mesa_shader_cache/index"},
      {{{"MESA_GLSL_CACHE_DIR", "/b"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/d"}}, "/b/mesa_shader_cache/index"},
      {{{"MESA_SHADER_CACHE_DIR", "/a"}, {"XDG_CACHE_HOME", "/c"}}, "/a/mesa_shader_cache/index"},
      {{{"XDG_CACHE_HOME", "/c"}, {"HOME", "/d"}}, "/c/mesa_shader_cache/index"},
      {{{"HOME", "/d"}}, "/home/ann/.cache/mesa_shader_cache/index"},
      {{}, "/home/ann/.cache/mesa_shader_cache/index"},
      // relative names are taken from the program's folder, where start-up
      // has gone when Mesa reads them
      {{{"MESA_SHADER_CACHE_DIR", "a"}, {"XDG_CACHE_HOME", "/c"}}, "/opt/ovr/a/mesa_shader_cache/index"},
      {{{"XDG_CACHE_HOME", "a"}}, "/opt/ovr/a/mesa_shader_cache/index"},
      {{{"MESA_GLSL_CACHE_DIR", "../a"}}, "/opt/ovr/../a/mesa_shader_cache/index"},
  };
  for (bool used_one_full : {true, false}) {
    for (const auto& c : cases) {
      std::string what = used_one_full ? "the used one full: " : "the others full: ";
      for (const auto& [name, value] : c.env) what += name + "=" + value + " ";
      SCOPED_TRACE(what);
      SetUp();
      for (const auto& [name, value] : c.env) machine.env[name] = value;
      machine.paths["/home/ann/.cache"] = folder();
      machine.mounts.clear();
      machine.mounts["/"] = 0;
      for (const char* base : {"/a", "/b", "/c", "/d", "/opt/ovr/a", "/home/ann/.cache"}) {
        make_folder(std::string(base) + "/mesa_shader_cache");
        machine.mounts[base] = std::string(c.index).rfind(std::string(base) + "/mesa", 0) == 0 ? 0 : PLENTY;
        if (!used_one_full) machine.mounts[base] = PLENTY - machine.mounts[base];
      }
      machine.paths["/opt/ovr/../a/mesa_shader_cache"] = folder();
      const HostShaderCacheCheck check = host_shader_cache_check();
      EXPECT_EQ(check.index, c.index);
      if (std::string(c.index).find("..") == std::string::npos) {
        EXPECT_EQ(check.verdict, used_one_full ? HOST_SHADER_CACHE_NO_ROOM : HOST_SHADER_CACHE_ROOM);
      }
    }
  }
  // Where the program's folder cannot be had, start-up stays in the current
  // folder, and so does the relative name.
  SetUp();
  machine.program_folder = "";
  machine.env["XDG_CACHE_HOME"] = "rel";
  machine.paths["."] = folder();
  machine.mounts["/"] = 0;
  const HostShaderCacheCheck check = host_shader_cache_check();
  EXPECT_EQ(check.index, "rel/mesa_shader_cache/index");
  EXPECT_EQ(check.space_of, ".");
  EXPECT_EQ(check.verdict, HOST_SHADER_CACHE_NO_ROOM);
}

// Where the cache folder does not exist yet, Mesa makes it (and its base
// folder): the room that counts is that of the nearest folder on the way
// that exists. A cache folder that is a mount point of its own counts by
// itself.
TEST_F(HostShaderCache, AMissingFolderCountsTheRoomOfTheNearestFolderThatExists) {
  const struct {
    const char* what;
    const char* xdg;  // XDG_CACHE_HOME; null: the home folder's .cache
    std::vector<const char*> folders;
    std::map<std::string, int64_t> mounts;
    const char* space_of;
    HostShaderCacheVerdict verdict;
  } cases[] = {
      {"the cache folder missing", "/full/c", {"/full/c"}, {{"/", PLENTY}, {"/full", 0}}, "/full/c",
       HOST_SHADER_CACHE_NO_ROOM},
      {"the base folder missing", "/full/c", {"/full"}, {{"/", PLENTY}, {"/full", 0}}, "/full",
       HOST_SHADER_CACHE_NO_ROOM},
      {"the base folder missing, room there", "/roomy/c", {"/roomy"}, {{"/", 0}, {"/roomy", PLENTY}}, "/roomy",
       HOST_SHADER_CACHE_ROOM},
      {"three folders missing", "/full/x/y/c", {"/full"}, {{"/", PLENTY}, {"/full", 0}}, "/full",
       HOST_SHADER_CACHE_NO_ROOM},
      {"no .cache in the home folder", nullptr, {}, {{"/", PLENTY}, {"/home/ann", 0}}, "/home/ann",
       HOST_SHADER_CACHE_NO_ROOM},
      {"a relative base folder missing", "cache", {}, {{"/", PLENTY}, {"/opt/ovr", 0}}, "/opt/ovr",
       HOST_SHADER_CACHE_NO_ROOM},
      {"a cache folder with a disk of its own", "/full/c", {"/full/c/mesa_shader_cache"},
       {{"/", 0}, {"/full", 0}, {"/full/c/mesa_shader_cache", PLENTY}}, "/full/c/mesa_shader_cache",
       HOST_SHADER_CACHE_ROOM},
      {"slashes at the end", "/full/c//", {"/full"}, {{"/", PLENTY}, {"/full", 0}}, "/full",
       HOST_SHADER_CACHE_NO_ROOM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.xdg) machine.env["XDG_CACHE_HOME"] = c.xdg;
    for (const char* f : c.folders) make_folder(f);
    machine.mounts = c.mounts;
    const HostShaderCacheCheck check = host_shader_cache_settle();
    EXPECT_EQ(check.space_of, c.space_of);
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(machine.asked_for_room, std::vector<std::string>{c.space_of});
    EXPECT_EQ(machine.sets.size(), c.verdict == HOST_SHADER_CACHE_NO_ROOM ? 1u : 0u);
  }
}

// Where Mesa keeps no cache, keeps one without the mapped index, or a path
// cannot be asked, nothing is turned off, however full the disk.
TEST_F(HostShaderCache, NothingIsTurnedOffWhereMesaMapsNoIndexOrTheDiskCannotBeAsked) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    void (*change)();
    HostShaderCacheVerdict verdict;
  } cases[] = {
      {"a set-id start", {}, [] { machine.set_id = true; }, HOST_SHADER_CACHE_MESA_OFF},
      {"no home folder in the user data base", {{"HOME", "/home/ann"}}, [] { machine.has_home = false; },
       HOST_SHADER_CACHE_MESA_OFF},
      {"an empty MESA_SHADER_CACHE_DIR", {{"MESA_SHADER_CACHE_DIR", ""}, {"XDG_CACHE_HOME", "/home/ann"}}, nullptr,
       HOST_SHADER_CACHE_MESA_OFF},
      {"an empty MESA_GLSL_CACHE_DIR", {{"MESA_GLSL_CACHE_DIR", ""}, {"XDG_CACHE_HOME", "/home/ann"}}, nullptr,
       HOST_SHADER_CACHE_MESA_OFF},
      {"an empty XDG_CACHE_HOME", {{"XDG_CACHE_HOME", ""}}, nullptr, HOST_SHADER_CACHE_MESA_OFF},
      {"an index that is a folder", {},
       [] { machine.paths["/home/ann/.cache/mesa_shader_cache/index"] = folder(); }, HOST_SHADER_CACHE_MESA_OFF},
      {"the single-file cache", {{"MESA_DISK_CACHE_SINGLE_FILE", "1"}}, nullptr, HOST_SHADER_CACHE_OTHER_KIND},
      {"the single-file cache (yes)", {{"MESA_DISK_CACHE_SINGLE_FILE", "yes"}}, nullptr,
       HOST_SHADER_CACHE_OTHER_KIND},
      {"the database cache", {{"MESA_DISK_CACHE_DATABASE", "true"}}, nullptr, HOST_SHADER_CACHE_OTHER_KIND},
      {"both", {{"MESA_DISK_CACHE_SINGLE_FILE", "t"}, {"MESA_DISK_CACHE_DATABASE", "T"}}, nullptr,
       HOST_SHADER_CACHE_OTHER_KIND},
      {"the room cannot be asked", {}, [] { machine.mounts.clear(); machine.mounts["/"] = -1; },
       HOST_SHADER_CACHE_UNKNOWN},
      {"the index cannot be asked", {},
       [] { host_shader_cache_api.path_status = [](const char*, HostShaderCachePath*) { return int32_t(EACCES); }; },
       HOST_SHADER_CACHE_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    machine.paths["/home/ann/.cache"] = folder();
    machine.mounts["/home"] = 0;
    for (const auto& [name, value] : c.env) machine.env[name] = value;
    if (c.change) c.change();
    EXPECT_EQ(host_shader_cache_settle().verdict, c.verdict);
    EXPECT_TRUE(machine.sets.empty());
  }
  // The kinds' switches read "on" and "2" as false, as Mesa does: the
  // multi-file cache, checked.
  for (const char* name : {"MESA_DISK_CACHE_SINGLE_FILE", "MESA_DISK_CACHE_DATABASE"}) {
    SCOPED_TRACE(name);
    SetUp();
    machine.mounts["/home"] = 0;
    machine.env[name] = "on";
    EXPECT_EQ(host_shader_cache_settle().verdict, HOST_SHADER_CACHE_NO_ROOM);
    machine.env = {{name, "2"}};
    EXPECT_EQ(host_shader_cache_check().verdict, HOST_SHADER_CACHE_NO_ROOM);
  }
}

}  // namespace
