// The file input statement: fields of sequential input files read as numbers
// (through the shared digit state of the number readers, number_read.h) or as
// strings. Fields are separated by commas or line ends; blanks before a
// number are skipped; a byte 26 ends the file.
//
// Every reader returns at once (0, or the target unchanged) while an error is
// pending. File checks: a number not bound 52, a file not open for input 54,
// no read access 75; a negative file number reaches the byte reader, which
// raises 258.
//
// Program thread only.
#pragma once

#include <cstdint>

struct StringDescriptor;

// Answers of number_parse_file.
enum FileParseStatus : int32_t {
  FILE_PARSE_OK = 0,
  FILE_PARSE_TOO_MANY_DIGITS = 1,
  FILE_PARSE_END = 2,     // end of the file before the number
  FILE_PARSE_RAISED = 3,  // an error was raised
};

// One field into number_digit_state; the field's separator is consumed.
int32_t number_parse_file(int32_t file_number);

// A field for a target of the type code (see number_digits_to_typed):
// too many digits or a value that does not fit 6, the end of the file 62.
long double file_input_number(int32_t file_number, uint32_t type);
int64_t file_input_int64(int32_t file_number);
uint64_t file_input_uint64(int32_t file_number);

// A field as a string: quoted ("..." up to the next quote, anything after it
// up to the separator dropped) or unquoted (up to a comma or line end,
// trailing blanks and tabs removed). The end of the file before the field:
// the target becomes empty and error 62. Nothing for a negative number.
void file_input_string(int32_t file_number, StringDescriptor* target);
