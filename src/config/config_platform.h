#pragma once

#include <cstdint>
#include <cstdio>

#include "wire/mw_data.h"

// The few platform services the configuration files need;
// config_platform_posix.cc and config_platform_win32.cc hold their forms.
// Failures leave errno set.

// The three opens below take only the file that path names itself: on
// POSIX systems a symbolic link in its place is refused (ELOOP), and they
// never wait for a writer or a device (a FIFO opens at once). The caller
// checks the type through GetConfigFileStatus before it reads or locks.
// Opens path for reading as bytes; null on failure.
FILE* OpenConfigForReading(const char* path);
// Opens path for reading and writing as bytes without truncating it,
// creating it when missing; null on failure.
FILE* OpenConfigForWriting(const char* path);
// Opens an existing file for reading and writing as bytes, without
// truncating it; null on failure (a missing file is not created).
FILE* OpenConfigForUpdate(const char* path);
// The descriptor behind an open stream.
int ConfigFileDescriptor(FILE* stream);

struct ConfigFileStatus {
  int64_t size;      // bytes on disk
  int64_t modified;  // seconds since 1970-01-01 00:00 UTC
  bool regular;      // a regular file (no directory, device or pipe)
};
// The status of the open file behind fd; false on failure.
[[nodiscard]] bool GetConfigFileStatus(int fd, ConfigFileStatus* out);

// Reads up to count bytes from offset 0 of the file behind fd, leaving the
// descriptor's offset alone: the number read (less than count only at the
// end of the file), -1 on failure.
int ReadConfigBytes(int fd, char* into, uint32_t count);
// Writes count bytes at offset 0 of the file behind fd, with as few write
// calls as the system allows (one for any file of the accepted size);
// false when not all of them could be written.
[[nodiscard]] bool WriteConfigBytes(int fd, const char* bytes, uint32_t count);
// Has the system put the file's data and size on the disk; false on
// failure.
[[nodiscard]] bool SyncConfigFile(int fd);
// Sets the length of the file behind fd (ChangeFileSize); false on
// failure.
[[nodiscard]] bool ResizeConfigFile(int fd, int32_t length);
// The function behind ResizeConfigFile: ChangeFileSize unless a test put
// one in its place to make the resize fail. Null restores ChangeFileSize;
// returns the function used before. For tests only.
using ConfigResizeFunction = bool (*)(int fd, int32_t length);
ConfigResizeFunction SetConfigResizeForTesting(ConfigResizeFunction fn);

// Opens count bytes held in memory for reading as a stream; null on
// failure. The bytes must stay unchanged until the stream is closed.
// REQUIRES: count >= 1.
FILE* OpenConfigBytes(const char* bytes, uint32_t count);

// Opens the file at path as bytes, not inherited by child processes,
// taking nothing but a file of that name: for writing, a new file that must
// not exist yet (a link or any other file in its place gives EEXIST);
// otherwise for reading, a symbolic link refused and a FIFO or device not
// waited for. -1 on failure.
int OpenConfigDescriptor(const char* path, bool forWriting);
// Reads up to count bytes from the descriptor's offset: the number read, 0
// at the end of the file, -1 on failure.
int ReadConfigDescriptor(int fd, char* into, uint32_t count);
// Closes fd; false on failure.
bool CloseConfigDescriptor(int fd);

// The journal: a file beside the configuration file, only ever created,
// removed or renamed under the exclusive lock on the configuration file.
// Written and read in config_platform.cc through the calls above.
// Creates the file at path, writes count bytes into it and has the system
// put them on the disk: 0 when done, -1 when it cannot be created, -2 when
// the bytes cannot be written or synced. Whatever is at path already (a
// journal left behind, or a link, FIFO or file planted there) is removed
// first, never written through.
[[nodiscard]] int WriteConfigJournal(const char* path, const char* bytes,
                                     uint32_t count);
// Replaces the bytes of out by the whole file at path; false when it is
// missing, a symbolic link, no regular file, unreadable or larger than
// limit bytes. *modified gets its modification time (seconds since 1970).
[[nodiscard]] bool ReadConfigJournal(const char* path, MwData& out,
                                     uint32_t limit, int64_t* modified);
// Removes the file at path; true also when there is none.
[[nodiscard]] bool RemoveConfigJournal(const char* path);
// Renames the file at from to to, replacing what is at to (a link there is
// replaced, not followed); false on failure.
[[nodiscard]] bool RenameConfigJournal(const char* from, const char* to);

// The configuration directory as set for this installation, copied into
// buffer with its terminator: on Windows the registry value "Path" of the
// key "SOFTWARE\Harlowe Software\MarbleWick Server 6\configuration" under
// HKEY_LOCAL_MACHINE, as stored (its type is not checked); on POSIX systems the
// variable MARBLEWICK_CONFIG_DIR when it is set, else the directory fixed at
// build time. False when the setting is missing or needs more than capacity
// bytes; the result may be empty.
[[nodiscard]] bool ReadConfigDirectorySetting(char* buffer, uint32_t capacity);
// What separates the parts of a path; a "/" of the setting is turned into
// it.
extern const char kConfigPathSeparator;
