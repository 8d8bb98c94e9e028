// The dialect's random-number generator: a 24-bit linear congruential state
// stepped in unsigned 32-bit arithmetic, and the reseeding statement.
//
// The state starts at 0x50000, so the sequence without reseeding is the same
// in every run. Program thread only.
#pragma once

#include <cstdint>

constexpr uint32_t RANDOM_START_STATE = 0x50000;

// The generator's 24-bit state (a reseed from a negative single may leave up
// to 25 bits until the next step masks it).
extern uint32_t random_state;
// The start state; its low byte is the one the reseed kind 3 keeps.
extern uint32_t random_initial_seed;

// The next number, 0 <= result < 1. Without x, x = 1. x = 0 answers the last
// number again without stepping; x < 0 first reseeds from the bits of the
// single x, so the same negative x always gives the same number.
float random_next(float x, int32_t x_given);

// Reseeds from the high 32 bits h of the double's bit pattern, v = h ^ (h >> 16):
// kind 1 keeps the low byte of the state, kind 3 takes it from the start state
// (the same value always gives the same sequence), any other kind asks the user
// for a seed (core_hooks.random_seed_prompt) and keeps the low byte of the state.
void random_seed(double value, int32_t kind);

// The seed prompt of the other kinds is core_hooks.random_seed_prompt.

// Both state words back to 0x50000 (start-up, the session state reset, tests).
void random_reset();
