#include <errno.h>
#include <time.h>

#include <atomic>

#include "runtime/clock.h"

namespace {

// CLOCK_MONOTONIC in nanoseconds stands in for the high-resolution counter:
// it never jumps with the wall clock and cannot be stopped.
constexpr uint64_t kCountsPerMs = 1000000;

bool ReadCounter(uint64_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *out = static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

uint64_t StartValue() {
  uint64_t value = 0;
  return ReadCounter(&value) ? value : 0;
}

// Zero until static construction has run; a reading before that takes the
// no-counter path. Atomic because tests change them while helper threads
// of earlier tests may still be reading the clock.
std::atomic<uint64_t> countsPerMs{kCountsPerMs};
std::atomic<uint64_t> startValue{StartValue()};

}  // namespace

uint32_t ElapsedMilliseconds() {
  uint64_t start = startValue.load(std::memory_order_relaxed);
  uint64_t perMs = countsPerMs.load(std::memory_order_relaxed);
  uint64_t now = 0;
  if (!ReadCounter(&now)) return 0;
  if (start == 0 || perMs == 0) {
    return static_cast<uint32_t>(now / kCountsPerMs);
  }
  // Unsigned 64-bit subtraction: a start value above `now` (set by a test
  // to reach the wrap early) still gives the intended distance.
  return static_cast<uint32_t>((now - start) / perMs);
}

uint32_t TickMilliseconds() {
  uint64_t now = 0;
  if (!ReadCounter(&now)) return 0;
  return static_cast<uint32_t>(now / kCountsPerMs);
}

void SleepMilliseconds(uint32_t milliseconds) {
  struct timespec rest;
  rest.tv_sec = milliseconds / 1000;
  rest.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // A signal cuts nanosleep short; sleep what is left.
  while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
  }
}

TClockBase GetClockBase() {
  return TClockBase{countsPerMs.load(std::memory_order_relaxed),
                    startValue.load(std::memory_order_relaxed)};
}

void SetClockBase(const TClockBase& base) {
  countsPerMs.store(base.countsPerMs, std::memory_order_relaxed);
  startValue.store(base.start, std::memory_order_relaxed);
}
