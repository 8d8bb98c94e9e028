// Input devices: registration, the event queue of state snapshots (order
// across devices, growth, a full queue), the state queries and their errors,
// the classic stick and trigger reads, the feed of controller presses into the
// button traps, and a ThreadSanitizer run of a window-thread writer against
// the program thread stepping through the events.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/traps.h"
#include "runtime/display/display_hooks.h"
#include "runtime/display/input_device.h"
#include "runtime/host/host.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

InputDevice* keyboard() { return device_get(DEVICE_KEYBOARD); }
InputDevice* mouse() { return device_get(DEVICE_MOUSE); }

// The window thread's ways of feeding the mouse device: a whole event per
// change, as the mouse callbacks make them.
void mouse_button(int32_t button, bool down) {
  DeviceEvent* e = device_event_begin(mouse());
  device_event_button_set(mouse(), e, button, down ? 1 : 0);
  device_event_commit(mouse());
}

void mouse_move(float x, float y) {
  DeviceEvent* e = device_event_begin(mouse());
  device_event_axis_set(mouse(), e, MOUSE_DEVICE_AXIS_X, x);
  device_event_axis_set(mouse(), e, MOUSE_DEVICE_AXIS_Y, y);
  device_event_commit(mouse());
}

void mouse_wheel_notch(float direction) {
  DeviceEvent* e = device_event_begin(mouse());
  device_event_wheel_set(mouse(), e, MOUSE_DEVICE_WHEEL, direction);
  device_event_commit(mouse());
  e = device_event_begin(mouse());
  device_event_wheel_set(mouse(), e, MOUSE_DEVICE_WHEEL, 0.0f);
  device_event_commit(mouse());
}

// The error raised since the last check (0 none); clears it.
int32_t error_taken() {
  int32_t n = error_pending.load();
  error_state_reset();
  return n;
}

std::vector<std::pair<int32_t, uint64_t>> handler_calls;
void record_handler(int32_t id, uint64_t target) { handler_calls.push_back({id, target}); }

void reset_all() {
  runtime_reset();
  handler_calls.clear();
  core_hooks.trap_handler = record_handler;
  display_hooks_install();  // the controller count, as start-up installs it
  input_devices_register_builtin();
}

class InputDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { runtime_reset(); }
};

// ---- registration ------------------------------------------------------------------------------

TEST_F(InputDeviceTest, BuiltinDevicesAreKeyboardAndMouse) {
  struct Case {
    int32_t n;
    int32_t kind;
    const char* description;
    const char* name;
    int32_t buttons, axes, wheels, slot_size;
  };
  const Case cases[] = {
      {1, DEVICE_KIND_KEYBOARD, "[KEYBOARD][BUTTON]", "Keyboard", 512, 0, 0, 520},
      {2, DEVICE_KIND_MOUSE, "[MOUSE][BUTTON][AXIS][WHEEL]", "Mouse", 3, 2, 3, 32},
  };
  EXPECT_EQ(device_count(), 2);
  EXPECT_EQ(device_controller_count(), 0);
  EXPECT_EQ(core_hooks.strig_controller_count, &device_controller_count);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    InputDevice* d = device_get(c.n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->used, 1u);
    EXPECT_EQ(d->active, 1u);
    EXPECT_EQ(d->kind, c.kind);
    EXPECT_STREQ(d->name, c.name);
    EXPECT_EQ(d->slot_size, c.slot_size);
    EXPECT_EQ(d->slot_capacity, 2);
    EXPECT_EQ(device_slot_count(d), 2);
    EXPECT_EQ(string_text_take(device_description(c.n, 1)), c.description);
    EXPECT_EQ(device_button_count(c.n, 1), c.buttons);
    EXPECT_EQ(device_axis_count(c.n, 1), c.axes);
    EXPECT_EQ(device_wheel_count(c.n, 1), c.wheels);
    // Both starting slots are zeroed: nothing down, nothing pending.
    EXPECT_EQ(device_input_next(c.n, 1), 0);
    EXPECT_EQ(device_button_state(c.buttons, 1), 0);
    EXPECT_EQ(device_button_change(1, 0), 0);
  }
  EXPECT_EQ(error_taken(), 0);
  EXPECT_EQ(device_get(0), nullptr);
  EXPECT_EQ(device_get(3), nullptr);
}

