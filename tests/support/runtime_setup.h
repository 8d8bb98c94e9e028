// Shared set-up of the tests: a fresh runtime with the 80 x 25 text screen,
// and the text of a runtime string.
#pragma once

#include <string>

struct StringDescriptor;

// Host defaults with scripted dialogs, cleared error and program words, fresh
// conventional memory, memory locks, strings, fonts, image table, screen
// words and text output, then the start-up text screen (80 x 25, font 16).
void runtime_text_screen_setup();

// The bytes of a string as text (the string is left as it is).
std::string string_text(const StringDescriptor* s);

// A permanent heap string holding text, as the routine's variables are.
StringDescriptor* heap_var(const std::string& text);
