#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testing/fake_app_server.h"
#include "testing/fake_app_server_platform.h"

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Starts a connection to port; true when it completes within waitMs.
bool ConnectsWithin(int fd, uint16_t port, int waitMs) {
  // The socket is non-blocking, so connect usually reports EINPROGRESS. Writability then ends the
  // wait, and SO_ERROR says whether the handshake succeeded.
  sockaddr_in address = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
      0) {
    return true;
  }
  if (errno != EINPROGRESS) return false;
  pollfd p = {fd, POLLOUT, 0};
  // A poll result of 0 means the attempt was still pending after waitMs, which SilentPort reads as
  // the queue being full.
  if (::poll(&p, 1, waitMs) <= 0) return false;
  int error = 0;
  socklen_t length = sizeof(error);
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
         error == 0;
}

}  // namespace

TestPort::TestPort(bool listening, int receiveBuffer, uint16_t port)
    : fd_(-1), port_(0) {
  // SOCK_CLOEXEC keeps the socket from passing into programs the test execs.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int one = 1;
  // Set before listening, so that accepted connections inherit them: a
  // listener that takes the port of an earlier one waits for none of the
  // earlier one's closed connections, whose sockets kept the option.
  if ((receiveBuffer > 0 &&
       ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                    sizeof receiveBuffer) != 0) ||
      (listening &&
       ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)) {
    ::close(fd);
    return;
  }
  // With port 0 the system picks the port, and getsockname reads it back into address; that is why
  // length is set first.
  sockaddr_in address = Loopback(port);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (listening && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  // port_ is set only on full success, so port() stays 0 whenever ok() is false.
  port_ = ntohs(address.sin_port);
}

TestPort::~TestPort() {
  if (fd_ >= 0) ::close(fd_);
}

int TestPort::acceptOne(int timeoutMs) {
  if (fd_ < 0 || !WaitSocketReadable(fd_, timeoutMs)) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool WaitSocketReadable(int fd, int timeoutMs) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  for (;;) {
    // After EINTR the poll starts again with the full timeoutMs, so the total wait can run longer
    // than asked.
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

long SendSome(int fd, const char* bytes, size_t n) {
  for (;;) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with -1 rather than raise SIGPIPE, which
    // would end the test process.
    const ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    return static_cast<long>(sent);
  }
}

long ReceiveSome(int fd, char* buffer, size_t n) {
  for (;;) {
    // A return of 0 is the peer's end of stream.
    const ssize_t got = ::recv(fd, buffer, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

void ShutdownSending(int fd) { ::shutdown(fd, SHUT_WR); }

void SendUngathered(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void CloseSocket(int fd) { ::close(fd); }

SilentPort::SilentPort() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return;
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof(address);
  // A backlog of 0 asks for the smallest queue the kernel allows, so few connections fill it.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address),
             sizeof(address)) != 0 ||
      ::listen(listenFd_, 0) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address),
                    &length) != 0) {
    // ok_ stays false; the destructor still closes listenFd_.
    return;
  }
  port_ = ntohs(address.sin_port);
  // Connections complete until the queue is full; the first one that does
  // not is left pending, and from then on the kernel drops every attempt.
  for (int i = 0; i < 16; ++i) {
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    // The socket is kept even when its attempt stays pending, so the queue stays full until the
    // destructor. For example, if the queue holds two, the third connect pends, and ok_ becomes
    // true with three sockets in queued_. If all 16 complete, ok_ stays false.
    queued_.push_back(fd);
    if (!ConnectsWithin(fd, port_, 300)) {
      ok_ = true;
      return;
    }
  }
}

SilentPort::~SilentPort() {
  for (int fd : queued_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

// Lets tests compare errno with the refused case without naming the platform's constant.
int RefusedConnectionError() { return ECONNREFUSED; }

bool setSendBuffer(int fd, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}
