#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "config/config_platform.h"

// Configuration files are opened as bytes, never in the runtime library's
// text mode: the writer puts the CR LF of every line itself, which a
// text-mode stream would turn into CR CR LF, and the reader takes CR LF, a
// lone LF and the byte 0x1A as text mode would.

namespace {

// _open with flags (binary, not inherited by child processes), then a
// stream of mode on the descriptor; null on failure, with errno from the
// call that failed.
FILE* OpenStream(const char* path, int flags, const char* mode) {
  int fd = _open(path, flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd == -1) return nullptr;
  FILE* stream = _fdopen(fd, mode);
  if (stream == nullptr) {
    int err = errno;
    _close(fd);
    errno = err;
  }
  return stream;
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Sets errno for a failed system call, as the runtime library would.
void SetErrnoFromSystem() {
  switch (GetLastError()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    default:
      errno = EIO;
  }
}

}  // namespace

FILE* OpenConfigForReading(const char* path) {
  return OpenStream(path, _O_RDONLY, "rb");
}

FILE* OpenConfigForWriting(const char* path) {
  // fopen() has no mode that creates a missing file without truncating an
  // existing one; the file must keep its content until it is locked. It is
  // read too: the journal keeps what the write goes over.
  return OpenStream(path, _O_RDWR | _O_CREAT, "r+b");
}

FILE* OpenConfigForUpdate(const char* path) {
  return OpenStream(path, _O_RDWR, "r+b");
}

int ConfigFileDescriptor(FILE* stream) { return _fileno(stream); }

bool GetConfigFileStatus(int fd, ConfigFileStatus* out) {
  struct __stat64 st;
  if (_fstat64(fd, &st) != 0) return false;
  out->size = static_cast<int64_t>(st.st_size);
  out->modified = static_cast<int64_t>(st.st_mtime);
  // A name may lead to a pipe or a device (CON, NUL, COM1): only a file on
  // a disk counts as a regular file.
  out->regular = (st.st_mode & _S_IFMT) == _S_IFREG &&
                 GetFileType(HandleOf(fd)) == FILE_TYPE_DISK;
  return true;
}

int ReadConfigBytes(int fd, char* into, uint32_t count) {
  HANDLE file = HandleOf(fd);
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // A read at an offset moves the file pointer on Windows; it is put back,
  // since the stdio stream on the same descriptor may still rely on it.
  LARGE_INTEGER zero = {};
  LARGE_INTEGER position;
  if (!SetFilePointerEx(file, zero, &position, FILE_CURRENT)) {
    SetErrnoFromSystem();
    return -1;
  }
  uint32_t done = 0;
  bool ok = true;
  while (done < count) {
    OVERLAPPED at = {};
    at.Offset = done;
    DWORD read = 0;
    if (!ReadFile(file, into + done, count - done, &read, &at)) {
      if (GetLastError() != ERROR_HANDLE_EOF) {
        SetErrnoFromSystem();
        ok = false;
      }
      break;
    }
    if (read == 0) break;
    done += read;
  }
  SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
  return ok ? static_cast<int>(done) : -1;
}

bool WriteConfigBytes(int fd, const char* bytes, uint32_t count) {
  HANDLE file = HandleOf(fd);
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  // A write at an offset moves the file pointer on Windows; it is put back,
  // since the stdio stream on the same descriptor may still rely on it.
  LARGE_INTEGER zero = {};
  LARGE_INTEGER position;
  if (!SetFilePointerEx(file, zero, &position, FILE_CURRENT)) {
    SetErrnoFromSystem();
    return false;
  }
  uint32_t done = 0;
  bool ok = true;
  while (ok && done < count) {
    OVERLAPPED at = {};
    at.Offset = done;
    DWORD written = 0;
    if (!WriteFile(file, bytes + done, count - done, &written, &at)) {
      SetErrnoFromSystem();
      ok = false;
    } else if (written == 0) {
      errno = EIO;
      ok = false;
    }
    done += written;
  }
  SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
  return ok;
}

bool SyncConfigFile(int fd) { return _commit(fd) == 0; }

FILE* OpenConfigBytes(const char* bytes, uint32_t count) {
  // The runtime library has no stream on memory: the bytes go into a
  // temporary file that the system deletes when the stream closes it.
  char directory[MAX_PATH + 1];
  char path[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof directory, directory);
  if (length == 0 || length > MAX_PATH ||
      GetTempFileNameA(directory, "mwc", 0, path) == 0) {
    SetErrnoFromSystem();
    return nullptr;
  }
  HANDLE file = CreateFileA(
      path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetErrnoFromSystem();
    DeleteFileA(path);
    return nullptr;
  }
  DWORD written = 0;
  LARGE_INTEGER zero = {};
  if (!WriteFile(file, bytes, count, &written, nullptr) || written != count ||
      !SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) {
    SetErrnoFromSystem();
    CloseHandle(file);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY);
  if (fd == -1) {
    CloseHandle(file);
    return nullptr;
  }
  FILE* stream = _fdopen(fd, "rb");
  if (stream == nullptr) _close(fd);
  return stream;
}

int OpenConfigDescriptor(const char* path, bool forWriting) {
  // _O_EXCL: a journal is always a new file, never one found in its place.
  const int flags = forWriting ? _O_WRONLY | _O_CREAT | _O_EXCL : _O_RDONLY;
  return _open(path, flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int ReadConfigDescriptor(int fd, char* into, uint32_t count) {
  return _read(fd, into, count);
}

bool CloseConfigDescriptor(int fd) { return _close(fd) == 0; }

bool RemoveConfigJournal(const char* path) {
  return _unlink(path) == 0 || errno == ENOENT;
}

bool RenameConfigJournal(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
  SetErrnoFromSystem();
  return false;
}

const char kConfigPathSeparator = '\\';

bool ReadConfigDirectorySetting(char* buffer, uint32_t capacity) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                    "SOFTWARE\\Harlowe Software\\MarbleWick Server 6\\"
                    "configuration",
                    0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD size = capacity;
  const bool read =
      RegQueryValueExA(key, "Path", nullptr, nullptr,
                       reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (!read) return false;
  // A value stored without its terminator gets one, if it still fits.
  if (size == 0 || buffer[size - 1] != '\0') {
    if (size >= capacity) return false;
    buffer[size] = '\0';
  }
  return true;
}
