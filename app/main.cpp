// Process entry of OvrinOS Vazir Irovava.
//
// For now this sets up the runtime core (emulated memory, strings, the
// command line and the time base) and reports it; the window, the display and
// the session itself come with the display layer.
#include <cstdio>

#include "runtime/core/command_line.h"
#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/timing.h"

int main(int argc, char** argv) {
  static_pool_init();
  cmem_init();
  string_engine_init();
  string_engine_startup_strings();
  command_line_init(argc, argv);
  timing_base_fix();
  printf("OvrinOS Vazir Irovava: runtime core ready (%u ms since midnight).\n", time_ms_since_midnight());
  printf("The window and the session are not built yet.\n");
  return 0;
}
