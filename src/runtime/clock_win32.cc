#include <windows.h>

#include "runtime/clock.h"
#include "runtime/clock_platform.h"

// The performance counter, which counts from the system's start on every
// processor alike; the tick count where there is none.

bool ReadSystemMonotonicClock(uint64_t* nanoseconds) {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 ||
      !QueryPerformanceCounter(&counter) || counter.QuadPart < 0) {
    *nanoseconds = GetTickCount64() * 1000000u;
    return true;
  }
  // Whole seconds and the rest apart: the count times 10^9 would overflow
  // 64 bits after half an hour at a 10 MHz frequency.
  const uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
  const uint64_t count = static_cast<uint64_t>(counter.QuadPart);
  *nanoseconds = count / perSecond * 1000000000u +
                 count % perSecond * 1000000000u / perSecond;
  return true;
}

void SleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }
