#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The system side of BodySpool (body_spool_posix.cc, body_spool_win32.cc):
// each call does one thing to the spool's file, through its int handle,
// and gives a failure's cause as the system's text; what to make of it
// (the spool broken, the line logged) is body_spool.cc's.

// The system's directory for temporary files, where the environment names
// it there.
std::string SystemTempDirectory();

// A new file in dir that goes when its handle closes; -1, with *cause, when
// the directory is missing, not writable, or cannot make such files.
int CreateSpoolFile(const char* dir, std::string* cause);
// Writes up to count bytes at offset: the count written (at least 1), or
// -1 with *cause.
long WriteSpoolFile(int file, uint64_t offset, const char* bytes, size_t count,
                    std::string* cause);
// Reads up to count bytes at offset: the count read, 0 at the end, -1 on
// an error.
long ReadSpoolFile(int file, uint64_t offset, char* bytes, size_t count);
// Cuts the file to length bytes.
bool CutSpoolFile(int file, uint64_t length);
void CloseSpoolFile(int file);

// What moving standard input into the file did.
struct SpoolMove {
  enum class End {
    kDone,         // the count moved, or the input ended
    kReadRest,     // the system cannot move the rest: read it
    kInputFailed,  // reading the input failed
    kFileFailed,   // writing the file failed, for cause
  };
  uint64_t moved = 0;  // the bytes now in the file from offset on
  End end = End::kDone;
  std::string cause;
};
// Moves up to count bytes of the process's standard input into the file
// at offset inside the system, without passing them through this
// process's memory, as far as the kind of input allows.
SpoolMove MoveStandardInput(int file, uint64_t offset, uint64_t count);
