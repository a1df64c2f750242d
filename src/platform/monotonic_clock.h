// Elapsed time on CLOCK_MONOTONIC, which never jumps when the operator or
// NTP sets the calendar clock: the heart beat countdown and every
// "how long did this take" measurement of the driver use it.
#pragma once

#include <cstdint>

// Nanoseconds since an arbitrary fixed point; never 0, so 0 can mean "unset".
int64_t monotonic_nanoseconds();

// Milliseconds since *mark (0 when the mark was never set), and the mark
// moves to now.
int64_t elapsed_milliseconds(int64_t* mark);
// The same in nanoseconds.
int64_t elapsed_nanoseconds(int64_t* mark);
