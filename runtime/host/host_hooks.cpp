#include "runtime/host/host_hooks.h"

HostHooks host_hooks = {};