TEST_F(InputDeviceTest, RegistrationRefusesBadRecordsAndAFullTable) {
  EXPECT_EQ(device_register(DEVICE_KIND_CONTROLLER, "x", -1, 0, 0, "bad"), 0);
  EXPECT_EQ(device_register(DEVICE_KIND_CONTROLLER, "x", 0, INT_MAX, 1, "huge"), 0);
  EXPECT_EQ(device_count(), 2);
  EXPECT_EQ(device_controller_count(), 0);

  for (int32_t n = 3; n <= DEVICE_MAX; n++)
    ASSERT_EQ(device_register(DEVICE_KIND_CONTROLLER, "[CONTROLLER]", 1, 0, 0, "Pad"), n);
  EXPECT_EQ(device_register(DEVICE_KIND_CONTROLLER, "[CONTROLLER]", 1, 0, 0, "Pad"), 0);
  EXPECT_EQ(device_count(), DEVICE_MAX);
  EXPECT_EQ(device_controller_count(), DEVICE_MAX - 2);
  EXPECT_EQ(device_get(DEVICE_MAX)->controller_number, DEVICE_MAX - 2);
}

TEST_F(InputDeviceTest, EventPartsOutsideTheDeviceAreIgnored) {
  DeviceEvent* e = device_event_begin(mouse());
  device_event_button_set(mouse(), e, 3, 1);    // past the buttons: the padding
  device_event_button_set(mouse(), e, -1, 1);   // would be the last wheel
  device_event_axis_set(mouse(), e, 2, 9.0f);   // would be wheel 0
  device_event_wheel_set(mouse(), e, 3, 9.0f);  // would be the buttons
  device_event_commit(mouse());
  ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  for (int32_t i = 1; i <= 3; i++) EXPECT_EQ(device_button_state(i, 1), 0) << i;
  for (int32_t i = 1; i <= 3; i++) EXPECT_EQ(device_wheel_value(i, 1), 0.0f) << i;
  for (int32_t i = 1; i <= 2; i++) EXPECT_EQ(device_axis_value(i, 1), 0.0f) << i;
  EXPECT_EQ(error_taken(), 0);
}

// ---- stepping and the state queries ----------------------------------------------------------------

TEST_F(InputDeviceTest, LeftClickGivesTwoMouseEvents) {
  mouse_button(MOUSE_DEVICE_BUTTON_LEFT, true);
  mouse_button(MOUSE_DEVICE_BUTTON_LEFT, false);

  EXPECT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  EXPECT_EQ(device_button_change(1, 1), -1);
  EXPECT_EQ(device_button_state(0, 0), -1);  // index not given: button 1
  EXPECT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  EXPECT_EQ(device_button_change(1, 1), 1);
  EXPECT_EQ(device_button_state(1, 1), 0);
  EXPECT_EQ(device_input_next(0, 0), 0);
  EXPECT_EQ(error_taken(), 0);

  // Nothing is current after an empty step.
  EXPECT_EQ(device_button_state(1, 1), 0);
  EXPECT_EQ(error_taken(), ERR_ILLEGAL_FUNCTION_CALL);
}

TEST_F(InputDeviceTest, EventsComeInTheOrderTheyHappenedAcrossDevices) {
  const int32_t a_key = 0x1E, up_key = 256 + 0x48;  // A, and the extended Up arrow
  device_button_record(keyboard(), a_key, 1);
  mouse_move(0.5f, -0.25f);
  device_button_record(keyboard(), up_key, 1);
  device_button_record(keyboard(), a_key, 0);
  mouse_button(MOUSE_DEVICE_BUTTON_RIGHT, true);
  mouse_wheel_notch(-1.0f);

  struct Step {
    int32_t device;
    int32_t button;  // 1-based button to check, 0 none
    int32_t state, change;
  };
  const Step steps[] = {
      {1, a_key + 1, -1, -1}, {2, 0, 0, 0},          {1, up_key + 1, -1, -1},
      {1, a_key + 1, 0, 1},   {2, 3, -1, -1},        {2, 0, 0, 0},
      {2, 0, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "device " << s.device << " button " << s.button);
    ASSERT_EQ(device_input_next(0, 0), s.device);
    if (s.button) {
      EXPECT_EQ(device_button_state(s.button, 1), s.state);
      EXPECT_EQ(device_button_change(s.button, 1), s.change);
    }
  }
  EXPECT_EQ(device_input_next(0, 0), 0);
  EXPECT_EQ(error_taken(), 0);

  // The mouse's current state is its newest: moved, right button down, wheel at rest.
  EXPECT_EQ(device_input_next(DEVICE_MOUSE, 1), 0);
  EXPECT_EQ(device_axis_value(1, 1), 0.5f);
  EXPECT_EQ(device_axis_value(2, 1), -0.25f);
  EXPECT_EQ(device_button_state(3, 1), -1);
  EXPECT_EQ(device_wheel_value(3, 1), 0.0f);
}

