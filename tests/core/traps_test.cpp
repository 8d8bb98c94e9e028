// Key, button and timer traps: the statements, the dispatcher and the timer
// thread (with a hand-driven clock), plus a ThreadSanitizer stress run of
// timer creation and release against the scanning timer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/traps.h"
#include "runtime/host/host.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

namespace {

// Handlers run by the dispatcher, in order, as (handler id, target).
std::vector<std::pair<int32_t, uint64_t>> handler_calls;
void (*handler_extra)(int32_t id) = nullptr;

void record_handler(int32_t id, uint64_t target) {
  handler_calls.push_back({id, target});
  if (handler_extra) handler_extra(id);
}

void reset_all() {
  runtime_reset();
  key_trap_defaults_set();
  timer_slot_zero_reserve();
  handler_calls.clear();
  handler_extra = nullptr;
  core_hooks.trap_handler = record_handler;
  core_hooks.strig_controller_count = nullptr;
}

class TrapsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override {
    handler_extra = nullptr;
    runtime_reset();
  }
};

// ---- key traps -------------------------------------------------------------------------

TEST_F(TrapsTest, KeyDefaultsAreTheFunctionAndArrowKeys) {
  EXPECT_EQ(key_definitions[1].key_code, 0x3B00);
  EXPECT_EQ(key_definitions[10].key_code, 0x4400);
  EXPECT_EQ(key_definitions[11].key_code, 0x4800);
  EXPECT_EQ(key_definitions[11].alternate_key_code, 100264);
  EXPECT_EQ(key_definitions[12].key_code, 0x4B00);
  EXPECT_EQ(key_definitions[12].alternate_key_code, 100260);
  EXPECT_EQ(key_definitions[13].key_code, 0x4D00);
  EXPECT_EQ(key_definitions[13].alternate_key_code, 100262);
  EXPECT_EQ(key_definitions[14].key_code, 0x5000);
  EXPECT_EQ(key_definitions[14].alternate_key_code, 100258);
  EXPECT_EQ(key_definitions[30].key_code, 0x8500);
  EXPECT_EQ(key_definitions[31].key_code, 0x8600);
  for (int i : {0, 15, 20, 29}) EXPECT_EQ(key_definitions[i].key_code, 0) << i;
}

TEST_F(TrapsTest, KeyStatementsCheckTheirNumber) {
  struct Case {
    bool control;
    int32_t n;
    int32_t error;
  };
  const Case cases[] = {
      {false, 0, 5}, {false, 32, 5}, {false, -1, 5}, {false, 1, 0}, {false, 31, 0},
      {true, -1, 5}, {true, 32, 5},  {true, 0, 0},   {true, 31, 0},
  };
  for (const Case& c : cases) {
    error_state_reset();
    if (c.control)
      key_trap_control(c.n, TRAP_CONTROL_ON);
    else
      key_trap_register(c.n, 7, 99);
    EXPECT_EQ(error_pending.load(), c.error) << (c.control ? "control " : "register ") << c.n;
  }
  EXPECT_EQ(key_definitions[1].handler_id.load(), 7);
  EXPECT_EQ(key_definitions[1].target, 99u);
}

TEST_F(TrapsTest, StatementsDoNothingWhileAnErrorIsPending) {
  error_raise(52);
  key_trap_register(3, 7, 1);
  key_trap_control(0, TRAP_CONTROL_ON);
  strig_trap_register(0, 0, 0, 7, 1);
  EXPECT_EQ(timer_handle_new(), 0);
  timer_trap_register(0, 1.0, 7, 1);
  timer_trap_control(0, TRAP_CONTROL_ON, 1);
  EXPECT_EQ(key_definitions[3].handler_id.load(), 0);
  EXPECT_EQ(key_definitions[3].state.load(), TRAP_OFF);
  EXPECT_EQ(strig_traps[0].handler_id.load(), 0);
  EXPECT_EQ(timer_traps[0].handler_id.load(), 0);
  EXPECT_EQ(timer_traps[0].state.load(), TRAP_OFF);
  EXPECT_EQ(timer_trap_count, 1);
  EXPECT_EQ(error_pending.load(), 52);
}

TEST_F(TrapsTest, KeyControlKinds) {
  struct Case {
    uint8_t pending_before;
    int32_t kind;
    uint8_t state_after;
    uint8_t pending_after;
    int32_t event_after;
  };
  const Case cases[] = {
      {3, TRAP_CONTROL_ON, TRAP_ON, 3, 1},          // held presses are announced
      {0, TRAP_CONTROL_ON, TRAP_ON, 0, 0},
      {3, TRAP_CONTROL_OFF, TRAP_OFF, 0, 0},        // off drops them
      {3, TRAP_CONTROL_STOP, TRAP_STOPPED, 1, 0},   // stop keeps at most one
      {0, TRAP_CONTROL_STOP, TRAP_STOPPED, 0, 0},
      {3, 7, TRAP_STOPPED, 3, 0},                   // unknown kinds do nothing
  };
  for (const Case& c : cases) {
    event_pending = 0;
    key_definitions[5].state = TRAP_STOPPED;
    key_definitions[5].pending = c.pending_before;
    key_trap_control(5, c.kind);
    EXPECT_EQ(key_definitions[5].state.load(), c.state_after) << "kind " << c.kind;
    EXPECT_EQ(key_definitions[5].pending.load(), c.pending_after) << "kind " << c.kind;
    EXPECT_EQ(event_pending.load(), c.event_after) << "kind " << c.kind;
  }
}

