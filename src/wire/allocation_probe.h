#pragma once

#include <cstddef>
#include <cstdlib>

#include "wire/mw_data.h"

// Test fixture: watches every reallocation the buffers ask for while it
// lives, and can refuse them from a chosen moment on. One at a time.
class AllocationProbe {
 public:
  AllocationProbe() {
    calls_ = 0;
    lastSize_ = 0;
    failing_ = false;
    previous_ = SetMwReallocForTesting(&Hook);
  }
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;
  ~AllocationProbe() { SetMwReallocForTesting(previous_); }

  void failFromNowOn() { failing_ = true; }
  int calls() const { return calls_; }
  size_t lastSize() const { return lastSize_; }

 private:
  static void* Hook(void* block, size_t size) {
    ++calls_;
    lastSize_ = size;
    return failing_ ? nullptr : std::realloc(block, size);
  }

  static inline int calls_ = 0;
  static inline size_t lastSize_ = 0;
  static inline bool failing_ = false;
  MwReallocFunction previous_;
};
