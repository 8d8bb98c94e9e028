/*
 * Keeps each input device's state as a ring queue of fixed-size snapshots and serves it to two
 * threads: the window thread fills the open event and commits it to the tail, while the program
 * thread steps the head and reads slots 0 and 1. All devices live in the global device_table,
 * whose shared sequence counter stamps every committed event so device_input_next can pick the
 * earliest pending event across devices. Each queue's mutex guards slot_count, slot_first,
 * slot_capacity and the ring bytes; the open event is touched only by its writer. Controller
 * presses also set per-button atomic latches and count button-trap events, which the classic
 * trigger read consumes.
 */
#include "runtime/display/input_device.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/numeric.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"

// Constant-initialised, so the table exists before any dynamic initialiser runs; device numbers
// start at 1, so entry 0 is never handed out.
constinit DeviceTable device_table;

namespace {

// A device's state (axes, wheels, buttons) may take at most this many bytes.
constexpr int64_t DEVICE_STATE_LIMIT = int64_t(1) << 20;

// ---- slot layout --------------------------------------------------------------------------

size_t wheel_offset(const InputDevice* d, int32_t i) { return 4 * size_t(d->axis_count + i); }
// Buttons follow all 4-byte axes and wheels at one byte each; for the mouse (2 axes, 3 wheels)
// button 0 is at byte 20 and button 2 at byte 22.
size_t button_offset(const InputDevice* d, int32_t i) {
  return 4 * size_t(d->axis_count + d->wheel_count) + size_t(i);
}
// The sequence number fills the last 8 bytes of every slot; for the mouse's 32-byte slot it starts
// at byte 24.
size_t sequence_offset(const InputDevice* d) { return size_t(d->slot_size) - 8; }

// Slot i of the queue (0 previous, 1 current, 2.. pending). Under queue_lock.
uint8_t* slot_at(InputDevice* d, int32_t i) {
  // Masking with capacity - 1 wraps the ring because the capacity is a power of two; with capacity
  // 4, slot_first 3 and i 2, (3 + 2) & 3 gives array position 1.
  return d->slots + size_t((d->slot_first + i) & (d->slot_capacity - 1)) * size_t(d->slot_size);
}

// memcpy reads the float without depending on the byte pointer's alignment or type.
float float_at(const uint8_t* p) {
  float v;
  memcpy(&v, p, sizeof v);
  return v;
}

uint8_t* event_bytes(DeviceEvent* e) { return reinterpret_cast<uint8_t*>(e); }
const uint8_t* event_bytes(const DeviceEvent* e) { return reinterpret_cast<const uint8_t*>(e); }

}  // namespace

// Setters write into whatever event they are given, normally the open event from
// device_event_begin; a null argument or out-of-range index is silently ignored.
void device_event_button_set(const InputDevice* d, DeviceEvent* e, int32_t index, uint8_t value) {
  if (!d || !e || index < 0 || index >= d->button_count) return;
  event_bytes(e)[button_offset(d, index)] = value;
}

void device_event_axis_set(const InputDevice* d, DeviceEvent* e, int32_t index, float value) {
  if (!d || !e || index < 0 || index >= d->axis_count) return;
  memcpy(event_bytes(e) + 4 * size_t(index), &value, sizeof value);
}

void device_event_wheel_set(const InputDevice* d, DeviceEvent* e, int32_t index, float value) {
  if (!d || !e || index < 0 || index >= d->wheel_count) return;
  memcpy(event_bytes(e) + wheel_offset(d, index), &value, sizeof value);
}

uint8_t device_event_button_get(const InputDevice* d, const DeviceEvent* e, int32_t index) {
  if (!d || !e || index < 0 || index >= d->button_count) return 0;
  return event_bytes(e)[button_offset(d, index)];
}

float device_event_axis_get(const InputDevice* d, const DeviceEvent* e, int32_t index) {
  if (!d || !e || index < 0 || index >= d->axis_count) return 0.0f;
  return float_at(event_bytes(e) + 4 * size_t(index));
}

