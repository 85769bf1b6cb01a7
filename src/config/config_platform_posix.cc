#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "config/config_platform.h"

FILE* OpenConfigForReading(const char* path) { return std::fopen(path, "rb"); }

namespace {

// open() with flags, then a stream of mode on the descriptor; null on
// failure, with errno from the call that failed.
FILE* OpenStream(const char* path, int flags, const char* mode) {
  int fd = open(path, flags | O_CLOEXEC, 0666);
  if (fd == -1) return nullptr;
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return stream;
}

}  // namespace

FILE* OpenConfigForWriting(const char* path) {
  // fopen() has no mode that creates a missing file without truncating an
  // existing one; the file must keep its content until it is locked.
  return OpenStream(path, O_WRONLY | O_CREAT, "wb");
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
  return true;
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

int WriteConfigJournal(const char* path, const char* bytes, uint32_t count) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd == -1) return -1;
  // The file is empty: writing from offset 0 is writing it whole.
  const bool ok = WriteConfigBytes(fd, bytes, count) && SyncConfigFile(fd);
  int err = errno;
  if (close(fd) != 0 && ok) return -2;
  errno = err;
  return ok ? 0 : -2;
}

bool ReadConfigJournal(const char* path, MwData& out, uint32_t limit,
                       int64_t* modified) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  struct stat st;
  bool ok = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      st.st_size <= static_cast<int64_t>(limit)) {
    *modified = static_cast<int64_t>(st.st_mtime);
    const uint32_t size = static_cast<uint32_t>(st.st_size);
    // One byte more than the size shows a file that grew meanwhile.
    if (out.reserve(size + 1)) {
      uint32_t done = 0;
      bool failed = false;
      while (done < size + 1) {
        ssize_t n = read(fd, out.storage() + done, size + 1 - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
      }
      ok = !failed && done == size && out.setLength(size) == size;
    }
  }
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

bool RemoveConfigJournal(const char* path) {
  return unlink(path) == 0 || errno == ENOENT;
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
