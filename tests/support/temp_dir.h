// The folder for the files that tests, benchmarks and fuzz targets write.
// Nothing here needs GoogleTest.
//
// Each test program gets a folder of its own inside $TMPDIR (or /tmp when it
// is not set), as the environment was when the program started, so a test
// that changes TMPDIR does not move it. It is made at the first call and
// removed with everything in it when the program ends normally; the test
// script points TMPDIR at a folder of the run's own and removes that too,
// so a program that crashes leaves nothing behind either.
#pragma once

#include <string>

// The program's folder (no slash at the end).
const std::string& test_temp_dir();

// A new, empty folder inside it whose name starts with prefix.
std::string test_temp_dir_make(const char* prefix);
