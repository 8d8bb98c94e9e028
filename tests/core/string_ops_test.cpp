/*
 * Checks the runtime's string built-ins (parts, trims, case, assignment into the middle, justified
 * assignment, spaces, searches, comparisons and character codes) against small std::string models
 * and fixed examples. Arg builds a descriptor of one of seven kinds and keeps the original text
 * and memory, so a test can check the argument after the built-in has consumed it. The randomized
 * tests restart the string engine every 2000 iterations and take string_temp_count as a mark
 * before making arguments. After each call they count the live temporaries above that mark and run
 * string_engine_check. They then release temporaries back to the mark and free the permanent
 * arguments.
 */
#include "runtime/core/core_hooks.h"
#include "runtime/core/string_ops.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {



// Copies the bytes of text into a new heap temporary with an explicit length, so the text need not
// end in a zero byte.
StringDescriptor* heap_temp(const std::string& text) { return string_new_copy(text.data(), uint32_t(text.size())); }

// Wraps a zero-terminated C string as a literal descriptor; Arg uses string_new_literal_len
// instead, because its bytes carry no terminator.
StringDescriptor* lit(const char* text) { return string_new_literal(text); }

// Live temporaries at or above the mark.
uint32_t live_temps(uint32_t mark) {
  // Counts the non-null slots of string_heap.temp_list from mark up to string_temp_count. For
  // example, with mark 3, a count of 5, slot 3 null and slot 4 set, the result is 1.
  uint32_t n = 0;
  for (uint32_t i = mark; i < string_temp_count; i++) n += string_heap.temp_list[i] != nullptr;
  return n;
}

#define EXPECT_CONSISTENT() EXPECT_STRINGS_CONSISTENT()

// ---- argument kinds ------------------------------------------------------------------------

// Every way a string can reach a built-in. Only the heap temporary is
// modifiable; every other kind must come through a built-in unchanged.
enum class Kind { HeapVar, HeapTemp, CmemVar, CmemTemp, FixedVar, FixedTemp, Literal };
// Holds the seven kinds in declaration order, so Rand::kind can pick one by an index from 0 to 6.
constexpr Kind ALL_KINDS[] = {Kind::HeapVar,  Kind::HeapTemp,  Kind::CmemVar, Kind::CmemTemp,
                              Kind::FixedVar, Kind::FixedTemp, Kind::Literal};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::HeapVar: return "heap variable";
    case Kind::HeapTemp: return "heap temporary";
    case Kind::CmemVar: return "conventional variable";
    case Kind::CmemTemp: return "conventional temporary";
    case Kind::FixedVar: return "fixed variable";
    case Kind::FixedTemp: return "fixed temporary";
    case Kind::Literal: return "literal";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// One argument: the descriptor, the bytes it started with and the memory
// behind it, so that the original can be checked after the built-in has
// consumed the descriptor.
struct Arg {
  Kind kind;
  // The text the argument was made with, used both as the model's input and for the bytes check
  // after the call.
  std::string value;
  StringDescriptor* d = nullptr;
  const uint8_t* memory = nullptr;         // the bytes behind d when made
  std::unique_ptr<uint8_t[]> own;          // caller memory of fixed strings and literals

  // Builds the descriptor for kind k holding the bytes of v; empty values are allowed for every
  // kind.
  Arg(Kind k, const std::string& v) : kind(k), value(v) {
    const uint32_t n = uint32_t(v.size());
    switch (k) {
      case Kind::HeapVar: d = heap_var(v); break;
      case Kind::HeapTemp: d = heap_temp(v); break;
      case Kind::CmemVar:
      case Kind::CmemTemp:
        // Conventional strings are created at length n, with the temporary flag set only for
        // CmemTemp, and then filled.
        d = string_new_cmem(n, k == Kind::CmemTemp);
        if (n) memcpy(d->data, v.data(), n);
        break;
      case Kind::FixedVar:
      case Kind::FixedTemp:
      case Kind::Literal:
        // Allocates n + 1 bytes, so an empty value still gets a real allocation for the descriptor
        // to point at; the extra byte is not written.
        own.reset(new uint8_t[n + 1]);
        if (n) memcpy(own.get(), v.data(), n);
        // The literal takes an explicit length because own holds no terminator; fixed strings use
        // own as caller memory, temporary only for FixedTemp.
        d = k == Kind::Literal ? string_new_literal_len(reinterpret_cast<const char*>(own.get()), n)
                               : string_new_fixed(own.get(), n, k == Kind::FixedTemp);
        break;
    }
    // Taken right after construction, so unchanged can still find the original bytes once the
    // descriptor has been consumed or reused.
    memory = d->data;
  }
  bool permanent() const { return kind == Kind::HeapVar || kind == Kind::CmemVar || kind == Kind::FixedVar; }
  bool modifiable() const { return kind == Kind::HeapTemp; }
  // The original bytes are still there (for a permanent string, in its
  // descriptor; otherwise in the memory behind it).
  bool unchanged() const {
    // A permanent descriptor must still have its original length and data pointer; for the other
    // kinds only the bytes behind memory are compared, since their descriptor may be gone.
    if (permanent() && (d->length != int32_t(value.size()) || d->data != memory)) return false;
    // An empty value passes without reading memory.
    return value.empty() || memcmp(memory, value.data(), value.size()) == 0;
  }
  void release() {
    // Only the three variable kinds are freed here; temporaries are left to consumption or
    // string_temps_release.
    if (permanent()) string_free(d);
  }
};

