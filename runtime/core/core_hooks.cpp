/*
 * Defines the single hook table, value-initialised so every entry starts null.
 */
#include "runtime/core/core_hooks.h"

CoreHooks core_hooks = {};
