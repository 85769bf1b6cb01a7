#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "gateway/cgi_io.h"

// An in-memory CGI side for tests: an environment, input bytes handed out
// in reads of at most maxRead bytes (with scripted failures), and the
// output collected in a string.
class FakeCgiIo : public CgiIo {
 public:
  const char* getEnv(const char* name) override;
  long read(char* buf, uint32_t n) override;
  void write(const char* bytes, size_t n) override;
  void flush() override;
  void closeOutput() override;

  std::map<std::string, std::string> env;
  std::string input;
  size_t inputPos = 0;
  size_t maxRead = SIZE_MAX;
  // Each read call takes the front entry: 0 reads normally, any other value
  // fails the call with that errno.
  std::deque<int> readErrors;
  int readCalls = 0;

  std::string output;
  // The output as it stood at each flush.
  std::deque<std::string> flushedOutputs;
  bool closed = false;
};

// Makes a FakeCgiIo current for the life of the scope.
class ScopedCgiIo {
 public:
  explicit ScopedCgiIo(CgiIo* io) : previous_(SetCurrentCgiIo(io)) {}
  ~ScopedCgiIo() { SetCurrentCgiIo(previous_); }
  ScopedCgiIo(const ScopedCgiIo&) = delete;
  ScopedCgiIo& operator=(const ScopedCgiIo&) = delete;

 private:
  CgiIo* previous_;
};
