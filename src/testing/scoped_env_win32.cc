#include <stdlib.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "testing/scoped_env.h"

const char* const kSystemTempVariable = "TMP";

namespace {

// The C runtime's copy of the environment cannot hold an empty value set at
// run time (it removes the variable instead); the system's copy can, and
// the gateway reads the settings where an empty value counts there.
void SetVariable(const char* name, const char* value) {
  _putenv_s(name, value != nullptr ? value : "");
  if (value != nullptr && *value == '\0') SetEnvironmentVariableA(name, "");
}

const bool kHealthMemoryOff =
    GetEnvironmentVariableA("MARBLEWICK_HEALTH_FILE", nullptr, 0) != 0 ||
    SetEnvironmentVariableA("MARBLEWICK_HEALTH_FILE", "");

constexpr char kConfigKey[] =
    "SOFTWARE\\Harlowe Software\\MarbleWick Server 6\\configuration";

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
