#pragma once

#include <cstdint>

#include "runtime/t_event.h"
#include "runtime/t_lock.h"

// Reader/writer lock in which writers take precedence over new readers:
// once a writer waits, arriving readers wait until no writer is left. Not
// re-entrant: a holder must not ask for it again. The owner calls
// CreateEvents before first use.
class TReadWriteLock {
 public:
  TReadWriteLock();
  TReadWriteLock(const TReadWriteLock&) = delete;
  TReadWriteLock& operator=(const TReadWriteLock&) = delete;

  // True when both events were created.
  [[nodiscard]] bool CreateEvents();
  // Destroys the inner lock, closes both events and zeroes both counts.
  // REQUIRES: nobody holds or waits for the lock.
  void Destroy();

  // False only when waiting on an event fails (e.g. before CreateEvents).
  [[nodiscard]] bool AcquireRead();
  // False, changing nothing, when no reader is inside.
  bool ReleaseRead();
  [[nodiscard]] bool AcquireWrite();
  // False, changing nothing, when no writer waits or is inside.
  bool ReleaseWrite();

  // The counts as they are now; for diagnostics and tests.
  int32_t Readers();
  int32_t Writers();

 private:
  TLock lock;       // guards readers and writers
  int32_t readers;  // readers inside
  int32_t writers;  // writers waiting or inside
  TEvent noWriter;  // manual reset; set exactly while writers is 0
  TEvent idle;      // automatic reset; the token that lets one writer in
};
