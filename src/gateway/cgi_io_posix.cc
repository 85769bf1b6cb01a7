#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "gateway/cgi_io.h"

namespace {

// The answer is streamed chunk by chunk; a large buffer turns many small
// chunks into few pipe writes. Flushed at the end message and on close.
constexpr size_t kStdoutBufferSize = 64 * 1024;
char stdoutBuffer[kStdoutBufferSize];

class PosixCgiIo : public CgiIo {
 public:
  const char* getEnv(const char* name) override { return getenv(name); }

  long read(char* buf, uint32_t n) override {
    return static_cast<long>(::read(STDIN_FILENO, buf, n));
  }

  void write(const char* bytes, size_t n) override {
    if (outputClosed_ || n == 0) return;
    fwrite(bytes, 1, n, stdout);
  }

  void flush() override {
    if (outputClosed_) return;
    fflush(stdout);
  }

  void closeOutput() override {
    if (outputClosed_) return;
    outputClosed_ = true;
    fclose(stdout);
  }

 private:
  bool outputClosed_ = false;
};

PosixCgiIo processIo;
CgiIo* currentIo = &processIo;

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Puts /dev/null on descriptor fd. open() returns the lowest free
// descriptor, which is fd itself when every lower one is open; dup2 covers
// the other cases.
bool OpenNullOn(int fd, int flags) {
  int nullFd = open("/dev/null", flags);
  if (nullFd == -1) return false;
  if (nullFd == fd) return true;
  bool ok = dup2(nullFd, fd) == fd;
  close(nullFd);
  return ok;
}

}  // namespace

CgiIo& ProcessCgiIo() { return processIo; }

CgiIo& CurrentCgiIo() { return *currentIo; }

CgiIo* SetCurrentCgiIo(CgiIo* io) {
  CgiIo* previous = currentIo;
  currentIo = io != nullptr ? io : &processIo;
  return previous;
}

bool PrepareProcessStreams() {
  // Without this a web server that stops reading kills the gateway in the
  // middle of a write; ignored, the write fails with EPIPE and the relay
  // goes on to its end.
  signal(SIGPIPE, SIG_IGN);

  bool ok = true;
  if (!IsOpen(STDIN_FILENO)) ok = OpenNullOn(STDIN_FILENO, O_RDONLY) && ok;
  if (!IsOpen(STDOUT_FILENO)) ok = OpenNullOn(STDOUT_FILENO, O_WRONLY) && ok;
  // Standard error goes nowhere: the web server would put it in its error
  // log. Closing descriptor 2 would let the next file or socket the process
  // opens become descriptor 2, where any stray write to standard error would
  // land in it; /dev/null keeps the slot taken.
  ok = OpenNullOn(STDERR_FILENO, O_WRONLY) && ok;

  setvbuf(stdout, stdoutBuffer, _IOFBF, kStdoutBufferSize);
  return ok;
}
