/*
 * Defines the single hook table; `= {}` makes every entry null until start-up installs it.
 */
#include "runtime/screen/screen_hooks.h"

ScreenHooks screen_hooks = {};
