#include "testing/temp_dir.h"

#include <filesystem>
#include <fstream>

// The platform-free part of the test files; the rest is in
// temp_dir_posix.cc and temp_dir_win32.cc.

TestDirectory::~TestDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool writeTestFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}
