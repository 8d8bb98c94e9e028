#include "runtime/files/file_input.h"

#include <climits>
#include <cstdlib>

#include "runtime/core/error.h"
#include "runtime/core/number_read.h"
#include "runtime/core/string_engine.h"
#include "runtime/files/file_record.h"
#include "runtime/files/file_statement.h"

namespace {

bool is_digit(int32_t c) { return c >= '0' && c <= '9'; }
bool is_exponent_letter(int32_t c) { return c == 'E' || c == 'e' || c == 'D' || c == 'd'; }
bool is_type_suffix(int32_t c) {
  return c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '`' || c == '~';
}

// Bits per digit of a base letter, 0 for other characters.
int base_bits(int32_t c) {
  switch (c) {
    case 'H': case 'h': return 4;
    case 'O': case 'o': return 3;
    case 'B': case 'b': return 1;
    default: return 0;
  }
}

bool is_base_digit(int32_t c, int bits) {
  int v;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else return false;
  return v < (1 << bits);
}

// The record index of a file open for sequential input, -1 after raising the
// check's error; a negative number passes unchecked as an index no record
// has.
bool input_record(int32_t file_number, int32_t* index) {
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
int32_t parse_end(int32_t index, int32_t c, int32_t status) {
  if (c == -2) return FILE_PARSE_RAISED;
  file_skip_separator(index, c);
  return status;
}

}  // namespace

int32_t number_parse_file(int32_t file_number) {
  number_digits_clear();
  int32_t index;
  if (!input_record(file_number, &index)) return FILE_PARSE_RAISED;
  NumberDigitState& s = number_digit_state;

  int32_t c = file_read_char(index);
  while (c == ' ') c = file_read_char(index);
  if (c == -2) return FILE_PARSE_RAISED;
  if (c == -1) return parse_end(index, c, FILE_PARSE_END);

  if (c == '&') {
    c = file_read_char(index);
    const int bits = base_bits(c);
    if (bits == 0) return parse_end(index, c, FILE_PARSE_OK);
    s.base = bits == 4 ? NUMBER_BASE_HEX : bits == 3 ? NUMBER_BASE_OCTAL : NUMBER_BASE_BINARY;
    for (c = file_read_char(index); is_base_digit(c, bits); c = file_read_char(index)) {
      if (s.count == NUMBER_DIGITS_MAX) return parse_end(index, c, FILE_PARSE_TOO_MANY_DIGITS);
      s.digits[s.count++] = uint8_t(c);
    }
    return parse_end(index, c, FILE_PARSE_OK);
  }

  // The decimal walk of the data reader; a character that does not fit its
  // stage ends the number. Stages: 0 nothing yet, 1 sign or integer digits,
  // 2 after the point, 3 after the exponent letter, 4 exponent sign or
  // digits, 5 after a type suffix.
  int stage = 0;
  bool exponent_negative = false;
  uint64_t written = 0;
  int written_digits = 0;
  for (;; c = file_read_char(index)) {
    if (c < 0) break;
    if (is_digit(c)) {
      if (stage == 5) break;
      if (stage <= 2) {
        const bool integer = stage <= 1;
        if (integer) stage = 1;
        if (s.count == 0 && c == '0') {
          if (!integer) --s.exponent;
          continue;
        }
        if (s.count == NUMBER_DIGITS_MAX) return parse_end(index, c, FILE_PARSE_TOO_MANY_DIGITS);
        if (integer && s.count > 0) ++s.exponent;
        s.digits[s.count++] = uint8_t(c);
      } else {
        stage = 4;
        if (written_digits == 0 && c == '0') continue;
        if (written_digits == 18) return parse_end(index, c, FILE_PARSE_TOO_MANY_DIGITS);
        written = written * 10 + uint64_t(c - '0');
        ++written_digits;
      }
    } else if (c == '-' || c == '+') {
      if (stage == 0) {
        s.negative = c == '-';
        stage = 1;
      } else if (stage == 3) {
        exponent_negative = c == '-';
        stage = 4;
      } else {
        break;
      }
    } else if (c == '.') {
      if (stage > 1) break;
      if (s.count == 0) s.exponent = -1;
      stage = 2;
    } else if (is_exponent_letter(c)) {
      if (stage > 2) break;
      stage = 3;
    } else if (is_type_suffix(c)) {
      stage = 5;
    } else {
      break;
    }
  }
  if (c == -2) return FILE_PARSE_RAISED;
  s.exponent += exponent_negative ? -int64_t(written) : int64_t(written);
  if (s.count == 0) {
    s.exponent = 0;
    s.negative = 0;
  }
  return parse_end(index, c, FILE_PARSE_OK);
}

namespace {

// Parses one field and reports its status as an error; true when parsed.
bool parse_field(int32_t file_number) {
  const int32_t status = number_parse_file(file_number);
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
  if (error_pending || file_number < 0) return;
  int32_t index;
  if (!input_record(file_number, &index)) return;
  int32_t c = file_read_char(index);
  while (c == ' ' || c == '\t') c = file_read_char(index);
  if (c == -2) return;
  if (c == -1) {
    if (target) string_assign(target, string_new_copy(nullptr, 0));
    error_raise(ERR_INPUT_PAST_END);
    return;
  }
  uint8_t* field = nullptr;
  int64_t length = 0, capacity = 0;
  auto push = [&](int32_t b) {
    if (length == capacity) {
      capacity = capacity ? capacity * 2 : 64;
      void* p = std::realloc(field, size_t(capacity));
      if (!p) return false;
      field = static_cast<uint8_t*>(p);
    }
    field[length++] = uint8_t(b);
    return true;
  };
  bool ok = true;
  if (c == '"') {
    for (c = file_read_char(index); c >= 0 && c != '"'; c = file_read_char(index))
      if (!(ok = push(c))) break;
    if (ok && c == '"') {
      // Whatever follows the closing quote up to the separator is dropped.
      c = file_read_char(index);
      while (c >= 0 && c != ',' && c != '\r' && c != '\n') c = file_read_char(index);
    }
  } else {
    for (; c >= 0 && c != ',' && c != '\r' && c != '\n'; c = file_read_char(index))
      if (!(ok = push(c))) break;
    while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\t')) --length;
  }
  if (!ok) {
    std::free(field);
    error_raise(ERR_OUT_OF_MEMORY);
    return;
  }
  if (c == '\r' || c == '\n') c = file_skip_line_end(index, c) == -2 ? -2 : 0;
  if (c == -2) {
    std::free(field);
    return;
  }
  if (target) {
    if (length > INT32_MAX) error_raise(ERR_OUT_OF_MEMORY);
    else string_assign(target, string_new_copy(field, uint32_t(length)));
  }
  std::free(field);
}
