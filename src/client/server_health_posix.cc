#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "client/server_health.h"

namespace {

// Where the table is: a directory held open for the *at calls (AT_FDCWD for
// the path of the setting) and the table's name relative to it.
class Place {
 public:
  Place() = default;
  ~Place() {
    if (dir_ != AT_FDCWD) close(dir_);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // The path of the setting, taken as given.
  void setPath(const std::string& path) {
    name_ = path;
    shown_ = path;
  }
  // A directory opened by the caller, which this place now owns.
  void setDirectory(int dir, const std::string& path, const std::string& name) {
    dir_ = dir;
    name_ = name;
    shown_ = path + "/" + name;
  }
  int dir() const { return dir_; }
  const char* name() const { return name_.c_str(); }
  const char* shown() const { return shown_.c_str(); }

 private:
  int dir_ = AT_FDCWD;
  std::string name_;
  std::string shown_;
};

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens the first of the table's directories that is the user's own. False
// when none is: the last of them, being made, was taken or could not be
// made, and that is logged.
bool OpenDefaultPlace(const std::string& runtimeDir, Place* place) {
  const uid_t user = geteuid();
  for (const HealthDirectory& candidate :
       HealthDirectories(runtimeDir.c_str(), user)) {
    const char* path = candidate.path.c_str();
    if (candidate.made && mkdir(path, 0700) != 0 && errno != EEXIST) {
      ComplainOnce(HealthComplaint::kOpen, "create", path,
                   std::strerror(errno));
      return false;
    }
    // Not followed: a link there may lead anywhere, and only the directory
    // itself is checked.
    int fd;
    do {
      fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (!candidate.made) continue;
      ComplainOnce(HealthComplaint::kOpen, "open", path, std::strerror(errno));
      return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 &&
        IsPrivateDirectory(S_ISDIR(st.st_mode), st.st_uid, st.st_mode, user)) {
      place->setDirectory(fd, candidate.path, candidate.name);
      return true;
    }
    close(fd);
    if (candidate.made) {
      ComplainOnce(HealthComplaint::kUnusable, "use", path,
                   "not a directory of the gateway's user with mode 0700 "
                   "(another user may have made it)");
      return false;
    }
  }
  return false;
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

// Puts a new, empty table at the place unless one is there already. The
// table is made whole in a file without a name and then linked in, so no
// process ever sees a table half written. False, with errno, when it cannot
// be made.
bool CreateTable(const Place& place) {
  const int fd = openat(place.dir(), DirectoryOf(place.name()).c_str(),
                        O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string bytes(HealthTable::Size(), '\0');
  HealthTable::Initialize(bytes.data());
  bool ok = WriteAllAt(fd, bytes.data(), bytes.size());
  if (ok) {
    // linkat with AT_EMPTY_PATH needs a capability; the descriptor's name
    // under /proc does not.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ok = linkat(AT_FDCWD, self.c_str(), place.dir(), place.name(),
                AT_SYMLINK_FOLLOW) == 0 ||
         errno == EEXIST;  // another process was first: its table serves
  }
  const int err = errno;
  close(fd);
  errno = err;
  return ok;
}

}  // namespace

HealthSettings ReadHealthSettings() {
  HealthSettings settings;
  if (const char* file = getenv("MARBLEWICK_HEALTH_FILE")) {
    settings.fileSet = true;
    settings.file = file;
  }
  if (const char* runtimeDir = getenv("XDG_RUNTIME_DIR")) {
    settings.runtimeDir = runtimeDir;
  }
  return settings;
}

void* MapHealthTable(const HealthSettings& settings,
                     HealthFileIdentity* identity) {
  Place place;
  if (settings.fileSet) {
    if (settings.file.empty()) return nullptr;
    place.setPath(settings.file);
  } else if (!OpenDefaultPlace(settings.runtimeDir, &place)) {
    return nullptr;
  }
  const char* shown = place.shown();
  // A damaged table is replaced once: removed, then made anew and opened.
  bool replaced = false;
  for (int round = 0; round < 4; ++round) {
    int fd;
    do {
      fd = openat(place.dir(), place.name(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT) {
      if (!CreateTable(place)) {
        ComplainOnce(HealthComplaint::kOpen, "create", shown,
                     std::strerror(errno));
        return nullptr;
      }
      continue;
    }
    if (fd < 0) {
      ComplainOnce(HealthComplaint::kOpen, "open", shown, std::strerror(errno));
      return nullptr;
    }
    // The table steers every gateway of the user: one that others could
    // write, or that belongs to someone else, is not taken.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
      close(fd);
      ComplainOnce(HealthComplaint::kUnusable, "use", shown,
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
      identity->path = shown;
      identity->device = st.st_dev;
      identity->file = st.st_ino;
      identity->size = static_cast<uint64_t>(st.st_size);
      return bytes;
    }
    if (bytes != MAP_FAILED) munmap(bytes, size);
    if (replaced) {
      close(fd);
      ComplainOnce(HealthComplaint::kUnusable, "use", shown,
                   "damaged again once replaced");
      return nullptr;
    }
    replaced = true;
    ComplainDamagedOnce(shown);
    // Only the damaged file goes: the name may already lead to a new table
    // that another process put there.
    struct stat now;
    if (fstatat(place.dir(), place.name(), &now, 0) == 0 &&
        now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
      unlinkat(place.dir(), place.name(), 0);
    }
    close(fd);
  }
  return nullptr;
}

void UnmapHealthTable(void* bytes) { munmap(bytes, HealthTable::Size()); }

bool HealthFileUnchanged(const HealthFileIdentity& identity) {
  // The name itself, as the table was opened (O_NOFOLLOW): a link put there
  // is another file.
  struct stat st;
  return fstatat(AT_FDCWD, identity.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         st.st_dev == identity.device && st.st_ino == identity.file &&
         static_cast<uint64_t>(st.st_size) == identity.size;
}
