#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "gate.h"
#include "runtime/clock.h"
#include "worker.h"

namespace mwfcgi {
namespace {

std::atomic<bool> stopRequested{false};
std::atomic<uint32_t> stopBoundSeconds{0};
// Written when a stop is asked for, so that a stop that arrives just before
// the wait for the next request still ends the wait.
int stopPipe[2] = {-1, -1};

// Large blocks (a request body, a big chunk) come from their own mappings,
// which free() hands back to the system at once; glibc would otherwise raise
// this threshold after the first large block and keep such memory.
constexpr int kOwnMappingThreshold = 256 * 1024;

// The stop signals, taken by a thread of their own: a handler run on the
// thread that serves would cut short its calls on the web server's
// connection, which carries time-outs and so is never restarted.
void* AwaitStop(void* signals) {
  int signo = 0;
  while (sigwait(static_cast<const sigset_t*>(signals), &signo) != 0) {
  }
  stopRequested = true;
  // The request in flight goes on; SIGALRM's default action ends the
  // worker if it outlives the bound.
  alarm(stopBoundSeconds.load());
  // A failed write cannot be helped here; the alarm still bounds the wait.
  const char byte = 0;
  (void)!write(stopPipe[1], &byte, 1);
  return nullptr;
}

}  // namespace

bool PrepareWorkerProcess() {
  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // A web server that closed the connection gives EPIPE on the next write,
  // which ends that request's output, not the worker.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGALRM, SIG_DFL);
  // The master's signals, which `systemctl kill` sends to every process
  // of the service unless told otherwise: reload, upgrade.
  signal(SIGHUP, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  // Blocked here before any thread starts, so blocked in every thread but
  // the one that waits for them.
  static sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_SETMASK, &stops, nullptr);
  pthread_attr_t attributes;
  pthread_t waiter;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  const bool waiting =
      pthread_create(&waiter, &attributes, AwaitStop, &stops) == 0;
  pthread_attr_destroy(&attributes);
  if (!waiting) return false;
  mallopt(M_MMAP_THRESHOLD, kOwnMappingThreshold);
  return true;
}

bool WorkerStopRequested() { return stopRequested; }

void SetStopBound(uint32_t seconds) { stopBoundSeconds = seconds; }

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
  if (listenEpoll < 0) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    return poll(fds, 2, -1) > 0 && !stopRequested &&
           (fds[0].revents & POLLIN) != 0;
  }
  epoll_event event;
  const int ready = epoll_wait(listenEpoll, &event, 1, -1);
  return ready > 0 && !stopRequested && event.data.fd == listenFd;
}

void ReleaseFreeMemory() {
  // Free blocks below the mapping threshold stay in the heap; when a request
  // left more than a little of them, they go back too. Trimming after every
  // request would cost the small ones their page faults again.
  constexpr size_t kKeepFree = 1024 * 1024;
  if (mallinfo2().fordblks > kKeepFree) malloc_trim(0);
}

bool IsTcpListener(int fd) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

bool ReserveReceiveBuffer(int fd, size_t bytes) {
  // The system reports twice what it was asked for, the rest going to its
  // own bookkeeping; asking for twice the data leaves room for that.
  const int wanted = static_cast<int>(2 * bytes);
  int have = 0;
  socklen_t length = sizeof have;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &length) == 0 &&
      have >= 2 * wanted) {
    return true;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  length = sizeof have;
  return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &length) == 0 &&
         have >= 2 * wanted;
}

bool AcceptConnection(int listenFd, Connection* out) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&address),
                         &length, SOCK_CLOEXEC);
  if (fd < 0) return false;
  out->fd = fd;
  out->peerSize = 0;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    std::memcpy(out->peer, &in->sin_addr, 4);
    out->peerSize = 4;
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    std::memcpy(out->peer, &in6->sin6_addr, 16);
    out->peerSize = 16;
  }
  if (out->peerSize != 0) {
    // Answers go out as they are written, not held back for more.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return true;
}

