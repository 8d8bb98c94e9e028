/*
 * Tests the runtime's string engine, which keeps strings in a growable heap, in a
 * conventional-memory area with 4-byte records, or as views and fixed strings over caller memory.
 * Each test resets the runtime and installs fake dialogs, so every case starts from empty storage
 * and error boxes can be observed. Most tests build strings through small helpers, run one engine
 * call, then check text, placement and the heap's counters, and finish with a full consistency
 * check. Two tests replay random byte streams through a reference model, and the death tests arm a
 * failing allocator to reach each out-of-memory exit.
 */
#include "runtime/core/core_hooks.h"
#include "runtime/core/string_engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/host/host.h"
#include "tests/core/string_engine_model.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {



// Builds a temporary heap string holding the given text. string_new reserves the bytes and lists
// the string as a temporary, and the helper then fills it. The copy is skipped for empty text, so
// no zero-length buffer is ever written.
StringDescriptor* heap_temp(const std::string& text) {
  StringDescriptor* s = string_new(uint32_t(text.size()), true);
  if (!text.empty()) memcpy(s->data, text.data(), text.size());
  return s;
}

// Same as heap_temp, but the bytes are placed in the conventional area. The caller chooses whether
// the string is temporary.
StringDescriptor* cmem_string(const std::string& text, bool temporary) {
  StringDescriptor* s = string_new_cmem(uint32_t(text.size()), temporary);
  if (!text.empty()) memcpy(s->data, text.data(), text.size());
  return s;
}

// Reads the 16-bit length from record bytes 0 and 1, low byte first. For example, bytes 0x2C,0x01
// give 300.
uint32_t record_length(const StringDescriptor* s) { return s->cmem_record[0] | s->cmem_record[1] << 8; }
// Reads the 16-bit area offset that the record stores in bytes 2 and 3, low byte first.
uint32_t record_offset(const StringDescriptor* s) { return s->cmem_record[2] | s->cmem_record[3] << 8; }
// Gives the string's byte position from the start of the conventional area. Tests compare it with
// record_offset to show that the record and the data agree.
uint32_t area_offset(const StringDescriptor* s) { return uint32_t(s->data - string_heap.cmem_base); }

// Short alias for the model's full storage check. Every test invokes it after the calls it makes.
#define EXPECT_CONSISTENT() EXPECT_STRINGS_CONSISTENT()

class StringEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting both before and after each test keeps one test's strings, hooks and pending error
    // out of the next.
    runtime_reset();
    fake_dialogs_install();
    host_api.exit_process = unexpected_exit;  // only death tests may end the process
  }
  void TearDown() override { runtime_reset(); }
};

// ---- the model-driven random sequences ---------------------------------------------------

TEST_F(StringEngine, RandomOperationSequencesMatchTheModelWithTinyStorage) {
  // Tracks the largest heap and the lowest record top over all seeds. These show that the tiny
  // sizes really drove heap growth and filled the area.
  size_t most_heap = 0;
  uint32_t fewest_records = UINT32_MAX;
  for (uint32_t seed = 1; seed <= 400; seed++) {
    // Each seed reinitialises the engine with tiny storage, so growth, packing and list resizing
    // happen within a few operations.
    string_engine_init_sized(string_model::TINY_SIZES);
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(1500);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    string_model::Bytes in{bytes.data(), bytes.size()};
    string_model::Driver driver;
    // The driver decodes the random bytes into engine operations and checks each result against
    // the model. It returns a reason string on the first mismatch, or null.
    const char* why = driver.run(in);
    ASSERT_EQ(why, nullptr) << "seed " << seed << ": " << why;
    most_heap = std::max(most_heap, string_heap.heap_size);
    fewest_records = std::min(fewest_records, string_heap.cmem_record_top);
  }
  // The tiny sizes must have made the heap grow and the area fill up.
  EXPECT_GT(most_heap, size_t(string_model::TINY_SIZES.heap));
  EXPECT_LT(fewest_records, string_model::TINY_SIZES.cmem_area - 100);
}

TEST_F(StringEngine, RandomOperationSequencesMatchTheModelWithStandardStorage) {
  // Standard storage is set up once and shared by all ten seeds without a reset. Later seeds
  // therefore start from whatever earlier seeds left behind.
  string_engine_startup_strings();
  for (uint32_t seed = 1000; seed < 1010; seed++) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(3000);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    string_model::Bytes in{bytes.data(), bytes.size()};
    string_model::Driver driver;
    const char* why = driver.run(in);
    ASSERT_EQ(why, nullptr) << "seed " << seed << ": " << why;
  }
  // The shared one-space string must still read " " after thousands of random operations.
  EXPECT_EQ(string_text(string_one_space), " ");
}

// ---- start-up ---------------------------------------------------------------------------------

