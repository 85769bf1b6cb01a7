/*
 * Implements BodySpool on top of the body_spool_platform.h calls, adding the length bookkeeping,
 * the broken flag and once-per-process logging. open tries the configured directory and then the
 * system one. append and every other write go through writeAt, which loops over partial writes and
 * grows length_. Failures mark the spool broken, and only open and close clear the flag. close
 * also resets the descriptor and length, so the same object can be opened again.
 */
#include "client/body_spool.h"

#include <stdlib.h>

#include <atomic>

#include "client/body_spool_platform.h"
#include "log/event_log.h"

namespace {

// Each complaint is logged once per process: a process that serves many
// requests would otherwise log the same thing for every large body.
std::atomic<bool> loggedConfigured{false};
std::atomic<bool> loggedSystem{false};
std::atomic<bool> loggedWrite{false};

void LogOpenFailure(std::atomic<bool>* logged, const std::string& dir,
                    const std::string& cause) {
  // exchange returns the previous value, so only the first caller logs, even across threads.
  if (logged->exchange(true)) return;
  LogEvent(kSeverityError, kCategoryConfig,
           "[body spool] cannot make a temporary file in %s: %s", dir.c_str(),
           cause.c_str());
}

void LogWriteFailure(const std::string& cause) {
  if (loggedWrite.exchange(true)) return;
  LogEvent(kSeverityError, kCategoryConfig,
           "[body spool] cannot write a request body to its temporary file: "
           "%s",
           cause.c_str());
}

}  // namespace

SpoolSettings ReadSpoolSettings() {
  SpoolSettings settings;
  if (const char* configured = getenv("MARBLEWICK_TEMP_DIR")) {
    settings.configured = configured;
  }
  settings.system = SystemTempDirectory();
  return settings;
}

BodySpool::~BodySpool() { close(); }

bool BodySpool::open(const SpoolSettings& settings) {
  // Closing first means a failed open leaves nothing open and the flags cleared.
  close();
  std::string cause;
  if (!settings.configured.empty()) {
    fd_ = CreateSpoolFile(settings.configured.c_str(), &cause);
    if (fd_ >= 0) return true;
    // A configured-directory failure is logged, but the system directory is still tried.
    LogOpenFailure(&loggedConfigured, settings.configured, cause);
  }
  // Empty only when the settings were never read: no directory to try (a
  // name made from an empty one would lie in the root).
  if (settings.system.empty()) {
    cause = "no directory is set";
  } else {
    fd_ = CreateSpoolFile(settings.system.c_str(), &cause);
    if (fd_ >= 0) return true;
  }
  LogOpenFailure(&loggedSystem, settings.system, cause);
  return false;
}

bool BodySpool::append(const char* bytes, size_t count) {
  return writeAt(length_, bytes, count);
}

int64_t BodySpool::appendFromStandardInput(uint64_t count, bool* readRest) {
  *readRest = false;
  if (fd_ < 0) {
    broken_ = true;
    return -1;
  }
  // moved counts bytes already in the file even when the move stopped early, so length_ grows by
  // them before the end is judged.
  const SpoolMove move = MoveStandardInput(fd_, length_, count);
  length_ += move.moved;
  switch (move.end) {
    case SpoolMove::End::kDone:
      break;
    // The count so far is returned rather than -1, and the caller reads the rest itself.
    case SpoolMove::End::kReadRest:
      *readRest = true;
      break;
    case SpoolMove::End::kFileFailed:
      LogWriteFailure(move.cause);
      // Only file failures are logged; both kinds break the spool and return -1.
      [[fallthrough]];
    case SpoolMove::End::kInputFailed:
      broken_ = true;
      return -1;
  }
  return static_cast<int64_t>(move.moved);
}

long BodySpool::readAt(uint64_t offset, char* bytes, size_t count) const {
  if (fd_ < 0) return -1;
  return ReadSpoolFile(fd_, offset, bytes, count);
}

bool BodySpool::writeAt(uint64_t offset, const char* bytes, size_t count) {
  // offset may equal length_, which appends, but not exceed it: with length 5, offset 7 is refused
  // because it would leave a hole.
  if (fd_ < 0 || offset > length_) {
    broken_ = true;
    return false;
  }
  std::string cause;
  while (count > 0) {
    const long put = WriteSpoolFile(fd_, offset, bytes, count, &cause);
    // A return of zero is treated as a failure too, so the loop cannot spin without advancing.
    if (put <= 0) {
      broken_ = true;
      LogWriteFailure(cause);
      return false;
    }
    offset += static_cast<uint64_t>(put);
    bytes += put;
    count -= static_cast<size_t>(put);
    // length_ only grows, to the furthest byte written. In a 12-byte spool, 5 bytes at 0 keep it
    // at 12, while 3 bytes at 10 make it 13.
    if (offset > length_) length_ = offset;
  }
  return true;
}

bool BodySpool::truncate(uint64_t length) {
  // A length beyond length_ is refused rather than extending the file.
  if (fd_ < 0 || length > length_ || !CutSpoolFile(fd_, length)) {
    broken_ = true;
    return false;
  }
  length_ = length;
  return true;
}

void BodySpool::close() {
  if (fd_ >= 0) CloseSpoolFile(fd_);
  // These reset even when nothing was open, so calling close twice is harmless.
  fd_ = -1;
  length_ = 0;
  broken_ = false;
}
