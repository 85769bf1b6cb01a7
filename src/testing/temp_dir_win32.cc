#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

// The user's temporary folder is private to the user by its access list;
// a folder made in it inherits that list.
TempDir::TempDir() {
  static unsigned counter = 0;
  std::error_code error;
  const std::filesystem::path base =
      std::filesystem::temp_directory_path(error);
  for (int attempt = 0; !error && attempt < 100 && path_.empty(); ++attempt) {
    const std::filesystem::path candidate =
        base /
        ("mwtest-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(GetTickCount64()));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate.string();
    }
  }
  if (path_.empty()) ADD_FAILURE() << "no temporary directory";
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "\\" + name;
}

// The spool's file keeps its name while it is open: the files of the
// directory are counted.
int countUnnamedFilesIn(const std::string& dir) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.is_regular_file()) ++count;
  }
  return count;
}
