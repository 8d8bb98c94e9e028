// Shared set-up of the tests: a fresh runtime with the 80 x 25 text screen,
// and the text of a runtime string.
#pragma once

#include <string>

struct StringDescriptor;

// Host defaults, cleared error and program words, fresh conventional memory,
// memory locks, fonts, an empty image table and fresh screen words: no
// strings and no screen yet.
void runtime_screen_tables_setup();

// Host defaults with scripted dialogs, cleared error and program words, fresh
// conventional memory, memory locks, strings, fonts, image table, screen
// words and text output, then the start-up text screen (80 x 25, font 16).
void runtime_text_screen_setup();

// The bytes of a string as text (the string is left as it is).
std::string string_text(const StringDescriptor* s);

// The string engine's invariants hold (names the first broken one otherwise).
#define EXPECT_STRINGS_CONSISTENT()                \
  do {                                             \
    const char* why = string_engine_check();       \
    EXPECT_EQ(why, nullptr) << (why ? why : "");   \
  } while (0)

// A permanent heap string holding text, as the routine's variables are.
StringDescriptor* heap_var(const std::string& text);
