#pragma once

#include <cstdint>

#include "wire/mw_data.h"

// The files on the gateway's side that the application server asks for,
// and the document time of a request.

// Reads the regular file at path into *out (binary, whole). False, with
// *out emptied, for a missing, non-regular, unreadable or empty file, or one
// too large for a 32-bit byte count. A file that shrinks while read gives
// the bytes that were there.
[[nodiscard]] bool readRegularFile(const char* path, MwData* out);

// The last-modification time of the file at path, in seconds since
// 1970-01-01 UTC; false when the file cannot be queried.
[[nodiscard]] bool fileModificationTime(const char* path, int64_t* out);
