#pragma once

#include <cstdint>

struct TLockSection;  // the platform's re-entrant mutex

// Re-entrant in-process lock (kind 0, the only kind). Results: 0 success,
// 1 no lock, 2 kind not supported.
class TLock {
 public:
  // Runs Init(kind).
  explicit TLock(int32_t kind = 0);
  ~TLock();
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;

  // Kind 0 creates the section; any other kind leaves none and gives 2.
  int Init(int32_t kind);
  // 1 when there is no section.
  int Destroy();
  int Enter();
  int Leave();
  // 0 when the lock was taken; 1 when it is busy or there is none. Never
  // waits.
  int TryEnter();

 private:
  // The platform's section, made ready for use; null when it cannot be had.
  static TLockSection* NewSection();
  static void DeleteSection(TLockSection* section);

  int32_t kind;
  TLockSection* section;
};

// Holds a TLock for the life of the scope.
class TLockGuard {
 public:
  explicit TLockGuard(TLock& lock) : lock_(lock) { lock_.Enter(); }
  ~TLockGuard() { lock_.Leave(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TLock& lock_;
};
