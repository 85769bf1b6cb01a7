#pragma once

#include <cstddef>

// The socket calls of the fake server's connections, on descriptors held
// in an int (the system's socket handle on Windows, as Socket keeps it);
// fake_app_server_posix.cc and fake_app_server_win32.cc hold their forms.

// Waits at most timeoutMs for fd to become readable; false on time-out or
// error.
bool WaitSocketReadable(int fd, int timeoutMs);
// One send of at most n bytes, without a signal for a closed peer: the
// count sent, or -1 on error.
long SendSome(int fd, const char* bytes, size_t n);
// One receive of at most n bytes: the count, 0 at the end of the stream,
// or -1 on error.
long ReceiveSome(int fd, char* buffer, size_t n);
// Ends the sending direction.
void ShutdownSending(int fd);
// Sends each write at once (TCP_NODELAY).
void SendUngathered(int fd);
void CloseSocket(int fd);
