#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "testing/fake_app_server.h"
#include "testing/fake_app_server_platform.h"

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
    CloseSocket(fd);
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
    CloseSocket(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(address.sin_port);
}

TestPort::~TestPort() {
  if (fd_ >= 0) CloseSocket(fd_);
}

int TestPort::acceptOne(int timeoutMs) {
  if (fd_ < 0 || !WaitSocketReadable(fd_, timeoutMs)) return -1;
  const SOCKET s = accept(Native(fd_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // An accepted socket inherits the listener's non-blocking mode; the
  // script's reads wait for readiness first either way.
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
  return static_cast<int>(s);
}

bool WaitSocketReadable(int fd, int timeoutMs) {
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(Native(fd), &readSet);
  timeval limit;
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = (timeoutMs % 1000) * 1000;
  return select(0, &readSet, nullptr, nullptr, &limit) > 0;
}

long SendSome(int fd, const char* bytes, size_t n) {
  const int sent = ::send(Native(fd), bytes,
                          static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

long ReceiveSome(int fd, char* buffer, size_t n) {
  const int got = ::recv(Native(fd), buffer,
                         static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
  return got == SOCKET_ERROR ? -1 : got;
}

void ShutdownSending(int fd) { ::shutdown(Native(fd), SD_SEND); }

void SendUngathered(int fd) {
  const BOOL one = TRUE;
  setsockopt(Native(fd), IPPROTO_TCP, TCP_NODELAY,
             reinterpret_cast<const char*>(&one), sizeof one);
}

void CloseSocket(int fd) { closesocket(Native(fd)); }

int RefusedConnectionError() { return WSAECONNREFUSED; }

bool setSendBuffer(int fd, int bytes) {
  return setsockopt(Native(fd), SOL_SOCKET, SO_SNDBUF,
                    reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}
