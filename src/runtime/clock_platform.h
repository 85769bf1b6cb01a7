#pragma once

#include <cstdint>

// The system side of the clock (clock_posix.cc, clock_win32.cc).

// The system's monotonic clock in nanoseconds since the system started;
// false when it cannot be read.
bool ReadSystemMonotonicClock(uint64_t* nanoseconds);
