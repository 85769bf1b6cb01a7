#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "client/body_spool.h"
#include "log/event_log.h"

// The spool is a file opened with FILE_FLAG_DELETE_ON_CLOSE: the system
// deletes it when its last handle closes, however the process ends. Unlike
// an O_TMPFILE file it has a name while it is open (a unique one, made by
// this process). The handle is kept as a C runtime descriptor, so that
// the spool's int handle stays what the rest of the gateway expects.

namespace {

std::atomic<bool> loggedConfigured{false};
std::atomic<bool> loggedSystem{false};
std::atomic<bool> loggedWrite{false};

std::string ErrorText(DWORD error) {
  char text[256];
  DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                     text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
  if (n == 0) return "error " + std::to_string(error);
  return std::string(text, n);
}

void LogOnce(std::atomic<bool>* logged, const char* dir, DWORD error) {
  if (logged->exchange(true)) return;
  LogEvent(kSeverityError, kCategoryConfig,
           "[body spool] cannot make a temporary file in %s: %s", dir,
           ErrorText(error).c_str());
}

void LogWriteFailure(DWORD error) {
  if (loggedWrite.exchange(true)) return;
  LogEvent(kSeverityError, kCategoryConfig,
           "[body spool] cannot write a request body to its temporary file: "
           "%s",
           ErrorText(error).c_str());
}

// A new file in dir, deleted when closed; -1, with *error, when the
// directory is missing or gives no file.
int OpenDeletedOnClose(const char* dir, DWORD* error) {
  static std::atomic<unsigned> counter{0};
  std::string folder(dir);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) {
    folder.pop_back();
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  // A name of this process's own, made anew should another file have it;
  // CREATE_NEW never takes over an existing file.
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE;
       ++attempt) {
    char path[MAX_PATH + 64];
    const int n = std::snprintf(
        path, sizeof path, "%s\\mwb%lx-%x-%llx.tmp", folder.c_str(),
        static_cast<unsigned long>(GetCurrentProcessId()), counter.fetch_add(1),
        static_cast<unsigned long long>(GetTickCount64()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
      *error = ERROR_FILENAME_EXCED_RANGE;
      return -1;
    }
    file = CreateFileA(
        path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      if (*error != ERROR_FILE_EXISTS) return -1;
    }
  }
  if (file == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file),
                                 _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    *error = ERROR_TOO_MANY_OPEN_FILES;
    CloseHandle(file);
  }
  return fd;
}

std::string SystemTempDir() {
  char dir[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof dir, dir);
  if (n == 0 || n > sizeof dir) return ".";
  return std::string(dir, n);
}

HANDLE Native(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// One read or write moves at most this much, so that its count fits a
// DWORD and the long result.
constexpr size_t kMaxPiece = 1u << 30;

}  // namespace

BodySpool::~BodySpool() { close(); }

bool BodySpool::open() {
  close();
  DWORD error = 0;
  const char* configured = getenv("MARBLEWICK_TEMP_DIR");
  if (configured != nullptr && configured[0] != '\0') {
    fd_ = OpenDeletedOnClose(configured, &error);
    if (fd_ >= 0) return true;
    LogOnce(&loggedConfigured, configured, error);
  }
  const std::string system = SystemTempDir();
  fd_ = OpenDeletedOnClose(system.c_str(), &error);
  if (fd_ >= 0) return true;
  LogOnce(&loggedSystem, system.c_str(), error);
  return false;
}

bool BodySpool::append(const char* bytes, size_t count) {
  return writeAt(length_, bytes, count);
}

// The system has no call that moves standard input into a file: the
// caller reads the bytes and appends them.
int64_t BodySpool::appendFromStandardInput(uint64_t /*count*/, bool* readRest) {
  *readRest = true;
  if (fd_ < 0) {
    *readRest = false;
    broken_ = true;
    return -1;
  }
  return 0;
}

long BodySpool::readAt(uint64_t offset, char* bytes, size_t count) const {
  if (fd_ < 0) return -1;
  OVERLAPPED where = At(offset);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(count < kMaxPiece ? count : kMaxPiece);
  if (!ReadFile(Native(fd_), bytes, want, &got, &where)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<long>(got);
}

bool BodySpool::writeAt(uint64_t offset, const char* bytes, size_t count) {
  if (fd_ < 0 || offset > length_) {
    broken_ = true;
    return false;
  }
  while (count > 0) {
    OVERLAPPED where = At(offset);
    DWORD put = 0;
    const DWORD want =
        static_cast<DWORD>(count < kMaxPiece ? count : kMaxPiece);
    if (!WriteFile(Native(fd_), bytes, want, &put, &where) || put == 0) {
      broken_ = true;
      LogWriteFailure(GetLastError());
      return false;
    }
    offset += put;
    bytes += put;
    count -= put;
    if (offset > length_) length_ = offset;
  }
  return true;
}

bool BodySpool::truncate(uint64_t length) {
  if (fd_ < 0 || length > length_) {
    broken_ = true;
    return false;
  }
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length);
  const HANDLE file = Native(fd_);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    broken_ = true;
    return false;
  }
  length_ = length;
  return true;
}

void BodySpool::close() {
  if (fd_ >= 0) _close(fd_);  // closes the handle, and the file goes
  fd_ = -1;
  length_ = 0;
  broken_ = false;
}