TEST_F(TrapsTest, KeyControlZeroReachesAllEntriesIncludingZero) {
  for (KeyDefinition& k : key_definitions) {
    k.state = TRAP_ON;
    k.pending = 2;
  }
  key_trap_control(0, TRAP_CONTROL_OFF);
  for (int i = 0; i < KEY_TRAP_COUNT; i++) {
    EXPECT_EQ(key_definitions[i].state.load(), TRAP_OFF) << i;
    EXPECT_EQ(key_definitions[i].pending.load(), 0) << i;
  }
}

TEST_F(TrapsTest, KeyRegisterClearsThePendingCountAndKeepsTheState) {
  key_definitions[4].state = TRAP_STOPPED;
  key_definitions[4].pending = 1;
  key_trap_register(4, 12, 0x1234);
  EXPECT_EQ(key_definitions[4].pending.load(), 0);
  EXPECT_EQ(key_definitions[4].state.load(), TRAP_STOPPED);
  EXPECT_EQ(key_definitions[4].handler_id.load(), 12);
  EXPECT_EQ(key_definitions[4].target, 0x1234u);
}

TEST_F(TrapsTest, KeyEventsAreCountedOnlyForOnOrStoppedTraps) {
  key_trap_event_count(2);  // off: not counted
  EXPECT_EQ(key_definitions[2].pending.load(), 0);
  EXPECT_EQ(event_pending.load(), 0);

  key_trap_control(2, TRAP_CONTROL_ON);
  for (int i = 0; i < 257; i++) key_trap_event_count(2);
  EXPECT_EQ(key_definitions[2].pending.load(), 1);  // 8-bit count wrapped once
  EXPECT_EQ(event_pending.load(), 1);

  key_trap_control(3, TRAP_CONTROL_STOP);
  key_trap_event_count(3);
  key_trap_event_count(3);
  EXPECT_EQ(key_definitions[3].pending.load(), 1);
  key_trap_event_count(40);  // ignored
}

// ---- button traps ---------------------------------------------------------------------------

// The one entry that has a handler, or -1 when none has.
int32_t strig_registered_entry() {
  int32_t found = -1;
  for (int32_t e = 0; e < STRIG_TRAP_COUNT; e++) {
    if (strig_traps[e].handler_id.load()) {
      EXPECT_EQ(found, -1) << "two entries registered";
      found = e;
    }
  }
  return found;
}

TEST_F(TrapsTest, StrigRegisterNumbering) {
  struct Case {
    int32_t n, controller, given;
    int32_t error;
    int32_t entry;  // -1: nothing registered
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0},                        // button 1 of controller 1
      {6, 0, 0, 0, 256 + 1},                  // classic: bit value 2 picks controller 2, button 2
      {2, 0, 0, 0, 256},                      // button 1 of controller 2
      {4, 3, 1, 0, 2 * 256 + 1},              // given controller 3, button 2
      {6, 1, 1, 0, 1},                        // bit value 2 has no meaning with a controller
      {1020, 256, 1, 0, 255 * 256 + 255},     // the last entry
      {5, 0, 0, 5, -1},                       // odd
      {7, 0, 0, 5, -1},                       // odd after the controller bit is taken
      {-1, 0, 0, 5, -1},
      {65536, 0, 0, 5, -1},
      {0, 0, 1, 5, -1},                       // given controller 0
      {0, 65536, 1, 5, -1},
      {1024, 0, 0, 0, -1},                    // button 257: accepted, ignored
      {0, 257, 1, 0, -1},                     // controller 257: accepted, ignored
  };
  for (const Case& c : cases) {
    reset_all();
    strig_traps[c.entry >= 0 ? c.entry : 0].pending = 3;
    strig_trap_register(c.n, c.controller, c.given, 9, 77);
    EXPECT_EQ(error_pending.load(), c.error) << "n " << c.n << " controller " << c.controller;
    EXPECT_EQ(strig_registered_entry(), c.entry) << "n " << c.n << " controller " << c.controller;
    if (c.entry >= 0) {
      EXPECT_EQ(strig_traps[c.entry].pending.load(), 0);
      EXPECT_EQ(strig_traps[c.entry].target, 77u);
    }
  }
}

