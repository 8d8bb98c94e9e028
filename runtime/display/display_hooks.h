// The display's functions in the hooks of the layers below it.
#pragma once

// Fills the display's entries of host_hooks (the window layer's calls and the
// lock key follower's), core_hooks (the controller count, the random-seed
// prompt, the console's sleep and assertion text) and screen_hooks (hardware
// images, the console window). Start-up calls it once on the first thread
// before the worker threads start and the window exists; tests that want the
// display's hooks call it after runtime_reset.
void display_hooks_install();
