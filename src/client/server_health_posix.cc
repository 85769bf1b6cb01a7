#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "client/server_health.h"

namespace {

// The table's path; empty when the memory is turned off.
std::string TablePath() {
  const char* setting = getenv("MARBLEWICK_HEALTH_FILE");
  if (setting != nullptr) return setting;
  // Shared memory: private to the user, and gone when the system restarts,
  // as marks of that age should be.
  return "/dev/shm/mwcgi-health-" + std::to_string(geteuid());
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAllAt(int fd, const char* bytes, size_t count) {
  off_t at = 0;
  while (count > 0) {
    const ssize_t put = pwrite(fd, bytes, count, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    count -= static_cast<size_t>(put);
    at += put;
  }
  return true;
}

// Puts a new, empty table at path unless one is there already. The table is
// made whole in a file without a name and then linked in, so no process
// ever sees a table half written. False, with errno, when it cannot be made.
bool CreateTable(const std::string& path) {
  const int fd =
      open(DirectoryOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string bytes(HealthTable::Size(), '\0');
  HealthTable::Initialize(bytes.data());
  bool ok = WriteAllAt(fd, bytes.data(), bytes.size());
  if (ok) {
    // linkat with AT_EMPTY_PATH needs a capability; the descriptor's name
    // under /proc does not.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ok = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(),
                AT_SYMLINK_FOLLOW) == 0 ||
         errno == EEXIST;  // another process was first: its table serves
  }
  const int err = errno;
  close(fd);
  errno = err;
  return ok;
}

}  // namespace

void* MapHealthTable() {
  const std::string path = TablePath();
  if (path.empty()) return nullptr;
  // A damaged table is replaced once: removed, then made anew and opened.
  bool replaced = false;
  for (int round = 0; round < 4; ++round) {
    int fd;
    do {
      fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT) {
      if (!CreateTable(path)) {
        ComplainOnce(HealthComplaint::kOpen, "create", path.c_str(),
                     std::strerror(errno));
        return nullptr;
      }
      continue;
    }
    if (fd < 0) {
      ComplainOnce(HealthComplaint::kOpen, "open", path.c_str(),
                   std::strerror(errno));
      return nullptr;
    }
    // The table steers every gateway of the user: one that others could
    // write, or that belongs to someone else, is not taken.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
      close(fd);
      ComplainOnce(HealthComplaint::kUnusable, "use", path.c_str(),
                   "not a regular file of the gateway's user with mode 0600");
      return nullptr;
    }
    const size_t size = HealthTable::Size();
    void* bytes = MAP_FAILED;
    // A file of another size is not mapped at all: touching a page past its
    // end would kill the process.
    if (static_cast<uint64_t>(st.st_size) == size) {
      bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (bytes != MAP_FAILED && HealthTable::Valid(bytes, size)) {
      close(fd);
      return bytes;
    }
    if (bytes != MAP_FAILED) munmap(bytes, size);
    if (replaced) {
      close(fd);
      ComplainOnce(HealthComplaint::kUnusable, "use", path.c_str(),
                   "damaged again once replaced");
      return nullptr;
    }
    replaced = true;
    ComplainDamagedOnce(path.c_str());
    // Only the damaged file goes: the name may already lead to a new table
    // that another process put there.
    struct stat now;
    if (stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev) {
      unlink(path.c_str());
    }
    close(fd);
  }
  return nullptr;
}

void UnmapHealthTable(void* bytes) { munmap(bytes, HealthTable::Size()); }

uint64_t MonotonicMilliseconds() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u +
         static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
