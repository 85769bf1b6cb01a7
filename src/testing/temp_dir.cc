#include "testing/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "gtest/gtest.h"

// The platform-free part of the temporary directories and files; the rest
// is in temp_dir_posix.cc and temp_dir_win32.cc.

TempDir::~TempDir() {
  if (path_.empty()) return;
  // A symbolic link inside is removed, never followed.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool writeTestFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out.good()) return true;
  ADD_FAILURE() << "cannot write " << path;
  return false;
}

bool setModificationTime(const std::string& path, int64_t seconds) {
  const std::chrono::sys_seconds time{std::chrono::seconds{seconds}};
  std::error_code error;
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(time), error);
  if (!error) return true;
  ADD_FAILURE() << path << ": " << error.message();
  return false;
}
