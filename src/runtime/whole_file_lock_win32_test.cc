#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/whole_file_lock.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Windows locks belong to the handle they were taken through, so a second
// handle of this process is refused as another process's would be: the
// tests hold the locks of "another process" on threads with handles of
// their own. A lock is always probed by asking for another lock, never by
// reading: Windows refuses a read inside another handle's exclusive range,
// Wine does not.

namespace {

int OpenFile(const std::string& path) {
  return _open(path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY,
               _S_IREAD | _S_IWRITE);
}

// A file in a directory of its own, removed after the test.
class WholeFileLockTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("clients.ini");
    int fd = Open();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, _write(fd, "hello", 5));
    _close(fd);
  }

  int Open() { return OpenFile(path_); }

  TempDir dir_;
  std::string path_;
};

// Asks for a lock through a handle of its own on another thread, then lets
// go of it at once. The thread is joined on destruction.
class LockElsewhere {
 public:
  LockElsewhere(const std::string& path, bool exclusive)
      : thread_([this, path, exclusive] {
          int fd = OpenFile(path);
          asked_ = true;
          granted_ = LockWholeFile(fd, exclusive);
          if (granted_) UnlockWholeFile(fd);
          _close(fd);
          done_ = true;
        }) {}
  ~LockElsewhere() { thread_.join(); }

  bool WaitAsked() {
    return WaitUntil([this] { return asked_.load(); });
  }
  // Whether the request has been answered within timeoutMs.
  bool Answered(int timeoutMs) {
    return WaitUntil([this] { return done_.load(); }, timeoutMs);
  }
  bool granted() const { return granted_; }

 private:
  std::atomic<bool> asked_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> granted_{false};
  std::thread thread_;
};

TEST_F(WholeFileLockTest, LockThroughAnotherHandleWaitsUnlessBothShare) {
  struct Case {
    bool heldExclusive;
    bool askedExclusive;
    bool waits;
  };
  const Case kCases[] = {
      {false, false, false},
      {false, true, true},
      {true, false, true},
      {true, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "held exclusive " << c.heldExclusive << ", asked exclusive "
                 << c.askedExclusive);
    int fd = Open();
    ASSERT_TRUE(LockWholeFile(fd, c.heldExclusive));
    {
      LockElsewhere other(path_, c.askedExclusive);
      ASSERT_TRUE(other.WaitAsked());
      EXPECT_EQ(!c.waits, other.Answered(c.waits ? 400 : 10000))
          << (c.waits ? "the lock did not wait" : "the lock waited");
      // Released in any case, so that a lock that waits wrongly ends too.
      EXPECT_TRUE(UnlockWholeFile(fd));
      EXPECT_TRUE(other.Answered(10000));
      EXPECT_TRUE(other.granted());
    }
    _close(fd);
  }
}

TEST_F(WholeFileLockTest, LockCoversTheFileBeyondItsEnd) {
  int fd = Open();
  ASSERT_TRUE(LockWholeFile(fd, true));
  ASSERT_EQ(0, _chsize(fd, 0));
  ASSERT_EQ(0, _chsize(fd, 1 << 20));
  LockElsewhere other(path_, false);
  ASSERT_TRUE(other.WaitAsked());
  EXPECT_FALSE(other.Answered(400)) << "the lock did not wait";
  EXPECT_TRUE(UnlockWholeFile(fd));
  EXPECT_TRUE(other.Answered(10000));
  _close(fd);
}

TEST_F(WholeFileLockTest, ClosingSecondDescriptorKeepsFirstOnesLock) {
  int fd = Open();
  ASSERT_TRUE(LockWholeFile(fd, false));
  int second = Open();
  ASSERT_GE(second, 0);
  _close(second);
  LockElsewhere other(path_, true);
  ASSERT_TRUE(other.WaitAsked());
  EXPECT_FALSE(other.Answered(400)) << "the first descriptor lost its lock";
  EXPECT_TRUE(UnlockWholeFile(fd));
  EXPECT_TRUE(other.Answered(10000));
  _close(fd);
}

}  // namespace
