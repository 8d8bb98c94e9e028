// Answers of the file layers. The host files (host_file.h) answer them, the
// serial ports of the file records answer the one for a port that cannot be
// opened, and the file records (runtime/files/file_record.h) answer them to
// the statements, which map each to an error number of their own. Values
// are fixed: every layer compares against these names.
#pragma once

#include <cstdint>

enum FileStatus : int32_t {
  FILE_OK = 0,
  FILE_SHORT_WRITE = -1,      // the host wrote fewer bytes than asked
  FILE_BAD_RECORD = -2,       // index out of range, or neither open nor the screen
  FILE_NOT_ALLOWED = -3,      // no access for this direction; cannot size or seek
  FILE_BAD_ARGUMENT = -4,     // negative count or position, bad range, size of SCRN:
  FILE_NOT_FOUND = -5,        // and every open failure not listed below
  FILE_PATH_NOT_FOUND = -6,
  FILE_ACCESS_DENIED = -7,    // access, sharing or lock violation
  FILE_DEVICE_NOT_READY = -8, // a serial port that cannot be opened or set up
  FILE_OTHER_FAILURE = -9,    // too many open files, read or write fault, ...
  FILE_SHORT_READ = -10,      // end of file before the count (rest zero-filled)
  FILE_BAD_SERIAL = -11,      // bad serial settings
};
