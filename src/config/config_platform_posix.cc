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

int ConfigFileDescriptor(FILE* stream) { return fileno(stream); }

bool GetConfigFileStatus(int fd, ConfigFileStatus* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  out->size = static_cast<int64_t>(st.st_size);
  out->modified = static_cast<int64_t>(st.st_mtime);
  return true;
}

const char* ConfigDirectorySetting() {
  const char* dir = getenv("MARBLEWICK_CONFIG_DIR");
  return dir != nullptr ? dir : MW_CONFIG_DIR;
}
