#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "client/body_spool_platform.h"

namespace {

// Errors that say the system cannot move bytes between these two files (or
// no more of them), rather than that the input or the file failed: the
// bytes can still be read and written the ordinary way.
bool CannotMove(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EXDEV || error == EAGAIN || error == ESPIPE ||
         error == EBADF || error == EPERM;
}

// Errors of the file rather than of the input.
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

std::string SystemTempDirectory() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

// A file with no name: it exists only while a descriptor holds it.
int CreateSpoolFile(const char* dir, std::string* cause) {
  int fd;
  do {
    fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) *cause = std::strerror(errno);
  return fd;
}

long WriteSpoolFile(int file, uint64_t offset, const char* bytes, size_t count,
                    std::string* cause) {
  for (;;) {
    const ssize_t put =
        ::pwrite(file, bytes, count, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      *cause = put < 0 ? std::strerror(errno) : "nothing written";
      return -1;
    }
    return static_cast<long>(put);
  }
}

long ReadSpoolFile(int file, uint64_t offset, char* bytes, size_t count) {
  for (;;) {
    const ssize_t got = ::pread(file, bytes, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

bool CutSpoolFile(int file, uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(file, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void CloseSpoolFile(int file) { ::close(file); }

SpoolMove MoveStandardInput(int file, uint64_t offset, uint64_t count) {
  SpoolMove move;
  struct stat input;
  if (fstat(STDIN_FILENO, &input) != 0 ||
      !(S_ISFIFO(input.st_mode) || S_ISREG(input.st_mode) ||
        S_ISSOCK(input.st_mode))) {
    move.end = SpoolMove::End::kReadRest;
    return move;
  }
  const bool regular = S_ISREG(input.st_mode);
  // A socket is spliced into a pipe, and the pipe into the file.
  int relay[2] = {-1, -1};
  if (S_ISSOCK(input.st_mode)) {
    if (pipe2(relay, O_CLOEXEC) != 0) {
      move.end = SpoolMove::End::kReadRest;
      return move;
    }
    (void)fcntl(relay[1], F_SETPIPE_SZ, kRelayPipeSize);  // a hint
  }
  const int firstHop = relay[1] >= 0 ? relay[1] : file;
  while (move.moved < count) {
    loff_t at = static_cast<loff_t>(offset + move.moved);
    const uint64_t left = count - move.moved;
    const size_t piece =
        left < size_t{1} << 30 ? static_cast<size_t>(left) : size_t{1} << 30;
    const ssize_t n = MoveOnce(STDIN_FILENO, regular, firstHop,
                               relay[1] >= 0 ? nullptr : &at, piece);
    if (n == 0) break;  // the end of input
    if (n < 0) {
      const int error = errno;
      if (CannotMove(error)) {
        move.end = SpoolMove::End::kReadRest;
      } else if (IsFileError(error)) {
        move.end = SpoolMove::End::kFileFailed;
        move.cause = std::strerror(error);
      } else {
        move.end = SpoolMove::End::kInputFailed;
      }
      break;
    }
    // From the relay pipe into the file, all of it: what stayed in the
    // pipe would be lost.
    ssize_t drained = relay[0] >= 0 ? 0 : n;
    while (drained < n) {
      const ssize_t m = MoveOnce(relay[0], false, file, &at,
                                 static_cast<size_t>(n - drained));
      if (m <= 0) {
        move.end = SpoolMove::End::kFileFailed;
        move.cause = m < 0 ? std::strerror(errno) : "nothing written";
        break;
      }
      drained += m;
    }
    if (drained < n) break;
    move.moved += static_cast<uint64_t>(n);
  }
  if (relay[0] >= 0) {
    ::close(relay[0]);
    ::close(relay[1]);
  }
  return move;
}
