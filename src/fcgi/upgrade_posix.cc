#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upgrade.h"
#include "wire/number_text.h"

extern char** environ;

namespace mwfcgi {
namespace {

constexpr int kHandedFd = 3;
// How long the start of the new program may take before the old master
// goes back to serving and leaves the rest to the readiness bound.
constexpr int kExecBoundMs = 5000;

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// The digits of value after prefix in out (which holds size bytes); no
// allocation, for the child between fork and exec.
void WriteNumber(char* out, size_t size, size_t prefix, uint64_t value) {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < sizeof digits);
  size_t at = prefix;
  while (count > 0 && at + 1 < size) out[at++] = digits[--count];
  out[at] = '\0';
}

}  // namespace

bool ResolveProgramPath(const std::string& argv0, std::string* out,
                        std::string* error) {
  char cwd[4096];
  const char* path = std::getenv("PATH");
  return AbsoluteProgramPath(
      argv0, getcwd(cwd, sizeof cwd) != nullptr ? cwd : "",
      path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin", IsExecutableFile,
      out, error);
}

Predecessor TakePredecessor() {
  Predecessor found;
  const char* parent = std::getenv(kParentPidVariable);
  const char* socketFile = std::getenv(kSocketFileVariable);
  uint64_t pid = 0;
  if (parent != nullptr) {
    found.named = true;
    if (ReadWholeNumber(parent, 10, INT32_MAX, &pid) == WholeNumber::kRead &&
        pid > 1 && static_cast<pid_t>(pid) == getppid()) {
      found.pid = static_cast<pid_t>(pid);
    }
  }
  if (socketFile != nullptr) {
    found.socketFileGiven = ParseSocketFile(socketFile, &found.socketFile);
  }
  unsetenv(kParentPidVariable);
  unsetenv(kSocketFileVariable);
  return found;
}

pid_t StartSuccessor(const Succession& succession, int listenFd,
                     std::string* error) {
  if (succession.program.empty()) {
    *error = succession.programError;
    return -1;
  }
  std::vector<std::string> current;
  for (char** word = environ; *word != nullptr; ++word) {
    current.emplace_back(*word);
  }
  std::vector<std::string> env = SuccessorEnvironment(
      current, getpid(), succession.notifySocket, succession.socketFile);
  std::vector<std::string> args = succession.arguments;
  char listenPid[32] = "LISTEN_PID=";
  const size_t listenPidPrefix = std::strlen(listenPid);
  std::vector<char*> envp;
  for (std::string& word : env) envp.push_back(word.data());
  envp.push_back(listenPid);
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& word : args) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The child reports a failed exec here; a successful one closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    int reportFd = report[1];
    if (reportFd == kHandedFd) reportFd = fcntl(reportFd, F_DUPFD_CLOEXEC, 4);
    // The new program starts as a fresh one would: no signal blocked or
    // ignored (both survive exec), the socket on descriptor 3 alone.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signo = 1; signo < NSIG; ++signo) {
      if (signo != SIGKILL && signo != SIGSTOP) signal(signo, SIG_DFL);
    }
    const bool handed = listenFd == kHandedFd
                            ? fcntl(kHandedFd, F_SETFD, 0) == 0
                            : dup2(listenFd, kHandedFd) == kHandedFd;
    if (handed) {
      WriteNumber(listenPid, sizeof listenPid, listenPidPrefix,
                  static_cast<uint64_t>(getpid()));
      execve(succession.program.c_str(), argv.data(), envp.data());
    }
    const int failure = errno;
    (void)!write(reportFd, &failure, sizeof failure);
    _exit(127);
  }
  close(report[1]);
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(report[0]);
    return -1;
  }
  pollfd ended = {report[0], POLLIN, 0};
  int failure = 0;
  const bool failed = poll(&ended, 1, kExecBoundMs) > 0 &&
                      read(report[0], &failure, sizeof failure) ==
                          static_cast<ssize_t>(sizeof failure);
  close(report[0]);
  if (failed) {
    waitpid(pid, nullptr, 0);
    *error = "cannot run " + succession.program + ": " + std::strerror(failure);
    return -1;
  }
  return pid;
}

bool TellPredecessor(pid_t pid) {
  // A pidfd holds on to the process itself: once getppid() shows that it
  // is still the parent, the signal cannot reach another process that has
  // taken its number since.
  // By number: glibc 2.36's <sys/pidfd.h> declares its wrappers without C
  // linkage.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    return errno == ENOSYS && getppid() == pid && kill(pid, SIGTERM) == 0;
  }
  const bool told = getppid() == pid && syscall(SYS_pidfd_send_signal, fd,
                                                SIGTERM, nullptr, 0) == 0;
  close(fd);
  return told;
}

}  // namespace mwfcgi
