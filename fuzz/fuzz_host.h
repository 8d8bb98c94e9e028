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

#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "tests/support/runtime_setup.h"

inline int fuzz_message_box(const char* text, const char* title, uint32_t) {
  fprintf(stderr, "unexpected box [%s] %s\n", title ? title : "", text ? text : "");
  abort();
}

// The start of a target that reads text through the string engine: the
// runtime reset, boxes that end the run, and a small string engine, so that a
// run that loses strings fills it soon.
inline void fuzz_runtime_start_small_strings() {
  runtime_reset();
  host_api.message_box = fuzz_message_box;
  string_engine_init_sized({64, 64, 4096, 64, 64, 4096});
}
