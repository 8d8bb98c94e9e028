// Drives the formatted-output engine with a template, a value and a start
// position taken from the input bytes. Every call must end, return a position
// inside the template (0 on an error), keep the string state consistent and
// append no more than the template and the value's digits can account for.
// Whole numbers in an all-"#" field wide enough for them are checked against
// their decimal text.
//
// Input: byte 0 picks the value kind, bytes 1 and 2 the start position, the
// next 10 bytes the value (a length byte and text for strings), the rest is
// the template.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_host.h"
#include "runtime/core/error.h"
#include "runtime/core/format_output.h"
#include "runtime/core/memory.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "tests/support/runtime_setup.h"

namespace {

void fail(const char* why, const std::string& tmpl, const std::string& out) {
  fprintf(stderr, "%s\ntemplate [%s] (%zu)\noutput [%.400s] (%zu)\n", why, tmpl.c_str(), tmpl.size(), out.c_str(),
          out.size());
  abort();
}

template <typename T>
T take(const uint8_t* data) {
  T v;
  memcpy(&v, data, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    runtime_reset();
    host_api.message_box = fuzz_message_box;
    return true;
  }();
  (void)ready;
  if (size < 13 || size > 4096 + 13) return 0;

  uint8_t kind = data[0] % 8;
  int32_t start = take<int16_t>(data + 1);
  if (data[0] & 0x80) start = (data[0] & 0x40) ? INT32_MAX : INT32_MIN;
  const uint8_t* value_bytes = data + 3;
  std::string tmpl(reinterpret_cast<const char*>(data + 13), size - 13);

  error_state_reset();
  uint32_t mark = string_temp_count;
  // The template lies in a buffer of its own exact size, so that a read past
  // its end is caught.
  char* tmpl_bytes = static_cast<char*>(malloc(tmpl.size() + 1));
  memcpy(tmpl_bytes, tmpl.data(), tmpl.size());
  StringDescriptor* t = string_new_literal_len(tmpl_bytes, uint32_t(tmpl.size()));
  StringDescriptor* out = string_new(0, false);

  int64_t whole = take<int64_t>(value_bytes);
  int64_t value_length = 0;
  std::string expect;  // exact text for the checked whole-number cases
  int32_t next = 0;
  switch (kind) {
    case 0:
      next = print_template_int64(t, whole, start, out);
      break;
    case 1:
      next = print_template_uint64(t, uint64_t(whole), start, out);
      break;
    case 2:
      next = print_template_single(t, take<float>(value_bytes), start, out);
      break;
    case 3:
      next = print_template_double(t, take<double>(value_bytes), start, out);
      break;
    case 4: {
      long double v = 0;
      memcpy(&v, value_bytes, 10);
      next = print_template_float(t, &v, start, out);
      break;
    }
    case 5: {
      // The value is the first n bytes of the template area, n from byte 3.
      value_length = value_bytes[0] % (tmpl.size() + 1);
      StringDescriptor* v = string_new(uint32_t(value_length), true);
      memcpy(v->data, tmpl.data(), size_t(value_length));
      next = print_template_field(t, start, out, v);
      break;
    }
    default: {
      // A field of 21 to 36 "#" holds every 64-bit whole number.
      size_t width = 21 + value_bytes[9] % 16;
      free(tmpl_bytes);
      tmpl.assign(width, '#');
      tmpl_bytes = static_cast<char*>(malloc(width));
      memcpy(tmpl_bytes, tmpl.data(), width);
      t = string_new_literal_len(tmpl_bytes, uint32_t(width));
      std::string digits = kind == 6 ? std::to_string(whole) : std::to_string(uint64_t(whole));
      expect = std::string(width - digits.size(), ' ') + digits;
      next = kind == 6 ? print_template_int64(t, whole, 0, out) : print_template_uint64(t, uint64_t(whole), 0, out);
      break;
    }
  }

  std::string text = string_text(out);
  int32_t error = error_pending.load();
  int64_t length = int64_t(tmpl.size());
  if (error != 0 && error != ERR_ILLEGAL_FUNCTION_CALL && error != ERR_TYPE_MISMATCH)
    fail("unexpected error number", tmpl, text);
  if (error && next != 0) fail("a position returned with an error", tmpl, text);
  if (next < 0 || (length > 0 && next >= length) || (length == 0 && next != 0))
    fail("position outside the template", tmpl, text);
  if (format_exponent_letter != 'E') fail("exponent letter not restored", tmpl, text);
  // Literal text: at most one pass from the start to the end and one from 0.
  // A numeric field: its positions, the integer digits of the value (commas
  // included) and a few signs; a string field: its width or the value.
  int64_t bound = 2 * length;
  if (kind == 5) {
    bound += length > value_length ? length : value_length;
  } else {
    int64_t digits = int64_t(format_digits.count) + format_digits.exponent;
    if (digits < 0) digits = 0;
    bound += 2 * length + 2 * (digits + 1) + 32;
  }
  if (int64_t(text.size()) > bound) fail("output longer than its bound", tmpl, text);
  if (!expect.empty() && (text != expect || error)) fail("whole number printed wrongly", tmpl, text);
  if (const char* why = string_engine_check()) fail(why, tmpl, text);

  string_free(out);
  string_temps_release(mark, 0);
  free(tmpl_bytes);
  error_state_reset();
  return 0;
}
