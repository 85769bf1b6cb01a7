#include "runtime/t_read_write_lock.h"

TReadWriteLock::TReadWriteLock() : lock(0), readers(0), writers(0) {
  noWriter.Configure(true, true);
  idle.Configure(false, true);
}

bool TReadWriteLock::CreateEvents() {
  // Destroy() also ends the inner lock; a lock brought back to life (a front
  // end started again in the same process) needs it again, or its counts
  // would go unguarded.
  if (lock.Enter() == 0) {
    lock.Leave();
  } else if (lock.Init(0) != 0) {
    return false;
  }
  bool noWriterCreated = noWriter.Create();
  bool idleCreated = idle.Create();
  return noWriterCreated && idleCreated;
}

void TReadWriteLock::Destroy() {
  lock.Destroy();
  noWriter.Close();
  idle.Close();
  readers = 0;
  writers = 0;
}

// Every wait happens outside `lock`, so a waiting reader or writer never
// keeps the others from updating the counts.
bool TReadWriteLock::AcquireRead() {
  for (;;) {
    bool entered = false;
    {
      TLockGuard guard(lock);
      if (writers == 0) {
        if (readers++ == 0) idle.Reset();
        entered = true;
      }
    }
    if (entered) return true;
    if (noWriter.Wait(kWaitForever) != kWaitSet) return false;
  }
}

bool TReadWriteLock::ReleaseRead() {
  TLockGuard guard(lock);
  if (readers == 0) return false;
  if (--readers == 0) idle.Set();
  return true;
}

bool TReadWriteLock::AcquireWrite() {
  {
    TLockGuard guard(lock);
    if (writers++ == 0) noWriter.Reset();
  }
  return idle.Wait(kWaitForever) == kWaitSet;
}

bool TReadWriteLock::ReleaseWrite() {
  TLockGuard guard(lock);
  if (writers == 0) return false;
  if (--writers == 0) noWriter.Set();
  idle.Set();
  return true;
}

int32_t TReadWriteLock::Readers() {
  TLockGuard guard(lock);
  return readers;
}

int32_t TReadWriteLock::Writers() {
  TLockGuard guard(lock);
  return writers;
}
