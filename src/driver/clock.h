// The driver's clock: `driver_time` in whole seconds, never running
// backward, and the decay factors the load averages use for the first
// seconds between two updates.
#pragma once

#include <cstdint>

// Seconds of the calendar clock as last read by read_driver_clock. Kept in
// 64 bits here; Vesk code receives it as a 32-bit number.
extern int64_t driver_time;

// Reads the calendar clock (CLOCK_REALTIME). A reading earlier than the
// last one is logged as a time anomaly and the last reading is returned
// instead, so the result never decreases.
int64_t read_driver_clock();

// driver_time as Vesk code and the 32-bit time fields of records see it:
// the low 32 bits, so the world keeps running past 2038 instead of
// freezing at the largest 32-bit value.
inline int32_t driver_time_32() { return int32_t(uint32_t(uint64_t(driver_time))); }
// Seconds from the 32-bit stamp `then` (a time_of_ref, next_reset, ...) to
// driver_time, computed with wrap-around so it stays right across the wrap.
inline int32_t seconds_since(int32_t then) { return int32_t(uint32_t(driver_time_32()) - uint32_t(then)); }

// decay_table[i] = exp(-i / 900.0) for i = 0..4, filled at start-up.
inline constexpr int decay_table_size = 5;
extern double decay_table[decay_table_size];
void fill_decay_table();