class StringOps : public ::testing::Test {
 protected:
  // Each test starts from a reset runtime with the startup strings made, and TearDown resets again
  // so that no state carries into the next test.
  void SetUp() override {
    runtime_reset();
    fake_dialogs_install();
    host_api.exit_process = unexpected_exit;
    string_engine_startup_strings();
  }
  void TearDown() override { runtime_reset(); }
};

// ---- models -------------------------------------------------------------------------------------

std::string model_left(const std::string& s, int64_t n) { return n <= 0 ? "" : s.substr(0, size_t(std::min<int64_t>(n, s.size()))); }
// Clamps n to 0..size and keeps the tail: "abc" with n = 2 gives k = 2 and substr(1) = "bc"; n =
// -5 gives "".
std::string model_right(const std::string& s, int64_t n) {
  int64_t k = std::clamp<int64_t>(n, 0, int64_t(s.size()));
  return s.substr(s.size() - size_t(k));
}
// Without a length, a start below 1 counts as 1. With a length, the positions before 1 are taken
// off the length: "abcdef" at 0 for 3 becomes 1 for 2, giving "ab". int64_t keeps INT32_MIN plus
// INT32_MAX from overflowing: the length becomes -2, so the result is "".
std::string model_mid(const std::string& s, int64_t start, int64_t length, bool given) {
  if (!given) {
    if (start < 1) start = 1;
    return start > int64_t(s.size()) ? "" : s.substr(size_t(start - 1));
  }
  if (start < 1) {
    length += start - 1;
    start = 1;
  }
  if (length < 1 || start > int64_t(s.size())) return "";
  // substr clips a length that runs past the end, so 5 for 100 on "abcdef" gives "ef".
  return s.substr(size_t(start - 1), size_t(length));
}
std::string model_ltrim(const std::string& s) {
  // Only blanks are trimmed; a tab is kept, as in the "trim keeps tabs" example.
  size_t k = s.find_first_not_of(' ');
  return k == std::string::npos ? "" : s.substr(k);
}
std::string model_rtrim(const std::string& s) {
  size_t k = s.find_last_not_of(' ');
  return k == std::string::npos ? "" : s.substr(0, k + 1);
}
// Folds only the ASCII letters; '[', '`', '{', '@' and bytes above 127 stay as they are.
std::string model_case(std::string s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return s;
}
// Writes n bytes of src into d without changing d's length. n is length when given, else src's
// size. A start below 1 skips 1 - start source bytes and shortens n, and n is then clipped to the
// room left in d and the source left after the skip. "abcdef" at 0 for 2 with "XYZ" gives skip 1
// and n 1, so "Ybcdef".
std::string model_mid_assign(std::string d, int64_t start, int64_t length, const std::string& src, bool given) {
  int64_t n = given ? length : int64_t(src.size());
  int64_t skip = 0;
  if (start < 1) {
    skip = 1 - start;
    n -= skip;
    start = 1;
  }
  if (n <= 0 || start > int64_t(d.size())) return d;
  n = std::min(n, int64_t(d.size()) - (start - 1));
  n = std::min(n, int64_t(src.size()) - skip);
  if (n > 0) d.replace(size_t(start - 1), size_t(n), src, size_t(skip), size_t(n));
  return d;
}
// An empty s gives 0 even for an empty pattern. A given start below 1 gives 0 for an empty pattern
// and otherwise searches from 1. A start past the end gives 0, and an empty pattern matches at
// start: from 3 in "abcbc" it gives 3, and from -7 "c" in "abc" gives 3.
int32_t model_instr(int64_t start, const std::string& s, const std::string& p, bool given) {
  if (!given) start = 1;
  if (s.empty()) return 0;
  if (start < 1) {
    if (p.empty()) return 0;
    start = 1;
  }
  if (start > int64_t(s.size())) return 0;
  if (p.empty()) return int32_t(start);
  size_t at = s.find(p, size_t(start - 1));
  return at == std::string::npos ? 0 : int32_t(at + 1);
}
int32_t model_instrrev(int64_t start, const std::string& s, const std::string& p, bool given) {
  const int64_t n = int64_t(s.size()), m = int64_t(p.size());
  if (n == 0 || m > n) return 0;
  // last is the highest position where a match can begin: 4 for "bc" in "abcbc".
  const int64_t last = n - m + 1;
  if (!given) {
    if (p == s) return 1;
    start = last;
  }
  // A start outside 1..n falls back to last, so 99 searches "abcbc" from 4 and finds "bc" at 4.
  if (start < 1 || start > n) start = last;
  // An empty pattern answers start - 1: 5 for "abcbc" with no start (last 6), and 2 from 3.
  if (m == 0) return int32_t(start - 1);
  if (start > last) start = last;
  // rfind only looks at matches beginning at or before start, so "bc" from 1 in "abcbc" gives 0.
  size_t at = s.rfind(p, size_t(start - 1));
  return at == std::string::npos ? 0 : int32_t(at + 1);
}
int32_t model_compare(const std::string& a, const std::string& b) {
  int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Random inputs: short strings over a small alphabet with blanks, a tab,
// the neighbours of the letter ranges and a byte above 127, so matches,
// trims, case edges and signedness all come up.
struct Rand {
  // Seeded per test, so a failing iteration comes back with the same inputs.
  std::mt19937 rng;
  explicit Rand(uint32_t seed) : rng(seed) {}
  // Both bounds are included.
  int64_t in(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }
  std::string text(int max_len) {
    // The blank appears twice, so trims find blanks more often than other bytes.
    static const char alphabet[] = {'a', 'b', 'A', 'B', ' ', ' ', '\t', char(0xE9), 'z', 'Z', '[', '`'};
    // Lengths run from 0 to max_len inclusive, so empty strings come up too.
    std::string s(size_t(in(0, max_len)), ' ');
    for (char& c : s) c = alphabet[in(0, sizeof alphabet - 1)];
    return s;
  }
  // A position around the string: below 1, inside, past the end, or extreme.
  int32_t position(size_t len) {
    // Cases 0 to 2 each come up one time in ten: the two extremes and a value from -5 to 0. The
    // other seven draws fall from -2 to three past the length.
    switch (in(0, 9)) {
      case 0: return INT32_MIN;
      case 1: return INT32_MAX;
      case 2: return int32_t(in(-5, 0));
      default: return int32_t(in(-2, int64_t(len) + 3));
    }
  }
  Kind kind() { return ALL_KINDS[in(0, 6)]; }
};

// ---- parts, trims and case against the model -----------------------------------------------------

TEST_F(StringOps, PartsTrimsAndCaseMatchTheModelForEveryKindOfArgument) {
  // Each built-in is wrapped to take two integers, and the ones that need fewer ignore the rest.
  struct Op {
    const char* name;
    std::function<StringDescriptor*(StringDescriptor*, int32_t, int32_t)> run;
    std::function<std::string(const std::string&, int32_t, int32_t)> model;
  };
  const Op ops[] = {
      {"left", [](StringDescriptor* s, int32_t a, int32_t) { return string_left(s, a); },
       [](const std::string& s, int32_t a, int32_t) { return model_left(s, a); }},
      {"right", [](StringDescriptor* s, int32_t a, int32_t) { return string_right(s, a); },
       [](const std::string& s, int32_t a, int32_t) { return model_right(s, a); }},
      {"mid with length", [](StringDescriptor* s, int32_t a, int32_t b) { return string_mid(s, a, b, 1); },
       [](const std::string& s, int32_t a, int32_t b) { return model_mid(s, a, b, true); }},
      {"mid without length", [](StringDescriptor* s, int32_t a, int32_t b) { return string_mid(s, a, b, 0); },
       [](const std::string& s, int32_t a, int32_t b) { return model_mid(s, a, b, false); }},
      {"ltrim", [](StringDescriptor* s, int32_t, int32_t) { return string_ltrim(s); },
       [](const std::string& s, int32_t, int32_t) { return model_ltrim(s); }},
      {"rtrim", [](StringDescriptor* s, int32_t, int32_t) { return string_rtrim(s); },
       [](const std::string& s, int32_t, int32_t) { return model_rtrim(s); }},
      {"trim", [](StringDescriptor* s, int32_t, int32_t) { return string_trim(s); },
       [](const std::string& s, int32_t, int32_t) { return model_rtrim(model_ltrim(s)); }},
      {"ucase", [](StringDescriptor* s, int32_t, int32_t) { return string_ucase(s); },
       [](const std::string& s, int32_t, int32_t) { return model_case(s, true); }},
      {"lcase", [](StringDescriptor* s, int32_t, int32_t) { return string_lcase(s); },
       [](const std::string& s, int32_t, int32_t) { return model_case(s, false); }},
  };
  Rand r(1103);
  for (int iteration = 0; iteration < 20000; iteration++) {
    // Permanent conventional strings keep a 4-byte record for good: start
    // the engine over now and then.
    if (iteration % 2000 == 0) {
      string_engine_init();
      string_engine_startup_strings();
    }
    const Op& op = ops[r.in(0, std::size(ops) - 1)];
    // The mark is taken before the argument is made, so a temporary argument counts among the live
    // temporaries checked below.
    const uint32_t mark = string_temp_count;
    Arg arg(r.kind(), r.text(12));
    const int32_t a = r.position(arg.value.size());
    const int32_t b = r.position(arg.value.size());
    SCOPED_TRACE(::testing::Message() << op.name << " of \"" << arg.value << "\" (" << kind_name(arg.kind)
                                      << ") with " << a << ", " << b << ", iteration " << iteration);
    // The built-in may consume arg.d, so the model works from the saved value.
    StringDescriptor* result = op.run(arg.d, a, b);
    const std::string want = op.model(arg.value, a, b);
    ASSERT_EQ(string_text(result), want);
    ASSERT_EQ(error_pending.load(), 0);
    // A heap temporary may be rewritten in place, and then the result must be that same
    // descriptor.
    if (arg.modifiable()) {
      ASSERT_EQ(result, arg.d) << "a modifiable temporary is changed in place";
    } else {
      ASSERT_TRUE(arg.unchanged()) << "the argument must stay as it was";
      // A fresh result has to be a temporary, so that string_temps_release can reclaim it.
      if (result != arg.d) { ASSERT_TRUE(result->temporary); }
      // Only an argument that is wholly the result comes back itself.
      if (result == arg.d) { ASSERT_EQ(want, arg.value); }
    }
    // The argument was consumed or handed back: at most the result is left.
    ASSERT_EQ(live_temps(mark), result->temporary ? 1u : 0u);
    // string_engine_check returns null when the heap is consistent; otherwise the reason it
    // returns is shown with the failure.
    const char* why = string_engine_check();
    ASSERT_EQ(why, nullptr) << why;
    // The result is an ordinary string: it can be assigned to a variable.
    StringDescriptor* v = heap_var("previous");
    string_assign(v, result);
    ASSERT_EQ(string_text(v), want);
    // Temporaries made in this turn are released from the mark before the variable and argument
    // are freed, and the engine is checked once more.
    string_temps_release(mark, 0);
    string_free(v);
    arg.release();
    why = string_engine_check();
    ASSERT_EQ(why, nullptr) << why;
  }
}

TEST_F(StringOps, PartsOfFixedExamples) {
  struct Case {
    const char* name;
    std::function<StringDescriptor*()> run;
    const char* want;
  };
  // Every argument is a literal; "mid abcdef -1,max" keeps all six bytes because INT32_MAX - 2
  // still covers the string.
  const Case cases[] = {
      {"left 5 of abc", [] { return string_left(lit("abc"), 5); }, "abc"},
      {"left -1 of abc", [] { return string_left(lit("abc"), -1); }, ""},
      {"right 2 of abc", [] { return string_right(lit("abc"), 2); }, "bc"},
      {"mid abcdef 0,3", [] { return string_mid(lit("abcdef"), 0, 3, 1); }, "ab"},
      {"mid abcdef 3", [] { return string_mid(lit("abcdef"), 3, 0, 0); }, "cdef"},
      {"mid abcdef 7", [] { return string_mid(lit("abcdef"), 7, 0, 0); }, ""},
      {"mid abcdef 5,100", [] { return string_mid(lit("abcdef"), 5, 100, 1); }, "ef"},
      {"mid abcdef min,max", [] { return string_mid(lit("abcdef"), INT32_MIN, INT32_MAX, 1); }, ""},
      {"mid abcdef -1,max", [] { return string_mid(lit("abcdef"), -1, INT32_MAX, 1); }, "abcdef"},
      {"mid abcdef 2,min", [] { return string_mid(lit("abcdef"), 2, INT32_MIN, 1); }, ""},
      {"trim keeps tabs", [] { return string_trim(lit("  \tx y\t  ")); }, "\tx y\t"},
      {"trim of blanks", [] { return string_trim(lit("    ")); }, ""},
      {"ucase", [] { return string_ucase(lit("az AZ {`@[\xe9")); }, "AZ AZ {`@[\xe9"},
      {"lcase", [] { return string_lcase(lit("az AZ {`@[\xc9")); }, "az az {`@[\xc9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(string_text(c.run()), c.want);
    EXPECT_EQ(error_pending.load(), 0);
  }
  // Releases the temporaries left by the results, from position 1 on, before the consistency
  // check.
  string_temps_release(1, 0);
  EXPECT_CONSISTENT();
}

TEST_F(StringOps, InPlaceResultsOfATemporaryStayUsableByTheEngine) {
  // Trimming moves the data pointer of a modifiable temporary forward; the
  // engine must still take over, grow and compact around it.
  StringDescriptor* t = heap_temp("      hello      ");
  // The buffer's address is kept to show that trimming and assignment move no bytes.
  uint8_t* buffer = t->data;
  StringDescriptor* r = string_trim(t);
  ASSERT_EQ(r, t);
  // The six leading blanks are skipped by moving the data pointer, not by copying.
  EXPECT_EQ(r->data, buffer + 6);
  StringDescriptor* v = heap_var("");
  string_assign(v, r);  // takes the buffer over
  EXPECT_EQ(v->data, buffer + 6);
  EXPECT_EQ(string_text(v), "hello");
  // A value longer than the taken-over buffer makes the engine grow v around the moved pointer.
  string_assign(v, lit("hello, a much longer value than the trimmed one"));
  EXPECT_EQ(string_text(v), "hello, a much longer value than the trimmed one");
  string_heap_compact(0);
  EXPECT_EQ(string_text(v), "hello, a much longer value than the trimmed one");
  EXPECT_CONSISTENT();
}

// ---- assignment into the middle ------------------------------------------------------------------

TEST_F(StringOps, MidAssignMatchesTheModelAndKeepsTheLength) {
  // Only kinds that accept assignment are used as destinations; a literal is refused, as in
  // MidAssignExamplesAndRefusals.
  const Kind dest_kinds[] = {Kind::HeapVar, Kind::HeapTemp, Kind::CmemVar, Kind::FixedVar};
  Rand r(2201);
  for (int iteration = 0; iteration < 20000; iteration++) {
    if (iteration % 2000 == 0) {
      string_engine_init();
      string_engine_startup_strings();
    }
    const uint32_t mark = string_temp_count;
    Arg dest(dest_kinds[r.in(0, 3)], r.text(12));
    // One time in eight the destination is also the source.
    const bool same = r.in(0, 7) == 0;
    std::unique_ptr<Arg> src_arg;
    if (!same) src_arg = std::make_unique<Arg>(r.kind(), r.text(8));
    StringDescriptor* src = same ? dest.d : src_arg->d;
    const std::string src_value = same ? dest.value : src_arg->value;
    const int32_t start = r.position(dest.value.size());
    // The length is drawn around the source's size, so both short and overlong lengths come up.
    const int32_t length = r.position(src_value.size());
    const bool given = r.in(0, 1);
    SCOPED_TRACE(::testing::Message() << "\"" << dest.value << "\" (" << kind_name(dest.kind) << ") at " << start
                                      << " length " << length << (given ? "" : " (not given)") << " from \""
                                      << src_value << "\"" << (same ? " (itself)" : ""));
    // Assignment into the middle must write in place: the data pointer is compared after the call.
    const uint8_t* dest_data = dest.d->data;
    string_mid_assign(dest.d, start, length, src, given);
    ASSERT_EQ(string_text(dest.d), model_mid_assign(dest.value, start, length, src_value, given));
    ASSERT_EQ(dest.d->data, dest_data);
    ASSERT_EQ(error_pending.load(), 0);
    if (src_arg) {
      // The heap temporary is exempt from the bytes check, being the one modifiable kind.
      if (src_arg->kind != Kind::HeapTemp) { ASSERT_TRUE(src_arg->unchanged()); }
      ASSERT_EQ(live_temps(mark), dest.d->temporary ? 1u : 0u) << "a temporary source is consumed";
    }
    if (dest.d->cmem_record) {
      // A conventional string's record holds its length in two little-endian bytes, which must
      // follow the descriptor: length 6 is stored as 6, 0.
      ASSERT_EQ(dest.d->cmem_record[0] | dest.d->cmem_record[1] << 8, dest.d->length);
    }
    const char* why = string_engine_check();
    ASSERT_EQ(why, nullptr) << why;
    string_temps_release(mark, 0);
    dest.release();
    if (src_arg) src_arg->release();
  }
}

TEST_F(StringOps, MidAssignExamplesAndRefusals) {
  StringDescriptor* v = heap_var("abcdef");
  // With no length all of "XYZ" is offered, but only two positions are left from 5, giving
  // "abcdXY".
  string_mid_assign(v, 5, 0, lit("XYZ"), 0);
  EXPECT_EQ(string_text(v), "abcdXY");
  string_assign(v, lit("abcdef"));
  // Start 0 with length 2 skips the source's first byte and writes one byte: "Ybcdef".
  string_mid_assign(v, 0, 2, lit("XYZ"), 1);
  EXPECT_EQ(string_text(v), "Ybcdef");

  // The shared empty string is never touched.
  string_mid_assign(string_empty, 1, 0, lit("X"), 0);
  EXPECT_EQ(string_empty->length, 0);
  EXPECT_EQ(error_pending.load(), 0);

  // A literal is constant text: error 5, and it stays as it was.
  char text[] = "constant";
  // A writable array lets the test see that the literal's own bytes were not overwritten.
  string_mid_assign(string_new_literal(text), 1, 0, lit("XY"), 0);
  EXPECT_STREQ(text, "constant");
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);

  // While an error is pending nothing changes.
  string_mid_assign(v, 1, 0, lit("QQ"), 0);
  EXPECT_EQ(string_text(v), "Ybcdef");
  string_temps_release(1, 0);
  EXPECT_CONSISTENT();
}

// ---- justified assignment ------------------------------------------------------------------------

TEST_F(StringOps, JustifiedAssignmentPadsOrCutsAndKeepsTheLength) {
  struct Case {
    bool right;
    const char* dest;
    const char* src;
    const char* want;
  };
  // rset pads on the left and lset on the right; a longer source keeps its first bytes for both;
  // an empty destination stays empty, and an empty source blanks the destination.
  const Case cases[] = {
      {true, "12345", "ab", "   ab"},     {true, "12345", "abcdef", "abcde"}, {false, "12345", "ab", "ab   "},
      {false, "12345", "abcdef", "abcde"}, {true, "", "abc", ""},              {false, "123", "", "   "},
  };
  for (Kind k : {Kind::HeapVar, Kind::CmemVar, Kind::FixedVar}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << kind_name(k) << (c.right ? " rset " : " lset ") << c.dest << " <- " << c.src);
      const uint32_t mark = string_temp_count;
      Arg dest(k, c.dest);
      // The source is a heap temporary, so its consumption can be checked.
      Arg src(Kind::HeapTemp, c.src);
      (c.right ? string_rset : string_lset)(dest.d, src.d);
      EXPECT_EQ(string_text(dest.d), c.want);
      // Justified assignment keeps the destination's storage and length.
      EXPECT_EQ(dest.d->data, dest.memory);
      EXPECT_EQ(live_temps(mark), 0u) << "the temporary source is consumed";
      // For a fixed variable, the caller's own memory must hold the result.
      if (k == Kind::FixedVar) { EXPECT_EQ(memcmp(dest.own.get(), c.want, strlen(c.want)), 0); }
      EXPECT_CONSISTENT();
      dest.release();
    }
  }
  // A string justified into itself stays as it is.
  StringDescriptor* v = heap_var("same");
  string_rset(v, v);
  EXPECT_EQ(string_text(v), "same");
}

