// The driver's one random generator: a 32-bit linear congruential state,
// seeded from the clock at start-up. Each draw yields 0..65535.
#pragma once

#include <cstdint>

extern uint32_t random_state;

void seed_random_generator(uint32_t seed);
// state = state * 1103515245 + 12345 (mod 2^32); the low 16 bits of the
// new state.
uint32_t draw_random();
