// The program's environment table (see host_env.h).
#include "runtime/host/host_env.h"

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Never destroyed: the program thread may still use it while the process
// ends.
std::vector<std::string>& env_entries = *new std::vector<std::string>;
std::vector<char*>& env_block = *new std::vector<char*>;

// True when the entry is a variable of that name (name_length bytes long).
bool entry_is(const std::string& entry, const char* name, size_t name_length) {
  return entry.size() > name_length && entry[name_length] == '=' && entry.compare(0, name_length, name) == 0;
}

// A name a set or a removal takes: not empty, no "=".
bool name_allowed(const char* name) { return name && *name && !std::strchr(name, '='); }

}  // namespace

void host_env_take() {
  env_entries.clear();
  if (environ)
    for (char** e = environ; *e; e++) env_entries.emplace_back(*e);
}

int32_t host_env_count() { return int32_t(env_entries.size()); }

const char* host_env_entry(int32_t index) {
  if (index < 0 || index >= host_env_count()) return nullptr;
  return env_entries[size_t(index)].c_str();
}

const char* host_env_get(const char* name) {
  if (!name || !*name) return nullptr;
  const size_t length = std::strlen(name);
  for (const std::string& e : env_entries)
    if (entry_is(e, name, length)) return e.c_str() + length + 1;
  return nullptr;
}

bool host_env_set(const char* name, const char* value) {
  if (!name_allowed(name) || !value) return false;
  const size_t length = std::strlen(name);
  std::string entry = std::string(name) + "=" + value;
  for (std::string& e : env_entries)
    if (entry_is(e, name, length)) {
      e = std::move(entry);
      return true;
    }
  env_entries.push_back(std::move(entry));
  return true;
}

bool host_env_unset(const char* name) {
  if (!name_allowed(name)) return false;
  const size_t length = std::strlen(name);
  std::erase_if(env_entries, [&](const std::string& e) { return entry_is(e, name, length); });
  return true;
}

char* const* host_env_block() {
  env_block.clear();
  for (std::string& e : env_entries) env_block.push_back(e.data());
  env_block.push_back(nullptr);
  return env_block.data();
}
