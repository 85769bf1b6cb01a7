#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where spools are made: the configured directory when it gives a file,
// else the system's directory for temporary files.
struct SpoolSettings {
  // MARBLEWICK_TEMP_DIR; empty when it is not set (or set empty).
  std::string configured;
  // TMPDIR when it is an absolute path, else /tmp; on Windows the user's
  // temporary folder (TMP, TEMP).
  std::string system;
};

// The settings as the process's environment gives them. Read once, at the
// start of the program, and handed to every open.
SpoolSettings ReadSpoolSettings();

// A request body too large to hold in memory, kept in a temporary file that
// goes with its descriptor, however the process ends: on Linux an unnamed
// one (O_TMPFILE), which has no name from the start; on Windows one that
// the system deletes when it is closed, named while it is open.
class BodySpool {
 public:
  BodySpool() = default;
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  // Opens a new, empty spool in the directories of settings, closing one
  // that was open. False, logged once per process for each of the two
  // directories, when neither gives a file; nothing is open then.
  [[nodiscard]] bool open(const SpoolSettings& settings);
  bool isOpen() const { return fd_ >= 0; }
  // The bytes held.
  uint64_t length() const { return length_; }
  // Adds count bytes at the end. False when they could not all be written
  // (the length then counts the ones that were).
  [[nodiscard]] bool append(const char* bytes, size_t count);
  // Adds up to count bytes of the process's standard input at the end,
  // moved inside the system (a pipe, a socket or a regular file there): the
  // bytes do not pass through this process's memory. Returns the count
  // added, short when the input ended; or -1 when the input or the file
  // failed (the spool is then broken). Sets *readRest when the system could
  // not move all of them (another kind of input): the caller then reads the
  // rest and appends it.
  int64_t appendFromStandardInput(uint64_t count, bool* readRest);
  // Reads up to count bytes at offset: the count read (0 at the end), or -1
  // on an error.
  long readAt(uint64_t offset, char* bytes, size_t count) const;
  // Writes count bytes at offset, which must not lie past the end; the
  // length grows when they reach past it.
  [[nodiscard]] bool writeAt(uint64_t offset, const char* bytes, size_t count);
  // Cuts the spool to length bytes. REQUIRES: length <= length().
  [[nodiscard]] bool truncate(uint64_t length);
  // Closes the file, which takes its bytes with it.
  void close();
  // True once a write, a cut or a read (readAt aside, whose caller judges
  // its result) failed, or markBroken was called: the bytes can no longer
  // be trusted to be the body. open() and close() clear it.
  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }
  // The open file, for a transport that sends from it (Socket::sendFile);
  // -1 when none is open.
  int handle() const { return fd_; }

 private:
  int fd_ = -1;
  uint64_t length_ = 0;
  bool broken_ = false;
};
