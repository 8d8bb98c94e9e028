// The clipboard owner's side of the selection protocol, driven by the
// requests and property deletions of other programs, and read back by
// requestors that follow the protocol with the reader's own value reader.
//
// Input: the size above which a text goes in pieces (a byte), the piece size
// (a byte, 1 to 64), the owner's text (a length byte and code points of any
// plane written as UTF-8, or with the top bit of the length the raw bytes
// that follow), then operations:
//   - a request from one of three windows for the clipboard or another
//     selection, for TARGETS, UTF8_STRING, STRING, another target or None,
//     into one of a few properties or None;
//   - a requestor reading and deleting its property (the next piece);
//   - a deletion of a property on a window with no transfer.
// Checks: a request is refused exactly without a text, for another selection
// or another target; the answer goes to the property named, or the target's
// when none; TARGETS lists the three targets; UTF8_STRING is the text and
// STRING its Latin-1 ("?" for what Latin-1 lacks; checked by a decoder of
// its own for texts that are UTF-8); a text above the size is announced as
// INCR with its size and arrives piece by piece, each piece no larger than
// the piece size, closed by an empty piece, and read back whole; a
// window's property changes stop being watched only when no transfer to it
// is left; deletions without a transfer do nothing; at the end every
// transfer is done. Any Latin-1 text survives the trip to UTF-8 and back.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "runtime/host/host_clipboard.h"

namespace {

const HostClipboardAtoms atoms = {300, 301, 302, 31, 303, 4};
constexpr unsigned long OTHER_SELECTION = 1;  // PRIMARY
constexpr unsigned long windows[3] = {0x600001, 0x600002, 0x800007};
constexpr unsigned long targets[5] = {301, 302, 31, 310, 0};
constexpr unsigned long properties[4] = {320, 321, 302, 0};

void put_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += char(cp);
  } else if (cp < 0x800) {
    *out += char(0xC0 | cp >> 6);
    *out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += char(0xE0 | cp >> 12);
    *out += char(0x80 | (cp >> 6 & 0x3F));
    *out += char(0x80 | (cp & 0x3F));
  } else {
    *out += char(0xF0 | cp >> 18);
    *out += char(0x80 | (cp >> 12 & 0x3F));
    *out += char(0x80 | (cp >> 6 & 0x3F));
    *out += char(0x80 | (cp & 0x3F));
  }
}

// Latin-1 of UTF-8 made by put_utf8, from the code points.
std::string latin1_of(const std::vector<uint32_t>& code_points) {
  std::string out;
  for (uint32_t cp : code_points) out += cp < 0x100 ? char(cp) : '?';
  return out;
}

// A requestor receiving a text in pieces into one of its properties.
struct Reception {
  std::string expected;
  std::string got;
  bool value_waiting = false;  // the owner wrote a piece not yet read
  std::string value;
  bool closed = false;  // the empty piece was read
};

struct Run {
  size_t threshold = 0;
  size_t piece_max = 1;
  bool have_text = false;
  std::string text;
  bool text_is_utf8 = false;
  std::vector<uint32_t> code_points;
  std::vector<HostClipboardTransfer> transfers;
  std::map<std::pair<unsigned long, unsigned long>, Reception> receptions;  // by window, property
  std::map<unsigned long, bool> watched;

  // The requestor deletes its property: the owner's answer, and what the
  // requestor then reads.
  void delete_property(unsigned long window, unsigned long property) {
    const HostClipboardStep step = host_clipboard_transfer_step(&transfers, window, property, piece_max);
    auto it = receptions.find({window, property});
    if (it == receptions.end()) {
      FUZZ_CHECK(step.kind == HOST_CLIPBOARD_STEP_NONE);
      return;
    }
    Reception& r = it->second;
    if (r.closed) {
      // The deletion of the closing piece ends the transfer.
      FUZZ_CHECK(step.kind == HOST_CLIPBOARD_STEP_END && step.window == window && step.property == property);
      bool others = false;
      for (const HostClipboardTransfer& t : transfers) others = others || t.requestor == window;
      FUZZ_CHECK(step.unwatch == !others);
      if (step.unwatch) watched[window] = false;
      FUZZ_CHECK(r.got == r.expected);
      receptions.erase(it);
      return;
    }
    FUZZ_CHECK(step.kind == HOST_CLIPBOARD_STEP_PIECE && step.window == window && step.property == property);
    FUZZ_CHECK(step.piece.size() <= piece_max);
    r.value_waiting = true;
    r.value = step.piece;
  }

