#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

void LogWriteFailure(const char* cause) {
  if (loggedWrite.exchange(true)) return;
  LogEvent(kSeverityError, kCategoryConfig,
           "[body spool] cannot write a request body to its temporary file: "
           "%s",
           cause);
}

// Errors that say the system cannot move bytes between these two files (or
// no more of them), rather than that the input or the file failed: the
// bytes can still be read and written the ordinary way.
bool CannotMove(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EXDEV || error == EAGAIN || error == ESPIPE ||
         error == EBADF || error == EPERM;
}

// Errors of the file rather than of the input, worth telling the
// administrator about.
bool IsFileError(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO;
}

// A pipe between a socket and the file (splice needs a pipe on one side),
// as large as the system lets it be, so that each round trip moves more.
constexpr int kRelayPipeSize = 1 << 20;

// Moves at most count bytes from descriptor in to descriptor out at *offset
// in one system call, as the kind of input allows: a pipe or a socket
// through splice, a regular file through copy_file_range. The count moved,
// 0 at the end of input, -1 with errno.
ssize_t MoveOnce(int in, bool regular, int out, loff_t* offset, size_t count) {
  for (;;) {
    const ssize_t n =
        regular ? copy_file_range(in, nullptr, out, offset, count, 0)
                : splice(in, nullptr, out, offset, count, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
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

int64_t BodySpool::appendFromStandardInput(uint64_t count, bool* readRest) {
  *readRest = false;
  if (fd_ < 0) {
    broken_ = true;
    return -1;
  }
  struct stat input;
  if (fstat(STDIN_FILENO, &input) != 0 ||
      !(S_ISFIFO(input.st_mode) || S_ISREG(input.st_mode) ||
        S_ISSOCK(input.st_mode))) {
    *readRest = true;
    return 0;
  }
  const bool regular = S_ISREG(input.st_mode);
  // A socket is spliced into a pipe, and the pipe into the file.
  int relay[2] = {-1, -1};
  if (S_ISSOCK(input.st_mode)) {
    if (pipe2(relay, O_CLOEXEC) != 0) {
      *readRest = true;
      return 0;
    }
    (void)fcntl(relay[1], F_SETPIPE_SZ, kRelayPipeSize);  // a hint
  }
  const int firstHop = relay[1] >= 0 ? relay[1] : fd_;
  uint64_t moved = 0;
  int64_t result = -1;
  for (;;) {
    if (moved == count) {
      result = static_cast<int64_t>(moved);
      break;
    }
    loff_t offset = static_cast<loff_t>(length_);
    const uint64_t left = count - moved;
    const size_t piece =
        left < size_t{1} << 30 ? static_cast<size_t>(left) : size_t{1} << 30;
    ssize_t n = MoveOnce(STDIN_FILENO, regular, firstHop,
                         relay[1] >= 0 ? nullptr : &offset, piece);
    if (n == 0) {  // the end of input
      result = static_cast<int64_t>(moved);
      break;
    }
    if (n < 0) {
      const int error = errno;
      if (CannotMove(error)) {
        *readRest = true;
        result = static_cast<int64_t>(moved);
      } else if (IsFileError(error)) {
        LogWriteFailure(std::strerror(error));
      }
      break;
    }
    // From the relay pipe into the file, all of it: what stayed in the
    // pipe would be lost.
    ssize_t drained = relay[0] >= 0 ? 0 : n;
    while (drained < n) {
      const ssize_t m = MoveOnce(relay[0], false, fd_, &offset,
                                 static_cast<size_t>(n - drained));
      if (m <= 0) {
        LogWriteFailure(m < 0 ? std::strerror(errno) : "nothing written");
        break;
      }
      drained += m;
    }
    if (drained < n) break;
    length_ = static_cast<uint64_t>(offset);
    moved += static_cast<uint64_t>(n);
  }
  if (relay[0] >= 0) {
    ::close(relay[0]);
    ::close(relay[1]);
  }
  if (result < 0) broken_ = true;
  return result;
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
      LogWriteFailure(put < 0 ? std::strerror(errno) : "nothing written");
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
