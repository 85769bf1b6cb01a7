#include <stdlib.h>
#include <windows.h>

#include <string>

#include "client/server_health.h"

// The table is a file mapped into every gateway process of the host, as on
// a POSIX system. Its default place is the user's temporary folder
// (GetTempPath), whose access list already keeps other users out: the file
// is not checked for its owner and rights as the POSIX file is.

namespace {

std::string ErrorText(DWORD error) {
  return "system error " + std::to_string(error);
}

// The table's path: the setting's, else its place in the temporary folder;
// empty for none.
std::string TablePath(const HealthSettings& settings) {
  if (settings.fileSet) return settings.file;
  char dir[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof dir, dir);
  if (n == 0 || n > sizeof dir) return "";
  return std::string(dir, n) + "mwcgi-health";
}

// Puts a new, empty table at path unless one is there already: the table
// is written whole under a name of this process's own and then moved to
// path, which fails when another process was first (its table serves). No
// process ever sees a table half written.
bool CreateTable(const std::string& path, DWORD* error) {
  const std::string part =
      path + "." + std::to_string(GetCurrentProcessId()) + ".new";
  const HANDLE file =
      CreateFileA(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  std::string bytes(HealthTable::Size(), '\0');
  HealthTable::Initialize(bytes.data());
  DWORD put = 0;
  const bool written =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                nullptr) &&
      put == bytes.size();
  *error = GetLastError();
  CloseHandle(file);
  bool ok = written && (MoveFileExA(part.c_str(), path.c_str(), 0) ||
                        GetLastError() == ERROR_ALREADY_EXISTS);
  if (written && !ok) *error = GetLastError();
  DeleteFileA(part.c_str());  // still there when the move failed
  return ok;
}

// The identity of an open file: its volume, index and size.
bool IdentityOf(HANDLE file, HealthFileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  identity->device = info.dwVolumeSerialNumber;
  identity->file = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  identity->size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return true;
}

}  // namespace

// The setting is read from the process's environment block, where an
// empty value stays set (the C runtime's copy drops a variable whose value
// is made empty at run time). A value too long to be a path here is taken
// as empty: the memory is off.
HealthSettings ReadHealthSettings() {
  HealthSettings settings;
  char setting[MAX_PATH + 1];
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetEnvironmentVariableA("MARBLEWICK_HEALTH_FILE",
                                               setting, sizeof setting);
  if (length >= sizeof setting) {
    settings.fileSet = true;
  } else if (length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    settings.fileSet = true;
    settings.file.assign(setting, length);
  }
  return settings;
}

void* MapHealthTable(const HealthSettings& settings,
                     HealthFileIdentity* identity) {
  const std::string path = TablePath(settings);
  if (path.empty()) return nullptr;
  bool replaced = false;
  for (int round = 0; round < 4; ++round) {
    // Shared for deletion too, so that a damaged table can be replaced
    // while others hold it.
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) {
        if (!CreateTable(path, &error)) {
          ComplainOnce(HealthComplaint::kOpen, "create", path.c_str(),
                       ErrorText(error).c_str());
          return nullptr;
        }
        continue;
      }
      ComplainOnce(HealthComplaint::kOpen, "open", path.c_str(),
                   ErrorText(error).c_str());
      return nullptr;
    }
    const size_t size = HealthTable::Size();
    LARGE_INTEGER fileSize{};
    void* bytes = nullptr;
    // A file of another size is not mapped at all: a view past its end
    // would grow it, or fault.
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &fileSize) &&
        static_cast<uint64_t>(fileSize.QuadPart) == size) {
      const HANDLE mapping =
          CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
      if (mapping != nullptr) {
        bytes = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
        CloseHandle(mapping);  // the view keeps it
      }
    }
    // Without its identity the table still serves; a long-lived process
    // then maps it anew at each look at its name.
    if (!IdentityOf(file, identity)) *identity = HealthFileIdentity();
    CloseHandle(file);
    if (bytes != nullptr && HealthTable::Valid(bytes, size)) {
      identity->path = path;
      return bytes;
    }
    if (bytes != nullptr) UnmapViewOfFile(bytes);
    if (replaced) {
      ComplainOnce(HealthComplaint::kUnusable, "use", path.c_str(),
                   "damaged again once replaced");
      return nullptr;
    }
    replaced = true;
    ComplainDamagedOnce(path.c_str());
    DeleteFileA(path.c_str());
  }
  return nullptr;
}

void UnmapHealthTable(void* bytes) { UnmapViewOfFile(bytes); }

bool HealthFileUnchanged(const HealthFileIdentity& identity) {
  // Opened for no access at all: only its identity is read.
  const HANDLE file =
      CreateFileA(identity.path.c_str(), 0,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  HealthFileIdentity now;
  const bool known = IdentityOf(file, &now);
  CloseHandle(file);
  return known && now.device == identity.device && now.file == identity.file &&
         now.size == identity.size;
}