TEST_F(StringOps, JustifiedAssignmentStoresABoundStringThroughTheBindingLayer) {
  // The hook's lambda captures nothing, so it reaches the list through a static.
  static std::vector<std::string> stored;
  stored.clear();
  core_hooks.string_field_store = [](StringDescriptor* s) { stored.push_back(string_text(s)); };
  int binding_stand_in = 0;
  StringDescriptor* bound = heap_var("xxxxx");
  bound->field_binding = reinterpret_cast<FieldBinding*>(&binding_stand_in);
  // plain has no field_binding, so its lset adds nothing to stored.
  StringDescriptor* plain = heap_var("yyyyy");

  string_lset(bound, lit("ab"));
  string_rset(bound, lit("cd"));
  string_lset(plain, lit("ef"));
  EXPECT_EQ(stored, (std::vector<std::string>{"ab   ", "   cd"}));  // after the bytes are in place

  // A refused assignment stores nothing.
  string_lset(lit("ro"), bound);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  // The error is cleared, since a pending error would block the assignments below.
  error_state_reset();
  EXPECT_EQ(stored.size(), 2u);

  // Without a binding layer the string just keeps its bytes.
  core_hooks.string_field_store = nullptr;
  string_lset(bound, lit("gh"));
  EXPECT_EQ(string_text(bound), "gh   ");
  // The descriptor is unbound again before TearDown resets the runtime.
  bound->field_binding = nullptr;
}

