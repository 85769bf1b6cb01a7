#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

// Waiting and timing in tests, on the steady clock.

// Polls `done` every 5 ms until it is true or `timeoutMs` has passed;
// returns its last value.
template <typename Predicate>
bool WaitUntil(Predicate done, int timeoutMs = 10000) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Milliseconds on the steady clock, independent of the clock under test.
inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
