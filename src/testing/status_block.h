#pragma once

#include <cstdlib>
#include <cstring>

#include "fcgi/status_board.h"

namespace mwfcgi {

// For tests: a zeroed status block in this process's memory, as the
// master's fresh mapping is.
class TestStatusBlock {
 public:
  TestStatusBlock() {
    const size_t size = (sizeof(StatusBlock) + 63) / 64 * 64;
    bytes_ = std::aligned_alloc(64, size);
    std::memset(bytes_, 0, size);
  }
  ~TestStatusBlock() { std::free(bytes_); }
  TestStatusBlock(const TestStatusBlock&) = delete;
  TestStatusBlock& operator=(const TestStatusBlock&) = delete;
  void* bytes() const { return bytes_; }

 private:
  void* bytes_;
};

}  // namespace mwfcgi
