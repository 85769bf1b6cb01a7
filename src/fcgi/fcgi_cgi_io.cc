#include "fcgi_cgi_io.h"

#include <cerrno>
#include <climits>

namespace mwfcgi {

const char* FcgiCgiIo::getEnv(const char* name) {
  return FCGX_GetParam(name, request_->envp);
}

long FcgiCgiIo::read(char* buf, uint32_t n) {
  const int wanted =
      n > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  const int got = FCGX_GetStr(buf, wanted, request_->in);
  // A short count is the end of the body or a broken connection; only the
  // stream's error tells them apart.
  if (got < wanted && FCGX_GetError(request_->in) != 0) {
    errno = EIO;
    return -1;
  }
  return got;
}

void FcgiCgiIo::write(const char* bytes, size_t n) {
  while (!outputClosed_ && n > 0) {
    const int piece =
        n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (FCGX_PutStr(bytes, piece, request_->out) != piece) {
      // The web server has gone (a browser that went away): the relay
      // goes on to its end, writing nothing more.
      outputClosed_ = true;
      return;
    }
    bytes += piece;
    n -= static_cast<size_t>(piece);
  }
}

void FcgiCgiIo::flush() {
  if (outputClosed_) return;
  if (FCGX_FFlush(request_->out) != 0) outputClosed_ = true;
}

void FcgiCgiIo::closeOutput() {
  // The stream itself is closed when the request is finished, right after:
  // its end and the end-of-request record then leave in one write with
  // whatever output still waits, instead of one write each.
  outputClosed_ = true;
}

}  // namespace mwfcgi
