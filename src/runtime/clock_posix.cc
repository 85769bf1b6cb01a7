/*
 * Reads CLOCK_MONOTONIC as whole nanoseconds, and sleeps with nanosleep, resuming after each
 * signal until the full time has passed.
 */
#include <errno.h>
#include <time.h>

#include "runtime/clock.h"
#include "runtime/clock_platform.h"

bool ReadSystemMonotonicClock(uint64_t* nanoseconds) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *nanoseconds = static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
                 static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

void SleepMilliseconds(uint32_t milliseconds) {
  struct timespec rest;
  rest.tv_sec = milliseconds / 1000;
  // For 2500 ms this gives 2 seconds and 500000000 nanoseconds.
  rest.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // A signal cuts nanosleep short; sleep what is left.
  while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
  }
}
