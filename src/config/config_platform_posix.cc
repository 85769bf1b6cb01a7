#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "config/config_platform.h"

namespace {

// open() with flags, then a stream of mode on the descriptor; null on
// failure, with errno from the call that failed. A link in the file's place
// is refused, and a FIFO or device opens without waiting; the descriptor
// waits again once open, for the caller sees the type before it reads.
FILE* OpenStream(const char* path, int flags, const char* mode) {
  int fd = open(path, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd == -1) return nullptr;
  const int status = fcntl(fd, F_GETFL);
  if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return stream;
}

}  // namespace

FILE* OpenConfigForReading(const char* path) {
  return OpenStream(path, O_RDONLY, "rb");
}

FILE* OpenConfigForWriting(const char* path) {
  // fopen() has no mode that creates a missing file without truncating an
  // existing one; the file must keep its content until it is locked. It is
  // read too: the journal keeps what the write goes over.
  return OpenStream(path, O_RDWR | O_CREAT, "r+b");
}

FILE* OpenConfigForUpdate(const char* path) {
  return OpenStream(path, O_RDWR, "r+b");
}

int ConfigFileDescriptor(FILE* stream) { return fileno(stream); }

bool GetConfigFileStatus(int fd, ConfigFileStatus* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  out->size = static_cast<int64_t>(st.st_size);
  out->modified = static_cast<int64_t>(st.st_mtime);
  out->regular = S_ISREG(st.st_mode);
  return true;
}

int ReadConfigBytes(int fd, char* into, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    // pread leaves the offset to the stdio stream on the same descriptor.
    ssize_t n = pread(fd, into + done, count - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int>(done);
}

bool WriteConfigBytes(int fd, const char* bytes, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    // pwrite leaves the descriptor's offset alone, which the stdio stream
    // on the same descriptor may still rely on.
    ssize_t n = pwrite(fd, bytes + done, count - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint32_t>(n);
  }
  return true;
}

bool SyncConfigFile(int fd) {
  int rc;
  do {
    rc = fsync(fd);
  } while (rc == -1 && errno == EINTR);
  return rc == 0;
}

FILE* OpenConfigBytes(const char* bytes, uint32_t count) {
  // fmemopen takes a writable buffer but the mode "rb" never writes to it.
  return fmemopen(const_cast<char*>(bytes), count, "rb");
}

int OpenConfigDescriptor(const char* path, bool forWriting) {
  // O_EXCL fails on any name that exists, a link included; the journal is
  // read only once its type is known, so O_NONBLOCK may stay.
  return forWriting
             ? open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666)
             : open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int ReadConfigDescriptor(int fd, char* into, uint32_t count) {
  ssize_t n;
  do {
    n = read(fd, into, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

bool CloseConfigDescriptor(int fd) { return close(fd) == 0; }

bool RemoveConfigJournal(const char* path) {
  return unlink(path) == 0 || errno == ENOENT;
}

bool RenameConfigJournal(const char* from, const char* to) {
  return std::rename(from, to) == 0;
}

const char kConfigPathSeparator = '/';

bool ReadConfigDirectorySetting(char* buffer, uint32_t capacity) {
  const char* dir = getenv("MARBLEWICK_CONFIG_DIR");
  if (dir == nullptr) dir = MW_CONFIG_DIR;
  const size_t length = std::strlen(dir);
  if (length >= capacity) return false;
  std::memcpy(buffer, dir, length + 1);
  return true;
}