float device_event_wheel_get(const InputDevice* d, const DeviceEvent* e, int32_t index) {
  if (!d || !e || index < 0 || index >= d->wheel_count) return 0.0f;
  return float_at(event_bytes(e) + wheel_offset(d, index));
}

// No index to check: the sequence always sits at slot_size - 8.
uint64_t device_event_sequence_get(const InputDevice* d, const DeviceEvent* e) {
  if (!d || !e) return 0;
  uint64_t v;
  memcpy(&v, event_bytes(e) + sequence_offset(d), sizeof v);
  return v;
}

namespace {

const DeviceEvent* as_event(const uint8_t* p) { return reinterpret_cast<const DeviceEvent*>(p); }

// ---- set-up -----------------------------------------------------------------------------------

// Frees a record's storage and clears it. No other thread may use it.
void device_record_clear(InputDevice& d) {
  // free(nullptr) does nothing, so clearing a never-initialised record is harmless; the mutex is
  // left untouched because it cannot be reassigned.
  free(d.slots);
  free(d.open_event);
  d.used = 0;
  d.kind = 0;
  d.description = nullptr;
  d.active = 0;
  d.button_count = 0;
  d.axis_count = 0;
  d.wheel_count = 0;
  d.slot_capacity = 0;
  d.slot_count = 0;
  d.slots = nullptr;
  d.slot_first = 0;
  d.slot_size = 0;
  for (std::atomic<uint8_t>& latch : d.press_latch) latch = 0;
  d.name = nullptr;
  d.open_event = nullptr;
  d.controller_number = 0;
  d.events_dropped = 0;
}

}  // namespace

void device_table_init() {
  for (InputDevice& d : device_table.devices) device_record_clear(d);
  device_table.count = 0;
  device_table.controller_count = 0;
  device_table.current = -1;
  device_table.sequence = 0;
}

bool device_init(InputDevice* d) {
  // Every refusal happens before allocation, so a false return leaves the record as it was.
  if (!d || d->button_count < 0 || d->axis_count < 0 || d->wheel_count < 0) return false;
  // Computed in 64 bits so large int32 counts cannot overflow before the limit check.
  int64_t state = 4 * (int64_t(d->axis_count) + d->wheel_count) + d->button_count;
  if (state > DEVICE_STATE_LIMIT) return false;
  // Adds 8 bytes for the sequence and rounds up to a multiple of 8: the mouse's 23 bytes give (23
  // + 15) & ~7 = 32, and the keyboard's 512 give 520.
  int32_t size = int32_t((state + 15) & ~int64_t(7));
  // Two zeroed slots become the previous and current state: every button up, every axis and wheel
  // 0, sequence 0.
  uint8_t* slots = static_cast<uint8_t*>(calloc(2, size_t(size)));
  uint8_t* open = static_cast<uint8_t*>(calloc(1, size_t(size)));
  // Whichever allocation succeeded is freed before the critical error is raised.
  if (!slots || !open) {
    free(slots);
    free(open);
    error_critical(ERR_CRITICAL_OUT_OF_MEMORY);
  }
  uint8_t* old_slots;
  uint8_t* old_open;
  {
    // The swap happens under the lock so a reader never pairs the new slot size with the old
    // buffer; the old buffers are freed after it is released.
    std::lock_guard<std::mutex> hold(d->queue_lock);
    old_slots = d->slots;
    old_open = d->open_event;
    d->slot_size = size;
    d->slots = slots;
    d->slot_capacity = 2;
    d->slot_count = 2;
    d->slot_first = 0;
    d->open_event = open;
  }
  free(old_slots);
  free(old_open);
  // A re-initialised record starts with no latched presses and no drop count.
  for (std::atomic<uint8_t>& latch : d->press_latch) latch = 0;
  d->events_dropped = 0;
  d->active = 1;
  d->used = 1;
  return true;
}

