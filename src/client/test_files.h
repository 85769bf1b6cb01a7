#pragma once

#include <cstdint>
#include <string>

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TestDirectory {
 public:
  TestDirectory();
  ~TestDirectory();
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Creates or replaces the file with exactly these bytes.
bool writeTestFile(const std::string& path, const std::string& bytes);
// Sets the file's modification time, in seconds since 1970-01-01 UTC.
bool setModificationTime(const std::string& path, int64_t seconds);
