#include "runtime/t_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/clock.h"
#include "testing/wait.h"

namespace {

// A plain thread object: TThread with its one pure virtual function given a
// body.
class PlainThread : public TThread {
 public:
  void OnNotify(uint32_t value, bool force) override {
    notified.push_back(value);
    forced.push_back(force);
  }
  void Hook1() override { ++throttled; }
  int32_t Run() override {
    ranRun = true;
    return 5;
  }

  std::vector<uint32_t> notified;
  std::vector<bool> forced;
  int throttled = 0;
  std::atomic<bool> ranRun{false};
};

// The body of a thread that waits until `release` is set and then records
// that it finished.
struct Gate {
  TEvent release;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};

  Gate() {
    release.Configure(true, false);
    EXPECT_TRUE(release.Create());
  }
  static int32_t Body(void* argument) {
    Gate* gate = static_cast<Gate*>(argument);
    gate->started = true;
    gate->release.Wait(kWaitForever);
    gate->done = true;
    return 0;
  }
};

TEST(TThread, StartOnStartedThreadGivesMinusSevenAndWorksAfterClose) {
  PlainThread thread;
  Gate gate;
  ASSERT_EQ(0, thread.Start(&Gate::Body, &gate));
  EXPECT_EQ(TThread::kStartAlreadyStarted, thread.Start(&Gate::Body, &gate));
  gate.release.Set();
  EXPECT_EQ(kWaitSet, thread.WaitFor(10000));
  // Finished but not closed: still counts as started.
  EXPECT_EQ(TThread::kStartAlreadyStarted, thread.Start(nullptr, nullptr));
  thread.Close();

  ASSERT_EQ(0, thread.Start(nullptr, nullptr));  // runs Run this time
  EXPECT_EQ(kWaitSet, thread.WaitFor(10000));
  EXPECT_TRUE(thread.ranRun);
  thread.Close();
}

TEST(TThread, WaitForOnNeverStartedThreadGivesOneAtOnce) {
  PlainThread thread;
  int64_t t0 = NowMs();
  EXPECT_EQ(kWaitFailed, thread.WaitFor(10000));
  EXPECT_LT(NowMs() - t0, 2000);
  thread.Close();  // nothing to close
  EXPECT_EQ(kWaitFailed, thread.WaitFor(0));
}

TEST(TThread, WaitForTimesOutWhileBodyRuns) {
  PlainThread thread;
  Gate gate;
  ASSERT_EQ(0, thread.Start(&Gate::Body, &gate));
  int64_t t0 = NowMs();
  EXPECT_EQ(kWaitTimeout, thread.WaitFor(100));
  EXPECT_GE(NowMs() - t0, 95);
  gate.release.Set();
  EXPECT_EQ(kWaitSet, thread.WaitFor(10000));
  EXPECT_TRUE(gate.done);
  thread.Close();
}

TEST(TThread, CloseNeitherWaitsForNorEndsARunningThread) {
  PlainThread thread;
  Gate gate;
  ASSERT_EQ(0, thread.Start(&Gate::Body, &gate));
  ASSERT_TRUE(WaitUntil([&] { return gate.started.load(); }));
  int64_t t0 = NowMs();
  thread.Close();
  EXPECT_LT(NowMs() - t0, 2000);
  EXPECT_FALSE(gate.done);
  gate.release.Set();
  // The closed thread runs to its end; WaitFor still waits for its body but
  // reports 1, having no thread to wait for.
  EXPECT_EQ(kWaitFailed, thread.WaitFor(10000));
  EXPECT_TRUE(gate.done);
}

TEST(TThread, StopRequestedByFlagOrEvent) {
  enum EventState { kNone, kUnset, kSet, kNotCreated };
  struct Case {
    bool flag;
    EventState event;
    bool stop;
  };
  const Case kCases[] = {
      {false, kNone, false},  {true, kNone, true},
      {false, kUnset, false}, {false, kSet, true},
      {true, kUnset, true},   {false, kNotCreated, true},  // failed wait
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "flag " << c.flag << " event " << c.event);
    PlainThread thread;
    TEvent event;
    event.Configure(true, c.event == kSet);
    if (c.event == kUnset || c.event == kSet) {
      ASSERT_TRUE(event.Create());
    }
    if (c.event != kNone) thread.SetStopEvent(&event);
    thread.SetStopFlag(c.flag);
    EXPECT_EQ(c.stop, thread.StopRequested());
    if (c.event == kSet) {
      EXPECT_TRUE(thread.StopRequested());  // testing leaves the event set
    }
  }
}

