#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "client/local_file.h"

// A confined file request checks the file it reads, not a name: find()
// takes the file with O_PATH (which opens nothing for reading, so a device
// or a FIFO sees no open) and asks the kernel for that descriptor's path in
// /proc/self/fd. openFound() then opens the same descriptor's file for
// reading through the same /proc entry. Between the check and the read no
// name is looked up again, so a symbolic link or a directory swapped in
// meanwhile cannot redirect the read. Resolving a name first (realpath)
// and opening it afterwards would look the name up twice.

namespace {

constexpr char kProcFd[] = "/proc/self/fd/";

void closeDescriptor(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

std::string procPath(int fd) {
  char path[sizeof kProcFd + 16];
  std::snprintf(path, sizeof path, "%s%d", kProcFd, fd);
  return path;
}

}  // namespace

LocalFile::~LocalFile() { close(); }

void LocalFile::close() {
  closeDescriptor(&found_);
  closeDescriptor(&opened_);
  size_ = 0;
}

bool LocalFile::open(const char* path) {
  close();
  if (path == nullptr || *path == '\0') return false;
  // Asking first keeps a FIFO or a device from being opened at all (opening
  // a FIFO for reading would wait for a writer).
  struct stat before;
  if (::stat(path, &before) != 0 || !S_ISREG(before.st_mode)) return false;
  opened_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (opened_ < 0) return false;
  // The name may have been replaced between the two calls; what counts is
  // the file that was opened.
  struct stat opened;
  if (::fstat(opened_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close();
    return false;
  }
  size_ = static_cast<uint64_t>(opened.st_size);
  return true;
}

bool LocalFile::find(const char* path, std::string* resolved) {
  close();
  resolved->clear();
  if (path == nullptr || *path == '\0') return false;
  found_ = ::open(path, O_PATH | O_CLOEXEC);
  if (found_ < 0) return false;
  struct stat status;
  if (::fstat(found_, &status) != 0 || !S_ISREG(status.st_mode)) {
    close();
    return false;
  }
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlink(procPath(found_).c_str(), target, sizeof target);
  // A path that fills the buffer may have been cut; one that is not
  // absolute is no file of a directory tree.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target || target[0] != '/') {
    close();
    return false;
  }
  resolved->assign(target, static_cast<size_t>(n));
  return true;
}

bool LocalFile::openFound() {
  if (found_ < 0) return false;
  opened_ = ::open(procPath(found_).c_str(), O_RDONLY | O_CLOEXEC);
  closeDescriptor(&found_);
  struct stat status;
  if (opened_ < 0 || ::fstat(opened_, &status) != 0 ||
      !S_ISREG(status.st_mode)) {
    close();
    return false;
  }
  size_ = static_cast<uint64_t>(status.st_size);
  return true;
}

int64_t LocalFile::read(char* bytes, uint32_t count) {
  if (opened_ < 0) return -1;
  for (;;) {
    const ssize_t n = ::read(opened_, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool resolveDirectory(const char* path, std::string* resolved) {
  resolved->clear();
  if (path == nullptr || path[0] != '/') return false;
  char* real = ::realpath(path, nullptr);
  if (real == nullptr) return false;
  struct stat status;
  const bool directory = ::stat(real, &status) == 0 && S_ISDIR(status.st_mode);
  if (directory) resolved->assign(real);
  std::free(real);
  return directory;
}

bool fileModificationTime(const char* path, int64_t* out) {
  if (path == nullptr || *path == '\0' || out == nullptr) return false;
  struct stat status;
  if (::stat(path, &status) != 0) return false;
  *out = static_cast<int64_t>(status.st_mtime);
  return true;
}