TEST_F(StringOps, SpacesAndRepetition) {
  EXPECT_EQ(string_text(string_space(3)), "   ");
  // A negative count gives an empty string.
  EXPECT_EQ(string_text(string_space(-4)), "");
  EXPECT_EQ(string_text(string_repeat(4, 0x141)), "AAAA");  // low byte, no range test
  // Of -1 only the low byte, 0xFF, is used.
  EXPECT_EQ(string_text(string_repeat(2, -1)), "\xff\xff");
  EXPECT_EQ(string_text(string_repeat(INT32_MIN, 'x')), "");
  StringDescriptor* v = heap_var("abc");
  // A variable takes a new length: three bytes become five blanks.
  string_assign_spaces(v, 5);
  EXPECT_EQ(string_text(v), "     ");
  uint8_t memory[4] = {'w', 'x', 'y', 'z'};
  StringDescriptor* fixed = string_new_fixed(memory, 4, false);
  // A fixed string keeps its length: all four bytes become blanks although 2 was asked for.
  string_assign_spaces(fixed, 2);
  EXPECT_EQ(string_text(fixed), "    ");
  string_temps_release(1, 0);
  EXPECT_CONSISTENT();
}

// ---- searches -------------------------------------------------------------------------------------

TEST_F(StringOps, SearchesMatchTheModelAndConsumeTheirArguments) {
  Rand r(3307);
  for (int iteration = 0; iteration < 30000; iteration++) {
    if (iteration % 2000 == 0) {
      string_engine_init();
      string_engine_startup_strings();
    }
    const uint32_t mark = string_temp_count;
    Arg s(r.kind(), r.text(12));
    // Patterns are often cut from the string itself so that matches happen.
    std::string pattern = r.text(3);
    if (r.in(0, 1) && !s.value.empty()) {
      size_t at = size_t(r.in(0, int64_t(s.value.size()) - 1));
      // The substring runs from 0 to 4 bytes and may reach past the end, which substr clips; 0
      // gives an empty pattern.
      pattern = s.value.substr(at, size_t(r.in(0, 4)));
    }
    Arg p(r.kind(), pattern);
    const int32_t start = r.position(s.value.size());
    // The start is given two times in three.
    const bool given = r.in(0, 2) != 0;
    const bool reverse = r.in(0, 1);
    SCOPED_TRACE(::testing::Message() << (reverse ? "instrrev" : "instr") << " of \"" << p.value << "\" in \""
                                      << s.value << "\" from " << start << (given ? "" : " (not given)"));
    int32_t got = reverse ? string_instrrev(start, s.d, p.d, given) : string_instr(start, s.d, p.d, given);
    int32_t want = reverse ? model_instrrev(start, s.value, p.value, given) : model_instr(start, s.value, p.value, given);
    ASSERT_EQ(got, want);
    // Searches consume both arguments and leave no temporaries above the mark.
    ASSERT_EQ(live_temps(mark), 0u);
    ASSERT_TRUE(s.unchanged());
    ASSERT_TRUE(p.unchanged());
    s.release();
    p.release();
    const char* why = string_engine_check();
    ASSERT_EQ(why, nullptr) << why;
  }
}