TEST_F(TrapsTest, StrigControlOneEntryOrAll) {
  strig_trap_control(6, 0, TRAP_CONTROL_ON, STRIG_GIVEN_N);
  EXPECT_EQ(strig_traps[257].state.load(), TRAP_ON);
  EXPECT_EQ(strig_traps[0].state.load(), TRAP_OFF);

  strig_trap_control(4, 3, TRAP_CONTROL_STOP, STRIG_GIVEN_N | STRIG_GIVEN_CONTROLLER);
  EXPECT_EQ(strig_traps[2 * 256 + 1].state.load(), TRAP_STOPPED);

  strig_trap_control(3, 0, TRAP_CONTROL_ON, STRIG_GIVEN_N);
  EXPECT_EQ(error_pending.load(), 5);
  error_state_reset();

  strig_traps[65535].pending = 4;
  strig_trap_control(0, 0, TRAP_CONTROL_ON, 0);
  for (int32_t e : {0, 1, 300, 65535}) EXPECT_EQ(strig_traps[e].state.load(), TRAP_ON) << e;
  EXPECT_EQ(event_pending.load(), 1);
  strig_trap_control(0, 0, TRAP_CONTROL_OFF, -1);
  for (int32_t e : {0, 257, 65535}) EXPECT_EQ(strig_traps[e].state.load(), TRAP_OFF) << e;
  EXPECT_EQ(strig_traps[65535].pending.load(), 0);
}

// ---- timer statements -------------------------------------------------------------------------

TEST_F(TrapsTest, TimerNumbersAreReusedMostRecentFirst) {
  EXPECT_EQ(timer_handle_new(), 1);
  EXPECT_EQ(timer_handle_new(), 2);
  EXPECT_EQ(timer_handle_new(), 3);
  EXPECT_EQ(timer_trap_count, 4);
  timer_trap_register(2, 0.5, 4, 8);
  timer_trap_control(2, TRAP_CONTROL_ON, 1);
  timer_traps[2].pending = TIMER_PENDING_DUE;
  timer_handle_free(1);
  timer_handle_free(2);
  EXPECT_EQ(timer_handle_new(), 2);
  EXPECT_EQ(timer_handle_new(), 1);
  EXPECT_EQ(timer_handle_new(), 4);  // stack empty: the table grows
  // A reused timer starts clean: allocated, off, no handler, nothing due.
  TimerTrap& t = timer_traps[2];
  EXPECT_EQ(t.allocated.load(), 1);
  EXPECT_EQ(t.handler_id.load(), 0);
  EXPECT_EQ(t.state.load(), TRAP_OFF);
  EXPECT_EQ(t.pending.load(), TIMER_PENDING_NONE);
  EXPECT_EQ(t.last_trigger.load(), 0.0);
}

TEST_F(TrapsTest, FreeStackGrowsPastItsFirstEightNumbers) {
  std::vector<int32_t> made;
  for (int i = 0; i < 40; i++) made.push_back(timer_handle_new());
  for (int32_t n : made) timer_handle_free(n);
  EXPECT_EQ(error_pending.load(), 0);
  std::set<int32_t> again;
  for (int i = 0; i < 40; i++) again.insert(timer_handle_new());
  EXPECT_EQ(again, std::set<int32_t>(made.begin(), made.end()));
  EXPECT_EQ(timer_trap_count, 41);
}

TEST_F(TrapsTest, FreeingATimerTwiceIsRefusedSoNumbersStayUnique) {
  int32_t a = timer_handle_new();
  timer_handle_free(a);
  timer_handle_free(a);
  EXPECT_EQ(error_pending.load(), 5);
  error_state_reset();
  int32_t b = timer_handle_new();
  int32_t c = timer_handle_new();
  EXPECT_NE(b, c);

  timer_handle_free(0);  // the classic timer is never freed
  EXPECT_EQ(error_pending.load(), 5);
  EXPECT_EQ(timer_traps[0].allocated.load(), 1);
}

TEST_F(TrapsTest, TimerStatementsCheckTheirNumber) {
  int32_t freed = timer_handle_new();
  timer_handle_free(freed);
  struct Case {
    int kind;  // 0 register, else control kind
    int32_t n;
    int32_t n_given;
    int32_t error;
  };
  const Case cases[] = {
      {0, -1, 1, 5},
      {0, 2, 1, 5},                  // beyond the table
      {0, freed, 1, 5},              // not allocated
      {0, 0, 1, 0},
      {TRAP_CONTROL_ON, -1, 1, 5},
      {TRAP_CONTROL_ON, 2, 1, 5},
      {TRAP_CONTROL_ON, freed, 1, 5},
      {TRAP_CONTROL_ON, freed, 0, 0},  // without n: timer 0
      {TRAP_CONTROL_FREE, 0, 1, 5},    // the classic timer cannot be freed
      {TRAP_CONTROL_FREE, 0, 0, 5},
      {TRAP_CONTROL_FREE, freed, 1, 5},
  };
  for (const Case& c : cases) {
    error_state_reset();
    if (c.kind == 0)
      timer_trap_register(c.n, 1.0, 3, 4);
    else
      timer_trap_control(c.n, c.kind, c.n_given);
    EXPECT_EQ(error_pending.load(), c.error) << "kind " << c.kind << " n " << c.n << " given " << c.n_given;
  }
  EXPECT_EQ(timer_traps[0].state.load(), TRAP_ON);
  EXPECT_EQ(timer_traps[0].allocated.load(), 1);
}

