#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

#include "client/socket.h"
#include "client/socket_system.h"

// Socket keeps its handle in an int: the system's SOCKET is pointer-sized,
// but its values are kernel handles, which the system keeps within 32 bits
// (so that 32-bit and 64-bit processes can share them), and INVALID_SOCKET
// becomes Socket::kInvalidHandle (-1) through the cast.

namespace {

SOCKET Native(int handle) {
  return static_cast<SOCKET>(static_cast<intptr_t>(handle));
}

}  // namespace

bool StartSocketLibrary() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void StopSocketLibrary() { WSACleanup(); }

bool IsRetryableSocketError(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS ||
         error == WSAEINTR;
}

// A non-blocking connect says WSAEWOULDBLOCK where a POSIX one says
// EINPROGRESS.
bool IsConnectPending(int error) { return IsRetryableSocketError(error); }

void SleepOneMillisecond() { Sleep(1); }

// The system's message for the number, without its line end; the number
// itself when the system has none.
const char* SystemSocketErrorText(int error) {
  thread_local char text[256];
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
      text, sizeof text, nullptr);
  size_t length = n;
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  if (length == 0) {
    std::snprintf(text, sizeof text, "socket error %d", error);
  } else {
    text[length] = '\0';
  }
  return text;
}

int LastSocketError() { return WSAGetLastError(); }

int NewSocket(int family, int* error) {
  // Not inherited by processes that this one starts (it starts none).
  const SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return Socket::kInvalidHandle;
  }
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    *error = WSAGetLastError();
    closesocket(s);
    return Socket::kInvalidHandle;
  }
  return static_cast<int>(s);
}

bool CloseSocket(int handle, bool shutdownFirst) {
  bool ok = !shutdownFirst || shutdown(Native(handle), SD_BOTH) == 0;
  if (closesocket(Native(handle)) != 0) ok = false;
  return ok;
}

// select() serves here: a Windows fd_set is a counted array of handles, not
// a bit map indexed by descriptor number, so any handle fits. A connect
// that fails shows in the exception set, not the write set: a wait for
// writing watches both, so that a refusal ends the wait (as poll's POLLERR
// does on a POSIX system) and the caller finds the error.
int WaitSocket(int handle, int ms, bool forRead, bool forWrite, bool forExcept,
               int* error) {
  fd_set readSet;
  fd_set writeSet;
  fd_set exceptSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_ZERO(&exceptSet);
  const SOCKET s = Native(handle);
  if (forRead) FD_SET(s, &readSet);
  if (forWrite) FD_SET(s, &writeSet);
  if (forExcept || forWrite) FD_SET(s, &exceptSet);
  timeval limit;
  limit.tv_sec = ms / 1000;
  limit.tv_usec = (ms % 1000) * 1000;
  // The first argument is ignored; empty sets are passed as null, which
  // select requires when it waits for nothing at all.
  const int ready =
      select(0, forRead ? &readSet : nullptr, forWrite ? &writeSet : nullptr,
             forExcept || forWrite ? &exceptSet : nullptr, &limit);
  if (ready == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return ready;
}

// A peer that has gone gives an error here: Windows raises no signal.
long SendOnce(int handle, const void* bytes, size_t count, int flags,
              int* error) {
  const int n = ::send(Native(handle), static_cast<const char*>(bytes),
                       static_cast<int>(count), flags);
  if (n == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return n;
}

long ReceiveOnce(int handle, void* bytes, size_t count, int flags, int* error) {
  const int n = ::recv(Native(handle), static_cast<char*>(bytes),
                       static_cast<int>(count), flags);
  if (n == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return n;
}

// TransmitFile blocks on a non-blocking socket until the whole range has
// gone (or runs as overlapped I/O that this class does not do): the caller
// reads the file and sends it through the ordinary path instead.
long SendFileOnce(int /*handle*/, int /*fileHandle*/, uint64_t /*offset*/,
                  size_t /*count*/, int* error) {
  *error = Socket::kCannotSendFile;
  return -1;
}

int SetSocketNonBlocking(int handle, bool on, int* error) {
  u_long mode = on ? 1 : 0;
  const int result = ioctlsocket(Native(handle), FIONBIO, &mode);
  if (result != 0) {
    *error = WSAGetLastError();
    return -1;
  }
  return 0;
}
