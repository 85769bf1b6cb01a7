/*
 * POSIX sockets behind TestPort and TestConnection. Each wait goes through poll with a time-out,
 * so a silent peer ends a read instead of hanging the test.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "testing/test_server.h"

namespace {

constexpr int kWaitMs = 10000;

// Waits for fd to become readable; false on time-out or error.
bool waitReadable(int fd, int timeoutMs) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    // An interrupted poll retries with the full time-out again.
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

TestPort::TestPort(bool listening, int receiveBuffer) : fd_(-1), port_(0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Set before listening, so that accepted connections inherit it.
  if (receiveBuffer > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                   sizeof receiveBuffer) != 0) {
    ::close(fd);
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then reads back the port it chose.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (listening && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(address.sin_port);
}

TestPort::~TestPort() {
  if (fd_ >= 0) ::close(fd_);
}

int TestPort::acceptOne(int timeoutMs) {
  if (fd_ < 0 || !waitReadable(fd_, timeoutMs)) return -1;
  // accept4 is called only after poll reports a pending connection, so it does not block.
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

TestConnection::TestConnection(int fd) : fd_(fd) {}

TestConnection::~TestConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool TestConnection::sendBytes(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure so that the loop cannot spin.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool TestConnection::readExact(size_t n, std::string* out) {
  out->clear();
  char buffer[4096];
  while (out->size() < n) {
    // Each recv gets its own 10 s wait, so a slow trickle can take longer than 10 s in total.
    if (!waitReadable(fd_, kWaitMs)) return false;
    // The read is capped at what is still owed, so bytes after the first n stay in the socket for
    // the next read.
    const size_t want = std::min(sizeof(buffer), n - out->size());
    const ssize_t got = ::recv(fd_, buffer, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

void TestConnection::shutdownSending() { ::shutdown(fd_, SHUT_WR); }

std::string TestConnection::readRest() {
  std::string all;
  char buffer[4096];
  // Ends on time-out, on the peer's close (recv returns 0) or on an error.
  while (waitReadable(fd_, kWaitMs)) {
    const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    all.append(buffer, static_cast<size_t>(got));
  }
  return all;
}

int RefusedConnectionError() { return ECONNREFUSED; }

bool setSendBuffer(int fd, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}
