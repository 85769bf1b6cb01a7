#pragma once

#include <cstddef>
#include <cstdlib>

#include "wire/mw_data.h"

// Test fixture: while it lives, the buffers cannot grow a block to `limit`
// bytes or more; smaller requests are served as usual. One at a time.
class AllocationLimit {
 public:
  explicit AllocationLimit(size_t limit) {
    limit_ = limit;
    previous_ = SetMwReallocForTesting(&Hook);
  }
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
  ~AllocationLimit() { SetMwReallocForTesting(previous_); }

 private:
  static void* Hook(void* block, size_t size) {
    return size >= limit_ ? nullptr : std::realloc(block, size);
  }

  static inline size_t limit_ = 0;
  MwReallocFunction previous_;
};
