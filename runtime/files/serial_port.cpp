// Serial ports: reading a "COMn:" name into its settings, and the port calls
// of the file records on top of the host's serial layer.
#include "runtime/files/serial_port.h"

#include <cstring>

#include "runtime/core/number_read.h"
#include "runtime/host/host_serial.h"

namespace {

// Numbers in a name stop growing here, so a long run of digits never wraps
// into a small value that would pass a range test.
constexpr int32_t NUMBER_CEILING = INT32_MAX;

constexpr int32_t UNSET = -1;
constexpr uint8_t UNSET_BYTE = 255;
constexpr int32_t OPTION_NUMBER_MAX = 65535;

int32_t number_add_digit(int32_t number, char digit) {
  const int32_t d = digit - '0';
  if (number > (NUMBER_CEILING - d) / 10) return NUMBER_CEILING;
  return number * 10 + d;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// One comma-separated field of the settings: its word and its number.
struct SettingsField {
  char word[4];  // NUL-terminated, at most three characters
  int word_length;
  bool has_number;
  int32_t number;
};

// Reads the field text[0, length) into field. In the stop-bit field digits
// and the point are part of the word. False for bad settings.
bool field_read(const char* text, size_t length, bool stop_field, SettingsField* field) {
  *field = SettingsField{};
  bool leading_zero = false;
  for (size_t i = 0; i < length; i++) {
    const char c = upper(text[i]);
    const bool letter = c >= 'A' && c <= 'Z';
    if (stop_field) {
      if (!letter && !number_char_is_digit(c) && c != '.') return false;
      if (field->word_length == 3) return false;
      field->word[field->word_length++] = c;
    } else if (letter) {
      if (field->has_number || field->word_length == 3) return false;
      field->word[field->word_length++] = c;
    } else if (number_char_is_digit(c)) {
      if (leading_zero) return false;  // only a lone 0 may start with 0
      if (!field->has_number && c == '0') leading_zero = true;
      field->number = number_add_digit(field->has_number ? field->number : 0, c);
      field->has_number = true;
    } else {
      return false;
    }
  }
  field->word[field->word_length] = 0;
  return true;
}

bool word_is(const SettingsField& field, const char* word) { return strcmp(field.word, word) == 0; }

// Option bits, for "each option at most once".
enum : uint32_t {
  OPT_RS = 1u << 0,
  OPT_MODE = 1u << 1,  // BIN or ASC
  OPT_LF = 1u << 2,
  OPT_TB = 1u << 3,
  OPT_RB = 1u << 4,
  OPT_CD = 1u << 5,
  OPT_CS = 1u << 6,
  OPT_DS = 1u << 7,
  OPT_OP = 1u << 8,
};

// Applies one option field. False for bad settings.
bool option_apply(const SettingsField& f, uint32_t* seen, SerialSettings* s) {
  struct Option {
    const char* word;
    uint32_t bit;
  };
  static const Option options[] = {
      {"RS", OPT_RS}, {"BIN", OPT_MODE}, {"ASC", OPT_MODE}, {"LF", OPT_LF}, {"TB", OPT_TB},
      {"RB", OPT_RB}, {"CD", OPT_CD},    {"CS", OPT_CS},    {"DS", OPT_DS}, {"OP", OPT_OP},
  };
  const Option* found = nullptr;
  for (const Option& o : options) {
    if (word_is(f, o.word)) found = &o;
  }
  if (!found || (*seen & found->bit)) return false;  // no word, an unknown one, a repeat
  *seen |= found->bit;
  const auto timeout = [&](int32_t fallback, int32_t* out) {
    if (f.has_number && f.number > OPTION_NUMBER_MAX) return false;
    *out = f.has_number ? f.number : fallback;
    return true;
  };
  switch (found->bit) {
    case OPT_RS: s->rts_off = 1; return true;
    case OPT_MODE: s->ascii = word_is(f, "ASC") ? 1 : 0; return true;
    case OPT_LF: s->line_feed = 1; return true;
    case OPT_TB:
    case OPT_RB: return true;
    case OPT_CD: return timeout(0, &s->cd);
    case OPT_CS: return timeout(1000, &s->cs);
    case OPT_DS: return timeout(1000, &s->ds);
    default: return timeout(10000, &s->op);
  }
}

// Applies field number index (0 baud, 1 parity, 2 data bits, 3 stop bits,
// then options). False for bad settings.
bool field_apply(size_t index, const SettingsField& f, uint32_t* seen, SerialSettings* s) {
  const bool empty = f.word_length == 0 && !f.has_number;
  switch (index) {
    case 0:
      if (f.word_length || (f.has_number && f.number == 0)) return false;
      if (f.has_number) s->baud = f.number;
      return true;
    case 1: {
      if (f.has_number) return false;
      if (empty) return true;
      static const char* const words[] = {"N", "E", "O", "S", "M", "PE"};
      for (uint8_t code = 0; code < 6; code++) {
        if (word_is(f, words[code])) {
          s->parity = code;
          return true;
        }
      }
      return false;
    }
    case 2:
      if (f.word_length) return false;
      if (empty) return true;
      if (f.number < 5 || f.number > 8) return false;
      s->data_bits = uint8_t(f.number);
      return true;
    case 3:
      if (empty) return true;
      if (word_is(f, "1")) s->stop_bits = 10;
      else if (word_is(f, "1.5")) s->stop_bits = 15;
      else if (word_is(f, "2")) s->stop_bits = 20;
      else return false;
      return true;
    default:
      return option_apply(f, seen, s);
  }
}

}  // namespace

int32_t serial_spec_parse(const char* name, SerialSettings* settings) {
  settings->port = 0;
  const size_t length = strlen(name);
  if (length < 4 || upper(name[0]) != 'C' || upper(name[1]) != 'O' || upper(name[2]) != 'M') {
    return 0;
  }

  // The port number, up to the colon.
  size_t i = 3;
  int32_t port = 0;
  bool has_port = false;
  for (;; i++) {
    if (i == length) return 0;  // no colon: a disk file name
    const char c = name[i];
    if (c == ':') break;
    if (!number_char_is_digit(c) || (!has_port && c == '0')) return 0;
    port = number_add_digit(port, c);
    has_port = true;
  }
  if (!has_port || port > 255) return -1;
  settings->port = uint8_t(port);

  settings->baud = UNSET;
  settings->parity = UNSET_BYTE;
  settings->data_bits = UNSET_BYTE;
  settings->stop_bits = UNSET_BYTE;
  settings->ascii = UNSET_BYTE;
  settings->line_feed = UNSET_BYTE;
  settings->rts_off = UNSET_BYTE;
  settings->cd = UNSET;
  settings->cs = UNSET;
  settings->ds = UNSET;
  settings->op = UNSET;

  // The fields after the colon; a comma at the very end adds no field.
  const char* text = name + i + 1;
  const size_t text_length = length - i - 1;
  uint32_t seen = 0;
  size_t index = 0;
  for (size_t start = 0; start < text_length; index++) {
    const char* comma = static_cast<const char*>(memchr(text + start, ',', text_length - start));
    const size_t end = comma ? size_t(comma - text) : text_length;
    SettingsField field;
    if (!field_read(text + start, end - start, index == 3, &field) ||
        !field_apply(index, field, &seen, settings)) {
      return -1;
    }
    start = end + 1;
  }

  // Defaults for what the name left unset.
  if (settings->baud == UNSET) settings->baud = 300;
  if (settings->parity == UNSET_BYTE) settings->parity = 1;
  if (settings->data_bits == UNSET_BYTE) settings->data_bits = 7;
  if (settings->stop_bits == UNSET_BYTE) {
    settings->stop_bits = 10;
    if (settings->baud <= 110) settings->stop_bits = settings->data_bits == 5 ? 15 : 20;
  }
  if (settings->ascii == UNSET_BYTE) settings->ascii = 0;
  if (settings->line_feed == UNSET_BYTE || !settings->ascii) settings->line_feed = 0;
  if (settings->rts_off == UNSET_BYTE) settings->rts_off = 0;
  if (settings->cd == UNSET) settings->cd = 0;
  if (settings->cs == UNSET) settings->cs = 1000;
  if (settings->ds == UNSET) settings->ds = 1000;
  if (settings->op == UNSET) {
    const int32_t longer = settings->cd > settings->ds ? settings->cd : settings->ds;
    settings->op = longer * 10 > OPTION_NUMBER_MAX ? OPTION_NUMBER_MAX : longer * 10;
  }
  return 1;
}

int32_t serial_port_open(const SerialSettings* settings, bool want_read, bool want_write) {
  if (settings->port == 0 || settings->baud < 1) return FILE_DEVICE_NOT_READY;
  HostSerialLine line{};
  line.baud = uint32_t(settings->baud);
  line.data_bits = settings->data_bits;
  line.parity = settings->parity;
  line.stop_bits = settings->stop_bits;
  line.rts_off = settings->rts_off != 0;
  const int32_t handle = host_serial_open(settings->port, &line, want_read, want_write);
  return handle < 0 ? int32_t(FILE_DEVICE_NOT_READY) : handle;
}

int64_t serial_port_read(int32_t handle, const SerialSettings* settings, uint8_t* buffer,
                         int64_t count) {
  const int32_t wait = settings->ds > 0 ? settings->ds : 0;
  return host_serial_read(handle, buffer, count, wait, settings->ascii != 0);
}

int64_t serial_port_write(int32_t handle, const SerialSettings* settings, const uint8_t* buffer,
                          int64_t count) {
  // A clear-to-send time-out of 0 means no time-out: the write waits.
  const int32_t wait = settings->cs > 0 ? settings->cs : -1;
  return host_serial_write(handle, buffer, count, wait);
}

int32_t serial_port_input_count(int32_t handle) { return host_serial_input_count(handle); }

void serial_port_close(int32_t handle) { host_serial_close(handle); }