bool SetIoTimeout(int fd, uint32_t seconds) {
  const timeval bound = {static_cast<time_t>(seconds), 0};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
}

Arrival AwaitRequestHead(int fd, uint32_t firstByteMs, uint32_t wholeMs,
                         size_t limit, bool lookFirst, int listenFd,
                         uint32_t yieldMs) {
  // The head is only looked at where it lies, so that libfcgi reads it
  // afterwards as if nothing had: one peek, when it came in one piece.
  static std::vector<uint8_t> peeked;
  if (peeked.size() < limit) peeked.resize(limit);
  const int64_t start = static_cast<int64_t>(MonotonicMilliseconds());
  int64_t due = start + firstByteMs;
  bool begun = false;
  ssize_t seen = 0;
  int backOffMs = 1;
  bool wanted = false;
  for (bool look = lookFirst;; look = true) {
    errno = EAGAIN;
    const ssize_t n =
        look ? recv(fd, peeked.data(), limit, MSG_PEEK | MSG_DONTWAIT) : -1;
    if (n == 0) return Arrival::kEnded;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Arrival::kEnded;
    }
    int64_t now = static_cast<int64_t>(MonotonicMilliseconds());
    if (n > 0) {
      if (!begun) {
        begun = true;
        due = now + wholeMs;
      }
      switch (CheckRequestHead(peeked.data(), static_cast<size_t>(n), limit)) {
        case Head::kComplete:
          return Arrival::kWhole;
        case Head::kMalformed:
          return Arrival::kMalformed;
        case Head::kTooLarge:
          return Arrival::kTooLarge;
        case Head::kIncomplete:
          break;
      }
    }
    if (stopRequested) return Arrival::kStop;
    if (now >= due) return begun ? Arrival::kLate : Arrival::kIdle;
    if (wanted && n <= 0) return Arrival::kWanted;
    // Part of the head is there: the socket stays readable while it is
    // only peeked at, so the wait for the rest is a pause that grows
    // while nothing new comes.
    const bool grew = n > seen;
    if (n > 0) seen = n;
    backOffMs = grew ? 1 : std::min(backOffMs * 2, 50);
    pollfd fds[3] = {
        {stopPipe[0], POLLIN, 0}, {fd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    if (n > 0) {
      poll(fds, 1, static_cast<int>(std::min<int64_t>(backOffMs, due - now)));
      continue;
    }
    const bool watchListener = listenFd >= 0;
    if (poll(fds, watchListener ? 3 : 2, static_cast<int>(due - now)) <= 0 ||
        !watchListener || fds[1].revents != 0 || fds[2].revents == 0) {
      continue;
    }
    // Only the listening socket: the pause before this worker takes the
    // connection, which lets a free worker have it, also keeps this loop
    // from spinning while the socket stays readable (another worker about
    // to accept, or accepting failing).
    now = static_cast<int64_t>(MonotonicMilliseconds());
    if (now >= due) continue;
    wanted = poll(fds, 2,
                  static_cast<int>(std::min<int64_t>(yieldMs, due - now))) == 0;
  }
}

void DropConnection(int fd) { close(fd); }

void CloseConnectionGently(int fd) {
  // At most this long and this much: a peer that goes on sending holds
  // the worker no longer.
  constexpr int64_t kDrainMs = 2000;
  constexpr size_t kDrainBytes = 1 << 20;
  if (shutdown(fd, SHUT_WR) == 0) {
    const int64_t until =
        static_cast<int64_t>(MonotonicMilliseconds()) + kDrainMs;
    char scrap[16384];
    size_t drained = 0;
    while (drained < kDrainBytes) {
      const int64_t left =
          until - static_cast<int64_t>(MonotonicMilliseconds());
      if (left <= 0) break;
      pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }
  close(fd);
}

}  // namespace mwfcgi
