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

// Sets (or, with null, unsets) an environment variable for the life of the
// scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string saved_;
};

// The open descriptors of this process that hold a file without a name
// (unlinked, or made with O_TMPFILE) in directory dir.
int countUnnamedFilesIn(const std::string& dir);
