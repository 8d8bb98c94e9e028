// A std::string model of the string engine, driven by a stream of bytes.
//
// Each byte group picks one operation (make heap, conventional, literal and
// fixed strings, permanent or temporary; assign; concatenate; free; release
// to a mark; swap; list as temporary; compact) on the strings the driver
// holds, performs it on the engine and on the model, and then checks the
// engine against the model: contents and lengths, the temporary list slot by
// slot, record top, descriptor count, and string_engine_check for the
// engine's own invariants. Used by the randomised test and the fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/string_engine.h"

namespace string_model {

// Sizes small enough that packing, compaction and growth happen often.
constexpr StringEngineSizes TINY_SIZES = {4, 2, 64, 2, 2, 1024};

struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool done() const { return pos >= size; }
  uint8_t next() { return pos < size ? data[pos++] : 0; }
};

// One string held by the driver.
struct Item {
  StringDescriptor* d = nullptr;
  std::string value;                // expected bytes
  bool cmem = false;                // lives in the conventional string area
  bool fixed = false;               // fixed-length over `buffer`
  bool view = false;                // read-only literal
  uint32_t temp_slot = 0;           // expected temporary slot (0 = permanent)
  std::unique_ptr<uint8_t[]> buffer;
};

inline const char* const LITERALS[] = {
    "",
    "A",
    "hi",
    "Hello, ",
    "world",
    "0123456789",
    "The quick brown fox jumps over the lazy dog",
    "a literal that is clearly longer than the thirty-two bytes of slack behind a heap string",
};
constexpr int LITERAL_COUNT = sizeof(LITERALS) / sizeof(LITERALS[0]);

class Driver {
 public:
  static constexpr size_t MAX_ITEMS = 48;
  static constexpr uint32_t MAX_LENGTH = 90;    // of new strings
  static constexpr size_t MAX_JOINED = 2000;    // of concatenation results

  Driver() {
    temp_list_.assign(2, nullptr);
    temp_count_ = string_temp_count;
    record_top_ = string_heap.cmem_record_top;
    base_descriptors_ = live_descriptors();
    for (uint32_t i = 0; i < string_heap.cmem_count; i++)
      if (string_heap.cmem_list[i]) base_cmem_bytes_ += uint32_t(string_heap.cmem_list[i]->length);
  }

  // Runs the whole byte stream; answers null or the first violation.
  const char* run(Bytes& in) {
    while (!in.done()) {
      if (const char* e = step(in)) return e;
      if (const char* e = verify()) return e;
    }
    return finish();
  }

  // Frees everything and checks that the engine is empty again.
  const char* finish() {
    string_temps_release(1, 0);
    model_release(1);
    while (!items_.empty()) {
      StringDescriptor* d = items_.back()->d;
      string_free(d);
      model_drop(items_.size() - 1);
    }
    if (const char* e = verify()) return e;
    if (string_heap.heap_top != 0 && live_heap_strings() == 0) return "heap top not 0 with no heap string";
    return nullptr;
  }

  const char* verify() {
    if (const char* e = string_engine_check()) return e;
    if (string_temp_count != temp_count_) return "temporary count differs from the model";
    for (uint32_t i = 1; i < temp_count_; i++)
      if (string_heap.temp_list[i] != temp_list_[i]) return "temporary list differs from the model";
    if (string_heap.cmem_record_top != record_top_) return "record top differs from the model";
    if (live_descriptors() != base_descriptors_ + items_.size())
      return "live descriptor count differs from the model (leak or double release)";
    for (const auto& it : items_) {
      const StringDescriptor* d = it->d;
      if (d->length != int32_t(it->value.size())) return "length differs from the model";
      if (!it->value.empty() && memcmp(d->data, it->value.data(), it->value.size()) != 0)
        return "contents differ from the model";
      if (d->temp_slot != it->temp_slot) return "temporary slot differs from the model";
      if (bool(d->read_only) != it->view || bool(d->fixed_length) != it->fixed)
        return "kind differs from the model";
      if (it->fixed && d->data != it->buffer.get()) return "fixed string left its memory";
      if (!it->fixed && bool(d->in_conventional) != it->cmem) return "storage differs from the model";
    }
    return nullptr;
  }

  size_t item_count() const { return items_.size(); }

 private:
  std::vector<std::unique_ptr<Item>> items_;
  std::vector<StringDescriptor*> temp_list_;  // model of the temporary list
  uint32_t temp_count_ = 1;
  uint32_t record_top_ = 0;
  size_t base_descriptors_ = 0;  // strings that existed before the driver
  uint32_t base_cmem_bytes_ = 0;  // their bytes in the conventional area
  uint8_t fill_seed_ = 1;

  static size_t live_descriptors() {
    const StringHeap& h = string_heap;
    size_t taken = h.block_count ? size_t(h.block_count - 1) * h.block_size + h.block_next : 0;
    return taken - h.free_count;
  }

