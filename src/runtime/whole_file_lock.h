#pragma once

#include <cstdint>

// Locks between processes on whole files, by runtime-library descriptor.
// The locks belong to the descriptor (open-file-description locks), not to
// the process: a second descriptor of the same file can be opened and closed
// while the first holds its lock. Requests wait without a time limit.

// Shared or exclusive lock over the whole file, however it grows. False for
// a descriptor that is not open (no lock call is made) or a refused lock.
[[nodiscard]] bool LockWholeFile(int fd, bool exclusive);
// Releases the lock taken through fd.
bool UnlockWholeFile(int fd);
// Sets the file's length; false on failure.
[[nodiscard]] bool ChangeFileSize(int fd, int32_t length);
