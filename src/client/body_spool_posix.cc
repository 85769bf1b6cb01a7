#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "client/body_spool.h"
#include "log/event_log.h"

namespace {

// A file in dir that has no name: it exists only while a descriptor holds
// it. -1, with errno, when the directory is missing, not writable, or its
// file system cannot make such files.
int OpenUnnamed(const char* dir) {
  int fd;
  do {
    fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

const char* SystemTempDir() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

// The two complaints, each logged once per process: a process that serves
// many requests would otherwise log the same thing for every large body.
std::atomic<bool> loggedConfigured{false};
std::atomic<bool> loggedSystem{false};
std::atomic<bool> loggedWrite{false};

void LogOnce(std::atomic<bool>* logged, const char* dir, int err) {
  if (logged->exchange(true)) return;
  LogEvent(kSeverityError, kCategoryConfig,
           "[body spool] cannot make a temporary file in %s: %s", dir,
           std::strerror(err));
}

}  // namespace

BodySpool::~BodySpool() { close(); }

bool BodySpool::open() {
  close();
  const char* configured = getenv("MARBLEWICK_TEMP_DIR");
  if (configured != nullptr && configured[0] != '\0') {
    fd_ = OpenUnnamed(configured);
    if (fd_ >= 0) return true;
    LogOnce(&loggedConfigured, configured, errno);
  }
  const char* system = SystemTempDir();
  fd_ = OpenUnnamed(system);
  if (fd_ >= 0) return true;
  LogOnce(&loggedSystem, system, errno);
  return false;
}

bool BodySpool::append(const char* bytes, size_t count) {
  return writeAt(length_, bytes, count);
}

long BodySpool::readAt(uint64_t offset, char* bytes, size_t count) const {
  if (fd_ < 0) return -1;
  for (;;) {
    const ssize_t got = ::pread(fd_, bytes, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

bool BodySpool::writeAt(uint64_t offset, const char* bytes, size_t count) {
  if (fd_ < 0 || offset > length_) {
    broken_ = true;
    return false;
  }
  while (count > 0) {
    const ssize_t put = ::pwrite(fd_, bytes, count, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      broken_ = true;
      if (!loggedWrite.exchange(true)) {
        LogEvent(kSeverityError, kCategoryConfig,
                 "[body spool] cannot write a request body to its temporary "
                 "file: %s",
                 put < 0 ? std::strerror(errno) : "nothing written");
      }
      return false;
    }
    offset += static_cast<uint64_t>(put);
    bytes += put;
    count -= static_cast<size_t>(put);
    if (offset > length_) length_ = offset;
  }
  return true;
}

bool BodySpool::truncate(uint64_t length) {
  if (fd_ < 0 || length > length_) {
    broken_ = true;
    return false;
  }
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    broken_ = true;
    return false;
  }
  length_ = length;
  return true;
}

void BodySpool::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  length_ = 0;
  broken_ = false;
}
