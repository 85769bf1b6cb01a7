#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <climits>
#include <cstring>

#include "client/body_spool.h"
#include "gateway/cgi_io.h"

// The standard streams through the C runtime's descriptors 0 and 1, in
// binary mode: in the default text mode the runtime would turn each LF of
// the answer into CR LF and end the request body at a Ctrl-Z. Windows has
// no SIGPIPE: a write to a web server that has stopped reading just fails.

namespace {

constexpr size_t kStdoutBufferSize = 64 * 1024;
constexpr size_t kDirectWriteSize = 4096;
char stdoutBuffer[kStdoutBufferSize];

// Writes every byte, carrying on after short writes. An error ends it
// quietly: a web server that has stopped reading does not stop the relay.
bool WriteAll(const char* bytes, size_t count) {
  while (count > 0) {
    const unsigned piece = count > static_cast<size_t>(INT_MAX)
                               ? INT_MAX
                               : static_cast<unsigned>(count);
    const int written = _write(1, bytes, piece);
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

// Without writev the two pieces leave in two calls; the web server reads
// one stream either way.
class Win32CgiIo : public CgiIo {
 public:
  const char* getEnv(const char* name) override { return getenv(name); }

  long read(char* buf, uint32_t n) override {
    const unsigned piece = n > static_cast<uint32_t>(INT_MAX) ? INT_MAX : n;
    return static_cast<long>(_read(0, buf, piece));
  }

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
    if (WriteAll(stdoutBuffer, pending_)) WriteAll(bytes, n);
    pending_ = 0;
  }

  void flush() override {
    if (outputClosed_ || pending_ == 0) return;
    WriteAll(stdoutBuffer, pending_);
    pending_ = 0;
  }

  void closeOutput() override {
    if (outputClosed_) return;
    flush();
    outputClosed_ = true;
    _close(1);
  }

 private:
  bool outputClosed_ = false;
  size_t pending_ = 0;
};

Win32CgiIo processIo;

// A descriptor without a usable handle: the web server gave the process no
// such stream (-1), or it has no console to stand for it (-2).
bool IsOpen(int fd) { return _get_osfhandle(fd) >= 0; }

// Puts the null device on descriptor fd.
bool OpenNullOn(int fd, int flags) {
  const int nullFd = _open("NUL", flags | _O_BINARY);
  if (nullFd == -1) return false;
  if (nullFd == fd) return true;
  const bool ok = _dup2(nullFd, fd) == 0;
  _close(nullFd);
  return ok;
}

}  // namespace

const char kInvocationPathSeparator = '\\';

CgiIo& ProcessCgiIo() { return processIo; }

bool PrepareProcessStreams() {
  bool ok = true;
  if (!IsOpen(0)) ok = OpenNullOn(0, _O_RDONLY) && ok;
  if (!IsOpen(1)) ok = OpenNullOn(1, _O_WRONLY) && ok;
  // Standard error goes nowhere: the web server would show it.
  ok = OpenNullOn(2, _O_WRONLY) && ok;
  if (_setmode(0, _O_BINARY) == -1) ok = false;
  if (_setmode(1, _O_BINARY) == -1) ok = false;
  return ok;
}
