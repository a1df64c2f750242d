// The start-up helpers beside the command line: the clock that never runs
// backward, the decay table, the random generator's sequence, and the
// memory reserves allocated only when their size is positive.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/clock.h"
#include "driver/driver_efuns.h"
#include "driver/random.h"
#include "driver/reserves.h"
#include "driver/settings.h"
#include "memory/allocate.h"

namespace {

TEST(DriverClock, ReadingsNeverDecreaseAndFollowTheCalendar) {
  int64_t first = read_driver_clock();
  int64_t second = read_driver_clock();
  EXPECT_GE(second, first);
  EXPECT_GT(first, 1600000000);  // seconds of the calendar clock, not uptime
}

TEST(DriverClock, DecayTableHoldsTheFirstFiveFactors) {
  fill_decay_table();
  for (int i = 0; i < decay_table_size; i++) EXPECT_DOUBLE_EQ(decay_table[i], std::exp(-i / 900.0)) << i;
  EXPECT_EQ(decay_table[0], 1.0);
}

TEST(DriverRandom, DrawsFollowTheLinearCongruentialSequence) {
  seed_random_generator(0);
  uint32_t state = 0;
  for (int i = 0; i < 100; i++) {
    state = state * 1103515245u + 12345u;
    ASSERT_EQ(draw_random(), state & 0xffffu) << i;
  }
  // The low bit of the state alternates, so draws alternate odd and even.
  seed_random_generator(7);
  uint32_t previous = draw_random() & 1;
  for (int i = 0; i < 10; i++) {
    uint32_t bit = draw_random() & 1;
    EXPECT_NE(bit, previous);
    previous = bit;
  }
}

TEST(DriverReserves, OnlyPositiveSizesAreAllocated) {
  const int64_t saved[] = {user_reserve_size, master_reserve_size, system_reserve_size};
  user_reserve_size = 5000;
  master_reserve_size = 0;
  system_reserve_size = -1;
  ASSERT_TRUE(allocate_memory_reserves());
  ASSERT_NE(user_reserve, nullptr);
  EXPECT_GE(block_size(user_reserve), size_t(5000));
  EXPECT_EQ(master_reserve, nullptr);
  EXPECT_EQ(system_reserve, nullptr);
  free_block(user_reserve);
  user_reserve = nullptr;
  user_reserve_size = saved[0];
  master_reserve_size = saved[1];
  system_reserve_size = saved[2];
}

TEST(DriverEfuns, QueryMudPortAnswersThePort) {
  int32_t saved = mud_port;
  mud_port = 4242;
  svalue port = query_mud_port();
  EXPECT_EQ(port.type, T_NUMBER);
  EXPECT_EQ(port.u.number, 4242);
  mud_port = saved;
}

}  // namespace
