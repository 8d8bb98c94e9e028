// Reading serial port names from arbitrary bytes.
//
// The name lies in a heap buffer of exactly its length and its terminator, so
// AddressSanitizer reports any read past it. Checks:
//   - the answer is 0, -1 or 1, and 0 exactly for names that do not read as
//     "COM", digits without a leading zero, ":" (checked by a scan of its own);
//   - a name that is not a serial name leaves port 0;
//   - read settings lie in their ranges (line feed only with ASC);
//   - letters may be in either case: the name in lower case reads the same;
//   - one comma at the end of a name that does not end in one adds nothing;
//   - the settings written out as a name in full read back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/files/serial_port.h"

namespace {

const uint8_t* in_data;
size_t in_size;

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "serial_spec_parse: %s [%.*s]\n", what, int(in_size > 200 ? 200 : in_size),
          reinterpret_cast<const char*>(in_data));
  abort();
}

int32_t parse_copy(const std::string& name, SerialSettings* s) {
  char* buf = static_cast<char*>(malloc(name.size() + 1));
  memcpy(buf, name.data(), name.size());
  buf[name.size()] = 0;
  memset(s, 0x5A, sizeof *s);
  const int32_t r = serial_spec_parse(buf, s);
  free(buf);
  return r;
}

bool same(const SerialSettings& a, const SerialSettings& b) {
  return a.port == b.port && a.baud == b.baud && a.parity == b.parity &&
         a.data_bits == b.data_bits && a.stop_bits == b.stop_bits && a.ascii == b.ascii &&
         a.line_feed == b.line_feed && a.rts_off == b.rts_off && a.cd == b.cd && a.cs == b.cs &&
         a.ds == b.ds && a.op == b.op;
}

// "COM" in either case, digits not starting with 0, then a colon.
bool looks_serial(const std::string& name) {
  if (name.size() < 4) return false;
  for (int i = 0; i < 3; i++) {
    if ((name[size_t(i)] | 0x20) != "com"[i]) return false;
  }
  size_t i = 3;
  if (name[i] == '0') return false;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') i++;
  return i < name.size() && name[i] == ':';
}

std::string written_out(const SerialSettings& s) {
  static const char* const parities[] = {"N", "E", "O", "S", "M", "PE"};
  static const char* const stops[] = {"1", "1.5", "2"};
  char buf[160];
  snprintf(buf, sizeof buf, "COM%d:%d,%s,%d,%s,%s%s%s,CD%d,CS%d,DS%d,OP%d", s.port, s.baud,
           parities[s.parity], s.data_bits, stops[(s.stop_bits - 10) / 5],
           s.ascii ? "ASC" : "BIN", s.line_feed ? ",LF" : "", s.rts_off ? ",RS" : "", s.cd, s.cs,
           s.ds, s.op);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  in_data = data;
  in_size = size;
  std::string name(reinterpret_cast<const char*>(data), size);
  name = name.substr(0, name.find('\0'));  // the scan ends at the terminator

  SerialSettings s;
  const int32_t r = parse_copy(name, &s);
  check(r == 0 || r == -1 || r == 1, "answer out of range");
  check((r == 0) == !looks_serial(name), "serial name test");
  if (r == 0) check(s.port == 0, "port left on a disk file name");

  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  SerialSettings t;
  check(parse_copy(lower, &t) == r, "case changes the answer");
  if (r != 1) return 0;
  check(same(s, t), "case changes the settings");

  check(s.port >= 1, "port");
  check(s.baud >= 1, "baud");
  check(s.parity <= 5, "parity");
  check(s.data_bits >= 5 && s.data_bits <= 8, "data bits");
  check(s.stop_bits == 10 || s.stop_bits == 15 || s.stop_bits == 20, "stop bits");
  check(s.ascii <= 1 && s.rts_off <= 1 && s.line_feed <= s.ascii, "option flags");
  for (int32_t v : {s.cd, s.cs, s.ds, s.op}) check(v >= 0 && v <= 65535, "time-out range");

  if (name.back() != ',') {
    check(parse_copy(name + ",", &t) == 1 && same(s, t), "a trailing comma changes the settings");
  }
  check(parse_copy(written_out(s), &t) == 1 && same(s, t), "written-out settings read back");
  return 0;
}