int32_t device_register(int32_t kind, const char* description, int32_t buttons, int32_t axes,
                        int32_t wheels, const char* name) {
  int32_t n = device_table.count.load() + 1;
  if (n > DEVICE_MAX) return 0;
  // The record is built fully before the count is stored, so device_get on another thread cannot
  // reach a half-built device.
  InputDevice& d = device_table.devices[n];
  device_record_clear(d);
  d.kind = kind;
  d.description = description;
  d.button_count = buttons;
  d.axis_count = axes;
  d.wheel_count = wheels;
  d.name = name;
  if (!device_init(&d)) {
    device_record_clear(d);
    return 0;
  }
  // fetch_add returns the old count, so the first controller gets number 1.
  if (kind == DEVICE_KIND_CONTROLLER) d.controller_number = device_table.controller_count.fetch_add(1) + 1;
  device_table.count.store(n);  // published whole: the window thread tests the count
  return n;
}

void input_devices_register_builtin() {
  device_table_init();
  device_register(DEVICE_KIND_KEYBOARD, "[KEYBOARD][BUTTON]", 512, 0, 0, "Keyboard");
  device_register(DEVICE_KIND_MOUSE, "[MOUSE][BUTTON][AXIS][WHEEL]", 3, 2, 3, "Mouse");
}

int32_t device_controller_count() { return device_table.controller_count.load(); }

// ---- device side ---------------------------------------------------------------------------------

InputDevice* device_get(int32_t n) {
  // n of 0 or -1 (no current device) yields null.
  if (n < 1 || n > device_table.count.load()) return nullptr;
  return &device_table.devices[n];
}

DeviceEvent* device_event_begin(InputDevice* d) {
  if (!d || !d->used) return nullptr;
  std::lock_guard<std::mutex> hold(d->queue_lock);
  // Copying the newest slot, which is slot 1 when nothing is pending, means parts the caller
  // leaves alone keep their latest values; the copied sequence is overwritten at commit.
  memcpy(d->open_event, slot_at(d, d->slot_count - 1), size_t(d->slot_size));
  return reinterpret_cast<DeviceEvent*>(d->open_event);
}

namespace {

// Doubles a full queue below the limit. The new array is made outside the
// lock; only this (the writer's) thread changes the capacity, while the
// reader may meanwhile only take slots away. Nothing happens without memory.
void device_queue_grow(InputDevice* d) {
  // Read without the lock because only this writer thread changes the capacity.
  int32_t capacity = d->slot_capacity;
  {
    std::lock_guard<std::mutex> hold(d->queue_lock);
    if (d->slot_count < capacity || capacity >= DEVICE_QUEUE_LIMIT) return;
  }
  // Allocated outside the lock so the reader is never blocked on calloc; meanwhile slot_count can
  // only shrink, so every live slot still fits.
  uint8_t* bigger = static_cast<uint8_t*>(calloc(size_t(capacity) * 2, size_t(d->slot_size)));
  if (!bigger) return;
  uint8_t* old;
  {
    std::lock_guard<std::mutex> hold(d->queue_lock);
    // Unrolls the ring into array order, putting slot 0 at position 0, which is why slot_first
    // resets.
    for (int32_t i = 0; i < d->slot_count; i++)
      memcpy(bigger + size_t(i) * size_t(d->slot_size), slot_at(d, i), size_t(d->slot_size));
    old = d->slots;
    d->slots = bigger;
    d->slot_first = 0;
    d->slot_capacity = capacity * 2;
  }
  free(old);
}

}  // namespace

