#pragma once

#include <cstdint>
#include <cstdio>

// The few platform services the configuration files need;
// config_platform_posix.cc holds the POSIX forms. Failures leave errno set.

// Opens path for reading as bytes; null on failure.
FILE* OpenConfigForReading(const char* path);
// Opens path for writing without truncating it, creating it when missing;
// null on failure.
FILE* OpenConfigForWriting(const char* path);
// Opens an existing file for reading and writing as bytes, without
// truncating it; null on failure (a missing file is not created).
FILE* OpenConfigForUpdate(const char* path);
// The descriptor behind an open stream.
int ConfigFileDescriptor(FILE* stream);

struct ConfigFileStatus {
  int64_t size;      // bytes on disk
  int64_t modified;  // seconds since 1970-01-01 00:00 UTC
};
// The status of the open file behind fd; false on failure.
[[nodiscard]] bool GetConfigFileStatus(int fd, ConfigFileStatus* out);

// Writes count bytes at offset 0 of the file behind fd, with as few write
// calls as the system allows (one for any file of the accepted size);
// false when not all of them could be written.
[[nodiscard]] bool WriteConfigBytes(int fd, const char* bytes, uint32_t count);
// Has the system put the file's data and size on the disk; false on
// failure.
[[nodiscard]] bool SyncConfigFile(int fd);

// The configuration directory as set for this installation: the variable
// MARBLEWICK_CONFIG_DIR when it is set (possibly empty), else the directory
// fixed at build time. Never null.
const char* ConfigDirectorySetting();
