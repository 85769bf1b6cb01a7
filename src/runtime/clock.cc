#include "runtime/clock.h"

#include <atomic>

#include "runtime/clock_platform.h"

namespace {

uint64_t StartValue() {
  uint64_t value = 0;
  return ReadClockCounter(&value) ? value : 0;
}

// Zero until static construction has run; a reading before that takes the
// system's own count. Atomic because tests change them while helper
// threads of earlier tests may still be reading the clock.
std::atomic<uint64_t> countsPerMs{ClockCountsPerMs()};
std::atomic<uint64_t> startValue{StartValue()};

}  // namespace

uint32_t ElapsedMilliseconds() {
  uint64_t start = startValue.load(std::memory_order_relaxed);
  uint64_t perMs = countsPerMs.load(std::memory_order_relaxed);
  if (start == 0 || perMs == 0) return TickMilliseconds();
  uint64_t now = 0;
  if (!ReadClockCounter(&now)) return 0;
  // Unsigned 64-bit subtraction: a start value above `now` (set by a test
  // to reach the wrap early) still gives the intended distance.
  return static_cast<uint32_t>((now - start) / perMs);
}

TClockBase GetClockBase() {
  return TClockBase{countsPerMs.load(std::memory_order_relaxed),
                    startValue.load(std::memory_order_relaxed)};
}

void SetClockBase(const TClockBase& base) {
  countsPerMs.store(base.countsPerMs, std::memory_order_relaxed);
  startValue.store(base.start, std::memory_order_relaxed);
}