TEST_F(InputDeviceTest, WheelNotchIsAPulse) {
  mouse_wheel_notch(1.0f);
  ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  EXPECT_EQ(device_wheel_value(3, 1), 1.0f);
  EXPECT_EQ(device_wheel_value(1, 1), 0.0f);
  ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  EXPECT_EQ(device_wheel_value(3, 1), 0.0f);
  EXPECT_EQ(error_taken(), 0);
}

TEST_F(InputDeviceTest, HeldKeyWithAutoRepeatMakesOneEvent) {
  const int32_t space = 0x39;
  EXPECT_EQ(device_button_record(keyboard(), space, 1), 1);
  for (int i = 0; i < 5; i++) EXPECT_EQ(device_button_record(keyboard(), space, 1), 0);
  EXPECT_EQ(device_button_record(keyboard(), space, 0), 1);
  EXPECT_EQ(device_button_record(keyboard(), space, 0), 0);
  EXPECT_EQ(device_slot_count(keyboard()), 4);
  // Outside the keyboard's 512 buttons nothing is recorded.
  EXPECT_EQ(device_button_record(keyboard(), 512, 1), 0);
  EXPECT_EQ(device_button_record(keyboard(), -1, 1), 0);
  EXPECT_EQ(device_slot_count(keyboard()), 4);
}

TEST_F(InputDeviceTest, StepWithADeviceKeepsItCurrentAndLeavesOthers) {
  mouse_button(MOUSE_DEVICE_BUTTON_LEFT, true);
  device_button_record(keyboard(), 0x1C, 1);

  EXPECT_EQ(device_input_next(DEVICE_KEYBOARD, 1), -1);
  EXPECT_EQ(device_button_state(0x1C + 1, 1), -1);
  EXPECT_EQ(device_input_next(DEVICE_KEYBOARD, 1), 0);  // none pending: the keyboard stays current
  EXPECT_EQ(device_button_state(0x1C + 1, 1), -1);
  EXPECT_EQ(device_button_change(0x1C + 1, 1), -1);
  EXPECT_EQ(string_text_take(device_description(0, 0)), "[KEYBOARD][BUTTON]");
  EXPECT_EQ(device_button_count(0, 0), 512);
  EXPECT_EQ(error_taken(), 0);
  // The mouse's event still waits.
  EXPECT_EQ(device_slot_count(mouse()), 3);
  EXPECT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
}

TEST_F(InputDeviceTest, BadDeviceNumbersRaiseIllegalFunctionCall) {
  mouse_button(MOUSE_DEVICE_BUTTON_LEFT, true);
  const int32_t bad[] = {0, -1, 3, DEVICE_MAX, DEVICE_MAX + 1, INT_MIN, INT_MAX};
  for (int32_t n : bad) {
    SCOPED_TRACE(n);
    EXPECT_EQ(string_text_take(device_description(n, 1)), "");
    EXPECT_EQ(error_taken(), ERR_ILLEGAL_FUNCTION_CALL);
    EXPECT_EQ(device_button_count(n, 1), 0);
    EXPECT_EQ(error_taken(), ERR_ILLEGAL_FUNCTION_CALL);
    EXPECT_EQ(device_axis_count(n, 1), 0);
    EXPECT_EQ(error_taken(), ERR_ILLEGAL_FUNCTION_CALL);
    EXPECT_EQ(device_wheel_count(n, 1), 0);
    EXPECT_EQ(error_taken(), ERR_ILLEGAL_FUNCTION_CALL);
    EXPECT_EQ(device_input_next(n, 1), 0);
    EXPECT_EQ(error_taken(), ERR_ILLEGAL_FUNCTION_CALL);
    EXPECT_EQ(device_table.current, -1);
  }
  // Without a device and none current.
  EXPECT_EQ(string_text_take(device_description(1, 0)), "");
  EXPECT_EQ(error_taken(), ERR_ILLEGAL_FUNCTION_CALL);
  EXPECT_EQ(device_wheel_count(1, 0), 0);
  EXPECT_EQ(error_taken(), ERR_ILLEGAL_FUNCTION_CALL);
  // No device was touched: the mouse's event still waits.
  EXPECT_EQ(device_slot_count(mouse()), 3);
}

