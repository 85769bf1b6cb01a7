#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gateway/front_end.h"
#include "log/event_log.h"
#include "master.h"
#include "worker.h"

namespace mwfcgi {
namespace {

// A worker that lived less than this counts as dying at start.
constexpr int64_t kEarlyDeathMs = 1000;
constexpr int64_t kFirstDelayMs = 100;
constexpr int64_t kMaxDelayMs = 10000;

int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The wait before the next try after one more failure in a row: doubled
// each time, from kFirstDelayMs up to kMaxDelayMs.
int64_t NextDelayMs(int64_t delayMs) {
  return delayMs == 0 ? kFirstDelayMs : std::min(delayMs * 2, kMaxDelayMs);
}

struct Slot {
  pid_t pid = 0;
  int64_t startedMs = 0;
  int64_t delayMs = 0;  // before replacing the next early death
  int64_t dueMs = 0;    // when an empty slot gets its worker
};

// Forks one worker; its pid, or -1.
pid_t StartWorker(const Options& options, int listenFd,
                  const char* programPath) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The worker sets its own signal handling and mask.
  _exit(RunWorker(listenFd, options, programPath));
}

void DescribeExit(int status, char* out, size_t size) {
  if (WIFEXITED(status)) {
    std::snprintf(out, size, "exited with status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    std::snprintf(out, size, "was killed by signal %d", WTERMSIG(status));
  } else {
    std::snprintf(out, size, "ended (status 0x%x)", status);
  }
}

}  // namespace

int RunMaster(const Options& options, int listenFd, const std::string& where,
              const char* programPath) {
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  LogEvent(kSeverityInfo, kCategoryStart,
           "mwfcgi: client %s on %s, %u workers, pid %ld", clientName,
           where.c_str(), options.workers, static_cast<long>(getpid()));
  std::vector<Slot> slots(options.workers);
  bool stopping = false;
  for (;;) {
    const int64_t now = NowMs();
    int live = 0;
    int64_t nextDue = -1;
    for (Slot& slot : slots) {
      if (slot.pid == 0 && !stopping && slot.dueMs <= now) {
        const pid_t pid = StartWorker(options, listenFd, programPath);
        if (pid > 0) {
          slot.pid = pid;
          slot.startedMs = now;
        } else {
          LogEvent(kSeverityError, kCategoryResource,
                   "mwfcgi: cannot start a worker (errno %d)", errno);
          slot.delayMs = NextDelayMs(slot.delayMs);
          slot.dueMs = now + slot.delayMs;
        }
      }
      if (slot.pid > 0) {
        ++live;
      } else if (!stopping && (nextDue < 0 || slot.dueMs < nextDue)) {
        nextDue = slot.dueMs;
      }
    }
    if (stopping && live == 0) break;

    siginfo_t info;
    int signo;
    if (nextDue >= 0) {
      const int64_t wait = std::max<int64_t>(nextDue - now, 1);
      timespec timeout = {static_cast<time_t>(wait / 1000),
                          static_cast<long>(wait % 1000) * 1000000};
      signo = sigtimedwait(&waited, &info, &timeout);
    } else {
      signo = sigwaitinfo(&waited, &info);
    }
    if ((signo == SIGTERM || signo == SIGINT) && !stopping) {
      stopping = true;
      LogEvent(kSeverityInfo, kCategoryStop,
               "mwfcgi: stopping; %d workers finish their requests", live);
      // Each worker stops taking requests and finishes the one it has.
      for (const Slot& slot : slots) {
        if (slot.pid > 0) kill(slot.pid, SIGTERM);
      }
    }
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      for (Slot& slot : slots) {
        if (slot.pid != pid) continue;
        slot.pid = 0;
        const int64_t ended = NowMs();
        const bool normal = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (ended - slot.startedMs < kEarlyDeathMs && !normal) {
          slot.delayMs = NextDelayMs(slot.delayMs);
        } else {
          slot.delayMs = 0;
        }
        slot.dueMs = ended + slot.delayMs;
        if (!normal || !stopping) {
          char how[64];
          DescribeExit(status, how, sizeof how);
          LogEvent(normal ? kSeverityInfo : kSeverityWarning, kCategoryRuntime,
                   "mwfcgi: worker %ld %s%s", static_cast<long>(pid), how,
                   stopping ? "" : "; starting another");
        }
      }
    }
  }
  LogEvent(kSeverityInfo, kCategoryStop, "mwfcgi: stopped");
  return 0;
}

}  // namespace mwfcgi

namespace mwfcgi {

bool WritePidFile(const std::string& path, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // The file is closed whether or not the number could be written.
  const bool written =
      std::fprintf(file, "%ld\n", static_cast<long>(getpid())) >= 0;
  const int writeErrno = errno;
  if (std::fclose(file) != 0 || !written) {
    *error = path + ": " + std::strerror(written ? errno : writeErrno);
    return false;
  }
  return true;
}

}  // namespace mwfcgi
