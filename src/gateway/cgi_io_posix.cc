#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "client/body_spool.h"
#include "gateway/cgi_io.h"

namespace {

// Small pieces of the answer (header lines, small chunks, the error page)
// gather here and leave with the next large piece or at a flush. The
// buffer is the process's one and only output buffer: nothing else writes
// to standard output.
constexpr size_t kStdoutBufferSize = 64 * 1024;
// A piece of at least this size (a body chunk, typically) is not copied: it
// leaves at once, in one system call together with what waits before it.
constexpr size_t kDirectWriteSize = 4096;
char stdoutBuffer[kStdoutBufferSize];

// Writes every byte of the pieces, retrying after signals and short writes.
// An error ends it quietly: a web server that has stopped reading does not
// stop the relay.
void WriteAll(iovec* pieces, int count) {
  while (count > 0) {
    ssize_t written = writev(STDOUT_FILENO, pieces, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    while (count > 0 && static_cast<size_t>(written) >= pieces->iov_len) {
      written -= static_cast<ssize_t>(pieces->iov_len);
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + written;
      pieces->iov_len -= static_cast<size_t>(written);
    }
  }
}

class PosixCgiIo : public CgiIo {
 public:
  const char* getEnv(const char* name) override { return getenv(name); }

  long read(char* buf, uint32_t n) override {
    return static_cast<long>(::read(STDIN_FILENO, buf, n));
  }

  // Nothing is read ahead, so the spool takes the input where read() left
  // off.
  int64_t moveInputTo(BodySpool& spool, uint64_t n, bool* readRest) override {
    return spool.appendFromStandardInput(n, readRest);
  }

  void write(const char* bytes, size_t n) override {
    if (outputClosed_ || n == 0) return;
    if (n < kDirectWriteSize && n <= kStdoutBufferSize - pending_) {
      std::memcpy(stdoutBuffer + pending_, bytes, n);
      pending_ += n;
      return;
    }
    iovec pieces[2] = {{stdoutBuffer, pending_}, {const_cast<char*>(bytes), n}};
    WriteAll(pieces, 2);
    pending_ = 0;
  }

  void flush() override {
    if (outputClosed_ || pending_ == 0) return;
    iovec piece = {stdoutBuffer, pending_};
    WriteAll(&piece, 1);
    pending_ = 0;
  }

  void closeOutput() override {
    if (outputClosed_) return;
    flush();
    outputClosed_ = true;
    close(STDOUT_FILENO);
  }

 private:
  bool outputClosed_ = false;
  size_t pending_ = 0;  // bytes waiting in stdoutBuffer
};

PosixCgiIo processIo;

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

const char kInvocationPathSeparator = '/';

CgiIo& ProcessCgiIo() { return processIo; }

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
  return ok;
}
