// The toolkit callbacks of the window: registered once the window exists.
#pragma once

// Registers, in this order: display, the redisplay timer after 8 ms, key
// down and up, special key down and up, mouse button, motion, passive motion,
// reshape and wheel. Window thread, after the window is made.
void toolkit_callbacks_register();
