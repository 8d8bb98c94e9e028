/*
 * Reads and changes the runtime's environment table through host_env, turning program strings into
 * NUL-terminated host text. Each entry point does nothing while an error is pending: it answers 0
 * or an empty string, or makes no change.
 */
#include "runtime/files/environment.h"

#include <cstring>
#include <string>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/shell.h"
#include "runtime/host/host_env.h"

int32_t environ_count() {
  if (error_pending) return 0;
  return host_env_count();
}

StringDescriptor* environ_get(StringDescriptor* name) {
  if (error_pending) return string_new(0, true);
  // A null answer from the table means the name is not set, and it becomes the empty string.
  const char* value = host_env_get(shell_host_text(name).c_str());
  return string_new_copy_text(value ? value : "");
}

StringDescriptor* environ_get_by_index(int32_t position) {
  if (error_pending) return string_new(0, true);
  if (position < 1) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return string_new_copy_text("");
  }
  // Position 1 reads table entry 0. A null entry past the end gives the empty string.
  const char* entry = host_env_entry(position - 1);
  return string_new_copy_text(entry ? entry : "");
}

void environ_set(StringDescriptor* text) {
  if (error_pending) return;
  std::string t = text ? std::string(reinterpret_cast<const char*>(text->data), text->length) : std::string();
  // A blank takes precedence over "=": for "A=B C" the name is "A=B" and the value is "C".
  size_t sep = t.find(' ');
  if (sep == std::string::npos) sep = t.find('=');
  if (sep == std::string::npos) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return;
  }
  // The table takes NUL-terminated texts: each part ends at its first zero byte.
  std::string name = t.substr(0, sep);
  name.resize(std::strlen(name.c_str()));
  // A separator as the last byte removes the variable: "PATH=" unsets PATH.
  if (sep + 1 == t.size()) {
    host_env_unset(name.c_str());  // a refused name is not reported
    return;
  }
  std::string value = t.substr(sep + 1);
  host_env_set(name.c_str(), value.c_str());  // a refused name is not reported
}
