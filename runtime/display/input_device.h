// Input devices: the generic device records (keyboard, mouse, game
// controllers), their event queues of state snapshots, and the application's
// functions that step through those events and read the devices' state.
//
// Every device is one InputDevice with a queue of DeviceEvents; an event is
// the device's whole state (axes, wheels, buttons) after one change. Slot 0
// of the queue is the previous state, slot 1 the current state (what the
// state functions read), slots 2 and up the pending events, oldest first.
// The window thread appends events (device side); the program thread steps
// through them, across all devices in the order in which they happened
// (application side).
//
// Threads: each device's queue has its own mutex, held only for the few
// copies of one append, one step or one read. The writer never edits a slot
// of the queue in place: device_event_begin hands out the device's open event
// (a copy of the newest state, owned by the writer), the caller edits it
// without a lock, and device_event_commit appends it in one step. So the
// program thread may step, read and the window thread may grow the queue at
// any moment, and an event is seen whole or not at all. One writer thread per
// device (the open event is that writer's).
//
// A full queue (1,024 slots) drops its oldest pending event, never the
// program's previous or current state: those change only through
// device_input_next.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct StringDescriptor;

// ---- the table -------------------------------------------------------------------------

constexpr int32_t DEVICE_TABLE_SLOTS = 1001;  // devices 1..1000; entry 0 unused
constexpr int32_t DEVICE_MAX = 1000;
constexpr int32_t DEVICE_QUEUE_LIMIT = 1024;  // slots of one queue at most
constexpr int32_t DEVICE_LATCH_COUNT = 256;   // press latches (controller buttons 1..256)

enum DeviceKind : int32_t {
  DEVICE_KIND_CONTROLLER = 1,
  DEVICE_KIND_KEYBOARD = 2,
  DEVICE_KIND_MOUSE = 3,
};

// The built-in devices and the parts of the mouse.
constexpr int32_t DEVICE_KEYBOARD = 1;  // buttons: scan code, + 256 for an extended key
constexpr int32_t DEVICE_MOUSE = 2;
enum : int32_t {
  MOUSE_DEVICE_BUTTON_LEFT = 0,
  MOUSE_DEVICE_BUTTON_MIDDLE = 1,
  MOUSE_DEVICE_BUTTON_RIGHT = 2,
  MOUSE_DEVICE_AXIS_X = 0,  // -1 left edge .. 1 right edge of the frame
  MOUSE_DEVICE_AXIS_Y = 1,  // -1 top .. 1 bottom
  MOUSE_DEVICE_WHEEL = 2,   // a notch: -1 (up) or +1 (down), then 0
};

// One state snapshot, addressed by the start of its bytes; its length and
// layout are those of its device:
//   f32 axes[axis_count]; f32 wheels[wheel_count]; u8 buttons[button_count]
//   (1 down, 0 up); padding up to slot_size - 8; u64 sequence number.
// Read and written only through the device_event_* functions.
struct DeviceEvent;

struct InputDevice {
  uint32_t used = 0;                // 1 once initialised
  int32_t kind = 0;                 // DeviceKind
  const char* description = nullptr;  // not owned, e.g. "[MOUSE][BUTTON][AXIS][WHEEL]"
  uint32_t active = 0;              // 1 once initialised
  int32_t button_count = 0;
  int32_t axis_count = 0;
  int32_t wheel_count = 0;
  int32_t slot_capacity = 0;        // a power of two, 2 .. DEVICE_QUEUE_LIMIT
  int32_t slot_count = 0;           // 2 .. slot_capacity (queue_lock)
  uint8_t* slots = nullptr;         // slot_capacity slots of slot_size bytes, as a ring (queue_lock)
  int32_t slot_first = 0;           // array position of slot 0 (queue_lock)
  int32_t slot_size = 0;            // (4 x (axes + wheels) + buttons + 15) rounded down to 8
  std::atomic<uint8_t> press_latch[DEVICE_LATCH_COUNT];  // controller button pressed (zeroed)
  const char* name = nullptr;       // not owned, e.g. "Mouse"
  // Writer side: the event between device_event_begin and device_event_commit.
  uint8_t* open_event = nullptr;
  // 1-based number among the controllers (kind 1) in device order; 0 for others.
  int32_t controller_number = 0;
  // Pending events given up because the queue was full (or could not grow).
  std::atomic<uint64_t> events_dropped{0};
  std::mutex queue_lock;
};

struct DeviceTable {
  InputDevice devices[DEVICE_TABLE_SLOTS];
  std::atomic<int32_t> count{0};             // devices 1..count exist
  std::atomic<int32_t> controller_count{0};  // of them, of kind 1
  int32_t current = -1;                      // the device the state functions read (program thread)
  std::atomic<uint64_t> sequence{0};         // next event's number, shared by all devices
};

extern DeviceTable device_table;

// ---- set-up ------------------------------------------------------------------------------

// Frees every device's slots and clears the table (no devices, none current,
// sequence 0). Start-up and tests; no other thread may use the
// table meanwhile.
void device_table_init();

// Initialises a record whose kind, description, counts and name are set:
// sizes the slot, allocates two zeroed slots (capacity 2, count 2) and the
// open event, sets active and used. False, and nothing changed, for negative
// counts or a state beyond 1 MB. Out of memory is critical (error 257).
bool device_init(InputDevice* device);

