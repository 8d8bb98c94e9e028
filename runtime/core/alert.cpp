/*
 * Shows alert text in the host's OK message box, with numbers first written out in decimal.
 */
#include "runtime/core/alert.h"

#include <cinttypes>
#include <cstdio>

#include "runtime/host/host.h"

void alert_text(const char* text) { host_message_box(text, "Alert", HOST_MB_OK); }

void alert_number(int64_t n) {
  char buf[100] = {};
  snprintf(buf, sizeof buf, "%" PRId64, n);
  alert_text(buf);
}
