#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config_platform.h"

#ifndef MW_CONFIG_DIR
#define MW_CONFIG_DIR "/etc/marblewick"
#endif

FILE* OpenConfigForReading(const char* path) { return std::fopen(path, "rb"); }

FILE* OpenConfigForWriting(const char* path) {
  // fopen() has no mode that creates a missing file without truncating an
  // existing one; the file must keep its content until it is locked.
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd == -1) return nullptr;
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return stream;
}

FILE* OpenConfigForUpdate(const char* path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd == -1) return nullptr;
  FILE* stream = fdopen(fd, "r+b");
  if (stream == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return stream;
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

const char* ConfigDirectorySetting() {
  const char* dir = getenv("MARBLEWICK_CONFIG_DIR");
  return dir != nullptr ? dir : MW_CONFIG_DIR;
}