TEST_F(TrapsTest, TimerRegisterAndControlKinds) {
  int32_t n = timer_handle_new();
  timer_traps[n].pending = TIMER_PENDING_DUE;
  timer_traps[n].last_trigger = 3.0;
  timer_trap_register(n, 2.5, 6, 60);
  EXPECT_EQ(timer_traps[n].pending.load(), TIMER_PENDING_NONE);
  EXPECT_EQ(timer_traps[n].last_trigger.load(), 0.0);
  EXPECT_EQ(timer_traps[n].interval.load(), 2.5);
  EXPECT_EQ(timer_traps[n].handler_id.load(), 6);
  EXPECT_EQ(timer_traps[n].target.load(), 60u);

  // Stopped with an event due, then on: the event is not announced again.
  timer_trap_control(n, TRAP_CONTROL_STOP, 1);
  timer_traps[n].pending = TIMER_PENDING_DUE;
  timer_trap_control(n, TRAP_CONTROL_ON, 1);
  EXPECT_EQ(timer_traps[n].state.load(), TRAP_ON);
  EXPECT_EQ(timer_traps[n].pending.load(), TIMER_PENDING_DUE);
  EXPECT_EQ(event_pending.load(), 0);

  timer_traps[n].last_trigger = 7.0;
  timer_trap_control(n, TRAP_CONTROL_OFF, 1);
  EXPECT_EQ(timer_traps[n].state.load(), TRAP_OFF);
  EXPECT_EQ(timer_traps[n].pending.load(), TIMER_PENDING_NONE);
  EXPECT_EQ(timer_traps[n].last_trigger.load(), 0.0);

  timer_trap_control(n, 9, 1);  // unknown kind
  EXPECT_EQ(timer_traps[n].state.load(), TRAP_OFF);

  timer_trap_control(n, TRAP_CONTROL_ON, 1);
  timer_traps[n].pending = TIMER_PENDING_DUE;
  timer_trap_control(n, TRAP_CONTROL_FREE, 1);
  EXPECT_EQ(timer_traps[n].allocated.load(), 0);
  EXPECT_EQ(timer_traps[n].state.load(), TRAP_OFF);
  EXPECT_EQ(timer_traps[n].pending.load(), TIMER_PENDING_NONE);
  EXPECT_EQ(timer_traps[n].handler_id.load(), 0);
  EXPECT_EQ(timer_handle_new(), n);
}

// ---- dispatch ---------------------------------------------------------------------------------

TEST_F(TrapsTest, DispatchConsumesKeyPressesOfTrapsThatAreOn) {
  key_trap_register(3, 30, 300);
  key_trap_register(4, 40, 400);
  key_trap_register(5, 50, 500);
  key_trap_register(6, 0, 600);  // no handler
  key_trap_control(3, TRAP_CONTROL_ON);
  key_trap_control(4, TRAP_CONTROL_STOP);
  key_trap_control(6, TRAP_CONTROL_ON);
  key_definitions[3].pending = 2;
  key_definitions[4].pending = 1;
  key_definitions[5].pending = 1;  // off
  key_definitions[6].pending = 1;
  event_traps_dispatch();
  std::vector<std::pair<int32_t, uint64_t>> want = {{30, 300}, {30, 300}};
  EXPECT_EQ(handler_calls, want);
  EXPECT_EQ(key_definitions[3].pending.load(), 0);
  EXPECT_EQ(key_definitions[4].pending.load(), 1);  // stopped: held
  EXPECT_EQ(key_definitions[6].pending.load(), 1);

  key_trap_control(4, TRAP_CONTROL_ON);
  event_traps_dispatch();
  EXPECT_EQ(handler_calls.back(), std::make_pair(40, uint64_t(400)));
  EXPECT_EQ(key_definitions[4].pending.load(), 0);
}

TEST_F(TrapsTest, DispatchRestartsFromTheFirstKeyAfterEachHandler) {
  for (int32_t n : {2, 7, 9}) {
    key_trap_register(n, n, 0);
    key_trap_control(n, TRAP_CONTROL_ON);
  }
  key_definitions[7].pending = 1;
  key_definitions[9].pending = 1;
  // The handler of key 7 sees a press of key 2 arrive.
  handler_extra = [](int32_t id) {
    if (id == 7) key_trap_event_count(2);
  };
  event_traps_dispatch();
  std::vector<int32_t> order;
  for (auto& c : handler_calls) order.push_back(c.first);
  EXPECT_EQ(order, (std::vector<int32_t>{7, 2, 9}));
}

