// Elapsed time on the monotonic clock.
#include "platform/monotonic_clock.h"

#include <ctime>

// Folds the clock into one nanosecond count, which the mark functions subtract and then store.
int64_t monotonic_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  return ns > 0 ? ns : 1;
}

int64_t elapsed_nanoseconds(int64_t* mark) {
  int64_t now = monotonic_nanoseconds();
  int64_t elapsed = *mark ? now - *mark : 0;
  *mark = now;
  return elapsed;
}

// Rounds down: 1,999,999 ns gives 1, and the remainder isn't carried into the next call.
int64_t elapsed_milliseconds(int64_t* mark) { return elapsed_nanoseconds(mark) / 1000000; }
