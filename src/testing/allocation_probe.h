#pragma once

#include <cstddef>
#include <cstdlib>

#include "wire/mw_data.h"

// Test fixture: watches every reallocation the buffers ask for while it
// lives, and can refuse them (all, or those of a size and more) from a
// chosen moment on. One at a time.
class AllocationProbe {
 public:
  AllocationProbe() {
    calls_ = 0;
    lastSize_ = 0;
    failing_ = false;
    refusedFrom_ = 0;
    previous_ = SetMwReallocForTesting(&Hook);
  }
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;
  ~AllocationProbe() { SetMwReallocForTesting(previous_); }

  void failFromNowOn() { refuseFrom(0); }
  // Blocks of `size` bytes or more cannot be had from now on; smaller ones
  // are served as usual.
  void refuseFrom(size_t size) {
    failing_ = true;
    refusedFrom_ = size;
  }
  int calls() const { return calls_; }
  size_t lastSize() const { return lastSize_; }

 private:
  static void* Hook(void* block, size_t size) {
    ++calls_;
    lastSize_ = size;
    return failing_ && size >= refusedFrom_ ? nullptr
                                            : std::realloc(block, size);
  }

  static inline int calls_ = 0;
  static inline size_t lastSize_ = 0;
  static inline bool failing_ = false;
  static inline size_t refusedFrom_ = 0;
  MwReallocFunction previous_;
};
