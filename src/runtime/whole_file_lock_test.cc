/*
 * Checks the portable contract of the whole-file lock calls. Descriptors that are not open make
 * every call return false: a negative one, one just closed and one far past any open descriptor.
 * ChangeFileSize sets the length it is given, while a negative length fails and leaves the file as
 * it was. Each case starts from a fresh file holding five bytes.
 */
#include "runtime/whole_file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace {

// A file holding "hello" in a directory of its own, removed with it.
class HelloFile {
 public:
  HelloFile() : path_(dir_.file("hello")) {
    int fd = Open();
    // ok_ records whether the five bytes were written, so each test can assert on it before
    // relying on the file's contents.
    ok_ = fd >= 0 && write(fd, "hello", 5) == 5;
    if (fd >= 0) close(fd);
  }

  bool ok() const { return ok_; }
  int Open() const { return open(path_.c_str(), O_RDWR | O_CREAT, 0600); }
  uintmax_t Size() const { return std::filesystem::file_size(path_); }

 private:
  TempDir dir_;
  std::string path_;
  bool ok_ = false;
};

TEST(WholeFileLock, DescriptorThatIsNotOpenGivesFalse) {
  HelloFile file;
  ASSERT_TRUE(file.ok());
  int closed = file.Open();
  ASSERT_GE(closed, 0);
  close(closed);
  const int kDescriptors[] = {-1, closed, 1 << 20};
  for (int fd : kDescriptors) {
    SCOPED_TRACE(fd);
    EXPECT_FALSE(LockWholeFile(fd, false));
    EXPECT_FALSE(LockWholeFile(fd, true));
    EXPECT_FALSE(UnlockWholeFile(fd));
    EXPECT_FALSE(ChangeFileSize(fd, 0));
  }
}

TEST(WholeFileLock, ChangeFileSizeSetsLength) {
  struct Case {
    int32_t length;
    bool ok;
    uintmax_t size;
  };
  // A length of -1 must fail and leave the five bytes of "hello" in place, so its expected size is
  // 5.
  const Case kCases[] = {{0, true, 0}, {12, true, 12}, {-1, false, 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    HelloFile file;
    ASSERT_TRUE(file.ok());
    int fd = file.Open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(c.ok, ChangeFileSize(fd, c.length));
    close(fd);
    EXPECT_EQ(c.size, file.Size());
  }
}

}  // namespace