TEST_F(TrapsTest, GuardsKeepAHandlerKindFromBeingReentered) {
  key_trap_register(1, 1, 0);
  key_trap_register(2, 2, 0);
  key_trap_control(0, TRAP_CONTROL_ON);
  key_definitions[1].pending = 1;
  key_definitions[2].pending = 1;
  int32_t t = timer_handle_new();
  timer_trap_register(t, 1.0, 5, 0);
  timer_trap_control(t, TRAP_CONTROL_ON, 1);
  timer_traps[t].pending = TIMER_PENDING_DUE;
  // The handler of key 1 reaches a statement boundary: no key trap runs
  // inside it, but the due timer does.
  handler_extra = [](int32_t id) {
    if (id == 1) {
      EXPECT_EQ(key_trap_guard, 1);
      event_traps_dispatch();
    }
  };
  event_traps_dispatch();
  std::vector<int32_t> order;
  for (auto& c : handler_calls) order.push_back(c.first);
  EXPECT_EQ(order, (std::vector<int32_t>{1, 5, 2}));
  EXPECT_EQ(key_trap_guard, 0);
}

TEST_F(TrapsTest, NothingIsDispatchedInsideTheErrorHandler) {
  key_trap_register(1, 1, 0);
  key_trap_control(1, TRAP_CONTROL_ON);
  key_definitions[1].pending = 1;
  timer_trap_register(0, 1.0, 2, 0);
  timer_trap_control(0, TRAP_CONTROL_ON, 0);
  timer_traps[0].pending = TIMER_PENDING_DUE;
  core_hooks.strig_controller_count = [] { return 1; };
  strig_trap_register(0, 0, 0, 3, 0);
  strig_trap_control(0, 0, TRAP_CONTROL_ON, STRIG_GIVEN_N);
  strig_traps[0].pending = 1;

  error_in_handler = 1;
  event_traps_dispatch();
  EXPECT_TRUE(handler_calls.empty());
  EXPECT_EQ(key_definitions[1].pending.load(), 1);
  EXPECT_EQ(timer_traps[0].pending.load(), TIMER_PENDING_DUE);

  error_in_handler = 0;
  event_traps_dispatch();
  std::vector<int32_t> order;
  for (auto& c : handler_calls) order.push_back(c.first);
  EXPECT_EQ(order, (std::vector<int32_t>{3, 1, 2}));  // buttons, keys, timers
}

TEST_F(TrapsTest, ButtonTrapsFollowTheControllersPresent) {
  // Button 1 of controllers 1, 2 and 3; only two controllers exist.
  for (int32_t c : {1, 2, 3}) {
    strig_trap_register(0, c, 1, 10 * c, 0);
    strig_trap_control(0, c, TRAP_CONTROL_ON, STRIG_GIVEN_N | STRIG_GIVEN_CONTROLLER);
    strig_traps[(c - 1) * 256].pending = 1;
  }
  event_traps_dispatch();  // no device layer plugged in: no controllers
  EXPECT_TRUE(handler_calls.empty());

  core_hooks.strig_controller_count = [] { return 2; };
  event_traps_dispatch();
  std::vector<int32_t> order;
  for (auto& c : handler_calls) order.push_back(c.first);
  EXPECT_EQ(order, (std::vector<int32_t>{10, 20}));
  EXPECT_EQ(strig_traps[512].pending.load(), 1);
}

TEST_F(TrapsTest, DueTimersRunOnceAndEndASleep) {
  int32_t a = timer_handle_new();
  int32_t b = timer_handle_new();
  int32_t c = timer_handle_new();
  for (int32_t n : {a, b, c}) {
    timer_trap_register(n, 1.0, 100 + n, uint64_t(n));
    timer_trap_control(n, TRAP_CONTROL_ON, 1);
    timer_traps[n].pending = TIMER_PENDING_DUE;
  }
  timer_trap_control(c, TRAP_CONTROL_STOP, 1);
  // While its handler runs a timer is marked as being dispatched.
  handler_extra = [](int32_t id) {
    EXPECT_EQ(timer_traps[id - 100].pending.load(), TIMER_PENDING_DISPATCHING);
    timer_traps[id - 100].pending = TIMER_PENDING_DUE;  // due again meanwhile: not run twice
  };
  event_traps_dispatch();
  std::vector<int32_t> order;
  for (auto& call : handler_calls) order.push_back(call.first);
  EXPECT_EQ(order, (std::vector<int32_t>{100 + a, 100 + b}));
  EXPECT_EQ(timer_traps[a].pending.load(), TIMER_PENDING_NONE);
  EXPECT_EQ(timer_traps[c].pending.load(), TIMER_PENDING_DUE);  // stopped: held
  EXPECT_EQ(sleep_interrupt.load(), 1);
}

TEST_F(TrapsTest, ATimerHandlerMayGrowTheTable) {
  int32_t a = timer_handle_new();
  int32_t b = timer_handle_new();
  for (int32_t n : {a, b}) {
    timer_trap_register(n, 1.0, n, 0);
    timer_trap_control(n, TRAP_CONTROL_ON, 1);
    timer_traps[n].pending = TIMER_PENDING_DUE;
  }
  handler_extra = [](int32_t id) {
    if (id == 1)
      for (int i = 0; i < 20; i++) timer_handle_new();  // the table moves
  };
  event_traps_dispatch();
  ASSERT_EQ(handler_calls.size(), 2u);
  EXPECT_EQ(timer_trap_count, 23);
  EXPECT_EQ(timer_traps[a].pending.load(), TIMER_PENDING_NONE);
  EXPECT_EQ(timer_traps[b].pending.load(), TIMER_PENDING_NONE);
}

