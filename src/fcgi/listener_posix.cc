#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "listener.h"

namespace mwfcgi {
namespace {

// When the system's limit cannot be read.
constexpr uint32_t kFallbackBacklog = SOMAXCONN;
constexpr uint32_t kMostBacklog = 65535;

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

// Whether the socket file at address may be taken over: only a refused
// connection shows that nobody accepts on it. Anything else (a server
// there, a full backlog, no permission to try, as for another user's
// socket) leaves it alone; false with the reason in *error.
bool IsStale(const std::string& path, const sockaddr_un& address,
             std::string* error) {
  // Non-blocking, so that a live server with a full backlog does not hold
  // the start-up up.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = Reason("socket");
    return false;
  }
  const int rc =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connectErrno = errno;
  close(fd);
  if (rc != 0 && connectErrno == ECONNREFUSED) return true;
  if (rc == 0 || connectErrno == EAGAIN || connectErrno == EINPROGRESS) {
    *error = path + " is in use by a running server";
  } else {
    *error = path + " is a socket that cannot be tried, so it is left alone: " +
             std::strerror(connectErrno);
  }
  return false;
}

// Binds fd to address with the socket file's permissions and group set as
// it is made: a chmod or chown by name afterwards could be sent to another
// file put there in between. The umask and the effective group are the
// process's own and are put back; the master has no other thread.
bool BindWithOwnership(int fd, const sockaddr_un& address, uint32_t mode,
                       int64_t group, std::string* error) {
  const gid_t groupBefore = getegid();
  if (group >= 0 && setegid(static_cast<gid_t>(group)) != 0) {
    *error =
        Reason("cannot make the socket with group " + std::to_string(group));
    return false;
  }
  const mode_t umaskBefore = umask(static_cast<mode_t>(~mode & 0777));
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) == 0;
  const int bindErrno = errno;
  umask(umaskBefore);
  if (group >= 0 && setegid(groupBefore) != 0) {
    // Not expected: the master's own group could be taken, so it can be
    // taken back. Go no further with another group than the master's.
    *error = Reason("cannot take back group " + std::to_string(groupBefore));
    return false;
  }
  if (!bound) {
    errno = bindErrno;
    *error = Reason("bind " + std::string(address.sun_path));
    return false;
  }
  return true;
}

}  // namespace

uint32_t DefaultBacklog() {
  const int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kFallbackBacklog;
  char text[32];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return kFallbackBacklog;
  text[length] = '\0';
  const long value = std::strtol(text, nullptr, 10);
  if (value <= 0) return kFallbackBacklog;
  return value > static_cast<long>(kMostBacklog) ? kMostBacklog
                                                 : static_cast<uint32_t>(value);
}

int OpenUnixListener(const std::string& path, uint32_t mode, int64_t group,
                     uint32_t backlog, UnixSocketFile* made,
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
    if (!IsStale(path, address, error)) return -1;
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Reason("socket");
    return -1;
  }
  if (!BindWithOwnership(fd, address, mode, group, error)) {
    close(fd);
    return -1;
  }
  // What was made, so that only that is removed at the end. The name could
  // already hold another file if the directory lets others write to it;
  // then the run does not begin.
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    *error = path + " was replaced right after it was made";
    close(fd);
    return -1;
  }
  made->path = path;
  made->device = static_cast<uint64_t>(st.st_dev);
  made->inode = static_cast<uint64_t>(st.st_ino);
  if (listen(fd, static_cast<int>(backlog)) != 0 || !SetNonBlocking(fd)) {
    *error = Reason("listen on " + path);
    close(fd);
    RemoveUnixListener(*made);
    return -1;
  }
  return fd;
}

int OpenTcpListener(const std::string& host, uint16_t port, uint32_t backlog,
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
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 ||
        listen(fd, static_cast<int>(backlog)) != 0 || !SetNonBlocking(fd)) {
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

void RemoveUnixListener(const UnixSocketFile& made) {
  // Another run, or another user in a directory open to others, may have
  // put its own file under the name since.
  struct stat st;
  if (lstat(made.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      static_cast<uint64_t>(st.st_dev) != made.device ||
      static_cast<uint64_t>(st.st_ino) != made.inode) {
    return;
  }
  unlink(made.path.c_str());
}

}  // namespace mwfcgi
