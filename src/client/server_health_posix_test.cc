#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/server_health.h"
#include "client/test_files.h"
#include "log/event_log.h"

namespace {

uint64_t gNow = 1000000;
uint64_t fakeNow() { return gNow; }

std::vector<std::string> gNotices;
void keepNotice(const LogNotice& notice, void*) {
  gNotices.push_back(notice.text);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsEmptyDirectory(const std::string& path) {
  return std::filesystem::is_empty(path);
}

// The table's default place, with folders of the test standing for
// /run/user and /dev/shm, and neither MARBLEWICK_HEALTH_FILE nor
// XDG_RUNTIME_DIR set.
class HealthPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(0, ::mkdir(run_.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(shm_.c_str(), 0777));
    ASSERT_EQ(0, ::chmod(shm_.c_str(), 01777));  // sticky, as /dev/shm
    setHealthRoots(run_.c_str(), shm_.c_str());
    setHealthClock(fakeNow);
    SetLogNoticeSink(keepNotice, nullptr);
    ForgetHealthComplaints();
    gNotices.clear();
  }
  void TearDown() override {
    SetLogNoticeSink(nullptr, nullptr);
    setHealthClock(nullptr);
    setHealthRoots(nullptr, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_.path(), ignored);
  }

  // Marks a server down in another process, as another gateway of the user
  // would; true when this process then sees the mark.
  bool markSeenAcrossProcesses(const char* host) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ServerHealth health(10000);
      health.record(host, "80", false);
      ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    ServerHealth health(10000);
    return health.consult(host, "80") == HealthVerdict::kDown;
  }

  TestDirectory dir_;
  const std::string uid_ = std::to_string(::geteuid());
  const std::string run_ = dir_.file("run");
  const std::string shm_ = dir_.file("shm");
  const std::string userRun_ = run_ + "/" + uid_;
  const std::string shmDir_ = shm_ + "/mwcgi-" + uid_;
  ScopedEnv file_{"MARBLEWICK_HEALTH_FILE", nullptr};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", nullptr};
};

TEST_F(HealthPlace, TableGoesToTheFirstDirectoryOfTheUsersOwn) {
  const std::string xdg = dir_.file("xdg");
  struct Case {
    const char* name;
    const char* runtimeDir;  // XDG_RUNTIME_DIR; null: not set
    mode_t runtimeMode;      // of xdg; 0: not made
    mode_t userRunMode;      // of /run/user/UID; 0: not made
    std::string table;
  };
  const Case kCases[] = {
      {"runtime directory", xdg.c_str(), 0700, 0700, xdg + "/mwcgi-health"},
      {"runtime directory open to others", xdg.c_str(), 0755, 0700,
       userRun_ + "/mwcgi-health"},
      {"relative runtime directory", "xdg", 0, 0700,
       userRun_ + "/mwcgi-health"},
      {"no runtime directory", nullptr, 0, 0, shmDir_ + "/health"},
      {"/run/user/UID open to the group", nullptr, 0, 0750,
       shmDir_ + "/health"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    for (const std::string& d : {xdg, userRun_, shmDir_}) {
      std::filesystem::remove_all(d, ignored);
    }
    if (c.runtimeMode != 0) {
      ASSERT_EQ(0, ::mkdir(xdg.c_str(), 0700));
      ASSERT_EQ(0, ::chmod(xdg.c_str(), c.runtimeMode));
    }
    if (c.userRunMode != 0) {
      ASSERT_EQ(0, ::mkdir(userRun_.c_str(), 0700));
      ASSERT_EQ(0, ::chmod(userRun_.c_str(), c.userRunMode));
    }
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeDir);
    EXPECT_TRUE(markSeenAcrossProcesses("10.0.0.1"));
    struct stat st;
    ASSERT_EQ(0, ::lstat(c.table.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(HealthTable::Size(), static_cast<size_t>(st.st_size));
    // Shared memory is used only when no better place is the user's.
    const bool inShm = c.table.rfind(shmDir_, 0) == 0;
    EXPECT_EQ(inShm, Exists(shmDir_));
    if (inShm) {
      ASSERT_EQ(0, ::lstat(shmDir_.c_str(), &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(0700u, st.st_mode & 0777);
    }
  }
  EXPECT_TRUE(gNotices.empty()) << gNotices.front();
}

// What another user can put at the names in shared memory (a file at the
// table's old name, a file, a directory or a link at the directory's
// name): never written to or through, and where the user has a runtime
// directory the table is kept as ever.
TEST_F(HealthPlace, NamesTakenByAnotherUserAreNeitherUsedNorFollowed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make files that another user owns";
  }
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
  const uid_t other = nobody->pw_uid;
  const std::string mine = dir_.file("mine");  // a directory of the user's
  ASSERT_EQ(0, ::mkdir(mine.c_str(), 0700));

  enum Taken { kOldName, kFile, kDirectory, kLink };
  struct Case {
    const char* name;
    Taken taken;
    bool userRun;  // /run/user/UID is there
    bool kept;     // the table is kept
  };
  const Case kCases[] = {
      {"file at the old name", kOldName, false, true},
      {"file at the directory's name", kFile, false, false},
      {"directory of another user", kDirectory, false, false},
      {"link to a directory of the user's", kLink, false, false},
      {"directory of another user, runtime directory", kDirectory, true, true},
      {"link, runtime directory", kLink, true, true},
  };
  const std::string oldName = shm_ + "/mwcgi-health-" + uid_;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    for (const std::string& d : {userRun_, shmDir_, oldName}) {
      std::filesystem::remove_all(d, ignored);
    }
    ForgetHealthComplaints();
    gNotices.clear();
    std::string taken = shmDir_;
    switch (c.taken) {
      case kOldName:
        taken = oldName;
        [[fallthrough]];
      case kFile:
        ASSERT_TRUE(writeTestFile(taken, ""));
        ASSERT_EQ(0, ::chmod(taken.c_str(), 0666));
        break;
      case kDirectory:
        ASSERT_EQ(0, ::mkdir(taken.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(taken.c_str(), 0777));
        break;
      case kLink:
        ASSERT_EQ(0, ::symlink(mine.c_str(), taken.c_str()));
        break;
    }
    ASSERT_EQ(0, ::lchown(taken.c_str(), other, other));
    if (c.userRun) {
      ASSERT_EQ(0, ::mkdir(userRun_.c_str(), 0700));
    }

    EXPECT_EQ(c.kept, markSeenAcrossProcesses("10.0.0.1"));
    // Nothing was written at, in or through the name taken.
    struct stat st;
    ASSERT_EQ(0, ::lstat(taken.c_str(), &st));
    EXPECT_EQ(other, st.st_uid);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(0, st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      EXPECT_TRUE(IsEmptyDirectory(taken));
    }
    EXPECT_TRUE(IsEmptyDirectory(mine));
    if (c.kept) {
      EXPECT_TRUE(gNotices.empty()) << gNotices.front();
    } else {
      // Logged once by this process (the child logged its own).
      ASSERT_EQ(1u, gNotices.size());
      EXPECT_NE(std::string::npos, gNotices[0].find(shmDir_)) << gNotices[0];
    }
  }
}

}  // namespace