TEST_F(TrapsTest, EventPollRunsTheTraps) {
  key_trap_register(8, 80, 0);
  key_trap_control(8, TRAP_CONTROL_ON);
  key_trap_event_count(8);
  ASSERT_EQ(event_pending.load(), 1);
  event_poll(10, 0, nullptr);
  EXPECT_EQ(handler_calls.size(), 1u);
  EXPECT_EQ(event_pending.load(), 0);
}

// ---- the timer thread -------------------------------------------------------------------------

// Starts the timer thread on the hand-driven clock and stops it at the end.
// Its waits end when woken or when the test has moved the clock to their
// deadline, so the test sees exactly when the thread means to look again.
class TimerThreadThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    fake_clock_install(0);
    host_api.sleep_ms = host_real_sleep_ms;
    fake_wait_install(FAKE_WAIT_BY_HAND);
  }
  void TearDown() override {
    stop();
    core_hooks.trap_handler = nullptr;
    host_api_reset();
  }
  void start() {
    ASSERT_TRUE(host_thread_start(timer_thread_entry, nullptr));
    ASSERT_TRUE(wait_until([] { return timer_thread_running.load() == 1; }));
    started = true;
  }
  void stop() {
    if (!started) return;
    program_stop = 1;
    timer_thread_wake();  // as the shutdown does
    EXPECT_TRUE(wait_until([] { return (thread_done_mask.load() & THREAD_DONE_TIMER) != 0; }));
    EXPECT_EQ(timer_thread_running.load(), 0);
    started = false;
  }
  // Makes the thread look at the table once more at the current clock (it
  // would not by itself before its deadline) and waits for that scan.
  void settle() {
    uint32_t seen = timer_thread_scans.load();
    timer_thread_wake();
    ASSERT_TRUE(wait_until([&] { return timer_thread_scans.load() >= seen + 1 && fake_waiters() == 1; }));
  }
  // The thread waits again, with this deadline.
  void expect_waiting_until(uint32_t deadline) {
    EXPECT_TRUE(wait_until([&] { return fake_waiters() == 1 && fake_wait_last_deadline() == deadline; }))
        << "last deadline " << fake_wait_last_deadline();
  }
  int32_t timer_on(double interval) {
    int32_t n = timer_handle_new();
    timer_trap_register(n, interval, 1, 0);
    timer_trap_control(n, TRAP_CONTROL_ON, 1);
    return n;
  }
  bool started = false;
};

TEST_F(TimerThreadThreads, ArmedAtTheFirstScanFiresOneIntervalLater) {
  fake_clock_set(5000);  // switched on 5 s after start
  int32_t n = timer_on(1.0);
  start();
  ASSERT_TRUE(wait_until([&] { return timer_traps[n].last_trigger.load() != 0.0; }));
  EXPECT_DOUBLE_EQ(timer_traps[n].last_trigger.load(), 5.0);
  EXPECT_EQ(timer_traps[n].pending.load(), TIMER_PENDING_NONE);
  // Armed: the thread waits for the first millisecond past one interval.
  expect_waiting_until(6001);

  fake_clock_set(6000);  // exactly one interval: not yet
  settle();
  EXPECT_EQ(timer_traps[n].pending.load(), TIMER_PENDING_NONE);

  fake_clock_set(6001);
  ASSERT_TRUE(wait_until([&] { return timer_traps[n].pending.load() == TIMER_PENDING_DUE; }));
  EXPECT_EQ(event_pending.load(), 1);
  EXPECT_DOUBLE_EQ(timer_traps[n].last_trigger.load(), 6.0);
  // Due and not yet dispatched: nothing can happen until the dispatch ends.
  expect_waiting_until(HOST_WAIT_FOREVER);
  event_traps_dispatch();
  expect_waiting_until(7001);
}

// With no timer that can arm or fire the thread does not wake at all; a
// timer switched on wakes it, and it then waits for that timer alone.
TEST_F(TimerThreadThreads, NoActiveTimerNoWakeUps) {
  fake_clock_set(1000);
  start();
  expect_waiting_until(HOST_WAIT_FOREVER);
  uint64_t waits = fake_wait_count();
  fake_clock_set(900000);  // a quarter of an hour passes
  host_real_sleep_ms(30);
  EXPECT_EQ(fake_wait_count(), waits);  // not one scan

  int32_t n = timer_handle_new();  // the table grows: the thread stood still
  timer_trap_register(n, 0.25, 1, 0);
  expect_waiting_until(HOST_WAIT_FOREVER);  // off: still nothing to wait for
  timer_trap_control(n, TRAP_CONTROL_ON, 1);
  ASSERT_TRUE(wait_until([&] { return timer_traps[n].last_trigger.load() != 0.0; }));
  expect_waiting_until(900251);
  timer_trap_control(n, TRAP_CONTROL_OFF, 1);
  expect_waiting_until(HOST_WAIT_FOREVER);
}

