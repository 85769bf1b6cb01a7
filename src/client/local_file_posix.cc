#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "client/local_file.h"

namespace {

// Closes the descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool readRegularFile(const char* path, MwData* out) {
  if (out == nullptr) return false;
  out->release();
  if (path == nullptr || *path == '\0') return false;

  // Asking first keeps a FIFO or a device from being opened at all (opening
  // a FIFO for reading would wait for a writer).
  struct stat before;
  if (::stat(path, &before) != 0 || !S_ISREG(before.st_mode)) return false;
  Descriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd() < 0) return false;
  // The name may have been replaced between the two calls; what counts is
  // the file that was opened.
  struct stat opened;
  if (::fstat(file.fd(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return false;
  }

  const off_t end = ::lseek(file.fd(), 0, SEEK_END);
  if (end <= 0) return false;
  // The reply carries a 32-bit byte count.
  if (static_cast<uint64_t>(end) > UINT32_MAX) return false;
  if (::lseek(file.fd(), 0, SEEK_SET) != 0) return false;
  const uint32_t size = static_cast<uint32_t>(end);
  if (!out->reserve(size) || out->capacity() < size) return false;

  // The file may shrink while it is read: only the bytes that arrived are
  // kept, never the unfilled rest of the buffer.
  uint32_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(file.fd(), out->storage() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
  }
  if (got == 0) {
    out->release();
    return false;
  }
  out->setLength(got);
  return true;
}

bool fileModificationTime(const char* path, int64_t* out) {
  if (path == nullptr || *path == '\0' || out == nullptr) return false;
  struct stat status;
  if (::stat(path, &status) != 0) return false;
  *out = static_cast<int64_t>(status.st_mtime);
  return true;
}
