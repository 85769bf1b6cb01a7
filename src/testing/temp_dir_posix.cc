#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testing/temp_dir.h"

const char* const kSystemTempVariable = "TMPDIR";

TestDirectory::TestDirectory() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "mwclient-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

std::string TestDirectory::file(const std::string& name) const {
  return path_ + "/" + name;
}

bool setModificationTime(const std::string& path, int64_t seconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = ::getenv(name);
  had_ = old != nullptr;
  if (had_) saved_ = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), saved_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedConfigDir::ScopedConfigDir(const char* dir) {
  const char* old = ::getenv("MARBLEWICK_CONFIG_DIR");
  had_ = old != nullptr;
  if (had_) saved_ = old;
  ::setenv("MARBLEWICK_CONFIG_DIR", dir != nullptr ? dir : "", 1);
}

ScopedConfigDir::~ScopedConfigDir() {
  if (had_) {
    ::setenv("MARBLEWICK_CONFIG_DIR", saved_.c_str(), 1);
  } else {
    ::unsetenv("MARBLEWICK_CONFIG_DIR");
  }
}

int countUnnamedFilesIn(const std::string& dir) {
  // The link of such a descriptor reads "DIR/NAME (deleted)"; a file made
  // with O_TMPFILE is named "#INODE" there.
  const std::string prefix = dir + "/";
  int count = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    const std::string target =
        std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.rfind(prefix, 0) == 0 && target.size() > 10 &&
        target.compare(target.size() - 10, 10, " (deleted)") == 0) {
      ++count;
    }
  }
  return count;
}

namespace {

// The host-wide memory of servers that are down is kept out of the tests of
// this process unless a test points MARBLEWICK_HEALTH_FILE at a table of its
// own: tests of many processes run at once on the same ports, and the
// host's table would carry one test's marks into another.
const bool kHealthMemoryOff = ::setenv("MARBLEWICK_HEALTH_FILE", "", 0) == 0;

}  // namespace
