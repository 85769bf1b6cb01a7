#pragma once

#include <cstddef>
#include <cstdint>

class BodySpool;

// The CGI side of one request as the front end sees it: the environment,
// the request body on standard input and the answer on standard output.
// The process implementation uses the real ones; tests and a persistent
// front end hand a request in through another implementation. What both
// platforms share is in cgi_io.cc; the process's own streams in
// cgi_io_posix.cc and cgi_io_win32.cc.
class CgiIo {
 public:
  CgiIo() = default;
  CgiIo(const CgiIo&) = delete;
  CgiIo& operator=(const CgiIo&) = delete;
  virtual ~CgiIo() = default;

  // The value of a CGI variable, or null when it is not set. The pointer
  // stays valid until the environment changes.
  virtual const char* getEnv(const char* name) = 0;
  // Reads at most n bytes of the request body, as read(2) does: the count,
  // 0 at the end of input, or -1 with errno set (EINTR included).
  virtual long read(char* buf, uint32_t n) = 0;
  // Adds up to n bytes of the request body to the end of spool without
  // passing them through this process's memory, where the transport lets
  // the system move them: the count added (short when the input ended), or
  // -1 on a failure. Sets *readRest when the rest must be read with read()
  // and appended; by default nothing is moved that way.
  virtual int64_t moveInputTo(BodySpool& spool, uint64_t n, bool* readRest);
  // Writes to the answer. The bytes may wait in a buffer until the next
  // flush. Failures are not reported: a web server that has stopped reading
  // does not stop the relay.
  virtual void write(const char* bytes, size_t n) = 0;
  // Hands everything written so far to the web server now, in as few system
  // calls as the transport allows, and returns once it has been handed
  // over (not once the web server has read it). The gateway flushes the
  // current CgiIo whenever its client is about to wait for the application
  // server (see CreateClient) and at the end message, so an application
  // that streams its answer is seen streaming, while pieces that arrive
  // together leave together. That is before every such wait: a flush with
  // nothing waiting must cost nothing.
  virtual void flush() = 0;
  // Flushes and closes the answer; later writes are dropped.
  virtual void closeOutput() = 0;
};

// The process's own standard streams. Writes below 4096 bytes wait in a
// buffer until a flush or the next large write; a write of 4096 bytes or
// more leaves at once, with what waits before it, in one system call. A
// write that a signal interrupts, or that the pipe takes only in part, is
// carried on from where it stopped until every byte has left once.
CgiIo& ProcessCgiIo();

// The CgiIo the front end uses; the process one unless replaced.
CgiIo& CurrentCgiIo();
// Makes io current (null restores the process one) and returns the previous
// one. The caller keeps ownership of io and must restore before freeing it.
CgiIo* SetCurrentCgiIo(CgiIo* io);

// Readies the process's standard streams for CGI use, before anything else
// runs: their bytes pass unchanged (no text mode), SIGPIPE is ignored,
// descriptors 0 and 1 are opened on /dev/null when the web server left them
// closed, descriptor 2 is pointed at /dev/null (so nothing reaches the web
// server's error log and no later file or socket becomes descriptor 2).
// False when /dev/null could not be opened.
[[nodiscard]] bool PrepareProcessStreams();

// The separator before the program's name in its invocation path: "/" on a
// POSIX system, "\" on Windows (where a path written with "/" is taken
// whole).
extern const char kInvocationPathSeparator;

// Reads until size bytes have arrived or the input ends, retrying reads that
// a signal interrupted. Returns the count read, or -1 on any other read
// error. Input after the first size bytes is never read.
long ReadFully(CgiIo& io, char* buffer, uint32_t size);