TEST_F(InputDeviceTest, StateQueriesCheckTheCurrentDeviceAndIndex) {
  using Query = float (*)(int32_t);
  const Query button_state = [](int32_t i) { return float(device_button_state(i, 1)); };
  const Query button_change = [](int32_t i) { return float(device_button_change(i, 1)); };
  const Query axis = [](int32_t i) { return device_axis_value(i, 1); };
  const Query wheel = [](int32_t i) { return device_wheel_value(i, 1); };
  struct Case {
    const char* what;
    int32_t device;  // made current first; -1 none
    Query query;
    int32_t index;
    bool error;
  };
  const Case cases[] = {
      {"no current device", -1, button_state, 1, true},
      {"no current device", -1, axis, 1, true},
      {"keyboard button 0", 1, button_state, 0, true},
      {"keyboard button 512", 1, button_state, 512, false},
      {"keyboard button 513", 1, button_change, 513, true},
      {"keyboard has no axis", 1, axis, 1, true},
      {"keyboard has no wheel", 1, wheel, 1, true},
      {"mouse button 3", 2, button_change, 3, false},
      {"mouse button 4", 2, button_state, 4, true},
      {"mouse axis 2", 2, axis, 2, false},
      {"mouse axis 3", 2, axis, 3, true},
      {"mouse axis -1", 2, axis, -1, true},
      {"mouse wheel 3", 2, wheel, 3, false},
      {"mouse wheel 4", 2, wheel, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_table.current = -1;
    if (c.device > 0) {
      ASSERT_EQ(device_input_next(c.device, 1), 0);
    }
    EXPECT_EQ(c.query(c.index), 0.0f);
    EXPECT_EQ(error_taken(), c.error ? ERR_ILLEGAL_FUNCTION_CALL : 0);
  }
}

TEST_F(InputDeviceTest, PendingErrorLeavesEverythingAsItIs) {
  mouse_button(MOUSE_DEVICE_BUTTON_LEFT, true);
  mouse_button(MOUSE_DEVICE_BUTTON_LEFT, false);
  ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  error_raise(ERR_OVERFLOW);
  EXPECT_EQ(device_input_next(0, 0), 0);
  EXPECT_EQ(device_count(), 0);
  EXPECT_EQ(device_button_state(1, 1), 0);
  EXPECT_EQ(string_text_take(device_description(3, 1)), "");
  EXPECT_EQ(joystick_stick_read(0, 0, 0), 0);
  EXPECT_EQ(error_taken(), ERR_OVERFLOW);
  EXPECT_EQ(device_table.current, DEVICE_MOUSE);
  EXPECT_EQ(device_slot_count(mouse()), 3);
  EXPECT_EQ(device_button_state(1, 1), -1);
}

// ---- the queue ------------------------------------------------------------------------------------

// An event opened before the program steps and committed after it lands
// whole, after the events that were already there.
TEST_F(InputDeviceTest, OpenEventSurvivesAStepOfTheProgram) {
  mouse_move(0.1f, 0.0f);
  mouse_move(0.2f, 0.0f);
  DeviceEvent* e = device_event_begin(mouse());
  ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);  // slots move while the event is open
  device_event_axis_set(mouse(), e, MOUSE_DEVICE_AXIS_X, 0.3f);
  device_event_button_set(mouse(), e, MOUSE_DEVICE_BUTTON_MIDDLE, 1);
  device_event_commit(mouse());

  EXPECT_EQ(device_axis_value(1, 1), 0.1f);
  ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  EXPECT_EQ(device_axis_value(1, 1), 0.2f);
  EXPECT_EQ(device_button_state(2, 1), 0);
  ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  EXPECT_EQ(device_axis_value(1, 1), 0.3f);
  EXPECT_EQ(device_button_change(2, 1), -1);
  EXPECT_EQ(device_input_next(0, 0), 0);
}

TEST_F(InputDeviceTest, QueueDoublesUpToItsLimit) {
  const std::pair<int32_t, int32_t> growth[] = {{1, 4}, {2, 4}, {3, 8}, {7, 16}, {1022, 1024}};
  int32_t pushed = 0;
  for (auto [events, capacity] : growth) {
    for (; pushed < events; pushed++) mouse_move(float(pushed + 1), 0.0f);
    EXPECT_EQ(mouse()->slot_capacity, capacity) << events;
    EXPECT_EQ(device_slot_count(mouse()), 2 + events);
  }
  EXPECT_EQ(mouse()->events_dropped.load(), 0u);
}