void device_event_commit(InputDevice* d) {
  if (!d || !d->used) return;
  // Growing runs first; if it is refused or fails, the full-queue branch below drops an event
  // instead.
  device_queue_grow(d);

  // Controller buttons 1..256 that this event presses.
  int32_t pressed[DEVICE_LATCH_COUNT];
  int32_t pressed_count = 0;
  {
    std::lock_guard<std::mutex> hold(d->queue_lock);
    if (d->slot_count == d->slot_capacity) {
      d->events_dropped.fetch_add(1);
      // Reaching here with two slots means the capacity is still 2 and growing failed.
      if (d->slot_count <= 2) return;  // could not grow and nothing pending: the event is lost
      // Drop the oldest pending event (slot 2): slots 0 and 1 move up one
      // place and the ring starts one later; the program's previous and
      // current state stay as they are.
      memcpy(slot_at(d, 2), slot_at(d, 1), size_t(d->slot_size));
      memcpy(slot_at(d, 1), slot_at(d, 0), size_t(d->slot_size));
      d->slot_first = (d->slot_first + 1) & (d->slot_capacity - 1);
      d->slot_count--;
    }
    const uint8_t* newest = slot_at(d, d->slot_count - 1);
    if (d->kind == DEVICE_KIND_CONTROLLER) {
      int32_t buttons = d->button_count < DEVICE_LATCH_COUNT ? d->button_count : DEVICE_LATCH_COUNT;
      size_t base = button_offset(d, 0);
      for (int32_t b = 0; b < buttons; b++)
        if (!newest[base + b] && d->open_event[base + b]) pressed[pressed_count++] = b;
    }
    // Taken under the device lock, so within one device the sequence rises with slot order; the
    // shared counter orders events across devices.
    uint64_t sequence = device_table.sequence.fetch_add(1);
    memcpy(d->open_event + sequence_offset(d), &sequence, sizeof sequence);
    memcpy(slot_at(d, d->slot_count), d->open_event, size_t(d->slot_size));
    d->slot_count++;
  }
  // Latches and trap counts are updated after the lock is released; the trap number is
  // (controller_number - 1) * 256 + b, so controller 2's button index 3 gives 259.
  for (int32_t i = 0; i < pressed_count; i++) {
    int32_t b = pressed[i];
    d->press_latch[b] = 1;
    if (d->controller_number >= 1 && d->controller_number <= 256)
      strig_trap_event_count((d->controller_number - 1) * 256 + b);
  }
}

uint8_t device_newest_button(InputDevice* d, int32_t index) {
  if (!d || !d->used || index < 0 || index >= d->button_count) return 0;
  std::lock_guard<std::mutex> hold(d->queue_lock);
  // The newest state is the last slot, which is the current state when nothing is pending.
  return slot_at(d, d->slot_count - 1)[button_offset(d, index)];
}

float device_newest_axis(InputDevice* d, int32_t index) {
  if (!d || !d->used || index < 0 || index >= d->axis_count) return 0.0f;
  std::lock_guard<std::mutex> hold(d->queue_lock);
  return float_at(slot_at(d, d->slot_count - 1) + 4 * size_t(index));
}

int32_t device_button_record(InputDevice* d, int32_t button, uint8_t down) {
  if (!d || !d->used || button < 0 || button >= d->button_count) return 0;
  uint8_t value = down ? 1 : 0;
  // Between this check and the commit only the reader can change the queue, and stepping never
  // changes which state is newest, so the comparison still holds.
  if (device_newest_button(d, button) == value) return 0;
  DeviceEvent* e = device_event_begin(d);
  device_event_button_set(d, e, button, value);
  device_event_commit(d);
  return 1;
}

int32_t device_slot_count(InputDevice* d) {
  if (!d || !d->used) return 0;
  std::lock_guard<std::mutex> hold(d->queue_lock);
  return d->slot_count;
}

// ---- application functions -------------------------------------------------------------------

int32_t device_count() {
  if (error_is_pending()) return 0;
  return device_table.count.load();
}

namespace {

// The given device, else the current one; null with error 5 when that is no device.
InputDevice* device_chosen(int32_t device, int32_t device_given) {
  // With no current device, current is -1 and the lookup fails, raising the error.
  int32_t n = device_given ? device : device_table.current;
  InputDevice* d = device_get(n);
  if (!d) error_raise(ERR_ILLEGAL_FUNCTION_CALL);
  return d;
}

}  // namespace

StringDescriptor* device_description(int32_t device, int32_t device_given) {
  if (error_is_pending()) return string_new(0, true);
  InputDevice* d = device_chosen(device, device_given);
  if (!d) return string_new(0, true);
  return string_new_copy_text(d->description);
}

