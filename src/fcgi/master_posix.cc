#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "gateway/front_end.h"
#include "log/event_log.h"
#include "master.h"
#include "memory_limit.h"
#include "runtime/clock.h"
#include "status_board.h"
#include "worker.h"

namespace mwfcgi {
namespace {

// A worker that lived less than this counts as dying at start.
constexpr int64_t kEarlyDeathMs = 1000;
constexpr int64_t kFirstDelayMs = 100;
constexpr int64_t kMaxDelayMs = 10000;
// How often the master samples the listen queue for the status page.
constexpr int64_t kQueueSampleMs = 1000;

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
  // The reload the worker was started after; an older one is replaced.
  uint64_t generation = 0;
  bool retiring = false;  // asked to stop, to be replaced
};

// Takes the workers' user and groups for good: the supplementary groups,
// then the group, then the user (afterwards the groups could no longer be
// changed), each real, effective and saved, so that none can be taken back.
bool TakeWorkerIdentity(const WorkerIdentity& identity, std::string* error) {
  const std::vector<gid_t> groups(identity.groups.begin(),
                                  identity.groups.end());
  const gid_t gid = static_cast<gid_t>(identity.gid);
  const uid_t uid = static_cast<uid_t>(identity.uid);
  if (setgroups(groups.size(), groups.data()) != 0 ||
      setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  uid_t realUid, effectiveUid, savedUid;
  gid_t realGid, effectiveGid, savedGid;
  if (getresuid(&realUid, &effectiveUid, &savedUid) != 0 ||
      getresgid(&realGid, &effectiveGid, &savedGid) != 0 || realUid != uid ||
      effectiveUid != uid || savedUid != uid || realGid != gid ||
      effectiveGid != gid || savedGid != gid) {
    *error = "the new user or group did not hold";
    return false;
  }
  if (uid != 0 && (setuid(0) == 0 || setgid(0) == 0)) {
    *error = "root could be taken back";
    return false;
  }
  return true;
}

// Forks one worker that serves up to requestLimit requests (0: no limit),
// with status (its block and slot) for its figures; its pid, or -1.
pid_t StartWorker(const Options& options, const WorkerIdentity& identity,
                  int listenFd, const char* programPath, uint64_t requestLimit,
                  WorkerStatus status) {
  const pid_t master = getpid();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  std::string error;
  if (identity.change && !TakeWorkerIdentity(identity, &error)) {
    LogEvent(kSeverityError, kCategoryStart,
             "mwfcgi: a worker cannot run as user %s: %s",
             identity.user.c_str(), error.c_str());
    _exit(1);
  }
  // A worker whose master was killed outright stops as if asked to: it
  // finishes the request in flight. Asked for after the change of user,
  // which clears it; the master may have gone before it was asked for.
  // SIGTERM stays blocked, as in the master, until the worker handles it.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    LogEvent(kSeverityError, kCategoryStart,
             "mwfcgi: a worker cannot watch its master (errno %d)", errno);
    _exit(1);
  }
  if (getppid() != master) _exit(0);
  SetWorkerMemoryLimit(options.maxRssMib << 20);
  // The worker sets its own signal handling and mask.
  // Its own request limit stands in for the pool's.
  Options own = options;
  own.maxRequests = requestLimit;
  status.pid = getpid();
  _exit(RunWorker(listenFd, own, programPath, status));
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

uint64_t RequestLimit(uint64_t maxRequests, uint64_t jitter, uint64_t random) {
  if (maxRequests == 0) return 0;
  const uint64_t extra = jitter == UINT64_MAX ? random : random % (jitter + 1);
  return extra > UINT64_MAX - maxRequests ? UINT64_MAX : maxRequests + extra;
}

int RunMaster(const Options& options, const WorkerIdentity& identity,
              int listenFd, const std::string& where, const char* programPath,
              const ServiceNotifier& notifier, Succession* succession) {
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGHUP);
  sigaddset(&waited, SIGUSR2);
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  // Taken by sigtimedwait while blocked; an ignored one could be dropped.
  signal(SIGHUP, SIG_DFL);
  signal(SIGUSR2, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);

