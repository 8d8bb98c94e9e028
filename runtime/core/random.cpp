#include "runtime/core/random.h"

#include <cstring>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"

uint32_t random_state = RANDOM_START_STATE;
uint32_t random_initial_seed = RANDOM_START_STATE;

float random_next(float x, int32_t x_given) {
  if (error_is_pending()) return 0;
  if (!x_given) x = 1;
  if (x != 0) {
    if (x < 0) {
      // Reseed from the single's bit pattern. The pattern is taken unsigned:
      // the sign bit of a negative x must shift in as a plain bit.
      uint32_t bits;
      memcpy(&bits, &x, sizeof bits);
      random_state = (bits & 0xFFFFFFu) + (bits >> 24);
    }
    random_state = (random_state * 0xFD43FDu + 0xC39EC3u) & 0xFFFFFFu;
  }
  return float(random_state) / 16777216.0f;
}

namespace {

// The seed bits of a double: its high 32 bits folded onto their low half.
uint32_t seed_bits(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  uint32_t h = uint32_t(bits >> 32);
  return h ^ (h >> 16);
}

}  // namespace

void random_seed(double value, int32_t kind) {
  if (error_is_pending()) return;
  if (kind == 1) {
    random_state = (random_state & 0xFFu) | ((seed_bits(value) & 0xFFFFu) << 8);
  } else if (kind == 3) {
    random_state = (random_initial_seed & 0xFFu) | ((seed_bits(value) & 0xFFFFu) << 8);
  } else {
    int32_t n = 0;
    if (core_hooks.random_seed_prompt && core_hooks.random_seed_prompt(&n))
      random_state = (random_state & 0xFFu) | ((uint32_t(n) & 0xFFFFu) << 8);
  }
}

void random_reset() {
  random_state = RANDOM_START_STATE;
  random_initial_seed = RANDOM_START_STATE;
}
