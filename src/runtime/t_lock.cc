/*
 * Manages the lifetime of the platform section behind TLock: Init makes a new one and Destroy
 * frees it.
 */
#include "runtime/t_lock.h"

// `section` starts null, so Init's check never frees an uninitialized pointer.
TLock::TLock(int32_t kind) : kind(kind), section(nullptr) { Init(kind); }

TLock::~TLock() { Destroy(); }

int TLock::Init(int32_t newKind) {
  kind = newKind;
  if (kind != 0) return 2;
  if (section != nullptr) Destroy();
  section = NewSection();
  return section == nullptr ? 1 : 0;
}

int TLock::Destroy() {
  if (section == nullptr) return 1;
  DeleteSection(section);
  section = nullptr;
  return 0;
}
