#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "listener.h"

namespace mwfcgi {
namespace {

constexpr int kBacklog = SOMAXCONN;

std::string Reason(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool FillUnixAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when something accepts connections on the socket file at address.
bool SomeoneListens(const sockaddr_un& address) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool live = connect(fd, reinterpret_cast<const sockaddr*>(&address),
                            sizeof address) == 0;
  close(fd);
  return live;
}

}  // namespace

int OpenUnixListener(const std::string& path, uint32_t mode,
                     std::string* error) {
  sockaddr_un address;
  if (!FillUnixAddress(path, &address)) {
    *error = "unix socket path too long: " + path;
    return -1;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return -1;
    }
    if (SomeoneListens(address)) {
      *error = path + " is in use by a running server";
      return -1;
    }
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Reason("socket");
    return -1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    *error = Reason("bind " + path);
    close(fd);
    return -1;
  }
  // Before listen: no connection can come in under other permissions.
  if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0 ||
      listen(fd, kBacklog) != 0 || !SetNonBlocking(fd)) {
    *error = Reason("listen on " + path);
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

int OpenTcpListener(const std::string& host, uint16_t port,
                    std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                             service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve \"" + host + "\": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  *error = "no address to listen on";
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      *error = Reason("socket");
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kBacklog) != 0 ||
        !SetNonBlocking(fd)) {
      *error = Reason("listen on " + host + ":" + service);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

bool AdoptInheritedListener(int fd, std::string* error) {
  int accepting = 0;
  socklen_t length = sizeof accepting;
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 ||
      !accepting || type != SOCK_STREAM) {
    *error = "descriptor " + std::to_string(fd) +
             " is not a listening socket: start mwfcgi from spawn-fcgi or a "
             "socket unit, or give --listen";
    return false;
  }
  if (!SetNonBlocking(fd)) {
    *error = Reason("descriptor " + std::to_string(fd));
    return false;
  }
  return true;
}

void RemoveUnixListener(const std::string& path) { unlink(path.c_str()); }

}  // namespace mwfcgi
