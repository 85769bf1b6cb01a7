#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

TempDir::TempDir() {
  std::error_code error;
  std::string pattern =
      (std::filesystem::temp_directory_path(error) / "mwtest-XXXXXX").string();
  // mkdtemp makes the directory with mode 0700.
  if (!error && ::mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  } else {
    ADD_FAILURE() << "no temporary directory";
  }
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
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