// The deadline is the first clock millisecond at which the scan's own test
// passes, for intervals that are not whole milliseconds too.
TEST(TimerNextDue, FirstMillisecondThatPassesTheScan) {
  struct Case {
    const char* name;
    double interval, last;
    uint32_t now, due;
  } cases[] = {
      {"not armed, interval not reached", 1.0, 0.0, 200, 1001},
      {"not armed, interval passed", 1.0, 0.0, 5000, 5001},
      {"armed, whole ms", 1.0, 5.0, 5000, 6001},
      {"armed, fraction of a ms", 0.0105, 2.0, 2000, 2011},
      {"one third of a second", 1.0 / 3.0, 3.0, 3000, 3334},
      {"zero interval: every ms", 0.0, 4.0, 4000, 4001},
      {"negative interval: every ms", -5.0, 4.0, 4000, 4001},
      {"a year: looked at again after 2^30 ms", 31536000.0, 1.0, 1000, 1000 + (1u << 30)},
  };
  for (const Case& c : cases) {
    TimerTrap t;
    t.allocated = 1;
    t.handler_id = 1;
    t.state = TRAP_ON;
    t.interval = c.interval;
    t.last_trigger = c.last;
    EXPECT_EQ(timer_next_due_ms(t, c.now), c.due) << c.name;
    // The scan test holds at the deadline and not a millisecond before it.
    if (c.due - c.now < (1u << 30)) {
      EXPECT_TRUE(0.001 * double(c.due) - c.last > c.interval) << c.name;
      if (c.due - 1 > c.now) {
        EXPECT_FALSE(0.001 * double(c.due - 1) - c.last > c.interval) << c.name;
      }
    }
  }
  TimerTrap t;
  t.allocated = 1;
  t.handler_id = 1;
  t.state = TRAP_ON;
  t.interval = NAN;
  EXPECT_EQ(timer_next_due_ms(t, 10), HOST_WAIT_FOREVER) << "an interval that is not a number";
  t.interval = 1.0;
  t.pending = TIMER_PENDING_DUE;
  EXPECT_EQ(timer_next_due_ms(t, 10), HOST_WAIT_FOREVER) << "due";
  t.pending = TIMER_PENDING_NONE;
  t.state = TRAP_OFF;
  EXPECT_EQ(timer_next_due_ms(t, 10), HOST_WAIT_FOREVER) << "off";
  t.state = TRAP_STOPPED;
  EXPECT_EQ(timer_next_due_ms(t, 10), 1001u) << "stopped timers count";
  t.handler_id = 0;
  EXPECT_EQ(timer_next_due_ms(t, 10), HOST_WAIT_FOREVER) << "no handler";
}

TEST_F(TimerThreadThreads, ALongIntervalIsArmedOnlyOnceTheClockPassesIt) {
  fake_clock_set(2000);  // a 10-second timer switched on 2 s after start
  int32_t n = timer_on(10.0);
  start();
  settle();
  EXPECT_EQ(timer_traps[n].last_trigger.load(), 0.0);
  fake_clock_set(10001);
  ASSERT_TRUE(wait_until([&] { return timer_traps[n].last_trigger.load() != 0.0; }));
  fake_clock_set(20000);
  settle();
  EXPECT_EQ(timer_traps[n].pending.load(), TIMER_PENDING_NONE);
  fake_clock_set(20002);
  EXPECT_TRUE(wait_until([&] { return timer_traps[n].pending.load() == TIMER_PENDING_DUE; }));
}

TEST_F(TimerThreadThreads, AThreadThatFellBehindIsRebasedAndFiresOnce) {
  fake_clock_set(5000);
  int32_t n = timer_on(1.0);
  start();
  ASSERT_TRUE(wait_until([&] { return timer_traps[n].last_trigger.load() != 0.0; }));
  fake_clock_set(9500);  // four and a half intervals later
  ASSERT_TRUE(wait_until([&] { return timer_traps[n].pending.load() == TIMER_PENDING_DUE; }));
  EXPECT_DOUBLE_EQ(timer_traps[n].last_trigger.load(), 9.5);
  event_traps_dispatch();
  EXPECT_EQ(handler_calls.size(), 1u);
  settle();
  EXPECT_EQ(timer_traps[n].pending.load(), TIMER_PENDING_NONE);  // no catching up
  fake_clock_set(10501);
  ASSERT_TRUE(wait_until([&] { return timer_traps[n].pending.load() == TIMER_PENDING_DUE; }));
  EXPECT_DOUBLE_EQ(timer_traps[n].last_trigger.load(), 10.5);
}

