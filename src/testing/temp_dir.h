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

// The variable that names the system's temporary directory: TMPDIR on a
// POSIX system, TMP on Windows.
extern const char* const kSystemTempVariable;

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

// Names dir as the configuration directory for the life of the scope (null
// or empty: none is named), then puts back what was there. POSIX: the
// variable MARBLEWICK_CONFIG_DIR. Windows: the registry value "Path" that
// the gateway reads, which every process shares: tests that use it run one
// at a time there.
class ScopedConfigDir {
 public:
  explicit ScopedConfigDir(const char* dir);
  ~ScopedConfigDir();
  ScopedConfigDir(const ScopedConfigDir&) = delete;
  ScopedConfigDir& operator=(const ScopedConfigDir&) = delete;

 private:
  bool had_ = false;
  unsigned long savedType_ = 0;
  std::string saved_;
};

// The open descriptors of this process that hold a file without a name
// (unlinked, or made with O_TMPFILE) in directory dir.
int countUnnamedFilesIn(const std::string& dir);
