/*
 * Tests TLock's re-entrancy and result codes: TryEnter from another thread sees a held lock as
 * busy, the holder may enter again, the lock is free only after its last Leave, and a lock without
 * a section answers 1 to every call.
 */
#include "runtime/t_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/wait.h"

namespace {

// TryEnter's result on another thread; the lock is left again there when it
// was taken.
int TryEnterElsewhere(TLock& lock) {
  int result = -1;
  // The probe must run on another thread: on the holding thread a re-entrant lock always succeeds.
  std::thread other([&] {
    result = lock.TryEnter();
    if (result == 0) lock.Leave();
  });
  other.join();
  return result;
}

TEST(TLock, TryEnterOnLockHeldByAnotherThreadGivesOne) {
  TLock lock;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    ASSERT_EQ(0, lock.Enter());
    held = true;
    while (!release) SleepMs(1);
    lock.Leave();
  });
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
  int busy = lock.TryEnter();
  release = true;
  holder.join();
  EXPECT_EQ(1, busy);
  // Once the holder has left, this thread can take the lock.
  EXPECT_EQ(0, lock.TryEnter());
  EXPECT_EQ(0, lock.Leave());
}

TEST(TLock, ReentrantForHolderAndFreeOnlyAfterLastLeave) {
  TLock lock;
  ASSERT_EQ(0, lock.Enter());
  EXPECT_EQ(0, lock.Enter());
  EXPECT_EQ(0, lock.TryEnter());  // the holder may take it again
  EXPECT_EQ(0, lock.Leave());
  EXPECT_EQ(0, lock.Leave());
  // Three entries (two Enter, one TryEnter) and two Leaves leave one level held.
  EXPECT_EQ(1, TryEnterElsewhere(lock));  // still held once
  EXPECT_EQ(0, lock.Leave());
  EXPECT_EQ(0, TryEnterElsewhere(lock));
}

TEST(TLock, UnsupportedKindLeavesNoSection) {
  TLock lock(1);
  EXPECT_EQ(1, lock.Enter());
  EXPECT_EQ(1, lock.TryEnter());
  EXPECT_EQ(1, lock.Leave());
  EXPECT_EQ(1, lock.Destroy());
  // Init(7) gives 2 and makes nothing; Init(0) then creates the section.
  EXPECT_EQ(2, lock.Init(7));
  EXPECT_EQ(0, lock.Init(0));
  EXPECT_EQ(0, lock.Enter());
  EXPECT_EQ(0, lock.Leave());
}

TEST(TLock, DestroyedLockDoesNothing) {
  TLock lock;
  // The first Destroy frees the section, the second finds none.
  EXPECT_EQ(0, lock.Destroy());
  EXPECT_EQ(1, lock.Destroy());
  EXPECT_EQ(1, lock.Enter());
  EXPECT_EQ(1, lock.TryEnter());
  EXPECT_EQ(1, lock.Leave());
}

}  // namespace
