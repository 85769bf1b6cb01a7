#include <windows.h>

#include <new>

#include "runtime/t_lock.h"

// A critical section is re-entrant for the thread that holds it.
struct TLockSection {
  CRITICAL_SECTION section;
};

TLock::TLock(int32_t kind) : kind(kind), section(nullptr) { Init(kind); }

TLock::~TLock() { Destroy(); }

int TLock::Init(int32_t newKind) {
  kind = newKind;
  if (kind != 0) return 2;
  if (section != nullptr) Destroy();
  section = new (std::nothrow) TLockSection;
  if (section == nullptr) return 1;
  InitializeCriticalSection(&section->section);
  return 0;
}

int TLock::Destroy() {
  if (section == nullptr) return 1;
  DeleteCriticalSection(&section->section);
  delete section;
  section = nullptr;
  return 0;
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
