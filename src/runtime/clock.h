#pragma once

#include <cstdint>

// The process's millisecond clock. Readings are meant for differences taken
// in unsigned 32-bit arithmetic, which stay right across the wrap of the
// 32 bits (about every 49.7 days).

// Milliseconds since the clock's base values were taken (at static
// construction), cut to the low 32 bits. Without base values: the system's
// own monotonic millisecond count. 0 when the counter cannot be read.
uint32_t ElapsedMilliseconds();

// The system's monotonic millisecond count (since the system started), cut
// to the low 32 bits; 0 when it cannot be read. Unlike ElapsedMilliseconds,
// which starts near 0 in every process, it differs from one short-lived
// process to the next, so it can seed a per-request random choice.
uint32_t TickMilliseconds();

// Blocks the calling thread for about `milliseconds`.
void SleepMilliseconds(uint32_t milliseconds);

// The two base values of the clock: counter counts per millisecond and the
// counter's value at the start. Either 0 means "no counter".
struct TClockBase {
  uint64_t countsPerMs;
  uint64_t start;
};

TClockBase GetClockBase();
// Replaces the base values; tests use it to put the clock just before the
// 32-bit wrap. REQUIRES: no other thread reads the clock across the change
// in a way that needs it to stay monotonic.
void SetClockBase(const TClockBase& base);