  static size_t live_heap_strings() {
    size_t n = 0;
    for (uint32_t i = 0; i < string_heap.heap_count; i++) n += string_heap.heap_list[i] != nullptr;
    return n;
  }

  // ---- model of the temporary list ----

  void model_temp_add(Item& it) {
    if (temp_list_.size() <= temp_count_) temp_list_.resize(temp_count_ * 2 + 2, nullptr);
    temp_list_[temp_count_] = it.d;
    it.temp_slot = temp_count_++;
  }

  void model_temp_free(Item& it) {
    if (!it.temp_slot) return;
    temp_list_[it.temp_slot] = nullptr;
    while (temp_count_ > 1 && !temp_list_[temp_count_ - 1]) temp_count_--;
    it.temp_slot = 0;
  }

  void model_drop(size_t index) {
    model_temp_free(*items_[index]);
    items_.erase(items_.begin() + long(index));
  }

  size_t index_of(const StringDescriptor* d) const {
    for (size_t i = 0; i < items_.size(); i++)
      if (items_[i]->d == d) return i;
    return SIZE_MAX;
  }

  void model_release(uint32_t mark) {
    if (mark < 1) mark = 1;
    while (temp_count_ > mark) {
      temp_count_--;
      StringDescriptor* d = temp_list_[temp_count_];
      if (d) model_drop(index_of(d));
    }
  }

  // ---- helpers ----

  uint32_t cmem_room() const {
    uint32_t live = base_cmem_bytes_;
    for (const auto& it : items_)
      if (it->cmem && !it->fixed) live += uint32_t(it->value.size());
    int64_t room = int64_t(string_heap.cmem_record_top) - STRING_CMEM_FIRST - live;
    return room > 0 ? uint32_t(room) : 0;
  }

  std::string pattern(uint32_t n) {
    std::string v(n, '\0');
    for (uint32_t i = 0; i < n; i++) v[i] = char(fill_seed_ + i * 7);
    fill_seed_ = uint8_t(fill_seed_ * 5 + 3);
    return v;
  }

  Item& add(StringDescriptor* d, std::string value, bool cmem, bool temp) {
    auto it = std::make_unique<Item>();
    it->d = d;
    it->value = std::move(value);
    it->cmem = cmem;
    if (temp) model_temp_add(*it);
    items_.push_back(std::move(it));
    return *items_.back();
  }

  Item* pick(Bytes& in) {
    if (items_.empty()) return nullptr;
    return items_[in.next() % items_.size()].get();
  }

  static std::string fitted(const Item& dest, const std::string& v) {
    if (!dest.fixed) return v;
    std::string out = v.substr(0, dest.value.size());
    out.resize(dest.value.size(), ' ');
    return out;
  }

  // Consumes a temporary operand in the model (freed or taken over).
  void consume(Item& s, bool taken_over) {
    if (taken_over) {
      temp_list_[s.temp_slot] = nullptr;
      if (s.temp_slot + 1 == temp_count_) temp_count_--;
      s.temp_slot = 0;
    }
    model_drop(index_of(s.d));
  }

  // ---- operations ----

