#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "runtime/t_thread.h"
#include "runtime/test_util.h"

namespace {

constexpr uint64_t kWrap = uint64_t{1} << 32;

// Restores the clock's base values after each test.
class ClockTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = GetClockBase(); }
  void TearDown() override { SetClockBase(saved_); }

  // Moves the clock so that it now reads about `reading` milliseconds.
  void SetReading(uint64_t reading) {
    TClockBase base = GetClockBase();
    uint64_t now = ElapsedMilliseconds();
    // Unsigned arithmetic: the start may wrap below zero.
    base.start = base.start + (now - reading) * base.countsPerMs;
    SetClockBase(base);
  }

  TClockBase saved_;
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
// (CLOCK_MONOTONIC, or on Windows the performance counter), cut to 32 bits.
uint32_t SystemMilliseconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// How far apart two 32-bit readings are, either way round. Windows' tick
// count advances in steps of about 16 ms, so it may lag the steady clock.
uint32_t Apart(uint32_t a, uint32_t b) { return std::min(a - b, b - a); }

TEST_F(ClockTest, WithoutBaseValuesReadsSystemMilliseconds) {
  SetClockBase(TClockBase{0, 0});
  EXPECT_LT(Apart(ElapsedMilliseconds(), SystemMilliseconds()), 1000u);
}

TEST_F(ClockTest, TickCountIsTheSystemsNotTheProcesss) {
  // The tick count must not restart with the process: it seeds choices that
  // have to differ between short-lived processes.
  EXPECT_LT(Apart(TickMilliseconds(), SystemMilliseconds()), 1000u);
  SetReading(5);  // the process clock reads about 5 ms
  EXPECT_LT(Apart(TickMilliseconds(), SystemMilliseconds()), 1000u);
}

}  // namespace
