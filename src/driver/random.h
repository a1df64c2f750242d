// The driver's random generator: a 32-bit linear congruential state,
// seeded from the clock at start-up. Each draw yields 0..65535.
#pragma once

#include <cstddef>
#include <cstdint>

extern uint32_t random_state;

void seed_random_generator(uint32_t seed);
// state = state * 1103515245 + 12345 (mod 2^32); the low 16 bits of the
// new state.
uint32_t draw_random();

// The random efun's generator, apart from the one above: a 64-bit permuted
// congruential generator seeded from the system's random source, drawing
// any range without bias.

// Fills buf with n bytes from the system's random source (getrandom);
// false when the source cannot deliver them.
bool read_system_random(void* buf, size_t n);
// Seeds the efun generator; until this is called the first draw seeds it
// from the system's random source (or, failing that, from the clocks).
void seed_uniform_random(uint64_t seed);
// 0..n-1, each value equally likely; n must be at least 1.
uint32_t draw_random_below(uint32_t n);
