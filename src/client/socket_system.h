#pragma once

// The system's socket interface for the Socket class and its platform
// files: the BSD calls that both systems share (getaddrinfo, inet_pton,
// getpeername, getsockopt) are used in socket.cc; the ones that differ live
// in socket_posix.cc and socket_win32.cc.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>

// True for the errors of a transfer or a connect that say "not yet": the
// call would block, or a signal cut it short.
bool IsRetryableSocketError(int error);
// True for the errors of a non-blocking connect that say it goes on in the
// background.
bool IsConnectPending(int error);
void SleepOneMillisecond();
// The system's text for one of its error numbers.
const char* SystemSocketErrorText(int error);
// The error number of the last failed socket call of this thread.
int LastSocketError();

// The calls that differ. Handles are Socket's int handles; each failure
// gives -1 (false for CloseSocket) with the system's error in *error.

// A new stream socket of family in non-blocking mode; Socket::kInvalidHandle
// on failure.
int NewSocket(int family, int* error);
// Closes the socket, shut down both ways first when shutdownFirst; true
// unless a call failed.
bool CloseSocket(int handle, bool shutdownFirst);
// Waits at most ms for readiness: above 0 when ready, 0 when the time ran
// out, -1 on an error (a retryable one when a signal cut the wait short).
int WaitSocket(int handle, int ms, bool forRead, bool forWrite, bool forExcept,
               int* error);
long SendOnce(int handle, const void* bytes, size_t count, int flags,
              int* error);
long ReceiveOnce(int handle, void* bytes, size_t count, int flags, int* error);
// One send of at most count bytes of the file fileHandle from offset; the
// error is Socket::kCannotSendFile where the system cannot send from it.
long SendFileOnce(int handle, int fileHandle, uint64_t offset, size_t count,
                  int* error);
// The system call's result (negative on failure).
int SetSocketNonBlocking(int handle, bool on, int* error);
