/*
 * Tests TEvent through its public calls alone: the initial state and reset kind as zero-time waits
 * see them, Set and Reset of a manual event, a timed wait running out, an unbounded wait ended
 * from another thread, how many of three blocked waiters each Set lets through, and the failures
 * of an event with no handle. Wait(0) serves as a probe throughout because it never blocks: it
 * gives kWaitSet or kWaitTimeout at once.
 */
#include "runtime/t_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/wait.h"

namespace {

TEST(TEvent, InitialStateAndResetKind) {
  struct Case {
    bool manual;
    bool initiallySet;
    int firstWait;
    int secondWait;
  };
  // For an automatic event that starts set, the first Wait(0) takes the flag and clears it, so the
  // second one times out.
  const Case kCases[] = {
      {true, true, kWaitSet, kWaitSet},       // manual: stays set
      {false, true, kWaitSet, kWaitTimeout},  // auto: the wait resets it
      {true, false, kWaitTimeout, kWaitTimeout},
      {false, false, kWaitTimeout, kWaitTimeout},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "manual " << c.manual << " set " << c.initiallySet);
    TEvent event;
    event.Configure(c.manual, c.initiallySet);
    ASSERT_TRUE(event.Create());
    EXPECT_EQ(c.firstWait, event.Wait(0));
    EXPECT_EQ(c.secondWait, event.Wait(0));
  }
}

TEST(TEvent, SetAndResetOfManualEvent) {
  TEvent event;
  event.Configure(true, false);
  ASSERT_TRUE(event.Create());
  EXPECT_TRUE(event.Set());
  EXPECT_EQ(kWaitSet, event.Wait(0));
  // A manual event stays set after the Wait(0) above, so even an unbounded wait returns at once.
  EXPECT_EQ(kWaitSet, event.Wait(kWaitForever));
  EXPECT_TRUE(event.Reset());
  EXPECT_EQ(kWaitTimeout, event.Wait(0));
}

TEST(TEvent, TimedWaitRunsOutAfterItsTime) {
  TEvent event;
  event.Configure(true, false);
  ASSERT_TRUE(event.Create());
  int64_t t0 = NowMs();
  EXPECT_EQ(kWaitTimeout, event.Wait(150));
  int64_t took = NowMs() - t0;
  // The lower bound leaves a few milliseconds of slack for clock granularity; the upper bound only
  // catches a wait that never ends.
  EXPECT_GE(took, 145);
  EXPECT_LT(took, 5000);
}

TEST(TEvent, WaitWithoutLimitEndsWhenAnotherThreadSets) {
  TEvent event;
  event.Configure(false, false);
  ASSERT_TRUE(event.Create());
  std::thread setter([&] {
    SleepMs(100);
    event.Set();
  });
  EXPECT_EQ(kWaitSet, event.Wait(kWaitForever));
  setter.join();
  // The automatic event was cleared by the wait that it released, so it is unset again.
  EXPECT_EQ(kWaitTimeout, event.Wait(0));
}

// Three threads wait on one event; `sets` calls of Set must release the
// number of waiters given by `releasedAfter`.
void WaitersReleasedBySets(bool manual, const int releasedAfter[3]) {
  TEvent event;
  event.Configure(manual, false);
  ASSERT_TRUE(event.Create());
  std::atomic<int> arrived{0};
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      ++arrived;
      // Only a wait that reports kWaitSet counts as a release.
      if (event.Wait(kWaitForever) == kWaitSet) ++released;
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return arrived == 3; }));
  SleepMs(100);  // let all three reach their wait
  for (int set = 0; set < 3; ++set) {
    SCOPED_TRACE(testing::Message() << "after Set number " << set + 1);
    int before = released;
    event.Set();
    // When this Set should release nobody new (a manual event after its first Set), there is
    // nothing to wait for, and only the pause below checks that the count stays put.
    if (releasedAfter[set] > before) {
      EXPECT_TRUE(
          WaitUntil([&] { return released.load() >= releasedAfter[set]; }));
    }
    SleepMs(200);  // a second release, if any, would show by now
    EXPECT_EQ(releasedAfter[set], released.load());
  }
  // The joins cannot hang: in both cases all three waiters have been released by the third Set.
  for (std::thread& t : waiters) t.join();
}

TEST(TEvent, AutoResetReleasesExactlyOneWaiterPerSet) {
  const int kReleased[3] = {1, 2, 3};
  WaitersReleasedBySets(false, kReleased);
}

TEST(TEvent, ManualResetReleasesEveryWaiter) {
  const int kReleased[3] = {3, 3, 3};
  WaitersReleasedBySets(true, kReleased);
}

TEST(TEvent, EventWithoutHandleFails) {
  TEvent event;
  event.Configure(true, true);
  // Without a handle even an unbounded wait fails at once instead of blocking.
  EXPECT_EQ(kWaitFailed, event.Wait(0));
  EXPECT_EQ(kWaitFailed, event.Wait(kWaitForever));
  EXPECT_FALSE(event.Set());
  EXPECT_FALSE(event.Reset());
  // Close without a handle does nothing and still reports true.
  EXPECT_TRUE(event.Close());
  ASSERT_TRUE(event.Create());
  EXPECT_FALSE(event.Create());  // already created: left as it is
  // The event was configured to start set, so the created event passes a zero-time wait.
  EXPECT_EQ(kWaitSet, event.Wait(0));
  EXPECT_TRUE(event.Close());
  EXPECT_EQ(kWaitFailed, event.Wait(0));
}

}  // namespace
