#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "log/event_log.h"
#include "memory_limit.h"

namespace mwfcgi {
namespace {

uint64_t limitBytes = 0;
// /proc/self/statm of this worker, opened at the first check and read
// again from its start each time.
int statmFd = -1;

// The resident set in bytes (the second figure of statm, in pages), or 0
// when it cannot be read.
uint64_t ResidentBytes() {
  if (statmFd < 0) {
    statmFd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statmFd < 0) return 0;
  }
  char text[128];
  const ssize_t length = pread(statmFd, text, sizeof text - 1, 0);
  if (length <= 0) return 0;
  text[length] = '\0';
  char* end = nullptr;
  std::strtoull(text, &end, 10);  // the total size, not wanted
  const unsigned long long pages = std::strtoull(end, nullptr, 10);
  const long pageSize = sysconf(_SC_PAGESIZE);
  return static_cast<uint64_t>(pages) *
         static_cast<uint64_t>(pageSize > 0 ? pageSize : 4096);
}

}  // namespace

void SetWorkerMemoryLimit(uint64_t bytes) { limitBytes = bytes; }

bool WorkerOverMemoryLimit() {
  if (limitBytes == 0) return false;
  const uint64_t resident = ResidentBytes();
  if (resident <= limitBytes) return false;
  LogEvent(kSeverityInfo, kCategoryRuntime,
           "mwfcgi: worker %ld uses %llu KiB, above --max-rss; it is replaced",
           static_cast<long>(getpid()),
           static_cast<unsigned long long>(resident >> 10));
  return true;
}

}  // namespace mwfcgi
