#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "client/local_file.h"

// A confined file request checks the file it reads, not a name, as on a
// POSIX system: find() opens the file with the right to read its
// attributes only (no data is read, and the file is shared with every other
// user), and asks the system for the final path of that handle.
// openFound() then opens the same file for reading through ReOpenFile on
// that handle, so no name is looked up between the check and the read.
//
// Resolved paths use "/" as the separator ("C:/srv/files/a.txt",
// "//server/share/a.txt"), so that the roots check compares them as it
// does POSIX paths. The system gives both the roots and the files their
// normalized form (long names, the letter case on disk), so two names of
// one directory resolve alike. Device names ("\\.\", "\\?\", "CON", pipes)
// are never opened: only a file on a disk is.
//
// Handles are kept as C runtime descriptors, as the class's int members
// expect.

namespace {

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE Native(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

void closeDescriptor(int* fd) {
  if (*fd >= 0) _close(*fd);
  *fd = -1;
}

// The handle as a descriptor; -1 (the handle closed) when none is free.
int Adopt(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                 _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

// A name in the device namespace ("\\.\PIPE\x", "\\?\GLOBALROOT\...") or
// its forward-slash spelling; such names reach devices, and opening a pipe
// connects to its server.
bool IsDeviceNamespace(const char* path) {
  const auto slash = [](char c) { return c == '\\' || c == '/'; };
  return slash(path[0]) && slash(path[1]) && (path[2] == '.' || path[2] == '?');
}

// True for a regular file on a disk, by its handle.
bool IsDiskFile(HANDLE handle, uint64_t* size) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  if (size != nullptr) {
    *size =
        (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  return true;
}

// Asks the name's attributes before anything is opened: a directory, a
// device or a missing file is never opened.
bool NamesDiskFile(const char* path) {
  if (path == nullptr || *path == '\0' || IsDeviceNamespace(path)) {
    return false;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExA(path, GetFileExInfoStandard, &data) &&
         (data.dwFileAttributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// The final path of the handle's file, with "/" separators and without the
// "\\?\" prefix; false when it cannot be had.
bool FinalPath(HANDLE handle, std::string* out) {
  char path[32768];
  const DWORD n = GetFinalPathNameByHandleA(
      handle, path, sizeof path, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= sizeof path) return false;
  std::string text(path, n);
  if (text.rfind("\\\\?\\UNC\\", 0) == 0) {
    text = "\\\\" + text.substr(8);
  } else if (text.rfind("\\\\?\\", 0) == 0) {
    text.erase(0, 4);
  }
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // "C:" with nothing after it cannot be given; a final path names at
  // least the drive's root.
  if (text.size() < 3 || (text[1] != ':' && text.rfind("//", 0) != 0)) {
    return false;
  }
  // No trailing separator except the drive's root itself.
  if (text.size() > 3 && text.back() == '/') text.pop_back();
  *out = std::move(text);
  return true;
}

bool IsAbsolute(const char* path) {
  const auto slash = [](char c) { return c == '\\' || c == '/'; };
  const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') ||
                      (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && slash(path[2]);
  const bool share = slash(path[0]) && slash(path[1]);
  return drive || share;
}

}  // namespace

LocalFile::~LocalFile() { close(); }

void LocalFile::close() {
  closeDescriptor(&found_);
  closeDescriptor(&opened_);
  size_ = 0;
}

bool LocalFile::open(const char* path) {
  close();
  if (!NamesDiskFile(path)) return false;
  opened_ = Adopt(CreateFileA(path, GENERIC_READ, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // The name may have been replaced meanwhile; what counts is the file that
  // was opened.
  if (opened_ < 0 || !IsDiskFile(Native(opened_), &size_)) {
    close();
    return false;
  }
  return true;
}

bool LocalFile::find(const char* path, std::string* resolved) {
  close();
  resolved->clear();
  if (!NamesDiskFile(path)) return false;
  found_ = Adopt(CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (found_ < 0 || !IsDiskFile(Native(found_), nullptr) ||
      !FinalPath(Native(found_), resolved)) {
    resolved->clear();
    close();
    return false;
  }
  return true;
}

bool LocalFile::openFound() {
  if (found_ < 0) return false;
  opened_ = Adopt(ReOpenFile(Native(found_), GENERIC_READ, kShareAll, 0));
  closeDescriptor(&found_);
  if (opened_ < 0 || !IsDiskFile(Native(opened_), &size_)) {
    close();
    return false;
  }
  return true;
}

int64_t LocalFile::read(char* bytes, uint32_t count) {
  if (opened_ < 0) return -1;
  DWORD got = 0;
  if (!ReadFile(Native(opened_), bytes, count, &got, nullptr)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<int64_t>(got);
}

bool resolveDirectory(const char* path, std::string* resolved) {
  resolved->clear();
  if (path == nullptr || !IsAbsolute(path) || IsDeviceNamespace(path)) {
    return false;
  }
  // Directories open only with FILE_FLAG_BACKUP_SEMANTICS.
  const HANDLE directory =
      CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(directory, &info) &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                  FinalPath(directory, resolved);
  CloseHandle(directory);
  if (!ok) resolved->clear();
  return ok;
}

bool fileModificationTime(const char* path, int64_t* out) {
  if (path == nullptr || *path == '\0' || out == nullptr) return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  // 100-nanosecond intervals since 1601-01-01 UTC.
  const uint64_t ticks =
      (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime;
  constexpr uint64_t kTicksPerSecond = 10000000;
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  *out = static_cast<int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
  return true;
}