int32_t device_button_count(int32_t device, int32_t device_given) {
  if (error_is_pending()) return 0;
  InputDevice* d = device_chosen(device, device_given);
  return d ? d->button_count : 0;
}

int32_t device_axis_count(int32_t device, int32_t device_given) {
  if (error_is_pending()) return 0;
  InputDevice* d = device_chosen(device, device_given);
  return d ? d->axis_count : 0;
}

int32_t device_wheel_count(int32_t device, int32_t device_given) {
  if (error_is_pending()) return 0;
  InputDevice* d = device_chosen(device, device_given);
  return d ? d->wheel_count : 0;
}

int32_t device_input_next(int32_t device, int32_t device_given) {
  if (error_is_pending()) return 0;
  // Cleared first so that any early return leaves no device current.
  device_table.current = -1;
  int32_t count = device_table.count.load();
  int32_t n;
  int32_t result;
  if (!device_given) {
    n = 0;
    uint64_t first_sequence = 0;
    // Locks one device at a time; a strict less-than keeps the first device found when sequences
    // are equal.
    for (int32_t i = 1; i <= count; i++) {
      InputDevice* d = &device_table.devices[i];
      std::lock_guard<std::mutex> hold(d->queue_lock);
      if (d->slot_count <= 2) continue;
      // Slot 2 is the device's oldest pending event.
      uint64_t s = device_event_sequence_get(d, as_event(slot_at(d, 2)));
      if (n == 0 || s < first_sequence) {
        n = i;
        first_sequence = s;
      }
    }
    if (n == 0) return 0;
    result = n;
  } else {
    n = device;
    // An explicit device reports -1 rather than its number when it steps.
    result = -1;
  }
  InputDevice* d = device_get(n);
  if (!d) {
    // Only an explicit device number can fail here; a number found by the scan always exists.
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  // Set before the pending check, so the device becomes current even when it has nothing to step
  // to.
  device_table.current = n;
  std::lock_guard<std::mutex> hold(d->queue_lock);
  // The scan's lock is released by now, but only this thread removes slots, so an event seen there
  // is still pending.
  if (d->slot_count < 3) return 0;
  // The old current state becomes the previous one, the oldest pending event
  // the current one.
  d->slot_first = (d->slot_first + 1) & (d->slot_capacity - 1);
  d->slot_count--;
  return result;
}

namespace {

// Which part of a slot a state function reads.
enum class DevicePart { button, axis, wheel };

// Reads part `index` (1-based, default 1) of the current device from slots 0
// and 1; false with error 5 when there is no current device or no such part.
bool device_current_part(DevicePart part, int32_t index, int32_t index_given, uint8_t* before,
                         uint8_t* after, float* value) {
  if (!index_given) index = 1;
  InputDevice* d = device_get(device_table.current);
  int32_t parts = !d ? 0
                  : part == DevicePart::button ? d->button_count
                  : part == DevicePart::axis   ? d->axis_count
                                               : d->wheel_count;
  if (!d || index < 1 || index > parts) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return false;
  }
  std::lock_guard<std::mutex> hold(d->queue_lock);
  // Read under the lock so a concurrent grow or commit cannot move or rewrite slots 0 and 1.
  const DeviceEvent* previous = as_event(slot_at(d, 0));
  const DeviceEvent* current = as_event(slot_at(d, 1));
  switch (part) {
    case DevicePart::button:
      *before = device_event_button_get(d, previous, index - 1);
      *after = device_event_button_get(d, current, index - 1);
      break;
    case DevicePart::axis:
      *value = device_event_axis_get(d, current, index - 1);
      break;
    case DevicePart::wheel:
      *value = device_event_wheel_get(d, current, index - 1);
      break;
  }
  return true;
}

}  // namespace