  const char* step(Bytes& in) {
    uint8_t op = in.next() % 16;
    uint32_t n = in.next() % (MAX_LENGTH + 1);
    bool full = items_.size() >= MAX_ITEMS;
    switch (op) {
      case 0:
      case 1: {  // new heap string, permanent or temporary
        if (full) return nullptr;
        bool temp = op == 1;
        StringDescriptor* d = string_new(n, temp);
        std::string v = pattern(n);
        if (n) memcpy(d->data, v.data(), n);
        add(d, v, false, temp);
        return nullptr;
      }
      case 2: {  // new conventional string
        if (full) return nullptr;
        bool temp = in.next() & 1;
        if (n + (temp ? 0 : 4) > cmem_room()) return nullptr;
        StringDescriptor* d = string_new_cmem(n, temp);
        std::string v = pattern(n);
        if (n) memcpy(d->data, v.data(), n);
        if (!temp) record_top_ -= 4;
        add(d, v, true, temp);
        return nullptr;
      }
      case 3: {  // literal view
        if (full) return nullptr;
        const char* text = LITERALS[n % LITERAL_COUNT];
        uint8_t how = in.next() % 3;
        StringDescriptor* d;
        std::string v;
        if (how == 0) {
          d = string_new_literal(text);
          v = text;
        } else if (how == 1) {
          uint32_t len = uint32_t(strlen(text)) ? in.next() % (strlen(text) + 1) : 0;
          d = string_new_literal_len(text, len);
          v.assign(text, len);
        } else {
          d = string_new_literal(nullptr);
        }
        if (how != 2 && d->data != reinterpret_cast<const uint8_t*>(text)) return "literal was copied";
        Item& it = add(d, v, false, true);
        it.view = true;
        return nullptr;
      }
      case 4: {  // fixed-length string over own memory
        if (full) return nullptr;
        bool temp = in.next() & 1;
        auto buffer = std::make_unique<uint8_t[]>(n ? n : 1);
        std::string v = pattern(n);
        if (n) memcpy(buffer.get(), v.data(), n);
        StringDescriptor* d = string_new_fixed(buffer.get(), n, temp);
        Item& it = add(d, v, false, temp);
        it.fixed = true;
        it.buffer = std::move(buffer);
        return nullptr;
      }
      case 5:
      case 6:
      case 7:
        return do_assign(in);
      case 8:
      case 9:
        return do_concat(in);
      case 10: {  // free
        Item* it = pick(in);
        if (!it) return nullptr;
        string_free(it->d);
        model_drop(index_of(it->d));
        return nullptr;
      }
      case 11: {  // statement end: release down to a mark
        uint32_t mark = 1 + in.next() % temp_count_;
        if (string_temps_release(mark, -7) != -7) return "release changed the passed value";
        model_release(mark);
        return nullptr;
      }
      case 12:
        return do_swap(in);
      case 13: {  // list an existing string as temporary
        Item* it = pick(in);
        if (!it) return nullptr;
        bool was = it->temp_slot != 0;
        if (string_make_temp(it->d) != it->d) return "make_temp answered another string";
        if (!was) model_temp_add(*it);
        return nullptr;
      }
      case 14: {  // storage upkeep
        switch (n % 4) {
          case 0: string_heap_compact(in.next()); break;
          case 1: string_cmem_area_compact(0); break;
          case 2: string_list_compact(); break;
          default: string_cmem_list_compact(); break;
        }
        return nullptr;
      }
      default: {  // grow a string in place or by moving: assign a longer literal
        Item* it = pick(in);
        if (!it || it->view || full) return nullptr;
        const char* text = LITERALS[LITERAL_COUNT - 1 - n % 3];
        Item& lit = add(string_new_literal(text), text, false, true);
        lit.view = true;
        if (const char* e = assign(it, &lit)) return e;
        if (it->d->data == reinterpret_cast<const uint8_t*>(text)) return "literal taken over";
        return nullptr;
      }
    }
  }

  const char* do_assign(Bytes& in) {
    Item* d = pick(in);
    Item* s = pick(in);
    if (!d || d->view) return nullptr;
    return assign(d, s);
  }

  const char* assign(Item* d, Item* s) {
    if (d->cmem && s->value.size() > cmem_room()) return nullptr;
    if (d == s) {
      // A string assigned to itself keeps its value and, if temporary, stays.
      if (string_assign(d->d, d->d) != d->d) return "self-assign answered another string";
      return nullptr;
    }
    bool takeover = s->temp_slot && !s->fixed && !s->view && !d->fixed && s->cmem == d->cmem;
    uint8_t* s_data = s->d->data;
    std::string value = fitted(*d, s->value);
    if (string_assign(d->d, s->d) != d->d) return "assign answered another string";
    if (takeover && d->d->data != s_data) return "temporary of the same storage was copied, not taken over";
    d->value = value;
    if (s->temp_slot) consume(*s, takeover);
    return nullptr;
  }

  const char* do_concat(Bytes& in) {
    Item* a = pick(in);
    Item* b = pick(in);
    // Concatenating a result with itself doubles it: keep lengths bounded.
    if (!a || a->value.size() + b->value.size() > MAX_JOINED) return nullptr;
    StringDescriptor* r = string_concat(a->d, b->d);
    if (b->value.empty()) return r == a->d ? nullptr : "concat with empty right side is not the left";
    if (a->value.empty()) return r == b->d ? nullptr : "concat with empty left side is not the right";
    if (r == a->d || r == b->d) return "concat answered an operand";
    std::string v = a->value + b->value;
    StringDescriptor* ad = a->d;
    StringDescriptor* bd = b->d;
    bool a_temp = a->temp_slot != 0, b_temp = b->temp_slot != 0;
    // The result is listed before the operands are freed.
    add(r, v, false, true);
    if (a_temp) model_drop(index_of(ad));
    if (b_temp && bd != ad) model_drop(index_of(bd));
    return nullptr;
  }

  const char* do_swap(Bytes& in) {
    Item* a = pick(in);
    Item* b = pick(in);
    if (!a || a->view || b->view) return nullptr;
    uint32_t need = uint32_t((a->cmem ? b->value.size() : 0) + (b->cmem ? a->value.size() : 0));
    if (need > cmem_room()) return nullptr;
    string_swap(a->d, b->d);
    if (a == b) return nullptr;
    std::string va = fitted(*a, b->value);
    std::string vb = fitted(*b, a->value);
    a->value = va;
    b->value = vb;
    return nullptr;
  }
};

}  // namespace string_model
