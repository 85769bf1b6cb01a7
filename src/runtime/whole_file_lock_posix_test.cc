#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtime/whole_file_lock.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace {

// A file in a directory of its own, removed after the test.
class WholeFileLockTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("clients.ini");
    int fd = Open();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, write(fd, "hello", 5));
    close(fd);
  }

  int Open() { return open(path_.c_str(), O_RDWR | O_CREAT, 0600); }

  TempDir dir_;
  std::string path_;
};

// A forked process that tells its parent what it is doing through a pipe,
// one byte at a time. Killed and reaped on destruction.
class Child {
 public:
  // Runs `body` in the child, which writes its reports to the given
  // descriptor, and ends with the body's result as exit status.
  template <typename Body>
  explicit Child(Body body) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      _exit(body(fds[1]));
    }
    close(fds[1]);
    reports_ = fds[0];
  }
  ~Child() {
    if (reports_ >= 0) close(reports_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  // The next report, or 0 when none came within `timeoutMs`.
  char NextReport(int timeoutMs) {
    struct pollfd p = {reports_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return 0;
    char c = 0;
    return read(reports_, &c, 1) == 1 ? c : 0;
  }
  // The exit status, or -1 when the child did not end within `timeoutMs`.
  int Wait(int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      SleepMs(10);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int reports_ = -1;
};

// A report that does not arrive fails the parent's wait for it.
void Report(int fd, char c) { (void)!write(fd, &c, 1); }

TEST_F(WholeFileLockTest, TwoDescriptorsHoldSharedLocksTogether) {
  // In a child, so that a second lock that never comes cannot hang the test.
  Child child([this](int) {
    int first = Open();
    int second = Open();
    if (!LockWholeFile(first, false)) return 1;
    if (!LockWholeFile(second, false)) return 2;
    if (!UnlockWholeFile(second) || !UnlockWholeFile(first)) return 3;
    return 0;
  });
  ASSERT_TRUE(child.started());
  EXPECT_EQ(0, child.Wait(10000));
}

// Forks a process that asks for an exclusive lock on its own descriptor of
// the file; it reports 'a' before asking and 'g' once it has the lock.
template <typename Test>
void ExpectExclusiveWaitsUntil(const std::string& path, Test releaseHolder) {
  Child child([&path](int reports) {
    int fd = open(path.c_str(), O_RDWR);
    Report(reports, 'a');
    Report(reports, LockWholeFile(fd, true) ? 'g' : 'f');
    return 0;
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ('a', child.NextReport(10000));
  EXPECT_EQ(0, child.NextReport(400)) << "the exclusive lock did not wait";
  releaseHolder();
  EXPECT_EQ('g', child.NextReport(10000));
  EXPECT_EQ(0, child.Wait(10000));
}

TEST_F(WholeFileLockTest, ExclusiveLockOfAnotherProcessWaitsForShared) {
  int fd = Open();
  ASSERT_TRUE(LockWholeFile(fd, false));
  ExpectExclusiveWaitsUntil(path_, [fd] { EXPECT_TRUE(UnlockWholeFile(fd)); });
  close(fd);
}

TEST_F(WholeFileLockTest, ClosingSecondDescriptorKeepsFirstOnesLock) {
  int fd = Open();
  ASSERT_TRUE(LockWholeFile(fd, false));
  int second = Open();
  ASSERT_GE(second, 0);
  close(second);  // a process-wide lock would be gone now
  // Released by unlocking: the child shares the descriptor by fork, so
  // closing it here would not end the open file description.
  ExpectExclusiveWaitsUntil(path_, [fd] { EXPECT_TRUE(UnlockWholeFile(fd)); });
  close(fd);
}

}  // namespace
