#pragma once

#include <cstdint>
#include <string>

// The files on the gateway's side that the application server asks for,
// and the document time of a request.

// A regular file opened for reading to answer a file request. Closed when
// the object goes.
class LocalFile {
 public:
  LocalFile() = default;
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Opens the regular file at path for reading. False for a missing,
  // non-regular or unreadable file. Nothing but a regular file is opened
  // for reading (a FIFO or a device is left alone).
  [[nodiscard]] bool open(const char* path);

  // Finds the regular file at path without opening it for reading, and
  // sets *resolved to the absolute path the system holds for the very file
  // found: symbolic links and ".." followed. False when there is no regular
  // file at path or its resolved path cannot be had.
  [[nodiscard]] bool find(const char* path, std::string* resolved);
  // Opens the file that find() found for reading: the same file, whatever
  // has happened to the names on its path since. False when it cannot be
  // read.
  [[nodiscard]] bool openFound();

  // The size of the opened file when it was opened.
  uint64_t size() const { return size_; }
  // Reads at most count bytes at the current position: the count read, 0 at
  // the end of the file, -1 on error.
  int64_t read(char* bytes, uint32_t count);

 private:
  void close();

  int found_ = -1;   // the file find() found, held without reading rights
  int opened_ = -1;  // the file opened for reading
  uint64_t size_ = 0;
};

// The absolute path of the directory at path with symbolic links and ".."
// followed. False when path is not absolute or does not name a directory.
[[nodiscard]] bool resolveDirectory(const char* path, std::string* resolved);

// The last-modification time of the file at path, in seconds since
// 1970-01-01 UTC; false when the file cannot be queried.
[[nodiscard]] bool fileModificationTime(const char* path, int64_t* out);