  LogEvent(kSeverityInfo, kCategoryStart,
           "mwfcgi: client %s on %s, %u workers%s%s, pid %ld", clientName,
           where.c_str(), options.workers, identity.change ? " as user " : "",
           identity.user.c_str(), static_cast<long>(getpid()));
  // The status page's figures, in memory that every worker forked from
  // here shares.
  StatusBlock* statusBlock = nullptr;
  int64_t nextSampleMs = 0;
  if (!options.statusPath.empty()) {
    std::string error;
    void* block = MapStatusBlock(&error);
    if (block == nullptr) {
      LogEvent(kSeverityError, kCategoryStart,
               "mwfcgi: no memory for the status page: %s", error.c_str());
      return 1;
    }
    statusBlock =
        StatusBoard::Initialize(block, options.workers, WallClockMs(),
                                static_cast<int64_t>(MonotonicMilliseconds()))
            .block();
  }
  std::vector<Slot> slots(options.workers);
  std::mt19937_64 random{std::random_device{}()};
  bool stopping = false;
  bool ready = false;
  int exitStatus = 0;
  // A reload is done once no worker of an older generation is left.
  uint64_t generation = 0;
  bool reloading = false;
  std::string lastStatus;
  // The successor of an upgrade under way, and when it must be ready.
  pid_t successor = 0;
  int64_t successorDueMs = 0;
  bool successorKilled = false;
  pid_t lastSuccessor = 0;
  bool handedOver = false;
  std::string upgradeFailure;  // why the last upgrade failed
  const auto stopWorkers = [&slots] {
    // Each worker stops taking requests and finishes the one it has.
    for (const Slot& slot : slots) {
      if (slot.pid > 0 && !slot.retiring) kill(slot.pid, SIGTERM);
    }
  };
  const auto failUpgrade = [&](const std::string& why) {
    LogEvent(kSeverityError, kCategoryRuntime,
             "mwfcgi: upgrade failed: %s; this master serves on", why.c_str());
    upgradeFailure = why;
  };
  for (;;) {
    const int64_t now = static_cast<int64_t>(MonotonicMilliseconds());
    int live = 0;
    int current = 0;  // started since the last reload
    int64_t nextDue = -1;
    for (Slot& slot : slots) {
      if (slot.pid == 0 && !stopping && slot.dueMs <= now) {
        const uint64_t limit = RequestLimit(
            options.maxRequests, options.maxRequestsJitter, random());
        const WorkerStatus where = {
            statusBlock, static_cast<uint32_t>(&slot - slots.data()), 0};
        const pid_t pid =
            StartWorker(options, identity, listenFd, programPath, limit, where);
        if (pid > 0) {
          slot.pid = pid;
          slot.startedMs = now;
          slot.generation = generation;
          slot.retiring = false;
        } else {
          LogEvent(kSeverityError, kCategoryResource,
                   "mwfcgi: cannot start a worker (errno %d)", errno);
          slot.delayMs = NextDelayMs(slot.delayMs);
          slot.dueMs = now + slot.delayMs;
        }
      }
      if (slot.pid > 0) {
        ++live;
        if (slot.generation == generation) ++current;
      } else if (!stopping && (nextDue < 0 || slot.dueMs < nextDue)) {
        nextDue = slot.dueMs;
      }
    }
    // A successor that has not taken over ends with this master.
    if (stopping && live == 0 && (successor == 0 || handedOver)) break;
    const bool awaitingSuccessor =
        successor != 0 && !handedOver && !successorKilled;
    if (awaitingSuccessor && (nextDue < 0 || successorDueMs < nextDue)) {
      nextDue = successorDueMs;
    }

    if (reloading && !stopping) {
      // One worker at a time, once the one before has its successor: the
      // others go on serving meanwhile.
      const bool busy = std::any_of(
          slots.begin(), slots.end(),
          [](const Slot& slot) { return slot.retiring || slot.pid == 0; });
      auto old = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) {
        return s.pid > 0 && s.generation != generation;
      });
      if (old == slots.end() && !busy) {
        reloading = false;
        LogEvent(kSeverityInfo, kCategoryRuntime,
                 "mwfcgi: reloaded; %d workers replaced", live);
        notifier.Send("READY=1");
      } else if (old != slots.end() && !busy) {
        old->retiring = true;
        kill(old->pid, SIGTERM);
      }
    }
    // The predecessor names this master to the service manager, with the
    // status line this master would send now.
    bool announcedByPredecessor = false;
    if (!ready && !stopping && live == static_cast<int>(slots.size())) {
      ready = true;
      std::string error;
      if (!succession->takingOver) {
        notifier.Send("READY=1");
      } else if (!options.pidFile.empty() &&
                 !WritePidFile(options.pidFile, &error)) {
        // The predecessor sees this master end and serves on.
        LogEvent(kSeverityError, kCategoryStart,
                 "mwfcgi: cannot take over: %s; stopping", error.c_str());
        exitStatus = 1;
        stopping = true;
        stopWorkers();
      } else {
        succession->takingOver = false;
        succession->ownsFiles = true;
        const long predecessor = static_cast<long>(succession->predecessor);
        if (predecessor != 0 && TellPredecessor(succession->predecessor)) {
          announcedByPredecessor = true;
          LogEvent(kSeverityInfo, kCategoryStart,
                   "mwfcgi: took over from master %ld", predecessor);
        } else {
          LogEvent(kSeverityWarning, kCategoryStart,
                   "mwfcgi: the master this one succeeds has ended; this one "
                   "serves on its own");
          notifier.Send("MAINPID=" + std::to_string(getpid()) + "\nREADY=1");
        }
      }
    }
    char line[128];
    if (stopping) {
      std::snprintf(line, sizeof line,
                    "STATUS=Stopping: %d workers finish their requests", live);
    } else if (reloading) {
      std::snprintf(line, sizeof line,
                    "STATUS=Reloading: %d of %zu workers replaced", current,
                    slots.size());
    } else if (successor != 0) {
      std::snprintf(line, sizeof line,
                    "STATUS=Upgrading: master %ld starts; %d of %zu workers "
                    "running",
                    static_cast<long>(successor), live, slots.size());
    } else {
      std::snprintf(line, sizeof line, "STATUS=%d of %zu workers running", live,
                    slots.size());
    }
    std::string statusLine = line;
    if (!upgradeFailure.empty() && !stopping && successor == 0) {
      statusLine += "; the last upgrade failed: " + upgradeFailure;
    }
    if (notifier.enabled() && lastStatus != statusLine) {
      lastStatus = statusLine;
      // Before it has taken over, and once it has handed over, the service
      // manager takes another master's word.
      if (!succession->takingOver && !handedOver && !announcedByPredecessor) {
        notifier.Send(lastStatus);
      }
    }

    if (statusBlock != nullptr) {
      if (now >= nextSampleMs) {
        int64_t queued = -1;
        int64_t limit = -1;
        if (ReadListenQueue(listenFd, &queued, &limit)) {
          StatusBoard(statusBlock).NoteListenQueue(queued, limit);
        }
        nextSampleMs = now + kQueueSampleMs;
      }
      if (nextDue < 0 || nextSampleMs < nextDue) nextDue = nextSampleMs;
    }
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
    // A successor's word counts while it is awaited; a late one, from a
    // successor that has failed since, is no stop.
    const bool fromSuccessor = signo == SIGTERM && lastSuccessor != 0 &&
                               info.si_code == SI_USER &&
                               info.si_pid == lastSuccessor;
    if (fromSuccessor && successor == lastSuccessor && !stopping &&
        !successorKilled) {
      // The successor's workers run: this master's go.
      handedOver = true;
      succession->ownsFiles = false;
      stopping = true;
      notifier.Send("MAINPID=" + std::to_string(successor) + "\nREADY=1\n" +
                    "STATUS=" + std::to_string(slots.size()) + " of " +
                    std::to_string(slots.size()) + " workers running");
      LogEvent(kSeverityInfo, kCategoryStop,
               "mwfcgi: master %ld took over; stopping, %d workers finish "
               "their requests",
               static_cast<long>(successor), live);
      stopWorkers();
    } else if ((signo == SIGTERM || signo == SIGINT) && !stopping &&
               !fromSuccessor) {
      stopping = true;
      notifier.Send("STOPPING=1");
      LogEvent(kSeverityInfo, kCategoryStop,
               "mwfcgi: stopping; %d workers finish their requests", live);
      stopWorkers();
      if (successor != 0 && !handedOver) kill(successor, SIGTERM);
    }
    if (signo == SIGHUP && !stopping) {
      // A reload during a reload starts over: the workers it started read
      // the configuration before this change too.
      ++generation;
      reloading = true;
      notifier.Send("RELOADING=1\n" + MonotonicUsecLine());
      LogEvent(kSeverityInfo, kCategoryRuntime,
               "mwfcgi: reloading; the workers are replaced one at a time");
    }
    if (signo == SIGUSR2) {
      const char* ignored = stopping ? "this master is stopping"
                            : succession->takingOver
                                ? "this master has not taken over yet"
                            : successor != 0 ? "an upgrade is under way"
                                             : nullptr;
      if (ignored != nullptr) {
        LogEvent(kSeverityWarning, kCategoryRuntime,
                 "mwfcgi: SIGUSR2 ignored: %s", ignored);
      } else {
        std::string error;
        upgradeFailure.clear();
        successor = StartSuccessor(*succession, listenFd, &error);
        if (successor < 0) {
          successor = 0;
          failUpgrade(error);
        } else {
          lastSuccessor = successor;
          successorDueMs =
              static_cast<int64_t>(MonotonicMilliseconds()) + kUpgradeBoundMs;
          successorKilled = false;
          LogEvent(kSeverityInfo, kCategoryRuntime,
                   "mwfcgi: upgrading: master %ld started from %s",
                   static_cast<long>(successor), succession->program.c_str());
        }
      }
    }
    if (successor != 0 && !handedOver && !successorKilled &&
        static_cast<int64_t>(MonotonicMilliseconds()) >= successorDueMs) {
      // Its workers, if any, finish their requests (they get SIGTERM when
      // their master is gone).
      kill(successor, SIGKILL);
      successorKilled = true;
      failUpgrade("the new master was not ready within " +
                  std::to_string(kUpgradeBoundMs / 1000) + " s");
    }
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid == successor) {
        successor = 0;
        if (handedOver || successorKilled) continue;
        char how[64];
        DescribeExit(status, how, sizeof how);
        failUpgrade(std::string("the new master ") + how +
                    " before it was ready");
        // It may have written its pid in the file just before it ended.
        std::string error;
        if (!options.pidFile.empty() &&
            !WritePidFile(options.pidFile, &error)) {
          LogEvent(kSeverityError, kCategoryRuntime, "mwfcgi: %s",
                   error.c_str());
        }
        continue;
      }
      for (Slot& slot : slots) {
        if (slot.pid != pid) continue;
        if (statusBlock != nullptr) {
          StatusBoard(statusBlock)
              .WorkerGone(static_cast<uint32_t>(&slot - slots.data()), pid);
        }
        slot.pid = 0;
        slot.retiring = false;
        const int64_t ended = static_cast<int64_t>(MonotonicMilliseconds());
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
  return exitStatus;
}

