#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "client/body_spool_platform.h"

// The spool is a file opened with FILE_FLAG_DELETE_ON_CLOSE: the system
// deletes it when its last handle closes, however the process ends. Unlike
// an O_TMPFILE file it has a name while it is open (a unique one, made by
// this process). The handle is kept as a C runtime descriptor, so that
// the spool's int handle stays what the rest of the gateway expects.

namespace {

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

std::string SystemTempDirectory() {
  char dir[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof dir, dir);
  if (n == 0 || n > sizeof dir) return ".";
  return std::string(dir, n);
}

int CreateSpoolFile(const char* dir, std::string* cause) {
  static std::atomic<unsigned> counter{0};
  std::string folder(dir);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) {
    folder.pop_back();
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = 0;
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
      *cause = ErrorText(ERROR_FILENAME_EXCED_RANGE);
      return -1;
    }
    file = CreateFileA(
        path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      if (error != ERROR_FILE_EXISTS) break;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    *cause = ErrorText(error);
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file),
                                 _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    *cause = ErrorText(ERROR_TOO_MANY_OPEN_FILES);
    CloseHandle(file);
  }
  return fd;
}

long WriteSpoolFile(int file, uint64_t offset, const char* bytes, size_t count,
                    std::string* cause) {
  OVERLAPPED where = At(offset);
  DWORD put = 0;
  const DWORD want = static_cast<DWORD>(count < kMaxPiece ? count : kMaxPiece);
  if (!WriteFile(Native(file), bytes, want, &put, &where) || put == 0) {
    *cause = ErrorText(GetLastError());
    return -1;
  }
  return static_cast<long>(put);
}

long ReadSpoolFile(int file, uint64_t offset, char* bytes, size_t count) {
  OVERLAPPED where = At(offset);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(count < kMaxPiece ? count : kMaxPiece);
  if (!ReadFile(Native(file), bytes, want, &got, &where)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<long>(got);
}

bool CutSpoolFile(int file, uint64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length);
  const HANDLE native = Native(file);
  return SetFilePointerEx(native, at, nullptr, FILE_BEGIN) &&
         SetEndOfFile(native);
}

// Closing the descriptor closes the handle, and the file goes.
void CloseSpoolFile(int file) { _close(file); }

// The system has no call that moves standard input into a file: the caller
// reads the bytes and appends them.
SpoolMove MoveStandardInput(int /*file*/, uint64_t /*offset*/,
                            uint64_t /*count*/) {
  SpoolMove move;
  move.end = SpoolMove::End::kReadRest;
  return move;
}
