#include <windows.h>

#include <atomic>

#include "runtime/clock.h"

namespace {

// The performance counter's frequency in counts per millisecond; 0 when
// the system has no such counter.
uint64_t CountsPerMs() {
  LARGE_INTEGER frequency;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) {
    return 0;
  }
  return static_cast<uint64_t>(frequency.QuadPart) / 1000;
}

bool ReadCounter(uint64_t* out) {
  LARGE_INTEGER counter;
  if (!QueryPerformanceCounter(&counter)) return false;
  *out = static_cast<uint64_t>(counter.QuadPart);
  return true;
}

uint64_t StartValue() {
  uint64_t value = 0;
  return ReadCounter(&value) ? value : 0;
}

// Zero until static construction has run; a reading before that takes the
// tick count. Atomic because tests change them while helper threads of
// earlier tests may still be reading the clock.
std::atomic<uint64_t> countsPerMs{CountsPerMs()};
std::atomic<uint64_t> startValue{StartValue()};

}  // namespace

uint32_t ElapsedMilliseconds() {
  uint64_t start = startValue.load(std::memory_order_relaxed);
  uint64_t perMs = countsPerMs.load(std::memory_order_relaxed);
  if (start == 0 || perMs == 0) return TickMilliseconds();
  uint64_t now = 0;
  if (!ReadCounter(&now)) return 0;
  // Unsigned 64-bit subtraction: a start value above `now` (set by a test
  // to reach the wrap early) still gives the intended distance.
  return static_cast<uint32_t>((now - start) / perMs);
}

uint32_t TickMilliseconds() { return GetTickCount(); }

void SleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }

TClockBase GetClockBase() {
  return TClockBase{countsPerMs.load(std::memory_order_relaxed),
                    startValue.load(std::memory_order_relaxed)};
}

void SetClockBase(const TClockBase& base) {
  countsPerMs.store(base.countsPerMs, std::memory_order_relaxed);
  startValue.store(base.start, std::memory_order_relaxed);
}
