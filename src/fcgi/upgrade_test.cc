#include "upgrade.h"

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace mwfcgi {
namespace {

// The program is found again as it was started: by its own absolute path,
// relative to the working directory, or in PATH as execvp looked for it;
// links are not followed, so a file replaced since is the one started.
TEST(AbsoluteProgramPath, FindsTheProgramAsItWasStarted) {
  const std::set<std::string> executables = {
      "/usr/sbin/mwfcgi", "/opt/mw/bin/mwfcgi", "/srv/run/tools/mwfcgi"};
  const auto isExecutable = [&](const std::string& path) {
    return executables.count(path) != 0;
  };
  struct Case {
    const char* argv0;
    const char* cwd;
    const char* path;
    const char* want;  // nullptr: not found
  };
  const Case kCases[] = {
      {"/usr/local/sbin/mwfcgi", "/srv", "", "/usr/local/sbin/mwfcgi"},
      {"./mwfcgi", "/srv/run", "/usr/sbin", "/srv/run/./mwfcgi"},
      {"bin/mwfcgi", "/opt/mw/", "", "/opt/mw/bin/mwfcgi"},
      {"mwfcgi", "/srv", "/usr/bin:/opt/mw/bin:/usr/sbin",
       "/opt/mw/bin/mwfcgi"},
      {"mwfcgi", "/srv", "/usr/bin:/usr/sbin/", "/usr/sbin/mwfcgi"},
      // Relative and empty PATH entries stand for places under the
      // working directory, as for execvp.
      {"mwfcgi", "/srv/run", "/usr/bin:tools", "/srv/run/tools/mwfcgi"},
      {"mwfcgi", "/usr/sbin", "/usr/bin::/bin", "/usr/sbin/mwfcgi"},
      {"mwfcgi", "/srv", "/usr/bin:/bin", nullptr},
      {"mwfcgi", "/srv", "", nullptr},
      {"", "/srv", "/usr/sbin", nullptr},
      // Without a working directory only an absolute name holds.
      {"bin/mwfcgi", "", "", nullptr},
      {"mwfcgi", "", "/usr/sbin", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.argv0) + " in " + c.cwd +
                 " with PATH=" + c.path);
    std::string found;
    std::string error;
    const bool ok = AbsoluteProgramPath(c.argv0, c.cwd, c.path, isExecutable,
                                        &found, &error);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << found;
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(c.want, found);
    }
  }
}

// The successor's environment keeps everything but what its predecessor
// alone may hand down: socket activation's and the service manager's
// variables meant for the old master never reach the new one.
TEST(SuccessorEnvironment, HandsDownOnlyItsOwnSocketAndNotifier) {
  const std::vector<std::string> current = {
      "PATH=/usr/bin:/bin",   "MARBLEWICK_CONFIG_DIR=/etc/marblewick",
      "LISTEN_PID=77",        "LISTEN_FDS=2",
      "LISTEN_FDNAMES=a:b",   "NOTIFY_SOCKET=/run/other",
      "MWFCGI_PARENT_PID=12", "MWFCGI_SOCKET_FILE=1:2",
      "LISTEN_PIDX=kept",     "NOTHING",
  };
  UnixSocketFile socketFile{"/run/mwfcgi/shop.sock", 2049, 131077};
  EXPECT_EQ(
      (std::vector<std::string>{
          "PATH=/usr/bin:/bin", "MARBLEWICK_CONFIG_DIR=/etc/marblewick",
          "LISTEN_PIDX=kept", "NOTHING", "LISTEN_FDS=1",
          "MWFCGI_PARENT_PID=4242",
          "NOTIFY_SOCKET=@/org/freedesktop/systemd1/notify/x",
          "MWFCGI_SOCKET_FILE=2049:131077"}),
      SuccessorEnvironment(current, 4242, "@/org/freedesktop/systemd1/notify/x",
                           socketFile));
  // Neither a service manager nor a socket file: neither is named.
  EXPECT_EQ((std::vector<std::string>{"PATH=/bin", "LISTEN_FDS=1",
                                      "MWFCGI_PARENT_PID=9"}),
            SuccessorEnvironment({"PATH=/bin", "NOTIFY_SOCKET=/run/n"}, 9, "",
                                 UnixSocketFile{}));
}

TEST(ParseSocketFile, TakesDeviceAndInodeOnly) {
  UnixSocketFile file;
  ASSERT_TRUE(ParseSocketFile("2049:18446744073709551615", &file));
  EXPECT_EQ(2049u, file.device);
  EXPECT_EQ(UINT64_MAX, file.inode);
  for (const char* bad : {"", ":", "1:", ":2", "1", "1:2:3", "a:2", "1:-2",
                          "1 :2", "18446744073709551616:1"}) {
    EXPECT_FALSE(ParseSocketFile(bad, &file)) << bad;
  }
}

}  // namespace
}  // namespace mwfcgi