TEST_F(TimerThreadThreads, OnlyTimersWithAHandlerThatAreOnOrStoppedCount) {
  fake_clock_set(1000);
  int32_t on = timer_on(0.1);
  int32_t stopped = timer_on(0.1);
  timer_trap_control(stopped, TRAP_CONTROL_STOP, 1);
  int32_t off = timer_handle_new();
  timer_trap_register(off, 0.1, 1, 0);
  int32_t no_handler = timer_handle_new();
  timer_trap_register(no_handler, 0.1, 0, 0);
  timer_trap_control(no_handler, TRAP_CONTROL_ON, 1);
  start();
  settle();
  fake_clock_set(1200);
  ASSERT_TRUE(wait_until([&] {
    return timer_traps[on].pending.load() == TIMER_PENDING_DUE &&
           timer_traps[stopped].pending.load() == TIMER_PENDING_DUE;
  }));
  EXPECT_EQ(timer_traps[off].pending.load(), TIMER_PENDING_NONE);
  EXPECT_EQ(timer_traps[off].last_trigger.load(), 0.0);
  EXPECT_EQ(timer_traps[no_handler].last_trigger.load(), 0.0);
  event_traps_dispatch();
  EXPECT_EQ(handler_calls.size(), 1u);  // the stopped one is held
  EXPECT_EQ(timer_traps[stopped].pending.load(), TIMER_PENDING_DUE);
}

TEST_F(TimerThreadThreads, PauseHandshakeAndGrowthWhileScanning) {
  timer_on(0.5);
  start();
  ASSERT_TRUE(timer_thread_pause());
  EXPECT_EQ(timer_table_handshake.load(), 2);
  timer_thread_resume();
  for (int i = 0; i < 50; i++) EXPECT_EQ(timer_handle_new(), i + 2);
  EXPECT_EQ(timer_table_handshake.load(), 0);
}

// The timer thread is held in its wait and never answers: a growth request
// made then must give up once the shutdown begins.
std::atomic<bool> sleep_gate_closed{false};
std::atomic<int32_t> sleepers_held{0};
void gated_wait(HostWakeWord*, uint32_t, uint32_t) {
  sleepers_held++;
  while (sleep_gate_closed.load()) host_real_sleep_ms(1);
  sleepers_held--;
}

TEST_F(TimerThreadThreads, GrowthGivesUpWhenTheShutdownBegins) {
  sleep_gate_closed = true;
  host_api.wait = gated_wait;
  start();
  // After its first scan the thread is held in its wait.
  ASSERT_TRUE(wait_until([] { return sleepers_held.load() == 1; }));

  std::atomic<int32_t> result{-1};
  std::thread program([&] { result = timer_handle_new(); });
  EXPECT_TRUE(wait_until([] { return timer_table_handshake.load() == 1; })) << "no growth was asked for";
  EXPECT_EQ(result.load(), -1);  // still waiting for an answer
  program_stop = 1;
  EXPECT_TRUE(wait_until([&] { return result.load() != -1; }));
  program.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(timer_trap_count, 1);
  EXPECT_EQ(timer_table_handshake.load(), 0);

  sleep_gate_closed = false;
  stop();
}

TEST_F(TimerThreadThreads, StressCreateAndFreeWhileTheThreadScans) {
  host_api_reset();  // the real clock: timers fire all the time
  start();
  std::atomic<bool> typing{true};
  key_trap_register(1, 1, 0);
  key_trap_control(1, TRAP_CONTROL_ON);
  std::thread window([&] {  // the window thread counting key presses
    while (typing.load()) {
      key_trap_event_count(1);
      std::this_thread::yield();
    }
  });

  std::set<int32_t> live;
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int round = 0; round < 3000; round++) {
    if (round == 2000) {  // the shutdown begins in the middle
      program_stop = 1;
      timer_thread_wake();
    }
    if (live.empty() || next() % 3 != 0) {
      int32_t n = timer_handle_new();
      if (n == 0) {
        EXPECT_TRUE(program_stop.load());  // only a shutdown makes it give up
        continue;
      }
      EXPECT_TRUE(live.insert(n).second) << "timer " << n << " handed out twice";
      timer_trap_register(n, 0.001 * double(1 + next() % 4), int32_t(n), 0);
      timer_trap_control(n, next() % 4 ? TRAP_CONTROL_ON : TRAP_CONTROL_STOP, 1);
    } else {
      auto it = live.begin();
      std::advance(it, next() % live.size());
      timer_trap_control(*it, TRAP_CONTROL_FREE, 1);
      EXPECT_EQ(error_pending.load(), 0);
      live.erase(it);
    }
    if (round % 16 == 0) event_traps_dispatch();
  }
  typing = false;
  window.join();
  EXPECT_TRUE(wait_until([] { return (thread_done_mask.load() & THREAD_DONE_TIMER) != 0; }));
  EXPECT_GT(handler_calls.size(), 0u);
  for (int32_t n : live) EXPECT_EQ(timer_traps[n].allocated.load(), 1) << n;
  stop();
}

}  // namespace
