#include <errno.h>
#include <time.h>

#include "runtime/clock.h"
#include "runtime/clock_platform.h"

namespace {

// CLOCK_MONOTONIC in nanoseconds stands in for the high-resolution counter:
// it never jumps with the wall clock and cannot be stopped.
constexpr uint64_t kCountsPerMs = 1000000;

}  // namespace

uint64_t ClockCountsPerMs() { return kCountsPerMs; }

bool ReadClockCounter(uint64_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *out = static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

uint32_t TickMilliseconds() {
  uint64_t now = 0;
  if (!ReadClockCounter(&now)) return 0;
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