// A full queue drops its oldest pending event; the program's previous and
// current state stay, and the newest state is kept.
TEST_F(InputDeviceTest, FullQueueDropsTheOldestPendingEvent) {
  mouse_move(-0.5f, 0.0f);
  mouse_button(MOUSE_DEVICE_BUTTON_LEFT, true);
  ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);
  ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE);  // previous: moved; current: left down

  const int32_t total = 3000;
  const int32_t kept = DEVICE_QUEUE_LIMIT - 2;
  for (int32_t k = 1; k <= total; k++) {
    DeviceEvent* e = device_event_begin(mouse());
    device_event_axis_set(mouse(), e, MOUSE_DEVICE_AXIS_Y, float(k));
    device_event_button_set(mouse(), e, MOUSE_DEVICE_BUTTON_LEFT, uint8_t(k & 1));
    device_event_commit(mouse());
    if (k % 500 == 0) {  // the program's view does not move under it
      EXPECT_EQ(device_axis_value(1, 1), -0.5f);
      EXPECT_EQ(device_axis_value(2, 1), 0.0f);
      EXPECT_EQ(device_button_change(1, 1), -1);
    }
  }
  EXPECT_EQ(device_slot_count(mouse()), DEVICE_QUEUE_LIMIT);
  EXPECT_EQ(mouse()->events_dropped.load(), uint64_t(total - kept));

  for (int32_t k = total - kept + 1; k <= total; k++) {
    ASSERT_EQ(device_input_next(0, 0), DEVICE_MOUSE) << k;
    ASSERT_EQ(device_axis_value(2, 1), float(k));
    ASSERT_EQ(device_button_state(1, 1), (k & 1) ? -1 : 0);
    ASSERT_EQ(device_axis_value(1, 1), -0.5f);
  }
  EXPECT_EQ(device_input_next(0, 0), 0);
  EXPECT_EQ(error_taken(), 0);
}

// Random appends and steps against a plain model of the queue, so that the
// ring wraps at every capacity and the full-queue rule meets every position.
TEST_F(InputDeviceTest, QueueMatchesAModelUnderRandomUse) {
  std::mt19937 random(20240611);
  std::deque<int32_t> model = {0, 0};  // axis x of slots 0, 1, pending...
  int32_t next_value = 1;
  for (int round = 0; round < 20000; round++) {
    // Phases of mostly writing and mostly reading, so the queue fills and empties.
    int writes_per_mille = (round / 2500) % 2 ? 200 : 800;
    if (int(random() % 1000) < writes_per_mille) {
      DeviceEvent* e = device_event_begin(mouse());
      ASSERT_EQ(device_event_axis_get(mouse(), e, 0), float(model.back()));  // starts from the newest
      device_event_axis_set(mouse(), e, 0, float(next_value));
      device_event_commit(mouse());
      if (int32_t(model.size()) == DEVICE_QUEUE_LIMIT) model.erase(model.begin() + 2);
      model.push_back(next_value++);
      if (device_table.current == DEVICE_MOUSE) {
        ASSERT_EQ(device_axis_value(1, 1), float(model[1])) << round;
      }
    } else {
      int32_t got = device_input_next(0, 0);
      if (model.size() > 2) {
        ASSERT_EQ(got, DEVICE_MOUSE);
        model.pop_front();
      } else {
        ASSERT_EQ(got, 0);
        ASSERT_EQ(device_input_next(DEVICE_MOUSE, 1), 0);
      }
      ASSERT_EQ(device_axis_value(1, 1), float(model[1])) << round;
      ASSERT_EQ(device_slot_count(mouse()), int32_t(model.size()));
    }
  }
  EXPECT_GT(mouse()->events_dropped.load(), 0u);
  EXPECT_EQ(error_taken(), 0);
}

// ---- controllers: the classic stick and trigger reads, the button traps -----------------------------

class InputDeviceControllerTest : public InputDeviceTest {
 protected:
  void SetUp() override {
    InputDeviceTest::SetUp();
    pad1 = device_get(device_register(DEVICE_KIND_CONTROLLER, "[CONTROLLER][BUTTON][AXIS]", 4, 4, 0, "Pad 1"));
    pad2 = device_get(device_register(DEVICE_KIND_CONTROLLER, "[CONTROLLER][BUTTON][AXIS]", 300, 1, 0, "Pad 2"));
    ASSERT_NE(pad1, nullptr);
    ASSERT_NE(pad2, nullptr);
  }
  static void set_axis(InputDevice* d, int32_t axis, float v) {
    DeviceEvent* e = device_event_begin(d);
    device_event_axis_set(d, e, axis, v);
    device_event_commit(d);
  }
  static void set_button(InputDevice* d, int32_t button, bool down) {
    DeviceEvent* e = device_event_begin(d);
    device_event_button_set(d, e, button, down ? 1 : 0);
    device_event_commit(d);
  }
  InputDevice* pad1 = nullptr;
  InputDevice* pad2 = nullptr;
};

TEST_F(InputDeviceTest, NoControllerReadsCentredAndReleased) {
  const int32_t selectors[] = {0, 1, 2, 3, 4, 5, 65535};
  for (int32_t s : selectors) {
    EXPECT_EQ(joystick_stick_read(s, 0, 0), 128) << s;
    EXPECT_EQ(joystick_trigger_read(s, 0, 0), 0) << s;
  }
  EXPECT_EQ(error_taken(), 0);
}

