#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "runtime/whole_file_lock.h"

namespace {

// Classic fcntl() locks belong to the process: closing *any* descriptor of
// the file drops them, and the configuration reader opens its file a second
// time while it holds the lock. Open-file-description locks belong to this
// descriptor alone. l_len 0 covers the file however far it grows.
bool SetLock(int fd, short type) {
  // A negative descriptor is refused before any lock call; one that is not
  // open makes the lock call fail with EBADF.
  if (fd < 0) return false;
#ifdef F_OFD_SETLKW
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLKW, &fl);
  } while (rc == -1 && errno == EINTR);
  if (rc == 0) return true;
  if (errno != EINVAL) return false;
#endif
  // flock() locks also belong to the open file description.
  int op = type == F_UNLCK ? LOCK_UN : (type == F_WRLCK ? LOCK_EX : LOCK_SH);
  int frc;
  do {
    frc = flock(fd, op);
  } while (frc == -1 && errno == EINTR);
  return frc == 0;
}

}  // namespace

bool LockWholeFile(int fd, bool exclusive) {
  return SetLock(fd, exclusive ? F_WRLCK : F_RDLCK);
}

bool UnlockWholeFile(int fd) { return SetLock(fd, F_UNLCK); }

bool ChangeFileSize(int fd, int32_t length) {
  if (length < 0) return false;
  return ftruncate(fd, length) == 0;
}