TEST_F(StringOps, SearchExamples) {
  struct Case {
    bool reverse;
    int32_t start;
    bool given;
    const char* s;
    const char* p;
    int32_t want;
  };
  // When the start is not given it is ignored: ("aaa", "aa") gives 1 forward and ("aaaa", "aa")
  // gives 3 in reverse, 3 being the last possible start.
  const Case cases[] = {
      {false, 1, true, "abcbc", "bc", 2},  {false, 3, true, "abcbc", "bc", 4},  {false, 3, true, "abcbc", "", 3},
      {false, 1, true, "", "", 0},         {false, 0, true, "abc", "", 0},      {false, -7, true, "abc", "c", 3},
      {false, 4, true, "abc", "", 0},      {false, 3, true, "abc", "cd", 0},    {false, 0, false, "aaa", "aa", 1},
      {true, 0, false, "abcbc", "bc", 4},  {true, 3, true, "abcbc", "bc", 2},   {true, 0, false, "abcbc", "", 5},
      {true, 3, true, "abcbc", "", 2},     {true, 0, false, "abc", "abc", 1},   {true, 0, false, "ab", "abc", 0},
      {true, 99, true, "abcbc", "bc", 4},  {true, -1, true, "abcbc", "b", 4},   {true, 1, true, "abcbc", "bc", 0},
      {true, 0, false, "aaaa", "aa", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.reverse ? "instrrev " : "instr ") << c.p << " in " << c.s << " from "
                                      << c.start);
    int32_t got = c.reverse ? string_instrrev(c.start, lit(c.s), lit(c.p), c.given)
                            : string_instr(c.start, lit(c.s), lit(c.p), c.given);
    EXPECT_EQ(got, c.want);
  }
}

