#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/clock_platform.h"
#include "runtime/t_thread.h"
#include "testing/wait.h"

namespace {

constexpr uint64_t kWrap = uint64_t{1} << 32;
constexpr uint64_t kNsPerMs = 1000000;

// The system's clock moved by shiftNs: it runs at the real pace, from
// wherever a test puts it.
std::atomic<uint64_t> shiftNs{0};
uint64_t ShiftedClock() {
  uint64_t now = 0;
  (void)ReadSystemMonotonicClock(&now);
  return now + shiftNs.load();
}

std::atomic<uint64_t> fixedNs{0};
uint64_t FixedClock() { return fixedNs.load(); }

// Each test reads the shifted clock, and the system's again afterwards.
class ClockTest : public testing::Test {
 protected:
  void SetUp() override {
    shiftNs = 0;
    SetMonotonicClockForTest(ShiftedClock);
  }
  void TearDown() override { SetMonotonicClockForTest(nullptr); }

  // Moves the clock so that ElapsedMilliseconds now reads about `reading`.
  void SetReading(uint64_t reading) {
    const uint64_t now = ElapsedMilliseconds();
    // Unsigned arithmetic: a move back wraps below zero and back again.
    shiftNs += (reading - now) * kNsPerMs;
  }
};

TEST_F(ClockTest, CountsMillisecondsFromProgramStart) {
  uint32_t t0 = ElapsedMilliseconds();
  EXPECT_LT(t0, 24u * 3600 * 1000) << "not counted from program start";
  SleepMilliseconds(200);
  uint32_t diff = ElapsedMilliseconds() - t0;
  EXPECT_GE(diff, 195u);
  EXPECT_LT(diff, 5000u);
}

TEST_F(ClockTest, DifferencesStayRightAcrossTheWrap) {
  SetReading(kWrap - 150);
  uint32_t t0 = ElapsedMilliseconds();
  EXPECT_GT(t0, kWrap - 1000);
  SleepMilliseconds(400);
  uint32_t t1 = ElapsedMilliseconds();
  EXPECT_LT(t1, 5000u) << "the reading did not wrap";
  uint32_t diff = t1 - t0;
  EXPECT_GE(diff, 395u);
  EXPECT_LT(diff, 5000u);
}

class Sleeper : public TThread {
 public:
  void OnNotify(uint32_t, bool) override {}
  int32_t Run() override {
    SleepFor(400);
    return 0;
  }
};

TEST_F(ClockTest, ThreadSleepsItsTimeAcrossTheWrap) {
  SetReading(kWrap - 200);
  Sleeper sleeper;
  int64_t t0 = NowMs();
  ASSERT_EQ(0, sleeper.Start(nullptr, nullptr));
  int waited = sleeper.WaitFor(10000);
  int64_t took = NowMs() - t0;
  if (waited != kWaitSet) {  // end a sleep that the wrap broke
    sleeper.SetStopFlag(true);
    sleeper.WaitFor(kWaitForever);
  }
  sleeper.Close();
  EXPECT_EQ(kWaitSet, waited);
  EXPECT_GE(took, 395);
  EXPECT_LT(took, 3000);
}

// std::chrono::steady_clock counts from the system's start as well
// (CLOCK_MONOTONIC, or on Windows the performance counter).
uint64_t SystemMilliseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// How far apart two readings are, either way round.
uint64_t Apart(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// The clock must not restart with the process: its readings are compared
// between processes (the marks of servers that are down), and they seed
// choices that have to differ between short-lived processes.
TEST(Clock, IsTheSystemsNotTheProcesss) {
  const uint64_t ms = MonotonicMilliseconds();
  EXPECT_LT(Apart(ms, SystemMilliseconds()), 1000u);
  EXPECT_LT(Apart(MonotonicMicroseconds() / 1000, ms), 1000u);
  EXPECT_LT(Apart(MonotonicNanoseconds() / kNsPerMs, ms), 1000u);
}

// One clock: the test's replaces every reading, on every thread, until it
// is taken away again.
TEST(Clock, TestClockReplacesEveryReading) {
  const uint32_t elapsed = ElapsedMilliseconds();
  fixedNs = MonotonicNanoseconds();
  SetMonotonicClockForTest(FixedClock);
  fixedNs += 5 * 60 * 1000 * kNsPerMs + 123456789;  // 5 min 123.456789 ms
  const uint64_t want = fixedNs.load();
  EXPECT_EQ(want, MonotonicNanoseconds());
  EXPECT_EQ(want / 1000, MonotonicMicroseconds());
  EXPECT_EQ(want / kNsPerMs, MonotonicMilliseconds());
  EXPECT_LT(Apart(ElapsedMilliseconds() - elapsed, 5 * 60 * 1000 + 123), 50u);
  uint64_t onThread = 0;
  std::thread reader([&onThread] { onThread = MonotonicNanoseconds(); });
  reader.join();
  EXPECT_EQ(want, onThread);
  SetMonotonicClockForTest(nullptr);
  EXPECT_LT(Apart(MonotonicMilliseconds(), SystemMilliseconds()), 1000u);
}

}  // namespace
