/*
 * Serves the CgiIo calls from public fields. Reads hand out input from inputPos, after any
 * scripted failure in readErrors, and writes gather into output until closeOutput. flush records a
 * snapshot of output.
 */
#include "testing/fake_cgi_io.h"

#include <algorithm>
#include <cerrno>

const char* FakeCgiIo::getEnv(const char* name) {
  auto it = env.find(name);
  return it != env.end() ? it->second.c_str() : nullptr;
}

long FakeCgiIo::read(char* buf, uint32_t n) {
  ++readCalls;
  // A failing entry uses up no input, and a 0 entry lets the read go ahead.
  if (!readErrors.empty()) {
    int error = readErrors.front();
    readErrors.pop_front();
    if (error != 0) {
      errno = error;
      return -1;
    }
  }
  // For example, with 10 bytes left, maxRead 4 and n 8, the read returns 4. Once the input is used
  // up it returns 0.
  size_t count =
      std::min({static_cast<size_t>(n), maxRead, input.size() - inputPos});
  input.copy(buf, count, inputPos);
  inputPos += count;
  return static_cast<long>(count);
}

void FakeCgiIo::write(const char* bytes, size_t n) {
  if (closed) return;
  output.append(bytes, n);
}

void FakeCgiIo::flush() { flushedOutputs.push_back(output); }

void FakeCgiIo::closeOutput() { closed = true; }
