// The message box on the X display (host_real_message_box uses it).
#pragma once

#include <cstdint>

// Shows a dialog with the text, the title and the buttons of the style (OK,
// or Yes and No) and answers HOST_ANSWER_*: Return takes the highlighted
// button (the first), Escape and the close button the last, Y and N answer
// Yes and No. -1 when no X display could be opened.
int host_x11_message_box(const char* text, const char* title, uint32_t style);
