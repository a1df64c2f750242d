// The driver's random generator.
#include "driver/random.h"

uint32_t random_state = 1;

void seed_random_generator(uint32_t seed) { random_state = seed; }

uint32_t draw_random() {
  random_state = random_state * 1103515245u + 12345u;
  return random_state & 0xffffu;
}
