#include "config/config_platform.h"

#include <atomic>
#include <cerrno>

#include "runtime/whole_file_lock.h"

namespace {

std::atomic<ConfigResizeFunction> resizeFunction{&ChangeFileSize};

}  // namespace

bool ResizeConfigFile(int fd, int32_t length) {
  return resizeFunction.load()(fd, length);
}

ConfigResizeFunction SetConfigResizeForTesting(ConfigResizeFunction fn) {
  return resizeFunction.exchange(fn != nullptr ? fn : &ChangeFileSize);
}

int WriteConfigJournal(const char* path, const char* bytes, uint32_t count) {
  int fd = OpenConfigDescriptor(path, true);
  if (fd == -1 && errno == EEXIST) {
    // A journal that a writer left behind, or whatever another user put in
    // its place: the name goes, and nothing is written through it.
    if (!RemoveConfigJournal(path)) return -1;
    fd = OpenConfigDescriptor(path, true);
  }
  if (fd == -1) return -1;
  // The file is new and empty: writing from offset 0 is writing it whole.
  const bool ok = WriteConfigBytes(fd, bytes, count) && SyncConfigFile(fd);
  int err = errno;
  if (!CloseConfigDescriptor(fd) && ok) return -2;
  errno = err;
  return ok ? 0 : -2;
}

bool ReadConfigJournal(const char* path, MwData& out, uint32_t limit,
                       int64_t* modified) {
  int fd = OpenConfigDescriptor(path, false);
  if (fd == -1) return false;
  ConfigFileStatus status;
  bool ok = false;
  if (GetConfigFileStatus(fd, &status) && status.regular && status.size >= 0 &&
      status.size <= static_cast<int64_t>(limit)) {
    *modified = status.modified;
    const uint32_t size = static_cast<uint32_t>(status.size);
    // One byte more than the size shows a file that grew meanwhile.
    if (out.reserve(size + 1)) {
      uint32_t done = 0;
      bool failed = false;
      while (done < size + 1) {
        int n = ReadConfigDescriptor(fd, out.storage() + done, size + 1 - done);
        if (n < 0) failed = true;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
      }
      ok = !failed && done == size && out.setLength(size) == size;
    }
  }
  int err = errno;
  CloseConfigDescriptor(fd);
  errno = err;
  return ok;
}
