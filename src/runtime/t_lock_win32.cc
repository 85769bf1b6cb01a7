#include <windows.h>

#include <new>

#include "runtime/t_lock.h"

// A critical section is re-entrant for the thread that holds it.
struct TLockSection {
  CRITICAL_SECTION section;
};

TLockSection* TLock::NewSection() {
  TLockSection* section = new (std::nothrow) TLockSection;
  if (section != nullptr) InitializeCriticalSection(&section->section);
  return section;
}

void TLock::DeleteSection(TLockSection* section) {
  DeleteCriticalSection(&section->section);
  delete section;
}

int TLock::Enter() {
  if (section == nullptr) return 1;
  EnterCriticalSection(&section->section);
  return 0;
}

// Leaving a section that the thread does not hold is not detected: the
// system does not report it.
int TLock::Leave() {
  if (section == nullptr) return 1;
  LeaveCriticalSection(&section->section);
  return 0;
}

int TLock::TryEnter() {
  if (section == nullptr) return 1;
  return TryEnterCriticalSection(&section->section) ? 0 : 1;
}
