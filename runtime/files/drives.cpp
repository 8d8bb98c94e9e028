#include "runtime/files/drives.h"

#include "runtime/core/error.h"

int32_t drives_bitmask_get() {
  if (error_is_pending()) return 0;
  return 1 << 2;  // "C": the root of the one file system
}
