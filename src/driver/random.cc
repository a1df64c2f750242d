// The driver's random generator.
// Also the uniform generator of the random efun and the system random source.
#include "driver/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

uint32_t random_state = 1;

void seed_random_generator(uint32_t seed) { random_state = seed; }

uint32_t draw_random() {
  random_state = random_state * 1103515245u + 12345u;
  return random_state & 0xffffu;
}

bool read_system_random(void* buf, size_t n) {
  auto* out = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= size_t(got);
  }
  return true;
}

namespace {

// PCG32 (XSH RR): 64-bit state, 32-bit output.
uint64_t uniform_state = 0;
constexpr uint64_t kUniformIncrement = 1442695040888963407ull;
bool uniform_seeded = false;

uint32_t next_uniform() {
  uint64_t old = uniform_state;
  uniform_state = old * 6364136223846793005ull + kUniformIncrement;
  uint32_t xorshifted = uint32_t(((old >> 18) ^ old) >> 27);
  uint32_t rot = uint32_t(old >> 59);
  return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

void seed_from_system() {
  uint64_t seed = 0;
  if (!read_system_random(&seed, sizeof seed)) {
    // No system source: mix both clocks and the process id.
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    seed = uint64_t(real.tv_sec) * 1000000007ull ^ uint64_t(real.tv_nsec) ^ (uint64_t(mono.tv_nsec) << 32) ^
           uint64_t(getpid());
  }
  seed_uniform_random(seed);
}

}  // namespace

void seed_uniform_random(uint64_t seed) {
  uniform_state = 0;
  next_uniform();
  uniform_state += seed;
  next_uniform();
  uniform_seeded = true;
}

uint32_t draw_random_below(uint32_t n) {
  if (!uniform_seeded) seed_from_system();
  if (n <= 1) return 0;
  // Draws below 2^32 mod n would make the low values more likely; they are
  // drawn again.
  uint32_t threshold = uint32_t(-n) % n;
  for (;;) {
    uint32_t r = next_uniform();
    if (r >= threshold) return r % n;
  }
}
