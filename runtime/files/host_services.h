// Host services beside files: the description of the operating system, a
// message box that shows a number, the printer hand-over, the session state
// reset. The printer hand-over reaches the screen layer through
// screen_hooks.printer_page_output (files_hooks_install).
//
// Program thread only; printer_page_output is also called by the event
// thread when it flushes a waiting printer page.
#pragma once

#include <cstdint>

struct StringDescriptor;

// A read-only view of "[LINUX][64BIT]" (the host this build runs on).
StringDescriptor* os_description();
// Shows the number's text in a system-modal box titled "showvalue" and
// answers the box's answer.
int32_t debug_show_value(int64_t value);
// Hands a printer page to a printer (screen_hooks.printer_page_output). This system prints nothing: the page is
// left as it is (its callers clear it).
void printer_page_output(int32_t page_handle);
uint32_t util_plus_one(uint32_t n);
// Back to the initial screen, colours, key traps, random numbers and empty
// keyboard buffers.
void session_state_reset();