TEST_F(StringEngine, StartupReservesEightBytesAndMakesTheSharedStrings) {
  // Fills the top 8 bytes of the 64 KB area with a pattern so the test can show that startup
  // clears them.
  memset(string_heap.cmem_base + 65528, 0xAA, 8);
  string_engine_startup_strings();
  for (uint32_t i = 65528; i < 65536; i++) EXPECT_EQ(string_heap.cmem_base[i], 0) << i;
  ASSERT_NE(string_empty, nullptr);
  ASSERT_NE(string_one_space, nullptr);
  EXPECT_EQ(string_empty->length, 0);
  EXPECT_EQ(string_text(string_one_space), " ");
  EXPECT_TRUE(string_empty->in_conventional && string_one_space->in_conventional);
  EXPECT_FALSE(string_empty->temporary || string_one_space->temporary);
  // The empty string occupies no bytes, so the one-space string starts at the same first offset.
  EXPECT_EQ(area_offset(string_empty), STRING_CMEM_FIRST);
  EXPECT_EQ(area_offset(string_one_space), STRING_CMEM_FIRST);
  // Each has its 4-byte record below the reserved bytes.
  EXPECT_EQ(string_empty->cmem_record_offset, 65524u);
  // Records grow downward from the reserved bytes: 65528 - 4 = 65524 for the empty string, then
  // 65520 for the one-space string.
  EXPECT_EQ(string_one_space->cmem_record_offset, 65520u);
  EXPECT_EQ(record_length(string_one_space), 1u);
  EXPECT_EQ(record_offset(string_one_space), STRING_CMEM_FIRST);
  // The area starts 0x500 bytes into conventional memory.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(string_heap.cmem_base), conventional_memory.address() + 0x500);
  EXPECT_CONSISTENT();
}

// ---- assignment ----------------------------------------------------------------------------------

