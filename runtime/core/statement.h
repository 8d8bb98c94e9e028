// The statement protocol: how every routine runs its statements. A statement
// runs, the temporary strings it made are released down to the routine's
// mark, and when an event is pending the poll runs with the statement's source
// line; when the poll asks for it (an error handler resumed), the statement
// runs again from its start. A decision counts as taken while an error is
// pending, so a failed statement always reaches its boundary.
//
// Everything here runs on the program thread, inside the routine.
#pragma once

#include <cstdint>

#include "runtime/core/error.h"
#include "runtime/core/string_engine.h"

// Runs body as the statement of source line `line`; mark is the routine's
// temporary-string mark (string_temp_count saved by its prologue).
template <typename Body>
void statement_run(uint32_t mark, int32_t line, Body body) {
  for (;;) {
    body();
    string_temps_release(mark, 0);
    if (event_pending) {
      event_poll(line, 0, nullptr);
      if (statement_redo) continue;
    }
    return;
  }
}

// A source line without a statement: only the event check.
inline void statement_boundary(uint32_t mark, int32_t line) {
  statement_run(mark, line, [] {});
}

// A conditional block's or a loop end's decision on line `line`: true when
// condition() is non-zero or an error is pending after it.
template <typename Condition>
bool statement_decide(uint32_t mark, int32_t line, Condition condition) {
  bool taken = false;
  statement_run(mark, line, [&] { taken = condition() != 0 || error_is_pending(); });
  return taken;
}