// ---- comparisons ----------------------------------------------------------------------------------

TEST_F(StringOps, ComparisonsMatchTheModelOnUnsignedBytes) {
  Rand r(4409);
  for (int iteration = 0; iteration < 20000; iteration++) {
    if (iteration % 2000 == 0) {
      string_engine_init();
      string_engine_startup_strings();
    }
    std::string av = r.text(5);
    // b is a copy of a one time in three; otherwise it is a upper-cased or a fresh text. Dropping
    // its last byte below then makes prefix cases.
    std::string bv = r.in(0, 2) == 0 ? av : r.in(0, 1) ? model_case(av, true) : r.text(5);
    if (r.in(0, 3) == 0 && !bv.empty()) bv.pop_back();
    const int op = int(r.in(0, 7));
    const bool self = r.in(0, 15) == 0;  // the same descriptor on both sides
    const uint32_t mark = string_temp_count;
    Arg a(r.kind(), av);
    std::unique_ptr<Arg> b_arg;
    if (!self) b_arg = std::make_unique<Arg>(r.kind(), bv);
    StringDescriptor* b = self ? a.d : b_arg->d;
    // With one descriptor on both sides, the model must compare a's text with itself.
    if (self) bv = av;
    SCOPED_TRACE(::testing::Message() << "op " << op << " \"" << av << "\" vs \"" << bv << "\"");
    const int32_t c = model_compare(av, bv);
    int32_t got = 0, want = 0;
    // The relational built-ins give -1 for true and 0 for false, while the compares give -1, 0 or
    // 1.
    switch (op) {
      case 0: got = string_compare(a.d, b), want = c; break;
      // The model folds both sides to lower case, so '[' sorts below 'a', as in
      // ComparisonExamples.
      case 1: got = string_compare_nocase(a.d, b), want = model_compare(model_case(av, false), model_case(bv, false)); break;
      case 2: got = string_equal(a.d, b), want = c == 0 ? -1 : 0; break;
      case 3: got = string_not_equal(a.d, b), want = c != 0 ? -1 : 0; break;
      case 4: got = string_greater(a.d, b), want = c > 0 ? -1 : 0; break;
      case 5: got = string_less(a.d, b), want = c < 0 ? -1 : 0; break;
      case 6: got = string_less_equal(a.d, b), want = c <= 0 ? -1 : 0; break;
      case 7: got = string_greater_equal(a.d, b), want = c >= 0 ? -1 : 0; break;
    }
    ASSERT_EQ(got, want);
    ASSERT_EQ(live_temps(mark), 0u);
    ASSERT_TRUE(a.unchanged());
    a.release();
    if (b_arg) b_arg->release();
    const char* why = string_engine_check();
    ASSERT_EQ(why, nullptr) << why;
  }
}