// Adds a device after the last one and initialises it; answers its number,
// or 0 when the table is full or the record is refused (see device_init).
// A controller (kind 1) takes the next controller number.
int32_t device_register(int32_t kind, const char* description, int32_t buttons, int32_t axes,
                        int32_t wheels, const char* name);

// Start-up: device 1 the keyboard (kind 2, "[KEYBOARD][BUTTON]", 512 buttons,
// "Keyboard") and device 2 the mouse (kind 3, "[MOUSE][BUTTON][AXIS][WHEEL]",
// 3 buttons, 2 axes, 3 wheels, "Mouse"). Expects an empty table.
void input_devices_register_builtin();

// The number of controllers (devices of kind 1); what the button-trap
// dispatcher walks (core_hooks.strig_controller_count).
int32_t device_controller_count();

// ---- device side (window thread; no error is raised here) --------------------------------------

// Device n (1..count), else null.
InputDevice* device_get(int32_t n);

// Opens the next event: the device's open event, filled with a copy of the
// newest state. The caller edits it with the setters and then commits it; a
// second begin before the commit starts the open event over.
DeviceEvent* device_event_begin(InputDevice* device);

// Appends the open event as the newest one, stamped with the next sequence
// number. A full queue first drops its oldest pending event (slot 2); below
// DEVICE_QUEUE_LIMIT the queue doubles instead. For a controller, each button
// 1..256 that went down sets its press latch and counts one event for its
// button trap (the dispatcher runs the handler at the next statement boundary).
void device_event_commit(InputDevice* device);

// Read and write one part of an event of `device` (index from 0). An index
// outside the device's parts reads 0 and writes nothing.
void device_event_button_set(const InputDevice* device, DeviceEvent* event, int32_t index, uint8_t value);
void device_event_axis_set(const InputDevice* device, DeviceEvent* event, int32_t index, float value);
void device_event_wheel_set(const InputDevice* device, DeviceEvent* event, int32_t index, float value);
uint8_t device_event_button_get(const InputDevice* device, const DeviceEvent* event, int32_t index);
float device_event_axis_get(const InputDevice* device, const DeviceEvent* event, int32_t index);
float device_event_wheel_get(const InputDevice* device, const DeviceEvent* event, int32_t index);
uint64_t device_event_sequence_get(const InputDevice* device, const DeviceEvent* event);

// One button edge: appends an event with `button` set to `down` (0 or 1)
// unless the newest event already shows it so. 1 when an event was appended.
// (A key held down with auto-repeat thus makes one event; its release another.)
int32_t device_button_record(InputDevice* device, int32_t button, uint8_t down);

// The newest state of one part (index from 0; 0 outside the device's parts).
// Any thread.
uint8_t device_newest_button(InputDevice* device, int32_t index);
float device_newest_axis(InputDevice* device, int32_t index);

// Slots in the queue (2 + pending events). Any thread.
int32_t device_slot_count(InputDevice* device);

// ---- application functions (program thread) -----------------------------------------------------
//
// Each returns at once with 0 or "" while an error is pending. Error 5
// ("Illegal function call") for a bad device number, index or selector; the
// function then gives 0 or "" and changes no device.

// The number of devices.
int32_t device_count();

// The device's description as a temporary string; without a device, the
// current one's.
StringDescriptor* device_description(int32_t device, int32_t device_given);

// Steps to the next event. Without a device: the device whose oldest pending
// event happened first (lower number on a tie) takes that event as its
// current state and becomes current; answers its number, 0 when no device
// has one (none is current then). With a device: that device becomes
// current; -1 when it took a pending event, 0 when it had none.
int32_t device_input_next(int32_t device, int32_t device_given);

// State of the current device, 1-based index (default 1).
// button state: -1 down, 0 up; button change from the previous state: -1
// went down, 1 went up, 0 unchanged; axis and wheel: the value.
int32_t device_button_state(int32_t index, int32_t index_given);
int32_t device_button_change(int32_t index, int32_t index_given);
float device_axis_value(int32_t index, int32_t index_given);
float device_wheel_value(int32_t index, int32_t index_given);

// Part counts of a device; without a device, of the current one.
int32_t device_button_count(int32_t device, int32_t device_given);
int32_t device_axis_count(int32_t device, int32_t device_given);
int32_t device_wheel_count(int32_t device, int32_t device_given);

// The classic stick read: selector 0..65535 (bit 0: 0 x, 1 y; selector / 2
// picks the controller), pair 1..65535 (default 1) picks the stick. 1..254
// from the controller's newest state (127 centred), 128 when there is no
// such controller or axis.
int32_t joystick_stick_read(int32_t selector, int32_t pair, int32_t pair_given);

// The classic trigger read: selector 0..65535; button selector / 4 + 1; bit
// 0 set: -1 while the button is down now; clear: -1 once when it was pressed
// since the last read (its press latch). Without a controller, bit 1 of the
// selector picks controller 2. 0 when there is no such controller or button.
int32_t joystick_trigger_read(int32_t selector, int32_t controller, int32_t controller_given);
