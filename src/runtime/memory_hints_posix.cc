#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "runtime/memory_hints.h"

namespace {

// Below this a hint saves less than the call costs.
constexpr size_t kMinHintBytes = 1u << 20;

#ifndef MADV_HUGEPAGE
#define MADV_HUGEPAGE 14  // Linux 2.6.38
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

uintptr_t PageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uintptr_t>(size) : 4096;
}

// The whole pages inside [bytes, bytes + count); false when there are none
// or the range is too small to hint.
bool InnerPages(void* bytes, size_t count, void** start, size_t* length) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(bytes);
  if (bytes == nullptr || count < kMinHintBytes ||
      first > UINTPTR_MAX - count) {
    return false;
  }
  const uintptr_t page = PageSize();
  const uintptr_t begin = (first + page - 1) & ~(page - 1);
  const uintptr_t end = (first + count) & ~(page - 1);
  if (begin < first || end <= begin) return false;
  *start = reinterpret_cast<void*>(begin);
  *length = end - begin;
  return true;
}

}  // namespace

void AdviseLargeFill(void* bytes, size_t count) {
  void* start = nullptr;
  size_t length = 0;
  if (!InnerPages(bytes, count, &start, &length)) return;
  // A refused hint costs page faults, never the content.
  (void)madvise(start, length, MADV_HUGEPAGE);
}

bool PrepareFill(void* bytes, size_t count) {
  void* start = nullptr;
  size_t length = 0;
  if (!InnerPages(bytes, count, &start, &length)) return false;
  return madvise(start, length, MADV_POPULATE_WRITE) == 0;
}
