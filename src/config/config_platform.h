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
// The descriptor behind an open stream.
int ConfigFileDescriptor(FILE* stream);

struct ConfigFileStatus {
  int64_t size;      // bytes on disk
  int64_t modified;  // seconds since 1970-01-01 00:00 UTC
};
// The status of the open file behind fd; false on failure.
[[nodiscard]] bool GetConfigFileStatus(int fd, ConfigFileStatus* out);

// The configuration directory as set for this installation: the variable
// MARBLEWICK_CONFIG_DIR when it is set (possibly empty), else the directory
// fixed at build time. Never null.
const char* ConfigDirectorySetting();