TEST_F(StringOps, ComparisonExamples) {
  EXPECT_EQ(string_compare(lit("abc"), lit("abd")), -1);
  EXPECT_EQ(string_compare(lit("ab"), lit("abc")), -1);
  EXPECT_EQ(string_compare(lit("abc"), lit("ab")), 1);
  EXPECT_EQ(string_compare(lit(""), lit("\x01")), -1);
  EXPECT_EQ(string_compare(lit("\x80"), lit("\x7f")), 1);  // unsigned bytes
  EXPECT_EQ(string_compare(lit(""), lit("")), 0);
  EXPECT_EQ(string_compare_nocase(lit("ABC"), lit("abc")), 0);
  EXPECT_EQ(string_compare_nocase(lit("["), lit("a")), -1);  // '[' < 'a' once A..Z fold down
  EXPECT_EQ(string_less(lit(""), lit(" ")), -1);
  // Equality is case-sensitive.
  EXPECT_EQ(string_equal(lit("Password"), lit("password")), 0);
  EXPECT_EQ(string_equal(lit("pw"), lit("pw")), -1);
  EXPECT_EQ(string_not_equal(lit("pw"), lit("pw ")), -1);
}

// ---- character codes --------------------------------------------------------------------------------

TEST_F(StringOps, CharacterCodesAndTheirErrors) {
  struct Case {
    const char* name;
    std::function<int32_t()> run;
    int32_t want;
    int32_t error;
  };
  // Out-of-range codes and positions give an empty result or 0 together with error 5.
  const Case cases[] = {
      {"chr 65", [] { StringDescriptor* s = string_chr(65); return s->length == 1 ? int32_t(s->data[0]) : -1; }, 65, 0},
      {"chr 255", [] { return int32_t(string_chr(255)->data[0]); }, 255, 0},
      {"chr 256", [] { return string_chr(256)->length; }, 0, 5},
      {"chr -1", [] { return string_chr(-1)->length; }, 0, 5},
      {"asc", [] { return string_asc(lit("\xe9x")); }, 0xE9, 0},
      {"asc of empty", [] { return string_asc(lit("")); }, 0, 5},
      {"asc at 3", [] { return string_asc_at(lit("abc"), 3); }, 'c', 0},
      {"asc at 0", [] { return string_asc_at(lit("abc"), 0); }, 0, 5},
      {"asc at 4", [] { return string_asc_at(lit("abc"), 4); }, 0, 5},
      {"len", [] { return string_len(lit("abcd")); }, 4, 0},
      {"byte and word", [] {
         // Gives the low byte of the first value (0xFF), then the low 16 bits of the second
         // little-endian (0x45, 0x23), so the three bytes read back as 0x2345FF.
         StringDescriptor* s = string_from_byte_word(0x1FF, 0x12345);
         return s->length == 3 ? int32_t(s->data[0] | s->data[1] << 8 | s->data[2] << 16) : -1;
       }, 0x2345FF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no pending error, since one would block the next case's built-in.
    error_state_reset();
    const uint32_t mark = string_temp_count;
    EXPECT_EQ(c.run(), c.want);
    EXPECT_EQ(error_pending.load(), c.error);
    string_temps_release(mark, 0);
  }
  EXPECT_CONSISTENT();
}

TEST_F(StringOps, NothingHappensWhileAnErrorIsPending) {
  // The error is raised first, so every call below meets a pending error.
  error_raise(ERR_OVERFLOW);
  StringDescriptor* t = heap_temp("  abc  ");
  StringDescriptor* v = heap_var("abc");
  // Each built-in gives an empty result and leaves the temporary in place.
  EXPECT_EQ(string_trim(t)->length, 0);
  EXPECT_EQ(string_ucase(t)->length, 0);
  EXPECT_EQ(string_left(t, 1)->length, 0);
  EXPECT_EQ(string_text(t), "  abc  ");  // untouched, not consumed
  EXPECT_TRUE(t->temporary);
  string_lset(v, lit("x"));
  string_mid_assign(v, 1, 1, lit("x"), 1);
  string_assign_spaces(v, 9);
  EXPECT_EQ(string_text(v), "abc");
  EXPECT_EQ(string_instr(1, t, lit("a"), 1), 0);
  // Even a variable compared with itself gives 0, not -1.
  EXPECT_EQ(string_equal(v, v), 0);
  // 300 would raise error 5, but the overflow error stays the pending one.
  EXPECT_EQ(string_chr(300)->length, 0);
  EXPECT_EQ(error_pending.load(), ERR_OVERFLOW);  // the first error stays
  string_temps_release(1, 0);
  EXPECT_CONSISTENT();
}

}  // namespace
