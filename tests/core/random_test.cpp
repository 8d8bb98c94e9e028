// The random-number generator: its fixed start sequence, repeats, reseeding
// from negative singles and the seed statement's kinds.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/random.h"
#include "tests/support/runtime_setup.h"

namespace {

class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_reset();
  }
  void TearDown() override { runtime_reset(); }
  static std::vector<float> take(int n) {
    std::vector<float> v;
    for (int i = 0; i < n; i++) v.push_back(random_next(1, 1));
    return v;
  }
};

TEST_F(RandomTest, StartSequenceIsFixed) {
  // From state 0x50000: 0xB49EC3, 0x888E7A, 0x945B55 (over 2^24).
  EXPECT_EQ(random_next(0, 0), float(0xB49EC3) / 16777216.0f);
  EXPECT_EQ(random_next(1, 1), float(0x888E7A) / 16777216.0f);
  EXPECT_EQ(random_next(7.5f, 1), float(0x945B55) / 16777216.0f);  // any positive x steps
  EXPECT_EQ(random_state, 0x945B55u);
}

TEST_F(RandomTest, ZeroRepeatsTheLastNumber) {
  EXPECT_EQ(random_next(0, 1), 0.01953125f);  // the start state itself, 0x50000 / 2^24
  float a = random_next(1, 1);
  EXPECT_EQ(random_next(0, 1), a);
  EXPECT_EQ(random_next(0, 1), a);
  EXPECT_NE(random_next(1, 1), a);
}

TEST_F(RandomTest, NegativeXReseedsFromItsBits) {
  // -1.0f is 0xBF800000: state (0x800000 + 0xBF) stepped once. The sign bit
  // shifts in as a plain bit (an arithmetic shift would give 0xF55B86).
  float a = random_next(-1, 1);
  EXPECT_EQ(a, float(0x395886) / 16777216.0f);
  random_next(1, 1);
  EXPECT_EQ(random_next(-1, 1), a);
  EXPECT_EQ(random_next(-0.5f, 1), float(0xB95886) / 16777216.0f);
}

TEST_F(RandomTest, ValuesStayInTheUnitInterval) {
  for (float x : {1.0f, -3.25f, -1e30f, 1e-30f}) {
    float r = random_next(x, 1);
    EXPECT_GE(r, 0.0f);
    EXPECT_LT(r, 1.0f);
  }
  for (float r : take(10000)) {
    ASSERT_GE(r, 0.0f);
    ASSERT_LT(r, 1.0f);
  }
}

TEST_F(RandomTest, SeedKindsSetTheMiddleBitsOfTheState) {
  // 1.0 is 0x3FF00000_00000000: h ^ (h >> 16) = 0x3FF03FF0, low 16 bits 0x3FF0.
  random_state = 0x123456;
  random_seed(1.0, 1);
  EXPECT_EQ(random_state, 0x3FF056u);  // kind 1 keeps the low byte of the state
  random_state = 0x123456;
  random_seed(1.0, 3);
  EXPECT_EQ(random_state, 0x3FF000u);  // kind 3 takes it from the start state
  // -1.0 is 0xBFF00000_...: the shift of h is unsigned.
  random_seed(-1.0, 3);
  EXPECT_EQ(random_state, 0xBFF000u);
}

TEST_F(RandomTest, KindThreeRepeatsTheSequenceWhateverCameBefore) {
  random_seed(42, 3);
  std::vector<float> first = take(8);
  take(37);
  random_next(-2, 1);
  random_seed(42, 3);
  EXPECT_EQ(take(8), first);
  random_seed(43, 3);
  EXPECT_NE(take(8), first);
}

TEST_F(RandomTest, OtherKindsAskForASeed) {
  // Without the line editor plugged in the state is left as it was.
  random_state = 0x123456;
  random_seed(0, 0);
  EXPECT_EQ(random_state, 0x123456u);

  core_hooks.random_seed_prompt = [](int32_t* n) {
    *n = -2;
    return true;
  };
  random_seed(0, 2);
  EXPECT_EQ(random_state, 0xFFFE56u);
  core_hooks.random_seed_prompt = [](int32_t* n) {
    *n = 0x1234;
    return true;
  };
  random_seed(0, 0);
  EXPECT_EQ(random_state, 0x123456u);
}

TEST_F(RandomTest, APendingErrorLeavesTheGenerator) {
  error_raise(52);
  EXPECT_EQ(random_next(1, 1), 0.0f);
  random_seed(5, 3);
  EXPECT_EQ(random_state, RANDOM_START_STATE);
  error_state_reset();
  EXPECT_EQ(random_next(0, 1), 0.01953125f);
}

TEST_F(RandomTest, ResetRestoresTheStartState) {
  take(5);
  random_initial_seed = 0x77;
  random_reset();
  EXPECT_EQ(random_state, RANDOM_START_STATE);
  EXPECT_EQ(random_initial_seed, RANDOM_START_STATE);
  EXPECT_EQ(random_next(1, 1), float(0xB49EC3) / 16777216.0f);
}

}  // namespace
