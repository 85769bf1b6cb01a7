#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "testing/fake_app_server.h"

// The loopback pieces on Windows Sockets. Descriptors are the system's
// socket handles in an int, as Socket keeps them.

namespace {

SOCKET Native(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }

// The socket library for the test process: the gateway starts it in its
// start-up, which most tests do not run.
struct SocketLibrary {
  SocketLibrary() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~SocketLibrary() {
    if (ok) WSACleanup();
  }
  bool ok = false;
};

const SocketLibrary kSocketLibrary;

// Waits for fd to become readable; false on time-out or error.
bool waitReadable(int fd, int timeoutMs) {
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(Native(fd), &readSet);
  timeval limit;
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = (timeoutMs % 1000) * 1000;
  return select(0, &readSet, nullptr, nullptr, &limit) > 0;
}

void closeSocket(int fd) { closesocket(Native(fd)); }

}  // namespace

// A port given is bound without SO_REUSEADDR, which on Windows would let
// the port be taken from a live listener.
TestPort::TestPort(bool listening, int receiveBuffer, uint16_t port)
    : fd_(-1), port_(0) {
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  const int fd = static_cast<int>(s);
  if (receiveBuffer > 0 &&
      setsockopt(s, SOL_SOCKET, SO_RCVBUF,
                 reinterpret_cast<const char*>(&receiveBuffer),
                 sizeof receiveBuffer) != 0) {
    closeSocket(fd);
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int length = sizeof(address);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (listening && listen(s, 64) != 0)) {
    closeSocket(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(address.sin_port);
}

TestPort::~TestPort() {
  if (fd_ >= 0) closeSocket(fd_);
}

int TestPort::acceptOne(int timeoutMs) {
  if (fd_ < 0 || !waitReadable(fd_, timeoutMs)) return -1;
  const SOCKET s = accept(Native(fd_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // An accepted socket inherits the listener's non-blocking mode; the
  // script's reads wait for readiness first either way.
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
  return static_cast<int>(s);
}

TestConnection::TestConnection(int fd, int waitMs) : fd_(fd), waitMs_(waitMs) {}

TestConnection::~TestConnection() {
  if (fd_ >= 0) closeSocket(fd_);
}

bool TestConnection::sendBytes(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = ::send(Native(fd_), bytes.data() + sent,
                         static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool TestConnection::readExact(size_t n, std::string* out) {
  out->clear();
  char buffer[65536];
  while (out->size() < n) {
    if (!waitReadable(fd_, waitMs_)) return false;
    const size_t want = std::min(sizeof(buffer), n - out->size());
    const int got = ::recv(Native(fd_), buffer, static_cast<int>(want), 0);
    if (got <= 0) return false;
    out->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

void TestConnection::shutdownSending() { ::shutdown(Native(fd_), SD_SEND); }

std::string TestConnection::readRest() {
  std::string all;
  char buffer[65536];
  while (waitReadable(fd_, waitMs_)) {
    const int got = ::recv(Native(fd_), buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    all.append(buffer, static_cast<size_t>(got));
  }
  return all;
}

void TestConnection::sendUngathered() {
  const BOOL one = TRUE;
  setsockopt(Native(fd_), IPPROTO_TCP, TCP_NODELAY,
             reinterpret_cast<const char*>(&one), sizeof one);
}

int RefusedConnectionError() { return WSAECONNREFUSED; }

bool setSendBuffer(int fd, int bytes) {
  return setsockopt(Native(fd), SOL_SOCKET, SO_SNDBUF,
                    reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}
