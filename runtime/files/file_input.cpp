/*
 * Reads one field, separated by a comma or a line end, from a sequential input file. Each call
 * checks the file number, opens a FileReader on its record, and parses the field either into the
 * shared digit state or into a target string before ending the reader. The typed readers then
 * convert the digit state and raise overflow when the value does not fit its type.
 * number_parse_file clears the digit state first, so each field starts fresh.
 */
#include "runtime/files/file_input.h"

#include <climits>
#include <cstdlib>

#include "runtime/core/error.h"
#include "runtime/core/number_read.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/file_record.h"
#include "runtime/files/file_statement.h"

namespace {

// The record index of a file open for sequential input, -1 after raising the
// check's error; a negative number passes unchecked as an index no record
// has.
bool input_record(int32_t file_number, int32_t* index) {
  // A negative number gives index -1, so the byte reader itself reports the error.
  if (file_number < 0) {
    *index = -1;
    return true;
  }
  if (file_number_check(file_number) != 1) {
    error_raise(ERR_BAD_FILE_NUMBER);
    return false;
  }
  *index = file_number_record(file_number);
  const FileRecord* r = file_record_get(*index);
  if (!r || r->mode != FILE_MODE_INPUT) {
    error_raise(ERR_BAD_FILE_MODE);
    return false;
  }
  if (!r->can_read) {
    error_raise(ERR_PATH_FILE_ACCESS);
    return false;
  }
  return true;
}

// Status of a parse that stopped at byte c (passed through the separator
// handling first).
int32_t parse_end(FileReader* rd, int32_t c, int32_t status) {
  // From the reader, -2 means an error was already raised and -1 means the end of the file.
  if (c == -2) return FILE_PARSE_RAISED;
  file_reader_skip_separator(rd, c);
  return status;
}

// One number field from the reader into the digit state.
int32_t parse_number(FileReader* rd) {
  NumberDigitState& s = number_digit_state;
  int32_t c = file_reader_char(rd);
  while (c == ' ') c = file_reader_char(rd);
  if (c == -2) return FILE_PARSE_RAISED;
  // The end of the file before any digit still goes through the separator handling.
  if (c == -1) return parse_end(rd, c, FILE_PARSE_END);

  // A leading "&" picks a base from the next character. A character that names no base ends the
  // field as OK with no digits.
  if (c == '&') {
    c = file_reader_char(rd);
    const int bits = number_base_bits(c);
    if (bits == 0) return parse_end(rd, c, FILE_PARSE_OK);
    s.base = number_base_of_bits(bits);
    for (c = file_reader_char(rd); number_digit_value(c, bits) >= 0; c = file_reader_char(rd)) {
      // When the digit limit is reached, the extra digit becomes the stopping byte handed to
      // parse_end.
      if (s.count == NUMBER_DIGITS_MAX) return parse_end(rd, c, FILE_PARSE_TOO_MANY_DIGITS);
      s.digits[s.count++] = uint8_t(c);
    }
    return parse_end(rd, c, FILE_PARSE_OK);
  }

  // The decimal walk of the data reader; a character that does not fit ends
  // the number.
  NumberDecimalWalk walk = {};
  for (;; c = file_reader_char(rd)) {
    // The end of the file or a raised error ends the walk, and a raised error is reported without
    // finishing the number.
    if (c < 0) break;
    const int32_t step = number_decimal_step(&walk, c);
    if (step == NUMBER_WALK_DOES_NOT_FIT) break;
    if (step == NUMBER_WALK_TOO_MANY_DIGITS) return parse_end(rd, c, FILE_PARSE_TOO_MANY_DIGITS);
  }
  if (c == -2) return FILE_PARSE_RAISED;
  number_decimal_finish(&walk);
  return parse_end(rd, c, FILE_PARSE_OK);
}

// One string field from the reader into target (see file_input_string).
void read_string_field(FileReader* rd, StringDescriptor* target) {
  int32_t c = file_reader_char(rd);
  while (c == ' ' || c == '\t') c = file_reader_char(rd);
  if (c == -2) return;
  if (c == -1) {
    if (target) string_assign(target, string_new_copy(nullptr, 0));
    error_raise(ERR_INPUT_PAST_END);
    return;
  }
  FileBytes field = {nullptr, 0, 0};
  bool ok = true;
  int64_t from, n;
  if (c == '"') {
    // The bytes up to the next quote form the field, and the character read next is checked for
    // the closing quote.
    n = file_reader_run(rd, '"', '"', '"', INT64_MAX, &from);
    ok = file_bytes_append(&field, rd->data + from, n);
    c = file_reader_char(rd);
    if (ok && c == '"') {
      // Whatever follows the closing quote up to the separator is dropped.
      file_reader_run(rd, ',', '\r', '\n', INT64_MAX, &from);
      c = file_reader_char(rd);
    }
  } else {
    // A separator right away gives an empty field. Otherwise the first byte is kept and the run
    // collects the bytes up to the next separator.
    if (c != ',' && c != '\r' && c != '\n') {
      ok = file_bytes_push(&field, uint8_t(c));
      n = ok ? file_reader_run(rd, ',', '\r', '\n', INT64_MAX, &from) : 0;
      ok = ok && file_bytes_append(&field, rd->data + from, n);
      c = file_reader_char(rd);
    }
    // Trailing blanks and tabs are removed from unquoted fields only, so a quoted "a " keeps its
    // blank.
    while (field.length > 0 && (field.data[field.length - 1] == ' ' || field.data[field.length - 1] == '\t'))
      --field.length;
  }
  if (!ok) {
    std::free(field.data);
    error_raise(ERR_OUT_OF_MEMORY);
    return;
  }
  // A line end is consumed here, and c becomes 0 unless consuming it raised an error.
  if (c == '\r' || c == '\n') c = file_reader_skip_line_end(rd, c) == -2 ? -2 : 0;
  if (c == -2) {
    std::free(field.data);
    return;
  }
  // A null target reads the field and discards it.
  if (target) {
    // String lengths are 32-bit, so a longer field fails as out of memory.
    if (field.length > INT32_MAX) error_raise(ERR_OUT_OF_MEMORY);
    else string_assign(target, string_new_copy(field.data, uint32_t(field.length)));
  }
  std::free(field.data);
}

}  // namespace

