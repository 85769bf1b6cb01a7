#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "demo_server.h"

namespace demo {
namespace {

volatile sig_atomic_t stopRequested = 0;

void OnStopSignal(int) { stopRequested = 1; }

void LogErrno(const char* what) {
  std::fprintf(stderr, "mwsp-demo-server: %s: %s\n", what,
               std::strerror(errno));
}

// Reads through a buffer: the request is a long run of small counts and
// texts, and a receive call for each of them would make the gateway wait on
// the server's system calls. Items as large as the buffer skip it.
class SocketConnection : public Connection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}

  bool readExact(void* bytes, size_t count) override {
    char* p = static_cast<char*>(bytes);
    while (count > 0) {
      if (next_ < end_) {
        const size_t take = std::min(count, end_ - next_);
        std::memcpy(p, buffer_ + next_, take);
        next_ += take;
        p += take;
        count -= take;
        continue;
      }
      const bool direct = count >= sizeof buffer_;
      const ssize_t got =
          recv(fd_, direct ? p : buffer_, direct ? count : sizeof buffer_, 0);
      if (got < 0 && errno == EINTR && !stopRequested) continue;
      // 0: the gateway closed; EAGAIN: the receive time-out ran out.
      if (got <= 0) return false;
      if (direct) {
        p += got;
        count -= static_cast<size_t>(got);
      } else {
        next_ = 0;
        end_ = static_cast<size_t>(got);
      }
    }
    return true;
  }

  bool writeAll(const void* bytes, size_t count) override {
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
      // MSG_NOSIGNAL: a gateway that went away must not kill the server
      // with SIGPIPE.
      const ssize_t sent = send(fd_, p, count, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR && !stopRequested) continue;
      if (sent <= 0) return false;
      p += sent;
      count -= static_cast<size_t>(sent);
    }
    return true;
  }

 private:
  int fd_;
  char buffer_[64 * 1024];
  size_t next_ = 0;  // the first unread byte in buffer_
  size_t end_ = 0;   // one past the last received byte in buffer_
};

bool SetTimeouts(int fd, uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

// Serves one accepted connection and closes it. True when the whole
// conversation took place.
bool Serve(int fd, const Options& options) {
  if (!SetTimeouts(fd, options.ioTimeoutMs)) LogErrno("setsockopt");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SocketConnection conn(fd);
  std::string error;
  const bool ok = Converse(conn, options, &error);
  if (!ok) {
    std::fprintf(stderr, "mwsp-demo-server: conversation ended: %s\n",
                 error.c_str());
  }
  close(fd);
  return ok;
}

int Listen(uint16_t port, uint16_t* boundPort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LogErrno("socket");
    return -1;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    LogErrno("listen on 127.0.0.1");
    close(fd);
    return -1;
  }
  *boundPort = ntohs(addr.sin_port);
  return fd;
}

bool WritePidFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    LogErrno(path.c_str());
    return false;
  }
  std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
  return std::fclose(f) == 0;
}

void InstallSignals(bool reapChildren) {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a stop signal must interrupt accept().
  sa.sa_flags = 0;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Children of --fork are reaped by the kernel.
  if (reapChildren) signal(SIGCHLD, SIG_IGN);
}

int AcceptLoop(const Options& options, int listener);

// Every worker takes connections from the shared listener one at a time;
// the first process waits for a stop and passes it on.
int RunWorkers(const Options& options, int listener) {
  std::vector<pid_t> children;
  for (uint32_t i = 0; i < options.workers; ++i) {
    const pid_t child = fork();
    if (child == 0) _exit(AcceptLoop(options, listener));
    if (child < 0) {
      LogErrno("fork");
      break;
    }
    children.push_back(child);
  }
  while (!stopRequested && !children.empty()) pause();
  for (pid_t child : children) kill(child, SIGTERM);
  int status = 0;
  for (pid_t child : children) {
    int childStatus = 0;
    while (waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) status = 1;
  }
  return status;
}

}  // namespace

int RunServer(const Options& options) {
  InstallSignals(options.forkPerConnection && !options.once);
  uint16_t port = 0;
  const int listener = Listen(options.port, &port);
  if (listener < 0) return 1;
  if (!options.pidFile.empty() && !WritePidFile(options.pidFile)) {
    close(listener);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  const int status = options.workers > 0 ? RunWorkers(options, listener)
                                         : AcceptLoop(options, listener);
  close(listener);
  if (!options.pidFile.empty()) unlink(options.pidFile.c_str());
  return status;
}

namespace {

int AcceptLoop(const Options& options, int listener) {
  int status = 0;
  while (!stopRequested) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      LogErrno("accept");
      status = 1;
      break;
    }
    if (options.once) {
      status = Serve(fd, options) ? 0 : 1;
      break;
    }
    if (!options.forkPerConnection) {
      Serve(fd, options);
      continue;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(listener);
      _exit(Serve(fd, options) ? 0 : 1);
    }
    if (child < 0) {
      LogErrno("fork");
      Serve(fd, options);
      continue;
    }
    close(fd);
  }
  return status;
}

}  // namespace

}  // namespace demo
