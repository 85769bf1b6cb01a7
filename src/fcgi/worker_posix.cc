#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "worker.h"

namespace mwfcgi {
namespace {

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t stopBoundSeconds = 0;
// Written by the stop handler, so that a stop that arrives just before the
// wait for the next request still ends the wait.
int stopPipe[2] = {-1, -1};

// Large blocks (a request body, a big chunk) come from their own mappings,
// which free() hands back to the system at once; glibc would otherwise raise
// this threshold after the first large block and keep such memory.
constexpr int kOwnMappingThreshold = 256 * 1024;

void OnStop(int) {
  const int savedErrno = errno;
  if (!stopRequested) {
    stopRequested = 1;
    // The request in flight goes on; SIGALRM's default action ends the
    // worker if it outlives the bound.
    alarm(static_cast<unsigned>(stopBoundSeconds));
    // A failed write cannot be helped here; the alarm still bounds the wait.
    const char byte = 0;
    (void)!write(stopPipe[1], &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

bool PrepareWorkerProcess() {
  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  // Calls in the middle of a request go on after the handler; the wait for
  // the next request sees the stop through the pipe.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A web server that closed the connection gives EPIPE on the next write,
  // which ends that request's output, not the worker.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGALRM, SIG_DFL);
  signal(SIGHUP, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  mallopt(M_MMAP_THRESHOLD, kOwnMappingThreshold);
  return true;
}

bool WorkerStopRequested() { return stopRequested != 0; }

void SetStopBound(uint32_t seconds) {
  stopBoundSeconds = static_cast<sig_atomic_t>(seconds);
}

bool WaitReadable(int fd) {
  // The listening socket is shared by every worker. Waited on with poll,
  // each new connection would wake them all, and all but one would find
  // nothing to accept; an exclusive epoll entry wakes one.
  static int listenEpoll = -1;
  static int listenFd = -1;
  if (listenEpoll < 0) {
    listenEpoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event stop = {};
    stop.events = EPOLLIN;
    stop.data.fd = stopPipe[0];
    epoll_event listening = {};
    listening.events = EPOLLIN | EPOLLEXCLUSIVE;
    listening.data.fd = fd;
    if (listenEpoll >= 0 &&
        (epoll_ctl(listenEpoll, EPOLL_CTL_ADD, stopPipe[0], &stop) != 0 ||
         epoll_ctl(listenEpoll, EPOLL_CTL_ADD, fd, &listening) != 0)) {
      close(listenEpoll);
      listenEpoll = -1;
    }
    if (listenEpoll >= 0) listenFd = fd;
  }
  if (fd == listenFd) {
    epoll_event event;
    const int ready = epoll_wait(listenEpoll, &event, 1, -1);
    return ready > 0 && !stopRequested && event.data.fd == fd;
  }
  // A connection the web server keeps open for its next request.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
  const int ready = poll(fds, 2, -1);
  if (ready <= 0 || stopRequested) return false;
  return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void ReleaseFreeMemory() {
  // Free blocks below the mapping threshold stay in the heap; when a request
  // left more than a little of them, they go back too. Trimming after every
  // request would cost the small ones their page faults again.
  constexpr size_t kKeepFree = 1024 * 1024;
  if (mallinfo2().fordblks > kKeepFree) malloc_trim(0);
}

}  // namespace mwfcgi
