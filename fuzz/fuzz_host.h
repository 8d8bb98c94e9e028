// The host hooks a fuzz target installs in place of the real ones.
//
// A message box means the runtime met something it reports to the user (an
// error it could not raise, a critical stop): in a fuzz run that is a
// finding, so the box ends the run with its text instead of waiting for an
// answer. Set with host_api.message_box = fuzz_message_box.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/host/host.h"

inline int fuzz_message_box(const char* text, const char* title, uint32_t) {
  fprintf(stderr, "unexpected box [%s] %s\n", title ? title : "", text ? text : "");
  abort();
}
