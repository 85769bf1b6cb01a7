#pragma once

#include <cstdint>
#include <cstring>

// Copies src (null reads as "") into the fixed buffer dst of size bytes,
// cut to size - 1 characters and always terminated. REQUIRES: size > 0.
inline void copyFixed(char* dst, uint32_t size, const char* src) {
  const size_t n = src == nullptr ? 0 : strnlen(src, size - 1);
  if (n > 0) std::memcpy(dst, src, n);
  dst[n] = '\0';
}
