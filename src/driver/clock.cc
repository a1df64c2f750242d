// The driver's clock and the load-average decay table.
#include "driver/clock.h"

#include <cmath>
#include <ctime>

#include "driver/debug_log.h"

int64_t driver_time = 0;
double decay_table[decay_table_size];

namespace {
int64_t last_clock_reading = 0;
}

int64_t read_driver_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t seconds = int64_t(now.tv_sec);
  // A backward step leaves last_clock_reading unchanged, so calls keep logging until the clock
  // catches up: after 100, reading 97 logs 3 and returns 100.
  if (seconds < last_clock_reading) {
    write_debug_log("Time anomaly, %ld seconds.\n", long(last_clock_reading - seconds));
    return last_clock_reading;
  }
  last_clock_reading = seconds;
  return seconds;
}

void fill_decay_table() {
  // Dividing by a double keeps the fraction; integer division would make every factor exp(0) = 1.
  for (int i = 0; i < decay_table_size; i++) decay_table[i] = std::exp(-i / 900.0);
}