TEST(TThread, SleepForTakesItsTimeInHundredMillisecondSteps) {
  struct Case {
    uint32_t ms;
    bool stop;
    int64_t atLeast;
    int64_t below;
  };
  const Case kCases[] = {
      {0, false, 0, 50},        // returns at once
      {250, false, 245, 1500},  // ends within a step after the time
      {5000, true, 0, 50},      // a stop already asked for ends it at once
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ms);
    PlainThread thread;
    thread.SetStopFlag(c.stop);
    int64_t t0 = NowMs();
    thread.SleepFor(c.ms);
    int64_t took = NowMs() - t0;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

struct StopLater {
  PlainThread* thread;
  static int32_t Body(void* argument) {
    static_cast<StopLater*>(argument)->thread->SleepFor(60000);
    return 0;
  }
};

TEST(TThread, StopFlagCutsSleepShortWithinAStep) {
  PlainThread sleeper;
  StopLater body{&sleeper};
  ASSERT_EQ(0, sleeper.Start(&StopLater::Body, &body));
  SleepMs(150);
  int64_t t0 = NowMs();
  sleeper.SetStopFlag(true);
  EXPECT_EQ(kWaitSet, sleeper.WaitFor(10000));
  EXPECT_LT(NowMs() - t0, 1000);
  sleeper.Close();
}

TEST(TThread, NotifyThrottlesWithinMinimumInterval) {
  // A last call stamped 0 counts as no call at all; a fresh test process can
  // still read 0 on its clock.
  while (ElapsedMilliseconds() == 0) SleepMilliseconds(1);
  PlainThread thread;
  const uint32_t kValue = 42;
  thread.Notify(&kValue, false);  // no earlier call: delivered
  thread.Notify(nullptr, false);  // interval 0: never throttled
  EXPECT_EQ((std::vector<uint32_t>{42, 0}), thread.notified);
  EXPECT_EQ(0, thread.throttled);

  thread.SetMinNotifyInterval(60000);
  thread.Notify(&kValue, false);  // within the interval
  EXPECT_EQ(1, thread.throttled);
  EXPECT_EQ(2u, thread.notified.size());
  thread.Notify(&kValue, true);  // force passes
  EXPECT_EQ(1, thread.throttled);
  ASSERT_EQ(3u, thread.notified.size());
  EXPECT_TRUE(thread.forced[2]);
}

// Records the start time of every callback, spends `busyMs` in each and
// asks to stop after `calls` calls.
struct Ticker {
  int busyMs;
  int calls;
  std::mutex mutex;
  std::vector<int64_t> starts;  // guarded by mutex

  static bool Tick(void* argument) {
    Ticker* self = static_cast<Ticker*>(argument);
    size_t count;
    {
      std::lock_guard<std::mutex> guard(self->mutex);
      self->starts.push_back(NowMs());
      count = self->starts.size();
    }
    SleepMs(self->busyMs);
    return static_cast<int>(count) >= self->calls;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex);
    return starts.size();
  }
};

TEST(TPeriodicThread, PeriodRunsFromStartToStart) {
  struct Case {
    uint32_t periodMs;
    int busyMs;
    int64_t minGap;
    int64_t maxGap;
  };
  const Case kCases[] = {
      // A 400 ms call within a 600 ms period: the next call starts 600 ms
      // (plus at most one 100 ms step) after the last one started, not
      // 600 ms after it ended.
      {600, 400, 590, 950},
      // A call longer than the period is followed by the next at once, not
      // after another period.
      {300, 500, 495, 750},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.periodMs);
    TPeriodicThread thread;
    Ticker ticker{c.busyMs, 4, {}, {}};
    thread.SetPeriod(c.periodMs);
    thread.SetCallback(&Ticker::Tick, &ticker);
    int64_t t0 = NowMs();
    ASSERT_EQ(0, thread.Start(nullptr, nullptr));
    EXPECT_EQ(kWaitSet, thread.WaitFor(30000));
    thread.Close();
    ASSERT_EQ(4u, ticker.starts.size());
    EXPECT_LT(ticker.starts[0] - t0, 500);  // the first call comes at once
    for (size_t i = 1; i < ticker.starts.size(); ++i) {
      int64_t gap = ticker.starts[i] - ticker.starts[i - 1];
      EXPECT_GE(gap, c.minGap) << "call " << i;
      EXPECT_LT(gap, c.maxGap) << "call " << i;
    }
  }
}

TEST(TPeriodicThread, StopFlagEndsLoopWithinAboutAStep) {
  TPeriodicThread thread;
  Ticker ticker{0, 1000000, {}, {}};
  thread.SetPeriod(60000);
  thread.SetCallback(&Ticker::Tick, &ticker);
  ASSERT_EQ(0, thread.Start(nullptr, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return ticker.Count() == 1; }));
  SleepMs(150);
  int64_t t0 = NowMs();
  thread.SetStopFlag(true);
  EXPECT_EQ(kWaitSet, thread.WaitFor(10000));
  EXPECT_LT(NowMs() - t0, 1000);
  EXPECT_EQ(1u, ticker.Count());
  thread.Close();
}

TEST(TPeriodicThread, StopAskedBeforeStartMakesNoCall) {
  TPeriodicThread thread;
  Ticker ticker{0, 1000000, {}, {}};
  thread.SetPeriod(10);
  thread.SetCallback(&Ticker::Tick, &ticker);
  thread.SetStopFlag(true);
  ASSERT_EQ(0, thread.Start(nullptr, nullptr));
  EXPECT_EQ(kWaitSet, thread.WaitFor(10000));
  EXPECT_EQ(0u, ticker.Count());
  thread.Close();
}

TEST(TPeriodicThread, NoCallbackEndsWithMinusOne) {
  TPeriodicThread thread;
  EXPECT_EQ(-1, thread.Run());
}

}  // namespace
