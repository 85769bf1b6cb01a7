#pragma once

#include <cstdint>
#include <string>

// A fresh directory of the test's own under the system's temporary
// directory (TMPDIR on a POSIX system, TMP on Windows), which no other user
// may enter, removed with everything in it when the object goes. When none
// can be made, the running test fails and path() is empty.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() and name joined by the system's separator: "/", or "\" on
  // Windows.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Creates or replaces the file with exactly these bytes. False, and a
// failure of the running test, when it cannot.
bool writeTestFile(const std::string& path, const std::string& bytes);
// Sets the file's modification time, in seconds since 1970-01-01 UTC.
// False, and a failure of the running test, when it cannot.
bool setModificationTime(const std::string& path, int64_t seconds);

// The open descriptors of this process that hold a file without a name
// (unlinked, or made with O_TMPFILE) in directory dir. On Windows, where
// such a file keeps its name while it is open, the files of dir.
int countUnnamedFilesIn(const std::string& dir);