TEST_F(InputDeviceTest, StickAndTriggerArgumentsOutOfRange) {
  struct Case {
    const char* what;
    int32_t (*read)(int32_t, int32_t, int32_t);
    int32_t selector, second, second_given;
  };
  const Case cases[] = {
      {"stick selector -1", joystick_stick_read, -1, 0, 0},
      {"stick selector 65536", joystick_stick_read, 65536, 0, 0},
      {"stick pair 0", joystick_stick_read, 0, 0, 1},
      {"stick pair 65536", joystick_stick_read, 0, 65536, 1},
      {"trigger selector -1", joystick_trigger_read, -1, 0, 0},
      {"trigger selector 65536", joystick_trigger_read, 65536, 0, 0},
      {"trigger controller 0", joystick_trigger_read, 0, 0, 1},
      {"trigger controller 65536", joystick_trigger_read, 0, 65536, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(c.selector, c.second, c.second_given), 0) << c.what;
    EXPECT_EQ(error_taken(), ERR_ILLEGAL_FUNCTION_CALL) << c.what;
  }
}

TEST_F(InputDeviceControllerTest, StickReadScalesTheNewestAxis) {
  struct Case {
    float value;
    int32_t expected;
  };
  const Case cases[] = {
      {0.0f, 127},    {0.01f, 127},  {-0.0099f, 127}, {-0.0101f, 126}, {0.0118f, 128},
      {0.5f, 191},    {-0.5f, 63},   {1.0f, 254},     {-1.0f, 1},    {0.999f, 254},
      {3.0f, 254},    {-1e30f, 1},   {NAN, 127},      {INFINITY, 254},
  };
  for (const Case& c : cases) {
    set_axis(pad1, 0, c.value);
    EXPECT_EQ(joystick_stick_read(0, 1, 1), c.expected) << c.value;
  }
  // The newest state counts, not the program's current one.
  EXPECT_EQ(device_slot_count(pad1), 2 + int32_t(std::size(cases)));
}

TEST_F(InputDeviceControllerTest, StickSelectorPicksControllerAndAxis) {
  set_axis(pad1, 0, -1.0f);
  set_axis(pad1, 1, 1.0f);
  set_axis(pad1, 2, 0.5f);
  set_axis(pad1, 3, -0.5f);
  set_axis(pad2, 0, 1.0f);
  struct Case {
    int32_t selector, pair, pair_given, expected;
  };
  const Case cases[] = {
      {0, 0, 0, 1},    {1, 0, 0, 254}, {0, 2, 1, 191}, {1, 2, 1, 63},
      {0, 3, 1, 128},  // pad 1 has no axis 4
      {2, 0, 0, 254},  {3, 0, 0, 128},  // pad 2: one axis
      {4, 0, 0, 128},  // no third controller
  };
  for (const Case& c : cases)
    EXPECT_EQ(joystick_stick_read(c.selector, c.pair, c.pair_given), c.expected)
        << c.selector << " pair " << c.pair;
  EXPECT_EQ(error_taken(), 0);
}

TEST_F(InputDeviceControllerTest, TriggerReadsDownNowAndPressedSince) {
  set_button(pad1, 1, true);  // button 2 of pad 1
  // Down now: bit 0 set; button selector / 4 + 1.
  EXPECT_EQ(joystick_trigger_read(5, 0, 0), -1);
  EXPECT_EQ(joystick_trigger_read(1, 0, 0), 0);
  EXPECT_EQ(joystick_trigger_read(5, 0, 0), -1);  // reading does not clear it
  // Pressed since: once per press.
  EXPECT_EQ(joystick_trigger_read(4, 0, 0), -1);
  EXPECT_EQ(joystick_trigger_read(4, 0, 0), 0);
  set_button(pad1, 1, false);
  EXPECT_EQ(joystick_trigger_read(5, 0, 0), 0);
  EXPECT_EQ(joystick_trigger_read(4, 0, 0), 0);  // a release latches nothing

  // Bit 1 without a controller picks controller 2; a given controller keeps the selector.
  set_button(pad2, 0, true);
  EXPECT_EQ(joystick_trigger_read(3, 0, 0), -1);
  EXPECT_EQ(joystick_trigger_read(1, 2, 1), -1);
  EXPECT_EQ(joystick_trigger_read(1, 1, 1), 0);
  EXPECT_EQ(joystick_trigger_read(2, 0, 0), -1);  // pad 2's latch of button 1
  // Beyond a controller's buttons, and beyond the latches, the answer is 0.
  EXPECT_EQ(joystick_trigger_read(4 * 4 + 1, 1, 1), 0);  // pad 1 has 4 buttons
  set_button(pad2, 299, true);
  EXPECT_EQ(joystick_trigger_read(4 * 299 + 1, 2, 1), -1);
  EXPECT_EQ(joystick_trigger_read(4 * 299, 2, 1), 0);
  EXPECT_EQ(joystick_trigger_read(0, 3, 1), 0);  // no third controller
  EXPECT_EQ(error_taken(), 0);
}

