#pragma once

#include <fcgiapp.h>

#include <cstddef>
#include <cstdint>

#include "gateway/cgi_io.h"

namespace mwfcgi {

// The CGI side of one FastCGI request: its parameters are the environment,
// its input stream the request body, its output stream the answer. Lives
// for one request; the request and its streams stay libfcgi's.
class FcgiCgiIo : public CgiIo {
 public:
  explicit FcgiCgiIo(FCGX_Request* request) : request_(request) {}

  const char* getEnv(const char* name) override;
  // -1 with errno EIO when the web server's connection failed.
  long read(char* buf, uint32_t n) override;
  // Failures are not reported (see CgiIo); after one, further writes are
  // dropped at once.
  void write(const char* bytes, size_t n) override;
  // Sends what waits in libfcgi's buffer to the web server now, as one
  // stdout record. With nothing waiting libfcgi sends nothing: an empty
  // stdout record, which ends the stream for the web server, leaves only
  // when the request is finished.
  void flush() override;
  // Drops later writes. The output stream ends, with what still waits in
  // libfcgi's buffer, when the request is finished (FCGX_Finish_r).
  void closeOutput() override;

 private:
  FCGX_Request* request_;
  bool outputClosed_ = false;
};

}  // namespace mwfcgi