int32_t number_parse_file(int32_t file_number) {
  number_digits_clear();
  int32_t index;
  if (!input_record(file_number, &index)) return FILE_PARSE_RAISED;
  FileReader rd;
  file_reader_begin(&rd, index, 128);
  const int32_t status = parse_number(&rd);
  file_reader_end(&rd);
  return status;
}

namespace {

// Parses one field and reports its status as an error; true when parsed.
bool parse_field(int32_t file_number) {
  const int32_t status = number_parse_file(file_number);
  // A raised status already carries its error, so the default case adds none.
  switch (status) {
    case FILE_PARSE_OK: return true;
    case FILE_PARSE_TOO_MANY_DIGITS: error_raise(ERR_OVERFLOW); return false;
    case FILE_PARSE_END: error_raise(ERR_INPUT_PAST_END); return false;
    default: return false;
  }
}

}  // namespace

long double file_input_number(int32_t file_number, uint32_t type) {
  if (error_pending) return 0;
  if (!parse_field(file_number)) return 0;
  long double value;
  // The type code selects the conversion, and a value outside that type's range raises error 6.
  if (!number_digits_to_typed(type, &value)) {
    error_raise(ERR_OVERFLOW);
    return 0;
  }
  return value;
}

int64_t file_input_int64(int32_t file_number) {
  if (error_pending || !parse_field(file_number)) return 0;
  if (!number_digits_to_int64()) {
    error_raise(ERR_OVERFLOW);
    return 0;
  }
  return number_digit_state.signed_result;
}

uint64_t file_input_uint64(int32_t file_number) {
  if (error_pending || !parse_field(file_number)) return 0;
  if (!number_digits_to_uint64()) {
    error_raise(ERR_OVERFLOW);
    return 0;
  }
  return number_digit_state.unsigned_result;
}

void file_input_string(int32_t file_number, StringDescriptor* target) {
  // The string reader returns before the byte reader for a negative number, so the error 258 that
  // the number readers give is not raised here.
  if (error_pending || file_number < 0) return;
  int32_t index;
  if (!input_record(file_number, &index)) return;
  FileReader rd;
  file_reader_begin(&rd, index, 256);
  read_string_field(&rd, target);
  file_reader_end(&rd);
}