TEST_F(InputDeviceTest, ButtonTrapsWaitForAController) {
  // Button 1 of controller 1 has a pending press, but no controller exists.
  strig_trap_register(0, 1, 1, 7, 70);
  strig_trap_control(0, 1, TRAP_CONTROL_ON, STRIG_GIVEN_N | STRIG_GIVEN_CONTROLLER);
  strig_trap_event_count(0);
  event_traps_dispatch();
  EXPECT_TRUE(handler_calls.empty());

  ASSERT_NE(device_register(DEVICE_KIND_CONTROLLER, "[CONTROLLER]", 2, 0, 0, "Pad"), 0);
  event_traps_dispatch();
  ASSERT_EQ(handler_calls.size(), 1u);
  EXPECT_EQ(handler_calls[0], std::make_pair(7, uint64_t(70)));
}

TEST_F(InputDeviceControllerTest, ControllerPressesFeedTheButtonTraps) {
  // Button 2 of controller 2 and button 1 of controller 1 (classic number 0).
  strig_trap_register(4, 2, 1, 22, 220);
  strig_trap_control(4, 2, TRAP_CONTROL_ON, STRIG_GIVEN_N | STRIG_GIVEN_CONTROLLER);
  strig_trap_register(0, 0, 0, 11, 110);
  strig_trap_control(0, 0, TRAP_CONTROL_STOP, STRIG_GIVEN_N);
  StrigTrap& pad2_button2 = strig_traps[256 + 1];
  StrigTrap& pad1_button1 = strig_traps[0];

  event_pending = 0;
  set_button(pad2, 1, true);
  EXPECT_EQ(pad2_button2.pending.load(), 1);
  EXPECT_EQ(event_pending.load(), 1);
  set_axis(pad2, 0, 0.5f);  // still held: no new press
  set_button(pad2, 1, false);
  set_button(pad2, 0, true);  // a button without a trap
  EXPECT_EQ(pad2_button2.pending.load(), 1);
  set_button(pad2, 1, true);
  EXPECT_EQ(pad2_button2.pending.load(), 2);

  set_button(pad1, 0, true);
  set_button(pad1, 0, false);
  set_button(pad1, 0, true);
  EXPECT_EQ(pad1_button1.pending.load(), 1);  // stopped: one held

  event_traps_dispatch();
  const std::vector<std::pair<int32_t, uint64_t>> two = {{22, 220}, {22, 220}};
  EXPECT_EQ(handler_calls, two);
  strig_trap_control(0, 0, TRAP_CONTROL_ON, STRIG_GIVEN_N);
  event_traps_dispatch();
  ASSERT_EQ(handler_calls.size(), 3u);
  EXPECT_EQ(handler_calls[2], std::make_pair(11, uint64_t(110)));

  // Keyboard and mouse presses never count for button traps.
  strig_trap_control(-1, 0, TRAP_CONTROL_ON, 0);
  device_button_record(keyboard(), 0, 1);
  device_button_record(keyboard(), 1, 1);
  mouse_button(0, true);
  for (const StrigTrap& t : strig_traps) ASSERT_EQ(t.pending.load(), 0);
}

// ---- threads ------------------------------------------------------------------------------------

// The window thread's stand-in: appends numbered mouse events (every part
// derived from the number, so a torn or misplaced event shows) and keyboard
// edges, optionally waiting while the mouse queue is nearly full.
struct EventWriter {
  int32_t events = 0;
  bool wait_for_room = false;
  std::atomic<bool> done{false};

  void run() {
    for (int32_t k = 1; k <= events; k++) {
      if (wait_for_room)
        while (device_slot_count(mouse()) > DEVICE_QUEUE_LIMIT - 8) std::this_thread::yield();
      DeviceEvent* e = device_event_begin(mouse());
      device_event_axis_set(mouse(), e, MOUSE_DEVICE_AXIS_X, float(k));
      device_event_axis_set(mouse(), e, MOUSE_DEVICE_AXIS_Y, float(-k));
      device_event_wheel_set(mouse(), e, MOUSE_DEVICE_WHEEL, float(k % 7));
      device_event_button_set(mouse(), e, MOUSE_DEVICE_BUTTON_LEFT, uint8_t(k & 1));
      device_event_commit(mouse());
      if (k % 16 == 0) device_button_record(keyboard(), 0x10, uint8_t((k / 16) & 1));
    }
    done = true;
  }
};