int32_t device_button_state(int32_t index, int32_t index_given) {
  if (error_is_pending()) return 0;
  uint8_t before = 0, after = 0;
  float value = 0;
  if (!device_current_part(DevicePart::button, index, index_given, &before, &after, &value)) return 0;
  // True reads as -1, in the BASIC style used throughout.
  return after ? -1 : 0;
}

int32_t device_button_change(int32_t index, int32_t index_given) {
  if (error_is_pending()) return 0;
  uint8_t before = 0, after = 0;
  float value = 0;
  if (!device_current_part(DevicePart::button, index, index_given, &before, &after, &value)) return 0;
  // Up then down is -1, down then up is 1.
  if (!before && after) return -1;
  if (before && !after) return 1;
  return 0;
}

float device_axis_value(int32_t index, int32_t index_given) {
  if (error_is_pending()) return 0.0f;
  uint8_t before = 0, after = 0;
  float value = 0;
  if (!device_current_part(DevicePart::axis, index, index_given, &before, &after, &value)) return 0.0f;
  return value;
}

float device_wheel_value(int32_t index, int32_t index_given) {
  if (error_is_pending()) return 0.0f;
  uint8_t before = 0, after = 0;
  float value = 0;
  if (!device_current_part(DevicePart::wheel, index, index_given, &before, &after, &value)) return 0.0f;
  return value;
}

// ---- the classic stick and trigger reads ---------------------------------------------------------

namespace {

// The k-th (1-based) controller in device order, else null.
InputDevice* controller_nth(int32_t k) {
  int32_t count = device_table.count.load();
  for (int32_t i = 1; i <= count; i++) {
    InputDevice* d = &device_table.devices[i];
    // k counts down once per controller, so k = 1 returns the first.
    if (d->kind == DEVICE_KIND_CONTROLLER && --k == 0) return d;
  }
  return nullptr;
}

}  // namespace

int32_t joystick_stick_read(int32_t selector, int32_t pair, int32_t pair_given) {
  if (error_is_pending()) return 0;
  if (!pair_given) pair = 1;
  if (pair < 1 || pair > 65535 || selector < 0 || selector > 65535) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  // Pair 1 uses axes 0 and 1, pair 2 uses axes 2 and 3; bit 0 picks y. Selector 3 with pair 2
  // reads axis 3 of controller 2.
  int32_t axis = 2 * (pair - 1) + (selector & 1);
  InputDevice* c = controller_nth(selector / 2 + 1);
  if (!c || axis >= c->axis_count) return 128;
  double v = device_newest_axis(c, axis);
  // A back end may report a value outside -1..1 or no number at all: keep
  // the reading inside the stick's range (NaN reads as centred).
  if (std::isnan(v) || (v > -0.01 && v <= 0.01)) v = 0.0;
  if (v < -1.0) v = -1.0;
  if (v > 1.0) v = 1.0;
  // -1 maps to 0 (clamped to 1), 0 to 127, and 1 to 254.
  int32_t r = round_double_to_int32(v * 127.0) + 127;
  if (r < 1) r = 1;
  if (r > 254) r = 254;
  return r;
}

int32_t joystick_trigger_read(int32_t selector, int32_t controller, int32_t controller_given) {
  if (error_is_pending()) return 0;
  if (selector < 0 || selector > 65535) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  if (!controller_given) {
    controller = 1;
    // Bit 1 picks controller 2 and is then cleared; selector 7 becomes controller 2, selector 5,
    // button 2 held now.
    if (selector & 2) {
      selector -= 2;
      controller = 2;
    }
  } else if (controller < 1 || controller > 65535) {
    error_raise(ERR_ILLEGAL_FUNCTION_CALL);
    return 0;
  }
  int32_t button = selector / 4 + 1;
  InputDevice* c = controller_nth(controller);
  if (!c || c->button_count < button) return 0;
  if (selector & 1) return device_newest_button(c, button - 1) ? -1 : 0;
  // exchange(0) reads and clears the latch in one step, so a press reported by a concurrent commit
  // is returned exactly once.
  if (button <= DEVICE_LATCH_COUNT && c->press_latch[button - 1].exchange(0)) return -1;
  return 0;
}