bool ResolveGroup(const std::string& name, uint32_t* gid, std::string* error) {
  std::vector<char> buffer(16384);
  group entry;
  group* found = nullptr;
  int rc;
  while ((rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(),
                          &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    *error = name + ": " + (rc != 0 ? std::strerror(rc) : "no such group");
    return false;
  }
  *gid = entry.gr_gid;
  return true;
}

bool ResolveWorkerIdentity(const Options& options, WorkerIdentity* out,
                           std::string* error) {
  WorkerIdentity identity;
  const bool root = geteuid() == 0;
  if (options.user.empty()) {
    if (root && !options.allowRoot) {
      *error =
          "refusing to run the workers as root: give --user NAME (the "
          "master keeps root only to open the socket and the pid file), or "
          "--allow-root";
      return false;
    }
    *out = identity;
    return true;
  }
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwnam_r(options.user.c_str(), &entry, buffer.data(),
                          buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    *error = "--user " + options.user + ": " +
             (rc != 0 ? std::strerror(rc) : "no such user");
    return false;
  }
  identity.user = options.user;
  identity.uid = entry.pw_uid;
  identity.gid = entry.pw_gid;
  if (!options.group.empty() &&
      !ResolveGroup(options.group, &identity.gid, error)) {
    *error = "--group " + *error;
    return false;
  }
  if (identity.uid == 0 && !options.allowRoot) {
    *error = "refusing to run the workers as root (--user " + options.user +
             "): give another user, or --allow-root";
    return false;
  }
  if (!root) {
    // Only root may become another user; being that user already is fine.
    if (identity.uid == geteuid() && identity.gid == getegid()) {
      *out = identity;
      return true;
    }
    *error = "--user and --group need mwfcgi to be started as root";
    return false;
  }
  // The user's groups as at a log-in, with the group chosen.
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(options.user.c_str(), identity.gid, groups.data(),
                      &count) < 0) {
    if (count <= static_cast<int>(groups.size()) || count > 65536) {
      *error = "--user " + options.user + ": cannot list its groups";
      return false;
    }
    groups.resize(static_cast<size_t>(count));
  }
  identity.groups.assign(groups.begin(), groups.begin() + count);
  identity.change = true;
  *out = identity;
  return true;
}