// The program's side: steps through all events, checks each mouse event
// whole and in order, and that the current state holds still between steps.
// Answers the mouse events seen and the last number.
std::pair<int32_t, int32_t> read_all(EventWriter& writer) {
  int32_t seen = 0, last = 0, key_events = 0;
  for (;;) {
    bool finished = writer.done.load();
    int32_t n = device_input_next(0, 0);
    if (n == 0) {
      if (finished) break;
      std::this_thread::yield();
      continue;
    }
    if (n == DEVICE_KEYBOARD) {
      key_events++;
      int32_t change = device_button_change(0x10 + 1, 1);
      int32_t state = device_button_state(0x10 + 1, 1);
      // Every key event is an edge, unless an overrun dropped the one between.
      if (keyboard()->events_dropped.load() == 0) {
        EXPECT_EQ(change, state ? -1 : 1);
      }
      continue;
    }
    EXPECT_EQ(n, DEVICE_MOUSE);
    float x = device_axis_value(1, 1);
    int32_t k = int32_t(x);
    EXPECT_GT(k, last);
    EXPECT_EQ(device_axis_value(2, 1), -x);
    EXPECT_EQ(device_wheel_value(3, 1), float(k % 7));
    EXPECT_EQ(device_button_state(1, 1), (k & 1) ? -1 : 0);
    std::this_thread::yield();
    EXPECT_EQ(device_axis_value(1, 1), x);  // no step, no change
    last = k;
    seen++;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(key_events, 0);
  EXPECT_EQ(error_taken(), 0);
  return {seen, last};
}

class InputDeviceThreads : public InputDeviceTest {};

TEST_F(InputDeviceThreads, EveryEventArrivesWholeAndInOrder) {
  EventWriter writer;
  writer.events = 20000;
  writer.wait_for_room = true;
  std::thread window([&] { writer.run(); });
  auto [seen, last] = read_all(writer);
  window.join();
  EXPECT_EQ(seen, writer.events);
  EXPECT_EQ(last, writer.events);
  EXPECT_EQ(mouse()->events_dropped.load(), 0u);
}

TEST_F(InputDeviceThreads, OverrunningWriterDropsOnlyPendingEvents) {
  EventWriter writer;
  writer.events = 60000;
  std::thread window([&] {
    writer.run();
  });
  // Let the queue fill before the program starts reading.
  ASSERT_TRUE(wait_until([] { return device_slot_count(mouse()) == DEVICE_QUEUE_LIMIT || mouse()->events_dropped > 0; }));
  auto [seen, last] = read_all(writer);
  window.join();
  EXPECT_EQ(last, writer.events);  // the newest state is never dropped
  EXPECT_EQ(uint64_t(seen) + mouse()->events_dropped.load(), uint64_t(writer.events));
}

TEST_F(InputDeviceThreads, ControllerPressesReachTheHandlers) {
  InputDevice* pad = device_get(device_register(DEVICE_KIND_CONTROLLER, "[CONTROLLER]", 2, 1, 0, "Pad"));
  ASSERT_NE(pad, nullptr);
  strig_trap_register(0, 1, 1, 5, 50);
  strig_trap_control(0, 1, TRAP_CONTROL_ON, STRIG_GIVEN_N | STRIG_GIVEN_CONTROLLER);
  const int32_t presses = 2000;
  std::atomic<bool> done{false};
  std::thread window([&] {
    for (int32_t i = 0; i < presses; i++) {
      device_button_record(pad, 0, 1);
      DeviceEvent* e = device_event_begin(pad);
      device_event_axis_set(pad, e, 0, float(i % 3) - 1.0f);
      device_event_commit(pad);
      device_button_record(pad, 0, 0);
      // Keep the 8-bit pending count from wrapping.
      while (strig_traps[0].pending.load() > 100) std::this_thread::yield();
    }
    done = true;
  });
  int32_t latched = 0;
  while (!done.load() || strig_traps[0].pending.load()) {
    event_traps_dispatch();
    if (joystick_trigger_read(0, 1, 1)) latched++;
    int32_t stick = joystick_stick_read(0, 1, 1);
    EXPECT_TRUE(stick == 1 || stick == 127 || stick == 254) << stick;
    while (device_input_next(0, 0)) {
    }
  }
  window.join();
  EXPECT_EQ(int32_t(handler_calls.size()), presses);
  EXPECT_GE(latched, 1);
  EXPECT_LE(latched, presses);
}

}  // namespace
