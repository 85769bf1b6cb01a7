#include <io.h>
#include <windows.h>

#include "runtime/whole_file_lock.h"

namespace {

// The system handle behind a runtime-library descriptor, or
// INVALID_HANDLE_VALUE when the descriptor is not open.
HANDLE HandleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

// Offset 0 and the greatest length there is: the whole file, however far
// it grows. Without LOCKFILE_FAIL_IMMEDIATELY the call waits.
bool LockWholeFile(int fd, bool exclusive) {
  HANDLE file = HandleOf(fd);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED from = {};
  return LockFileEx(file, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD,
                    MAXDWORD, &from) != 0;
}

bool UnlockWholeFile(int fd) {
  HANDLE file = HandleOf(fd);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED from = {};
  return UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &from) != 0;
}

bool ChangeFileSize(int fd, int32_t length) {
  // The descriptor is checked first: Wine's _chsize reports success for one
  // that is not open.
  if (length < 0 || HandleOf(fd) == INVALID_HANDLE_VALUE) return false;
  return _chsize(fd, length) != -1;
}
