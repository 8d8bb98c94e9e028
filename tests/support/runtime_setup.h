// Shared set-up of the tests, benchmarks and fuzz targets: one reset of the
// whole runtime, the 80 x 25 text screen on top of it, and the text of a
// runtime string. Nothing here needs GoogleTest.
//
// Call these on the test's own thread while no runtime thread (display,
// timer, program) runs.
#pragma once

#include <string>

struct StringDescriptor;

// Everything a test may have touched back to its state before start-up: the
// real host calls (clock, dialogs, exit, keys), the program's environment
// table made afresh from the process environment, every allocator back to the
// C library's, cleared error and program words, fresh conventional memory,
// memory locks, static pool, gosub stack and an empty string engine, number
// reader, format output, random generator, timing, traps, fonts, an empty
// image table, screen and text output words, the function-key line, line
// input and printer page, the key input, input devices, mouse, window, frame
// ring, hardware images, console and display words, every file record closed, and
// every hook one layer sets in
// another cleared (a test that wants one installs it after the reset, e.g.
// with the area's own init). No screen yet.
void runtime_reset();

// Zeroes the whole conventional memory with one plain memset, for a caller
// on whose process no runtime thread runs (a fuzz target clearing it before
// every input): the shared stores of shared_fill8 cost far more in an
// instrumented build, and nothing else reads the memory meanwhile.
void runtime_cmem_clear_alone();

// The runtime reset, ready for screen tables: a screen mode can be set.
// (The same as runtime_reset; kept as the name screen tests use.)
void runtime_screen_tables_setup();

// The runtime reset with scripted dialogs (fake_dialogs_install), the
// start-up strings, then the start-up text screen (80 x 25, font 16).
void runtime_text_screen_setup();

// The bytes of a string as text (the string is left as it is).
std::string string_text(const StringDescriptor* s);

// The same, then the string is freed (a temporary a function handed back).
std::string string_text_take(StringDescriptor* s);

// The string engine's invariants hold (names the first broken one otherwise).
#define EXPECT_STRINGS_CONSISTENT()                \
  do {                                             \
    const char* why = string_engine_check();       \
    EXPECT_EQ(why, nullptr) << (why ? why : "");   \
  } while (0)

// A permanent heap string holding text, as the routine's variables are.
StringDescriptor* heap_var(const std::string& text);
