#include <windows.h>

#include "runtime/clock.h"
#include "runtime/clock_platform.h"

// The performance counter; the tick count when there is none.

uint64_t ClockCountsPerMs() {
  LARGE_INTEGER frequency;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) {
    return 0;
  }
  return static_cast<uint64_t>(frequency.QuadPart) / 1000;
}

bool ReadClockCounter(uint64_t* out) {
  LARGE_INTEGER counter;
  if (!QueryPerformanceCounter(&counter)) return false;
  *out = static_cast<uint64_t>(counter.QuadPart);
  return true;
}

uint32_t TickMilliseconds() { return GetTickCount(); }

void SleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }
