#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "client/socket.h"
#include "client/socket_system.h"

namespace {

// sendfile() has no MSG_NOSIGNAL: while one runs, SIGPIPE is held back
// from this thread, and one that a peer gone meanwhile raised is taken back
// unless it was pending before.
class SigpipeHeldBack {
 public:
  SigpipeHeldBack() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    pendingBefore_ =
        sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }
  ~SigpipeHeldBack() {
    if (!held_) return;
    if (raised_ && !pendingBefore_) {
      const timespec now = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeldBack(const SigpipeHeldBack&) = delete;
  SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

  void noteEpipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool pendingBefore_ = false;
  bool held_ = false;
  bool raised_ = false;
};

}  // namespace

// Sockets need no library start on a POSIX system.
bool StartSocketLibrary() { return true; }

void StopSocketLibrary() {}

bool IsRetryableSocketError(int error) {
  return error == EWOULDBLOCK || error == EAGAIN || error == EINTR;
}

// EAGAIN on some families.
bool IsConnectPending(int error) {
  return error == EINPROGRESS || IsRetryableSocketError(error);
}

void SleepOneMillisecond() {
  timespec t = {0, 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

const char* SystemSocketErrorText(int error) { return std::strerror(error); }

int LastSocketError() { return errno; }

int NewSocket(int family, int* error) {
  const int handle = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (handle < 0) {
    *error = errno;
    return Socket::kInvalidHandle;
  }
  return handle;
}

bool CloseSocket(int handle, bool shutdownFirst) {
  bool ok = !shutdownFirst || shutdown(handle, SHUT_RDWR) == 0;
  // No retry on EINTR: Linux has released the descriptor either way.
  if (::close(handle) != 0) ok = false;
  return ok;
}

// poll() rather than select(): an fd_set cannot hold a descriptor at or
// above FD_SETSIZE, and FD_SET writes past its end for one, while a CGI
// process may inherit any number of open descriptors from its server.
int WaitSocket(int handle, int ms, bool forRead, bool forWrite, bool forExcept,
               int* error) {
  pollfd p{};
  p.fd = handle;
  if (forRead) p.events |= POLLIN;
  if (forWrite) p.events |= POLLOUT;
  if (forExcept) p.events |= POLLPRI;
  const int ready = poll(&p, 1, ms);
  if (ready < 0) *error = errno;
  return ready;
}

long SendOnce(int handle, const void* bytes, size_t count, int flags,
              int* error) {
  // MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of a
  // SIGPIPE that would end the process.
  const ssize_t n = ::send(handle, bytes, count, flags | MSG_NOSIGNAL);
  if (n < 0) *error = errno;
  return static_cast<long>(n);
}

long ReceiveOnce(int handle, void* bytes, size_t count, int flags, int* error) {
  const ssize_t n = ::recv(handle, bytes, count, flags);
  if (n < 0) *error = errno;
  return static_cast<long>(n);
}

long SendFileOnce(int handle, int fileHandle, uint64_t offset, size_t count,
                  int* error) {
  off_t at = static_cast<off_t>(offset);
  SigpipeHeldBack guard;
  const ssize_t sent = ::sendfile(handle, fileHandle, &at, count);
  if (sent >= 0) return static_cast<long>(sent);
  const int e = errno;
  if (e == EPIPE) guard.noteEpipe();
  // A file that cannot be read at an offset, or a pair of files that the
  // system cannot send between.
  *error = e == EINVAL || e == ESPIPE || e == ENOSYS || e == EOPNOTSUPP
               ? Socket::kCannotSendFile
               : e;
  return -1;
}

int SetSocketNonBlocking(int handle, bool on, int* error) {
  int result = fcntl(handle, F_GETFL);
  if (result >= 0) {
    const int flags = on ? (result | O_NONBLOCK) : (result & ~O_NONBLOCK);
    result = fcntl(handle, F_SETFL, flags);
  }
  if (result < 0) *error = errno;
  return result;
}