  // The requestor takes the piece the owner left and deletes the property.
  void read_piece(unsigned long window, unsigned long property) {
    Reception& r = receptions[{window, property}];
    FUZZ_CHECK(watched[window]);  // else the owner would never hear of the deletion
    if (r.value_waiting) {
      const bool more = host_clipboard_value_take(atoms, true, 302, 8, r.value.size(),
                                                  reinterpret_cast<const unsigned char*>(r.value.data()), &r.got);
      FUZZ_CHECK(more == !r.value.empty());
      r.closed = !more;
      r.value_waiting = false;
    }
    delete_property(window, property);
  }

  void request(FuzzReader& in) {
    const uint32_t pick = in.u8();
    const unsigned long window = windows[pick % 3];
    const unsigned long selection = (pick & 0x80) ? OTHER_SELECTION : atoms.clipboard;
    const unsigned long target = targets[(pick >> 2) % 5];
    const unsigned long property = properties[(pick >> 5) & 3];
    const unsigned long into = property != 0 ? property : target;
    if (receptions.count({window, into})) return;  // a requestor waits for one answer at a time
    const HostClipboardAnswer answer =
        host_clipboard_answer(atoms, selection, target, property, have_text ? &text : nullptr, threshold);
    const bool known_target = target == atoms.targets || target == atoms.utf8 || target == atoms.string;
    const bool served = have_text && selection == atoms.clipboard && known_target;
    if (!served) {
      FUZZ_CHECK(answer.property == 0);
      return;
    }
    FUZZ_CHECK(answer.property == into);
    if (target == atoms.targets) {
      FUZZ_CHECK(answer.type == atoms.atom && answer.format == 32 && !answer.in_pieces);
      FUZZ_CHECK((answer.items == std::vector<unsigned long>{atoms.targets, atoms.utf8, atoms.string}));
      return;
    }
    std::string expected;
    if (target == atoms.utf8) {
      expected = text;
    } else if (text_is_utf8) {
      expected = latin1_of(code_points);
    } else {
      expected = host_clipboard_latin1_from_utf8(text);
      FUZZ_CHECK(expected.size() <= text.size());
    }
    if (expected.size() <= threshold) {
      FUZZ_CHECK(!answer.in_pieces && answer.type == target && answer.format == 8);
      std::string got;
      FUZZ_CHECK(!host_clipboard_value_take(atoms, false, answer.type, answer.format, answer.bytes.size(),
                                            reinterpret_cast<const unsigned char*>(answer.bytes.data()), &got));
      FUZZ_CHECK(got == expected);
      return;
    }
    FUZZ_CHECK(answer.in_pieces && answer.type == atoms.incr && answer.format == 32);
    FUZZ_CHECK((answer.items == std::vector<unsigned long>{expected.size()}));
    std::string nothing;
    FUZZ_CHECK(host_clipboard_value_take(atoms, false, answer.type, answer.format, 1, nullptr, &nothing));
    FUZZ_CHECK(nothing.empty());
    // What the owner thread does with such an answer.
    watched[window] = true;
    transfers.push_back({window, into, target, answer.bytes, 0, false});
    Reception& r = receptions[{window, into}];
    r.expected = expected;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in{data, size};
  Run run;
  run.threshold = in.u8();
  run.piece_max = 1 + in.u8() % 64;
  const uint32_t length = in.u8();
  run.have_text = length != 0xFF;
  if (length & 0x80) {
    for (uint32_t i = 0; i < (length & 0x7F) && in.left; i++) run.text += char(in.u8());
  } else {
    run.text_is_utf8 = true;
    for (uint32_t i = 0; i < length; i++) {
      const uint32_t v = in.u16();
      uint32_t cp;
      switch (v >> 14) {
        case 0: cp = v & 0x7F; break;
        case 1: cp = v & 0xFF; break;
        case 2: cp = v & 0x3FFF; break;
        default: cp = 0x10000 + (v & 0x3FFF) * 65; break;
      }
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
      run.code_points.push_back(cp);
      put_utf8(cp, &run.text);
    }
  }

  for (int ops = 0; in.left && ops < 512; ops++) {
    const uint32_t op = in.u8();
    switch (op & 3) {
      case 0:
      case 1: run.request(in); break;
      case 2: {
        if (run.receptions.empty()) break;
        auto it = run.receptions.begin();
        std::advance(it, (op >> 2) % run.receptions.size());
        const auto key = it->first;
        run.read_piece(key.first, key.second);
        break;
      }
      default: {
        const unsigned long window = windows[(op >> 2) % 3];
        const unsigned long property = properties[(op >> 4) & 3] + 7;  // never a transfer's
        run.delete_property(window, property);
        break;
      }
    }
  }
  // Every requestor reads to the end.
  while (!run.receptions.empty()) {
    const auto key = run.receptions.begin()->first;
    run.read_piece(key.first, key.second);
  }
  FUZZ_CHECK(run.transfers.empty());

  const std::string latin1(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(host_clipboard_latin1_from_utf8(host_clipboard_utf8_from_latin1(latin1)) == latin1);
  return 0;
}
