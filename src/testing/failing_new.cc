/*
 * Replaces the global operator new and delete so that a FailingNew can make allocations on its own
 * thread fail after a set count. Blocks come from malloc and are released with free. The limit and
 * the refusal count are thread_local, so other threads allocate as usual.
 */
#include "testing/failing_new.h"

#include <cstdlib>
#include <new>

namespace {

// -1: no limit. Otherwise the allocations still served before failing.
thread_local int allowed = -1;
thread_local int refusedCount = 0;

bool Refuse() {
  if (allowed < 0) return false;
  // Worked: FailingNew(2) serves two allocations, then refuses and counts every later one until
  // the fixture is destroyed.
  if (allowed > 0) {
    --allowed;
    return false;
  }
  ++refusedCount;
  return true;
}

// The throwing form as the standard library writes it: retry after the
// new_handler, which either makes room or throws.
void* Allocate(std::size_t size) {
  // A zero-byte request still gets a distinct block, as operator new requires.
  if (size == 0) size = 1;
  for (;;) {
    if (!Refuse()) {
      if (void* p = std::malloc(size)) return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    // The handler may free memory or throw; after it returns the loop tries again, still subject
    // to Refuse.
    handler();
  }
}

void* AllocateNoThrow(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

FailingNew::FailingNew(int succeed) {
  allowed = succeed;
  refusedCount = 0;
}

FailingNew::~FailingNew() { allowed = -1; }

int FailingNew::refused() const { return refusedCount; }

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
