#pragma once

#include "wire/mw_text.h"

// The directory of the system's configuration files and the paths in it.
// Neither operation logs; the caller reports a failure.

// Fills buffer with the configuration directory followed by one added
// separator (also when it already ends in one; "/", or on Windows a
// backslash, every "/" of the setting turned into one too) and a
// terminator. The setting may hold at most size - 3 bytes. False, with
// buffer unspecified, when the setting is missing, empty or too long.
// REQUIRES: buffer holds at least size bytes.
[[nodiscard]] bool GetConfigDirectory(char* buffer, int size);

// out := the directory (with its added separator) followed by fileName, taken
// as it is. False, with out untouched, when the directory cannot be had.
[[nodiscard]] bool GetConfigFilePath(const char* fileName, MwText& out);
