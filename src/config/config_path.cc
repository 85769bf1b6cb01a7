#include "config/config_path.h"

#include <algorithm>
#include <cstring>

#include "config/config_platform.h"

bool GetConfigDirectory(char* buffer, int size) {
  // The setting is offered size - 2 bytes, its terminator included; the two
  // bytes kept back take the separator and the final terminator.
  if (buffer == nullptr || size < 3) return false;
  if (!ReadConfigDirectorySetting(buffer, static_cast<uint32_t>(size - 2))) {
    return false;
  }
  size_t length = std::strlen(buffer);
  if (length == 0) return false;
  buffer[length] = kConfigPathSeparator;
  buffer[length + 1] = '\0';
  std::replace(buffer, buffer + length, '/', kConfigPathSeparator);
  return true;
}

bool GetConfigFilePath(const char* fileName, MwText& out) {
  char directory[1024];
  // 255: a setting of at most 252 bytes.
  if (!GetConfigDirectory(directory, 255)) return false;
  out.assign(directory);
  out.append(fileName);
  return true;
}
