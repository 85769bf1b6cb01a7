#include "runtime/t_read_write_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testing/wait.h"

namespace {

// How long a blocked thread is watched to see that it stays blocked.
constexpr int kStaysOutMs = 300;

// A thread that takes the lock for reading or writing, records that it got
// in, and leaves when told to.
class Holder {
 public:
  Holder(TReadWriteLock& lock, bool write) : lock_(lock), write_(write) {
    thread_ = std::thread([this] {
      bool ok = write_ ? lock_.AcquireWrite() : lock_.AcquireRead();
      acquired_ = ok;
      inside_ = true;
      while (!leave_) SleepMs(1);
      if (ok) released_ = write_ ? lock_.ReleaseWrite() : lock_.ReleaseRead();
    });
  }
  ~Holder() { Leave(); }

  bool inside() const { return inside_; }
  bool acquired() const { return acquired_; }
  // Tells the holder to release the lock once it has it; does not wait.
  void AskToLeave() { leave_ = true; }
  // Asks the holder to release the lock and waits until it has.
  bool Leave() {
    leave_ = true;
    if (thread_.joinable()) thread_.join();
    return released_;
  }

 private:
  TReadWriteLock& lock_;
  bool write_;
  std::thread thread_;
  std::atomic<bool> inside_{false};
  std::atomic<bool> acquired_{false};
  std::atomic<bool> leave_{false};
  bool released_ = false;
};

class TReadWriteLockTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lock_.CreateEvents()); }
  // Even after a failed check every holder gets out: all are asked to leave
  // first, so whoever is inside lets the waiting ones through.
  void TearDown() override {
    for (auto& holder : holders_) holder->AskToLeave();
    holders_.clear();
  }

  Holder& Start(bool write) {
    holders_.push_back(std::make_unique<Holder>(lock_, write));
    return *holders_.back();
  }

  TReadWriteLock lock_;
  std::vector<std::unique_ptr<Holder>> holders_;
};

TEST_F(TReadWriteLockTest, ReadersShareTheLock) {
  Holder& first = Start(false);
  Holder& second = Start(false);
  EXPECT_TRUE(WaitUntil([&] { return first.inside() && second.inside(); }));
  EXPECT_EQ(2, lock_.Readers());
  EXPECT_TRUE(first.Leave());
  EXPECT_TRUE(second.Leave());
  EXPECT_EQ(0, lock_.Readers());
}

TEST_F(TReadWriteLockTest, ReaderArrivingWhileWriterWaitsWaitsForTheWriter) {
  Holder& reader = Start(false);
  ASSERT_TRUE(WaitUntil([&] { return reader.inside(); }));
  Holder& writer = Start(true);
  ASSERT_TRUE(WaitUntil([&] { return lock_.Writers() == 1; }));
  Holder& lateReader = Start(false);
  SleepMs(kStaysOutMs);
  EXPECT_FALSE(writer.inside());
  EXPECT_FALSE(lateReader.inside()) << "a new reader passed a waiting writer";
  EXPECT_EQ(1, lock_.Readers());

  EXPECT_TRUE(reader.Leave());
  EXPECT_TRUE(WaitUntil([&] { return writer.inside(); }));
  SleepMs(kStaysOutMs);
  EXPECT_FALSE(lateReader.inside()) << "a reader got in beside the writer";

  EXPECT_TRUE(writer.Leave());
  EXPECT_TRUE(WaitUntil([&] { return lateReader.inside(); }));
  EXPECT_TRUE(lateReader.acquired());
  EXPECT_TRUE(lateReader.Leave());
}

TEST_F(TReadWriteLockTest, SecondWriterGetsInAfterFirstAndReadersAfterBoth) {
  Holder& first = Start(true);
  ASSERT_TRUE(WaitUntil([&] { return first.inside(); }));
  Holder& second = Start(true);
  ASSERT_TRUE(WaitUntil([&] { return lock_.Writers() == 2; }));
  Holder& reader = Start(false);
  SleepMs(kStaysOutMs);
  EXPECT_FALSE(second.inside()) << "two writers inside at once";
  EXPECT_FALSE(reader.inside());

  EXPECT_TRUE(first.Leave());
  EXPECT_TRUE(WaitUntil([&] { return second.inside(); }));
  SleepMs(kStaysOutMs);
  EXPECT_FALSE(reader.inside()) << "a reader got in beside the second writer";

  EXPECT_TRUE(second.Leave());
  EXPECT_TRUE(WaitUntil([&] { return reader.inside(); }));
  EXPECT_TRUE(reader.Leave());
  EXPECT_EQ(0, lock_.Writers());
}

TEST_F(TReadWriteLockTest, ReleaseWithoutHolderGivesFalseAndChangesNothing) {
  // With nobody inside.
  EXPECT_FALSE(lock_.ReleaseRead());
  EXPECT_FALSE(lock_.ReleaseWrite());
  EXPECT_EQ(0, lock_.Readers());
  EXPECT_EQ(0, lock_.Writers());

  // A stray release of the other kind while a reader or a writer is inside
  // must not let a waiting writer in beside it.
  for (bool firstWrites : {false, true}) {
    SCOPED_TRACE(firstWrites ? "writer inside" : "reader inside");
    Holder& first = Start(firstWrites);
    ASSERT_TRUE(WaitUntil([&] { return first.inside(); }));
    EXPECT_FALSE(firstWrites ? lock_.ReleaseRead() : lock_.ReleaseWrite());
    Holder& writer = Start(true);
    const int writersWaitingOrInside = firstWrites ? 2 : 1;
    ASSERT_TRUE(
        WaitUntil([&] { return lock_.Writers() == writersWaitingOrInside; }));
    SleepMs(kStaysOutMs);
    EXPECT_FALSE(writer.inside()) << "a writer got in beside the first holder";
    EXPECT_TRUE(first.Leave());
    EXPECT_TRUE(WaitUntil([&] { return writer.inside(); }));
    EXPECT_TRUE(writer.Leave());
  }
}

TEST(TReadWriteLock, WriterFailsWithoutEvents) {
  TReadWriteLock lock;
  EXPECT_FALSE(lock.AcquireWrite());
  ASSERT_TRUE(lock.CreateEvents());
  lock.Destroy();
  EXPECT_EQ(0, lock.Writers());
  EXPECT_FALSE(lock.AcquireWrite());
}

TEST(TReadWriteLock, WorksAgainAfterDestroyAndCreate) {
  // A front end started twice in one process destroys the lock and creates
  // it again: its counts must be guarded again (ThreadSanitizer sees a race
  // here otherwise), and readers and writers must still balance.
  TReadWriteLock lock;
  ASSERT_TRUE(lock.CreateEvents());
  lock.Destroy();
  ASSERT_TRUE(lock.CreateEvents());
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&lock, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0) {
          if (lock.AcquireWrite()) lock.ReleaseWrite();
        } else if (lock.AcquireRead()) {
          lock.ReleaseRead();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, lock.Readers());
  EXPECT_EQ(0, lock.Writers());
  lock.Destroy();
}

}  // namespace
