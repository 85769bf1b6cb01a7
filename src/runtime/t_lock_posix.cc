/*
 * Builds TLock on a recursive pthread mutex. Enter, Leave and TryEnter give 1 when there is no
 * section or the pthread call fails, 0 otherwise.
 */
#include <pthread.h>

#include <new>

#include "runtime/t_lock.h"

struct TLockSection {
  pthread_mutex_t mutex;
};

TLockSection* TLock::NewSection() {
  TLockSection* section = new (std::nothrow) TLockSection;
  if (section == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Re-entrant for the holding thread: stanza operations call each other.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return section;
}

void TLock::DeleteSection(TLockSection* section) {
  pthread_mutex_destroy(&section->mutex);
  delete section;
}

int TLock::Enter() {
  if (section == nullptr) return 1;
  return pthread_mutex_lock(&section->mutex) == 0 ? 0 : 1;
}

int TLock::Leave() {
  if (section == nullptr) return 1;
  return pthread_mutex_unlock(&section->mutex) == 0 ? 0 : 1;
}

int TLock::TryEnter() {
  if (section == nullptr) return 1;
  // A lock held by another thread makes trylock fail instead of blocking; the holder itself
  // succeeds and adds one more level to release.
  return pthread_mutex_trylock(&section->mutex) == 0 ? 0 : 1;
}
