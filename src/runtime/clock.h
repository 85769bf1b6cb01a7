#pragma once

#include <cstdint>

// The program's one clock: the system's monotonic clock (CLOCK_MONOTONIC;
// on Windows the performance counter), counted from the system's start. It
// never jumps with the wall clock, and every process of the host reads the
// same count at the same moment, so readings can be compared between
// processes. Every time-out, deadline and age of the program reads it, in
// the unit it needs.

// Nanoseconds since the system started; 0 when the clock cannot be read.
uint64_t MonotonicNanoseconds();
// The same clock in microseconds and in milliseconds.
uint64_t MonotonicMicroseconds();
uint64_t MonotonicMilliseconds();

// Milliseconds since the program started (the clock's reading at static
// construction), cut to the low 32 bits: meant for differences taken in
// unsigned 32-bit arithmetic, which stay right across the wrap of the 32
// bits (about every 49.7 days). A reading taken before static construction
// counts from the system's start.
uint32_t ElapsedMilliseconds();

// Blocks the calling thread for about `milliseconds`.
void SleepMilliseconds(uint32_t milliseconds);

// For tests: every reading of the clock above, on every thread, becomes
// clock()'s nanoseconds; null gives the system's clock back. clock must be
// safe to call from any thread.
using MonotonicClock = uint64_t (*)();
void SetMonotonicClockForTest(MonotonicClock clock);
