#include "runtime/clock.h"

#include <atomic>

#include "runtime/clock_platform.h"

namespace {

constexpr uint64_t kNanosecondsPerMs = 1000000;

// Atomic because a test changes it while threads, its own or those left
// by an earlier test, read the clock.
std::atomic<MonotonicClock> testClock{nullptr};

// Zero until static construction has run: a reading before that counts
// from the system's start.
const uint64_t programStart = MonotonicNanoseconds();

}  // namespace

uint64_t MonotonicNanoseconds() {
  const MonotonicClock clock = testClock.load(std::memory_order_acquire);
  if (clock != nullptr) return clock();
  uint64_t now = 0;
  return ReadSystemMonotonicClock(&now) ? now : 0;
}

uint64_t MonotonicMicroseconds() { return MonotonicNanoseconds() / 1000; }

uint64_t MonotonicMilliseconds() {
  return MonotonicNanoseconds() / kNanosecondsPerMs;
}

uint32_t ElapsedMilliseconds() {
  return static_cast<uint32_t>((MonotonicNanoseconds() - programStart) /
                               kNanosecondsPerMs);
}

void SetMonotonicClockForTest(MonotonicClock clock) {
  testClock.store(clock, std::memory_order_release);
}
