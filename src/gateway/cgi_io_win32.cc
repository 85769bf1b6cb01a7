#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>

#include "client/body_spool.h"
#include "gateway/cgi_io.h"

// The CGI variables come from the process's environment block, which is
// UTF-16, and leave as UTF-8: the C runtime's getenv hands out the block
// converted to the ANSI code page, where every character the code page
// lacks is lost or replaced by a look-alike ("best fit").
//
// The standard streams through the C runtime's descriptors 0 and 1, in
// binary mode: in the default text mode the runtime would turn each LF of
// the answer into CR LF and end the request body at a Ctrl-Z. Windows has
// no SIGPIPE: a write to a web server that has stopped reading just fails.

namespace {

// UTF-8 of count UTF-16 units (an unpaired surrogate becomes U+FFFD).
std::string Utf8FromWide(const wchar_t* wide, int count) {
  if (count <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, count, nullptr, 0,
                                       nullptr, nullptr);
  if (size <= 0) return {};
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, count, utf8.data(), size, nullptr,
                      nullptr);
  return utf8;
}

// The value of the environment variable name (UTF-8) in UTF-8, read from the
// process's environment block; false when it is not set.
bool GetEnvironmentUtf8(const char* name, std::string* value) {
  const int nameSize = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (nameSize <= 0) return false;
  std::wstring wideName(static_cast<size_t>(nameSize), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name, -1, wideName.data(), nameSize);
  std::wstring wide(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(
        wideName.c_str(), wide.data(), static_cast<DWORD>(wide.size()));
    if (length == 0) {
      // An empty value, or none.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value->clear();
      return true;
    }
    // Too small: the length needed, terminator included. The variable may
    // grow between two calls, hence the loop.
    if (length >= wide.size()) {
      wide.resize(length);
      continue;
    }
    *value = Utf8FromWide(wide.data(), static_cast<int>(length));
    return true;
  }
}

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
  // Each name's value is kept until the variable changes, so that the
  // pointer stays valid as long as the environment does.
  const char* getEnv(const char* name) override {
    std::string value;
    if (!GetEnvironmentUtf8(name, &value)) return nullptr;
    std::string& kept = values_[name];
    if (kept != value) kept = std::move(value);
    return kept.c_str();
  }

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
  std::map<std::string, std::string> values_;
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
