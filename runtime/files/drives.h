// The logical drives of the file system. This host has no drive letters; its
// one file-system root answers as drive C. Program thread only.
#pragma once

#include <cstdint>

// Bit n set when drive letter n (A = 0) exists: bit value 4 (drive C) here;
// 0 while an error is pending.
int32_t drives_bitmask_get();
