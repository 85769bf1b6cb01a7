#include <stdlib.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

const char* const kSystemTempVariable = "TMP";

TestDirectory::TestDirectory() {
  static unsigned counter = 0;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const std::filesystem::path candidate =
        base /
        ("mwclient-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(GetTickCount64()));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate.string();
    }
  }
}

std::string TestDirectory::file(const std::string& name) const {
  return path_ + "\\" + name;
}

bool setModificationTime(const std::string& path, int64_t seconds) {
  const HANDLE file =
      CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const uint64_t ticks =
      static_cast<uint64_t>(seconds + 11644473600LL) * 10000000u;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  const bool ok = SetFileTime(file, nullptr, &time, &time) != 0;
  CloseHandle(file);
  return ok;
}

namespace {

// The C runtime's copy of the environment cannot hold an empty value set at
// run time (it removes the variable instead); the system's copy can, and
// the gateway reads the settings where an empty value counts there.
void SetVariable(const char* name, const char* value) {
  _putenv_s(name, value != nullptr ? value : "");
  if (value != nullptr && *value == '\0') SetEnvironmentVariableA(name, "");
}

}  // namespace

// What was there is taken from the system's copy, which holds the empty
// values too.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  had_ = size != 0;
  if (had_) {
    saved_.resize(size);
    saved_.resize(GetEnvironmentVariableA(name, saved_.data(), size));
  }
  SetVariable(name, value);
}

ScopedEnv::~ScopedEnv() {
  SetVariable(name_.c_str(), had_ ? saved_.c_str() : nullptr);
}

namespace {

constexpr char kConfigKey[] =
    "SOFTWARE\\Harlowe Software\\MarbleWick Server 6\\configuration";

}  // namespace

ScopedConfigDir::ScopedConfigDir(const char* dir) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, nullptr, 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExA(key, "Path", nullptr, &type, nullptr, &size) ==
      ERROR_SUCCESS) {
    saved_.resize(size);
    had_ = RegQueryValueExA(key, "Path", nullptr, &type,
                            reinterpret_cast<BYTE*>(saved_.data()),
                            &size) == ERROR_SUCCESS;
    saved_.resize(size);
    savedType_ = type;
  }
  if (dir != nullptr && *dir != '\0') {
    RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir),
                   static_cast<DWORD>(std::strlen(dir) + 1));
  } else {
    RegDeleteValueA(key, "Path");
  }
  RegCloseKey(key);
}

ScopedConfigDir::~ScopedConfigDir() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_SET_VALUE, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  if (had_) {
    RegSetValueExA(key, "Path", 0, savedType_,
                   reinterpret_cast<const BYTE*>(saved_.data()),
                   static_cast<DWORD>(saved_.size()));
  } else {
    RegDeleteValueA(key, "Path");
  }
  RegCloseKey(key);
}

// The spool's file keeps its name while it is open: the files of the
// directory are counted.
int countUnnamedFilesIn(const std::string& dir) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.is_regular_file()) ++count;
  }
  return count;
}

namespace {

// The host-wide memory of servers that are down is kept out of the tests of
// this process unless a test points MARBLEWICK_HEALTH_FILE at a table of its
// own: tests of many processes run at once on the same ports, and the
// host's table would carry one test's marks into another.
const bool kHealthMemoryOff =
    GetEnvironmentVariableA("MARBLEWICK_HEALTH_FILE", nullptr, 0) != 0 ||
    SetEnvironmentVariableA("MARBLEWICK_HEALTH_FILE", "");

}  // namespace