bool WritePidFile(const std::string& path, std::string* error) {
  // Never through a link planted in a directory that others may write to.
  // Not O_EXCL: the file of a run that was killed is replaced, if it is
  // this user's own plain file. O_NONBLOCK: a FIFO put there does not hold
  // the start up.
  const int fd =
      open(path.c_str(),
           O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    *error = path + ": " +
             (errno == ELOOP ? "a symbolic link, which is not followed"
                             : std::strerror(errno));
    return false;
  }
  struct stat st;
  const char* refusal = nullptr;
  if (fstat(fd, &st) != 0) {
    refusal = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "not a regular file";
  } else if (st.st_nlink != 1) {
    refusal = "a file with other names (hard links)";
  } else if (st.st_uid != geteuid()) {
    refusal = "a file of another user";
  }
  if (refusal != nullptr) {
    close(fd);
    *error = path + ": " + refusal;
    return false;
  }
  const std::string text = std::to_string(getpid()) + "\n";
  const bool written =
      ftruncate(fd, 0) == 0 &&
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int writeErrno = errno;
  if (close(fd) != 0 || !written) {
    *error = path + ": " + std::strerror(written ? errno : writeErrno);
    return false;
  }
  return true;
}

void RemovePidFile(const std::string& path) {
  // Another run may have written its own id there since, or someone put
  // another file in its place.
  const int fd =
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  char text[32];
  ssize_t length = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    length = read(fd, text, sizeof text);
  }
  close(fd);
  const std::string mine = std::to_string(getpid()) + "\n";
  if (length >= 0 && std::string(text, static_cast<size_t>(length)) == mine) {
    unlink(path.c_str());
  }
}

}  // namespace mwfcgi
