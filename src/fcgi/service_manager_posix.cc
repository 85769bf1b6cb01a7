/*
 * Implements the two service-manager exchanges declared in service_manager.h.
 * ServiceNotifier::Open reads and removes $NOTIFY_SOCKET, builds the sockaddr_un once and keeps
 * its bytes in address_, so each Send is a single non-blocking sendto. TakeActivatedListener reads
 * and removes the LISTEN_* variables, accepts them only when LISTEN_PID names this process and
 * exactly one descriptor was passed, lets AdoptInheritedListener check descriptor 3, and marks it
 * close-on-exec.
 */
#include <fcntl.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "listener.h"
#include "runtime/clock.h"
#include "service_manager.h"
#include "wire/number_text.h"

namespace mwfcgi {
namespace {

// Socket activation passes descriptors from 3 upward; with exactly one allowed, it is always 3.
constexpr int kFirstActivatedFd = 3;

}  // namespace

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) close(fd_);
}

// The variable is removed before it is checked, so even a refused value is not passed on. When it
// is not set, Open succeeds with fd_ at -1 and every Send returns at once.
bool ServiceNotifier::Open(std::string* error) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return true;
  const std::string name = value;
  unsetenv("NOTIFY_SOCKET");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name has no file: '@' stands for its leading zero byte.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@') ||
      name.size() > sizeof address.sun_path - (name[0] == '/' ? 1 : 0)) {
    *error = "NOTIFY_SOCKET is not a socket path or an abstract name: " + name;
    return false;
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  // For a path, the length counts the terminating zero. For an abstract name it counts exactly the
  // name's bytes, since every byte within the length is part of the name.
  const size_t length =
      offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0);
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    *error = std::string("NOTIFY_SOCKET: socket: ") + std::strerror(errno);
    return false;
  }
  // address_ keeps exactly length bytes, which Send passes unchanged as the destination.
  address_.assign(reinterpret_cast<const char*>(&address), length);
  name_ = name;
  return true;
}

void ServiceNotifier::Send(const std::string& lines) const {
  if (fd_ < 0) return;
  // A lost message is not worth stopping for: the service manager times
  // the start or reload out and says so.
  (void)sendto(fd_, lines.data(), lines.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(address_.data()),
               static_cast<socklen_t>(address_.size()));
}

std::string MonotonicUsecLine() {
  return "MONOTONIC_USEC=" + std::to_string(MonotonicMicroseconds());
}

int TakeActivatedListener(bool wanted, std::string* error) {
  // Both values are copied before unsetenv, because the pointers from getenv may not stay valid
  // once the variables are removed.
  const char* pidText = std::getenv("LISTEN_PID");
  const char* fdsText = std::getenv("LISTEN_FDS");
  const std::string pid = pidText != nullptr ? pidText : "";
  const std::string fds = fdsText != nullptr ? fdsText : "";
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  uint64_t listenPid = 0;
  // The checks come after the unsetenv calls, so the variables are cleared on every return,
  // including when the socket is not wanted.
  if (!wanted || pidText == nullptr ||
      ReadWholeNumber(pid, 10, UINT32_MAX, &listenPid) != WholeNumber::kRead ||
      listenPid != static_cast<uint64_t>(getpid())) {
    return kNotActivated;
  }
  uint64_t count = 0;
  // A count of 0 or of 2 or more is refused, as is text that is not a number up to 1024.
  if (ReadWholeNumber(fds, 10, 1024, &count) != WholeNumber::kRead ||
      count != 1) {
    *error = "socket activation passed LISTEN_FDS=" + fds +
             "; mwfcgi takes exactly one listening socket";
    return -1;
  }
  if (!AdoptInheritedListener(kFirstActivatedFd, error)) return -1;
  // The workers get it through fork; nothing they start needs it.
  const int flags = fcntl(kFirstActivatedFd, F_GETFD);
  // FD_CLOEXEC is added to the existing flags rather than replacing them, so any other descriptor
  // flags are kept.
  if (flags < 0 || fcntl(kFirstActivatedFd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    *error = std::string("descriptor 3: ") + std::strerror(errno);
    return -1;
  }
  return kFirstActivatedFd;
}

}  // namespace mwfcgi
