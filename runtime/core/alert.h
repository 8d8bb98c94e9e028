// Alerts: the runtime's reports of its own internal failures, a box titled
// "Alert" with an OK button that blocks the calling thread until answered.
// Any thread may raise one.
#pragma once

#include <cstdint>

void alert_text(const char* text);

// The number in decimal.
void alert_number(int64_t n);
