#pragma once

#include <cstdint>

// The counter behind the process's millisecond clock; clock_posix.cc and
// clock_win32.cc hold its forms.

// Counts of the counter per millisecond; 0 when the system has no counter.
uint64_t ClockCountsPerMs();
// The counter's value now; false when it cannot be read.
bool ReadClockCounter(uint64_t* out);