TEST_F(StringEngine, AssigningATemporaryOfTheSameStorageTakesOverItsBuffer) {
  // Each case supplies factories rather than strings, so every iteration builds fresh strings
  // after the previous one's are released.
  struct Case {
    const char* name;
    std::function<StringDescriptor*()> dest;
    std::function<StringDescriptor*()> temp;
  };
  const Case cases[] = {
      {"heap", [] { return heap_var("old"); },
       [] { return string_concat(string_new_literal("ab"), string_new_literal("cd")); }},
      {"conventional", [] { return cmem_string("old", false); }, [] { return cmem_string("abcd", true); }},
      {"temporary destination", [] { return heap_temp("old"); }, [] { return heap_temp("abcd"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks the temporary list so this case's temporaries can be released afterwards without
    // touching others.
    uint32_t mark = string_temp_count;
    StringDescriptor* d = c.dest();
    StringDescriptor* t = c.temp();
    uint8_t* buffer = t->data;
    uint32_t free_before = string_heap.free_count;
    EXPECT_EQ(string_assign(d, t), d);
    EXPECT_EQ(d->data, buffer);  // no copy
    EXPECT_EQ(string_text(d), "abcd");
    EXPECT_EQ(string_heap.free_count, free_before + 1);  // t's descriptor went back
    // Only conventional-area strings have a record. After the takeover it must describe the taken
    // buffer: length 4 at that buffer's own offset.
    if (d->cmem_record) {
      EXPECT_EQ(record_length(d), 4u);
      EXPECT_EQ(record_offset(d), area_offset(d));
    }
    EXPECT_CONSISTENT();
    // Read before the release. In the temporary-destination case, releasing to the mark frees d
    // itself, so only a permanent d is freed by hand.
    bool dest_temporary = d->temporary;
    string_temps_release(mark, 0);
    if (!dest_temporary) string_free(d);
    EXPECT_CONSISTENT();
  }
}

TEST_F(StringEngine, LiteralsFixedStringsAndOtherStorageAreCopied) {
  StringDescriptor* v = heap_var("");
  const char* text = "literal text";
  StringDescriptor* lit = string_new_literal(text);
  // A literal is a read-only view over the caller's text, not a copy. Assignment must therefore
  // copy it into the variable's own storage.
  EXPECT_EQ(lit->data, reinterpret_cast<const uint8_t*>(text));  // a view, no copy
  uint32_t count = string_temp_count;
  string_assign(v, lit);
  EXPECT_EQ(string_text(v), "literal text");
  EXPECT_NE(v->data, reinterpret_cast<const uint8_t*>(text));
  // The literal view was a listed temporary, and assignment consumed it, so the count drops by
  // one.
  EXPECT_EQ(string_temp_count, count - 1);  // the view was consumed

  // A conventional temporary is copied into a heap variable, not taken over.
  StringDescriptor* t = cmem_string("from the area", true);
  uint8_t* area_bytes = t->data;
  string_assign(v, t);
  EXPECT_EQ(string_text(v), "from the area");
  EXPECT_NE(v->data, area_bytes);
  EXPECT_FALSE(v->in_conventional);

  // A fixed temporary over caller memory is copied too.
  uint8_t memory[4] = {'w', 'x', 'y', 'z'};
  string_assign(v, string_new_fixed(memory, 4, true));
  EXPECT_EQ(string_text(v), "wxyz");
  EXPECT_NE(v->data, memory);
  // Entry 0 of the temporary list is never used, so a count of 1 means no temporaries remain.
  EXPECT_EQ(string_temp_count, 1u);
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, FixedLengthDestinationsArePaddedOrCut) {
  struct Case {
    const char* source;
    const char* want;
  };
  const Case cases[] = {{"abc", "abc  "}, {"abcdefg", "abcde"}, {"", "     "}, {"12345", "12345"}};
  // Sentinel bytes on both sides show that padding and cutting never write outside the 5-byte
  // field.
  uint8_t memory[7] = {'<', 0, 0, 0, 0, 0, '>'};
  // A permanent fixed string keeps its length and its buffer. Assignment pads with spaces or cuts
  // to 5 bytes, as the cases show.
  StringDescriptor* f = string_new_fixed(memory + 1, 5, false);
  for (const Case& c : cases) {
    string_assign(f, string_new_literal(c.source));
    EXPECT_EQ(f->length, 5);
    EXPECT_EQ(f->data, memory + 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(memory), 7), std::string("<") + c.want + ">") << c.source;
  }
  EXPECT_EQ(string_temp_count, 1u);
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, AStringGrowsInPlaceWithinItsSlackAndMovesBeyondIt) {
  struct Case {
    uint32_t growth;
    bool in_place;
  };
  // Each heap string is followed by 32 bytes of slack. Growth of up to 32 bytes fits in place, and
  // 33 bytes forces a move.
  const Case cases[] = {{1, true}, {32, true}, {33, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.growth);
    StringDescriptor* v = heap_var("0123456789");
    // A string placed after v keeps v from being the last string, which would let it grow in place
    // past its slack.
    StringDescriptor* after = heap_var("next");  // v is not the last string
    uint8_t* at = v->data;
    std::string longer(10 + c.growth, 'g');
    string_assign(v, heap_var(longer));  // a permanent source: bytes are copied
    EXPECT_EQ(string_text(v), longer);
    EXPECT_EQ(v->data == at, c.in_place);
    EXPECT_EQ(string_text(after), "next");
    if (!c.in_place) {
      // A moved string carries no slack: it ends at the heap top.
      EXPECT_EQ(v->data + v->length, string_heap.heap + string_heap.heap_top);
    }
    EXPECT_CONSISTENT();
  }
}

TEST_F(StringEngine, TheLastStringGrowsInPlaceUpToTheEndOfItsStorage) {
  StringDescriptor* v = heap_var("abc");
  uint8_t* at = v->data;
  std::string big(5000, 'b');
  // The 5000-byte source is placed after v, so v must move to fit it.
  string_assign(v, heap_var(big));  // source is placed after v, so v is not last
  EXPECT_NE(v->data, at);
  StringDescriptor* w = heap_var("w");  // now the last string
  uint8_t* w_at = w->data;
  // A 3000-byte growth is far beyond the 32-byte slack, but w is the last string, so it extends in
  // place. The heap top then sits exactly at its end, with no slack added.
  string_assign(w, string_new_literal_len(big.data(), 3000));
  EXPECT_EQ(w->data, w_at);
  EXPECT_EQ(string_heap.heap_top, size_t(w->data - string_heap.heap) + 3000);
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, AStringFollowedOnlyByGapsGrowsInPlace) {
  // Heap: a takeover leaves the destination's old entry (the last) as a gap.
  StringDescriptor* t = heap_temp("tt");
  StringDescriptor* d = heap_var("dd");
  string_assign(d, t);
  EXPECT_EQ(string_heap.heap_count, 2u);
  uint8_t* at = d->data;
  const std::string y(200, 'y');
  string_assign(d, string_new_literal_len(y.c_str(), 200));
  EXPECT_EQ(d->data, at);
  EXPECT_EQ(string_text(d), y);
  // Growing in place absorbed the trailing gap, so its entry is dropped and only d remains listed.
  EXPECT_EQ(string_heap.heap_count, 1u);
  EXPECT_EQ(string_heap.heap_top, size_t(at - string_heap.heap) + 200);
  EXPECT_CONSISTENT();

  // Conventional: freeing a string that is not the last leaves its entry.
  StringDescriptor* a = cmem_string("aaaa", false);
  StringDescriptor* b = cmem_string("bbbb", false);
  StringDescriptor* c = cmem_string("cccc", false);
  string_free(b);
  string_free(c);  // count drops by one only: b's gap stays listed
  EXPECT_EQ(string_heap.cmem_count, 2u);
  uint8_t* a_at = a->data;
  // a grows from 4 to 12 bytes over the space of the freed b and c. Its record length is updated
  // to match.
  string_assign(a, string_new_literal("0123456789AB"));
  EXPECT_EQ(a->data, a_at);  // grew into the gaps
  EXPECT_EQ(string_heap.cmem_count, 1u);
  EXPECT_EQ(string_heap.cmem_used, area_offset(a) + 12);
  EXPECT_EQ(record_length(a), 12u);
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, AssigningAStringToItselfChangesNothing) {
  uint32_t mark = string_temp_count;
  StringDescriptor* t = heap_temp("temporary");
  StringDescriptor* v = heap_var("variable");
  StringDescriptor* c = cmem_string("area", true);
  uint32_t free_before = string_heap.free_count;
  uint32_t count = string_temp_count;
  // Covers a listed temporary, a permanent heap variable and a conventional temporary.
  // Self-assignment must neither free nor unlist any of them.
  for (StringDescriptor* s : {t, v, c}) {
    EXPECT_EQ(string_assign(s, s), s);
    EXPECT_CONSISTENT();
  }
  EXPECT_EQ(string_text(t), "temporary");
  EXPECT_EQ(string_text(v), "variable");
  EXPECT_EQ(string_text(c), "area");
  EXPECT_EQ(string_heap.free_count, free_before);  // no descriptor released
  EXPECT_EQ(string_temp_count, count);
  // The temporary must still occupy its own slot in the list after assigning to itself.
  EXPECT_EQ(string_heap.temp_list[t->temp_slot], t);
  string_temps_release(mark, 0);
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, AssigningToALiteralRaisesIllegalFunctionCall) {
  const char* text = "const";
  StringDescriptor* lit = string_new_literal(text);
  // Literals are read-only views. The assignment raises the error and leaves the literal's text
  // unchanged.
  string_assign(lit, heap_var("x"));
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(string_text(lit), "const");
  EXPECT_CONSISTENT();
}

// Storage calls must keep working with an error pending, and the pending code must survive them.
TEST_F(StringEngine, StorageOperationsWorkWhileAnErrorIsPending) {
  // The error dialog itself builds strings while its error is pending.
  error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  StringDescriptor* v = heap_var("");
  string_assign(v, string_concat(string_new_literal("ab"), string_new_literal("cd")));
  EXPECT_EQ(string_text(v), "abcd");
  EXPECT_CONSISTENT();
  // Releasing down to 1 frees every temporary, because slot 0 is never used.
  string_temps_release(1, 0);
  EXPECT_EQ(string_temp_count, 1u);
  EXPECT_EQ(error_pending.load(), ERR_ILLEGAL_FUNCTION_CALL);
}

// ---- concatenation --------------------------------------------------------------------------------

TEST_F(StringEngine, ConcatenationReturnsTheOtherOperandWhenOneIsEmpty) {
  StringDescriptor* empty_var = heap_var("");
  StringDescriptor* t = heap_temp("temp");
  // When one side is empty, concatenation hands back the other operand itself, and no new string
  // is built. This holds even when both sides are the same empty variable.
  EXPECT_EQ(string_concat(empty_var, t), t);
  EXPECT_EQ(string_concat(t, string_new_literal("")), t);
  EXPECT_EQ(string_concat(empty_var, empty_var), empty_var);
  EXPECT_EQ(string_text(t), "temp");
  EXPECT_EQ(string_heap.temp_list[t->temp_slot], t);

  StringDescriptor* r = string_concat(t, string_new_literal("late"));
  EXPECT_EQ(string_text(r), "template");
  EXPECT_TRUE(r->temporary);
  EXPECT_FALSE(r->in_conventional);
  // A temporary concatenated with itself is freed once.
  StringDescriptor* twice = string_concat(r, r);
  EXPECT_EQ(string_text(twice), "templatetemplate");
  EXPECT_CONSISTENT();
  string_temps_release(1, 0);
  EXPECT_EQ(string_temp_count, 1u);
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, ConcatenationReadsOperandsAfterTheHeapMoves) {
  // With a 64-byte heap, the operands and the 100-byte result cannot fit. The concatenation must
  // reread a and b after the heap has been reallocated.
  string_engine_init_sized({4, 2, 64, 2, 2, 1024});
  StringDescriptor* a = heap_var(std::string(50, 'L'));
  StringDescriptor* b = heap_var(std::string(50, 'R'));
  uint8_t* heap_before = string_heap.heap;
  StringDescriptor* r = string_concat(a, b);  // needs a larger heap
  EXPECT_NE(string_heap.heap, heap_before);
  EXPECT_EQ(string_text(r), std::string(50, 'L') + std::string(50, 'R'));
  EXPECT_EQ(string_text(a), std::string(50, 'L'));
  EXPECT_CONSISTENT();
}

// ---- freeing and releasing ------------------------------------------------------------------------

TEST_F(StringEngine, FreeingHeapStringsLowersTheTop) {
  StringDescriptor* a = heap_var("aaaa");
  StringDescriptor* b = heap_var("bbbbbbbb");
  StringDescriptor* c = heap_var("cc");
  // Each string reserves its bytes plus 32 of slack: 4+32 for a, then 8+32 for b, then 2+32 for c,
  // for a top of 110.
  EXPECT_EQ(string_heap.heap_top, size_t(4 + 32 + 8 + 32 + 2 + 32));
  string_free(c);
  // Freeing the last string pulls the top back to the end of b's slack.
  EXPECT_EQ(string_heap.heap_top, size_t(b->data - string_heap.heap) + 8 + 32);
  string_free(a);  // not the last: the top stays after b
  EXPECT_EQ(string_heap.heap_top, size_t(b->data - string_heap.heap) + 8 + 32);
  string_free(b);
  EXPECT_EQ(string_heap.heap_top, 0u);
  EXPECT_EQ(string_heap.heap_count, 0u);
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, ReleaseFreesTemporariesInReverseOrderAndSkipsFreedEntries) {
  // The hook lambdas capture nothing, so the state they share with the test lives in statics.
  static std::vector<std::string> detached;
  detached.clear();
  // A non-null marker that only flags a string as bound. The hook installed here never
  // dereferences it.
  static FieldBinding* const BOUND = reinterpret_cast<FieldBinding*>(uintptr_t(0x10));
  core_hooks.string_field_detach = [](StringDescriptor* s) {
    ASSERT_GE(s->length, 0);  // still live when detached
    detached.push_back(string_text(s));
    s->field_binding = nullptr;
  };
  StringDescriptor* before = heap_temp("before the mark");
  before->field_binding = BOUND;
  uint32_t mark = string_temp_count;
  StringDescriptor* t[4];
  const char* names[4] = {"one", "two", "three", "four"};
  for (int i = 0; i < 4; i++) {
    t[i] = heap_temp(names[i]);
    t[i]->field_binding = BOUND;
  }
  // Freeing t[1] by hand detaches it first and leaves a freed entry between the mark and the top.
  string_free(t[1]);  // leaves a freed entry inside the run
  // Release returns its second argument unchanged. It walks the list from the top down: four,
  // three, skips the freed two, then one. Together with the earlier detach of two, this gives the
  // expected order.
  EXPECT_EQ(string_temps_release(mark, 42), 42);
  EXPECT_EQ(detached, (std::vector<std::string>{"two", "four", "three", "one"}));
  EXPECT_EQ(string_temp_count, mark);
  EXPECT_EQ(string_text(before), "before the mark");  // below the mark: kept
  // With nothing above the mark, release changes nothing and still returns its argument.
  EXPECT_EQ(string_temps_release(mark, -1), -1);  // nothing above the mark
  // The runtime-level release down to 1 also frees the temporary below the earlier mark.
  EXPECT_EQ(string_temps_release_runtime(1, 5), 5);
  EXPECT_EQ(detached.back(), "before the mark");
  EXPECT_EQ(string_temp_count, 1u);
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, ATakenOverBoundTemporaryIsDetachedFirst) {
  static int calls = 0;
  calls = 0;
  core_hooks.string_field_detach = [](StringDescriptor* s) {
    calls++;
    s->field_binding = nullptr;
  };
  // make_temp lists the permanent heap string as a temporary. The assignment can then take it
  // over, and the hook must detach the binding before that happens.
  StringDescriptor* t = string_make_temp(heap_var("bound"));
  t->field_binding = reinterpret_cast<FieldBinding*>(uintptr_t(0x10));
  StringDescriptor* v = heap_var("");
  string_assign(v, t);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(string_text(v), "bound");
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, ReleaseToMarkZeroNeverUsesEntryZero) {
  heap_temp("a");
  heap_temp("b");
  // Releasing to mark 0 behaves like releasing to 1. The count stays 1, and the next temporary
  // goes into slot 1.
  string_temps_release(0, 0);
  EXPECT_EQ(string_temp_count, 1u);
  StringDescriptor* t = heap_temp("c");
  EXPECT_EQ(t->temp_slot, 1u);
  EXPECT_CONSISTENT();
}

// ---- views, fixed strings, temporaries -----------------------------------------------------------

TEST_F(StringEngine, ViewsAndFixedStringsTakeNoStorage) {
  size_t top = string_heap.heap_top;
  uint32_t used = string_heap.cmem_used;
  // A null literal becomes an empty string whose data pointer is still non-null.
  StringDescriptor* nul = string_new_literal(nullptr);
  EXPECT_EQ(nul->length, 0);
  EXPECT_NE(nul->data, nullptr);
  // An explicit length counts bytes, so the embedded NUL is kept and "a\0bc" is 4 bytes.
  StringDescriptor* part = string_new_literal_len("a\0bcdef", 4);
  EXPECT_EQ(string_text(part), std::string("a\0bc", 4));
  EXPECT_TRUE(part->read_only && part->temporary);
  uint8_t memory[3] = {1, 2, 3};
  StringDescriptor* f = string_new_fixed(memory, 3, false);
  EXPECT_FALSE(f->temporary);
  EXPECT_EQ(f->cmem_record, nullptr);  // outside the conventional area
  EXPECT_EQ(string_heap.heap_top, top);
  EXPECT_EQ(string_heap.cmem_used, used);
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, APermanentFixedStringInsideTheAreaGetsARecord) {
  uint32_t top = string_heap.cmem_record_top;
  // A permanent fixed string over area bytes gets a record like an area string. Here it is length
  // 6 at offset 1000, taken from the next 4 bytes below the record top.
  uint8_t* inside = string_heap.cmem_base + 1000;
  StringDescriptor* f = string_new_fixed(inside, 6, false);
  ASSERT_NE(f->cmem_record, nullptr);
  EXPECT_EQ(f->cmem_record_offset, top - 4);
  EXPECT_EQ(record_length(f), 6u);
  EXPECT_EQ(record_offset(f), 1000u);
  // At the base itself (not after it) or temporary: no record.
  EXPECT_EQ(string_new_fixed(string_heap.cmem_base, 2, false)->cmem_record, nullptr);
  EXPECT_EQ(string_new_fixed(inside, 2, true)->cmem_record, nullptr);
  EXPECT_EQ(string_heap.cmem_record_top, top - 4);
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, MakeTempListsAStringOnce) {
  StringDescriptor* v = heap_var("v");
  uint32_t count = string_temp_count;
  // A second make_temp on an already listed string must not list it again.
  EXPECT_EQ(string_make_temp(v), v);
  EXPECT_EQ(string_make_temp(v), v);
  EXPECT_EQ(string_temp_count, count + 1);
  EXPECT_TRUE(v->temporary);
  string_temps_release(count, 0);
  // Releasing the temporary frees the former variable, which leaves the heap empty.
  EXPECT_EQ(string_heap.heap_count, 0u);
  EXPECT_CONSISTENT();
}

// ---- exchange --------------------------------------------------------------------------------------

TEST_F(StringEngine, SwapExchangesContentsAndConsumesNoTemporary) {
  StringDescriptor* a = heap_var("first");
  StringDescriptor* b = cmem_string("second value", false);
  string_swap(a, b);
  EXPECT_EQ(string_text(a), "second value");
  EXPECT_EQ(string_text(b), "first");
  // b's record follows its new 5-byte content.
  EXPECT_EQ(record_length(b), 5u);

  uint8_t memory[4];
  memcpy(memory, "WXYZ", 4);
  StringDescriptor* f = string_new_fixed(memory, 4, false);
  // f is a fixed 4-byte string. It receives a's text cut to "seco", while a receives all 4 bytes.
  string_swap(a, f);
  EXPECT_EQ(string_text(a), "WXYZ");
  EXPECT_EQ(string_text(f), "seco");

  StringDescriptor* t = heap_temp("temporary");
  string_swap(a, t);
  EXPECT_EQ(string_text(a), "temporary");
  EXPECT_EQ(string_text(t), "WXYZ");
  // Swapping with a temporary exchanges only contents. The temporary stays listed in its slot.
  EXPECT_EQ(string_heap.temp_list[t->temp_slot], t);  // still listed and live
  string_swap(a, a);
  EXPECT_EQ(string_text(a), "temporary");
  EXPECT_CONSISTENT();
}

// ---- storage upkeep ----------------------------------------------------------------------------------

TEST_F(StringEngine, HeapCompactionKeepsSlackGapsAndClosesLargerOnes) {
  // With 32 bytes of slack each, b starts 32 bytes after a's bytes. Once x is freed, the gap from
  // b's end to c is 32 + 10 + 32 = 74.
  StringDescriptor* a = heap_var("aaaaaaaaaa");
  StringDescriptor* b = heap_var("bbbbbbbbbb");
  StringDescriptor* x = heap_var("xxxxxxxxxx");
  StringDescriptor* c = heap_var("cccccccccc");
  uint8_t* b_at = b->data;
  string_free(x);
  string_heap_compact(0);
  EXPECT_EQ(b->data, b_at);                 // a gap of 32 stays
  EXPECT_EQ(c->data, b->data + b->length);  // the gap of 74 is closed
  EXPECT_EQ(string_text(c), "cccccccccc");
  // The moved c carries no slack, so the top is exactly at its end.
  EXPECT_EQ(string_heap.heap_top, size_t(c->data - string_heap.heap) + 10);
  EXPECT_EQ(string_text(a), "aaaaaaaaaa");
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, HeapGrowthMovesEveryStringWithTheHeap) {
  // Twenty strings of 1 to 20 bytes, each with slack, overflow the 100-byte heap several times.
  // Every descriptor must follow each move.
  string_engine_init_sized({4, 2, 100, 2, 2, 1024});
  std::vector<StringDescriptor*> vars;
  std::vector<std::string> texts;
  for (int i = 0; i < 20; i++) {
    texts.push_back(std::string(size_t(i + 1), char('a' + i)));
    vars.push_back(heap_var(texts.back()));
  }
  EXPECT_GT(string_heap.heap_size, 100u);
  for (int i = 0; i < 20; i++) EXPECT_EQ(string_text(vars[size_t(i)]), texts[size_t(i)]);
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, ListsAreSqueezedAndDoubledWhenFull) {
  string_engine_init_sized({4, 2, 4096, 4, 4, 4096});
  std::vector<StringDescriptor*> s;
  for (int i = 0; i < 5; i++) s.push_back(heap_var(std::string(1, char('0' + i))));
  EXPECT_EQ(string_heap.heap_count, 5u);  // capacity 4 holds one more
  string_free(s[0]);
  string_free(s[2]);
  // s[0] and s[2] are not last, so their entries stay. Squeezing removes those 2 entries and
  // leaves 3 live in capacity 4, at least half full, so the list doubles to 8. The live strings
  // are renumbered 0 to 2 and n lands in slot 3.
  StringDescriptor* n = heap_var("n");  // squeezes: 3 live of 4, at least half: doubles
  EXPECT_EQ(string_heap.heap_capacity, 8u);
  EXPECT_EQ(string_heap.heap_count, 4u);
  EXPECT_EQ(s[1]->list_slot, 0u);
  EXPECT_EQ(s[3]->list_slot, 1u);
  EXPECT_EQ(n->list_slot, 3u);
  EXPECT_CONSISTENT();

  // The temporary list doubles too; the free stack grows past its capacity.
  for (int i = 0; i < 8; i++) heap_temp("t");
  EXPECT_EQ(string_heap.temp_capacity, 8u);
  // Releasing them pushes their descriptors onto the free stack, which must grow past its small
  // starting capacity.
  string_temps_release(1, 0);
  EXPECT_GE(string_heap.free_capacity, string_heap.free_count);
  EXPECT_GT(string_heap.free_capacity, 2u);
  EXPECT_CONSISTENT();
}

TEST_F(StringEngine, ReleasedDescriptorsAreReusedZeroed) {
  StringDescriptor* t = heap_temp("x");
  t->field_binding = nullptr;
  string_free(t);
  // The most recently freed descriptor is handed out first, with its fields cleared.
  StringDescriptor* again = string_descriptor_acquire();
  EXPECT_EQ(again, t);
  EXPECT_EQ(again->data, nullptr);
  EXPECT_EQ(again->length, 0);
  EXPECT_EQ(again->temp_slot, 0u);
  uint32_t free_count = string_heap.free_count;
  // Release returns the free count after the push.
  EXPECT_EQ(string_descriptor_release(again), free_count + 1);
}

TEST_F(StringEngine, PackingTheAreaMovesStringsAndRewritesTheirRecords) {
  StringDescriptor* a = cmem_string("aaaa", false);
  StringDescriptor* b = cmem_string("bbbb", false);
  StringDescriptor* c = cmem_string("cccc", false);
  string_free(b);
  // Packing closes b's 4-byte gap. c moves to FIRST + 4, its record is rewritten to match, and the
  // used mark drops to FIRST + 8.
  string_cmem_area_compact(0);
  EXPECT_EQ(area_offset(c), STRING_CMEM_FIRST + 4);
  EXPECT_EQ(record_offset(c), STRING_CMEM_FIRST + 4);
  EXPECT_EQ(string_heap.cmem_used, STRING_CMEM_FIRST + 8);
  EXPECT_EQ(string_text(a), "aaaa");
  EXPECT_EQ(string_text(c), "cccc");
  EXPECT_CONSISTENT();
}

// A permanent string needs its bytes and its 4-byte record. When the bytes
// alone fit but not the record, the area is packed first instead of ending
// the process.
TEST_F(StringEngine, ANewPermanentStringPacksWhenOnlyItsRecordLacksRoom) {
  // Two 100-byte strings bring used to FIRST + 200 = 456. The record top is at 504, and freeing a
  // leaves a 100-byte gap at the start.
  string_engine_init_sized({64, 64, 4096, 16, 16, 512});
  StringDescriptor* a = cmem_string(std::string(100, 'a'), false);
  StringDescriptor* b = cmem_string(std::string(100, 'b'), false);
  string_free(a);  // a gap of 100 before b
  ASSERT_EQ(string_heap.cmem_used, 456u);
  ASSERT_EQ(string_heap.cmem_record_top, 504u);
  // used + 46 <= top < used + 46 + 4
  StringDescriptor* c = cmem_string(std::string(46, 'c'), false);
  EXPECT_EQ(string_text(b), std::string(100, 'b'));
  EXPECT_EQ(area_offset(b), STRING_CMEM_FIRST);
  EXPECT_EQ(record_offset(b), STRING_CMEM_FIRST);
  EXPECT_EQ(string_text(c), std::string(46, 'c'));
  EXPECT_EQ(string_heap.cmem_record_top, 500u);
  EXPECT_EQ(record_offset(c), area_offset(c));
  EXPECT_CONSISTENT();
}

// ---- critical exits ----------------------------------------------------------------------------------

// Allocation that fails once armed, for the out-of-memory paths.
bool allocation_armed = false;
// Passes every request through to realloc until armed, then fails all of them. It is installed
// only inside each death-test child.
void* failing_realloc(void* p, size_t size) { return allocation_armed ? nullptr : realloc(p, size); }

using StringEngineDeathTest = StringEngine;

TEST_F(StringEngineDeathTest, OutOfMemoryPointsEndTheProcessWithTheirBox) {
  // The threadsafe style re-runs the test binary for each death case, so the armed flag and the
  // engine state start fresh in every child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* title;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"Critical Error #8",
       [] {  // a new descriptor block cannot be had
         // Four acquisitions use up the first descriptor block. The fifth needs a new block, and
         // that allocation fails.
         string_engine_init_sized({4, 2, 4096, 16, 16, 4096});
         for (int i = 0; i < 4; i++) string_descriptor_acquire();
         allocation_armed = true;
         string_descriptor_acquire();
       }},
      {"Critical Error #8",
       [] {  // the free-descriptor stack cannot grow
         // The free stack starts with capacity 2. The third release must grow it, and that
         // allocation fails.
         string_engine_init_sized({16, 2, 4096, 16, 16, 4096});
         StringDescriptor* d[3];
         for (auto& x : d) x = string_descriptor_acquire();
         string_descriptor_release(d[0]);
         string_descriptor_release(d[1]);
         allocation_armed = true;
         string_descriptor_release(d[2]);
       }},
      {"Critical Error #9",
       [] {
         // The small conventional list fills after a few strings. Growing it for the next one then
         // fails.
         string_engine_init_sized({16, 16, 4096, 2, 16, 4096});
         for (int i = 0; i < 3; i++) string_new_cmem(1, false);
         allocation_armed = true;
         string_new_cmem(1, false);
       }},
      {"Critical Error #10",
       [] {
         // As above, but it is the heap list that must grow and fails.
         string_engine_init_sized({16, 16, 4096, 2, 16, 4096});
         for (int i = 0; i < 3; i++) string_new(1, false);
         allocation_armed = true;
         string_new(1, false);
       }},
      {"Critical Error #11",
       [] {
         // The small temporary list is full after two temporaries plus the unused slot 0. The
         // third must grow it, and that allocation fails.
         string_engine_init_sized({16, 16, 4096, 16, 2, 4096});
         string_new(1, true);
         string_new(1, true);
         allocation_armed = true;
         string_new(1, true);
       }},
      {"Critical Error #12",
       [] {
         // A 1000-byte string cannot fit the 64-byte heap, and the heap's reallocation fails.
         string_engine_init_sized({16, 16, 64, 16, 16, 4096});
         allocation_armed = true;
         string_new(1000, false);
       }},
      {"Critical Error #13",
       [] {  // permanent strings fill the 64 KB area
         string_engine_startup_strings();
         // Never returns normally: 1000-byte permanent strings with their records fill the area
         // until the engine exits.
         for (;;) string_new_cmem(1000, false);
       }},
      {"Critical Error #13",
       [] {  // a moving assignment finds no room even after packing
         string_engine_init_sized({16, 16, 4096, 16, 16, 512});
         StringDescriptor* v = string_new_cmem(10, false);
         string_new_cmem(10, false);
         // v is not the last area string, so taking 300 bytes means moving it. The 512-byte area
         // has no such room even after packing.
         string_assign(v, string_new(300, true));
       }},
      {"Critical Error #15",
       [] {  // records of fixed strings inside the area reach the strings
         string_engine_init_sized({16, 16, 4096, 16, 16, 512});
         string_new_cmem(248, false);  // used 504, records from 508
         for (int i = 0; i < 3; i++) string_new_fixed(string_heap.cmem_base + 300, 2, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The child must exit with code 1 after printing the fake dialog's box with the expected
    // title. Returning from run prints "survived" and exits with 3, which fails both the code
    // check and the output check.
    EXPECT_EXIT(
        {
          fake_dialogs_echo_to_stderr(true);
          host_api.exit_process = host_real_exit;
          string_mem_realloc = failing_realloc;
          c.run();
          fprintf(stderr, "survived\n");
          exit(3);
        },
        ::testing::ExitedWithCode(1), std::string("BOX\\[") + c.title + "\\|Out of memory\\]");
  }
}

}  // namespace
